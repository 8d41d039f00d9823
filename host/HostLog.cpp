/*
 * Turns log calls from modules into lines on a sink. The logger compares an entry's level with the
 * one stored for the module's handle and returns a heap entry or null; the entry gathers UTF-16
 * text until Destroy passes it to Emit, which looks up the module's name, formats the line and
 * calls the sink. Entries and logger keep a raw pointer to the service, so it must outlive them.
 * One mutex in the service guards handles, levels and the sink pointer, while both sinks here lock
 * their own output.
 */
#include "host/HostLog.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <ctime>

#include "host/HostText.h"
#include "winlayer/wprintf.h"

namespace host {

namespace {

class HostLogEntry final : public FRAMEWORKSDK::IHostLogEntry {
 public:
  HostLogEntry(HostLogService* pService, DWORD hModule, LONG level, const char* source, LONG line)
      : m_pService(pService), m_hModule(hModule), m_level(level), m_source(source ? source : ""), m_line(line) {}

  // The entry is written when it ends; every entry comes from the heap, so it
  // is freed whatever the argument says.
  void Destroy(int /*bDelete*/) override {
    try {
      m_pService->Emit(m_hModule, m_level, m_source, m_line, std::move(m_text));
    } catch (...) {
      // Losing one line is better than throwing into the module.
    }
    delete this;
  }
  void AppendFormatV(const WCHAR* format, va_list args) override {
    if (!format) return;
    try {
      m_text += winlayer::FormatWideV(format, args);
    } catch (...) {
    }
  }
  void AppendText(const WCHAR* text) override {
    if (!text) return;
    try {
      m_text += text;
    } catch (...) {
    }
  }

 private:
  // Private, so an entry can neither live on the stack nor be deleted from outside; Destroy is the
  // one way to end it.
  ~HostLogEntry() = default;
  HostLogService* m_pService;
  DWORD m_hModule;
  LONG m_level;
  std::string m_source;
  LONG m_line;
  std::u16string m_text;
};

std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Keeps the part below one second: 1700000000123 ms since the epoch gives 123, printed as
  // ".123".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Continues at the terminator strftime wrote: the date and time take 19 characters and the
  // milliseconds 4 more, well within the 40.
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return buf;
}

}  // namespace

StreamLogSink::~StreamLogSink() {
  if (m_bOwned && m_pStream) std::fclose(m_pStream);
}

std::unique_ptr<StreamLogSink> StreamLogSink::OpenFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return nullptr;
  return std::make_unique<StreamLogSink>(f, true);
}

void StreamLogSink::Write(const LogRecord&, const std::string& line) {
  // The timestamp is taken under the lock too, so lines stand in the order of their times as long
  // as the clock isn't set back. It tells when the line was written, not when the entry was
  // created.
  std::lock_guard<std::mutex> lock(m_mutex);
  std::fprintf(m_pStream, "%s %s\n", Timestamp().c_str(), line.c_str());
  // Flushed line by line so that the last lines before a crash are not lost in the stdio buffer.
  std::fflush(m_pStream);
}

void MemoryLogSink::Write(const LogRecord& record, const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.push_back(record);
  m_lines.push_back(line);
}

std::vector<LogRecord> MemoryLogSink::Records() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

std::vector<std::string> MemoryLogSink::Lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

void MemoryLogSink::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
  m_lines.clear();
}

std::string FormatLogLine(const LogRecord& r) {
  std::string text = ToUtf8(r.text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Each break character becomes one space, after the trailing ones are gone: "a\r\nb\n" ends as
  // "a", two spaces, "b".
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  std::string line;
  line.reserve(32 + r.module.size() + r.source.size() + text.size());
  line.append("L").append(std::to_string(r.level)).append(" ").append(r.module).append(" ").append(r.source);
  line.append(":").append(std::to_string(r.line)).append(" ").append(text);
  return line;
}

LONG HostLogger::GetLogLevel(DWORD hModule) { return m_pService->LevelOf(hModule); }

FRAMEWORKSDK::IHostLogEntry* HostLogger::CreateLogEntry(DWORD hModule, LONG level, const char* sourcePath, LONG line) {
  // With a module level of 2, an entry of level 1 gets null and one of level 2 is created. Callers
  // must therefore expect null, which also stands for a failed allocation.
  if (level < m_pService->LevelOf(hModule)) return nullptr;
  try {
    return new HostLogEntry(m_pService, hModule, level, sourcePath, line);
  } catch (...) {
    return nullptr;
  }
}

HostLogService::HostLogService(std::shared_ptr<LogSink> sink) : m_sink(std::move(sink)) {}

HRESULT STDMETHODCALLTYPE HostLogService::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, FRAMEWORKSDK::IID_IHostLogService)) {
    *ppv = static_cast<FRAMEWORKSDK::IHostLogService*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE HostLogService::AddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG STDMETHODCALLTYPE HostLogService::Release() {
  LONG c = --m_cRef;
  return c > 0 ? static_cast<ULONG>(c) : 0u;
}

DWORD STDMETHODCALLTYPE HostLogService::RegisterLogModule(const char* name, DWORD, DWORD, DWORD) {
  if (!name || !*name) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Handle 0 means refused. The counter starts at 1 and wraps to 0 after the largest DWORD; the
  // check comes before the increment, so it stays there and no handle is ever given out twice.
  if (m_dwNextHandle == 0) return 0;  // handles exhausted
  DWORD h = m_dwNextHandle++;
  auto named = m_namedLevels.find(name);
  // A level set by name wins over the default, even if it was set before the module registered.
  // Registering a name again yields a second, independent handle.
  m_modules[h] = ModuleInfo{name, named != m_namedLevels.end() ? named->second : m_defaultLevel};
  return h;
}

HRESULT STDMETHODCALLTYPE HostLogService::UnregisterLogModule(DWORD hModule) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_modules.erase(hModule) ? S_OK : E_INVALIDARG;
}

void HostLogService::SetDefaultLevel(LONG level) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_defaultLevel = level;
  // Modules whose level was set by name keep it; only the others follow the new default.
  for (auto& [h, info] : m_modules)
    if (!m_namedLevels.count(info.name)) info.level = level;
}

void HostLogService::SetModuleLevel(const std::string& name, LONG level) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_namedLevels[name] = level;
  // Walks all handles because several may share the name.
  for (auto& [h, info] : m_modules)
    if (info.name == name) info.level = level;
}

void HostLogService::SetSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sink = std::move(sink);
}

LONG HostLogService::LevelOf(DWORD hModule) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_modules.find(hModule);
  // The largest LONG as threshold makes CreateLogEntry turn down every lower level for an
  // unregistered handle.
  return it == m_modules.end() ? std::numeric_limits<LONG>::max() : it->second.level;
}

bool HostLogService::IsRegistered(DWORD hModule) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_modules.count(hModule) != 0;
}

std::vector<std::string> HostLogService::RegisteredModules() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  for (const auto& [h, info] : m_modules) names.push_back(info.name);
  return names;
}

void HostLogService::Emit(DWORD hModule, LONG level, const std::string& source, LONG line, std::u16string text) {
  std::shared_ptr<LogSink> sink;
  LogRecord record{level, "?", source, line, std::move(text)};
  {
    // Only the lookup runs under the lock. The sink is written afterwards through its own shared
    // pointer, so slow output doesn't block other threads' level checks, a sink may call back into
    // the service, and SetSink can't destroy one in use. A module unregistered while its entry was
    // open is logged as "?".
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_modules.find(hModule);
    if (it != m_modules.end()) record.module = it->second.name;
    sink = m_sink;
  }
  if (sink) sink->Write(record, FormatLogLine(record));
}

}  // namespace host
