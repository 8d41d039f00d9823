/*
 * Checks when frames arrive, and where the captured rectangle goes while a window is followed, by
 * moving a manual clock in 10 ms steps and ticking the source at each. Pacing counts frames from
 * the start of a window of time, opened by Begin, and lets a tick capture when one more frame
 * would still stay under the rate. The tests that follow a desktop window read the source's
 * parameters back, since following rewrites them.
 */
#include "CaptureFixture.h"

namespace capturetest {
namespace {

class TickedCapture : public CaptureTest {
 protected:
  void StartTicks(const SC_PARAM& p) {
    ASSERT_EQ(source.SetParam(&p), 1);
    ASSERT_EQ(source.StartCapture(&Frames::Callback, &frames), 1);
    // Starting writes its own log lines, which the tests that compare the whole log must not see.
    ClearLog();
    source.Begin();
  }
  void TearDown() override {
    source.StopCapture();
    CaptureTest::TearDown();
  }
  TickSource source;
  Frames frames;
};

TEST_F(TickedCapture, TenFramesPerSecondComeJustAfterEachTenthOfASecond) {
  const uint64_t start = winlayer::control::ClockMs();
  StartTicks(Rect(0, 0, 16, 16, 10));
  source.TickUntil(start + 1000);
  ASSERT_GE(frames.times.size(), 2u);
  // At 100 ms one frame would make exactly 10 per second, which isn't under the rate, so the next
  // tick, at 110, is the first that passes. Likewise 200 fails and 210 passes.
  EXPECT_EQ(frames.times[0], start + 110) << "first tick more than 100 ms after the window's start";
  EXPECT_EQ(frames.times[1], start + 210);
  EXPECT_EQ(frames.times.size(), 9u) << "at 1000 ms the tenth frame would reach the rate";
  EXPECT_TRUE(frames.samePtr);
  EXPECT_TRUE(frames.sameLength);
  EXPECT_EQ(frames.length, 768);
}

TEST_F(TickedCapture, TwentyFiveFramesPerSecondStartAfterFortyMilliseconds) {
  const uint64_t start = winlayer::control::ClockMs();
  // The rate of 99 is held to 25: 1000 / 25 = 40 ms is not yet enough, so the frame comes at 50.
  // At 99 it would come at 20.
  StartTicks(Rect(0, 0, 16, 16, 99));
  source.TickUntil(start + 100);
  ASSERT_FALSE(frames.times.empty());
  EXPECT_EQ(frames.times[0], start + 50);
}

TEST_F(TickedCapture, TheWindowRestartsAfterFifteenSeconds) {
  const uint64_t start = winlayer::control::ClockMs();
  StartTicks(Rect(0, 0, 16, 16, 1));
  // At 1 frame per second: frames at 1010, 2010, ... 15010; the one at 15010
  // crosses 15000 ms and starts a new window there.
  source.TickUntil(start + 15010);
  ASSERT_EQ(frames.times.size(), 15u);
  EXPECT_EQ(frames.times.back(), start + 15010);
  source.TickUntil(start + 16020);
  ASSERT_EQ(frames.times.size(), 16u);
  EXPECT_EQ(frames.times.back(), start + 16020) << "first frame of the new window, > 1000 ms after 15010";
}

TEST_F(TickedCapture, ClockWrapKeepsThePace) {
  // The 32-bit clock passes zero 50 ms in, so the frame at 110 ms carries the time 60. Elapsed
  // time has to be an unsigned 32-bit difference to stay 110.
  winlayer::control::SetClock(0x100000000ull - 50);
  const uint64_t start = winlayer::control::ClockMs();
  StartTicks(Rect(0, 0, 16, 16, 10));
  source.TickUntil(start + 220);
  ASSERT_EQ(frames.times.size(), 2u);
  EXPECT_EQ(frames.times[0], static_cast<DWORD>(start + 110));
}

TEST_F(TickedCapture, FailedCapturesLogTheirIndexAndCountTowardTheRate) {
  const uint64_t start = winlayer::control::ClockMs();
  StartTicks(Rect(0, 0, 16, 16, 10));
  winlayer::control::SetFault("BitBlt", 1, -1);
  // Failures fall at 110, 210 and so on to 810. Each uses up its turn; otherwise the next tick, 10
  // ms later, would try again.
  source.TickUntil(start + 810);
  EXPECT_EQ(frames.count, 0);
  std::vector<std::u16string> want;
  for (int i = 0; i < 8; ++i) want.push_back(u"Failed to capture data,FrameIndex = " + std::u16string(1, u'0' + i) + u".\n");
  EXPECT_EQ(LogLines(), want) << "index 0 first, 7 on the eighth";
  winlayer::control::ClearFaults();
  source.TickUntil(start + 1000);
  EXPECT_EQ(frames.count, 1) << "the ninth tick is the first delivered";
}

TEST_F(TickedCapture, FollowsAWindowAsItMoves) {
  const COLORREF green = RGB(0, 180, 0);
  HWND other = AddWindow(RECT{0, 0, 320, 240}, RGB(90, 90, 90), 2);
  HWND w = AddWindow(RECT{40, 30, 120, 90}, green, 1);
  // The window starts out covered, so finding it in front later shows that the start raised it.
  desk->RaiseWindow(other);
  SC_PARAM p{0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(w)), 0, 0, 0, 0, 10};
  StartTicks(p);
  EXPECT_TRUE(source.IsFollowingWindow());
  EXPECT_EQ(GetWindow(GetDesktopWindow(), GW_CHILD), w) << "brought to the front";
  const SC_PARAM& got = source.GetParam();
  EXPECT_EQ(got.nLeft, 40);
  EXPECT_EQ(got.nTop, 30);
  EXPECT_EQ(got.nWidth, 80);
  // The window is 60 high; the height is cut to 56, a multiple of 8, which the width of 80 already
  // is.
  EXPECT_EQ(got.nHeight, 56);

  const uint64_t t0 = winlayer::control::ClockMs();
  desk->MoveWindow(w, RECT{100, 120, 180, 180});
  source.TickUntil(t0 + 110);
  ASSERT_EQ(frames.count, 1);
  EXPECT_EQ(got.nLeft, 100);
  EXPECT_EQ(got.nTop, 120);
  EXPECT_TRUE(IsColour(Pixel24(frames.last, 80, 56, 0, 0), green));
  EXPECT_TRUE(IsColour(Pixel24(frames.last, 80, 56, 79, 55), green));

  // Partly past the right edge: the rest of the frame is masked.
  desk->MoveWindow(w, RECT{280, 120, 360, 180});
  source.TickUntil(t0 + 210);
  ASSERT_EQ(frames.count, 2);
  EXPECT_EQ(got.nLeft, 280);
  // 320 - 280 = 40, so column 39 is the last one on the screen.
  EXPECT_TRUE(IsColour(Pixel24(frames.last, 80, 56, 39, 10), green));
  EXPECT_TRUE(IsMask(Pixel24(frames.last, 80, 56, 40, 10)));

  // Wholly off the screen: the rectangle goes to (0, 0).
  desk->MoveWindow(w, RECT{400, 300, 480, 360});
  source.TickUntil(t0 + 310);
  ASSERT_EQ(frames.count, 3);
  EXPECT_EQ(got.nLeft, 0);
  EXPECT_EQ(got.nTop, 0);

  // A window that disappears stops the frames, silently.
  desk->DestroyWindow(w);
  ClearLog();
  // At this pace six more frames would have come by then, at 410 to 910.
  source.TickUntil(t0 + 1000);
  EXPECT_EQ(frames.count, 3);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(TickedCapture, AMinimisedWindowGivesTheWholeScreenStillFollowing) {
  HWND w = AddWindow(RECT{40, 30, 120, 90}, RGB(1, 2, 3), 1);
  desk->MinimiseWindow(w, true);
  // The 5, 5, 0 and 50 passed here are replaced by the screen's own rectangle.
  SC_PARAM p{0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(w)), 5, 5, 0, 50, 10};
  StartTicks(p);
  EXPECT_TRUE(source.IsFollowingWindow());
  EXPECT_EQ(source.GetParam().nLeft, 0);
  EXPECT_EQ(source.GetParam().nTop, 0);
  EXPECT_EQ(source.GetParam().nWidth, 320);
  EXPECT_EQ(source.GetParam().nHeight, 240);
}

TEST_F(TickedCapture, AScaledWindowIsFollowedInPhysicalPixels) {
  ASSERT_TRUE(desk->SetScaleFactor(2.0));
  HWND w = AddWindow(RECT{10, 20, 50, 60}, RGB(1, 2, 3), 1);  // physical (20, 40)-(100, 120)
  SC_PARAM p{0, static_cast<int32_t>(reinterpret_cast<uintptr_t>(w)), 0, 0, 0, 0, 10};
  StartTicks(p);
  EXPECT_EQ(source.GetParam().nLeft, 20);
  EXPECT_EQ(source.GetParam().nTop, 40);
  EXPECT_EQ(source.GetParam().nWidth, 80);
  EXPECT_EQ(source.GetParam().nHeight, 80);
}

}  // namespace
}  // namespace capturetest
