// The library's entry points; each accepts a null handle.
#include <new>

#include "screen_capture/ScrSource.h"

namespace screen_capture_lib {

namespace {
// The cast checks nothing: the handle must come from SC_Create and not yet have been destroyed.
CScrSource* Source(SC_HANDLE h) { return static_cast<CScrSource*>(h); }
}  // namespace

// Null means either that memory ran out or that the new source reported itself invalid; the caller
// can't tell which.
SC_HANDLE SC_Create() {
  CScrSource* pSource = new (std::nothrow) CScrSource();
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

void SC_Destroy(SC_HANDLE hCapture) {
  if (!hCapture) return;
  CScrSource* pSource = Source(hCapture);
  // Capture is stopped while the object is still whole. The handle must not be used after this
  // call.
  pSource->StopCapture();
  delete pSource;
}

}  // namespace screen_capture_lib
