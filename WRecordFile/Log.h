// The module's logging statement. Every diagnostic goes to the host's logger
// at level 2, tagged with its source path and line, and only when the host's
// level gate admits it; the arguments are not evaluated otherwise.
#pragma once

#include "framework/FrameworkInterfaces.h"

namespace wrecordfile {

// Module-wide link to the host (set by CreateInstance, cleared by CanUnloadNow).
extern FRAMEWORKSDK::IHostLogService* g_pHostLogService;
extern FRAMEWORKSDK::IHostLogger* g_pHostLogger;
extern DWORD g_dwLogModule;

inline constexpr LONG kLogLevel = 2;

// Scoped owner of one log entry; destroys it on every path.
class LogEntryHolder {
 public:
  explicit LogEntryHolder(FRAMEWORKSDK::IHostLogEntry* entry) : m_pEntry(entry) {}
  ~LogEntryHolder() {
    if (m_pEntry) m_pEntry->Destroy(1);
  }
  LogEntryHolder(const LogEntryHolder&) = delete;
  LogEntryHolder& operator=(const LogEntryHolder&) = delete;
  FRAMEWORKSDK::IHostLogEntry* get() const { return m_pEntry; }

 private:
  FRAMEWORKSDK::IHostLogEntry* m_pEntry;
};

inline bool LogGateOpen() {
  return g_pHostLogger != nullptr && g_dwLogModule != 0 && g_pHostLogger->GetLogLevel(g_dwLogModule) <= kLogLevel;
}

// Appends a wide printf-style message to an entry (null entries are skipped).
void LogAppend(FRAMEWORKSDK::IHostLogEntry* entry, const WCHAR* format, ...);

}  // namespace wrecordfile

// RADIDIDO_LOG("WRecordFile\\ScreenRecorder", u"PauseRecord,Pause = %d.\n", bPause);
#define RADIDIDO_LOG(srcPath, ...)                                                                       \
  do {                                                                                                   \
    if (::wrecordfile::LogGateOpen()) {                                                                  \
      ::wrecordfile::LogEntryHolder logEntry_(                                                           \
          ::wrecordfile::g_pHostLogger->CreateLogEntry(::wrecordfile::g_dwLogModule, ::wrecordfile::kLogLevel, \
                                                       srcPath, __LINE__));                              \
      ::wrecordfile::LogAppend(logEntry_.get(), __VA_ARGS__);                                            \
    }                                                                                                    \
  } while (0)
