/*
 * Connects one module to the host: the module's entry function fills a table of function pointers,
 * and version, class list, creation and unload calls then go through that table. LoadModule finds
 * the entry with dlopen and dlsym and hands it to AttachModule, which marks the manager loaded
 * only once the table is complete. Without a module those calls answer E_UNEXPECTED, an empty list
 * or S_OK. The mutex guards just the map of host factories, not the module state, so loading and
 * unloading must not overlap other calls.
 */
#include "host/ComponentManager.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "host/HostText.h"

namespace host {

// Orders by raw bytes in memory, which differs from the order of printed GUIDs on a little-endian
// machine; the map only needs some consistent order.
bool ComponentManager::GuidLess::operator()(const GUID& a, const GUID& b) const {
  return std::memcmp(&a, &b, sizeof(GUID)) < 0;
}

ComponentManager::ComponentManager(std::shared_ptr<LogSink> sink) : m_logService(std::move(sink)) {}

ComponentManager::~ComponentManager() {
  // A module with live objects stays mapped: unmapping it would leave their
  // code behind.
  UnloadModule();
}

HRESULT STDMETHODCALLTYPE ComponentManager::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown)) {
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  // The log service answers with its own pointer and counts the reference on itself, not on this
  // manager.
  if (m_bOfferLogService && IsEqualIID(riid, FRAMEWORKSDK::IID_IHostLogService))
    return m_logService.QueryInterface(riid, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ComponentManager::AddRef() { return static_cast<ULONG>(__atomic_add_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST)); }

ULONG STDMETHODCALLTYPE ComponentManager::Release() {
  LONG c = __atomic_sub_fetch(&m_cRef, 1, __ATOMIC_SEQ_CST);
  // Clamped so that an extra Release reports 0 instead of a huge unsigned number.
  return c > 0 ? static_cast<ULONG>(c) : 0u;
}

HRESULT STDMETHODCALLTYPE ComponentManager::CreateComponent(REFCLSID clsid, REFIID iid, void*, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ClassFactory factory;
  {
    // The factory is copied out and called after the lock is dropped. It may then create further
    // components or change the registrations without deadlocking on this non-recursive mutex, and
    // a concurrent UnregisterClass cannot destroy it in mid-call.
    std::lock_guard<std::mutex> lock(m_classesMutex);
    auto it = m_classes.find(clsid);
    if (it != m_classes.end()) factory = it->second;
  }
  if (factory) {
    // An exception from a host factory must not cross the COM-style interface into the calling
    // module, so it becomes E_FAIL.
    try {
      return factory(iid, ppv);
    } catch (...) {
      *ppv = nullptr;
      return E_FAIL;
    }
  }
  // A listed class without a creator is passed over and ends as REGDB_E_CLASSNOTREG, without the
  // module being asked.
  for (const ClassInfo& info : ModuleClasses())
    if (info.bHasCreator && IsEqualGUID(info.clsid, clsid)) return CreateInstance(clsid, iid, nullptr, ppv);
  return REGDB_E_CLASSNOTREG;
}

bool ComponentManager::AttachModule(FRAMEWORKSDK::PFN_QXDll pfnEntry, std::string* pError) {
  FRAMEWORKSDK::ModuleEntryTable table{};
  table.cbSize = sizeof(table);
  HRESULT hr = pfnEntry ? pfnEntry(&table) : E_POINTER;
  if (FAILED(hr)) {
    if (pError) {
      *pError = "QXDll failed: ";
      *pError += DescribeHResult(hr);
    }
    return false;
  }
  if (!table.pfnGetModuleVersion || !table.pfnGetClassTable || !table.pfnCanUnloadNow || !table.pfnCreateInstance) {
    if (pError) *pError = "QXDll left an entry point empty";
    return false;
  }
  // Stored only after all checks, so a failed attach leaves the manager's state as it was.
  m_table = table;
  m_bLoaded = true;
  return true;
}

bool ComponentManager::LoadModule(const std::string& path, std::string* pError) {
  if (m_bLoaded) {
    if (pError) *pError = "a module is already loaded: " + m_modulePath;
    return false;
  }
  // Kept mapped after its handle is closed: the module's FFmpeg dependencies
  // pull in libraries (gnutls/libgcrypt, libgomp) that cannot be unmapped
  // cleanly and lose their start-up allocations when they are.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) {
    const char* why = dlerror();
    if (pError) *pError = "cannot load module " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  auto pfn = reinterpret_cast<FRAMEWORKSDK::PFN_QXDll>(dlsym(h, FRAMEWORKSDK::kModuleExportName));
  if (!pfn) {
    if (pError) *pError = "module " + path + " has no QXDll export";
    dlclose(h);
    return false;
  }
  std::string error;
  if (!AttachModule(pfn, &error)) {
    if (pError) *pError = "module " + path + ": " + error;
    dlclose(h);
    return false;
  }
  m_hModule = h;
  m_modulePath = path;
  return true;
}

HRESULT ComponentManager::GetModuleVersion(DWORD* pdwVersion, DWORD* pdwSecond, DWORD* pdwThird) const {
  if (!m_bLoaded) return E_UNEXPECTED;
  return m_table.pfnGetModuleVersion(pdwVersion, pdwSecond, pdwThird);
}

std::vector<ClassInfo> ComponentManager::ModuleClasses() const {
  std::vector<ClassInfo> classes;
  if (!m_bLoaded) return classes;
  const FRAMEWORKSDK::ComponentClassEntry* pRows = nullptr;
  DWORD count = 0;
  if (FAILED(m_table.pfnGetClassTable(&pRows, &count)) || !pRows) return classes;
  for (DWORD i = 0; i < count; ++i) {
    const auto& row = pRows[i];
    // A row without a class identifier is still listed, with an all-zero GUID and bHasCreator
    // false, so CreateComponent never picks it.
    classes.push_back(ClassInfo{ToUtf8(row.pszName), row.pClsid ? *row.pClsid : GUID{},
                                row.pClsid != nullptr && row.pfnCreate != nullptr});
  }
  return classes;
}

HRESULT ComponentManager::CreateInstance(REFCLSID clsid, REFIID iid, IUnknown* pOuter, void** ppv) {
  if (!m_bLoaded) {
    if (ppv) *ppv = nullptr;
    return E_UNEXPECTED;
  }
  return m_table.pfnCreateInstance(&clsid, &iid, pOuter, this, ppv);
}

HRESULT ComponentManager::CanUnloadNow() {
  if (!m_bLoaded) return S_OK;
  return m_table.pfnCanUnloadNow();
}

bool ComponentManager::UnloadModule() {
  if (!m_bLoaded) return true;
  // Compared with S_OK itself because S_FALSE also counts as success under SUCCEEDED, yet means
  // the module is still in use.
  if (m_table.pfnCanUnloadNow() != S_OK) return false;
  // The handle is null when the module came through AttachModule alone, which leaves nothing to
  // close.
  if (m_hModule) dlclose(m_hModule);
  m_hModule = nullptr;
  m_bLoaded = false;
  m_modulePath.clear();
  m_table = FRAMEWORKSDK::ModuleEntryTable{};
  return true;
}

void ComponentManager::RegisterClass(REFCLSID clsid, ClassFactory factory) {
  std::lock_guard<std::mutex> lock(m_classesMutex);
  m_classes[clsid] = std::move(factory);
}

void ComponentManager::UnregisterClass(REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(m_classesMutex);
  m_classes.erase(clsid);
}

std::string DescribeHResult(HRESULT hr) {
  const char* name = nullptr;
  switch (hr) {
    case S_OK: name = "S_OK"; break;
    case S_FALSE: name = "S_FALSE"; break;
    case E_POINTER: name = "E_POINTER"; break;
    case E_FAIL: name = "E_FAIL"; break;
    case E_INVALIDARG: name = "E_INVALIDARG"; break;
    case E_NOINTERFACE: name = "E_NOINTERFACE"; break;
    case E_OUTOFMEMORY: name = "E_OUTOFMEMORY"; break;
    case E_UNEXPECTED: name = "E_UNEXPECTED"; break;
    case E_NOTIMPL: name = "E_NOTIMPL"; break;
    case REGDB_E_CLASSNOTREG: name = "REGDB_E_CLASSNOTREG"; break;
    default: break;
  }
  // The longest result fits: REGDB_E_CLASSNOTREG has 19 characters and " (0x80040154)" 13, so 32
  // plus the terminator.
  char buf[48];
  if (name)
    std::snprintf(buf, sizeof buf, "%s (0x%08X)", name, static_cast<unsigned>(hr));
  else
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace host
