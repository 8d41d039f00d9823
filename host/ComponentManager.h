// The host's component manager: loads a module through its QXDll export,
// passes creation and the unload test through, creates classes registered
// with the host, and offers the host's log service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/ModuleEntry.h"
#include "host/HostLog.h"

#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#endif

namespace host {

// Creates a host class: (interface identifier, out pointer) -> HRESULT.
using ClassFactory = std::function<HRESULT(REFIID iid, void** ppv)>;

struct ClassInfo {
  std::string name;
  GUID clsid;
  bool bHasCreator;
};

// Owned by the host code that creates it. It must outlive every component it
// created: components keep its pointer without counting. The reference count
// exists for the interface and never frees the object.
class ComponentManager final : public FRAMEWORKSDK::IComponentManager {
 public:
  explicit ComponentManager(std::shared_ptr<LogSink> sink = std::make_shared<StreamLogSink>());
  ~ComponentManager();
  ComponentManager(const ComponentManager&) = delete;
  ComponentManager& operator=(const ComponentManager&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // Host classes first, then the loaded module's class table.
  HRESULT STDMETHODCALLTYPE CreateComponent(REFCLSID clsid, REFIID iid, void* pReserved, void** ppv) override;

  // Loads the module file; false with a one-line reason in *pError.
  bool LoadModule(const std::string& path, std::string* pError);
  // Uses an entry function already in the process (tests linking the module).
  bool AttachModule(FRAMEWORKSDK::PFN_QXDll pfnEntry, std::string* pError);
  bool IsLoaded() const { return m_bLoaded; }
  const std::string& ModulePath() const { return m_modulePath; }
  const FRAMEWORKSDK::ModuleEntryTable& EntryTable() const { return m_table; }

  HRESULT GetModuleVersion(DWORD* pdwVersion, DWORD* pdwSecond, DWORD* pdwThird) const;
  std::vector<ClassInfo> ModuleClasses() const;
  // Through the module, with this manager as the component manager.
  HRESULT CreateInstance(REFCLSID clsid, REFIID iid, IUnknown* pOuter, void** ppv);
  HRESULT CanUnloadNow();
  // Unloads only after the module's CanUnloadNow has returned S_OK.
  bool UnloadModule();

  void RegisterClass(REFCLSID clsid, ClassFactory factory);
  void UnregisterClass(REFCLSID clsid);
  // Whether QueryInterface hands out the log service (on by default).
  void OfferLogService(bool bOffer) { m_bOfferLogService = bOffer; }

  HostLogService& LogService() { return m_logService; }

 private:
  struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const;
  };
  HostLogService m_logService;
  std::mutex m_classesMutex;  // components ask from their own threads
  std::map<GUID, ClassFactory, GuidLess> m_classes;
  void* m_hModule = nullptr;
  bool m_bLoaded = false;
  std::string m_modulePath;
  FRAMEWORKSDK::ModuleEntryTable m_table{};
  bool m_bOfferLogService = true;
  LONG m_cRef = 0;
};

// "module not found" style one-line text for an HRESULT.
std::string DescribeHResult(HRESULT hr);

}  // namespace host
