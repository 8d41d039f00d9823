/*
 * Stores the host logging link and forwards variable arguments to the host's entry as a va_list.
 */
#include "WRecordFile/Log.h"

namespace wrecordfile {

FRAMEWORKSDK::IHostLogService* g_pHostLogService = nullptr;
FRAMEWORKSDK::IHostLogger* g_pHostLogger = nullptr;
// While this is zero, LogGateOpen stays false.
DWORD g_dwLogModule = 0;

void LogAppend(FRAMEWORKSDK::IHostLogEntry* entry, const WCHAR* format, ...) {
  if (!entry) return;
  va_list args;
  va_start(args, format);
  entry->AppendFormatV(format, args);
  va_end(args);
}

}  // namespace wrecordfile
