// Progress and summary lines of `radidido record`.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// "12.3 MB", "512 kB", "87 B"
std::string FormatSize(uint64_t bytes);
// "1:02:03" or "02:03"
std::string FormatClock(uint64_t seconds);

struct ProgressState {
  uint64_t recordSeconds = 0;  // GetRecordTime
  uint64_t frames = 0;         // frames captured while recording
  double fps = 0.0;            // over the last report interval
  uint64_t fileBytes = 0;
  bool bPaused = false;
};

// "00:05  frames 125  25.0 fps  1.2 MB" with "  paused" while paused.
std::string FormatProgress(const ProgressState& state);

}  // namespace host
