/*
 * Grabs a rectangle of the screen through GDI and returns it as bitmap pixels, with the mouse
 * pointer painted in on request. Init builds the screen DC, the memory DC with its bitmap, and the
 * header in m_bmi; Capture depends on all of them. Each frame goes from screen to memory bitmap,
 * then gets the cursor, then is read into the caller's buffer. Init leaves partial results in
 * place when it fails, and Uninit, which the destructor also runs, releases whatever exists.
 */
#include "screen_capture/GDIScreenCapture.h"

#include <cstring>

namespace screen_capture_lib {

namespace {

constexpr DWORD kCaptureBltRop = SRCCOPY | CAPTUREBLT;  // 0x40CC0020

// Compares major before minor: 6.1 gives false, 6.2 and 10.0 give true. A failed query counts as
// an earlier system, so GetCursorScale then yields 1.0.
bool IsWindows8OrLater() {
  OSVERSIONINFOEXW vi;
  std::memset(&vi, 0, sizeof(vi));
  vi.dwOSVersionInfoSize = sizeof(vi);
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&vi))) return false;
  if (vi.dwPlatformId != VER_PLATFORM_WIN32_NT) return false;
  return vi.dwMajorVersion > 6 || (vi.dwMajorVersion == 6 && vi.dwMinorVersion >= 2);
}

}  // namespace

double GetCursorScale() { return IsWindows8OrLater() ? GetDpiScale() : 1.0; }

CGDIScreenCapture::CGDIScreenCapture()
    : m_hScreenDC(nullptr),
      m_hMemDC(nullptr),
      m_hBitmap(nullptr),
      m_hOldBitmap(nullptr),
      m_nWidth(0),
      m_nHeight(0),
      m_bmi{},
      m_hLastCursor(nullptr),
      m_iconInfo{},
      m_bCaptureBlt(0) {}

CGDIScreenCapture::~CGDIScreenCapture() { Uninit(); }

void CGDIScreenCapture::SetCaptureOptions(int nBitCount, bool bDrawCursor) {
  // Any depth other than 32 falls back to 24.
  m_nBitCount = nBitCount == 32 ? 32 : 24;
  m_bDrawCursor = bDrawCursor;
}

int CGDIScreenCapture::Init(int32_t nWidth, int32_t nHeight) {
  m_nWidth = nWidth;
  m_nHeight = nHeight;
  m_hScreenDC = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  if (m_hScreenDC) m_hMemDC = CreateCompatibleDC(m_hScreenDC);
  if (!m_hScreenDC || !m_hMemDC) {
    SC_LOG(u"Failed to CreateDC,Error = %d.\n", static_cast<int>(GetLastError()));
    return 0;
  }
  m_hBitmap = CreateCompatibleBitmap(m_hScreenDC, nWidth, nHeight);
  if (!m_hBitmap) {
    SC_LOG(u"Failed to CreateCompatibleBitmap,Error = %d.\n", static_cast<int>(GetLastError()));
    return 0;
  }
  m_hOldBitmap = SelectObject(m_hMemDC, m_hBitmap);

  BITMAPINFOHEADER* bih = GetFormat();
  std::memset(bih, 0, sizeof(*bih));
  bih->biSize = sizeof(BITMAPINFOHEADER);
  bih->biWidth = nWidth;
  bih->biHeight = nHeight;
  bih->biPlanes = 1;
  bih->biBitCount = static_cast<WORD>(m_nBitCount);
  bih->biCompression = BI_RGB;
  // Rows are padded to whole 32-bit units. A 1366-pixel row at 24 bits is 32784 bits, which rounds
  // up to 1025 units or 4100 bytes, not 4098. The 64-bit width keeps the bit count from
  // overflowing.
  bih->biSizeImage = static_cast<DWORD>(((static_cast<int64_t>(nWidth) * m_nBitCount + 31) / 32) * 4 * nHeight);

  // With no pixel buffer, GetDIBits only fills in the header, so the biSizeImage that Capture
  // checks against is the one left after this call.
  if (!GetDIBits(m_hMemDC, m_hBitmap, 0, 1, nullptr, reinterpret_cast<LPBITMAPINFO>(m_bmi), DIB_RGB_COLORS)) {
    SC_LOG(u"Failed To GetDIBits,Error = %d.\n", static_cast<int>(GetLastError()));
    return 0;
  }

  OSVERSIONINFOW vi;
  std::memset(&vi, 0, sizeof(vi));
  vi.dwOSVersionInfoSize = sizeof(vi);
  // CAPTUREBLT makes the copy include layered windows. If the version query fails the flag keeps
  // its value and plain SRCCOPY is used.
  if (GetVersionExW(&vi)) m_bCaptureBlt = vi.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
  return 1;
}

int CGDIScreenCapture::Capture(int32_t x, int32_t y, uint8_t* buffer, uint32_t length) {
  if (!m_hMemDC || !m_hBitmap || !buffer) return 0;
  // The buffer reads as cleared before the copy. On success GetDIBits writes
  // every byte of the image, so only the rest needs clearing: one pass over
  // the frame saved.
  BITMAPINFOHEADER* bih = GetFormat();
  // The size test comes first because GetDIBits is not told the buffer length; it also keeps the
  // subtraction in the tail clear below from wrapping.
  if (length < bih->biSizeImage ||
      !BitBlt(m_hMemDC, 0, 0, m_nWidth, m_nHeight, m_hScreenDC, x, y, m_bCaptureBlt ? kCaptureBltRop : SRCCOPY)) {
    std::memset(buffer, 0, length);
    return 0;
  }
  if (m_bDrawCursor) DrawCursor(x, y);
  // GetDIBits writes the header it is given; the format is read by the
  // source's client while frames run, so each read gets a copy of its own.
  BITMAPINFO bmi{};
  bmi.bmiHeader = *bih;
  // A short row count clears the whole buffer, so a partly read frame is never left in it.
  const int rows = GetDIBits(m_hScreenDC, m_hBitmap, 0, static_cast<UINT>(m_nHeight), buffer, &bmi, DIB_RGB_COLORS);
  if (rows != m_nHeight)
    std::memset(buffer, 0, length);
  else
    std::memset(buffer + bih->biSizeImage, 0, length - bih->biSizeImage);
  return rows;
}

void CGDIScreenCapture::DrawCursor(int32_t x, int32_t y) {
  CURSORINFO ci;
  std::memset(&ci, 0, sizeof(ci));
  ci.cbSize = sizeof(ci);
  if (!GetCursorInfo(&ci)) {
    SC_LOG(u"Failed To GetCursorInfo,Error = %d.\n", static_cast<int>(GetLastError()));
    return;
  }
  const double scale = GetCursorScale();
  const int32_t px = ScaleCoord(ci.ptScreenPos.x, scale);
  const int32_t py = ScaleCoord(ci.ptScreenPos.y, scale);
  // 64-bit sums: a rectangle near the end of the coordinate range can't wrap.
  if (!(px >= x && px < int64_t(x) + m_nWidth && py >= y && py < int64_t(y) + m_nHeight)) return;
  if (!(ci.flags & CURSOR_SHOWING)) return;
  // The hotspot is cached per cursor handle, so GetIconInfo runs only when the shape changes.
  if (ci.hCursor != m_hLastCursor) {
    ICONINFO info{};
    if (GetIconInfo(ci.hCursor, &info)) {
      // GetIconInfo creates these bitmaps for the caller, so they must be deleted here or each
      // shape change would leak GDI objects.
      if (info.hbmColor) DeleteObject(info.hbmColor);
      if (info.hbmMask) DeleteObject(info.hbmMask);
      info.hbmColor = nullptr;
      info.hbmMask = nullptr;
      m_iconInfo = info;
      m_hLastCursor = ci.hCursor;
    } else {
      // No hotspot known: draw at the position and read the shape again next frame.
      m_iconInfo = ICONINFO{};
      m_hLastCursor = nullptr;
    }
  }
  // Converts screen to bitmap coordinates: pointer at 500, hotspot 4 and capture origin 100 draw
  // the icon at 396.
  if (!DrawIconEx(m_hMemDC, px - static_cast<int32_t>(m_iconInfo.xHotspot) - x,
                  py - static_cast<int32_t>(m_iconInfo.yHotspot) - y, ci.hCursor, 0, 0, 0, nullptr,
                  DI_NORMAL | DI_COMPAT)) {
    SC_LOG(u"Failed To DrawIconEx,Error = %d.\n", static_cast<int>(GetLastError()));
  }
}

void CGDIScreenCapture::Uninit() {
  if (m_hMemDC) {
    // A bitmap can't be deleted while selected into a DC, so the old one goes back first. Nulling
    // each handle makes a repeated call harmless.
    if (m_hOldBitmap) SelectObject(m_hMemDC, m_hOldBitmap);
    DeleteDC(m_hMemDC);
    m_hMemDC = nullptr;
    m_hOldBitmap = nullptr;
  }
  if (m_hBitmap) {
    DeleteObject(m_hBitmap);
    m_hBitmap = nullptr;
  }
  if (m_hScreenDC) {
    DeleteDC(m_hScreenDC);
    m_hScreenDC = nullptr;
  }
  m_hLastCursor = nullptr;
}

BITMAPINFOHEADER* CGDIScreenCapture::GetFormat() { return reinterpret_cast<BITMAPINFOHEADER*>(m_bmi); }

}  // namespace screen_capture_lib
