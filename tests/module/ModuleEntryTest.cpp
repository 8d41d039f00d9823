#include <cstring>
#include <stdexcept>

#include "ModuleFixture.h"
#include "WRecordFile/RecordFileReader.h"

using namespace wrecordfile;
using FRAMEWORKSDK::ComponentClassEntry;
using FRAMEWORKSDK::ModuleEntryTable;

namespace {

using Calls = std::vector<std::string>;

TEST(ModuleEntry, QXDllChecksTableAndSize) {
  EXPECT_EQ(QXDll(nullptr), E_POINTER);

  for (DWORD cb : {0u, DWORD(sizeof(ModuleEntryTable) - 1), DWORD(sizeof(ModuleEntryTable) + 1), 0xFFFFFFFFu}) {
    ModuleEntryTable table;
    std::memset(&table, 0xAB, sizeof table);
    table.cbSize = cb;
    ModuleEntryTable before = table;
    EXPECT_EQ(QXDll(&table), E_FAIL) << "cbSize " << cb;
    EXPECT_EQ(std::memcmp(&table, &before, sizeof table), 0) << "a refused table was changed";
  }

  ModuleEntryTable first{}, second{};
  first.cbSize = second.cbSize = sizeof(ModuleEntryTable);
  ASSERT_EQ(QXDll(&first), S_OK);
  EXPECT_NE(first.pfnGetModuleVersion, nullptr);
  EXPECT_NE(first.pfnGetClassTable, nullptr);
  EXPECT_NE(first.pfnCanUnloadNow, nullptr);
  EXPECT_NE(first.pfnCreateInstance, nullptr);
  ASSERT_EQ(QXDll(&second), S_OK);
  ASSERT_EQ(QXDll(&second), S_OK);
  EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
#if UINTPTR_MAX == 0xFFFFFFFFu
  EXPECT_EQ(sizeof(ModuleEntryTable), 20u);
  EXPECT_EQ(sizeof(ComponentClassEntry), 16u);
#endif
}

TEST_F(ModuleTest, ModuleVersionSkipsNullPointers) {
  EXPECT_EQ(m_table.pfnGetModuleVersion(nullptr, nullptr, nullptr), S_OK);
  DWORD v = 0xDEAD, a = 0xDEAD, b = 0xDEAD;
  EXPECT_EQ(m_table.pfnGetModuleVersion(&v, &a, &b), S_OK);
  EXPECT_EQ(v, 0x01000001u);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 0u);
  a = b = 0xDEAD;
  EXPECT_EQ(m_table.pfnGetModuleVersion(nullptr, &a, nullptr), S_OK);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 0xDEADu);
}

TEST_F(ModuleTest, ClassTableRowsInOrder) {
  const ComponentClassEntry* rows = nullptr;
  DWORD count = 0;
  EXPECT_EQ(m_table.pfnGetClassTable(nullptr, nullptr), S_OK);
  EXPECT_EQ(m_table.pfnGetClassTable(nullptr, &count), S_OK);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(m_table.pfnGetClassTable(&rows, nullptr), S_OK);
  ASSERT_NE(rows, nullptr);
  struct Want {
    const char16_t* name;
    const CLSID* clsid;
  } want[] = {{u"WRecordFileWriter", &CLSID_WRecordFileWriter},
              {u"WRecordFileReader", &CLSID_WRecordFileReader},
              {u"ScreenRecorder", &CLSID_ScreenRecorder}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::u16string(rows[i].pszName), want[i].name);
    ASSERT_NE(rows[i].pClsid, nullptr);
    EXPECT_TRUE(IsEqualGUID(*rows[i].pClsid, *want[i].clsid)) << i;
    EXPECT_EQ(rows[i].dwReserved, 0u);
  }
  EXPECT_EQ(rows[1].pfnCreate, &CRecordFileReader::Create);
  // The identifiers byte for byte as the registry form spells them.
  const uint8_t reader[16] = {0xF4, 0xB4, 0x85, 0x01, 0x41, 0xFE, 0xC4, 0x47,
                              0x8C, 0x91, 0x40, 0x74, 0x8D, 0x67, 0x60, 0x0D};
  EXPECT_EQ(std::memcmp(rows[1].pClsid, reader, 16), 0);
}

TEST_F(ModuleTest, FirstCreateLinksOnceAndHandsOverLogFunction) {
  IUnknown* p1 = nullptr;
  ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &m_manager, reinterpret_cast<void**>(&p1)), S_OK);
  EXPECT_EQ(m_log.calls, (Calls{"QueryInterface(IHostLogService)", "GetLogger", "RegisterLogModule(RADidido,1,2,0)"}));
  EXPECT_EQ(g_pHostLogService, &m_service);
  EXPECT_EQ(g_pHostLogger, &m_service.logger);
  EXPECT_EQ(g_dwLogModule, 7u);
  EXPECT_EQ(m_service.refs, 1);
  EXPECT_EQ(screen_capture_lib::SC_GetLogFunc(), &ModuleLogCallback);

  m_log.calls.clear();
  screen_capture_lib::SC_SetLogFunc(nullptr);
  IUnknown* p2 = nullptr;
  ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &m_manager, reinterpret_cast<void**>(&p2)), S_OK);
  EXPECT_TRUE(m_log.calls.empty()) << "linked twice";
  EXPECT_EQ(screen_capture_lib::SC_GetLogFunc(), &ModuleLogCallback) << "the log function is handed over every time";
  EXPECT_EQ(m_service.refs, 1);
  p1->Release();
  p2->Release();
}

TEST_F(ModuleTest, NullOutPointerStillLinks) {
  EXPECT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &m_manager, nullptr), E_POINTER);
  EXPECT_EQ(g_dwLogModule, 7u);
  EXPECT_EQ(screen_capture_lib::SC_GetLogFunc(), &ModuleLogCallback);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);
}

TEST_F(ModuleTest, NullIdentifierPointersAreRefused) {
  void* pv = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(m_table.pfnCreateInstance(nullptr, &IID_IUnknown, nullptr, &m_manager, &pv), E_POINTER);
  EXPECT_EQ(pv, nullptr);
  pv = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(m_table.pfnCreateInstance(&CLSID_WRecordFileReader, nullptr, nullptr, &m_manager, &pv), E_POINTER);
  EXPECT_EQ(pv, nullptr);
}

TEST_F(ModuleTest, FailedLinkingLeavesModuleUnlinkedButCreates) {
  struct Case {
    const char* name;
    bool offerService;
    DWORD handle;
    Calls expected;
  } cases[] = {
      {"handle 0", true, 0, {"QueryInterface(IHostLogService)", "GetLogger", "RegisterLogModule(RADidido,1,2,0)", "Release"}},
      {"no log service", false, 7, {"QueryInterface(IHostLogService)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.calls.clear();
    m_service.nextHandle = c.handle;
    testdoubles::FakeComponentManager manager(&m_log, c.offerService ? &m_service : nullptr);
    IUnknown* p = nullptr;
    ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &manager, reinterpret_cast<void**>(&p)), S_OK);
    EXPECT_EQ(m_log.calls, c.expected);
    EXPECT_EQ(g_pHostLogService, nullptr);
    EXPECT_EQ(g_pHostLogger, nullptr);
    EXPECT_EQ(g_dwLogModule, 0u);
    EXPECT_EQ(m_service.refs, 0);
    p->Release();
  }
  // A null component manager: nothing is asked of anyone.
  m_log.calls.clear();
  IUnknown* p = nullptr;
  ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, nullptr, reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_TRUE(m_log.calls.empty());
  p->Release();
}

TEST_F(ModuleTest, CanUnloadNowUnregistersOnceAndRelinksLater) {
  IUnknown* p = nullptr;
  ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &m_manager, reinterpret_cast<void**>(&p)), S_OK);
  m_log.calls.clear();
  EXPECT_EQ(m_table.pfnCanUnloadNow(), S_FALSE);
  EXPECT_TRUE(m_log.calls.empty());
  EXPECT_EQ(g_dwLogModule, 7u);
  p->Release();

  EXPECT_EQ(m_table.pfnCanUnloadNow(), S_OK);
  EXPECT_EQ(m_log.calls, (Calls{"UnregisterLogModule(7)", "Release"}));
  EXPECT_EQ(m_service.refs, 0);
  EXPECT_EQ(g_pHostLogger, nullptr);
  EXPECT_EQ(g_dwLogModule, 0u);

  m_log.calls.clear();
  EXPECT_EQ(m_table.pfnCanUnloadNow(), S_OK);
  EXPECT_TRUE(m_log.calls.empty()) << "the second call must not touch the host";

  m_service.nextHandle = 9;
  ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &m_manager, reinterpret_cast<void**>(&p)), S_OK);
  EXPECT_EQ(m_log.calls, (Calls{"QueryInterface(IHostLogService)", "GetLogger", "RegisterLogModule(RADidido,1,2,0)"}));
  EXPECT_EQ(g_dwLogModule, 9u);
  p->Release();
  m_log.calls.clear();
  EXPECT_EQ(m_table.pfnCanUnloadNow(), S_OK);
  EXPECT_EQ(m_log.calls, (Calls{"UnregisterLogModule(9)", "Release"}));
}

TEST_F(ModuleTest, CreationRefusals) {
  CLSID nearly = CLSID_WRecordFileReader;
  nearly.Data4[7] ^= 0x01;
  struct Case {
    const char* name;
    CLSID clsid;
    IID iid;
    bool outer;
    HRESULT expected;
  } cases[] = {
      {"last byte differs", nearly, IID_IUnknown, false, E_FAIL},
      {"unknown interface", CLSID_WRecordFileReader, IID_IRecordFileWriter, false, E_NOINTERFACE},
      {"outer with main interface", CLSID_WRecordFileReader, IID_IRecordFileReader, true, E_NOINTERFACE},
  };
  IUnknown* pFakeOuter = static_cast<IUnknown*>(&m_manager);  // never called: refused first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Create(c.clsid, c.iid, c.outer ? pFakeOuter : nullptr, nullptr, &pv), c.expected);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0) << "a failed creation left an object";
  }
}

TEST_F(ModuleTest, EveryRowCreatesThroughItsNonDelegatingUnknown) {
  const ComponentClassEntry* rows = nullptr;
  DWORD count = 0;
  ASSERT_EQ(m_table.pfnGetClassTable(&rows, &count), S_OK);
  // {7D0C8F6E-1B2A-4C3D-9E8F-0A1B2C3D4E5F}: offered by nobody.
  const IID unknownIid = {0x7D0C8F6E, 0x1B2A, 0x4C3D, {0x9E, 0x8F, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
  for (DWORD i = 0; i < count; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    ASSERT_NE(rows[i].pfnCreate, nullptr);
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(Create(*rows[i].pClsid, IID_IUnknown, nullptr, &m_manager, reinterpret_cast<void**>(&pUnk)), S_OK);
    EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 1);
    IUnknown* pSelf = nullptr;
    ASSERT_EQ(pUnk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pSelf)), S_OK);
    EXPECT_EQ(pSelf, pUnk) << "IUnknown must be the non-delegating unknown itself";
    EXPECT_EQ(pUnk->AddRef(), 3u) << "one from creation, one from the query, one new";
    pUnk->Release();
    pSelf->Release();
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(pUnk->QueryInterface(FRAMEWORKSDK::IID_IStreamMaker, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(pUnk->Release(), 0u);
    EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);

    pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Create(*rows[i].pClsid, unknownIid, nullptr, &m_manager, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0) << "a failed query must take the new object with it";
  }
}

TEST_F(ModuleTest, ScreenRecorderNeedsAComponentManager) {
  void* pv = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(Create(CLSID_ScreenRecorder, IID_IUnknown, nullptr, nullptr, &pv), E_FAIL);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);
}

// Creators for a table of our own, to drive every outcome of the factory.
HRESULT g_creatorVerdict = S_OK;
bool g_creatorReturnsObject = true;
int g_creatorCalls = 0;
FRAMEWORKSDK::INonDelegatingUnknown* ScriptedCreator(IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pMgr,
                                                      HRESULT* phr) {
  ++g_creatorCalls;
  if (!g_creatorReturnsObject) {
    *phr = g_creatorVerdict;
    return nullptr;
  }
  HRESULT hr = S_OK;
  auto* p = CRecordFileReader::Create(pOuter, pMgr, &hr);
  *phr = g_creatorVerdict;
  return p;
}
FRAMEWORKSDK::INonDelegatingUnknown* NeverCalled(IUnknown*, FRAMEWORKSDK::IComponentManager*, HRESULT*) {
  ADD_FAILURE() << "a later row was tried";
  return nullptr;
}

TEST_F(ModuleTest, FactoryOutcomesOverATable) {
  const ComponentClassEntry rows[] = {
      {u"no id", nullptr, 0, &NeverCalled},
      {u"no creator", &CLSID_ScreenRecorder, 0, nullptr},
      {u"scripted", &CLSID_ScreenRecorder, 0, &ScriptedCreator},
      {u"shadowed", &CLSID_ScreenRecorder, 0, &NeverCalled},
  };
  struct Case {
    const char* name;
    bool returnsObject;
    HRESULT verdict;
    HRESULT expected;
  } cases[] = {
      {"object and S_OK", true, S_OK, S_OK},
      {"object and S_FALSE", true, S_FALSE, S_OK},
      {"object and failure", true, E_INVALIDARG, E_INVALIDARG},
      {"no object, failure", false, E_ACCESSDENIED, E_ACCESSDENIED},
      {"no object, success", false, S_OK, E_OUTOFMEMORY},
      {"no object, E_FAIL preset kept", false, E_FAIL, E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_creatorReturnsObject = c.returnsObject;
    g_creatorVerdict = c.verdict;
    g_creatorCalls = 0;
    IUnknown* p = nullptr;
    EXPECT_EQ(CreateFromClassTable(rows, 4, &CLSID_ScreenRecorder, &IID_IRecordFileReader, nullptr, nullptr,
                                   reinterpret_cast<void**>(&p)),
              c.expected);
    EXPECT_EQ(g_creatorCalls, 1);
    if (SUCCEEDED(c.expected)) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 1);
      EXPECT_EQ(p->AddRef(), 2u) << "the factory must leave exactly the query's reference";
      p->Release();
      EXPECT_EQ(p->Release(), 0u);
    } else {
      EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);
  }
  IUnknown* p = nullptr;
  EXPECT_EQ(CreateFromClassTable(rows, 2, &CLSID_ScreenRecorder, &IID_IUnknown, nullptr, nullptr,
                                 reinterpret_cast<void**>(&p)),
            E_FAIL)
      << "rows without identifier or creator are skipped";
}

TEST_F(ModuleTest, ExceptionsDoNotCrossTheEntryPoint) {
  struct Throwing final : FRAMEWORKSDK::IComponentManager {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { throw std::runtime_error("host"); }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateComponent(REFCLSID, REFIID, void*, void**) override { return E_FAIL; }
  } throwing;
  void* pv = nullptr;
  EXPECT_EQ(Create(CLSID_WRecordFileReader, IID_IUnknown, nullptr, &throwing, &pv), E_FAIL);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);
}

}  // namespace
