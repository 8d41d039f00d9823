// Sub-commands of the radidido program register themselves here.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace host {

struct Command {
  std::string summary;                      // one line for the usage text
  std::function<int(int, char**)> run;      // argv[0] is the command name
};

std::map<std::string, Command>& CommandTable();

struct CommandRegistration {
  CommandRegistration(const std::string& name, Command cmd) { CommandTable()[name] = std::move(cmd); }
};

}  // namespace host

// RADIDIDO_COMMAND(info, "show the module's version and class table", RunInfo);
#define RADIDIDO_COMMAND(name, summary, fn) \
  static ::host::CommandRegistration registration_##name(#name, ::host::Command{summary, fn})
