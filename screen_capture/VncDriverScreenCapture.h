// The mirror-driver capture back-end: copies the requested rectangle out of
// the driver's mapped frame file (top row first) into a bottom-up frame. The
// capture source attaches and maps the driver before it creates this
// back-end; the back-end draws no cursor and makes no system call per frame.
#pragma once

#include "screen_capture/ScreenCapture.h"

namespace screen_capture_lib {

class CVncDriverScreenCapture : public IScreenCapture {
 public:
  CVncDriverScreenCapture();
  int Init(int32_t nWidth, int32_t nHeight) override;
  int Capture(int32_t x, int32_t y, uint8_t* buffer, uint32_t length) override;
  void Uninit() override;
  BITMAPINFOHEADER* GetFormat() override;
  ~CVncDriverScreenCapture() override;

 private:
  int m_nWidth;
  int m_nHeight;
};

}  // namespace screen_capture_lib
