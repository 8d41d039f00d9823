// The screencopy back-end against a real wlroots compositor: sway headless
// with the pixman renderer, two outputs, the colour client on the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Needs.h"
#include "WaylandStack.h"
#include "platform/gdi/wayland/ScreencopyDesktop.h"
#include "windows.h"
#include "winlayer/display_control.h"
#include "winlayer/wayland_control.h"

namespace {

using namespace waylandtest;
using winlayer::wayland::CScreencopyDesktop;

constexpr int kW = 640, kH = 480;
constexpr int kSecondW = CWaylandStack::kSecondWidth, kSecondH = CWaylandStack::kSecondHeight;

class Screencopy : public ::testing::Test {
 protected:
  void SetUp() override {
    RADIDIDO_NEED(CWaylandStack::MissingSway());
    ASSERT_TRUE(m_stack.Start(CWaylandStack::Sway(2))) << m_stack.Error();
  }

  std::shared_ptr<CScreencopyDesktop> Open(bool animate = false) {
    if (!m_client.Start(m_stack, animate)) {
      ADD_FAILURE() << m_client.Error() << "\n" << m_stack.Logs();
      return nullptr;
    }
    winlayer::wayland::ScreencopyOptions options;
    options.display = m_stack.RuntimeDir() + "/" + m_stack.WaylandDisplay();
    std::string error;
    bool offered = false;
    auto desktop = CScreencopyDesktop::Open(options, &error, &offered);
    EXPECT_TRUE(desktop) << error << "\n" << m_stack.Logs();
    EXPECT_TRUE(offered);
    return desktop;
  }

  CWaylandStack m_stack;
  CColourClient m_client;
};

TEST_F(Screencopy, TheLayoutItsMonitorsAndTheirColours) {
  auto desktop = Open();
  ASSERT_TRUE(desktop);
  EXPECT_STREQ(desktop->Name(), "wayland");
  const winlayer::DisplayMode mode = desktop->GetMode();
  EXPECT_EQ(mode.width, kW + kSecondW);
  EXPECT_EQ(mode.height, kH);
  EXPECT_EQ(mode.bitsPerPixel, 32);
  const auto monitors = desktop->Monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "HEADLESS-1");
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].rect.right, kW);
  EXPECT_EQ(monitors[0].rect.bottom, kH);
  EXPECT_EQ(monitors[1].name, "HEADLESS-2");
  EXPECT_FALSE(monitors[1].primary);
  EXPECT_EQ(monitors[1].rect.left, kW);
  EXPECT_EQ(monitors[1].rect.right, kW + kSecondW);
  EXPECT_EQ(monitors[1].rect.bottom, kSecondH);

  struct Spot {
    int x, y;
    uint32_t colour;
  };
  const Spot spots[] = {{0, 0, kTopLeft},           {319, 239, kTopLeft},       {320, 0, kTopRight},
                        {639, 239, kTopRight},       {0, 240, kBottomLeft},      {319, 479, kBottomLeft},
                        {320, 240, kBottomRight},    {639, 479, kBottomRight},   {kW, 0, CWaylandStack::kSecondColour},
                        {kW + kSecondW - 1, kSecondH - 1, CWaylandStack::kSecondColour},
                        // below the second output: no output, black
                        {kW + 10, kSecondH + 10, 0}};
  // The whole layout in one read, as a recording of everything reads it.
  std::vector<uint8_t> all(size_t(mode.width) * mode.height * 4);
  auto at = [&](int x, int y) {
    const uint8_t* p = &all[(size_t(y) * mode.width + x) * 4];
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  };
  EXPECT_TRUE(Eventually([&] {
    if (!desktop->ReadPixels(0, 0, mode.width, mode.height, all.data(), size_t(mode.width) * 4, false)) return false;
    for (const Spot& s : spots)
      if (at(s.x, s.y) != s.colour) return false;
    return true;
  })) << std::hex << "reads " << at(0, 0) << " " << at(639, 479) << " " << at(kW, 0) << " " << at(kW + 10, kSecondH + 10);
  // A rectangle across both outputs' edge keeps rows and columns in place.
  uint8_t rect[4 * 4 * 2];
  ASSERT_TRUE(desktop->ReadPixels(kW - 2, 0, 4, 2, rect, 16, false));
  EXPECT_EQ(rect[1 * 4 + 1], 0xff);                                  // (639,0) green
  EXPECT_EQ(rect[1 * 4 + 2], 0x00);
  EXPECT_EQ(rect[16 + 2 * 4 + 0] & rect[16 + 2 * 4 + 1], 0xff);      // (640,1) cyan
  EXPECT_EQ(rect[16 + 2 * 4 + 2], 0x00);
  uint8_t pixel[4];
  EXPECT_FALSE(desktop->ReadPixels(kW + kSecondW, 0, 1, 1, pixel, 4, false));
  EXPECT_FALSE(desktop->ReadPixels(0, kH - 1, 1, 2, pixel, 4, false));
  // The compositor draws the pointer, if at all: we never draw one.
  winlayer::CursorState cursor;
  ASSERT_TRUE(desktop->GetCursorState(cursor));
  EXPECT_FALSE(cursor.showing);
  EXPECT_EQ(desktop->EndReason(), "");
}

// What a capture reads through the layer's GDI: the compositor's ARGB pixels
// (alpha in their fourth byte) as 32-bit DIB rows with that byte clear, and
// as the same colours packed to 24 bits.
TEST_F(Screencopy, GdiReadsTheCompositorsPixelsAt32BitsWithTheFourthByteClear) {
  auto desktop = Open();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(Eventually([&] { return PixelAt(*desktop, kW - 1, kH - 1) == kBottomRight; }));
  std::vector<uint8_t> raw(size_t(kW) * kH * 4);
  ASSERT_TRUE(desktop->ReadPixels(0, 0, kW, kH, raw.data(), size_t(kW) * 4, false));
  EXPECT_EQ(raw[3], 0xff) << "the client's alpha reaches the layer's pixels: the clearing below is seen";
  winlayer::SetDisplayBackend(desktop);
  HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, kW, kH);
  HGDIOBJ old = SelectObject(mem, bmp);
  ASSERT_TRUE(BitBlt(mem, 0, 0, kW, kH, screen, 0, 0, SRCCOPY));
  struct Spot {
    int x, y;
    uint32_t colour;
  };
  const Spot spots[] = {{0, 0, kTopLeft}, {639, 0, kTopRight}, {0, 479, kBottomLeft}, {639, 479, kBottomRight},
                        {319, 239, kTopLeft}, {320, 240, kBottomRight}};
  for (const int bits : {32, 24}) {
    SCOPED_TRACE(bits);
    const size_t stride = (size_t(kW) * bits / 8 + 3) / 4 * 4;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = kW;
    bi.bmiHeader.biHeight = kH;  // bottom-up, as the capture reads
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = WORD(bits);
    std::vector<uint8_t> dib(stride * kH, 0xee);
    ASSERT_EQ(GetDIBits(mem, bmp, 0, kH, dib.data(), &bi, DIB_RGB_COLORS), kH);
    for (const Spot& s : spots) {
      const uint8_t* p = &dib[size_t(kH - 1 - s.y) * stride + size_t(s.x) * (bits / 8)];
      EXPECT_EQ(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0], s.colour) << s.x << "," << s.y;
    }
    if (bits == 32) {
      size_t set = 0;
      for (size_t i = 3; i < dib.size(); i += 4) set += dib[i] != 0;
      EXPECT_EQ(set, 0u) << "pixels with their fourth byte set";
    }
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  DeleteDC(screen);
  winlayer::SetDisplayBackend(nullptr);
}

TEST_F(Screencopy, ARegionIsAllTheCompositorCopies) {
  auto desktop = Open();
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->CopiedBytes(), 0u);  // nothing before a read asks
  // Straddles the middle of the first output: four colours in 40 x 20.
  std::vector<uint8_t> rect(40 * 20 * 4);
  EXPECT_TRUE(Eventually([&] {
    return desktop->ReadPixels(300, 230, 40, 20, rect.data(), 160, false) && rect[2] == 0xff && rect[1] == 0 &&
           rect[(19 * 40 + 39) * 4 + 2] == 0xff && rect[(19 * 40 + 39) * 4 + 1] == 0xff;
  }));
  EXPECT_EQ(rect[(0 * 40 + 39) * 4 + 1], 0xff);  // top right green
  EXPECT_EQ(rect[(19 * 40 + 0) * 4 + 0], 0xff);  // bottom left blue
  // Each copy was of the region alone, and the second output not copied at all.
  const uint64_t copies = desktop->Copies();
  ASSERT_GE(copies, 1u);
  EXPECT_LE(desktop->CopiedBytes(), copies * 40 * 20 * 4);
}

TEST_F(Screencopy, AStillScreenCopiesNothingAndAChangeOnlyItsDamage) {
  auto desktop = Open(true);
  ASSERT_TRUE(desktop);
  auto damage = desktop->TrackDamage();
  ASSERT_TRUE(damage);
  std::vector<uint8_t> first(size_t(kW) * kH * 4);
  ASSERT_TRUE(desktop->ReadPixels(0, 0, kW, kH, first.data(), size_t(kW) * 4, false));
  std::vector<RECT> rects;
  // The block moves: every look finds it changed, and nothing but its rows.
  const int top = kH / 2 - kBlockSize / 2;
  int changedLooks = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (!damage->Take(rects)) continue;  // the first look after the read started it
    if (!rects.empty()) ++changedLooks;
    for (const RECT& r : rects) {
      EXPECT_GE(r.top, top - 8) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
      EXPECT_LE(r.bottom, top + kBlockSize + 8) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
      EXPECT_LE(r.right - r.left, kW / 2) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
  }
  EXPECT_GE(changedLooks, 10);
  // Copies go into two buffers in turn: a read shows the block once, where
  // it is now, and no trace of it where it was a copy or two before.
  std::vector<uint8_t> now(size_t(kW) * kH * 4);
  ASSERT_TRUE(desktop->ReadPixels(0, 0, kW, kH, now.data(), size_t(kW) * 4, false));
  int runs = 0, longest = 0, run = 0;
  for (int x = 0; x < kW; ++x) {
    const uint8_t* p = &now[(size_t(kH / 2) * kW + x) * 4];
    const bool white = p[0] == 0xff && p[1] == 0xff && p[2] == 0xff;
    if (white && run == 0) ++runs;
    run = white ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(longest, kBlockSize);
  // Still now: no copy at all while nothing changes.
  m_client.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  damage->Take(rects);
  // The client's going took its picture away: a whole output's change, then stillness.
  const uint64_t copies = desktop->Copies(), bytes = desktop->CopiedBytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(desktop->Copies(), copies);
  EXPECT_EQ(desktop->CopiedBytes(), bytes);
  ASSERT_TRUE(damage->Take(rects));
  EXPECT_TRUE(rects.empty());
}

TEST_F(Screencopy, AnOutputThatChangesSizeIsCopiedAgainAtItsNewSize) {
  auto desktop = Open();
  ASSERT_TRUE(desktop);
  std::vector<uint8_t> all(size_t(kW + kSecondW) * kH * 4);
  ASSERT_TRUE(desktop->ReadPixels(0, 0, kW + kSecondW, kH, all.data(), size_t(kW + kSecondW) * 4, false));
  ASSERT_TRUE(m_stack.Sway("output HEADLESS-2 mode 400x300"));
  EXPECT_TRUE(Eventually([&] {
    const winlayer::DisplayMode mode = desktop->GetMode();
    return mode.width == kW + 400 && mode.height == kH;
  })) << desktop->GetMode().width << "x" << desktop->GetMode().height;
  EXPECT_TRUE(Eventually([&] { return PixelAt(*desktop, kW + 399, 299) == CWaylandStack::kSecondColour; }))
      << std::hex << PixelAt(*desktop, kW + 399, 299);
  EXPECT_EQ(desktop->EndReason(), "");
}

TEST_F(Screencopy, TheScreenEndsWithTheCompositor) {
  auto desktop = Open();
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(Eventually([&] { return PixelAt(*desktop, 0, 0) == kTopLeft; }));
  EXPECT_EQ(desktop->EndReason(), "");
  m_client.Stop();
  m_stack.KillCompositor();
  EXPECT_TRUE(Eventually([&] { return desktop->IsLost(); }));
  EXPECT_EQ(desktop->EndReason(), "the compositor closed the connection");
  EXPECT_EQ(winlayer::WaylandStreamEnded(*desktop), desktop->EndReason());
  uint8_t pixel[4];
  EXPECT_FALSE(desktop->ReadPixels(0, 0, 1, 1, pixel, 4, false));
  std::vector<RECT> rects;
  EXPECT_FALSE(desktop->TrackDamage()->Take(rects));
}

TEST(ScreencopyChoice, ACompositorWithoutScreencopyIsSaidSo) {
  RADIDIDO_NEED(CWaylandStack::MissingProgram());
  CWaylandStack stack;
  CWaylandStack::Config config;
  config.portal = false;
  ASSERT_TRUE(stack.Start(config)) << stack.Error();
  winlayer::wayland::ScreencopyOptions options;
  options.display = stack.RuntimeDir() + "/" + stack.WaylandDisplay();
  std::string error;
  bool offered = true;
  EXPECT_FALSE(CScreencopyDesktop::Open(options, &error, &offered));
  EXPECT_FALSE(offered);
  EXPECT_EQ(error, "the compositor offers no screencopy (zwlr_screencopy_manager_v1)");
  options.display = stack.RuntimeDir() + "/nothing-here";
  EXPECT_FALSE(CScreencopyDesktop::Open(options, &error, &offered));
  EXPECT_FALSE(offered);
  EXPECT_NE(error.find("cannot connect to the Wayland compositor"), std::string::npos) << error;
}

}  // namespace
