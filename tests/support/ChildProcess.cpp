/*
 * Starts programs for tests, runs shell commands for their output, and turns wait statuses into
 * plain numbers. A pid from SpawnProgram must go to WaitProgram, which reaps the child; Shell does
 * both halves itself with popen and pclose. Both give a death by signal as 128 plus the signal, so
 * SIGKILL (9) reads as 137.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

pid_t SpawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
                   const std::string& err) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Emptied before the child runs, so a caller that reads them at once never
  // sees an earlier run's words.
  for (const std::string* path : {&out, &err})
    if (!path->empty()) {
      const int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
  const pid_t pid = fork();
  // The parent leaves here, with -1 if the fork failed; what follows runs in the child alone.
  if (pid != 0) return pid;
  // putenv keeps the very pointer it is given, hence the copy.
  for (const std::string& e : env) putenv(strdup(e.c_str()));
  auto redirect = [](const std::string& path, int fd, int flags) {
    const int target = open(path.empty() ? "/dev/null" : path.c_str(), flags, 0644);
    if (target >= 0) dup2(target, fd);
  };
  redirect("", 0, O_RDONLY);
  redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
  redirect(err, 2, O_WRONLY | O_CREAT | O_TRUNC);
  execvp(argv[0], argv.data());
  // Reached only when execvp failed. 127 is the shell's code for a command not found, and _exit
  // skips the exit handlers inherited from the test.
  _exit(127);
}

std::string Shell(const std::string& command, int* pStatus) {
  std::string out;
  if (pStatus) *pStatus = -1;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  const int status = pclose(p);
  if (pStatus && status != -1)
    *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return out;
}

int WaitProgram(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
