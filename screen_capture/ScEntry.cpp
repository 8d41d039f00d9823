// The library's entry points; each accepts a null handle.
#include <new>

#include "screen_capture/ScrSource.h"

namespace screen_capture_lib {

namespace {
// Unchecked cast: the handle must come from SC_Create and not yet have been passed to SC_Destroy.
CScrSource* Source(SC_HANDLE h) { return static_cast<CScrSource*>(h); }
}  // namespace

SC_HANDLE SC_Create() {
  CScrSource* pSource = new (std::nothrow) CScrSource();
  // An object that was allocated but reports itself invalid is deleted here, so callers see null
  // for both kinds of failure.
  if (pSource && !pSource->IsValid()) {
    delete pSource;
    return nullptr;
  }
  return pSource;
}

int SC_SetParam(SC_HANDLE hCapture, const SC_PARAM* pParam) {
  if (!hCapture) return 0;
  return Source(hCapture)->SetParam(pParam);
}

int SC_Start(SC_HANDLE hCapture, SC_FRAME_CALLBACK pfnCallback, void* pContext) {
  if (!hCapture) return 0;
  return Source(hCapture)->StartCapture(pfnCallback, pContext);
}

BITMAPINFOHEADER* SC_GetFormat(SC_HANDLE hCapture) {
  if (!hCapture) return nullptr;
  return Source(hCapture)->GetFormat();
}

void SC_Stop(SC_HANDLE hCapture) {
  if (!hCapture) return;
  Source(hCapture)->StopCapture();
}

int SC_SetParamEx(SC_HANDLE hCapture, const SC_PARAM_EX* pParam) {
  if (!hCapture) return 0;
  return Source(hCapture)->SetParamEx(pParam);
}

int SC_StartEx(SC_HANDLE hCapture, SC_FRAME_CALLBACK_EX pfnCallback, void* pContext) {
  if (!hCapture) return 0;
  return Source(hCapture)->StartCaptureEx(pfnCallback, pContext);
}

// Returns time in 100 ns units; the fallback scales milliseconds by 10000.
uint64_t SC_GetCaptureClock() {
  LARGE_INTEGER counter, frequency;
  if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
    return static_cast<uint64_t>(GetTickCount64()) * 10000u;
  const uint64_t c = static_cast<uint64_t>(counter.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
  // Whole seconds and remainder are scaled apart so the product doesn't overflow on a large
  // counter. With c = 7500000 and f = 3000000: 20000000 + 5000000 = 25000000, or 2.5 s.
  return c / f * 10000000u + c % f * 10000000u / f;
}

void SC_Destroy(SC_HANDLE hCapture) {
  if (!hCapture) return;
  CScrSource* pSource = Source(hCapture);
  // Capture is stopped before the object it uses is deleted.
  pSource->StopCapture();
  delete pSource;
}

}  // namespace screen_capture_lib
