// A process a test forked: signals, its exit status as a shell reports it
// (128 + the signal when one ended it), and a SIGKILL if the test leaves
// before it has ended.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace testsupport {

class ChildProcess {
 public:
  ChildProcess() = default;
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
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_bDone = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_bDone = false;
};

}  // namespace testsupport
