// The capture library's log as a test sees it: every line, whole, in order.
// Install TestLog with SC_SetLogFunc.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "winlayer/wprintf.h"

namespace testsupport {

inline std::mutex g_logMutex;
inline std::vector<std::u16string> g_log;

inline int TestLog(const WCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::u16string line = winlayer::FormatWideV(fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_logMutex);
  g_log.push_back(std::move(line));
  return 0;
}

inline std::vector<std::u16string> LogLines() {
  std::lock_guard<std::mutex> g(g_logMutex);
  return g_log;
}
inline int LogCount(const std::u16string& line) {
  int n = 0;
  for (const auto& l : LogLines()) n += l == line;
  return n;
}
inline void ClearLog() {
  std::lock_guard<std::mutex> g(g_logMutex);
  g_log.clear();
}

}  // namespace testsupport
