// The record command's progress line and its account of dropped pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/record/RecordProgress.h"

namespace {

TEST(RecordProgress, TheLineShowsDroppedPicturesBesideTheFrames) {
  host::ProgressState state;
  state.recordSeconds = 65;
  state.frames = 1500;
  state.dropped = 125;
  state.fps = 23.04;
  state.fileBytes = 1234567;
  EXPECT_EQ(host::FormatProgress(state), "01:05  frames 1500  drop 125  23.0 fps  1.2 MB");
  state.bPaused = true;
  state.dropped = 0;
  EXPECT_EQ(host::FormatProgress(state), "01:05  frames 1500  drop 0  23.0 fps  1.2 MB  paused");
  // A replay writes no file: the line shows what the ring holds instead.
  state.bPaused = false;
  state.replayBytes = 14'000'000;
  state.replaySeconds = 30.24;
  EXPECT_EQ(host::FormatProgress(state), "01:05  frames 1500  drop 0  23.0 fps  replay 30.2 s in 14.0 MB");
}

TEST(RecordProgress, SlotsNoPictureFilledAreDropped) {
  struct Case {
    double seconds;
    int fps;
    uint64_t pictures;
    uint64_t slots, dropped;
  };
  // Slots are seconds times fps brought to a whole number: 2.99 s at 10 is 29.9, so 30. Dropped is
  // slots less pictures, 500 - 466 = 34, but 27 pictures in 25 slots must give 0 and not wrap
  // round the unsigned type. Zero or negative time, or an fps of 0, gives no slots.
  const Case cases[] = {
      {20.0, 25, 500, 500, 0},  {20.0, 25, 466, 500, 34}, {3.04, 25, 76, 76, 0},
      {2.99, 10, 30, 30, 0},    {1.0, 25, 27, 25, 0},  // the last picture again where it is held
      {0.0, 25, 0, 0, 0},       {-1.0, 25, 0, 0, 0},   {5.0, 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.fps));
    const uint64_t slots = host::FrameSlots(c.seconds, c.fps);
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(host::DroppedPictures(slots, c.pictures), c.dropped);
  }
}

TEST(RecordProgress, MoreThanAFewPercentDroppedGetsAWarningWithItsCures) {
  // The limit is exclusive: 25 of 500 is exactly 5% and stays silent, 26 is 5.2% and warns. A
  // total of 0 has no percentage, so it gives no text.
  EXPECT_EQ(host::DropWarning(0, 500, 25), "");
  EXPECT_EQ(host::DropWarning(25, 500, 25), "") << "5% passes unremarked";
  EXPECT_EQ(host::DropWarning(3, 0, 25), "") << "nothing recorded, nothing to say";
  EXPECT_EQ(host::DropWarning(26, 500, 25),
            "26 of 500 pictures (5.2%) were dropped: this machine could not capture and encode 25 a second; try a "
            "lower --fps or a smaller --region");
  // The first 38 characters end inside "dropped", enough to check the counts and 234 / 500 =
  // 46.8%.
  EXPECT_EQ(host::DropWarning(234, 500, 10).substr(0, 38), "234 of 500 pictures (46.8%) were dropp");
}

// The stream maker's warning counts both ways of falling behind and names
// each that holds a quarter of the slots lost or more, with its cure.
TEST(RecordProgress, FallingBehindIsWarnedOfWithTheCauseThatCanBeSeen) {
  const std::string encoder = "the encoder could not keep up (";
  const std::string capture = "the capture could not keep up (";
  const struct {
    uint64_t capture, encoder, slots;
    bool bWarned, bEncoderNamed, bCaptureNamed;
  } cases[] = {
      {0, 0, 500, false, false, false},   {10, 15, 500, false, false, false},  // 5% together passes
      {0, 26, 500, true, true, false},    {26, 0, 500, true, false, true},
      {90, 30, 500, true, true, true},    {100, 20, 500, true, false, true},   // a sixth is not worth naming
      {3, 300, 500, true, true, false},   {5, 5, 0, false, false, false},      // nothing recorded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capture) + " for the capture, " + std::to_string(c.encoder) + " for the encoder, of " +
                 std::to_string(c.slots));
    const std::string w = host::BehindWarning(c.capture, c.encoder, c.slots);
    EXPECT_EQ(!w.empty(), c.bWarned) << w;
    EXPECT_EQ(w.find(encoder + std::to_string(c.encoder) + " of them; try a faster --preset or a lower --fps)") !=
                  std::string::npos,
              c.bEncoderNamed)
        << w;
    EXPECT_EQ(w.find(capture + std::to_string(c.capture) +
                     " of them; try a smaller --region or a lower --fps)") != std::string::npos,
              c.bCaptureNamed)
        << w;
  }
  EXPECT_EQ(host::BehindWarning(90, 30, 500).substr(0, 55), "120 of 500 slots (24.0%) repeat the picture before them");
}

}  // namespace

namespace {

// The seconds the progress lines show, for a loop that looks every `step`
// seconds (with a wake-up late by up to `jitter`) and pauses over
// [pauseFrom, pauseTo) of wall time.
std::vector<uint64_t> ShownSeconds(double wallEnd, double step, double jitter, double pauseFrom, double pauseTo,
                                   std::vector<bool>* pPaused) {
  host::ProgressClock clock;
  std::vector<uint64_t> shown;
  double wall = 0.0, pausedFor = 0.0, last = 0.0;
  unsigned noise = 12345;
  while (wall < wallEnd) {
    noise = noise * 1103515245u + 12345u;
    const double late = jitter * static_cast<double>((noise >> 16) % 1000) / 1000.0;
    wall += step + late;
    const bool bPaused = wall >= pauseFrom && wall < pauseTo;
    if (bPaused || (last >= pauseFrom && last < pauseTo)) pausedFor += wall - last;
    last = wall;
    const double recorded = (bPaused ? pauseFrom : wall) - (bPaused ? 0.0 : pausedFor);
    if (clock.Due(recorded, wall, bPaused)) {
      shown.push_back(clock.Shown());
      pPaused->push_back(bPaused);
    }
  }
  return shown;
}

}  // namespace

TEST(RecordProgress, TheClockCountsWholeSecondsWithoutRepeatsOrSkips) {
  struct Case {
    double step, jitter;
  } cases[] = {{0.02, 0.0}, {0.02, 0.015}, {0.02, 0.3}, {0.25, 0.2}, {0.9, 0.09}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.step) + " s steps, up to " + std::to_string(c.jitter) + " s late");
    std::vector<bool> paused;
    const std::vector<uint64_t> shown = ShownSeconds(20.0, c.step, c.jitter, 1e9, 1e9, &paused);
    ASSERT_GE(shown.size(), 18u);
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], i + 1) << "line " << i;
  }
}

TEST(RecordProgress, WhilePausedTheClockStandsAndGoesOnFromThereAfter) {
  std::vector<bool> paused;
  // Paused from 3.5 s to 6.2 s of wall time: 2.7 s not recorded.
  const std::vector<uint64_t> shown = ShownSeconds(12.0, 0.02, 0.01, 3.5, 6.2, &paused);
  std::vector<uint64_t> running, still;
  for (size_t i = 0; i < shown.size(); ++i) (paused[i] ? still : running).push_back(shown[i]);
  EXPECT_EQ(running, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(still, (std::vector<uint64_t>{3, 3, 3})) << "once a wall second while paused: at 4, 5 and 6 s";
}
