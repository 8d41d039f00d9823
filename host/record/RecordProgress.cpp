#include "host/record/RecordProgress.h"

#include <cstdio>

namespace host {

std::string FormatSize(uint64_t bytes) {
  char text[32];
  if (bytes >= 1000000)
    std::snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
  else if (bytes >= 1000)
    std::snprintf(text, sizeof(text), "%.0f kB", static_cast<double>(bytes) / 1e3);
  else
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
  return text;
}

std::string FormatClock(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof(text), "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  return text;
}

std::string FormatProgress(const ProgressState& state) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s  frames %llu  %.1f fps  %s%s", FormatClock(state.recordSeconds).c_str(),
                static_cast<unsigned long long>(state.frames), state.fps, FormatSize(state.fileBytes).c_str(),
                state.bPaused ? "  paused" : "");
  return text;
}

}  // namespace host
