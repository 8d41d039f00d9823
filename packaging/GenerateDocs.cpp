// radidido-docs OUTDIR: writes the manual page and the shell completions,
// made from the same command and option tables the program parses with.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "host/HelpPages.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "radidido-docs: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: radidido-docs OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool bOk = Write(dir + "/radidido.1", host::ManPage()) &&
                   Write(dir + "/radidido.bash", host::BashCompletion()) &&
                   Write(dir + "/_radidido", host::ZshCompletion());
  return bOk ? 0 : 1;
}
