// Control of a running `radidido record`: signals (SIGINT, SIGTERM stop;
// SIGUSR1 toggles pause; SIGUSR2 saves the replay) and, on a terminal, the
// keys p (pause), s (save the replay) and q (stop).
#pragma once

#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {

// Any thread: the end of a recording is still moving (a packet written, a
// packet remuxed). The stop watchdog waits as long as these keep coming.
void NoteProgress();

class RecordControl {
 public:
  RecordControl();
  ~RecordControl();  // restores the terminal and the signal actions
  RecordControl(const RecordControl&) = delete;
  RecordControl& operator=(const RecordControl&) = delete;

  // Puts an interactive stdin into single-key mode; false when stdin isn't a terminal.
  bool EnableKeys();
  // Waits up to timeoutMs for a key or a signal. Returns the key, or 0.
  int Wait(int timeoutMs);
  bool StopRequested() const;
  // Pause toggles requested by SIGUSR1 since the last call.
  int TakePauseToggles();
  // Replay saves requested by SIGUSR2 since the last call.
  int TakeSaveRequests();
  // The file the recording writes: its changes count as progress too.
  void WatchFile(const std::string& path);
  // A file this recording made that the watchdog removes if it ends the
  // program while the file is still empty (an empty claim would block the
  // next recording).
  void RemoveIfEmpty(const std::string& path);

  // Once a stop is asked for by a signal, the program ends within this long
  // of the last progress, finished or not: a wait that never returns (a
  // broken event in the layer, a stuck server) must not keep it alive, deaf
  // to its signals.
  static constexpr int kStopGraceSeconds = 5;

 private:
  void Watchdog();

  bool m_bKeys = false;
  struct termios m_savedTerm {};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bDone = false;
  std::string m_watched;
  std::vector<std::string> m_removeIfEmpty;
  std::thread m_watchdog;
};

}  // namespace host
