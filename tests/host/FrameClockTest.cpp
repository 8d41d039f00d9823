// Pictures on the frame grid: the nearest slot, and (for a clock that absorbs
// jitter) the next slot for a picture whose nearest one a slightly earlier
// picture took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/FrameClock.h"

namespace {

constexpr int kFps = 25;
constexpr int64_t kSlot = 10'000'000 / kFps;  // 100-ns units

struct ClockCase {
  const char* name;
  std::vector<double> times;  // in slots
  const char* nearest;        // slot of each picture, "-" for dropped
  const char* absorbing;
};

std::string Places(bool bAbsorb, const std::vector<double>& times) {
  media::FrameClock clock(kFps, bAbsorb);
  std::string out;
  for (double t : times) {
    const media::FramePlace p = clock.Place(static_cast<int64_t>(t * kSlot));
    out += (out.empty() ? "" : " ") + (p.bKeep ? std::to_string(p.nSlot) : std::string("-"));
  }
  return out;
}

TEST(FrameClock, PlacesEachPictureByItsTime) {
  const ClockCase cases[] = {
      {"OnTheGrid", {0, 1, 2, 3}, "0 1 2 3", "0 1 2 3"},
      // Half a slot off the grid, a few milliseconds either way.
      {"HalfASlotOff", {0.0, 1.52, 2.48, 3.51, 4.47, 5.5}, "0 2 - 4 - 6", "0 2 3 4 5 6"},
      {"SameTimeTwice", {0, 1, 1, 2}, "0 1 - 2", "0 1 - 2"},
      {"Backwards", {0, 3, 2.2, 4}, "0 3 - 4", "0 3 - 4"},
      // A burst: a picture moves on by less than a slot, never more.
      {"Burst", {0, 1.1, 1.2, 1.3, 1.4}, "0 1 - - -", "0 1 2 - -"},
      {"AfterAGap", {0, 4.2, 4.3, 5.1, 5.9}, "0 4 - 5 6", "0 4 5 6 -"},
      {"LateStart", {7.4, 8.6, 9.4}, "7 9 -", "7 9 10"},
  };
  for (const ClockCase& c : cases) {
    EXPECT_EQ(Places(false, c.times), c.nearest) << c.name;
    EXPECT_EQ(Places(true, c.times), c.absorbing) << c.name;
  }
}

// What slots no picture reached: on a grid that the pictures follow half a
// slot off, the absorbing clock leaves none after the first picture's own
// rounding.
TEST(FrameClock, RepeatsOnlyWhereNoPictureCame) {
  media::FrameClock clock(kFps, true);
  int64_t repeated = 0;
  for (int i = 0; i < 100; ++i) {
    const double t = i + 0.5 + (i % 2 ? 0.03 : -0.03);
    const media::FramePlace p = clock.Place(static_cast<int64_t>(t * kSlot));
    ASSERT_TRUE(p.bKeep) << i;
    if (i > 1) repeated += p.nSlot - p.nRepeatFrom;
  }
  EXPECT_EQ(repeated, 0);
}

}  // namespace
