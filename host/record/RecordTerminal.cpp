/*
 * Turns signals and single keys into requests the recording loop can poll, and ends the program if
 * a stop asked for by signal gets stuck. The handlers only touch atomics; Wait() lets the loop
 * sleep until a key or signal, and the Take calls then collect what was counted. A watchdog thread
 * runs for the object's whole life and shares the file paths and the done flag with it under
 * m_mutex. The saved signal actions are file-wide, so only one RecordControl may exist at a time.
 */
#include "host/record/RecordTerminal.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace host {

namespace {

// Lock-free atomics are safe to touch from a signal handler.
std::atomic<int> g_stopSignal{0};
// Counts rather than flags: two signals handled between two takes come out as 2, which a caller
// can tell from one.
std::atomic<int> g_pauseToggles{0};
std::atomic<int> g_saveRequests{0};
std::atomic<unsigned long> g_progress{0};
struct sigaction g_oldInt, g_oldTerm, g_oldUsr1, g_oldUsr2;

void OnStopSignal(int) { g_stopSignal.store(1); }
void OnPauseSignal(int) { g_pauseToggles.fetch_add(1); }
void OnSaveSignal(int) { g_saveRequests.fetch_add(1); }

// No SA_RESTART is set, so a blocking call that can be interrupted returns with EINTR instead of
// resuming.
void Install(int sig, void (*handler)(int), struct sigaction* pOld) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, pOld);
}

}  // namespace

// Relaxed order is enough: the watchdog only asks whether the number changed and reads no other
// data through it.
void NoteProgress() { g_progress.fetch_add(1, std::memory_order_relaxed); }

RecordControl::RecordControl() {
  // Cleared before the handlers go in; the other way round, a signal arriving early would be wiped
  // out.
  g_stopSignal.store(0);
  g_pauseToggles.store(0);
  g_saveRequests.store(0);
  Install(SIGINT, &OnStopSignal, &g_oldInt);
  Install(SIGTERM, &OnStopSignal, &g_oldTerm);
  Install(SIGUSR1, &OnPauseSignal, &g_oldUsr1);
  Install(SIGUSR2, &OnSaveSignal, &g_oldUsr2);
  m_watchdog = std::thread([this] { Watchdog(); });
}

void RecordControl::WatchFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_watched = path;
}

void RecordControl::RemoveIfEmpty(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_removeIfEmpty.push_back(path);
}

// Holds m_mutex except while waiting, so the paths cannot change during a look.
void RecordControl::Watchdog() {
  using Clock = std::chrono::steady_clock;
  struct Sign {
    unsigned long progress = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const Sign& o) const {
      return progress == o.progress && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  Sign last;
  // The epoch value means no look has been made since the stop; the first one only sets the
  // baseline.
  Clock::time_point lastChange{};
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_cv.wait_for(lock, std::chrono::milliseconds(250), [this] { return m_bDone; })) {
    // The grace runs only for a stop by signal; however long a recording lasts, it is left alone
    // until then.
    if (!StopRequested()) continue;
    Sign now;
    now.progress = g_progress.load(std::memory_order_relaxed);
    struct stat st {};
    // If stat fails, size and time stay zero, so the file appearing or vanishing also counts as a
    // change.
    if (!m_watched.empty() && stat(m_watched.c_str(), &st) == 0) {
      now.size = st.st_size;
      now.mtime = st.st_mtim;
    }
    const Clock::time_point t = Clock::now();
    if (lastChange == Clock::time_point{} || !(now == last)) {
      last = now;
      lastChange = t;
      continue;
    }
    // With the last change seen at 1.0 s, the first look at or after 6.0 s gets past this line.
    if (t - lastChange < std::chrono::seconds(kStopGraceSeconds)) continue;
    // Only async-signal-safe calls from here: other threads may hold any lock.
    static const char kLine[] =
        "radidido record: the recording did not stop within 5 s of the signal; ending now "
        "(what reached the file stays, and radidido repair finishes it)\n";
    static_assert(kStopGraceSeconds == 5, "the line names the grace");
    if (write(STDERR_FILENO, kLine, sizeof kLine - 1) < 0) { /* nowhere to say it */ }
    for (const std::string& path : m_removeIfEmpty)
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(path.c_str());
    // Unlike exit(), this runs no atexit handlers or static destructors, which could wait on the
    // very thread that is stuck.
    _exit(1);
  }
}

RecordControl::~RecordControl() {
  {
    // Set under the lock, so the watchdog cannot test the flag, miss the change and then sleep
    // through the notify.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDone = true;
  }
  m_cv.notify_all();
  m_watchdog.join();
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
  // With both at zero, read() returns at once even when no key is there; the waiting is left to
  // poll().
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  m_bKeys = true;
  return true;
}

// Without key mode, poll() on no descriptors is just a sleep that signals can cut short. A
// timeout, an interruption and the end of input all give 0, so the caller checks the signal
// requests after each return.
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

// Reads and clears in one step; a separate load and store could lose a signal landing between
// them.
int RecordControl::TakeSaveRequests() { return g_saveRequests.exchange(0); }

int RecordControl::TakePauseToggles() {
  return g_pauseToggles.exchange(0);
}

}  // namespace host
