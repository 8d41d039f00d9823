/*
 * Drives the module's two logging routes, the RADIDIDO_LOG macro and ModuleLogCallback, against a
 * recording logger and checks what reaches it. A test either points g_pHostLogger and
 * g_dwLogModule at the fixture's logger or lets Create do the linking, then logs and inspects
 * Entries. g_evaluations is shared and counts the calls of Evaluated, so a test that reads it sets
 * it to 0 first. The last two tests send the capture library's SC_LOG through the same callback.
 */
#include <string>

#include "ModuleFixture.h"

using namespace wrecordfile;

namespace {

class ModuleLogTest : public ModuleTest {
 protected:
  // Leaves g_pHostLogService untouched; TearDown relies on that to know that the two globals are
  // its own to clear. The 7 comes back as the handle in the entries and in GetLogLevel(7).
  void Link(LONG level) {
    m_service.logger.level = level;
    g_pHostLogger = &m_service.logger;
    g_dwLogModule = 7;
  }
  void TearDown() override {
    if (!g_pHostLogService) {  // set by hand, not by linking
      g_pHostLogger = nullptr;
      g_dwLogModule = 0;
    }
    ModuleTest::TearDown();
  }
  std::vector<testdoubles::EntryRecord>& Entries() { return m_service.logger.entries; }
};

int g_evaluations = 0;
int Evaluated(int v) {
  ++g_evaluations;
  return v;
}

TEST_F(ModuleLogTest, LevelGate) {
  struct Case {
    LONG level;
    // Messages carry level 2 and are written when the host's level is 2 or lower: 3 blocks, 2
    // passes, and so do 0 and the negative values.
    bool written;
  } cases[] = {{3, false}, {100, false}, {2, true}, {1, true}, {0, true}, {-1, true}, {-100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Entries().clear();
    m_log.calls.clear();
    g_evaluations = 0;
    Link(c.level);
    // The expected line is that of the macro call directly below, so nothing may be put between
    // these two statements.
    int line = __LINE__ + 1;
    RADIDIDO_LOG("WRecordFile\\ScreenRecorder", u"PauseRecord,Pause = %d,Name = %s.\n", Evaluated(1), u"x");
    // The level is asked for once per message, whether or not the message is then written.
    EXPECT_EQ(m_log.Count("GetLogLevel(7)"), 1u);
    if (!c.written) {
      EXPECT_TRUE(Entries().empty());
      EXPECT_EQ(g_evaluations, 0) << "a rejected message evaluated its arguments";
      continue;
    }
    EXPECT_EQ(g_evaluations, 1);
    ASSERT_EQ(Entries().size(), 1u);
    const auto& e = Entries()[0];
    EXPECT_EQ(e.handle, 7u);
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.source, "WRecordFile\\ScreenRecorder");
    EXPECT_EQ(e.line, line);
    EXPECT_EQ(e.text, u"PauseRecord,Pause = 1,Name = x.\n");
    EXPECT_EQ(e.appendFormatCalls, 1);
    EXPECT_EQ(e.destroyArgs, std::vector<int>{1});
  }
}

TEST_F(ModuleLogTest, UnlinkedModuleCallsNothing) {
  g_evaluations = 0;
  // Logger without handle, and handle without logger: both count as unlinked.
  g_pHostLogger = &m_service.logger;
  g_dwLogModule = 0;
  RADIDIDO_LOG("WRecordFile\\WRecordFile", u"x %d\n", Evaluated(1));
  ModuleLogCallback(u"y %d\n", 2);
  g_pHostLogger = nullptr;
  g_dwLogModule = 7;
  RADIDIDO_LOG("WRecordFile\\WRecordFile", u"x %d\n", Evaluated(1));
  ModuleLogCallback(u"y %d\n", 2);
  // An unlinked module gives up before it even asks for the level.
  EXPECT_TRUE(m_log.calls.empty());
  EXPECT_EQ(g_evaluations, 0);
}

TEST_F(ModuleLogTest, NullEntryIsNeitherAppendedNorDestroyed) {
  Link(2);
  m_service.logger.returnNullEntry = true;
  RADIDIDO_LOG("WRecordFile\\WRecordFile", u"x %d\n", 1);
  ModuleLogCallback(u"y %d\n", 2);
  // The logger records an entry although it hands back null, so both attempts show up here.
  ASSERT_EQ(Entries().size(), 2u);
  for (const auto& e : Entries()) {
    EXPECT_EQ(e.appendFormatCalls + e.appendTextCalls, 0);
    EXPECT_TRUE(e.destroyArgs.empty());
  }
}

TEST_F(ModuleLogTest, CallbackFormatsOnceAndCutsAt1023) {
  Link(2);
  std::u16string longText(1500, u'a');
  // A repeating alphabet makes a shifted or doubled piece visible, which a run of one letter would
  // hide.
  for (size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char16_t>(u'a' + i % 26);
  ModuleLogCallback(u"%s", longText.c_str());
  // 0x123456789 is 4886718345, which needs more than 32 bits, so %I64u has to fetch a 64-bit
  // argument or the strings after it would be misread.
  ModuleLogCallback(u"CScrSource::Start,Width = %d,Height = %u,Time = %I64u,File = %S,%s.\n", -5, 7u,
                    0x123456789ull, "c:\\video0.dat", u"100%d");
  // Placeholders in the formatted text must come out as they stand.
  ModuleLogCallback(u"Window = %s.\n", u"50% %s %d %n %I64u");
  ASSERT_EQ(Entries().size(), 3u);
  EXPECT_EQ(Entries()[0].text, longText.substr(0, 1023));
  EXPECT_EQ(Entries()[1].text, u"CScrSource::Start,Width = -5,Height = 7,Time = 4886718345,File = c:\\video0.dat,100%d.\n");
  EXPECT_EQ(Entries()[2].text, u"Window = 50% %s %d %n %I64u.\n");
  for (const auto& e : Entries()) {
    // The host's entry offers the module only Destroy and AppendFormatV.
    EXPECT_EQ(e.appendFormatCalls, 1);
    EXPECT_EQ(e.appendTextCalls, 0);
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.source, "WRecordFile\\WRecordFile");
    EXPECT_GT(e.line, 0);
    EXPECT_EQ(e.destroyArgs, std::vector<int>{1});
  }
  Link(3);
  ModuleLogCallback(u"dropped\n");
  EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(ModuleLogTest, CaptureLibraryHookWritesOnlyWhenSet) {
  Link(2);
  g_evaluations = 0;
  // A linked logger is not enough for SC_LOG: it needs its own function, and without one it skips
  // its arguments too.
  SC_LOG(u"dropped %d\n", Evaluated(1));
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(Entries().empty());

  screen_capture_lib::SC_SetLogFunc(&ModuleLogCallback);
  SC_LOG(u"CScrSource::Stop,Frames = %u.\n", static_cast<unsigned>(Evaluated(12)));
  ASSERT_EQ(Entries().size(), 1u);
  EXPECT_EQ(Entries()[0].text, u"CScrSource::Stop,Frames = 12.\n");

  screen_capture_lib::SC_SetLogFunc(nullptr);
  SC_LOG(u"dropped again\n");
  EXPECT_EQ(Entries().size(), 1u);
}

TEST_F(ModuleLogTest, LinkedThroughCreateInstance) {
  IUnknown* p = nullptr;
  // There is no Link call in this test: creating an object with m_manager is what connects both
  // the hook and the macro.
  ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &m_manager, reinterpret_cast<void**>(&p)), S_OK);
  SC_LOG(u"via %s\n", u"hook");
  RADIDIDO_LOG("WRecordFile\\RecordFileReader", u"via %S\n", "macro");
  ASSERT_EQ(Entries().size(), 2u);
  EXPECT_EQ(Entries()[0].text, u"via hook\n");
  EXPECT_EQ(Entries()[1].text, u"via macro\n");
  p->Release();
}

}  // namespace
