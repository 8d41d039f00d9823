// The capture library's log hook. The library has no access to the host, so
// every message goes through one process-wide function pointer that the
// module sets; while it is null, messages are dropped.
#pragma once

#include "winlayer/wintypes.h"

namespace screen_capture_lib {

// Wide printf format (%d and %u take 32-bit integers); the result is not read.
typedef int (*SC_LOG_FUNC)(const WCHAR* fmt, ...);

// Replaces the log function (null turns logging off).
void SC_SetLogFunc(SC_LOG_FUNC pfn);

// The current log function, or null.
SC_LOG_FUNC SC_GetLogFunc();

}  // namespace screen_capture_lib

// SC_LOG(u"CScrSource::Start,Width = %d,Height = %d.\n", cx, cy);
// Arguments are evaluated only when a log function is set.
#define SC_LOG(...)                                                                 \
  do {                                                                              \
    ::screen_capture_lib::SC_LOG_FUNC scLogFunc_ = ::screen_capture_lib::SC_GetLogFunc(); \
    if (scLogFunc_) scLogFunc_(__VA_ARGS__);                                        \
  } while (0)
