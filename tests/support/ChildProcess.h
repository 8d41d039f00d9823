// Test support: starting a program as a child process.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// Starts args[0] (looked up on PATH) with the NAME=VALUE settings added to
// this process's environment, standard input from /dev/null and its output
// into the files (empty: /dev/null). Its pid, or -1.
pid_t SpawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::string& out = "", const std::string& err = "");
// Runs a shell command; its standard output (binary safe), and where asked
// its exit status (128 + the signal that ended it, -1 when it could not run).
std::string Shell(const std::string& command, int* pStatus = nullptr);
// Waits for it: its exit status, or 128 + the signal that ended it.
int WaitProgram(pid_t pid);

// A process a test forked, sent a SIGKILL if the test leaves before it has
// ended.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : m_pid(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (m_pid > 0 && !m_bDone) {
      kill(m_pid, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) { kill(m_pid, sig); }
  int Wait() {
    m_bDone = true;
    return WaitProgram(m_pid);
  }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_bDone = false;
};

}  // namespace testsupport
