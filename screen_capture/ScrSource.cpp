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
// The grown record's: 4:2:0 needs even sizes, nothing more.
constexpr int32_t kMinSizeEx = 2;
// Largest rate denominator of the grown record (NTSC's is 1001); it bounds
// the deadline arithmetic.
constexpr int32_t kMaxRateDen = 10000;
constexpr uint64_t kUnitsPerSecond = 10000000;
// Length of a pacing window.
constexpr DWORD kPacingWindowMs = 15000;
// A window walk longer than this is taken to be cycling (a Z-order changing
// under the walk) and ends.
constexpr int kMaxWalk = 65536;
// Walks of the Z-order for one mask: the first, and again from the top when
// a window went away under it.
constexpr int kMaxWalks = 4;

// The stored 32-bit value is zero-extended, not sign-extended: on a 64-bit build -2 becomes
// 0x00000000FFFFFFFE.
HWND ToHwnd(int32_t h) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(h))); }

// Callers ignore the result and rely on the zeros left after a failure: the upper bounds in
// AdjustParam then bring the frame size down to 0.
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

// A null region means that nothing has been added yet. GetMaskRegion relies on this to tell
// whether it has met a window of the wanted process.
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

// The event is manual-reset, so a stop request stays set until StartCapture clears it and isn't
// lost if it comes before the thread first waits.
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

// The capture loop waits on the exit event, so it has to be stopped before the handle is closed.
CScrSource::~CScrSource() {
  StopCapture();
  if (m_hExitEvent) CloseHandle(m_hExitEvent);
}

bool CScrSource::ClipToScreen(RECT& rc) {
  LONG w = 0, h = 0;
  CurrentMode(w, h);
  // Touching edges don't count as meeting the screen. On a 1920-wide screen a rectangle from 1920
  // to 2000 is refused, while one from -100 to 300 becomes 0 to 300.
  if (rc.left >= w || rc.right <= 0 || rc.top >= h || rc.bottom <= 0) return false;
  rc.left = std::max<LONG>(rc.left, 0);
  rc.top = std::max<LONG>(rc.top, 0);
  rc.right = std::min<LONG>(rc.right, w);
  rc.bottom = std::min<LONG>(rc.bottom, h);
  return true;
}

// A rectangle comes in the host's logical coordinates; the capture works in
// the screen's own pixels.
void CScrSource::ScaleRectangle() {
  if (m_param.bFullScreen) return;
  const double factor = GetDpiScale();
  m_param.nLeft = ScaleCoord(m_param.nLeft, factor);
  m_param.nTop = ScaleCoord(m_param.nTop, factor);
  m_param.nWidth = ScaleCoord(m_param.nWidth, factor);
  m_param.nHeight = ScaleCoord(m_param.nHeight, factor);
}

int CScrSource::SetParam(const SC_PARAM* pParam) {
  if (!pParam) return 0;
  if (!m_bGrown && std::memcmp(pParam, &m_param, sizeof(SC_PARAM)) == 0) return 1;
  const bool wasRunning = m_pCapture != nullptr;
  if (wasRunning) StopCapture();
  m_bGrown = false;
  m_param = *pParam;
  ScaleRectangle();
  if (wasRunning) return StartCapture(m_pfnCallback, m_pContext);
  return 1;
}

bool CScrSource::ValidateParamEx(const SC_PARAM_EX* pParam) {
  if (!pParam) return false;
  if (pParam->cbSize != sizeof(SC_PARAM_EX)) {
    SC_LOG(u"Refused capture parameters,cbSize = %u.\n", static_cast<unsigned>(pParam->cbSize));
    return false;
  }
  const SC_PARAM& p = pParam->param;
  const int64_t den = pParam->nFrameRateDen == 0 ? 1 : pParam->nFrameRateDen;
  if (den < 0 || den > kMaxRateDen || p.nFrameRate < den || p.nFrameRate > SC_MAX_FRAME_RATE_EX * den) {
    SC_LOG(u"Refused capture parameters,framerate = %d/%d.\n", p.nFrameRate, static_cast<int>(den));
    return false;
  }
  if (pParam->bHideCursor != 0 && pParam->bHideCursor != 1) {
    SC_LOG(u"Refused capture parameters,hidecursor = %d.\n", pParam->bHideCursor);
    return false;
  }
  if (pParam->nBitCount != 0 && pParam->nBitCount != 24 && pParam->nBitCount != 32) {
    SC_LOG(u"Refused capture parameters,bitcount = %d.\n", pParam->nBitCount);
    return false;
  }
  if (p.bFullScreen) return true;
  const bool bFollow = p.hWnd && (p.nWidth == 0 || p.nHeight == 0) && IsWindow(ToHwnd(p.hWnd));
  if (bFollow && p.nWidth >= 0 && p.nHeight >= 0) return true;
  // An exact rectangle must lie wholly on the screen, in display pixels.
  LONG w = 0, h = 0;
  CurrentMode(w, h);
  const double factor = GetDpiScale();
  const int64_t left = ScaleCoord(p.nLeft, factor), top = ScaleCoord(p.nTop, factor);
  const int64_t width = ScaleCoord(p.nWidth, factor), height = ScaleCoord(p.nHeight, factor);
  if (p.nWidth <= 0 || p.nHeight <= 0 || left < 0 || top < 0 || left + width > w || top + height > h) {
    SC_LOG(u"Refused capture parameters,left = %d,top = %d,width = %d,height = %d,screen width = %d,screen height = "
           u"%d.\n",
           p.nLeft, p.nTop, p.nWidth, p.nHeight, static_cast<int>(w), static_cast<int>(h));
    return false;
  }
  return true;
}

int CScrSource::SetParamEx(const SC_PARAM_EX* pParam) {
  if (!ValidateParamEx(pParam)) return 0;
  const int32_t den = pParam->nFrameRateDen == 0 ? 1 : pParam->nFrameRateDen;
  const int32_t bits = pParam->nBitCount == 0 ? 24 : pParam->nBitCount;
  if (m_bGrown && std::memcmp(&pParam->param, &m_param, sizeof(SC_PARAM)) == 0 && den == m_nFrameRateDen &&
      pParam->bHideCursor == m_bHideCursor && bits == m_nBitCount)
    return 1;
  const bool wasRunning = m_pCapture != nullptr;
  if (wasRunning) StopCapture();
  m_bGrown = true;
  m_nFrameRateDen = den;
  m_bHideCursor = pParam->bHideCursor;
  m_nBitCount = bits;
  m_param = pParam->param;
  ScaleRectangle();
  if (wasRunning) return StartCaptureEx(m_pfnCallbackEx, m_pContext);
  return 1;
}

uint64_t CScrSource::Deadline(uint64_t start, uint64_t n) const {
  // n frames last n * den / num seconds; split so that no product overflows.
  const uint64_t num = static_cast<uint64_t>(m_param.nFrameRate), den = static_cast<uint64_t>(m_nFrameRateDen);
  return start + (n / num) * den * kUnitsPerSecond + (n % num) * den * kUnitsPerSecond / num;
}

void CScrSource::AdjustParam() {
  if (!m_bGrown) m_param.nFrameRate = std::clamp(m_param.nFrameRate, 1, kMaxFrameRate);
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
  const int32_t nMin = m_bGrown ? kMinSizeEx : kMinSize;
  const int32_t nStep = m_bGrown ? 2 : 8;
  m_param.nWidth = std::min<int32_t>(std::max<int32_t>(m_param.nWidth, nMin), w);
  m_param.nHeight = std::min<int32_t>(std::max<int32_t>(m_param.nHeight, nMin), h);
  m_param.nWidth = m_param.nWidth / nStep * nStep;
  m_param.nHeight = m_param.nHeight / nStep * nStep;
}

int CScrSource::StartCapture(SC_FRAME_CALLBACK pfnCallback, void* pContext) {
  // A grown record's frames carry their times: only the grown start has a callback for them.
  if (!pfnCallback || m_bGrown) return 0;
  if (m_pCapture) StopCapture();
  m_pfnCallback = pfnCallback;
  m_pContext = pContext;
  return StartSource();
}

int CScrSource::StartCaptureEx(SC_FRAME_CALLBACK_EX pfnCallback, void* pContext) {
  if (!pfnCallback || !m_bGrown) return 0;
  if (m_pCapture) StopCapture();
  m_pfnCallbackEx = pfnCallback;
  m_pContext = pContext;
  return StartSource();
}

int CScrSource::StartSource() {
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
  // The grown record's pixel format and cursor switch are GDI's; the mirror
  // driver keeps serving today's record.
  if (!m_bGrown && CheckVideoDriver()) {
    StartVideoDriver();
    SC_LOG(u"Succeed to CheckVideoDriver,so use driver screen capture.\n");
    m_pCapture.reset(CreateVncDriverScreenCapture());
    if (!m_pCapture || !m_pCapture->Init(m_param.nWidth, m_param.nHeight)) {
      SC_LOG(u"Failed to init driver screen capture,width = %d,height = %d.\n", m_param.nWidth, m_param.nHeight);
      if (m_pCapture) m_pCapture->Uninit();
      m_pCapture.reset();
    }
  }
  m_bLayerRead = false;
  m_lastMasks.clear();
  m_u64LastSerial = 0;
  if (!m_pCapture) {
    SC_LOG(u"Use GDI screen capture.\n");
    auto pGdi = std::make_unique<CGDIScreenCapture>();
    if (m_bGrown) pGdi->SetCaptureOptions(m_nBitCount, m_bHideCursor == 0);
    m_pCapture = std::move(pGdi);
    if (!m_pCapture->Init(m_param.nWidth, m_param.nHeight)) {
      SC_LOG(u"Failed to init GDI screen capture,width = %d,height = %d.\n", m_param.nWidth, m_param.nHeight);
      m_pCapture->Uninit();
      m_pCapture.reset();
    }
    m_bLayerRead = m_pCapture != nullptr;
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
  if (m_bGrown) {
    m_dwSkipped = 0;
    if (!m_hTimer) m_hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (!m_hTimer) {
      SC_LOG(u"Failed to create capture timer,Error = %d.\n", static_cast<int>(GetLastError()));
      StopCapture();
      return 0;
    }
  }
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
  if (m_hTimer) {
    CloseHandle(m_hTimer);
    m_hTimer = nullptr;
  }
  StopVideoDriver();
}

// The lock covers only the lookup. The pointer belongs to the back-end and is dead after the next
// StopCapture.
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
  if (m_bGrown) {
    RunDeadlines();
  } else {
    BeginPacingWindow();
    // Anything but a time-out (the exit event, or a wait that can't be made)
    // ends the loop, so a broken event can't spin it; the stop flag, set
    // before the events, ends it even when signalling them failed.
    while (WaitForStop(0) != 0 && WaitForSingleObject(m_hExitEvent, 10) == WAIT_TIMEOUT) CaptureFrame();
  }
  CoUninitialize();
  return 0;
}

void CScrSource::RunDeadlines() {
  if (!m_pCapture || !m_pFrameBuffer || !m_hTimer) return;
  const HANDLE handles[2] = {m_hExitEvent, m_hTimer};
  const uint64_t start = SC_GetCaptureClock();
  // A frame read more than half a period after its deadline would sit nearer
  // the next one: such deadlines are skipped, not taken late.
  const uint64_t slack = Deadline(0, 1) / 2;
  const uint64_t num = static_cast<uint64_t>(m_param.nFrameRate);
  const uint64_t unit = static_cast<uint64_t>(m_nFrameRateDen) * kUnitsPerSecond;
  DWORD dwDelivered = 0;
  uint64_t n = 0;
  for (;;) {
    const uint64_t now = SC_GetCaptureClock();
    if (now > Deadline(start, n) + slack) {
      // Late (a slow frame, a busy machine): on to the latest deadline passed
      // if it is still within the slack, else the first one ahead.
      const uint64_t elapsed = now - start;
      uint64_t k = elapsed / unit * num + elapsed % unit * num / unit;
      while (k > n && Deadline(start, k) > now) --k;
      while (Deadline(start, k + 1) <= now) ++k;
      if (now > Deadline(start, k) + slack) ++k;
      m_dwSkipped += static_cast<DWORD>(k - n);
      n = k;
    }
    const uint64_t deadline = Deadline(start, n);
    if (now < deadline) {
      LARGE_INTEGER due;
      due.QuadPart = -static_cast<LONGLONG>(deadline - now);
      if (!SetWaitableTimer(m_hTimer, &due, 0, nullptr, nullptr, FALSE)) {
        SC_LOG(u"Failed to set capture timer,Error = %d.\n", static_cast<int>(GetLastError()));
        break;
      }
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
      continue;  // woken late, the deadline may be past its slack
    }
    // The stop flag as well as the event: a failed signal must not keep the
    // thread (and the stop waiting for it) going.
    if (WaitForStop(0) == 0 || WaitForSingleObject(m_hExitEvent, 0) != WAIT_TIMEOUT) break;
    SC_FRAME_INFO info{};
    info.cbSize = sizeof(SC_FRAME_INFO);
    info.dwSkipped = m_dwSkipped.load();
    info.u64Deadline = deadline;
    if (TakeFrame(static_cast<DWORD>(n), &info) > 0) ++dwDelivered;
    ++n;
  }
  SC_LOG(u"Stopped deadline capture,frames = %u,skipped = %u.\n", static_cast<unsigned>(dwDelivered),
         static_cast<unsigned>(m_dwSkipped.load()));
}

void CScrSource::CaptureFrame() {
  if (!m_pCapture || !m_pFrameBuffer) return;
  const DWORD now = timeGetTime();
  if (now == m_dwWindowStart) return;
  const DWORD elapsed = now - m_dwWindowStart;
  const double rate = (static_cast<double>(m_nFrameCount) + 1.0) * 1000.0 / static_cast<double>(elapsed);
  if (rate >= m_param.nFrameRate) return;
  if (TakeFrame(m_nFrameCount, nullptr) < 0) return;
  ++m_nFrameCount;
  if (now - m_dwWindowStart >= kPacingWindowMs) {
    m_dwWindowStart = now;
    m_nFrameCount = 0;
  }
}

int CScrSource::TakeFrame(DWORD dwIndex, SC_FRAME_INFO* pInfo) {
  if (m_param.hWnd && m_bFollowWindow == 1) {
    const HWND hWnd = ToHwnd(m_param.hWnd);
    if (!IsWindow(hWnd)) return -1;
    RECT rc{0, 0, 0, 0};
    if (!GetWindowRect(hWnd, &rc)) return -1;  // gone since IsWindow
    ScaleRect(rc, GetDpiScale());
    if (ClipToScreen(rc)) {
      m_param.nLeft = rc.left;
      m_param.nTop = rc.top;
    } else {
      m_param.nLeft = m_param.nTop = 0;
    }
  }

  // The frame's time is the instant the read begins, whatever the callback costs.
  if (pInfo) pInfo->u64CaptureTime = SC_GetCaptureClock();
  if (!m_pCapture->Capture(m_param.nLeft, m_param.nTop, m_pFrameBuffer.get(), m_pCapture->GetFormat()->biSizeImage)) {
    SC_LOG(u"Failed to capture data,FrameIndex = %d.\n", static_cast<int>(dwIndex));
    return 0;
  }
  // What the read changed, asked right after it, before the masks go on. The
  // GDI back-end draws the cursor into its bitmap before the read: the answer
  // covers it.
  if (pInfo) {
    if (m_bLayerRead)
      winlayer::ChangedDibLines(m_pFrameBuffer.get(), &m_read);
    else
      m_read = winlayer::DibChangeInfo{};
  }
  DeliverFrame(m_pFrameBuffer.get(), m_pCapture->GetFormat()->biSizeImage, pInfo);
  return 1;
}

int CScrSource::DeliverFrame(uint8_t* buffer, uint32_t length, const SC_FRAME_INFO* pInfo) {
  const RECT rc{m_param.nLeft, m_param.nTop, AddClamped(m_param.nLeft, m_param.nWidth),
                AddClamped(m_param.nTop, m_param.nHeight)};
  std::vector<RECT> list;
  const HWND hWnd = ToHwnd(m_param.hWnd);
  if (m_param.bFullScreen && hWnd && IsWindow(hWnd)) GetWindowThreadProcessId(hWnd, &m_dwMaskProcessId);
  GetMaskRects(hWnd, m_param.bFullScreen, rc, list, m_dwMaskProcessId);
  const BITMAPINFOHEADER* pFormat = m_pCapture->GetFormat();
  m_masks.clear();
  for (RECT r : list) {
    r.left = AddClamped(r.left, -m_param.nLeft);
    r.right = AddClamped(r.right, -m_param.nLeft);
    r.top = AddClamped(r.top, -m_param.nTop);
    r.bottom = AddClamped(r.bottom, -m_param.nTop);
    FillMaskRect(buffer, r, pFormat);
    m_masks.push_back(r);
  }
  if (m_bGrown) {
    if (m_pfnCallbackEx && pInfo) {
      SC_FRAME_INFO info = *pInfo;
      DescribeChanges(info);
      m_pfnCallbackEx(buffer, static_cast<int32_t>(length), &info, m_pContext);
    }
  } else if (m_pfnCallback) {
    m_pfnCallback(buffer, static_cast<int32_t>(length), m_pContext);
  }
  return 1;
}

void CScrSource::DescribeChanges(SC_FRAME_INFO& info) {
  info.cbSize = sizeof(SC_FRAME_INFO);
  info.u64Serial = m_read.serial;
  info.u64Since = m_read.since;
  info.nChangedLines = 0;
  info.pChangedLines = nullptr;
  switch (m_read.change) {
    case winlayer::DibChange::Unknown:
      info.dwChange = SC_CHANGE_UNKNOWN;
      info.u64Since = 0;
      break;
    case winlayer::DibChange::All:
      info.dwChange = SC_CHANGE_ALL;
      break;
    case winlayer::DibChange::Lines: {
      // Compared with a read this source did not deliver last, the masks
      // painted over that picture are not known.
      if (m_read.since != m_u64LastSerial) {
        info.dwChange = SC_CHANGE_ALL;
        break;
      }
      const BITMAPINFOHEADER* pFormat = m_pCapture->GetFormat();
      MaskedLines(m_read.lines, m_lastMasks, m_masks, pFormat->biWidth, pFormat->biHeight, m_changedLines);
      info.dwChange = SC_CHANGE_LINES;
      info.nChangedLines = static_cast<uint32_t>(m_changedLines.size());
      info.pChangedLines = m_changedLines.data();
      break;
    }
  }
  m_lastMasks.swap(m_masks);
  m_u64LastSerial = m_read.serial;
}

namespace {

// Intervals [first, end) sorted by their start, those that overlap or touch
// joined into one.
template <class T, class V>
void JoinTouching(std::vector<T>& v, V T::*first, V T::*end) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return a.*first < b.*first; });
  size_t n = 0;
  for (const T& x : v) {
    if (n && x.*first <= v[n - 1].*end)
      v[n - 1].*end = std::max(v[n - 1].*end, x.*end);
    else
      v[n++] = x;
  }
  v.resize(n);
}

// The parts of row band [y0, y1) that rectangles wholly covering it paint,
// as sorted, merged column intervals within [0, width).
void BandSpans(const std::vector<RECT>& rects, LONG y0, LONG y1, LONG width, std::vector<std::pair<LONG, LONG>>& spans) {
  spans.clear();
  for (const RECT& r : rects) {
    const LONG l = std::max<LONG>(r.left, 0), rr = std::min<LONG>(r.right, width);
    if (r.top <= y0 && r.bottom >= y1 && rr > l) spans.emplace_back(l, rr);
  }
  JoinTouching(spans, &std::pair<LONG, LONG>::first, &std::pair<LONG, LONG>::second);
}

}  // namespace

void CScrSource::MaskedLines(const std::vector<winlayer::DibLines>& read, const std::vector<RECT>& before,
                             const std::vector<RECT>& now, LONG width, LONG height, std::vector<SC_LINES>& out) {
  out.clear();
  if (before.empty() && now.empty()) {
    for (const winlayer::DibLines& run : read) out.push_back({run.first, run.end});
    return;
  }
  // In rows, top-down (row y is line height - 1 - y): bands between every
  // edge of a mask or a changed run are painted and changed alike throughout.
  static thread_local std::vector<LONG> edges;
  static thread_local std::vector<std::pair<LONG, LONG>> spansBefore, spansNow;
  edges.assign({0, height});
  for (const std::vector<RECT>* pRects : {&before, &now})
    for (const RECT& r : *pRects) {
      edges.push_back(std::clamp<LONG>(r.top, 0, height));
      edges.push_back(std::clamp<LONG>(r.bottom, 0, height));
    }
  for (const winlayer::DibLines& run : read) {
    edges.push_back(std::clamp<LONG>(height - run.end, 0, height));
    edges.push_back(std::clamp<LONG>(height - run.first, 0, height));
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  for (size_t i = 0; i + 1 < edges.size(); ++i) {
    const LONG y0 = edges[i], y1 = edges[i + 1];
    BandSpans(before, y0, y1, width, spansBefore);
    BandSpans(now, y0, y1, width, spansNow);
    bool bChanged = spansBefore != spansNow;
    if (!bChanged) {
      for (const winlayer::DibLines& run : read) {
        if (y0 < height - run.end || y1 > height - run.first) continue;
        // Changed, unless one mask covers every column the change is in (a
        // run without its columns is changed).
        const LONG l = std::max<LONG>(run.left, 0), r = std::min<LONG>(run.right, width);
        bChanged = r <= l || std::none_of(spansNow.begin(), spansNow.end(), [&](const std::pair<LONG, LONG>& s) {
                     return s.first <= l && s.second >= r;
                   });
        break;
      }
    }
    if (!bChanged) continue;
    const int32_t first = height - y1, end = height - y0;
    out.push_back({first, end});
  }
  // Bands came top-down: lines ascending, with touching ones joined.
  JoinTouching(out, &SC_LINES::nFirst, &SC_LINES::nEnd);
}

void CScrSource::GetMaskRects(HWND hWnd, int bFullScreen, const RECT& rc, std::vector<RECT>& list,
                              DWORD dwLastProcessId) {
  list.clear();
  HRGN rgn = GetMaskRegion(hWnd, bFullScreen, rc, dwLastProcessId);
  if (!rgn) return;
  // The first call only asks for the size in bytes, the second fills a buffer of that size.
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
  for (int walks = 0; walks < kMaxWalks; ++walks) {
    if (own) DeleteObject(own);
    if (above) DeleteObject(above);
    own = above = nullptr;
    bool bCut = false;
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
      // A window that closed, or left the Z-order, while it was walked has
      // no next one either: that is not the bottom of the Z-order, and the
      // windows below it would go unseen (the application wholly masked).
      if (!next) bCut = GetWindow(cur, GW_HWNDLAST) != cur;
      if (next == cur) break;
      cur = next;
    }
    if (!bCut) break;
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
  // Rows are padded to 32 bits, as every bitmap's are (widths that are a
  // multiple of 8 need no padding at 8 bits and more).
  const int64_t rowLength = (width * bits + 31) / 32 * 4;
  int64_t frameEnd = rowLength * height;
  if (pFormat->biSizeImage) frameEnd = std::min<int64_t>(frameEnd, pFormat->biSizeImage);
  const int64_t offset = (height - bottom) * rowLength + bits * left / 8;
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
