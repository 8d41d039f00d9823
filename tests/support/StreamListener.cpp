#include "StreamListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ChildProcess.h"

namespace testsupport {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether a socket of this process tree or any other is bound to the port:
// the kernel's tables, so that no probe connection is taken for the client.
bool Bound(const char* table, int port, bool bListening) {
  std::ifstream in(table);
  std::string line;
  char want[8];
  // The tables show a port as four upper-case hex digits after the address: 8080 becomes ":1F90",
  // five characters and the terminator.
  std::snprintf(want, sizeof want, ":%04X", port);
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is TCP's listen state. The udp call passes false for bListening, so a bound socket in
    // whatever state counts there.
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0 && (!bListening || state == "0A")) return true;
  }
  return false;
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. Returns 0
// when either call fails.
int FreeLoopbackPort(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(0);
  socklen_t n = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool CStreamListener::Start(const std::string& scheme, const std::string& out, int port) {
  const bool bTcp = scheme == "rtmp";
  m_port = port ? port : FreeLoopbackPort(bTcp ? SOCK_STREAM : SOCK_DGRAM);
  const std::string where = "127.0.0.1:" + std::to_string(m_port);
  std::string input;
  if (scheme == "rtmp") {
    m_url = "rtmp://" + where + "/live/test";
    input = m_url;
  } else if (scheme == "srt") {
    m_url = "srt://" + where;
    input = m_url + "?mode=listener";
  } else {
    m_url = "udp://" + where;
    input = m_url;
  }
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  if (bTcp) args.insert(args.end(), {"-listen", "1"});
  // A TS over udp has no end: a pause in what arrives ends the copy.
  if (scheme == "udp") args.insert(args.end(), {"-timeout", "1000000"});
  args.insert(args.end(), {"-i", input, "-c", "copy", out});
  m_pid = SpawnProgram(args, {}, "", out + ".log");
  if (m_pid < 0) {
    m_error = "cannot start ffmpeg";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while ffmpeg still runs. Its own pid here means it ended before the port was
    // bound, and the log's first line tells why.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      std::ifstream log(out + ".log");
      std::getline(log, m_error);
      m_error = "ffmpeg ended before listening: " + m_error;
      return false;
    }
    if (bTcp ? Bound("/proc/net/tcp", m_port, true) : Bound("/proc/net/udp", m_port, false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_error = "ffmpeg did not listen on " + where;
  return false;
}

// A timeout also returns -1 but keeps the pid, so the caller can wait again or Kill. Death by a
// signal is reported as the shell does: SIGKILL gives 128 + 9 = 137.
int CStreamListener::Wait(int timeoutMs) {
  if (m_pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void CStreamListener::Kill() {
  if (m_pid < 0) return;
  kill(m_pid, SIGKILL);
  WaitProgram(m_pid);
  m_pid = -1;
}

}  // namespace testsupport
