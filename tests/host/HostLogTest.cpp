/*
 * Checks the path of a log message from a registered module to a sink. Registering a name yields a
 * handle, and the logger uses that handle to find the module's level and decide whether an entry
 * is created at all. Text is then appended piece by piece, and nothing reaches the sink until
 * Destroy ends the entry. Levels belong to module names and fall back to a shared default. A
 * memory sink shows the records and lines; a file sink shows the timestamped form.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <cstdio>
#include <fstream>

#include "TextMatch.h"
#include "host/HostLog.h"

using namespace host;

namespace {

// AppendFormatV takes a va_list, so this wraps it for calls with plain arguments. A null format is
// passed on as it is, which one test uses.
void AppendF(FRAMEWORKSDK::IHostLogEntry* e, const WCHAR* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  e->AppendFormatV(fmt, args);
  va_end(args);
}

// Zero is the failure value of a registration, so no real handle may have it. A null or empty name
// gets zero and leaves no trace in the list of modules. A handle ends with its first
// unregistration; the second is refused.
TEST(HostLogService, HandlesAreNonZeroAndDistinct) {
  HostLogService service(std::make_shared<MemoryLogSink>());
  DWORD a = service.RegisterLogModule("RADidido", 1, 2, 0);
  DWORD b = service.RegisterLogModule("Other", 1, 2, 0);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(service.RegisterLogModule(nullptr, 1, 2, 0), 0u);
  EXPECT_EQ(service.RegisterLogModule("", 1, 2, 0), 0u);
  EXPECT_EQ(service.RegisteredModules(), (std::vector<std::string>{"RADidido", "Other"}));
  EXPECT_EQ(service.UnregisterLogModule(a), S_OK);
  EXPECT_EQ(service.UnregisterLogModule(a), E_INVALIDARG);
  EXPECT_FALSE(service.IsRegistered(a));
  EXPECT_EQ(service.GetLogger()->GetLogLevel(a), std::numeric_limits<LONG>::max()) << "an unregistered handle must admit nothing";
  EXPECT_EQ(service.GetLogger()->CreateLogEntry(a, 2, "x", 1), nullptr);
}

TEST(HostLogService, LevelsPerModule) {
  HostLogService service(std::make_shared<MemoryLogSink>());
  FRAMEWORKSDK::IHostLogger* logger = service.GetLogger();
  DWORD a = service.RegisterLogModule("RADidido", 1, 2, 0);
  DWORD b = service.RegisterLogModule("Other", 1, 2, 0);
  EXPECT_EQ(logger->GetLogLevel(a), kDefaultLogLevel);
  service.SetDefaultLevel(3);
  EXPECT_EQ(logger->GetLogLevel(a), 3);
  EXPECT_EQ(logger->GetLogLevel(b), 3);
  // The level is set by name and not by handle. It covers the module registered now and a later
  // registration of the same name, which starts at -1 although the default is 5 by then.
  service.SetModuleLevel("RADidido", -1);
  EXPECT_EQ(logger->GetLogLevel(a), -1);
  EXPECT_EQ(logger->GetLogLevel(b), 3);
  service.SetDefaultLevel(5);
  EXPECT_EQ(logger->GetLogLevel(a), -1) << "a module's own level outlives default changes";
  DWORD c = service.RegisterLogModule("RADidido", 1, 2, 0);
  EXPECT_EQ(logger->GetLogLevel(c), -1);
  EXPECT_EQ(logger->GetLogLevel(service.RegisterLogModule("New", 0, 0, 0)), 5);
}

TEST(HostLogService, QueryInterfaceAndCount) {
  HostLogService service(std::make_shared<MemoryLogSink>());
  void* pv = nullptr;
  EXPECT_EQ(service.QueryInterface(FRAMEWORKSDK::IID_IHostLogService, &pv), S_OK);
  EXPECT_EQ(pv, static_cast<FRAMEWORKSDK::IHostLogService*>(&service));
  EXPECT_EQ(service.RefCount(), 1);
  // Gives back the reference that QueryInterface added. The service is a local and starts at 0, so
  // reaching 0 again must not destroy it.
  service.Release();
  EXPECT_EQ(service.QueryInterface(FRAMEWORKSDK::IID_IStreamMaker, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(service.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(service.RefCount(), 0);
}

TEST(HostLogger, EntriesBecomeOneLineEach) {
  auto sink = std::make_shared<MemoryLogSink>();
  HostLogService service(sink);
  FRAMEWORKSDK::IHostLogger* logger = service.GetLogger();
  DWORD h = service.RegisterLogModule("RADidido", 1, 2, 0);

  EXPECT_EQ(logger->CreateLogEntry(h, 1, "WRecordFile\\X", 5), nullptr) << "below the module's level";

  FRAMEWORKSDK::IHostLogEntry* e = logger->CreateLogEntry(h, 2, "WRecordFile\\ScreenRecorder", 123);
  ASSERT_NE(e, nullptr);
  // The format follows the Windows wide-character rules: %s takes wide text, %S narrow text, here
  // UTF-8, and %I64u a 64-bit number. The number is chosen above 32 bits; cut to 32 bits it would
  // print as 1410065408.
  AppendF(e, u"StartRecordEx,File = %s,Name = %S,Time = %I64u,", u"c:\\a.mp4", "n\xc3\xa9", 10000000000ull);
  // AppendText copies its text without formatting, so the "%d" has to appear literally in the
  // result.
  e->AppendText(u"raw %d\nsecond line\n");
  // A null format and a null text add nothing, and the entry stays usable.
  AppendF(e, nullptr);
  e->AppendText(nullptr);
  EXPECT_TRUE(sink->Records().empty()) << "written only when the entry ends";
  e->Destroy(1);

  // An entry with no source and no text still counts as a record. Its line keeps the fixed layout
  // with an empty source: "L4 RADidido :-1 ".
  FRAMEWORKSDK::IHostLogEntry* e2 = logger->CreateLogEntry(h, 4, nullptr, -1);
  ASSERT_NE(e2, nullptr);
  e2->Destroy(0);

  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[0].module, "RADidido");
  EXPECT_EQ(records[0].source, "WRecordFile\\ScreenRecorder");
  EXPECT_EQ(records[0].line, 123);
  EXPECT_EQ(records[0].text,
            u"StartRecordEx,File = c:\\a.mp4,Name = n\u00e9,Time = 10000000000,raw %d\nsecond line\n");
  // The records keep the text as it was appended, line breaks included. The lines are flattened:
  // the inner break becomes a space, the final one is dropped, and the wide text turns into UTF-8.
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "L2 RADidido WRecordFile\\ScreenRecorder:123 StartRecordEx,File = c:\\a.mp4,Name = n\xc3\xa9,"
            "Time = 10000000000,raw %d second line");
  EXPECT_EQ(lines[1], "L4 RADidido :-1 ");
}

TEST(HostLogger, FileSinkAppendsTimestampedLines) {
  std::string path = ::testing::TempDir() + "host_log_test_" + std::to_string(getpid()) + ".log";
  // The sink appends, so a file left behind under this name would add lines to the count.
  std::remove(path.c_str());
  {
    std::shared_ptr<LogSink> sink = StreamLogSink::OpenFile(path);
    ASSERT_NE(sink, nullptr);
    HostLogService service(sink);
    DWORD h = service.RegisterLogModule("RADidido", 1, 2, 0);
    for (int i = 0; i < 2; ++i) {
      auto* e = service.GetLogger()->CreateLogEntry(h, 2, "WRecordFile\\WRecordFile", 40 + i);
      ASSERT_NE(e, nullptr);
      AppendF(e, u"n = %d.\n", i);
      e->Destroy(1);
    }
  }
  // The inner block has ended, so the service and the sink are gone before the file is read.
  std::ifstream in(path);
  std::string l1, l2, l3;
  ASSERT_TRUE(std::getline(in, l1));
  ASSERT_TRUE(std::getline(in, l2));
  // Exactly two lines may exist: the line break at the end of each message must not leave a blank
  // line behind it.
  EXPECT_FALSE(std::getline(in, l3));
  EXPECT_TRUE(GlobMatch(l1, "####-##-## ##:##:##.### L2 RADidido WRecordFile\\WRecordFile:40 n = 0.")) << l1;
  EXPECT_TRUE(GlobMatch(l2, "####-##-## ##:##:##.### L2 RADidido WRecordFile\\WRecordFile:41 n = 1.")) << l2;
  EXPECT_EQ(StreamLogSink::OpenFile("/nonexistent-dir/x.log"), nullptr);
  std::remove(path.c_str());
}

}  // namespace
