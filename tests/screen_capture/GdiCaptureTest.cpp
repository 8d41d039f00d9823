/*
 * Runs the GDI capture class, and once the whole start path behind the SC_ functions, against a
 * virtual 320 x 240 desktop whose pixels are known in advance. The tests put windows or a cursor
 * on that desktop, capture a 16 x 16 rectangle into a buffer and compare bytes. Error paths are
 * reached by making a named Windows call fail with a chosen error code. A capture object has to be
 * initialised before it copies anything, and the buffer has to hold the image size its format
 * reports, here 16 x 3 x 16 = 768 bytes.
 */
#include "CaptureFixture.h"

namespace capturetest {
namespace {

using GdiCaptureTest = CaptureTest;

TEST_F(GdiCaptureTest, FormatIsA24BitBottomUpBitmapOfTheInitSize) {
  CGDIScreenCapture cap;
  ASSERT_TRUE(cap.Init(16, 16));
  const BITMAPINFOHEADER* f = cap.GetFormat();
  EXPECT_EQ(f->biSize, 40u);
  EXPECT_EQ(f->biWidth, 16);
  EXPECT_EQ(f->biHeight, 16);
  EXPECT_EQ(f->biPlanes, 1);
  EXPECT_EQ(f->biBitCount, 24);
  EXPECT_EQ(f->biCompression, static_cast<DWORD>(BI_RGB));
  // Both sizes tested have rows that are already a multiple of 4 bytes, so no padding enters: 16 x
  // 3 = 48, and 1360 x 3 = 4080, which times 768 rows gives 3133440.
  EXPECT_EQ(f->biSizeImage, 48u * 16) << "rows of 48 bytes";
  EXPECT_EQ(f->biXPelsPerMeter, 0);
  EXPECT_EQ(f->biClrUsed, 0u);
  cap.Uninit();
  ASSERT_TRUE(cap.Init(1360, 768));
  EXPECT_EQ(cap.GetFormat()->biSizeImage, 3133440u);
  cap.Uninit();
  cap.Uninit();  // harmless twice
}

TEST_F(GdiCaptureTest, TopScreenRowIsTheLastBufferRow) {
  AddWindow(RECT{100, 50, 116, 51}, RGB(0xFF, 0x00, 0x80), 1);  // one row: the capture's top
  CGDIScreenCapture cap;
  ASSERT_TRUE(cap.Init(16, 16));
  std::vector<uint8_t> frame(cap.GetFormat()->biSizeImage);
  EXPECT_EQ(cap.Capture(100, 50, frame.data(), static_cast<uint32_t>(frame.size())), 16) << "rows copied";
  // Bottom-up order puts the rectangle's top row at offset 15 x 48 = 720. Offset 45 within it is
  // the sixteenth pixel, so both ends of the row are checked.
  const uint8_t* last = frame.data() + 15 * 48;
  EXPECT_TRUE(IsColour(last, RGB(0xFF, 0x00, 0x80)));
  EXPECT_TRUE(IsColour(last + 45, RGB(0xFF, 0x00, 0x80)));
  EXPECT_TRUE(IsColour(frame.data(), RGB(0x10, 0x20, 0x30))) << "first buffer row is the bottom screen row";
}

TEST_F(GdiCaptureTest, CaptureRefusesMissingStateAndShortBuffers) {
  CGDIScreenCapture cap;
  std::vector<uint8_t> frame(48 * 16, 0xCC);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), static_cast<uint32_t>(frame.size())), 0) << "before Init";
  ASSERT_TRUE(cap.Init(16, 16));
  EXPECT_EQ(cap.Capture(0, 0, nullptr, 768), 0);
  // One byte less than the 768 needed: the call reports 0 rows, yet all 767 bytes are cleared, so
  // a caller that ignores the result finds no stale pixels.
  std::vector<uint8_t> shortBuf(767, 0xCC);
  EXPECT_EQ(cap.Capture(0, 0, shortBuf.data(), 767), 0);
  EXPECT_EQ(std::count(shortBuf.begin(), shortBuf.end(), 0), 767) << "zeroed all the same";

  winlayer::control::SetFault("BitBlt", 6);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), 768), 0);
  EXPECT_TRUE(LogLines().empty()) << "a failed copy is the caller's to report";
  cap.Uninit();
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), 768), 0) << "after Uninit";
}

TEST_F(GdiCaptureTest, InitFailuresLogTheirCauseAndFailTheStart) {
  struct Case {
    const char* call;
    std::u16string cause;
  };
  const Case cases[] = {
      {"CreateDCW", u"Failed to CreateDC,Error = 42.\n"},
      {"CreateCompatibleDC", u"Failed to CreateDC,Error = 42.\n"},
      {"CreateCompatibleBitmap", u"Failed to CreateCompatibleBitmap,Error = 42.\n"},
      {"GetDIBits", u"Failed To GetDIBits,Error = 42.\n"},
  };
  Frames frames;
  SC_HANDLE h = SC_Create();
  ASSERT_NE(h, nullptr);
  SC_PARAM p = Rect(0, 0, 16, 16);
  ASSERT_EQ(SC_SetParam(h, &p), 1);
  // The cases share one handle, so anything a failed start left behind would carry over into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ClearLog();
    // The -1 keeps the call failing until ClearFaults, however often the start tries it.
    winlayer::control::SetFault(c.call, 42, -1);
    EXPECT_EQ(SC_Start(h, &Frames::Callback, &frames), 0);
    EXPECT_EQ(SC_GetFormat(h), nullptr);
    EXPECT_EQ(LogLines(), (std::vector<std::u16string>{u"Use GDI screen capture.\n", c.cause,
                                                       u"Failed to init GDI screen capture,width = 16,height = 16.\n"}));
    winlayer::control::ClearFaults();
  }
  // Everything a failed start made was released: a clean start succeeds.
  EXPECT_EQ(SC_Start(h, &Frames::Callback, &frames), 1);
  EXPECT_NE(SC_GetFormat(h), nullptr);
  SC_Destroy(h);
}

TEST_F(GdiCaptureTest, LayeredWindowsNeedAnNtSystem) {
  winlayer::VirtualWindow w;
  w.rect = RECT{0, 0, 16, 16};
  w.colour = RGB(0, 200, 0);
  w.layered = true;
  desk->CreateWindow(w);
  std::vector<uint8_t> frame(768);
  {
    CGDIScreenCapture cap;
    ASSERT_TRUE(cap.Init(16, 16));
    ASSERT_NE(cap.Capture(0, 0, frame.data(), 768), 0);
    EXPECT_TRUE(IsColour(frame.data(), RGB(0, 200, 0))) << "CAPTUREBLT on NT";
  }
  {
    winlayer::control::SetFault("GetVersionExW", 1, -1);
    CGDIScreenCapture cap;
    ASSERT_TRUE(cap.Init(16, 16));
    // The version can be read again from here on, yet the copy below still leaves the layered
    // window out: the choice is made before Capture, not in it.
    winlayer::control::ClearFaults();
    ASSERT_NE(cap.Capture(0, 0, frame.data(), 768), 0);
    EXPECT_TRUE(IsColour(frame.data(), RGB(0x10, 0x20, 0x30))) << "no version: plain SRCCOPY";
  }
}

// A 4 x 4 opaque cursor with its hotspot at (1, 1).
uint32_t InstallCursor(winlayer::VirtualDesktop& d, uint32_t argb = 0xFFFF0000) {
  winlayer::CursorImage img;
  img.width = img.height = 4;
  img.hotspot = POINT{1, 1};
  img.argb.assign(16, argb);
  return d.SetCursorShape(img);
}

// What decides is the cursor position, not the extent of the image: at x = 116 the hotspot lies
// just outside columns 100 to 115 and nothing is drawn, though the image would start at 115.
// Inside, the image's corner is position minus origin minus hotspot: 108 - 100 - 1 = 7.
TEST_F(GdiCaptureTest, CursorIsDrawnOnlyInsideTheRectangleAndWhenShowing) {
  InstallCursor(*desk);
  const COLORREF red = RGB(255, 0, 0);
  struct Case {
    const char* name;
    POINT pos;
    bool showing;
    int firstX, firstY;  // frame pixel of the cursor's top-left, or -99 for none
  };
  const Case cases[] = {
      {"inside", {108, 108}, true, 7, 7},
      {"hidden", {108, 108}, false, -99, -99},
      {"one right of the rectangle", {116, 108}, true, -99, -99},
      {"one below the rectangle", {108, 116}, true, -99, -99},
      {"at the left and top edges, clipped", {100, 100}, true, -1, -1},
  };
  CGDIScreenCapture cap;
  ASSERT_TRUE(cap.Init(16, 16));
  std::vector<uint8_t> frame(768);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk->SetCursorPos(c.pos);
    desk->ShowCursor(c.showing);
    ASSERT_NE(cap.Capture(100, 100, frame.data(), 768), 0);
    int painted = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        bool in = c.firstX != -99 && x >= c.firstX && x < c.firstX + 4 && y >= c.firstY && y < c.firstY + 4;
        const uint8_t* p = Pixel24(frame, 16, 16, x, y);
        EXPECT_EQ(IsColour(p, red), in) << x << "," << y;
        painted += IsColour(p, red);
      }
    // With its corner at -1 the image covers columns and rows -1 to 2, of which 0 to 2 are in the
    // frame. As -1 is a real position, -99 stands for no cursor.
    if (c.firstX == -1) {
      EXPECT_EQ(painted, 9) << "3 x 3 of it left after clipping";
    }
  }
}

TEST_F(GdiCaptureTest, IconInformationIsReadOncePerShape) {
  InstallCursor(*desk);
  desk->ShowCursor(true);
  desk->SetCursorPos(POINT{8, 8});
  CGDIScreenCapture cap;
  ASSERT_TRUE(cap.Init(16, 16));
  std::vector<uint8_t> frame(768);
  // The first GetIconInfo succeeds, the next one would fail.
  winlayer::control::SetFault("GetIconInfo", 1, 1, 1);
  ASSERT_NE(cap.Capture(0, 0, frame.data(), 768), 0);
  ASSERT_NE(cap.Capture(0, 0, frame.data(), 768), 0);
  // The failure is armed for the second call, so no hit after two frames means the icon was read
  // once at most and its data were reused.
  EXPECT_EQ(winlayer::control::FaultHits("GetIconInfo"), 0) << "same shape: no second read";
  EXPECT_TRUE(IsColour(Pixel24(frame, 16, 16, 7, 7), RGB(255, 0, 0))) << "hotspot from the cache";
  InstallCursor(*desk, 0xFF0000FF);
  ASSERT_NE(cap.Capture(0, 0, frame.data(), 768), 0);
  EXPECT_EQ(winlayer::control::FaultHits("GetIconInfo"), 1) << "a new shape is read again";
  cap.Uninit();
}

TEST_F(GdiCaptureTest, CursorFailuresAreLoggedAndTheFrameStillDelivered) {
  InstallCursor(*desk);
  desk->ShowCursor(true);
  desk->SetCursorPos(POINT{8, 8});
  CGDIScreenCapture cap;
  ASSERT_TRUE(cap.Init(16, 16));
  std::vector<uint8_t> frame(768);
  winlayer::control::SetFault("GetCursorInfo", 77);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), 768), 16);
  EXPECT_FALSE(IsColour(Pixel24(frame, 16, 16, 8, 8), RGB(255, 0, 0)));
  // The GetCursorInfo fault was used up by one hit, so this capture gets as far as drawing. That
  // is why the log holds one line for each failure.
  winlayer::control::SetFault("DrawIconEx", 88);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), 768), 16);
  EXPECT_EQ(LogLines(), (std::vector<std::u16string>{u"Failed To GetCursorInfo,Error = 77.\n",
                                                     u"Failed To DrawIconEx,Error = 88.\n"}));
  // Without a log function nothing is written and the frame is the same.
  SC_SetLogFunc(nullptr);
  ClearLog();
  winlayer::control::SetFault("GetCursorInfo", 77);
  EXPECT_EQ(cap.Capture(0, 0, frame.data(), 768), 16);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(GdiCaptureTest, CursorPositionIsScaledOnWindows8AndLater) {
  InstallCursor(*desk);
  desk->ShowCursor(true);
  ASSERT_TRUE(desk->SetScaleFactor(2.0));
  desk->SetCursorPos(POINT{54, 54});  // application coordinates: physical (108, 108)
  struct Case {
    DWORD major, minor;
    bool drawn;
  };
  // The threshold is 6.2, with the major number compared first: 10.0 counts as later although its
  // minor number is 0.
  for (Case c : {Case{6, 1, false}, Case{6, 2, true}, Case{6, 3, true}, Case{10, 0, true}, Case{5, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    winlayer::control::OsVersion v;
    v.major = c.major;
    v.minor = c.minor;
    winlayer::control::SetOsVersion(v);
    EXPECT_DOUBLE_EQ(GetCursorScale(), c.drawn ? 2.0 : 1.0);
    CGDIScreenCapture cap;
    ASSERT_TRUE(cap.Init(16, 16));
    std::vector<uint8_t> frame(768);
    ASSERT_NE(cap.Capture(100, 100, frame.data(), 768), 0);
    // Scaled, 54 x 2 = 108 falls inside the rectangle and the image starts at 108 - 100 - 1 = 7.
    // Unscaled, 54 lies left of 100 and no cursor appears.
    EXPECT_EQ(IsColour(Pixel24(frame, 16, 16, 7, 7), RGB(255, 0, 0)), c.drawn) << "hotspot not scaled";
  }
}

// The virtual screen is the 320 pixels divided by the factor and cut to a whole number, so a
// factor of 1.5 gives 213 and a measured scale of about 1.5023.
TEST_F(GdiCaptureTest, DpiScaleIsClipBoxOverVirtualScreenOrOne) {
  EXPECT_DOUBLE_EQ(GetDpiScale(), 1.0);
  ASSERT_TRUE(desk->SetScaleFactor(1.25));
  EXPECT_DOUBLE_EQ(GetDpiScale(), static_cast<double>(320.0f / 256.0f));
  ASSERT_TRUE(desk->SetScaleFactor(1.5));
  // 320 / 213, divided in single precision.
  EXPECT_DOUBLE_EQ(GetDpiScale(), static_cast<double>(320.0f / 213.0f));
  winlayer::control::SetFault("CreateDCW", 1);
  EXPECT_DOUBLE_EQ(GetDpiScale(), 1.0) << "no display context";
  EXPECT_EQ(ScaleCoord(-7, 1.5), -10) << "truncated toward zero";
  // The product doesn't fit in 32 bits and is held at the largest value instead of wrapping.
  EXPECT_EQ(ScaleCoord(INT32_MAX, 2.0), INT32_MAX);
}

}  // namespace
}  // namespace capturetest
