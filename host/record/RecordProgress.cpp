#include "host/record/RecordProgress.h"

#include <cmath>
#include <cstdio>

namespace host {

std::string FormatSize(uint64_t bytes) {
  char text[32];
  // The unit is chosen before rounding, so 999999 bytes print as "1000 kB" and 1000000 as "1.0
  // MB".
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
  // 3723 seconds split into 1 hour, 62 % 60 = 2 minutes and 3 seconds, giving "1:02:03".
  if (seconds >= 3600)
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof(text), "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  return text;
}

bool ProgressClock::Due(double recordedSeconds, double wallSeconds, bool bPaused) {
  const bool bNextSecond = !bPaused && recordedSeconds >= static_cast<double>(m_shown + 1);
  if (!bNextSecond && !(bPaused && wallSeconds - m_lastWall >= 1.0)) return false;
  // A loop held up for more than a second shows where the recording is,
  // not a second it has long passed.
  if (bNextSecond) m_shown = static_cast<uint64_t>(recordedSeconds);
  m_lastWall = wallSeconds;
  return true;
}

std::string FormatProgress(const ProgressState& state) {
  char size[64];
  if (state.replayBytes >= 0)
    std::snprintf(size, sizeof(size), "replay %.1f s in %s", state.replaySeconds,
                  FormatSize(static_cast<uint64_t>(state.replayBytes)).c_str());
  else
    std::snprintf(size, sizeof(size), "%s", FormatSize(state.fileBytes).c_str());
  char text[192];
  std::snprintf(text, sizeof(text), "%s  frames %llu  drop %llu  %.1f fps  %s%s",
                FormatClock(state.recordSeconds).c_str(), static_cast<unsigned long long>(state.frames),
                static_cast<unsigned long long>(state.Drops()), state.fps, size, state.bPaused ? "  paused" : "");
  return text;
}

uint64_t FrameSlots(double seconds, int fps) {
  // The negated comparison also turns away NaN, which "seconds <= 0" would let through to the
  // rounding.
  if (!(seconds > 0) || fps <= 0) return 0;
  return static_cast<uint64_t>(std::llround(seconds * fps));
}

// The counts are unsigned, so more pictures than slots would wrap to a huge number without this
// test.
uint64_t DroppedPictures(uint64_t slots, uint64_t pictures) { return slots > pictures ? slots - pictures : 0; }

namespace {

// A few late pictures are invisible; beyond this share the video stutters.
bool Noticeable(uint64_t lost, uint64_t slots) {
  constexpr double kNoticeableShare = 0.05;
  return slots > 0 && static_cast<double>(lost) > kNoticeableShare * static_cast<double>(slots);
}

}  // namespace

std::string DropWarning(uint64_t dropped, uint64_t slots, int fps) {
  if (!Noticeable(dropped, slots)) return "";
  char text[256];
  std::snprintf(text, sizeof(text),
                "%llu of %llu pictures (%.1f%%) were dropped: this machine could not capture and encode %d a "
                "second; try a lower --fps or a smaller --region",
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(slots),
                100.0 * static_cast<double>(dropped) / static_cast<double>(slots), fps);
  return text;
}

std::string BehindWarning(uint64_t captureSlots, uint64_t encoderSlots, uint64_t slots) {
  const uint64_t lost = captureSlots + encoderSlots;
  if (!Noticeable(lost, slots)) return "";
  char text[512];
  int n = std::snprintf(text, sizeof(text), "%llu of %llu slots (%.1f%%) repeat the picture before them",
                        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(slots),
                        100.0 * static_cast<double>(lost) / static_cast<double>(slots));
  // A cause behind a quarter of them or more is worth its cure.
  const char* pJoin = ": ";
  if (encoderSlots * 4 >= lost) {
    n += std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n),
                       "%sthe encoder could not keep up (%llu of them; try a faster --preset or a lower --fps)",
                       pJoin, static_cast<unsigned long long>(encoderSlots));
    pJoin = "; ";
  }
  if (captureSlots * 4 >= lost)
    std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n),
                  "%sthe capture could not keep up (%llu of them; try a smaller --region or a lower --fps)",
                  pJoin, static_cast<unsigned long long>(captureSlots));
  return text;
}

}  // namespace host
