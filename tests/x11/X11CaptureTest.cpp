// The capture library recording a real X screen: full screen, a rectangle, a
// followed window, application masking and the cursor, frame by frame, and
// damage-aware copies against whole reads.
// gtest before Xlib, whose None and Bool macros clash with gtest's names.
#include <gtest/gtest.h>
#include <X11/Xutil.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XvfbServer.h"
#include "platform/gdi/x11/X11Desktop.h"
#include "screen_capture/GDIScreenCapture.h"
#include "screen_capture/ScreenCapture.h"
#include "windows.h"
#include "winlayer/dib_changes.h"
#include "winlayer/display_control.h"

using namespace screen_capture_lib;
using winlayer::x11::CX11Desktop;
using x11test::CXClient;
using x11test::CXvfb;
using x11test::Rgb;

namespace {

constexpr Rgb kMask = 0x3A6EA5;  // what the capture source paints over hidden areas

// Frames as the client receives them: 24-bit, bottom-up.
class CFrameSink {
 public:
  static void OnFrame(void* pData, int32_t nLength, void* pContext) {
    auto* self = static_cast<CFrameSink*>(pContext);
    std::lock_guard lock(self->m_mutex);
    self->m_last.assign(static_cast<uint8_t*>(pData), static_cast<uint8_t*>(pData) + nLength);
    ++self->m_count;
    self->m_changed.notify_all();
  }

  long Count() {
    std::lock_guard lock(m_mutex);
    return m_count;
  }

  // Waits for `n` frames after the ones already seen; false on timeout.
  bool WaitFor(long n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    const long target = m_count + n;
    return m_changed.wait_for(lock, timeout, [&] { return m_count >= target; });
  }

  std::vector<uint8_t> Last() {
    std::lock_guard lock(m_mutex);
    return m_last;
  }

  // A pixel of the last frame, (x, y) from the top-left corner.
  Rgb At(const BITMAPINFOHEADER& format, int x, int y) {
    std::lock_guard lock(m_mutex);
    const size_t stride = size_t((format.biWidth * 24 + 31) / 32) * 4;
    const uint8_t* p = m_last.data() + size_t(format.biHeight - 1 - y) * stride + size_t(x) * 3;
    return Rgb(p[2]) << 16 | Rgb(p[1]) << 8 | p[0];
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint8_t> m_last;
  long m_count = 0;
};

std::mutex g_logMutex;
std::vector<std::u16string> g_log;

int LogToList(const WCHAR* fmt, ...) {
  std::lock_guard lock(g_logMutex);
  g_log.emplace_back(fmt);
  return 0;
}

size_t LogCount(const std::u16string& format) {
  std::lock_guard lock(g_logMutex);
  size_t n = 0;
  for (const auto& line : g_log) n += line == format;
  return n;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Start()) << m_xvfb.Error();
    m_client = std::make_unique<CXClient>(m_xvfb.Name());
    ASSERT_TRUE(m_client->Ok());
    m_desktop = CX11Desktop::Open({m_xvfb.Name(), true});
    ASSERT_TRUE(m_desktop);
    winlayer::SetDisplayBackend(m_desktop);
    m_source = SC_Create();
    ASSERT_TRUE(m_source);
  }

  void TearDown() override {
    SC_Destroy(m_source);
    SC_SetLogFunc(nullptr);
    winlayer::SetDisplayBackend(nullptr);
    m_desktop.reset();
    m_client.reset();
    m_xvfb.Stop();
  }

  // The layer's screen becomes a new desktop of the same server with `options`.
  void UseDesktop(const CX11Desktop::Options& options) {
    m_desktop = CX11Desktop::Open(options);
    ASSERT_TRUE(m_desktop);
    winlayer::SetDisplayBackend(m_desktop);
  }

  Window Make(int x, int y, int w, int h, Rgb colour, uint32_t pid = 0, Window parent = 0) {
    CXClient::WindowDesc desc = CXClient::Desc(x, y, w, h, colour, pid);
    desc.parent = parent;
    return m_client->CreateWindow(desc);
  }

  // Starts with `param`, waits for a frame, returns the format.
  const BITMAPINFOHEADER& Start(SC_PARAM param) {
    EXPECT_EQ(SC_SetParam(m_source, &param), 1);
    EXPECT_EQ(SC_Start(m_source, &CFrameSink::OnFrame, &m_sink), 1);
    const BITMAPINFOHEADER* format = SC_GetFormat(m_source);
    static const BITMAPINFOHEADER none{};
    if (!format) {
      ADD_FAILURE() << "no capture format";
      return none;
    }
    EXPECT_TRUE(m_sink.WaitFor(1));
    return *format;
  }

  static SC_PARAM Param(int fullScreen, Window window, int x, int y, int w, int h) {
    SC_PARAM p{};
    p.bFullScreen = fullScreen;
    p.hWnd = int32_t(window);
    p.nLeft = x;
    p.nTop = y;
    p.nWidth = w;
    p.nHeight = h;
    p.nFrameRate = 25;
    return p;
  }

  CXvfb m_xvfb;
  std::unique_ptr<CXClient> m_client;
  std::shared_ptr<CX11Desktop> m_desktop;
  SC_HANDLE m_source = nullptr;
  CFrameSink m_sink;
};

TEST_F(X11CaptureTest, DisplayModeOfADepth24Screen) {
  // A 24-bit X visual stores pixels in 32 bits, which is what Windows reports.
  DEVMODEW mode{};
  mode.dmSize = sizeof mode;
  ASSERT_TRUE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode));
  EXPECT_EQ(mode.dmPelsWidth, 640u);
  EXPECT_EQ(mode.dmPelsHeight, 480u);
  EXPECT_EQ(mode.dmBitsPerPel, 32u);
  EXPECT_GT(mode.dmDisplayFrequency, 0u);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 640);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 480);
}

TEST_F(X11CaptureTest, FullScreenShowsWindowsWhereTheyAre) {
  Make(0, 0, 40, 30, 0xFF0000);
  Make(600, 450, 40, 30, 0x00FF00);
  Make(300, 200, 50, 50, 0x0000FF);
  m_client->WarpPointer(639, 0);  // the cursor out of the way, at the far edge
  const BITMAPINFOHEADER& format = Start(Param(1, 0, 0, 0, 0, 0));
  EXPECT_EQ(format.biWidth, 640);
  EXPECT_EQ(format.biHeight, 480);
  EXPECT_EQ(format.biBitCount, 24);
  EXPECT_EQ(format.biSizeImage, 640u * 3 * 480);
  EXPECT_EQ(m_sink.At(format, 0, 0), 0xFF0000u);
  EXPECT_EQ(m_sink.At(format, 39, 29), 0xFF0000u);
  EXPECT_EQ(m_sink.At(format, 40, 30), 0u);
  EXPECT_EQ(m_sink.At(format, 639, 479), 0x00FF00u);
  EXPECT_EQ(m_sink.At(format, 300, 200), 0x0000FFu);
  EXPECT_EQ(m_sink.At(format, 349, 249), 0x0000FFu);
  EXPECT_EQ(m_sink.At(format, 350, 250), 0u);
}

TEST_F(X11CaptureTest, RectangleAndItsPartBeyondTheScreen) {
  Make(100, 80, 60, 40, 0xFFFF00);
  m_client->WarpPointer(0, 479);
  const BITMAPINFOHEADER& format = Start(Param(0, 0, 96, 72, 200, 160));
  ASSERT_EQ(format.biWidth, 200);
  ASSERT_EQ(format.biHeight, 160);
  EXPECT_EQ(m_sink.At(format, 3, 7), 0u);
  EXPECT_EQ(m_sink.At(format, 4, 8), 0xFFFF00u);    // (100, 80)
  EXPECT_EQ(m_sink.At(format, 63, 47), 0xFFFF00u);  // (159, 119)
  EXPECT_EQ(m_sink.At(format, 64, 48), 0u);
  SC_Stop(m_source);

  // 160 wide at x 560 on a 640-wide screen: the right half lies beyond the edge.
  Make(600, 300, 40, 40, 0xFF00FF);
  const BITMAPINFOHEADER& off = Start(Param(0, 0, 560, 300, 160, 40));
  ASSERT_EQ(off.biWidth, 160);
  EXPECT_EQ(m_sink.At(off, 0, 0), 0u);
  EXPECT_EQ(m_sink.At(off, 40, 0), 0xFF00FFu);   // (600, 300)
  EXPECT_EQ(m_sink.At(off, 79, 39), 0xFF00FFu);  // (639, 339): the last screen column
  EXPECT_EQ(m_sink.At(off, 80, 0), kMask);       // (640, 300): off screen
  EXPECT_EQ(m_sink.At(off, 159, 39), kMask);
}

TEST_F(X11CaptureTest, FollowedWindowIsRaisedAndTracked) {
  const Window followed = Make(50, 60, 160, 120, 0xFF0000);
  Make(0, 0, 16, 16, 0x0000FF, 0, followed);  // a marker in its top-left corner
  Make(40, 40, 200, 200, 0x00FF00);  // a cover, on top of it at first
  m_client->WarpPointer(639, 479);
  const BITMAPINFOHEADER& format = Start(Param(0, followed, 0, 0, 0, 0));
  ASSERT_EQ(format.biWidth, 160);
  ASSERT_EQ(format.biHeight, 120);
  // Brought to the front at start, so the cover doesn't show.
  EXPECT_EQ(m_sink.At(format, 0, 0), 0x0000FFu);
  EXPECT_EQ(m_sink.At(format, 16, 16), 0xFF0000u);
  EXPECT_EQ(m_sink.At(format, 159, 119), 0xFF0000u);

  m_client->Move(followed, 400, 300);
  ASSERT_TRUE(m_sink.WaitFor(3));
  EXPECT_EQ(m_sink.At(format, 0, 0), 0x0000FFu);
  EXPECT_EQ(m_sink.At(format, 16, 16), 0xFF0000u);
  EXPECT_EQ(m_sink.At(format, 159, 119), 0xFF0000u);

  // Partly off the screen: the rectangle is clipped to the screen, so the
  // frame starts at the screen's corner, inside the window.
  m_client->Move(followed, -40, -30);
  ASSERT_TRUE(m_sink.WaitFor(3));
  EXPECT_EQ(m_sink.At(format, 0, 0), 0xFF0000u);
  EXPECT_EQ(m_sink.At(format, 119, 89), 0xFF0000u);
  EXPECT_EQ(m_sink.At(format, 120, 90), 0x00FF00u);  // the cover, below the window
}

TEST_F(X11CaptureTest, DestroyedFollowedWindowStopsTheFrames) {
  SC_SetLogFunc(&LogToList);
  const Window followed = Make(50, 60, 160, 120, 0xFF0000);
  Start(Param(0, followed, 0, 0, 0, 0));
  ASSERT_TRUE(m_sink.WaitFor(2));
  m_client->Destroy(followed);
  // Frames already under way may still arrive; then nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const long stopped = m_sink.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(m_sink.Count(), stopped);
  EXPECT_EQ(LogCount(u"Failed to capture data,FrameIndex = %d.\n"), 0u);  // silently, not as failures
  EXPECT_TRUE(m_desktop->IsConnected());
  SC_Stop(m_source);
  EXPECT_EQ(SC_GetFormat(m_source), nullptr);
}

TEST_F(X11CaptureTest, ApplicationMaskingShowsOnlyTheTargetsWindows) {
  const Window own = Make(50, 50, 200, 150, 0xFF0000, 1000);
  Make(400, 50, 100, 100, 0xFF8000, 1000);  // another window of the same process
  Make(150, 100, 200, 150, 0x00FF00, 2000);   // another process's window above the first
  const Window below = Make(400, 300, 100, 100, 0x0000FF, 2000);
  m_client->Raise(own);
  m_client->Raise(below);
  // Stacking, top first: below(2000), own(1000), green(2000), orange(1000).
  m_client->WarpPointer(639, 479);
  const BITMAPINFOHEADER& format = Start(Param(1, own, 0, 0, 0, 0));
  ASSERT_EQ(format.biWidth, 640);
  EXPECT_EQ(m_sink.At(format, 60, 60), 0xFF0000u);   // own window
  EXPECT_EQ(m_sink.At(format, 200, 140), 0xFF0000u);  // own window, over the green one
  EXPECT_EQ(m_sink.At(format, 300, 220), kMask);      // green, another process
  EXPECT_EQ(m_sink.At(format, 410, 60), 0xFF8000u);   // the process's second window
  EXPECT_EQ(m_sink.At(format, 450, 350), kMask);      // blue, above the own windows
  EXPECT_EQ(m_sink.At(format, 10, 10), kMask);        // the desktop
}

// Masked windows moving over a kept bitmap: each frame of a running source,
// taken after the screen settled, is the first frame of a new source.
TEST_F(X11CaptureTest, MaskedWindowsMovingMatchAFreshCapture) {
  const Window own = Make(50, 50, 200, 150, 0xFF0000, 1000);
  const Window other = Make(300, 100, 150, 120, 0x00FF00, 2000);
  const Window second = Make(400, 300, 100, 80, 0xFF8000, 1000);
  m_client->WarpPointer(320, 240);
  const BITMAPINFOHEADER format = Start(Param(1, own, 0, 0, 0, 0));
  const std::pair<Window, std::pair<int, int>> moves[] = {
      {other, {100, 80}}, {other, {20, 300}}, {second, {150, 120}}, {own, {330, 200}}, {other, {340, 210}}};
  for (const auto& [window, at] : moves) {
    m_client->Move(window, at.first, at.second);
    m_client->WarpPointer(at.first + 10, at.second + 10);
    m_client->Sync();
    ASSERT_TRUE(m_sink.WaitFor(2));  // one may have been under way
    const std::vector<uint8_t> running = m_sink.Last();
    CFrameSink freshSink;
    SC_HANDLE fresh = SC_Create();
    SC_PARAM param = Param(1, own, 0, 0, 0, 0);
    ASSERT_EQ(SC_SetParam(fresh, &param), 1);
    ASSERT_EQ(SC_Start(fresh, &CFrameSink::OnFrame, &freshSink), 1);
    ASSERT_TRUE(freshSink.WaitFor(1));
    SC_Destroy(fresh);
    ASSERT_EQ(running.size(), size_t(format.biSizeImage));
    EXPECT_TRUE(running == freshSink.Last()) << "after moving to " << at.first << "," << at.second;
  }
}

TEST_F(X11CaptureTest, ApplicationWithoutVisibleWindowsIsMaskedWhole) {
  const Window own = Make(50, 50, 200, 150, 0xFF0000, 1000);
  m_client->Unmap(own);
  Make(300, 300, 100, 100, 0x00FF00, 2000);
  const BITMAPINFOHEADER& format = Start(Param(1, own, 0, 0, 0, 0));
  for (auto [x, y] : {std::pair{60, 60}, {350, 350}, {0, 0}, {639, 479}})
    EXPECT_EQ(m_sink.At(format, x, y), kMask) << x << "," << y;
}

TEST_F(X11CaptureTest, CursorIsDrawnAtItsHotspot) {
  const Cursor cursor = m_client->MakeCursor({"#####", "#####", "#####", "#####", "#####"}, 2, 1, 0xFF00FF, 0);
  m_client->DefineCursor(m_client->Root(), cursor);
  m_client->WarpPointer(200, 150);
  const BITMAPINFOHEADER& format = Start(Param(1, 0, 0, 0, 0, 0));
  // The 5x5 square's top-left corner is the position less the hotspot.
  EXPECT_EQ(m_sink.At(format, 198, 149), 0xFF00FFu);
  EXPECT_EQ(m_sink.At(format, 202, 153), 0xFF00FFu);
  EXPECT_EQ(m_sink.At(format, 197, 149), 0u);
  EXPECT_EQ(m_sink.At(format, 198, 148), 0u);
  EXPECT_EQ(m_sink.At(format, 203, 153), 0u);
  EXPECT_EQ(m_sink.At(format, 202, 154), 0u);

  // The pointer moves and changes shape: the next frames follow both.
  const Cursor other = m_client->MakeCursor({"###", "###"}, 0, 0, 0x00FFFF, 0);
  m_client->DefineCursor(m_client->Root(), other);
  m_client->WarpPointer(400, 300);
  ASSERT_TRUE(m_sink.WaitFor(3));
  EXPECT_EQ(m_sink.At(format, 198, 149), 0u);
  EXPECT_EQ(m_sink.At(format, 400, 300), 0x00FFFFu);
  EXPECT_EQ(m_sink.At(format, 402, 301), 0x00FFFFu);
  EXPECT_EQ(m_sink.At(format, 403, 301), 0u);
}

TEST_F(X11CaptureTest, LostServerFailsCapturesCleanly) {
  SC_SetLogFunc(&LogToList);
  Start(Param(1, 0, 0, 0, 0, 0));
  ASSERT_TRUE(m_sink.WaitFor(2));
  m_client.reset();
  m_xvfb.Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = m_sink.Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(m_sink.Count(), after);
  EXPECT_GT(LogCount(u"Failed to capture data,FrameIndex = %d.\n"), 0u);
  EXPECT_FALSE(m_desktop->IsConnected());
  SC_Stop(m_source);
  // A new start runs, but nothing is there to capture from: its frames fail
  // one after the other and none reaches the client.
  const std::u16string failed = u"Failed to capture data,FrameIndex = %d.\n";
  const size_t failedBefore = LogCount(failed);
  SC_PARAM param = Param(0, 0, 0, 0, 64, 64);
  EXPECT_EQ(SC_SetParam(m_source, &param), 1);
  EXPECT_EQ(SC_Start(m_source, &CFrameSink::OnFrame, &m_sink), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LogCount(failed) < failedBefore + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(LogCount(failed), failedBefore + 3) << "the new start's frames";
  EXPECT_EQ(m_sink.Count(), after);
}

// A screen-sized bitmap is large enough to live in shared memory, where the
// server writes the screen itself; what it holds must be what the copying
// read gives, and it must follow the screen from one blit to the next.
TEST_F(X11CaptureTest, ScreenBlitIntoASharedBitmapMatchesTheCopyingRead) {
  UseDesktop({m_xvfb.Name(), true, false});  // every blit a whole read, the subject here
  for (int i = 0; i < 24; ++i)
    Make(7 + (i % 6) * 103, 5 + (i / 6) * 117, 61 + i, 43 + 2 * i, Rgb(0x102030u * (i + 1) ^ (0x0F0E0Du * i)));
  const int segmentsBefore = x11test::OwnShmSegments();
  HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_TRUE(screen);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 640, 480);
  ASSERT_TRUE(memory && bitmap);
  HGDIOBJ old = SelectObject(memory, bitmap);
  EXPECT_EQ(x11test::OwnShmSegments(), segmentsBefore + 1);  // the bitmap's own segment

  // Each pixel of the bitmap (32-bit, top-down) against a plain read.
  auto compare = [&](const char* when) {
    std::vector<uint8_t> dib(640 * 480 * 4, 0xEE);
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = 640;
    bmi.bmiHeader.biHeight = -480;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    ASSERT_EQ(GetDIBits(memory, bitmap, 0, 480, dib.data(), &bmi, DIB_RGB_COLORS), 480) << when;
    std::vector<uint8_t> plain(640 * 480 * 4, 0xEE);
    ASSERT_TRUE(m_desktop->ReadPixels(0, 0, 640, 480, plain.data(), 640 * 4, false)) << when;
    EXPECT_FALSE(m_desktop->LastReadInPlace()) << when;
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < 640 * 480; ++i)
      if (std::memcmp(&dib[i * 4], &plain[i * 4], 3) != 0 || dib[i * 4 + 3] != 0)
        if (!differing++) first = i;
    EXPECT_EQ(differing, 0u) << when << ": first at (" << first % 640 << ", " << first / 640 << ")";
  };

  ASSERT_TRUE(BitBlt(memory, 0, 0, 640, 480, screen, 0, 0, SRCCOPY | CAPTUREBLT));
  EXPECT_TRUE(m_desktop->LastReadInPlace());
  compare("first blit");

  // The screen changes; the next blit shows it.
  Window moved = Make(320, 240, 90, 70, 0xABCDEF);
  ASSERT_TRUE(BitBlt(memory, 0, 0, 640, 480, screen, 0, 0, SRCCOPY));
  EXPECT_TRUE(m_desktop->LastReadInPlace());
  compare("after a new window");
  m_client->Move(moved, 500, 10);
  ASSERT_TRUE(BitBlt(memory, 0, 0, 640, 480, screen, 0, 0, SRCCOPY));
  EXPECT_TRUE(m_desktop->LastReadInPlace());
  compare("after a move");

  // A part of the screen into a part of the bitmap: rows of the bitmap are
  // wider than the read, so it is copied; the rest of the bitmap stays.
  std::vector<uint8_t> whole(640 * 480 * 4);
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = 640;
  bmi.bmiHeader.biHeight = -480;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  ASSERT_TRUE(BitBlt(memory, 0, 0, 640, 480, nullptr, 0, 0, WHITENESS));
  ASSERT_TRUE(BitBlt(memory, 8, 4, 200, 100, screen, 50, 60, SRCCOPY));
  EXPECT_FALSE(m_desktop->LastReadInPlace());
  ASSERT_EQ(GetDIBits(memory, bitmap, 0, 480, whole.data(), &bmi, DIB_RGB_COLORS), 480);
  std::vector<uint8_t> part(200 * 100 * 4);
  ASSERT_TRUE(m_desktop->ReadPixels(50, 60, 200, 100, part.data(), 200 * 4, false));
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      const uint8_t* got = &whole[(size_t(y) * 640 + x) * 4];
      const bool inside = x >= 8 && x < 208 && y >= 4 && y < 104;
      const uint8_t white[3] = {0xFF, 0xFF, 0xFF};
      const uint8_t* want = inside ? &part[(size_t(y - 4) * 200 + (x - 8)) * 4] : white;
      ASSERT_EQ(std::memcmp(got, want, 3), 0) << "(" << x << ", " << y << ")";
    }

  // Freeing the bitmap lets go of its segment, here and in the server (the
  // reads above made segments of their own, which stay).
  SelectObject(memory, old);
  const int segmentsWithBitmap = x11test::OwnShmSegments();
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_EQ(x11test::OwnShmSegments(), segmentsWithBitmap - 1);
  DeleteDC(memory);
  DeleteDC(screen);
}

// The capture library's frames take the in-place read.
TEST_F(X11CaptureTest, FullScreenCaptureReadsInPlace) {
  UseDesktop({m_xvfb.Name(), true, false});  // every frame a whole read
  Make(10, 10, 100, 100, 0x123456);
  m_client->WarpPointer(639, 0);
  const BITMAPINFOHEADER& format = Start(Param(1, 0, 0, 0, 0, 0));
  ASSERT_TRUE(m_sink.WaitFor(2));
  EXPECT_TRUE(m_desktop->LastReadInPlace());
  EXPECT_EQ(m_sink.At(format, 10, 10), 0x123456u);
  EXPECT_EQ(m_sink.At(format, 110, 110), 0u);
}

// Damage-aware screen copies: a capture that keeps its bitmap and re-reads
// only what changed must give, frame by frame, what a capture with a fresh
// bitmap (a whole read) gives at the same moment, byte for byte.

constexpr int kScreenW = 640, kScreenH = 480;

class CScene {
 public:
  CScene(CXClient& client, CX11Desktop& desktop, RECT rect)
      : m_client(client), m_desktop(desktop), m_x(rect.left), m_y(rect.top),
        m_w(rect.right - rect.left), m_h(rect.bottom - rect.top) {
    m_bInit = m_tracked.Init(m_w, m_h) == 1;
  }

  CXClient& Client() { return m_client; }
  ::Display* Display() { return m_client.Display(); }

  Window Make(int x, int y, int w, int h, Rgb colour) {
    CXClient::WindowDesc desc;
    desc.x = x, desc.y = y, desc.width = w, desc.height = h, desc.colour = colour;
    return m_client.CreateWindow(desc);
  }

  // Draws a filled rectangle into a window, as an application repainting.
  void Fill(Window window, int x, int y, int w, int h, Rgb colour) {
    GC gc = XCreateGC(Display(), window, 0, nullptr);
    XSetForeground(Display(), gc, m_client.Pixel(colour));
    XFillRectangle(Display(), window, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(Display(), gc);
  }

  void MoveCapture(int x, int y) {
    m_x = x;
    m_y = y;
  }

  // One frame through the kept bitmap against one through a fresh one. The
  // kept capture writes into one buffer, as a capture source does, and the
  // buffer is painted over after each frame, as masks are: the next frame
  // must still be the screen. The layer's answer of which lines changed must
  // be exactly the lines that differ from the frame before.
  void Check(const std::string& when) {
    ASSERT_TRUE(m_bInit);
    m_client.Sync();
    const uint32_t size = m_tracked.GetFormat()->biSizeImage;
    const size_t stride = size / size_t(m_h);
    // Each fresh read into a buffer of its own, kept: many buffers written
    // between two frames must not make the layer forget the capture's.
    std::vector<uint8_t>& whole = m_wholes.emplace_back(size);
    m_frame.resize(size);
    const uint64_t before = m_desktop.PixelsRead();
    ASSERT_GT(m_tracked.Capture(m_x, m_y, m_frame.data(), size), 0) << when;
    m_lastRead = m_desktop.PixelsRead() - before;
    winlayer::ChangedDibLines(m_frame.data(), &m_answer);
    {
      CGDIScreenCapture fresh;
      ASSERT_EQ(fresh.Init(m_w, m_h), 1);
      ASSERT_GT(fresh.Capture(m_x, m_y, whole.data(), size), 0) << when;
    }
    ++m_frames;
    if (m_lastRead < uint64_t(m_w) * m_h) ++m_partialFrames;
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < size; ++i)
      if (m_frame[i] != whole[i] && !differing++) first = i;
    EXPECT_EQ(differing, 0u) << when << ": first at (" << first % stride / 3 << ", "
                             << (m_h - 1 - long(first / stride)) << ")";

    // Only the first frame into the buffer has nothing to compare with.
    EXPECT_EQ(m_answer.change == winlayer::DibChange::Unknown, m_previous.empty()) << when;
    if (!m_previous.empty()) {
      EXPECT_EQ(m_answer.since, m_previousSerial) << when;
    }
    if (m_answer.change == winlayer::DibChange::Lines) {
      ++m_answeredLines;
      std::vector<winlayer::DibLines> expected;
      for (int32_t line = 0; line < m_h; ++line) {
        if (std::memcmp(&whole[line * stride], &m_previous[line * stride], stride) == 0) continue;
        if (!expected.empty() && expected.back().end == line)
          ++expected.back().end;
        else
          expected.push_back({line, line + 1});
      }
      EXPECT_EQ(Text(m_answer.lines), Text(expected)) << when;
      // Every changed pixel lies in its run's columns.
      const size_t bytesPerPixel = size_t(m_tracked.GetFormat()->biBitCount / 8);
      for (const winlayer::DibLines& run : m_answer.lines) {
        ASSERT_TRUE(0 <= run.left && run.left < run.right && run.right <= m_w) << when << ": " << Text({run}, true);
        for (int32_t line = run.first; line < run.end; ++line)
          for (size_t i = 0; i < stride; ++i) {
            const long x = long(i / bytesPerPixel);
            if (whole[line * stride + i] != m_previous[line * stride + i] && (x < run.left || x >= run.right))
              ADD_FAILURE() << when << ": line " << line << " changed at column " << x << ", outside " << Text({run}, true);
          }
      }
    }
    m_previous = whole;
    m_previousSerial = m_answer.serial;
    // The client paints over a band of the frame it was given.
    const size_t band = std::min<size_t>(size, stride * 7);
    std::memset(m_frame.data() + (size - band) / 2, 0x5A, band);
  }

  static std::string Text(const std::vector<winlayer::DibLines>& lines, bool bColumns = false) {
    std::string text;
    for (const auto& l : lines) {
      text += "[" + std::to_string(l.first) + "," + std::to_string(l.end) + ") ";
      if (bColumns) text += "columns [" + std::to_string(l.left) + "," + std::to_string(l.right) + ") ";
    }
    return text.empty() ? "none" : text;
  }

  const winlayer::DibChangeInfo& Answer() const { return m_answer; }
  int AnsweredLines() const { return m_answeredLines; }
  uint64_t LastRead() const { return m_lastRead; }
  int PartialFrames() const { return m_partialFrames; }
  int Frames() const { return m_frames; }
  int Area() const { return m_w * m_h; }

 private:
  CXClient& m_client;
  CX11Desktop& m_desktop;
  CGDIScreenCapture m_tracked;
  bool m_bInit = false;
  int m_x, m_y, m_w, m_h;
  uint64_t m_lastRead = 0;
  int m_frames = 0, m_partialFrames = 0, m_answeredLines = 0;
  std::vector<uint8_t> m_frame, m_previous;
  std::deque<std::vector<uint8_t>> m_wholes;
  uint64_t m_previousSerial = 0;
  winlayer::DibChangeInfo m_answer;
};

struct DamageCase {
  const char* name;
  RECT rect;  // the capture rectangle
  std::function<void(CScene&)> play;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kArrow = {"#.......", "##......", "#O#.....", "#OO#....", "#OOO#...",
                                         "#OOOO#..", "#OO###..", "###....."};
const std::vector<std::string> kBlock = {"######", "#OOOO#", "#O##O#", "#O##O#", "#OOOO#", "######"};

const DamageCase kCases[] = {
    {"WindowsMoveOverEachOther", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       const Window a = s.Make(20, 20, 120, 90, 0xC03020);
       s.Make(300, 200, 80, 60, 0x20C030);
       s.Client().WarpPointer(600, 440);
       s.Check("start");
       for (int i = 1; i <= 6; ++i) {
         s.Client().Move(a, 20 + i * 50, 20 + i * 33);
         s.Check("move " + std::to_string(i));
       }
       s.Client().Move(a, -60, -40);  // partly off the screen
       s.Check("off the edge");
     }},
    {"ApplicationsDrawIntoTheirWindows", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       const Window w = s.Make(100, 100, 300, 200, 0x404040);
       s.Client().WarpPointer(630, 470);
       s.Check("start");
       for (int i = 0; i < 5; ++i) {
         s.Fill(w, 10 + i * 37, 5 + i * 29, 17, 11, Rgb(0x102030 * (i + 1)));
         s.Check("fill " + std::to_string(i));
       }
       s.Fill(w, 0, 0, 300, 200, 0xFFFFFF);
       s.Check("the whole window");
     }},
    {"WindowsMappedUnmappedDestroyed", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       const Window a = s.Make(50, 60, 200, 150, 0x3050A0);
       const Window b = s.Make(150, 100, 200, 150, 0xA05030);
       s.Check("start");
       s.Client().Unmap(b);
       s.Check("unmapped");
       s.Client().Map(b);
       s.Check("mapped again");
       s.Client().Raise(a);
       s.Check("raised");
       s.Client().Destroy(a);
       s.Check("destroyed");
       s.Make(0, 0, kScreenW, kScreenH, 0x0A0B0C);
       s.Check("a window over the whole screen");
     }},
    {"CursorMovesAndLeaves", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       s.Make(0, 0, 320, 240, 0x806040);
       const Cursor arrow = s.Client().MakeCursor(kArrow, 0, 0, 0xFFFFFF, 0x000000);
       s.Client().DefineCursor(s.Client().Root(), arrow);
       const std::pair<int, int> places[] = {{100, 100}, {101, 100}, {319, 239}, {320, 240},
                                             {0, 0},     {639, 479}, {5, 470},   {300, 10}};
       for (auto [x, y] : places) {
         s.Client().WarpPointer(x, y);
         s.Check("pointer at " + std::to_string(x) + "," + std::to_string(y));
       }
     }},
    {"CursorChangesShape", {0, 0, kScreenW, kScreenH},
     [](CScene& s) {
       const Window w = s.Make(200, 150, 200, 150, 0x2080F0);
       const Cursor arrow = s.Client().MakeCursor(kArrow, 0, 0, 0xFFFFFF, 0x000000);
       const Cursor block = s.Client().MakeCursor(kBlock, 3, 3, 0xFF0000, 0x00FF00);
       s.Client().DefineCursor(s.Client().Root(), arrow);
       s.Client().DefineCursor(w, block);
       s.Client().WarpPointer(150, 120);
       s.Check("arrow");
       s.Client().WarpPointer(250, 200);  // over the window: its shape
       s.Check("block");
       s.Client().DefineCursor(w, arrow);
       s.Check("the window's shape changed, the pointer still");
       s.Client().WarpPointer(100, 100);
       s.Check("back over the root");
     }},
    {"RectangleOfTheScreen", {96, 72, 96 + 200, 72 + 160},
     [](CScene& s) {
       const Window a = s.Make(0, 0, 100, 100, 0xF0F000);
       s.Client().WarpPointer(150, 150);
       s.Check("start");
       const std::pair<int, int> places[] = {{50, 50}, {150, 100}, {250, 190}, {400, 300}, {95, 71}};
       for (auto [x, y] : places) {
         s.Client().Move(a, x, y);
         s.Client().WarpPointer(x + 3, y + 3);
         s.Check("window and pointer at " + std::to_string(x) + "," + std::to_string(y));
       }
     }},
    {"CaptureOriginMoves", {0, 0, 256, 192},
     [](CScene& s) {
       s.Make(100, 80, 200, 150, 0x60A0E0);
       s.Client().WarpPointer(150, 150);
       s.Check("start");
       const std::pair<int, int> origins[] = {{8, 0}, {8, 8}, {200, 100}, {384, 288}, {0, 0}};
       for (auto [x, y] : origins) {
         s.MoveCapture(x, y);
         s.Check("origin " + std::to_string(x) + "," + std::to_string(y));
         s.Check("again at " + std::to_string(x) + "," + std::to_string(y));
       }
     }},
};

class X11DamageTest : public X11CaptureTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(X11DamageTest, KeptBitmapEqualsAWholeRead) {
  CScene scene(*m_client, *m_desktop, GetParam().rect);
  GetParam().play(scene);
  // The kept bitmap did re-read only parts; otherwise the case proves nothing.
  EXPECT_GT(scene.PartialFrames(), 0);
  // Likewise the kept packed image, but where the capture's origin moves
  // (each move reads whole, and the next frame starts a new packed image).
  if (std::string(GetParam().name) != "CaptureOriginMoves") {
    EXPECT_GT(scene.AnsweredLines(), 0);
  }
}

// A still screen costs the cursor's square, and a change its own area.
TEST_F(X11DamageTest, StillScreenRereadsOnlyWhatWasDrawn) {
  CScene scene(*m_client, *m_desktop, {0, 0, kScreenW, kScreenH});
  const Window w = scene.Make(100, 100, 200, 100, 0x445566);
  m_client->DefineCursor(m_client->Root(), m_client->MakeCursor(kArrow, 0, 0, 0xFFFFFF, 0));
  m_client->WarpPointer(400, 300);
  scene.Check("first");
  EXPECT_EQ(scene.LastRead(), uint64_t(scene.Area()));
  scene.Check("still");
  EXPECT_LE(scene.LastRead(), uint64_t(kArrow.size() * kArrow[0].size()));
  // From the frame after it the layer says nothing changed, and then which
  // lines did (Check compares them with the frames).
  scene.Check("still again");
  EXPECT_EQ(scene.Answer().change, winlayer::DibChange::Lines);
  EXPECT_TRUE(scene.Answer().lines.empty()) << CScene::Text(scene.Answer().lines);
  scene.Fill(w, 10, 10, 30, 20, 0xFFFFFF);
  scene.Check("a small change");
  EXPECT_LE(scene.LastRead(), uint64_t(30 * 20 + kArrow.size() * kArrow[0].size()));
  EXPECT_GT(scene.LastRead(), 0u);
  EXPECT_EQ(scene.Answer().change, winlayer::DibChange::Lines);
  EXPECT_EQ(CScene::Text(scene.Answer().lines), "[" + std::to_string(kScreenH - 130) + "," +
                                                    std::to_string(kScreenH - 110) + ") ");
  m_client->WarpPointer(410, 300);
  scene.Check("the pointer moved");
  EXPECT_FALSE(scene.Answer().lines.empty());
}

// Without damage tracking every frame is a whole read.
TEST_F(X11DamageTest, WithoutTrackingEveryReadIsWhole) {
  UseDesktop({m_xvfb.Name(), true, false});
  EXPECT_EQ(m_desktop->TrackDamage(), nullptr);
  CScene scene(*m_client, *m_desktop, {0, 0, kScreenW, kScreenH});
  scene.Check("first");
  scene.Check("second");
  EXPECT_EQ(scene.LastRead(), uint64_t(scene.Area()));
}

// RADIDIDO_X11_DAMAGE=off makes the x11 back-end of $DISPLAY read whole.
TEST_F(X11DamageTest, TheSettingTurnsTrackingOff) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
  for (auto [value, tracks] : {std::pair<const char*, bool>{"off", false}, {"on", true}, {nullptr, true}}) {
    if (value)
      setenv("RADIDIDO_X11_DAMAGE", value, 1);
    else
      unsetenv("RADIDIDO_X11_DAMAGE");
    auto backend = winlayer::MakeDisplayBackend("x11");
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->TrackDamage() != nullptr, tracks) << (value ? value : "unset");
  }
  unsetenv("RADIDIDO_X11_DAMAGE");
  if (display)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

// The screen changes size under a kept capture (RandR, as a user changing the
// resolution): smaller, back, larger than at the start, back, and smaller and
// back between two frames. The X server is one that can resize.
struct ResizeCase {
  const char* name;
  RECT rect;  // the capture rectangle on the starting screen
  bool shm;   // reads through shared memory, or plain ones
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

const ResizeCase kResizeCases[] = {
    {"FullScreen", {0, 0, kScreenW, kScreenH}, true},
    {"RectangleOnEverySize", {96, 72, 96 + 200, 72 + 160}, true},
    {"RectangleCutByTheSmallerScreen", {200, 150, 200 + 200, 150 + 160}, true},
    {"FullScreenWithoutShm", {0, 0, kScreenW, kScreenH}, false},
};

class X11ResizeTest : public ::testing::TestWithParam<ResizeCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.Start(kScreenW, kScreenH)) << m_server.Error();
    m_client = std::make_unique<CXClient>(m_server.Name());
    ASSERT_TRUE(m_client->Ok());
    m_desktop = CX11Desktop::Open({m_server.Name(), GetParam().shm});
    ASSERT_TRUE(m_desktop);
    ASSERT_NE(m_desktop->TrackDamage(), nullptr) << "no damage tracking on " << m_server.Name();
    winlayer::SetDisplayBackend(m_desktop);
  }

  void TearDown() override {
    winlayer::SetDisplayBackend(nullptr);
    m_desktop.reset();
    m_client.reset();
    m_server.Stop();
  }

  // The server tells every client of the new size at once, but the layer's
  // connection may read it a moment after the helper's.
  bool LayerSees(int width, int height) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (GetSystemMetrics(SM_CXSCREEN) != width || GetSystemMetrics(SM_CYSCREEN) != height) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  x11test::CXephyr m_server;
  std::unique_ptr<CXClient> m_client;
  std::shared_ptr<CX11Desktop> m_desktop;
};

TEST_P(X11ResizeTest, KeptCaptureEqualsAWholeReadAcrossSizes) {
  CScene scene(*m_client, *m_desktop, GetParam().rect);
  const Window corner = scene.Make(20, 20, 120, 90, 0xC03020);  // on every size
  const Window far = scene.Make(420, 300, 200, 160, 0x20C030);  // beyond the smaller screen
  m_client->DefineCursor(m_client->Root(), m_client->MakeCursor(kArrow, 0, 0, 0xFFFFFF, 0x000000));
  m_client->WarpPointer(250, 200);
  scene.Check("start");
  scene.Check("still");
  struct Step {
    int width, height;
    bool check;  // a frame at this size, or straight on to the next
  };
  const Step steps[] = {{320, 240, true}, {640, 480, true}, {800, 600, true}, {640, 480, true},
                        {320, 240, false}, {640, 480, true}};
  for (const Step& step : steps) {
    const std::string size = std::to_string(step.width) + "x" + std::to_string(step.height);
    ASSERT_TRUE(m_server.Resize(step.width, step.height)) << m_server.Error();
    if (!step.check) continue;
    ASSERT_TRUE(LayerSees(step.width, step.height))
        << size << ": the layer has " << GetSystemMetrics(SM_CXSCREEN) << "x" << GetSystemMetrics(SM_CYSCREEN);
    scene.Check(size);
    scene.Check(size + ", still");
    m_client->Move(corner, step.width / 2 - 60, step.height / 2 - 45);
    m_client->WarpPointer(step.width - 4, step.height - 4);
    scene.Check(size + ", window and pointer moved");
    scene.Fill(far, 10, 10, 40, 30, Rgb(0x101010 * step.width / 80));
    scene.Fill(corner, 5, 5, 20, 20, Rgb(0x0F0F0F * step.height / 60));
    scene.Check(size + ", drawn into the windows");
    m_client->Move(corner, 20, 20);
  }
  EXPECT_GT(scene.PartialFrames(), 0);
  EXPECT_GT(scene.AnsweredLines(), 0);
  EXPECT_EQ(m_desktop->LastReadUsedShm(), GetParam().shm);
}

INSTANTIATE_TEST_SUITE_P(Sizes, X11ResizeTest, ::testing::ValuesIn(kResizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Scenes, X11DamageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
