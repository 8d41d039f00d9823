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

// The grown parameter record, for clients that ask for more than SC_PARAM
// allows: up to 120 frames a second paced on deadlines, the exact size (only
// cut to even), the cursor left out, the display's own 32-bit pixels. Handed
// in with SC_SetParamEx; a source so configured starts only with SC_StartEx.
struct SC_PARAM_EX {
  uint32_t cbSize;        // sizeof(SC_PARAM_EX); any other size is refused
  SC_PARAM param;         // nFrameRate counts frames per nFrameRateDen seconds
  int32_t nFrameRateDen;  // 0 or 1: nFrameRate frames a second; the rate must be 1..120
  int32_t bHideCursor;    // 1: the cursor is not drawn; 0: it is
  int32_t nBitCount;      // 24 (or 0): packed BGR rows; 32: BGRX, as the display holds it
};
static_assert(sizeof(SC_PARAM_EX) == 44);
static_assert(offsetof(SC_PARAM_EX, param) == 4);
static_assert(offsetof(SC_PARAM_EX, nFrameRateDen) == 32);
static_assert(offsetof(SC_PARAM_EX, bHideCursor) == 36);
static_assert(offsetof(SC_PARAM_EX, nBitCount) == 40);

// Most frames a second, and the rate's denominator bound, of the grown record.
constexpr int32_t SC_MAX_FRAME_RATE_EX = 120;

// Lines [nFirst, nEnd) of a frame in its memory order: line 0 is the first
// in memory, the bottom row of the bottom-up frame.
struct SC_LINES {
  int32_t nFirst;
  int32_t nEnd;
};
static_assert(sizeof(SC_LINES) == 8);

// How a frame differs from the one before it from the same source.
enum : uint32_t {
  SC_CHANGE_UNKNOWN = 0,  // nothing is known (the first frame, the mirror driver)
  SC_CHANGE_ALL = 1,      // read whole: take every line as changed
  SC_CHANGE_LINES = 2,    // exactly the lines listed changed; none listed: the same picture
};

// What a grown source knows of each frame. The first 24 bytes are the
// record's first form; a reader takes the fields beyond it only when cbSize
// covers them (SC_HasFrameChanges).
struct SC_FRAME_INFO {
  uint32_t cbSize;          // sizeof(SC_FRAME_INFO)
  uint32_t dwSkipped;       // deadlines passed over since the start, capture too slow
  uint64_t u64CaptureTime;  // when the pixels were read: 100-ns units of the
                            // QueryPerformanceCounter clock (SC_GetCaptureClock)
  uint64_t u64Deadline;     // the deadline this frame was taken for, same clock
  // What changed since the frame this source delivered before, with the masks
  // and the cursor it painted. A client that skipped a frame checks that
  // u64Since is the number of the frame it holds: the answer says nothing of
  // older ones.
  uint32_t dwChange;              // SC_CHANGE_*
  uint32_t nChangedLines;         // entries of pChangedLines (SC_CHANGE_LINES)
  uint64_t u64Serial;             // this frame's number; 0: none
  uint64_t u64Since;              // the number of the frame it is compared with (0 with UNKNOWN)
  const SC_LINES* pChangedLines;  // ascending, not touching; valid during the callback
};
constexpr uint32_t SC_FRAME_INFO_SIZE_V1 = 24;
static_assert(offsetof(SC_FRAME_INFO, u64CaptureTime) == 8);
static_assert(offsetof(SC_FRAME_INFO, u64Deadline) == 16);
static_assert(offsetof(SC_FRAME_INFO, dwChange) == SC_FRAME_INFO_SIZE_V1);
static_assert(offsetof(SC_FRAME_INFO, nChangedLines) == 28);
static_assert(offsetof(SC_FRAME_INFO, u64Serial) == 32);
static_assert(offsetof(SC_FRAME_INFO, u64Since) == 40);
static_assert(offsetof(SC_FRAME_INFO, pChangedLines) == 48);
static_assert(sizeof(SC_FRAME_INFO) == (sizeof(void*) == 8 ? 56 : 52));

// The record holds what changed in the frame.
inline bool SC_HasFrameChanges(const SC_FRAME_INFO* pInfo) {
  return pInfo && pInfo->cbSize >= offsetof(SC_FRAME_INFO, pChangedLines) + sizeof(pInfo->pChangedLines);
}

typedef void (*SC_FRAME_CALLBACK_EX)(void* pData, int32_t nLength, const SC_FRAME_INFO* pInfo, void* pContext);

// The clock of SC_FRAME_INFO's times, now: QueryPerformanceCounter in 100-ns units.
uint64_t SC_GetCaptureClock();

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
// The grown record: 1 when it is valid (and stored, as SC_SetParam stores);
// 0, logged in one line, for a wrong size, a rate outside 1..120, a negative
// or (without a followed window) zero size, a rectangle not wholly on the
// screen, a cursor flag other than 0 or 1 or a bit count other than 24 or 32.
int SC_SetParamEx(SC_HANDLE hCapture, const SC_PARAM_EX* pParam);
// Starts a source whose record came through SC_SetParamEx: frames on
// deadlines, each delivered with its SC_FRAME_INFO. 0 for a null callback or
// a source given no grown record.
int SC_StartEx(SC_HANDLE hCapture, SC_FRAME_CALLBACK_EX pfnCallback, void* pContext);
// SC_SetLogFunc is declared in ScLog.h.

}  // namespace screen_capture_lib
