// Progress and summary lines of `radidido record`.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// "12.3 MB", "512 kB", "87 B"
std::string FormatSize(uint64_t bytes);
// "1:02:03" or "02:03"
std::string FormatClock(uint64_t seconds);

// When a progress line is due and which second it shows: each whole second
// of recorded time (wall time less pauses) once, in order, as it is reached;
// while paused the line is shown again once a wall second, its clock still.
class ProgressClock {
 public:
  bool Due(double recordedSeconds, double wallSeconds, bool bPaused);
  uint64_t Shown() const { return m_shown; }

 private:
  uint64_t m_shown = 0;
  double m_lastWall = 0.0;
};

struct ProgressState {
  uint64_t recordSeconds = 0;  // whole seconds recorded (ProgressClock::Shown on the command line)
  uint64_t frames = 0;         // pictures the sink received (the screen's reads where it cannot tell)
  uint64_t dropped = 0;        // where the sink cannot tell: slots so far that no read filled
  uint64_t droppedAtEncoder = 0;  // of the received, dropped at the encoder's input (it fell behind)
  double fps = 0.0;            // over the last report interval
  uint64_t fileBytes = 0;
  bool bPaused = false;
  int64_t replayBytes = -1;   // the replay ring's memory; -1: no replay
  double replaySeconds = 0.0;
  // The slots lost so far, as the progress line and the summary count them.
  uint64_t Drops() const { return dropped + droppedAtEncoder; }
};

// "00:05  frames 125  drop 3  25.0 fps  1.2 MB" with "  paused" while paused;
// with a replay, "replay 30.2 s in 14.0 MB" instead of the file's size.
std::string FormatProgress(const ProgressState& state);

// The frame slots of `seconds` at `fps` a second.
uint64_t FrameSlots(double seconds, int fps);
// Slots that none of `pictures` filled: the player held the picture before.
uint64_t DroppedPictures(uint64_t slots, uint64_t pictures);
// The warning for a recording that dropped more than a few percent of its
// slots, naming the cures; empty when it kept up.
std::string DropWarning(uint64_t dropped, uint64_t slots, int fps);
// The same for the stream maker, which knows which fell behind: slots that
// repeat the picture before them because no picture came in time (the
// capture) or because the encoder had no room (theirs dropped at its input,
// or the capture held back while waiting for it). Names each cause behind a
// fair share of them, with its cure; empty when it kept up.
std::string BehindWarning(uint64_t captureSlots, uint64_t encoderSlots, uint64_t slots);

}  // namespace host
