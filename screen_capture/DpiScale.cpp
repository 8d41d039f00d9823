#include "screen_capture/ScreenCapture.h"
#include "windows.h"

namespace screen_capture_lib {

double GetDpiScale() {
  double factor = 1.0;
  int metric = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  HDC hdc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  if (hdc) {
    RECT rc{0, 0, 0, 0};
    if (metric > 0 && GetClipBox(hdc, &rc) != ERROR) {
      // Divided in single precision, as the display driver's figure is.
      // Stored through memory so an x87 build rounds to single precision too.
      volatile float f = static_cast<float>(rc.right - rc.left) / static_cast<float>(metric);
      if (f > 0) factor = static_cast<double>(f);
    }
    DeleteDC(hdc);
  }
  return factor;
}

}  // namespace screen_capture_lib
