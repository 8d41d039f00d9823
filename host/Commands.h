// Sub-commands of the radidido program register themselves here.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "host/CommandOptions.h"

namespace host {

struct Command {
  std::string summary;                      // one line for the usage text
  std::function<int(int, char**)> run;      // argv[0] is the command name
  std::function<CommandOptions()> options;  // the table it parses with, for the manual and completions
};

std::map<std::string, Command>& CommandTable();

struct CommandRegistration {
  CommandRegistration(const std::string& name, Command cmd) { CommandTable()[name] = std::move(cmd); }
};

}  // namespace host

// RADIDIDO_COMMAND(info, "show the module's version and class table", RunInfo, InfoOptionTable);
// `table` makes the command's option table; its setters are never called.
#define RADIDIDO_COMMAND(name, summary, fn, table) \
  static ::host::CommandRegistration registration_##name(#name, ::host::Command{summary, fn, table})
