// The screen capture library's contract: the parameter record, the frame
// callback, the back-end interface and the entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#include "screen_capture/ScLog.h"
#include "winlayer/wintypes.h"

namespace screen_capture_lib {

// Capture parameters: seven signed 32-bit fields, 28 bytes.
struct SC_PARAM {
  int32_t bFullScreen;  // whole primary screen; with a live hWnd: only that process's windows
  int32_t hWnd;         // window to follow (bFullScreen 0, nWidth or nHeight 0) or to show
  int32_t nLeft;
  int32_t nTop;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nFrameRate;   // frames per second, 1..25 after normalisation
};
static_assert(sizeof(SC_PARAM) == 28);
static_assert(offsetof(SC_PARAM, hWnd) == 4);
static_assert(offsetof(SC_PARAM, nFrameRate) == 24);

// Called on the capture thread for every frame; pData is the source's one
// frame buffer, valid only during the call; nLength is the format's biSizeImage.
typedef void (*SC_FRAME_CALLBACK)(void* pData, int32_t nLength, void* pContext);

// A capture back-end (GDI or mirror driver).
class IScreenCapture {
 public:
  // Prepare for frames of this size; nonzero on success.
  virtual int Init(int32_t nWidth, int32_t nHeight) = 0;
  // Fill `buffer` with the rectangle at (x, y) of the Init size, bottom-up in
  // the back-end's format; nonzero on success.
  virtual int Capture(int32_t x, int32_t y, uint8_t* buffer, uint32_t length) = 0;
  // Release what Init acquired; harmless after a failed Init and twice.
  virtual void Uninit() = 0;
  // The capture format; valid until the back-end is destroyed.
  virtual BITMAPINFOHEADER* GetFormat() = 0;
  virtual ~IScreenCapture() = default;
};

// Opaque capture source handle; null is "no source".
typedef void* SC_HANDLE;

// Physical display pixels per window/cursor coordinate: the clip-box width of
// a "DISPLAY" context over SM_CXVIRTUALSCREEN, 1.0 when either is missing.
double GetDpiScale();

// Multiplies by the factor in double precision and truncates toward zero;
// results beyond the 32-bit range stop at its ends.
inline int32_t ScaleCoord(int32_t v, double factor) {
  double d = v * factor;
  if (!(d > -2147483648.0)) return INT32_MIN;
  if (!(d < 2147483647.0)) return INT32_MAX;
  return static_cast<int32_t>(d);
}
inline void ScaleRect(RECT& rc, double factor) {
  rc.left = ScaleCoord(rc.left, factor);
  rc.top = ScaleCoord(rc.top, factor);
  rc.right = ScaleCoord(rc.right, factor);
  rc.bottom = ScaleCoord(rc.bottom, factor);
}

// Entry points. Each accepts a null handle: it then does nothing and yields 0/null.
SC_HANDLE SC_Create();
int SC_SetParam(SC_HANDLE hCapture, const SC_PARAM* pParam);
int SC_Start(SC_HANDLE hCapture, SC_FRAME_CALLBACK pfnCallback, void* pContext);
BITMAPINFOHEADER* SC_GetFormat(SC_HANDLE hCapture);
void SC_Stop(SC_HANDLE hCapture);
void SC_Destroy(SC_HANDLE hCapture);
// SC_SetLogFunc is declared in ScLog.h.

}  // namespace screen_capture_lib
