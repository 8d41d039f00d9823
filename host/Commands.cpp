/*
 * Keeps the command table in a function-local static, built on first use, so static registrations
 * can fill it in whatever order they run.
 */
#include "host/Commands.h"

namespace host {

std::map<std::string, Command>& CommandTable() {
  static std::map<std::string, Command> table;
  return table;
}

}  // namespace host
