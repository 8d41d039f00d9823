// The grown parameter record: its checks, exact sizes, 32-bit pixels, the
// cursor left out, and frames on deadlines of the frame period with their
// capture instants, on the manual clock.
#include <thread>

#include "CaptureFixture.h"

namespace capturetest {
namespace {

// Wraps a plain record with the defaults of a valid grown one: whole frames per second, cursor
// drawn, 24 bits. The frame rate is a fraction, so a `nFrameRate` of 30000 with `den` 1001 asks
// for about 29.97 frames a second.
SC_PARAM_EX Grown(SC_PARAM p, int32_t den = 1, int32_t hide = 0, int32_t bits = 24) {
  return SC_PARAM_EX{sizeof(SC_PARAM_EX), p, den, hide, bits};
}

// Frames of a grown start with what the source said of each.
struct TimedFrames {
  // Guards `infos`, which the capture thread fills while the test thread reads it. `inCallback` is
  // read without the lock, so it has to be set before the capture starts.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SC_FRAME_INFO> infos;
  std::vector<uint8_t> last;
  std::function<void()> inCallback;  // runs in the callback, as a slow encoder would

  static void Callback(void* pData, int32_t nLength, const SC_FRAME_INFO* pInfo, void* pContext) {
    TimedFrames* f = static_cast<TimedFrames*>(pContext);
    // Runs before the lock is taken, so a slow hook doesn't hold up `Count` or `WaitFor`. The
    // frame is counted only once the hook has returned.
    if (f->inCallback) f->inCallback();
    std::lock_guard<std::mutex> g(f->mutex);
    f->infos.push_back(*pInfo);
    f->last.assign(static_cast<uint8_t*>(pData), static_cast<uint8_t*>(pData) + nLength);
    f->arrived.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mutex);
    return infos.size();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    // The limit is real time, not the manual clock, so a missing frame fails the test instead of
    // hanging it. `n` is the total since `infos` was last cleared, and a total already reached
    // returns at once.
    return arrived.wait_for(g, std::chrono::seconds(20), [&] { return infos.size() >= n; });
  }
};

using GrownSourceTest = CaptureTest;

// Each bad record has to return 0, log exactly one line and leave the earlier record in place. The
// rate is judged as a fraction: 241/2 is 120.5 and refused, though integer division would give
// 120, which is allowed. In the same way 1/2 is below the lowest rate, 1.
TEST_F(GrownSourceTest, RefusesWhatItCannotDoInOneLineAndKeepsWhatItHad) {
  struct Case {
    const char* name;
    SC_PARAM_EX param;
    std::u16string line;
  };
  SC_PARAM_EX wrongSize = Grown(Rect(0, 0, 32, 32, 30));
  wrongSize.cbSize = sizeof(SC_PARAM_EX) + 4;
  const Case cases[] = {
      {"unknown size", wrongSize, u"Refused capture parameters,cbSize = 48.\n"},
      {"rate 0", Grown(Rect(0, 0, 32, 32, 0)), u"Refused capture parameters,framerate = 0/1.\n"},
      {"rate 121", Grown(Rect(0, 0, 32, 32, 121)), u"Refused capture parameters,framerate = 121/1.\n"},
      {"rate 241/2", Grown(Rect(0, 0, 32, 32, 241), 2), u"Refused capture parameters,framerate = 241/2.\n"},
      {"rate 1/2", Grown(Rect(0, 0, 32, 32, 1), 2), u"Refused capture parameters,framerate = 1/2.\n"},
      {"negative denominator", Grown(Rect(0, 0, 32, 32, 30), -1), u"Refused capture parameters,framerate = 30/-1.\n"},
      {"cursor flag 2", Grown(Rect(0, 0, 32, 32, 30), 1, 2), u"Refused capture parameters,hidecursor = 2.\n"},
      {"16 bits", Grown(Rect(0, 0, 32, 32, 30), 1, 0, 16), u"Refused capture parameters,bitcount = 16.\n"},
      {"zero width", Grown(Rect(0, 0, 0, 32, 30)),
       u"Refused capture parameters,left = 0,top = 0,width = 0,height = 32,screen width = 320,screen height = 240.\n"},
      {"negative height", Grown(Rect(0, 0, 32, -2, 30)),
       u"Refused capture parameters,left = 0,top = 0,width = 32,height = -2,screen width = 320,screen height = 240.\n"},
      {"past the right edge", Grown(Rect(300, 0, 22, 32, 30)),
       u"Refused capture parameters,left = 300,top = 0,width = 22,height = 32,screen width = 320,screen height = "
       u"240.\n"},
      {"above the top", Grown(Rect(0, -1, 32, 32, 30)),
       u"Refused capture parameters,left = 0,top = -1,width = 32,height = 32,screen width = 320,screen height = "
       u"240.\n"},
      {"wholly off the screen", Grown(Rect(400, 300, 32, 32, 30)),
       u"Refused capture parameters,left = 400,top = 300,width = 32,height = 32,screen width = 320,screen height = "
       u"240.\n"},
  };
  CScrSource source;
  const SC_PARAM_EX good = Grown(Rect(8, 8, 32, 32, 60));
  // Stored first so there is something to keep. No case below has left 8 or rate 60, so either
  // value changing would show that a refused record was written over it.
  ASSERT_EQ(source.SetParamEx(&good), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the lines of the earlier cases would still be there, and the comparison with a
    // single line would fail.
    ClearLog();
    EXPECT_EQ(source.SetParamEx(&c.param), 0);
    EXPECT_EQ(LogLines(), std::vector<std::u16string>{c.line});
    EXPECT_EQ(source.GetParam().nLeft, 8) << "the stored record stands";
    EXPECT_EQ(source.GetParam().nFrameRate, 60);
  }
  EXPECT_EQ(SC_SetParamEx(nullptr, &good), 0);
  SC_HANDLE h = SC_Create();
  EXPECT_EQ(SC_SetParamEx(h, nullptr), 0);
  SC_Destroy(h);

  // The limits themselves pass: 120 a second, 30000/1001, the whole screen.
  const SC_PARAM_EX edges[] = {Grown(Rect(0, 0, 320, 240, 120)), Grown(Rect(0, 0, 32, 32, 30000), 1001),
                               Grown(Rect(0, 0, 32, 32, 1))};
  // These sit just inside what the table refuses: 120 against 121 and 241/2, 1 against 1/2, and a
  // rectangle ending exactly at 320 x 240 against one two pixels past the right edge.
  for (const SC_PARAM_EX& e : edges) EXPECT_EQ(source.SetParamEx(&e), 1);
}

// Runs the same rectangle through both kinds of record. The grown one only drops an odd last
// pixel, 207 to 206. The plain one cuts to a multiple of 8, 207 to 200, and doesn't go below 16,
// so 10 x 6 becomes 16 x 16.
TEST_F(GrownSourceTest, KeepsTheExactEvenSizeWhereTodaysRecordCutsToEight) {
  struct Case {
    const char* name;
    SC_PARAM rect;
    int width, height;        // grown
    int oldWidth, oldHeight;  // today's record
  };
  const Case cases[] = {
      {"odd sizes lose one pixel", Rect(40, 40, 207, 151, 30), 206, 150, 200, 144},
      {"small sizes stay small", Rect(0, 0, 10, 6, 30), 10, 6, 16, 16},
      {"even sizes stay", Rect(3, 5, 302, 198, 30), 302, 198, 296, 192},
  };
  // Both receivers are declared before the sources that get their addresses as context, so they
  // are destroyed after them.
  Frames oldFrames;
  TimedFrames frames;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CScrSource grown;
    const SC_PARAM_EX ex = Grown(c.rect);
    ASSERT_EQ(grown.SetParamEx(&ex), 1);
    ASSERT_EQ(grown.StartCaptureEx(&TimedFrames::Callback, &frames), 1);
    EXPECT_EQ(grown.GetParam().nWidth, c.width);
    EXPECT_EQ(grown.GetParam().nHeight, c.height);
    EXPECT_EQ(grown.GetParam().nFrameRate, 30) << "above today's clamp of 25";
    const BITMAPINFOHEADER* f = grown.GetFormat();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->biWidth, c.width);
    // For 206 x 150 a row has 618 bytes of pixels and is padded to 620, which makes 93000 bytes.
    // Even widths alone don't give aligned rows at 24 bits, so a reader has to step by the padded
    // length.
    EXPECT_EQ(f->biSizeImage, static_cast<DWORD>((c.width * 3 + 3) / 4 * 4 * c.height)) << "rows padded to 32 bits";
    grown.StopCapture();

    CScrSource old;
    ASSERT_EQ(old.SetParam(&c.rect), 1);
    ASSERT_EQ(old.StartCapture(&Frames::Callback, &oldFrames), 1);
    EXPECT_EQ(old.GetParam().nWidth, c.oldWidth);
    EXPECT_EQ(old.GetParam().nHeight, c.oldHeight);
    EXPECT_EQ(old.GetParam().nFrameRate, 25);
    old.StopCapture();
  }

  // The whole of an odd-sized screen: cut to even.
  const auto odd = winlayer::UseVirtualDesktop(321, 241, 32);
  CScrSource full;
  // Width and height are 0 here and still accepted, because this kind of record takes its size
  // from the screen: 321 x 241, cut to 320 x 240.
  const SC_PARAM_EX ex = Grown(SC_PARAM{1, 0, 0, 0, 0, 0, 60});
  ASSERT_EQ(full.SetParamEx(&ex), 1);
  ASSERT_EQ(full.StartCaptureEx(&TimedFrames::Callback, &frames), 1);
  EXPECT_EQ(full.GetParam().nWidth, 320);
  EXPECT_EQ(full.GetParam().nHeight, 240);
}

// The last record set decides which start is allowed. A refused start leaves no format behind, and
// the final `StartCapture` shows that two refusals don't spoil the source for the matching call.
TEST_F(GrownSourceTest, EachStartTakesOnlyItsOwnKindOfRecord) {
  Frames oldFrames;
  TimedFrames frames;
  CScrSource source;
  const SC_PARAM_EX ex = Grown(Rect(0, 0, 32, 32, 30));
  ASSERT_EQ(source.SetParamEx(&ex), 1);
  EXPECT_EQ(source.StartCapture(&Frames::Callback, &oldFrames), 0) << "a grown record needs the grown callback";
  EXPECT_EQ(source.GetFormat(), nullptr);
  const SC_PARAM old = Rect(0, 0, 32, 32, 30);
  ASSERT_EQ(source.SetParam(&old), 1);
  EXPECT_EQ(source.StartCaptureEx(&TimedFrames::Callback, &frames), 0) << "today's record keeps today's callback";
  EXPECT_EQ(source.GetFormat(), nullptr);
  EXPECT_EQ(source.StartCapture(&Frames::Callback, &oldFrames), 1);
}

TEST_F(GrownSourceTest, ThirtyTwoBitsAndTheCursorLeftOut) {
  const COLORREF red = RGB(255, 0, 0);
  winlayer::CursorImage img;
  img.width = img.height = 4;
  img.hotspot = POINT{1, 1};
  // Sixteen opaque red pixels. With the hotspot at (1, 1) and the cursor at (8, 8) they cover (7,
  // 7) to (10, 10), wholly inside the captured 16 x 16, so a drawn cursor has to give exactly 16
  // red pixels.
  img.argb.assign(16, 0xFFFF0000);
  desk->SetCursorShape(img);
  desk->ShowCursor(true);
  desk->SetCursorPos(POINT{8, 8});
  AddWindow(RECT{0, 0, 16, 16}, RGB(0x20, 0x40, 0x60), 1);
  struct Case {
    int bits;
    bool draw;
  };
  for (const Case c : {Case{24, true}, Case{24, false}, Case{32, true}, Case{32, false}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, cursor " << (c.draw ? "drawn" : "left out"));
    CGDIScreenCapture cap;
    cap.SetCaptureOptions(c.bits, c.draw);
    ASSERT_TRUE(cap.Init(16, 16));
    EXPECT_EQ(cap.GetFormat()->biBitCount, c.bits);
    EXPECT_EQ(cap.GetFormat()->biSizeImage, static_cast<DWORD>(16 * 16 * c.bits / 8));
    std::vector<uint8_t> frame(cap.GetFormat()->biSizeImage);
    ASSERT_NE(cap.Capture(0, 0, frame.data(), static_cast<uint32_t>(frame.size())), 0);
    const int bpp = c.bits / 8;
    int cursorPixels = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // The frame is stored bottom-up, so screen row y is row 15 - y in memory. Sixteen pixels
        // fill a multiple of four bytes at both depths, so there is no row padding to add.
        const uint8_t* p = frame.data() + static_cast<size_t>(15 - y) * 16 * bpp + x * bpp;
        cursorPixels += IsColour(p, red);
        if (!IsColour(p, red)) {
          EXPECT_TRUE(IsColour(p, RGB(0x20, 0x40, 0x60))) << x << "," << y;
        }
      }
    EXPECT_EQ(cursorPixels, c.draw ? 16 : 0);
  }
}

// A grown source on its own thread, driven by the manual clock.
class DeadlineTest : public CaptureTest {
 protected:
  void Start(int num, int den = 1) {
    const SC_PARAM_EX ex = Grown(Rect(0, 0, 16, 16, num), den);
    ASSERT_EQ(source.SetParamEx(&ex), 1);
    // Read just before the start. The manual clock stands still in between, so this is also the
    // instant of frame 0 and the origin of the deadline grid. It counts in units of 100 ns, 10000
    // to a millisecond.
    start = SC_GetCaptureClock();
    ASSERT_EQ(source.StartCaptureEx(&TimedFrames::Callback, &frames), 1);
  }
  void TearDown() override {
    // Has to come first: `frames` is declared after `source` and so is destroyed before it, and a
    // capture still running would call back into a dead object.
    source.StopCapture();
    CaptureTest::TearDown();
  }
  // Waits (real time) for the capture thread to sit in its timed wait.
  static void WaitForTheWait() {
    // Gives up after at least 2 s of real time without failing. The checks that follow then report
    // the trouble.
    for (int i = 0; i < 20000 && winlayer::control::TimedWaiters() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Moves the clock to `ms` after the start and lets the thread see it.
  void ClockTo(uint64_t ms) {
    // Moving the clock while the thread is still busy with the last frame would let it see the new
    // time too early and change its stamps or its choice of deadline.
    WaitForTheWait();
    winlayer::control::SetClock(start / 10000 + ms);
  }
  CScrSource source;
  TimedFrames frames;
  uint64_t start = 0;
};

TEST_F(DeadlineTest, FramesComeOnTheirDeadlinesAndNeverBefore) {
  for (const int rate : {30, 60}) {
    SCOPED_TRACE(testing::Message() << rate << " fps");
    source.StopCapture();
    // Cleared without the lock, which is fine only because the capture was stopped on the line
    // before.
    frames.infos.clear();
    Start(rate);
    ASSERT_TRUE(frames.WaitFor(1)) << "the first frame comes at the start";
    for (size_t k = 1; k <= 12; ++k) {
      // Computed from the start each time, not by adding periods. At 30 fps, twelve rounded
      // periods of 333333 units would end at 3999996 instead of 4000000.
      const uint64_t deadline = start + k * 10000000 / rate;
      // Rounds up, as the clock moves in whole milliseconds. At 30 fps deadline 1 is at 33.3 ms,
      // so 33 has to give nothing and 34 the frame. Deadline 3 is exactly 100 ms and stays 100.
      const uint64_t ms = (deadline - start + 9999) / 10000;  // the first whole ms at or after it
      ClockTo(ms - 1);
      // Real time for the thread to wake and look at the clock. Without it `WaitForTheWait` could
      // still see the old wait and the count would be read too soon.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      WaitForTheWait();
      EXPECT_EQ(frames.Count(), k) << "nothing before deadline " << k;
      ClockTo(ms);
      ASSERT_TRUE(frames.WaitFor(k + 1));
      // Read without the lock: the clock stands still, so no further frame can arrive and move the
      // vector's storage.
      const SC_FRAME_INFO info = frames.infos[k];
      EXPECT_EQ(info.u64Deadline, deadline) << "on the exact grid, whatever the rounding of the one before";
      EXPECT_EQ(info.u64CaptureTime, start + ms * 10000) << "stamped when read";
      EXPECT_EQ(info.dwSkipped, 0u);
    }
  }
}

// Each frame says how it differs from the one before, numbered so that a
// client that skipped one can tell: the virtual desktop's reads are whole.
TEST_F(DeadlineTest, EachFrameSaysWhatChangedSinceTheOneBefore) {
  Start(30);
  for (uint64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(frames.WaitFor(k));
    // The steps to 34, 68 and 102 ms each pass one more deadline of the 33.3 ms grid, so each
    // gives one frame and none is skipped.
    ClockTo(k * 34);
  }
  ASSERT_TRUE(frames.WaitFor(4));
  std::lock_guard<std::mutex> g(frames.mutex);
  for (size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const SC_FRAME_INFO& info = frames.infos[k];
    ASSERT_EQ(info.cbSize, sizeof(SC_FRAME_INFO));
    EXPECT_TRUE(SC_HasFrameChanges(&info));
    EXPECT_NE(info.u64Serial, 0u);
    EXPECT_EQ(info.nChangedLines, 0u);
    if (k == 0) {
      EXPECT_EQ(info.dwChange, SC_CHANGE_UNKNOWN) << "nothing before the first";
      EXPECT_EQ(info.u64Since, 0u);
    } else {
      EXPECT_EQ(info.dwChange, SC_CHANGE_ALL);
      // `u64Since` names the frame the change is measured from, so the serials form a chain. A
      // client whose last frame has another serial knows it missed one.
      EXPECT_EQ(info.u64Since, frames.infos[k - 1].u64Serial);
      EXPECT_GT(info.u64Serial, info.u64Since);
    }
  }
  SC_FRAME_INFO first{};
  first.cbSize = SC_FRAME_INFO_SIZE_V1;
  EXPECT_FALSE(SC_HasFrameChanges(&first)) << "a record of the first form holds none";
}

TEST_F(DeadlineTest, ALateFrameSkipsDeadlinesInsteadOfHurryingTheNext) {
  Start(30);
  ASSERT_TRUE(frames.WaitFor(1));
  ClockTo(34);
  ASSERT_TRUE(frames.WaitFor(2));
  // The machine stalls for 167 ms: deadlines 2 to 5 pass; 6 (200 ms) is
  // taken, within half a period of now.
  ClockTo(201);
  ASSERT_TRUE(frames.WaitFor(3));
  EXPECT_EQ(frames.infos[2].u64Deadline, start + 2000000);
  EXPECT_EQ(frames.infos[2].u64CaptureTime, start + 2010000);
  // Deadlines 2, 3, 4 and 5. The field is a running total, not a count for this frame alone: it
  // reads 5 further down after just one more skip.
  EXPECT_EQ(frames.infos[2].dwSkipped, 4u);
  // The next frame keeps to the grid: deadline 7 at 233.3 ms, not at once.
  ClockTo(233);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  WaitForTheWait();
  EXPECT_EQ(frames.Count(), 3u);
  ClockTo(234);
  ASSERT_TRUE(frames.WaitFor(4));
  EXPECT_EQ(frames.infos[3].u64Deadline, start + 7 * 10000000 / 30);

  // A stall that ends past half a period skips that deadline too.
  ClockTo(250 + 17);  // deadline 8 at 266.7 ms is 0.3 ms ago, within the slack
  ASSERT_TRUE(frames.WaitFor(5));
  EXPECT_EQ(frames.infos[4].u64Deadline, start + 8 * 10000000 / 30);
  ClockTo(300 + 17 + 1);  // deadline 9 (300) is 18 ms ago, past 16.7: on to 10 at 333.3
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  WaitForTheWait();
  EXPECT_EQ(frames.Count(), 5u);
  ClockTo(334);
  ASSERT_TRUE(frames.WaitFor(6));
  EXPECT_EQ(frames.infos[5].u64Deadline, start + 10 * 10000000 / 30);
  EXPECT_EQ(frames.infos[5].dwSkipped, 5u);
  source.StopCapture();
  // Six frames delivered and five skipped account for all eleven deadlines, 0 to 10.
  EXPECT_EQ(source.GetSkipped(), 5u);
  const std::vector<std::u16string> lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"Stopped deadline capture,frames = 6,skipped = 5.\n"), lines.end());
}

TEST_F(DeadlineTest, ASlowCallbackDoesNotMoveTheCaptureTime) {
  // Each frame's callback costs 20 ms (at 25 fps, a period is 40).
  frames.inCallback = [] { winlayer::control::AdvanceClock(20); };
  Start(25);
  ASSERT_TRUE(frames.WaitFor(1));
  EXPECT_EQ(frames.infos[0].u64CaptureTime, start);
  // Waits until the first callback has moved the clock to 20 ms before setting it to 40. Set any
  // earlier, the hook's 20 ms would be added on top and the frame would be read at the wrong time.
  ClockTo(40);
  ASSERT_TRUE(frames.WaitFor(2));
  EXPECT_EQ(frames.infos[1].u64CaptureTime, start + 400000) << "read at 40 ms, delivered at 60";
  EXPECT_EQ(frames.infos[1].u64Deadline, start + 400000);
}

TEST_F(DeadlineTest, FractionalRatesStayOnTheirGrid) {
  Start(30000, 1001);
  ASSERT_TRUE(frames.WaitFor(1));
  // Frame 30000 is due exactly 1001 s after the start; jump there in steps
  // the loop can follow (skipping all in between), then take it.
  ClockTo(1001000 - 20);
  ASSERT_TRUE(frames.WaitFor(2));
  // At 1000980 ms this deadline, at about 1000966.6, is 13.4 ms old. That is less than half a
  // period, 16.7 ms, so it is taken and not skipped.
  EXPECT_EQ(frames.infos[1].u64Deadline, start + 29999ull * 1001 * 10000000 / 30000) << "the latest one passed";
  ClockTo(1001000);
  ASSERT_TRUE(frames.WaitFor(3));
  // A period rounded down to 333666 units would lose two thirds of a unit per frame, and be 20000
  // units or 2 ms early by now.
  EXPECT_EQ(frames.infos.back().u64Deadline, start + 1001ull * 10000000) << "no drift over 30000 frames";
}

}  // namespace
}  // namespace capturetest
