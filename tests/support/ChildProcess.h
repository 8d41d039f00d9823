// Test support: starting a program as a child process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts args[0] (looked up on PATH) with the NAME=VALUE settings added to
// this process's environment, standard input from /dev/null and its output
// into the files (empty: /dev/null). Its pid, or -1.
pid_t SpawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::string& out = "", const std::string& err = "");
// Runs a shell command; its standard output.
std::string Shell(const std::string& command);
// Waits for it: its exit status, or 128 + the signal that ended it.
int WaitProgram(pid_t pid);

}  // namespace testsupport
