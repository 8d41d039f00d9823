// Doubles of the host's component manager, log service, logger and entries
// that record every call the module makes, in order.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "framework/FrameworkInterfaces.h"
#include "winlayer/wprintf.h"

namespace testdoubles {

// One log is shared by all the doubles of a test, so the order of calls across different objects
// can be checked. Count compares whole strings, arguments included: GetLogLevel(7) does not match
// a call with another handle.
struct CallLog {
  std::vector<std::string> calls;
  void Add(std::string s) { calls.push_back(std::move(s)); }
  size_t Count(const std::string& s) const {
    size_t n = 0;
    for (const auto& c : calls) n += c == s;
    return n;
  }
};

// What happened to one log entry. It belongs to the logger and outlives the FakeEntry, so a test
// can still read the text and the Destroy arguments after the entry is gone.
struct EntryRecord {
  DWORD handle = 0;
  LONG level = 0;
  std::string source;
  LONG line = 0;
  std::u16string text;
  int appendFormatCalls = 0;
  int appendTextCalls = 0;
  std::vector<int> destroyArgs;
};

class FakeEntry final : public FRAMEWORKSDK::IHostLogEntry {
 public:
  explicit FakeEntry(EntryRecord* rec) : m_rec(rec) {}
  // Deletes the entry whatever bDelete says; the argument is only recorded. The private destructor
  // makes this the one way to end an entry, which must not be touched afterwards.
  void Destroy(int bDelete) override {
    m_rec->destroyArgs.push_back(bDelete);
    delete this;
  }
  void AppendFormatV(const WCHAR* format, va_list args) override {
    ++m_rec->appendFormatCalls;
    m_rec->text += winlayer::FormatWideV(format, args);
  }
  void AppendText(const WCHAR* text) override {
    ++m_rec->appendTextCalls;
    m_rec->text += text;
  }

 private:
  ~FakeEntry() = default;
  EntryRecord* m_rec;
};

class FakeLogger final : public FRAMEWORKSDK::IHostLogger {
 public:
  explicit FakeLogger(CallLog* log) : m_log(log) {}
  LONG GetLogLevel(DWORD h) override {
    m_log->Add("GetLogLevel(" + std::to_string(h) + ")");
    return level;
  }
  FRAMEWORKSDK::IHostLogEntry* CreateLogEntry(DWORD h, LONG lvl, const char* src, LONG line) override {
    m_log->Add("CreateLogEntry");
    EntryRecord rec;
    rec.handle = h;
    rec.level = lvl;
    rec.source = src ? src : "";
    rec.line = line;
    // Stored before the null case, so a refused entry still leaves its record.
    entries.push_back(std::move(rec));
    if (returnNullEntry) return nullptr;
    // Records must not move while entries point into them.
    return new FakeEntry(&entries.back());
  }
  LONG level = 2;
  bool returnNullEntry = false;
  std::vector<EntryRecord> entries;  // reserve before use

 private:
  CallLog* m_log;
};

class FakeLogService final : public FRAMEWORKSDK::IHostLogService {
 public:
  // Room for 64 records keeps them in place while entries point at them. A test that logs more
  // must reserve more beforehand.
  explicit FakeLogService(CallLog* log) : m_log(log), logger(log) { logger.entries.reserve(64); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, FRAMEWORKSDK::IID_IHostLogService) || IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<FRAMEWORKSDK::IHostLogService*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // References are counted but the object never deletes itself, since its owner is the test. A
  // balanced user brings refs back to its starting value of 0.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    m_log->Add("Release");
    return static_cast<ULONG>(--refs);
  }
  FRAMEWORKSDK::IHostLogger* STDMETHODCALLTYPE GetLogger() override {
    m_log->Add("GetLogger");
    return &logger;
  }
  DWORD STDMETHODCALLTYPE RegisterLogModule(const char* name, DWORD a, DWORD b, DWORD c) override {
    m_log->Add("RegisterLogModule(" + std::string(name) + "," + std::to_string(a) + "," + std::to_string(b) + "," +
               std::to_string(c) + ")");
    // The same handle each time, 7 unless the test changes it; it reappears in later calls, as in
    // UnregisterLogModule(7).
    return nextHandle;
  }
  HRESULT STDMETHODCALLTYPE UnregisterLogModule(DWORD h) override {
    m_log->Add("UnregisterLogModule(" + std::to_string(h) + ")");
    return S_OK;
  }
  LONG refs = 0;
  DWORD nextHandle = 7;

 private:
  CallLog* m_log;

 public:
  FakeLogger logger;
};

class FakeComponentManager final : public FRAMEWORKSDK::IComponentManager {
 public:
  FakeComponentManager(CallLog* log, FakeLogService* service) : m_log(log), m_service(service) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, FRAMEWORKSDK::IID_IHostLogService)) {
      m_log->Add("QueryInterface(IHostLogService)");
      // Without a service the query falls through to E_NOINTERFACE, which plays a host that has no
      // log service.
      if (m_service) return m_service->QueryInterface(riid, ppv);
    } else {
      m_log->Add("QueryInterface(other)");
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // No count is kept here: the returned numbers are constants, and the calls show up only in the
  // log.
  ULONG STDMETHODCALLTYPE AddRef() override {
    m_log->Add("Manager.AddRef");
    return 2;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    m_log->Add("Manager.Release");
    return 1;
  }
  HRESULT STDMETHODCALLTYPE CreateComponent(REFCLSID, REFIID, void*, void** ppv) override {
    m_log->Add("CreateComponent");
    *ppv = nullptr;
    return E_FAIL;
  }

 private:
  CallLog* m_log;
  FakeLogService* m_service;
};

}  // namespace testdoubles
