/*
 * Drives a component manager that creates objects from two sources: classes the host registers
 * with a creator function, and classes in a module loaded at run time. Each test gets its own
 * manager, which logs to memory. With a module the order matters: load it, create objects, release
 * them, and only then unload, because a live object keeps the module in place. The manager also
 * hands out its log service through QueryInterface, and the tests follow the module as it
 * registers there and leaves again on unload.
 */
#include <gtest/gtest.h>

#include "WRecordFile/ModuleIds.h"
#include "framework/ComPtr.h"
#include "host/ComponentManager.h"

using namespace host;
using FRAMEWORKSDK::ComPtr;

namespace {

// A host class: a stream maker that only counts its references.
class FakeStreamMaker final : public FRAMEWORKSDK::IStreamMaker {
 public:
  // Both interface ids lead to the same pointer, and the reference is added before the pointer is
  // handed out. A refused id clears the output.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, FRAMEWORKSDK::IID_IStreamMaker)) {
      *ppv = static_cast<FRAMEWORKSDK::IStreamMaker*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  // Only counts and does not delete: the object is a local of the test, so it can drop to zero and
  // be used again. Starting from zero also means that one successful creation leaves exactly 1.
  ULONG STDMETHODCALLTYPE Release() override { return --m_cRef; }
  HRESULT STDMETHODCALLTYPE OpenRaw(const void*, FRAMEWORKSDK::IStreamCallback*, void*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetOutputFileName(const WCHAR*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE WriteStreamSample(DWORD, ULONGLONG, const BYTE*, DWORD) override { return S_OK; }
  ULONG m_cRef = 0;
};

class ComponentManagerTest : public ::testing::Test {
 protected:
  // Has to stand before the manager, because members are initialised in the order of their
  // declaration and the manager is built from this sink.
  std::shared_ptr<MemoryLogSink> m_sink = std::make_shared<MemoryLogSink>();
  ComponentManager m_manager{m_sink};
};

// The two paths fail at different stages: one names no file, the other is a library that lacks the
// expected export. After either failure the manager must be as unloaded as before, since the later
// checks rely on that state.
TEST_F(ComponentManagerTest, LoadFailuresAreOneLine) {
  struct Case {
    const char* path;
    const char* mention;
  } cases[] = {
      {"/nonexistent/libRADidido.so", "cannot load module /nonexistent/libRADidido.so"},
      {WINLAYER_FILE, "has no QXDll export"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(m_manager.LoadModule(c.path, &error));
    EXPECT_NE(error.find(c.mention), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_FALSE(m_manager.IsLoaded());
  }
  std::string error;
  EXPECT_FALSE(m_manager.AttachModule(nullptr, &error));
  EXPECT_FALSE(error.empty());
  DWORD v = 0;
  EXPECT_EQ(m_manager.GetModuleVersion(&v, nullptr, nullptr), E_UNEXPECTED);
  // The junk pointer proves that a failed creation stores null instead of leaving the output
  // untouched.
  void* pv = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(m_manager.CreateInstance(wrecordfile::CLSID_WRecordFileReader, IID_IUnknown, nullptr, &pv), E_UNEXPECTED);
  EXPECT_EQ(pv, nullptr);
}

// Follows one module from load to unload. The steps depend on each other, so the ones that set up
// the next state use ASSERT.
TEST_F(ComponentManagerTest, ModuleLifecycleThroughTheManager) {
  std::string error;
  ASSERT_TRUE(m_manager.LoadModule(RADIDIDO_MODULE_FILE, &error)) << error;
  EXPECT_FALSE(m_manager.LoadModule(RADIDIDO_MODULE_FILE, &error)) << "a second module over the first";
  // The 9 differs from the expected 0, so the test notices if the third output is not written.
  DWORD v = 0, a = 0, b = 9;
  EXPECT_EQ(m_manager.GetModuleVersion(&v, &a, &b), S_OK);
  EXPECT_EQ(v, 0x01000001u);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 0u);
  auto classes = m_manager.ModuleClasses();
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[1].name, "WRecordFileReader");
  EXPECT_TRUE(IsEqualGUID(classes[1].clsid, wrecordfile::CLSID_WRecordFileReader));
  EXPECT_TRUE(classes[1].bHasCreator);

  ComPtr<IUnknown> reader;
  ASSERT_EQ(m_manager.CreateInstance(wrecordfile::CLSID_WRecordFileReader, wrecordfile::IID_IRecordFileReader, nullptr,
                                     reader.PutVoid()),
            S_OK);
  // The module linked itself to the host's log service.
  EXPECT_EQ(m_manager.LogService().RegisteredModules(), std::vector<std::string>{"RADidido"});
  // This one reference belongs to the linked module; it is back to 0 once the module is unloaded.
  EXPECT_EQ(m_manager.LogService().RefCount(), 1);

  // The reader is still alive, so the module answers S_FALSE and the unload is refused without
  // changing anything. Resetting the reader is what makes the second attempt succeed.
  EXPECT_EQ(m_manager.CanUnloadNow(), S_FALSE);
  EXPECT_FALSE(m_manager.UnloadModule()) << "unloaded under a live object";
  EXPECT_TRUE(m_manager.IsLoaded());
  reader.Reset();

  EXPECT_TRUE(m_manager.UnloadModule());
  EXPECT_FALSE(m_manager.IsLoaded());
  EXPECT_TRUE(m_manager.LogService().RegisteredModules().empty());
  EXPECT_EQ(m_manager.LogService().RefCount(), 0);
  // With no module loaded there is nothing to hold back, so the answer is S_OK and not an error.
  EXPECT_EQ(m_manager.CanUnloadNow(), S_OK);
}

TEST_F(ComponentManagerTest, CreateComponentForHostAndModuleClasses) {
  FakeStreamMaker maker;
  int calls = 0;
  // The creator refers to locals of this test while the manager belongs to the fixture and
  // outlives them. It is therefore unregistered further down, before the test returns.
  m_manager.RegisterClass(FRAMEWORKSDK::CLSID_StreamMaker, [&](REFIID iid, void** ppv) {
    ++calls;
    return maker.QueryInterface(iid, ppv);
  });
  void* pv = nullptr;
  EXPECT_EQ(m_manager.CreateComponent(FRAMEWORKSDK::CLSID_StreamMaker, FRAMEWORKSDK::IID_IStreamMaker, nullptr, &pv),
            S_OK);
  EXPECT_EQ(pv, static_cast<FRAMEWORKSDK::IStreamMaker*>(&maker));
  EXPECT_EQ(calls, 1);
  // The reference taken by the creator's QueryInterface passes to the caller, who has to release
  // it. A count of 2 would mean that the manager kept one for itself.
  EXPECT_EQ(maker.m_cRef, 1u);
  maker.Release();
  // A null output is refused before the creator runs, which the unchanged call count shows.
  EXPECT_EQ(m_manager.CreateComponent(FRAMEWORKSDK::CLSID_StreamMaker, FRAMEWORKSDK::IID_IStreamMaker, nullptr,
                                      nullptr),
            E_POINTER);
  EXPECT_EQ(calls, 1);

  m_manager.UnregisterClass(FRAMEWORKSDK::CLSID_StreamMaker);
  pv = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(m_manager.CreateComponent(FRAMEWORKSDK::CLSID_StreamMaker, FRAMEWORKSDK::IID_IStreamMaker, nullptr, &pv),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(pv, nullptr);

  // A C++ exception must not leave through the COM-style call, so the manager turns it into
  // E_FAIL.
  m_manager.RegisterClass(FRAMEWORKSDK::CLSID_StreamMaker, [](REFIID, void**) -> HRESULT { throw 1; });
  EXPECT_EQ(m_manager.CreateComponent(FRAMEWORKSDK::CLSID_StreamMaker, FRAMEWORKSDK::IID_IStreamMaker, nullptr, &pv),
            E_FAIL);

  std::string error;
  ASSERT_TRUE(m_manager.LoadModule(RADIDIDO_MODULE_FILE, &error)) << error;
  ComPtr<IUnknown> reader;
  // The host registered no creator for this class, so the same call gets the object from the
  // loaded module.
  EXPECT_EQ(m_manager.CreateComponent(wrecordfile::CLSID_WRecordFileReader, wrecordfile::IID_IRecordFileReader,
                                      nullptr, reader.PutVoid()),
            S_OK);
  EXPECT_TRUE(reader);
  reader.Reset();
  EXPECT_TRUE(m_manager.UnloadModule());
}

TEST_F(ComponentManagerTest, OffersTheLogService) {
  ComPtr<FRAMEWORKSDK::IHostLogService> service;
  EXPECT_EQ(m_manager.QueryInterface(FRAMEWORKSDK::IID_IHostLogService, service.PutVoid()), S_OK);
  // The pointer must be the manager's own service and not a second one, so that modules and host
  // share the same list and levels.
  EXPECT_EQ(service.Get(), static_cast<FRAMEWORKSDK::IHostLogService*>(&m_manager.LogService()));
  service.Reset();
  ComPtr<IUnknown> unk;
  EXPECT_EQ(m_manager.QueryInterface(IID_IUnknown, unk.PutVoid()), S_OK);
  EXPECT_EQ(unk.Get(), static_cast<IUnknown*>(&m_manager));
  EXPECT_EQ(m_manager.QueryInterface(FRAMEWORKSDK::IID_IStreamMaker, service.PutVoid()), E_NOINTERFACE);
  EXPECT_EQ(m_manager.QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // Switched off before the load, so the module finds no service to register with. Logging is
  // optional for it: the creation below still succeeds and the list of modules stays empty.
  m_manager.OfferLogService(false);
  EXPECT_EQ(m_manager.QueryInterface(FRAMEWORKSDK::IID_IHostLogService, service.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(service);
  // The module then stays unlinked but still creates.
  std::string error;
  ASSERT_TRUE(m_manager.LoadModule(RADIDIDO_MODULE_FILE, &error)) << error;
  ComPtr<IUnknown> reader;
  EXPECT_EQ(m_manager.CreateInstance(wrecordfile::CLSID_WRecordFileReader, IID_IUnknown, nullptr, reader.PutVoid()),
            S_OK);
  EXPECT_TRUE(m_manager.LogService().RegisteredModules().empty());
}

}  // namespace
