// The host's log service, logger and sinks. A module registers itself by name
// and receives a non-zero handle; each handle has a level, and an entry of a
// lower level than its module's is not created. Each entry becomes one line:
//   2026-12-22 14:20:01.123 L2 RADidido WRecordFile\ScreenRecorder:123 text
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/FrameworkInterfaces.h"

namespace host {

inline constexpr LONG kDefaultLogLevel = 2;
// Above the module's messages (all at level 2): a terminal shows the
// commands' own lines unless the user asks for the module's.
inline constexpr LONG kQuietLogLevel = kDefaultLogLevel + 1;

struct LogRecord {
  LONG level;
  std::string module;  // registered name, or "?" for an unknown handle
  std::string source;
  LONG line;
  std::u16string text;  // as the entry collected it
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const LogRecord& record, const std::string& line) = 0;
};

// Writes to a stdio stream (stderr by default), or owns a file it opened.
class StreamLogSink : public LogSink {
 public:
  explicit StreamLogSink(FILE* stream = stderr, bool bOwned = false) : m_pStream(stream), m_bOwned(bOwned) {}
  ~StreamLogSink() override;
  // Null with errno set when the file cannot be opened for appending.
  static std::unique_ptr<StreamLogSink> OpenFile(const std::string& path);
  void Write(const LogRecord& record, const std::string& line) override;

 private:
  std::mutex m_mutex;
  FILE* m_pStream;
  bool m_bOwned;
};

// Keeps every record, for tests.
class MemoryLogSink : public LogSink {
 public:
  void Write(const LogRecord& record, const std::string& line) override;
  std::vector<LogRecord> Records() const;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<LogRecord> m_records;
  std::vector<std::string> m_lines;
};

// One line as the logger writes it (without the newline); embedded line
// breaks become spaces and trailing ones are dropped.
std::string FormatLogLine(const LogRecord& record);

class HostLogService;

class HostLogger final : public FRAMEWORKSDK::IHostLogger {
 public:
  explicit HostLogger(HostLogService* pService) : m_pService(pService) {}
  LONG GetLogLevel(DWORD hModule) override;
  FRAMEWORKSDK::IHostLogEntry* CreateLogEntry(DWORD hModule, LONG level, const char* sourcePath, LONG line) override;

 private:
  HostLogService* m_pService;
};

// Owned by the host; the reference count is kept for the interface only and
// never frees the object.
class HostLogService final : public FRAMEWORKSDK::IHostLogService {
 public:
  explicit HostLogService(std::shared_ptr<LogSink> sink = std::make_shared<StreamLogSink>());

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  FRAMEWORKSDK::IHostLogger* STDMETHODCALLTYPE GetLogger() override { return &m_logger; }
  DWORD STDMETHODCALLTYPE RegisterLogModule(const char* name, DWORD a, DWORD b, DWORD c) override;
  HRESULT STDMETHODCALLTYPE UnregisterLogModule(DWORD hModule) override;

  // Level of modules registered from now on, and of those registered already.
  void SetDefaultLevel(LONG level);
  // Level of one module by name, also for later registrations of that name.
  void SetModuleLevel(const std::string& name, LONG level);
  void SetSink(std::shared_ptr<LogSink> sink);

  LONG LevelOf(DWORD hModule) const;  // an unknown handle admits nothing
  bool IsRegistered(DWORD hModule) const;
  std::vector<std::string> RegisteredModules() const;
  LONG RefCount() const { return m_cRef.load(); }

  // The logger's side: writes one finished entry.
  void Emit(DWORD hModule, LONG level, const std::string& source, LONG line, std::u16string text);

 private:
  struct ModuleInfo {
    std::string name;
    LONG level;
  };
  mutable std::mutex m_mutex;
  std::map<DWORD, ModuleInfo> m_modules;
  std::map<std::string, LONG> m_namedLevels;
  DWORD m_dwNextHandle = 1;
  LONG m_defaultLevel = kDefaultLogLevel;
  std::shared_ptr<LogSink> m_sink;
  std::atomic<LONG> m_cRef{0};
  HostLogger m_logger{this};
};

}  // namespace host
