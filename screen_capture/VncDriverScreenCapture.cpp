/*
 * Init records the frame size and checks that the mapped view can hold the whole screen. Capture
 * then clips the requested rectangle to the screen and copies it row by row, upside down, into the
 * caller's buffer. GetFormat writes the recorded size into the process-wide header, whose bit
 * depth sizes the copies, so Init has to come first.
 */
#include "screen_capture/VncDriverScreenCapture.h"

#include <cstring>

#include "screen_capture/VideoDriverClient.h"

namespace screen_capture_lib {

CVncDriverScreenCapture::CVncDriverScreenCapture() : m_nWidth(0), m_nHeight(0) {}

CVncDriverScreenCapture::~CVncDriverScreenCapture() {}

namespace {

// Every frame may read up to the screen's last row: the view must hold it.
bool ViewHoldsScreen(const VIDEODRIVER& driver) {
  const int64_t bits = DriverFormat()->biBitCount;
  if (g_nScreenWidth < 0 || g_nScreenHeight < 0 || !driver.m_pScreenBits) return false;
  // At 1920x1080 and 32 bits a row is 7680 bytes and the screen 8294400, so the view must be at
  // least 8350404 bytes long.
  const int64_t screen = int64_t(g_nScreenHeight) * (int64_t(g_nScreenWidth) * bits / 8);
  return static_cast<int64_t>(kDriverHeaderSize) + screen <= static_cast<int64_t>(driver.m_dwViewSize);
}

}  // namespace

int CVncDriverScreenCapture::Init(int32_t nWidth, int32_t nHeight) {
  m_nWidth = nWidth;
  m_nHeight = nHeight;
  return m_pVideoDriver && ViewHoldsScreen(*m_pVideoDriver) ? 1 : 0;
}

int CVncDriverScreenCapture::Capture(int32_t x, int32_t y, uint8_t* buffer, uint32_t length) {
  const int64_t W = g_nScreenWidth, H = g_nScreenHeight;
  const int64_t bits = DriverFormat()->biBitCount;
  if (int64_t(x) + m_nWidth < 0 || int64_t(y) + m_nHeight < 0 || x >= W || y >= H || !m_pVideoDriver) return 0;
  // Checked again on each frame, because the screen size, the depth and the view are process-wide
  // and may differ from what Init saw.
  if (!ViewHoldsScreen(*m_pVideoDriver) || !buffer || m_nWidth <= 0 || m_nHeight <= 0) return 0;
  const BYTE* pScreen = m_pVideoDriver->m_pScreenBits;
  const int64_t frameSize = bits * m_nHeight * m_nWidth / 8;
  if (static_cast<int64_t>(length) < frameSize) return 0;

  // sx and sy count the frame columns and rows that lie left of and above the screen. With y = -10
  // and a height of 100, sy is 10 and h is 90.
  int64_t w = m_nWidth, h = m_nHeight, sx = 0, sy = 0, left = x, top = y;
  if (left < 0) {
    sx = -left;
    w -= sx;
    left = 0;
  }
  if (top < 0) {
    sy = -top;
    h -= sy;
    top = 0;
  }
  if (left + w > W) w = W - left;
  if (top + h > H) h = H - top;

  // Parts of the frame outside the screen are not copied below, so they stay zero.
  std::memset(buffer, 0, length);
  const int64_t screenRow = W * bits / 8, frameRow = int64_t(m_nWidth) * bits / 8;
  const size_t copy = static_cast<size_t>(w * bits / 8);
  // Screen row 0 goes to the frame's last row: in the example above i = 0 writes row 89, and rows
  // 90 to 99, the top of the bottom-up picture, stay zero.
  for (int64_t i = 0; i < h; ++i)
    std::memcpy(buffer + (m_nHeight - 1 - i - sy) * frameRow + sx * bits / 8,
                pScreen + (top + i) * screenRow + left * bits / 8, copy);
  return 1;
}

void CVncDriverScreenCapture::Uninit() {}

BITMAPINFOHEADER* CVncDriverScreenCapture::GetFormat() {
  BITMAPINFOHEADER* pFormat = DriverFormat();
  // Called on every frame while the client reads the same process-wide
  // header: written only when it changes, so that equal values are reads.
  const DWORD dwSizeImage = static_cast<DWORD>(int64_t(pFormat->biBitCount) * m_nHeight * m_nWidth / 8);
  if (pFormat->biWidth != m_nWidth || pFormat->biHeight != m_nHeight || pFormat->biSizeImage != dwSizeImage) {
    pFormat->biWidth = m_nWidth;
    pFormat->biHeight = m_nHeight;
    pFormat->biSizeImage = dwSizeImage;
  }
  return pFormat;
}

}  // namespace screen_capture_lib
