// A capture as the capture library makes it, for tests below it: the screen
// blitted into a memory bitmap, then read out with GetDIBits into one buffer
// that is kept from frame to frame.
#pragma once

#include <cstdint>
#include <vector>

#include "windows.h"
#include "winlayer/dib_changes.h"

namespace testsupport {

class CScreenGrab {
 public:
  CScreenGrab(int width, int height, int bits) : m_width(width), m_height(height) {
    m_screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    m_memory = CreateCompatibleDC(m_screen);
    m_bitmap = CreateCompatibleBitmap(m_screen, width, height);
    m_old = SelectObject(m_memory, m_bitmap);
    m_header = {sizeof(BITMAPINFOHEADER), width, height, 1, static_cast<WORD>(bits), BI_RGB, 0, 0, 0, 0, 0};
    m_frame.resize(size_t((width * bits / 8 + 3) / 4 * 4) * size_t(height));
  }
  ~CScreenGrab() {
    if (m_memory) SelectObject(m_memory, m_old);
    if (m_bitmap) DeleteObject(m_bitmap);
    if (m_memory) DeleteDC(m_memory);
    if (m_screen) DeleteDC(m_screen);
  }
  CScreenGrab(const CScreenGrab&) = delete;
  CScreenGrab& operator=(const CScreenGrab&) = delete;

  bool Ok() const { return m_screen && m_memory && m_bitmap; }

  // One frame into the kept buffer.
  bool Frame() {
    BITMAPINFO info{};
    info.bmiHeader = m_header;
    return BitBlt(m_memory, 0, 0, m_width, m_height, m_screen, 0, 0, SRCCOPY) &&
           GetDIBits(m_memory, m_bitmap, 0, static_cast<UINT>(m_height), m_frame.data(), &info, DIB_RGB_COLORS) ==
               m_height;
  }
  // What the layer says the last frame changed.
  winlayer::DibChangeInfo Changes() const {
    winlayer::DibChangeInfo info;
    winlayer::ChangedDibLines(m_frame.data(), &info);
    return info;
  }
  std::vector<uint8_t>& Bytes() { return m_frame; }

 private:
  int m_width, m_height;
  HDC m_screen = nullptr, m_memory = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_old = nullptr;
  BITMAPINFOHEADER m_header{};
  std::vector<uint8_t> m_frame;
};

}  // namespace testsupport
