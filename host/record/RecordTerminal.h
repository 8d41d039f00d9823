// Control of a running `radidido record`: signals (SIGINT, SIGTERM stop;
// SIGUSR1 toggles pause; SIGUSR2 saves the replay) and, on a terminal, the
// keys p (pause), s (save the replay) and q (stop).
#pragma once

#include <termios.h>

namespace host {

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

 private:
  bool m_bKeys = false;
  struct termios m_savedTerm {};
};

}  // namespace host
