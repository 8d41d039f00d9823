// The GDI capture back-end: the screen copied into a memory bitmap, the
// cursor drawn into it, the pixels read out as a 24-bit bottom-up bitmap.
#pragma once

#include "screen_capture/ScreenCapture.h"
#include "windows.h"

namespace screen_capture_lib {

class CGDIScreenCapture : public IScreenCapture {
 public:
  CGDIScreenCapture();
  int Init(int32_t nWidth, int32_t nHeight) override;
  int Capture(int32_t x, int32_t y, uint8_t* buffer, uint32_t length) override;
  void Uninit() override;
  BITMAPINFOHEADER* GetFormat() override;
  ~CGDIScreenCapture() override;
  // Before Init: 24 (the default) or 32 bits a pixel, and whether the cursor
  // is drawn (it is by default).
  void SetCaptureOptions(int nBitCount, bool bDrawCursor);

  CGDIScreenCapture(const CGDIScreenCapture&) = delete;
  CGDIScreenCapture& operator=(const CGDIScreenCapture&) = delete;

 private:
  void DrawCursor(int32_t x, int32_t y);

  HDC m_hScreenDC;
  HDC m_hMemDC;
  HBITMAP m_hBitmap;
  HGDIOBJ m_hOldBitmap;
  int m_nWidth;
  int m_nHeight;
  alignas(8) BYTE m_bmi[2048];
  HCURSOR m_hLastCursor;
  ICONINFO m_iconInfo;
  int m_bCaptureBlt;
  int m_nBitCount = 24;
  bool m_bDrawCursor = true;
};

// Cursor position scale: the display scale factor on Windows 8 and later,
// 1.0 on earlier systems.
double GetCursorScale();

}  // namespace screen_capture_lib
