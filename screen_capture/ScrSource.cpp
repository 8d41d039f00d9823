#include "screen_capture/ScrSource.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "screen_capture/GDIScreenCapture.h"
#include "screen_capture/VideoDriver.h"

namespace screen_capture_lib {

namespace {

// Most frames per second a source delivers.
constexpr int32_t kMaxFrameRate = 25;
// Smallest capture width and height.
constexpr int32_t kMinSize = 16;
// Length of a pacing window.
constexpr DWORD kPacingWindowMs = 15000;
// A window walk longer than this is taken to be cycling (a Z-order changing
// under the walk) and ends.
constexpr int kMaxWalk = 65536;

HWND ToHwnd(int32_t h) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(h))); }

bool CurrentMode(LONG& width, LONG& height) {
  DEVMODEW dm;
  std::memset(&dm, 0, sizeof(dm));
  dm.dmSize = sizeof(dm);
  if (!EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dm)) {
    width = height = 0;
    return false;
  }
  width = static_cast<LONG>(dm.dmPelsWidth);
  height = static_cast<LONG>(dm.dmPelsHeight);
  return true;
}

// Sum that stops at the ends of the 32-bit range.
LONG AddClamped(LONG a, LONG b) {
  return static_cast<LONG>(std::clamp<int64_t>(int64_t(a) + b, INT32_MIN, INT32_MAX));
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

void AddToRegion(HRGN& rgn, const RECT& rc) {
  if (!rgn) {
    rgn = CreateRectRgnIndirect(&rc);
    return;
  }
  HRGN part = CreateRectRgnIndirect(&rc);
  if (part) {
    CombineRgn(rgn, rgn, part, RGN_OR);
    DeleteObject(part);
  }
}

}  // namespace

CScrSource::CScrSource()
    : m_hExitEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_pfnCallback(nullptr),
      m_pContext(nullptr),
      m_bFollowWindow(0),
      m_param{},
      m_pCapture(),
      m_dwWindowStart(0),
      m_nFrameCount(0),
      m_pFrameBuffer() {}

CScrSource::~CScrSource() {
  StopCapture();
  if (m_hExitEvent) CloseHandle(m_hExitEvent);
}

bool CScrSource::ClipToScreen(RECT& rc) {
  LONG w = 0, h = 0;
  CurrentMode(w, h);
  if (rc.left >= w || rc.right <= 0 || rc.top >= h || rc.bottom <= 0) return false;
  rc.left = std::max<LONG>(rc.left, 0);
  rc.top = std::max<LONG>(rc.top, 0);
  rc.right = std::min<LONG>(rc.right, w);
  rc.bottom = std::min<LONG>(rc.bottom, h);
  return true;
}

int CScrSource::SetParam(const SC_PARAM* pParam) {
  if (!pParam) return 0;
  if (std::memcmp(pParam, &m_param, sizeof(SC_PARAM)) == 0) return 1;
  const bool wasRunning = m_pCapture != nullptr;
  if (wasRunning) StopCapture();
  m_param = *pParam;
  if (!m_param.bFullScreen) {
    const double factor = GetDpiScale();
    m_param.nLeft = ScaleCoord(m_param.nLeft, factor);
    m_param.nTop = ScaleCoord(m_param.nTop, factor);
    m_param.nWidth = ScaleCoord(m_param.nWidth, factor);
    m_param.nHeight = ScaleCoord(m_param.nHeight, factor);
  }
  if (wasRunning) return StartCapture(m_pfnCallback, m_pContext);
  return 1;
}

void CScrSource::AdjustParam() {
  m_param.nFrameRate = std::clamp(m_param.nFrameRate, 1, kMaxFrameRate);
  LONG w = 0, h = 0;
  CurrentMode(w, h);
  m_bFollowWindow = 0;
  const HWND hWnd = ToHwnd(m_param.hWnd);
  if ((m_param.nWidth == 0 || m_param.nHeight == 0) && m_param.hWnd && IsWindow(hWnd)) {
    if (IsIconic(hWnd)) {
      m_param.nLeft = m_param.nTop = 0;
      m_param.nWidth = w;
      m_param.nHeight = h;
    } else {
      SetForegroundWindow(hWnd);
      RECT rc{0, 0, 0, 0};
      GetWindowRect(hWnd, &rc);
      ScaleRect(rc, GetDpiScale());
      ClipToScreen(rc);
      m_param.nLeft = rc.left;
      m_param.nTop = rc.top;
      m_param.nWidth = static_cast<int32_t>(std::clamp<int64_t>(int64_t(rc.right) - rc.left, INT32_MIN, INT32_MAX));
      m_param.nHeight = static_cast<int32_t>(std::clamp<int64_t>(int64_t(rc.bottom) - rc.top, INT32_MIN, INT32_MAX));
    }
    m_bFollowWindow = 1;
  }
  m_param.nWidth = std::min<int32_t>(std::max<int32_t>(m_param.nWidth, kMinSize), w);
  m_param.nHeight = std::min<int32_t>(std::max<int32_t>(m_param.nHeight, kMinSize), h);
  m_param.nWidth = m_param.nWidth / 8 * 8;
  m_param.nHeight = m_param.nHeight / 8 * 8;
}

int CScrSource::StartCapture(SC_FRAME_CALLBACK pfnCallback, void* pContext) {
  if (!pfnCallback) return 0;
  if (m_pCapture) StopCapture();
  m_pfnCallback = pfnCallback;
  m_pContext = pContext;
  m_dwMaskProcessId = 0;
  if (m_param.bFullScreen) {
    LONG w = 0, h = 0;
    CurrentMode(w, h);
    m_param.nLeft = m_param.nTop = 0;
    m_param.nWidth = w;
    m_param.nHeight = h;
  }
  AdjustParam();

  WBASELIB::WAutoLock guard(&m_lock);
  if (CheckVideoDriver()) {
    StartVideoDriver();
    SC_LOG(u"Succeed to CheckVideoDriver,so use driver screen capture.\n");
    m_pCapture.reset(CreateVncDriverScreenCapture());
    if (!m_pCapture || !m_pCapture->Init(m_param.nWidth, m_param.nHeight)) {
      SC_LOG(u"Failed to init driver screen capture,width = %d,height = %d.\n", m_param.nWidth, m_param.nHeight);
      if (m_pCapture) m_pCapture->Uninit();
      m_pCapture.reset();
    }
  }
  if (!m_pCapture) {
    SC_LOG(u"Use GDI screen capture.\n");
    m_pCapture = std::make_unique<CGDIScreenCapture>();
    if (!m_pCapture->Init(m_param.nWidth, m_param.nHeight)) {
      SC_LOG(u"Failed to init GDI screen capture,width = %d,height = %d.\n", m_param.nWidth, m_param.nHeight);
      m_pCapture->Uninit();
      m_pCapture.reset();
    }
  }
  if (!m_pCapture) return 0;

  const BITMAPINFOHEADER* pFormat = m_pCapture->GetFormat();
  const size_t size = pFormat->biSizeImage;
  m_pFrameBuffer.reset(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!m_pFrameBuffer) {
    StopCapture();
    return 0;
  }
  std::memset(m_pFrameBuffer.get(), 0, size);
  ResetEvent(m_hExitEvent);
  // A source without its thread would never deliver a frame: report it.
  if (!Start(TRUE, nullptr)) {
    SC_LOG(u"Failed to start capture thread,Error = %d.\n", static_cast<int>(GetLastError()));
    StopCapture();
    return 0;
  }
  SC_LOG(u"Succeed to start screen capture,fourcc = %u,framerate = %d,width = %d,height = %d.\n",
         static_cast<unsigned>(pFormat->biCompression), m_param.nFrameRate, m_param.nWidth, m_param.nHeight);
  return 1;
}

void CScrSource::StopCapture() {
  if (m_hExitEvent) SetEvent(m_hExitEvent);
  Stop();
  WBASELIB::WAutoLock guard(&m_lock);
  if (m_pCapture) {
    SC_LOG(u"StopCapture.\n");
    m_pCapture->Uninit();
    m_pCapture.reset();
  }
  m_pFrameBuffer.reset();
  StopVideoDriver();
}

BITMAPINFOHEADER* CScrSource::GetFormat() {
  WBASELIB::WAutoLock guard(&m_lock);
  return m_pCapture ? m_pCapture->GetFormat() : nullptr;
}

void CScrSource::BeginPacingWindow() {
  m_dwWindowStart = timeGetTime();
  m_nFrameCount = 0;
}

DWORD CScrSource::Run() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  BeginPacingWindow();
  // Anything but a time-out (the exit event, or a wait that can't be made)
  // ends the loop, so a broken event can't spin it; the stop flag, set before
  // the events, ends it even when signalling them failed.
  while (WaitForStop(0) != 0 && WaitForSingleObject(m_hExitEvent, 10) == WAIT_TIMEOUT) CaptureFrame();
  CoUninitialize();
  return 0;
}

void CScrSource::CaptureFrame() {
  if (!m_pCapture || !m_pFrameBuffer) return;
  const DWORD now = timeGetTime();
  if (now == m_dwWindowStart) return;
  const DWORD elapsed = now - m_dwWindowStart;
  const double rate = (static_cast<double>(m_nFrameCount) + 1.0) * 1000.0 / static_cast<double>(elapsed);
  if (rate >= m_param.nFrameRate) return;

  if (m_param.hWnd && m_bFollowWindow == 1) {
    const HWND hWnd = ToHwnd(m_param.hWnd);
    if (!IsWindow(hWnd)) return;
    RECT rc{0, 0, 0, 0};
    if (!GetWindowRect(hWnd, &rc)) return;  // gone since IsWindow
    ScaleRect(rc, GetDpiScale());
    if (ClipToScreen(rc)) {
      m_param.nLeft = rc.left;
      m_param.nTop = rc.top;
    } else {
      m_param.nLeft = m_param.nTop = 0;
    }
  }

  if (m_pCapture->Capture(m_param.nLeft, m_param.nTop, m_pFrameBuffer.get(), m_pCapture->GetFormat()->biSizeImage))
    DeliverFrame(m_pFrameBuffer.get(), m_pCapture->GetFormat()->biSizeImage);
  else
    SC_LOG(u"Failed to capture data,FrameIndex = %d.\n", static_cast<int>(m_nFrameCount));
  ++m_nFrameCount;
  if (now - m_dwWindowStart >= kPacingWindowMs) {
    m_dwWindowStart = now;
    m_nFrameCount = 0;
  }
}

int CScrSource::DeliverFrame(uint8_t* buffer, uint32_t length) {
  const RECT rc{m_param.nLeft, m_param.nTop, AddClamped(m_param.nLeft, m_param.nWidth),
                AddClamped(m_param.nTop, m_param.nHeight)};
  std::vector<RECT> list;
  const HWND hWnd = ToHwnd(m_param.hWnd);
  if (m_param.bFullScreen && hWnd && IsWindow(hWnd)) GetWindowThreadProcessId(hWnd, &m_dwMaskProcessId);
  GetMaskRects(hWnd, m_param.bFullScreen, rc, list, m_dwMaskProcessId);
  const BITMAPINFOHEADER* pFormat = m_pCapture->GetFormat();
  for (RECT r : list) {
    r.left = AddClamped(r.left, -m_param.nLeft);
    r.right = AddClamped(r.right, -m_param.nLeft);
    r.top = AddClamped(r.top, -m_param.nTop);
    r.bottom = AddClamped(r.bottom, -m_param.nTop);
    FillMaskRect(buffer, r, pFormat);
  }
  if (m_pfnCallback) m_pfnCallback(buffer, static_cast<int32_t>(length), m_pContext);
  return 1;
}

void CScrSource::GetMaskRects(HWND hWnd, int bFullScreen, const RECT& rc, std::vector<RECT>& list,
                              DWORD dwLastProcessId) {
  list.clear();
  HRGN rgn = GetMaskRegion(hWnd, bFullScreen, rc, dwLastProcessId);
  if (!rgn) return;
  const DWORD size = GetRegionData(rgn, 0, nullptr);
  if (size >= sizeof(RGNDATAHEADER)) {
    std::vector<uint8_t> data(size);
    RGNDATA* pData = reinterpret_cast<RGNDATA*>(data.data());
    if (GetRegionData(rgn, size, pData)) {
      // Never more rectangles than the buffer holds.
      const size_t count = std::min<size_t>(pData->rdh.nCount, (size - sizeof(RGNDATAHEADER)) / sizeof(RECT));
      list.resize(count);
      if (count) std::memcpy(list.data(), pData->Buffer, count * sizeof(RECT));
    }
  }
  DeleteObject(rgn);
}

HRGN CScrSource::GetMaskRegion(HWND hWnd, int bFullScreen, const RECT& rc, DWORD dwLastProcessId) {
  RECT clipped = rc;
  ClipToScreen(clipped);
  if (!bFullScreen || !hWnd) {
    if (SameRect(clipped, rc)) return nullptr;
    HRGN rgn = CreateRectRgnIndirect(&rc);
    HRGN on = CreateRectRgnIndirect(&clipped);
    if (rgn && on) CombineRgn(rgn, rgn, on, RGN_DIFF);
    if (on) DeleteObject(on);
    return rgn;
  }

  // A closed window must not unmask the desktop: the walk goes on with the
  // application as last seen, and finds nothing of it when it has gone too.
  const bool bKnown = IsWindow(hWnd) || dwLastProcessId != 0;
  DWORD dwProcessId = dwLastProcessId;
  if (IsWindow(hWnd)) GetWindowThreadProcessId(hWnd, &dwProcessId);
  HRGN own = nullptr, above = nullptr;
  WCHAR szClass[256];
  HWND cur = GetWindow(GetDesktopWindow(), GW_CHILD);
  for (int walked = 0; cur && walked < kMaxWalk; ++walked) {
    RECT wr{0, 0, 0, 0};
    szClass[0] = 0;
    if (IsWindowVisible(cur) && !IsIconic(cur) && GetWindowRect(cur, &wr)) {
      GetClassNameW(cur, szClass, 256);
      if (wr.right > wr.left && wr.bottom > wr.top && lstrcmpW(szClass, u"Progman") != 0 &&
          lstrcmpW(szClass, u"Shell_TrayWnd") != 0) {
        ScaleRect(wr, GetDpiScale());
        DWORD dwPid = 0;
        GetWindowThreadProcessId(cur, &dwPid);
        if (bKnown && dwPid == dwProcessId)
          AddToRegion(own, wr);
        else if (!own)
          AddToRegion(above, wr);
      }
    }
    HWND next = GetWindow(cur, GW_HWNDNEXT);
    if (next == cur) break;
    cur = next;
  }

  HRGN result = CreateRectRgnIndirect(&rc);
  if (own) {
    HRGN screen = CreateRectRgnIndirect(&clipped);
    if (screen) {
      CombineRgn(own, own, screen, RGN_AND);
      if (above) CombineRgn(above, above, screen, RGN_AND);
      DeleteObject(screen);
    }
    if (result) {
      CombineRgn(result, result, own, RGN_DIFF);
      if (above) CombineRgn(result, result, above, RGN_OR);
    }
    DeleteObject(own);
  }
  if (above) DeleteObject(above);
  return result;
}

void CScrSource::FillMaskRect(uint8_t* buffer, const RECT& rcIn, const BITMAPINFOHEADER* pFormat) {
  if (!buffer || !pFormat || pFormat->biWidth <= 0 || pFormat->biHeight <= 0) return;
  const int64_t bits = pFormat->biBitCount;
  const int64_t width = pFormat->biWidth, height = pFormat->biHeight;
  // Only the part inside the frame is painted.
  const int64_t left = std::max<int64_t>(rcIn.left, 0), top = std::max<int64_t>(rcIn.top, 0);
  const int64_t right = std::min<int64_t>(rcIn.right, width), bottom = std::min<int64_t>(rcIn.bottom, height);
  const int64_t w = right - left, h = bottom - top;
  if (w <= 0 || h <= 0) return;
  const int64_t rowLength = width * bits / 8;
  int64_t frameEnd = rowLength * height;
  if (pFormat->biSizeImage) frameEnd = std::min<int64_t>(frameEnd, pFormat->biSizeImage);
  const int64_t offset = bits * (left + (height - bottom) * width) / 8;
  uint8_t* first = buffer + offset;

  switch (bits) {
    case 8:
      for (int64_t row = 0; row < h; ++row)
        if (offset + row * rowLength + w <= frameEnd) std::memset(first + row * rowLength, 0x33, static_cast<size_t>(w));
      break;
    case 24:
      for (int64_t row = 0; row < h; ++row) {
        if (offset + row * rowLength + w * 3 > frameEnd) break;
        uint8_t* p = first + row * rowLength;
        for (int64_t i = 0; i < w; ++i, p += 3) {
          p[0] = 0xA5;
          p[1] = 0x6E;
          p[2] = 0x3A;
        }
      }
      break;
    case 32: {
      const uint32_t colour = 0x003A6EA5;
      for (int64_t row = 0; row < h; ++row) {
        if (offset + row * rowLength + w * 4 > frameEnd) break;
        uint8_t* p = first + row * rowLength;
        for (int64_t i = 0; i < w; ++i) std::memcpy(p + i * 4, &colour, 4);
      }
      break;
    }
    default: {
      if (offset >= frameEnd) break;
      const int64_t n = std::min<int64_t>(h * rowLength, frameEnd - offset);
      std::memset(first, 0, static_cast<size_t>(n));
      break;
    }
  }
}

}  // namespace screen_capture_lib
