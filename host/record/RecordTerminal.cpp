#include "host/record/RecordTerminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace host {

namespace {

// Lock-free atomics are safe to touch from a signal handler.
std::atomic<int> g_stopSignal{0};
std::atomic<int> g_pauseToggles{0};
std::atomic<int> g_saveRequests{0};
struct sigaction g_oldInt, g_oldTerm, g_oldUsr1, g_oldUsr2;

void OnStopSignal(int) { g_stopSignal.store(1); }
void OnPauseSignal(int) { g_pauseToggles.fetch_add(1); }
void OnSaveSignal(int) { g_saveRequests.fetch_add(1); }

void Install(int sig, void (*handler)(int), struct sigaction* pOld) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, pOld);
}

}  // namespace

RecordControl::RecordControl() {
  g_stopSignal.store(0);
  g_pauseToggles.store(0);
  g_saveRequests.store(0);
  Install(SIGINT, &OnStopSignal, &g_oldInt);
  Install(SIGTERM, &OnStopSignal, &g_oldTerm);
  Install(SIGUSR1, &OnPauseSignal, &g_oldUsr1);
  Install(SIGUSR2, &OnSaveSignal, &g_oldUsr2);
}

RecordControl::~RecordControl() {
  if (m_bKeys) tcsetattr(STDIN_FILENO, TCSANOW, &m_savedTerm);
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
  sigaction(SIGUSR1, &g_oldUsr1, nullptr);
  sigaction(SIGUSR2, &g_oldUsr2, nullptr);
}

bool RecordControl::EnableKeys() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &m_savedTerm) != 0) return false;
  struct termios raw = m_savedTerm;
  // Keys arrive one at a time without echo; Ctrl-C still raises SIGINT.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  m_bKeys = true;
  return true;
}

int RecordControl::Wait(int timeoutMs) {
  if (!m_bKeys) {
    struct pollfd none {};
    poll(&none, 0, timeoutMs);  // a signal ends it early
    return 0;
  }
  struct pollfd fd {};
  fd.fd = STDIN_FILENO;
  fd.events = POLLIN;
  if (poll(&fd, 1, timeoutMs) <= 0) return 0;
  unsigned char key = 0;
  return read(STDIN_FILENO, &key, 1) == 1 ? key : 0;
}

bool RecordControl::StopRequested() const { return g_stopSignal.load() != 0; }

int RecordControl::TakeSaveRequests() { return g_saveRequests.exchange(0); }

int RecordControl::TakePauseToggles() {
  return g_pauseToggles.exchange(0);
}

}  // namespace host
