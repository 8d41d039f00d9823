// A small virtual desktop per test, faults cleared, the cursor hidden.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DesktopTest.h"
#include "windows.h"
#include "winlayer/control.h"

namespace gditest {

class GdiTest : public testsupport::DesktopTest {
 protected:
  void SetUp() override {
    winlayer::control::ClearFaults();
    desk = winlayer::UseVirtualDesktop(64, 32, 32);
    desk->ShowCursor(false);
    desk->SetBackground(RGB(0x10, 0x20, 0x30));
  }
  void TearDown() override {
    winlayer::control::ClearFaults();
    winlayer::SetDisplayBackend(nullptr);
  }

  // Screen copied into a new compatible bitmap selected into a memory DC.
  struct Capture {
    HDC screen = nullptr, mem = nullptr;
    HBITMAP bmp = nullptr;
    HGDIOBJ old = nullptr;
    ~Capture() {
      if (mem) {
        SelectObject(mem, old);
        DeleteDC(mem);
      }
      if (bmp) DeleteObject(bmp);
      if (screen) DeleteDC(screen);
    }
  };
  void MakeCapture(Capture& c, int w, int h) {
    c.screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(c.screen, nullptr);
    c.mem = CreateCompatibleDC(c.screen);
    ASSERT_NE(c.mem, nullptr);
    c.bmp = CreateCompatibleBitmap(c.screen, w, h);
    ASSERT_NE(c.bmp, nullptr);
    c.old = SelectObject(c.mem, c.bmp);
    ASSERT_NE(c.old, nullptr);
  }

  // Reads a bitmap back as 32-bit top-down 0x00RRGGBB words.
  static std::vector<uint32_t> Read32(HDC dc, HBITMAP bmp, int w, int h) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0xDEADBEEF);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    EXPECT_EQ(GetDIBits(dc, bmp, 0, h, px.data(), &bi, DIB_RGB_COLORS), h);
    return px;
  }
};

}  // namespace gditest
