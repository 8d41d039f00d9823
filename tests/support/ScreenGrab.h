// A capture as the capture library makes it, for tests below it: the screen
// blitted into a memory bitmap, then read out with GetDIBits into one buffer
// that is kept from frame to frame, and the layer's answer of what changed.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/FrameworkInterfaces.h"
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
  // The layer's answer as a capture source hands it on with the frame (valid
  // until the next call).
  const FRAMEWORKSDK::FRAME_CHANGES* FrameChanges() {
    const winlayer::DibChangeInfo info = Changes();
    m_lines.clear();
    for (const winlayer::DibLines& l : info.lines) m_lines.push_back({l.first, l.end});
    m_changes = FRAMEWORKSDK::FRAME_CHANGES{};
    m_changes.cbSize = sizeof(m_changes);
    m_changes.dwChange = info.change == winlayer::DibChange::Lines ? FRAMEWORKSDK::FRAME_CHANGE_LINES
                         : info.change == winlayer::DibChange::All ? FRAMEWORKSDK::FRAME_CHANGE_ALL
                                                                   : FRAMEWORKSDK::FRAME_CHANGE_UNKNOWN;
    m_changes.u64Serial = info.serial;
    m_changes.u64Since = info.since;
    m_changes.nLines = static_cast<DWORD>(m_lines.size());
    m_changes.pLines = m_lines.data();
    return &m_changes;
  }

 private:
  int m_width, m_height;
  HDC m_screen = nullptr, m_memory = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_old = nullptr;
  BITMAPINFOHEADER m_header{};
  std::vector<uint8_t> m_frame;
  std::vector<FRAMEWORKSDK::FRAME_LINES> m_lines;
  FRAMEWORKSDK::FRAME_CHANGES m_changes{};
};

}  // namespace testsupport
