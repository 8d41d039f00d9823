// The mirror-driver capture back-end, alone and under a capture source.
#include <cstring>

#include "MirrorFixture.h"

namespace mirrortest {
namespace {

// Checks the capture back-end that reads the screen from the mirror driver's mapped view, first by
// itself and then underneath a capture source. The back-end tests attach the driver with Start,
// initialise a capture object for a frame size and compare its bottom-up frames with the view and
// the composed desktop. The source tests record through the SC_ calls and use the log to tell
// whether the driver or GDI delivered the frames. Both depend on the shared m_pVideoDriver, which
// must be attached before Init and stay attached while capturing.
class MirrorBackendTest : public MirrorTest {
 protected:
  void SetUp() override {
    MirrorTest::SetUp();
    SetOs(6, 1);  // the Vista attach prints nothing
  }
  // Attaches the driver on a fresh desktop of this mode.
  void Start(int w, int h, int bits) {
    UseDesktop(w, h, bits);
    ASSERT_TRUE(StartVideoDriver());
    ASSERT_TRUE(m_pVideoDriver);
  }
  // Screen row `y` as the driver's view holds it.
  static const uint8_t* ScreenRow(int y) {
    // The view holds rows top first and without padding, so a row takes width * bits / 8 bytes. A
    // 64 pixel row at 32 bits takes 256.
    const int bits = DriverFormat()->biBitCount;
    return m_pVideoDriver->m_pScreenBits + size_t(y) * (size_t(g_nScreenWidth) * bits / 8);
  }
};

TEST_F(MirrorBackendTest, InitNeedsTheClient) {
  CVncDriverScreenCapture cap;
  // No driver is attached yet, so Init reports failure with 0. The same happens again at the end,
  // after the driver has been stopped.
  EXPECT_EQ(cap.Init(32, 16), 0);
  Start(kW, kH, 32);
  EXPECT_NE(cap.Init(32, 16), 0);
  cap.Uninit();
  BITMAPINFOHEADER* f = cap.GetFormat();
  // The pointer is the driver's shared header and not a copy, so Init's frame size shows up there
  // and is still readable after Uninit.
  EXPECT_EQ(f, DriverFormat());
  EXPECT_EQ(f->biWidth, 32);
  EXPECT_EQ(f->biHeight, 16);
  EXPECT_EQ(f->biBitCount, 32);
  EXPECT_EQ(f->biSizeImage, 32u * 16 * 4);
  StopVideoDriver();
  EXPECT_EQ(cap.Init(32, 16), 0);
}

TEST_F(MirrorBackendTest, CopiesTheRectangleBottomUp) {
  struct Case {
    int screenW, screenH;
    int x, y, w, h;
    int zeroCols;     // frame columns left of the screen
    int zeroBottom;   // frame rows (from the buffer's start) below the screen
  };
  const Case cases[] = {
      {640, 48, -10, 0, 640, 48, 10, 0},  // the first 10 columns stay zero
      {kW, kH, 8, kH - 16 + 8, 32, 16, 0, 8},  // 8 rows below the bottom
      {kW, kH, 16, 8, 32, 16, 0, 0},
      {kW, kH, 40, -4, 32, 16, 0, 0},  // above the top and past the right edge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    // The screen size changes between cases, so the previous attachment has to go before Start
    // makes a new desktop.
    StopVideoDriver();
    Start(c.screenW, c.screenH, 32);
    CVncDriverScreenCapture cap;
    ASSERT_NE(cap.Init(c.w, c.h), 0);
    const size_t size = cap.GetFormat()->biSizeImage;
    // A filler other than zero, so that a blank pixel proves Capture wrote it.
    std::vector<uint8_t> frame(size, 0xCC);
    ASSERT_EQ(cap.Capture(c.x, c.y, frame.data(), static_cast<uint32_t>(size)), 1);
    for (int fy = 0; fy < c.h; ++fy) {       // picture row, top first
      // The frame is stored bottom row first. With a height of 16, picture row 0 lies in buffer
      // row 15 and picture row 15 in buffer row 0.
      const uint8_t* out = frame.data() + size_t(c.h - 1 - fy) * c.w * 4;
      for (int fx = 0; fx < c.w; ++fx) {
        const int sx = c.x + fx, sy = c.y + fy;
        // The expected value stays 0 for a pixel outside the screen and is replaced only when the
        // position lies on it.
        uint32_t got, want = 0;
        std::memcpy(&got, out + fx * 4, 4);
        if (sx >= 0 && sy >= 0 && sx < c.screenW && sy < c.screenH) {
          std::memcpy(&want, ScreenRow(sy) + sx * 4, 4);
          ASSERT_EQ(want, desk->ComposedPixel(sx, sy, false));
        }
        ASSERT_EQ(got, want) << "frame pixel " << fx << "," << fy;
      }
    }
    if (c.zeroCols) {
      uint32_t first;
      // With x at -10, frame column 10 of the top row is screen column 0, the first one holding
      // picture data.
      std::memcpy(&first, frame.data() + size_t(c.h - 1) * c.w * 4 + c.zeroCols * 4, 4);
      EXPECT_EQ(first, desk->ComposedPixel(0, c.y, false));
    }
    // The buffer starts with the bottom of the picture. In the second case the frame covers screen
    // rows 40 to 55 of 48, so rows 48 to 55 are missing and buffer rows 0 to 7 are zero.
    for (int r = 0; r < c.zeroBottom; ++r)
      for (int i = 0; i < c.w * 4; ++i) ASSERT_EQ(frame[size_t(r) * c.w * 4 + i], 0);
  }
}

TEST_F(MirrorBackendTest, RefusesRectanglesOffTheScreenAndShortBuffers) {
  Start(kW, kH, 32);
  CVncDriverScreenCapture cap;
  ASSERT_NE(cap.Init(32, 16), 0);
  const uint32_t size = cap.GetFormat()->biSizeImage;
  struct Case {
    int x, y;
    uint32_t length;
  };
  // Each rectangle misses the screen entirely: a 32 pixel wide frame at -33 ends one pixel short
  // of it, as does a 16 pixel high one at -17. The last case lies on the screen but its buffer is
  // one byte too small.
  const Case cases[] = {{kW, 0, size}, {-33, 0, size}, {0, kH, size}, {0, -17, size}, {0, 0, size - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " length " << c.length);
    std::vector<uint8_t> frame(size, 0xCC);
    EXPECT_EQ(cap.Capture(c.x, c.y, frame.data(), c.length), 0);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0xCC), static_cast<long>(size)) << "buffer untouched";
  }
  // Touching the edge by nothing at all still makes a (blank) frame.
  std::vector<uint8_t> frame(size, 0xCC);
  EXPECT_EQ(cap.Capture(-32, 0, frame.data(), size), 1);
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), static_cast<long>(size));

  StopVideoDriver();
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), size), 0);
}

TEST_F(MirrorBackendTest, FullScreenFrameStartsWithTheFilesLastRow) {
  Start(1920, 1080, 32);
  CVncDriverScreenCapture cap;
  ASSERT_NE(cap.Init(1920, 1080), 0);
  const uint32_t size = cap.GetFormat()->biSizeImage;
  ASSERT_EQ(size, 1920u * 1080 * 4);
  std::vector<uint8_t> frame(size);
  ASSERT_EQ(cap.Capture(0, 0, frame.data(), size), 1);
  std::ifstream in(root / "video0.dat", std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), ProperLength(1920, 1080, 32));
  // Pixels start at byte 56004 of the file and a row takes 1920 * 4 = 7680 bytes, so the last of
  // 1080 rows starts 1079 rows further on, at 8342724.
  const size_t last = 56004 + size_t(1079) * 7680;
  ASSERT_EQ(file.size() - last, 7680u);
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 7680, file.begin() + last));
  EXPECT_TRUE(std::equal(frame.end() - 7680, frame.end(), file.begin() + 56004)) << "the last row is the top";
}

TEST_F(MirrorBackendTest, SixteenBitFramesAnnounceRgb5) {
  Start(kW, kH, 16);
  CVncDriverScreenCapture cap;
  ASSERT_NE(cap.Init(32, 16), 0);
  const BITMAPINFOHEADER* f = cap.GetFormat();
  EXPECT_EQ(f->biBitCount, 16);
  // Stored little-endian, the bytes of this value read RGB5.
  EXPECT_EQ(f->biCompression, 0x35424752u);
  DWORD masks[3];
  // The three colour masks follow directly after the 40 byte header, so they are read from beyond
  // the structure itself.
  std::memcpy(masks, reinterpret_cast<const uint8_t*>(f) + 40, sizeof(masks));
  EXPECT_EQ(masks[0], 0x7C00u);
  EXPECT_EQ(masks[1], 0x03E0u);
  EXPECT_EQ(masks[2], 0x001Fu);
  ASSERT_EQ(f->biSizeImage, 32u * 16 * 2);
  std::vector<uint8_t> frame(f->biSizeImage);
  ASSERT_EQ(cap.Capture(2, 4, frame.data(), f->biSizeImage), 1);
  // Picture pixel (10, 3) is screen pixel (12, 7), inside the first window.
  uint16_t px;
  // A row takes 32 * 2 = 64 bytes. Picture row 3 is buffer row 12, so the pixel is at 12 * 64 + 20
  // = 788.
  std::memcpy(&px, frame.data() + size_t(15 - 3) * 64 + 10 * 2, 2);
  const uint32_t rgb = desk->ComposedPixel(12, 7, false);
  // Keeps the top five bits of each 8-bit channel, which gives 24, 8 and 4 for the window colour
  // and 0x6104 when packed.
  EXPECT_EQ(px, (((rgb >> 19) & 0x1F) << 10) | (((rgb >> 11) & 0x1F) << 5) | ((rgb >> 3) & 0x1F));
  EXPECT_EQ(px, (0xC0 >> 3 << 10) | (0x40 >> 3 << 5) | (0x20 >> 3));
}

// The view must hold every row a frame may read; a screen larger than the
// mapped file is refused instead of read past the mapping.
TEST_F(MirrorBackendTest, NeverReadsPastTheView) {
  Start(kW, kH, 32);
  CVncDriverScreenCapture cap;
  ASSERT_NE(cap.Init(kW, kH), 0);
  std::vector<uint8_t> frame(size_t(kW) * kH * 4);
  // One row more than the mapped view holds. Init and Capture both have to check this, because the
  // size can change after a successful Init.
  ++g_nScreenHeight;
  EXPECT_EQ(cap.Init(kW, kH), 0);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), static_cast<uint32_t>(frame.size())), 0);
  --g_nScreenHeight;
  // Twice the real depth would double the length of each row and run past the view. With the true
  // values restored, the same object captures again.
  DriverFormat()->biBitCount = 64;
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), static_cast<uint32_t>(frame.size())), 0);
  DriverFormat()->biBitCount = 32;
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), static_cast<uint32_t>(frame.size())), 1);
}

// A capture source on a desktop with the driver records through it.
class MirrorSourceTest : public MirrorTest {
 protected:
  // The callback fills this while the test polls it, so the mutex guards both the count and the
  // last frame.
  struct Frames {
    std::mutex mutex;
    int count = 0;
    std::vector<uint8_t> last;
    static void Callback(void* pData, int32_t nLength, void* pContext) {
      auto* f = static_cast<Frames*>(pContext);
      std::lock_guard<std::mutex> g(f->mutex);
      ++f->count;
      f->last.assign(static_cast<uint8_t*>(pData), static_cast<uint8_t*>(pData) + nLength);
    }
    bool WaitFor(int n) {
      for (int i = 0; i < 5000; ++i) {
        {
          // The lock ends with this inner block, before the sleep, so the callback can get in
          // between two polls.
          std::lock_guard<std::mutex> g(mutex);
          if (count >= n) return true;
        }
        usleep(1000);
      }
      return false;
    }
  };

  // Records a few frames of the whole screen and returns the last one.
  std::vector<uint8_t> Record(BITMAPINFOHEADER* pFormat) {
    SC_HANDLE h = SC_Create();
    const SC_PARAM param{1, 0, 0, 0, 0, 0, 25};
    EXPECT_EQ(SC_SetParam(h, &param), 1);
    Frames frames;
    EXPECT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
    // The header is copied while the source still exists, as the handle is destroyed before this
    // method returns.
    if (BITMAPINFOHEADER* f = SC_GetFormat(h)) *pFormat = *f;
    EXPECT_TRUE(frames.WaitFor(3));
    // Frames is a local object that the callback writes to, so the source has to be stopped before
    // it goes out of scope.
    SC_Stop(h);
    SC_Destroy(h);
    std::lock_guard<std::mutex> g(frames.mutex);
    return frames.last;
  }
  bool Logged(const std::u16string& line) {
    for (const auto& l : LogLines())
      if (l == line) return true;
    return false;
  }
};

TEST_F(MirrorSourceTest, DriverFramesEqualGdiFrames) {
  ctl::UseRealClock();
  ctl::MirrorDriverSettings s;  // with its refresh thread
  Install(s);
  for (DWORD major : {5u, 6u}) {
    SCOPED_TRACE(major);
    SetOs(major, 1);
    ClearLog();
    testing::internal::CaptureStdout();
    BITMAPINFOHEADER driverFormat{};
    std::vector<uint8_t> driverFrame = Record(&driverFormat);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Logged(u"Succeed to CheckVideoDriver,so use driver screen capture.\n"));
    EXPECT_FALSE(Logged(u"Use GDI screen capture.\n"));
    EXPECT_FALSE(ctl::MirrorDriverAttachment()) << "the stop detaches";
    EXPECT_EQ(m_pVideoDriver, nullptr);
    ASSERT_EQ(driverFormat.biBitCount, 32);
    ASSERT_EQ(driverFrame.size(), size_t(kW) * kH * 4);

    // Takes the driver away so that the second recording goes through GDI. The end of the loop
    // installs it again for the next system version.
    ctl::InstallMirrorDriver(false);
    ClearLog();
    BITMAPINFOHEADER gdiFormat{};
    std::vector<uint8_t> gdiFrame = Record(&gdiFormat);
    EXPECT_TRUE(Logged(u"Use GDI screen capture.\n"));
    EXPECT_FALSE(Logged(u"Succeed to CheckVideoDriver,so use driver screen capture.\n")) << "no driver, no attempt";
    EXPECT_FALSE(Logged(u"m_pVideoDriver->mypVideoMemory is null.\n"));
    ASSERT_EQ(gdiFormat.biBitCount, 24);
    ASSERT_EQ(gdiFrame.size(), size_t(kW) * kH * 3);
    // GDI frames have three bytes per pixel and driver frames four. The three colour bytes are
    // compared and the driver's fourth is ignored.
    for (int i = 0; i < kW * kH; ++i)
      ASSERT_TRUE(std::equal(gdiFrame.begin() + i * 3, gdiFrame.begin() + i * 3 + 3, driverFrame.begin() + i * 4))
          << "pixel " << i;
    Install(s);
  }
}

TEST_F(MirrorSourceTest, FailedAttachFallsBackToGdi) {
  ctl::UseRealClock();
  // At this depth the attach fails, as the first log line expected below shows, and the source has
  // to go on with GDI.
  UseDesktop(kW, kH, 24);
  BITMAPINFOHEADER format{};
  testing::internal::CaptureStdout();
  std::vector<uint8_t> frame = Record(&format);
  testing::internal::GetCapturedStdout();
  const std::vector<std::u16string> log = LogLines();
  const std::vector<std::u16string> want = {
      u"Mirror_driver_attach_XP failed.\n",
      u"m_pVideoDriver->mypVideoMemory is null.\n",
      u"Succeed to CheckVideoDriver,so use driver screen capture.\n",
      u"Failed to init driver screen capture,width = 64,height = 48.\n",
      u"Use GDI screen capture.\n",
  };
  ASSERT_GE(log.size(), want.size());
  // Only the first five lines are compared, in order. Whatever the recording logs after them is
  // left open.
  EXPECT_EQ(std::vector<std::u16string>(log.begin(), log.begin() + want.size()), want);
  EXPECT_EQ(format.biBitCount, 24);
  EXPECT_EQ(frame.size(), size_t(kW) * kH * 3);
}

TEST_F(MirrorSourceTest, CaptureAfterTheSourcesStopYieldsNothing) {
  ctl::UseRealClock();
  SetOs(6, 1);
  SC_HANDLE h = SC_Create();
  const SC_PARAM param{1, 0, 0, 0, 0, 0, 25};
  ASSERT_EQ(SC_SetParam(h, &param), 1);
  Frames frames;
  ASSERT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  CVncDriverScreenCapture cap;
  // No explicit driver start is needed, because SC_Start has attached it. This object shares that
  // attachment and loses it when the source stops.
  ASSERT_NE(cap.Init(kW, kH), 0);
  std::vector<uint8_t> frame(size_t(kW) * kH * 4);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), static_cast<uint32_t>(frame.size())), 1);
  SC_Stop(h);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), static_cast<uint32_t>(frame.size())), 0);
  SC_Destroy(h);
}

}  // namespace
}  // namespace mirrortest
