// The platform layer as module code sees it: the Windows-named calls.
#pragma once

#include "winlayer/wintypes.h"
#if __has_include("winlayer/kernel.h")
#include "winlayer/kernel.h"
#endif
#if __has_include("winlayer/gdi.h")
#include "winlayer/gdi.h"
#endif
