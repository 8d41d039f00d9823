// The mirror display driver client as the capture source uses it. The client
// is process-wide: at most one source may capture through the driver at a time.
#pragma once

#include "screen_capture/ScreenCapture.h"

namespace screen_capture_lib {

// True when the mirror driver is listed among the display devices.
bool CheckVideoDriver();

// Creates the process-wide client, attaches the driver and maps its frame
// memory; false when any step fails (the client is then released).
bool StartVideoDriver();

// Detaches and releases the process-wide client; nothing when none exists.
void StopVideoDriver();

// A new mirror-driver capture back-end (CVncDriverScreenCapture), owned by
// the caller; null when it can't be created.
IScreenCapture* CreateVncDriverScreenCapture();

}  // namespace screen_capture_lib
