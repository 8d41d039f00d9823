// Stand-in mirror driver client for builds without one: no driver is ever
// found, so every source captures with GDI.
#include "screen_capture/VideoDriver.h"

namespace screen_capture_lib {

bool CheckVideoDriver() { return false; }
bool StartVideoDriver() { return false; }
void StopVideoDriver() {}
IScreenCapture* CreateVncDriverScreenCapture() { return nullptr; }

}  // namespace screen_capture_lib
