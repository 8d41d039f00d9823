// Options every command shares, taken from the command line and environment:
//   --log FILE        append log lines to FILE instead of stderr
//   --log-level N     level of every module (RADIDIDO_LOG_LEVEL otherwise; default 3, which
//                     hides the module's messages, or 2 with --log)
//   --module PATH     the module file (RADIDIDO_MODULE otherwise; default: beside the program, or its ../lib/radidido)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/CommandOptions.h"
#include "host/ComponentManager.h"

namespace host {

struct HostOptions {
  std::string logFile;
  std::optional<LONG> logLevel;
  std::string modulePath;
  std::string programPath;  // argv[0] of the program
};

// The options main() collected for this run.
HostOptions& GlobalOptions();

// The shared options' table, filling *pOptions.
CommandOptions HostOptionTable(HostOptions* pOptions);

// A command's option table, its usage text listing the shared options too,
// under `sharedHeading`.
CommandOptions CommandOptionTable(std::vector<std::string> synopsis,
                                  std::string sharedHeading = "options every command takes");

// Removes the shared options from argv (anywhere after argv[0], as "--opt V"
// or "--opt=V"), storing them in *pOptions; argc shrinks to match. False with
// a one-line reason on a missing or bad value.
bool TakeHostOptions(int* pArgc, char** argv, HostOptions* pOptions, std::string* pError);

// The environment's RADIDIDO_LOG_LEVEL, when it holds an integer.
std::optional<LONG> LogLevelFromEnvironment();

// The explicit path (--module), else RADIDIDO_MODULE, else libRADidido.so in the folder
// of the running program (/proc/self/exe, then argv[0]) or, installed, in the
// prefix's lib/radidido beside its bin/. Empty with a reason
// when no file is there.
std::string FindModuleFile(const HostOptions& options, std::string* pError);

// A host ready for work: log sink opened, level set, module loaded. Null with a one-line reason in *pError.
std::unique_ptr<ComponentManager> OpenHost(const HostOptions& options, std::string* pError);

}  // namespace host
