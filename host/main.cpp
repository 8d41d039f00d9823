// radidido: the command-line host of the RADidido module.
#include <cstdio>
#include <cstring>

#include <string>

#include "host/Commands.h"
#include "host/HelpPages.h"
#include "host/HostOptions.h"

static void PrintUsage(FILE* out) {
  // The option table needs an object to bind to; here only its bracketed usage text is wanted.
  host::HostOptions unused;
  std::fprintf(out, "usage: radidido %s COMMAND [ARGS...]\n       radidido --version\n\ncommands:\n",
               host::HostOptionTable(&unused).Brackets().c_str());
  for (const auto& [name, cmd] : host::CommandTable()) std::fprintf(out, "  %-10s %s\n", name.c_str(), cmd.summary.c_str());
}

int main(int argc, char** argv) {
  host::HostOptions& options = host::GlobalOptions();
  options.programPath = argc > 0 && argv[0] ? argv[0] : "";
  std::string error;
  // The host's own options come off first: argc is passed by address, and the code below expects
  // the command's name in argv[1].
  if (!host::TakeHostOptions(&argc, argv, &options, &error)) {
    std::fprintf(stderr, "radidido: %s\n", error.c_str());
    return 2;
  }
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fputs(host::VersionText().c_str(), stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  auto& table = host::CommandTable();
  auto it = table.find(argv[1]);
  if (it == table.end()) {
    std::fprintf(stderr, "radidido: unknown command '%s'\n", argv[1]);
    PrintUsage(stderr);
    return 2;
  }
  // The command sees its own name as argv[0]: radidido record a.mp4 runs it with argc 2, record
  // and a.mp4.
  return it->second.run(argc - 1, argv + 1);
}
