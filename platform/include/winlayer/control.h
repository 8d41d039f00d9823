// The platform layer's control face: what the real system would decide
// (clock, version, exports, display, registry, drive root, faults).
// Tests and the host use it; module code never does.
#pragma once

#if __has_include("winlayer/kernel_control.h")
#include "winlayer/kernel_control.h"
#endif
#if __has_include("winlayer/display_control.h")
#include "winlayer/display_control.h"
#endif
#if __has_include("winlayer/mirror_control.h")
#include "winlayer/mirror_control.h"
#endif
