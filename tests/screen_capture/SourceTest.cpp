/*
 * Drives the screen source through its C interface and checks what a client can observe. A test
 * creates a handle, may store a record, starts the source with Frames as the callback's context,
 * and then reads back the format, the normalised record and the exact log lines. The format
 * pointer doubles as the running state: it is set after a successful start, and null before it and
 * after the stop. Faults are injected into the Windows layer to reach the failure paths, and a
 * cast to CScrSource gives access to state that the C functions do not return.
 */
#include <climits>

#include "CaptureFixture.h"

namespace capturetest {
namespace {

using SourceTest = CaptureTest;

TEST_F(SourceTest, NullHandlesDoNothing) {
  SC_PARAM p = Rect(0, 0, 16, 16);
  EXPECT_EQ(SC_SetParam(nullptr, &p), 0);
  EXPECT_EQ(SC_Start(nullptr, &Frames::Callback, nullptr), 0);
  EXPECT_EQ(SC_GetFormat(nullptr), nullptr);
  SC_Stop(nullptr);
  SC_Destroy(nullptr);
  // The empty log shows that the null check comes before any work that would write a line.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(SourceTest, SourcesThatCannotWorkAreRefused) {
  SC_HANDLE h = SC_Create();
  EXPECT_EQ(SC_SetParam(h, nullptr), 0) << "no record";
  Frames frames;
  // This fault is used up by one call: the second start below succeeds on the same handle without
  // clearing it. That also shows that a failed start leaves the source reusable.
  winlayer::control::SetFault("_beginthreadex", 8);
  EXPECT_EQ(SC_Start(h, &Frames::Callback, &frames), 0) << "a source without its thread";
  EXPECT_EQ(SC_GetFormat(h), nullptr);
  EXPECT_EQ(LogCount(u"Failed to start capture thread,Error = 8.\n"), 1);
  EXPECT_EQ(LogCount(u"StopCapture.\n"), 1) << "back-end released";
  EXPECT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  SC_Destroy(h);

  winlayer::control::SetFault("CreateEventW", 8, -1);
  EXPECT_EQ(SC_Create(), nullptr) << "no exit event, no source";
  winlayer::control::ClearFaults();
}

TEST_F(SourceTest, ParametersAreNormalisedAtStart) {
  desk->SetMode(1920, 1080, 32);
  struct Case {
    const char* name;
    SC_PARAM in;
    double scale;
    SC_PARAM out;
  };
  // Sizes are rounded down to a multiple of 8 and then kept between 16 and the screen size: 1366 x
  // 767 becomes 1360 x 760, and a width of 10 becomes 16. The scale factor applies to position and
  // size alike, so at 1.25 a left edge of 80 becomes 100 and a width of 160 becomes 200. Full
  // screen takes the desktop's size and position 0, 0 unscaled.
  const Case cases[] = {
      {"never set: all zero", {0, 0, 0, 0, 0, 0, 0}, 1.0, {0, 0, 0, 0, 16, 16, 1}},
      {"rate below range", {0, 0, 0, 0, 64, 64, -5}, 1.0, {0, 0, 0, 0, 64, 64, 1}},
      {"rate above range", {0, 0, 0, 0, 64, 64, 26}, 1.0, {0, 0, 0, 0, 64, 64, 25}},
      {"rate in range", {0, 0, 0, 0, 64, 64, 12}, 1.0, {0, 0, 0, 0, 64, 64, 12}},
      {"16-pixel minimum", {0, 0, 100, 100, 10, 10, 5}, 1.0, {0, 0, 100, 100, 16, 16, 5}},
      {"multiple of 8", {0, 0, 3, 4, 1366, 767, 5}, 1.0, {0, 0, 3, 4, 1360, 760, 5}},
      {"larger than the screen", {0, 0, 0, 0, INT_MAX, 5000, 5}, 1.0, {0, 0, 0, 0, 1920, 1080, 5}},
      {"negative size", {0, 0, 0, 0, -40, -1, 5}, 1.0, {0, 0, 0, 0, 16, 16, 5}},
      {"full screen ignores the rectangle", {1, 0, 5, 5, 10, 10, 5}, 1.0, {1, 0, 0, 0, 1920, 1080, 5}},
      {"scaled rectangle", {0, 0, 80, 80, 160, 160, 5}, 1.25, {0, 0, 100, 100, 200, 200, 5}},
      {"full screen is not scaled", {1, 0, 80, 80, 160, 160, 5}, 1.25, {1, 0, 0, 0, 1920, 1080, 5}},
      {"dead window handle: the rectangle", {0, 0x7FFF0000, 8, 8, 0, 40, 5}, 1.0, {0, 0x7FFF0000, 8, 8, 16, 40, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(desk->SetScaleFactor(c.scale));
    SC_HANDLE h = SC_Create();
    Frames frames;
    // The first case makes no SC_SetParam call, so it starts from the record that SC_Create left.
    if (std::memcmp(&c.in, &cases[0].in, sizeof(SC_PARAM)) != 0) {
      ASSERT_EQ(SC_SetParam(h, &c.in), 1);
    }
    ASSERT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
    // Read after the start, because that is when the stored record is normalised.
    const SC_PARAM& got = static_cast<CScrSource*>(h)->GetParam();
    EXPECT_EQ(got.bFullScreen, c.out.bFullScreen);
    EXPECT_EQ(got.nLeft, c.out.nLeft);
    EXPECT_EQ(got.nTop, c.out.nTop);
    EXPECT_EQ(got.nWidth, c.out.nWidth);
    EXPECT_EQ(got.nHeight, c.out.nHeight);
    EXPECT_EQ(got.nFrameRate, c.out.nFrameRate);
    const BITMAPINFOHEADER* f = SC_GetFormat(h);
    ASSERT_NE(f, nullptr);
    // The format must agree with the normalised size, not with the one the client asked for.
    EXPECT_EQ(f->biWidth, c.out.nWidth);
    EXPECT_EQ(f->biHeight, c.out.nHeight);
    EXPECT_FALSE(static_cast<CScrSource*>(h)->IsFollowingWindow());
    SC_Destroy(h);
  }
}

TEST_F(SourceTest, StartLogsTheFormatAndStopReleasesIt) {
  SC_HANDLE h = SC_Create();
  Frames frames;
  EXPECT_EQ(SC_GetFormat(h), nullptr) << "before the start";
  ASSERT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  // Comparing the whole list also proves the order and that nothing else was logged. No record was
  // set, hence the minimum values 1 and 16 x 16.
  EXPECT_EQ(LogLines(), (std::vector<std::u16string>{
                            u"Use GDI screen capture.\n",
                            u"Succeed to start screen capture,fourcc = 0,framerate = 1,width = 16,height = 16.\n"}));
  const BITMAPINFOHEADER* f = SC_GetFormat(h);
  ASSERT_NE(f, nullptr);
  // 16 x 16 pixels of 3 bytes make 768; a row of 48 bytes is already a multiple of 4 and needs no
  // padding.
  EXPECT_EQ(f->biSizeImage, 768u);
  SC_Stop(h);
  EXPECT_EQ(SC_GetFormat(h), nullptr) << "after the stop";
  EXPECT_EQ(LogCount(u"StopCapture.\n"), 1);
  SC_Stop(h);
  EXPECT_EQ(LogCount(u"StopCapture.\n"), 1) << "stopping an idle source is harmless";
  SC_Destroy(h);
}

TEST_F(SourceTest, NullCallbackFailsAndLeavesARunningSourceRunning) {
  SC_HANDLE h = SC_Create();
  Frames frames;
  EXPECT_EQ(SC_Start(h, nullptr, nullptr), 0);
  EXPECT_EQ(SC_GetFormat(h), nullptr);
  ASSERT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  ClearLog();
  // The callback has to be checked before the running capture is stopped, or a refused call would
  // end it.
  EXPECT_EQ(SC_Start(h, nullptr, nullptr), 0);
  EXPECT_NE(SC_GetFormat(h), nullptr);
  EXPECT_TRUE(LogLines().empty()) << "neither stopped nor restarted";
  SC_Destroy(h);
}

TEST_F(SourceTest, SetParamRestartsOnlyForAChangedRecord) {
  winlayer::control::UseRealClock();
  SC_HANDLE h = SC_Create();
  Frames frames;
  SC_PARAM p = Rect(0, 0, 32, 32, 10);
  EXPECT_EQ(SC_SetParam(h, &p), 1) << "idle: stored";
  EXPECT_TRUE(LogLines().empty()) << "and not started";
  ASSERT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  ClearLog();

  // Nothing in 32 x 32 at rate 10 needed normalising, so the stored record still equals the
  // client's.
  EXPECT_EQ(SC_SetParam(h, &p), 1) << "same record";
  EXPECT_TRUE(LogLines().empty());

  SC_PARAM moved = Rect(40, 40, 48, 48, 10);
  EXPECT_EQ(SC_SetParam(h, &moved), 1);
  EXPECT_EQ(LogLines(), (std::vector<std::u16string>{
                            u"StopCapture.\n", u"Use GDI screen capture.\n",
                            u"Succeed to start screen capture,fourcc = 0,framerate = 10,width = 48,height = 48.\n"}));
  EXPECT_EQ(SC_GetFormat(h)->biWidth, 48);

  // A start that changed the stored record: the first record now differs.
  SC_PARAM fast = Rect(0, 0, 33, 32, 30);
  ASSERT_EQ(SC_SetParam(h, &fast), 1);
  // The start cut the rate from 30 to 25 and the width from 33 to 32, and these values replaced
  // the client's in the stored record.
  EXPECT_EQ(static_cast<CScrSource*>(h)->GetParam().nFrameRate, 25);
  EXPECT_EQ(static_cast<CScrSource*>(h)->GetParam().nWidth, 32);
  ClearLog();
  EXPECT_EQ(SC_SetParam(h, &fast), 1);
  EXPECT_EQ(LogCount(u"StopCapture.\n"), 1) << "the client's record differs from the normalised one";

  // The restart kept the first callback and context.
  EXPECT_TRUE(frames.WaitFor(1));
  SC_Stop(h);
  SC_Destroy(h);
}

TEST_F(SourceTest, WorksTheSameWithoutALogFunction) {
  SC_SetLogFunc(nullptr);
  SC_HANDLE h = SC_Create();
  Frames frames;
  SC_PARAM p = Rect(0, 0, 32, 32, 10);
  ASSERT_EQ(SC_SetParam(h, &p), 1);
  EXPECT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  EXPECT_NE(SC_GetFormat(h), nullptr);
  SC_Stop(h);
  SC_Destroy(h);
  // TestLog is no longer installed, so a line here would mean that the old function was still
  // being called.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(SourceTest, CaptureThreadDeliversFramesInAnApartment) {
  winlayer::control::UseRealClock();
  // One row high and as wide as the screen, so it colours the top row alone and shows which way up
  // the buffer is.
  AddWindow(RECT{0, 0, 320, 1}, RGB(9, 99, 199), 5);
  SC_HANDLE h = SC_Create();
  Frames frames;
  SC_PARAM p{1, 0, 0, 0, 0, 0, 25};
  ASSERT_EQ(SC_SetParam(h, &p), 1);
  ASSERT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  frames.WaitFor(3);
  SC_Stop(h);
  // The callback fills Frames on the capture thread, so its fields are read under the same mutex.
  std::lock_guard<std::mutex> g(frames.mutex);
  ASSERT_GE(frames.count, 3);
  EXPECT_TRUE(frames.samePtr) << "one frame buffer per start";
  EXPECT_TRUE(frames.sameLength);
  // A row is 320 x 3 = 960 bytes, already a multiple of 4, and 240 rows make 230400.
  EXPECT_EQ(frames.length, 320 * 3 * 240);
  EXPECT_EQ(frames.comDepth, 1) << "single-threaded apartment on the capture thread";
  // Full screen: the top screen row is the buffer's last row.
  EXPECT_TRUE(IsColour(Pixel24(frames.last, 320, 240, 0, 0), RGB(9, 99, 199)));
  // The offset 957 + 229440 = 230397 is the buffer's last pixel, which is the top right corner of
  // the screen.
  EXPECT_TRUE(IsColour(frames.last.data() + 319 * 3 + 239 * 960, RGB(9, 99, 199)));
  SC_Destroy(h);
}

TEST_F(SourceTest, DestroyRightAfterStopAndOnARunningSource) {
  Frames frames;
  SC_HANDLE a = SC_Create();
  ASSERT_EQ(SC_Start(a, &Frames::Callback, &frames), 1);
  SC_Stop(a);
  SC_Destroy(a);
  SC_HANDLE b = SC_Create();
  ASSERT_EQ(SC_Start(b, &Frames::Callback, &frames), 1);
  SC_Destroy(b);
  // One line for each source: destroying the stopped one adds none, destroying the running one
  // stops it first.
  EXPECT_EQ(LogCount(u"StopCapture.\n"), 2);
}

}  // namespace
}  // namespace capturetest
