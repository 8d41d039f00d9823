// The module boundary: the export, its four entry points, the class table and
// the link to the host's log service.
#include "WRecordFile/WRecordFile.h"

#include <mutex>
#include <new>

#include "WRecordFile/Log.h"
#include "WRecordFile/ModuleIds.h"
#include "WRecordFile/RecordFileReader.h"
#include "WRecordFile/RecordFileWriter.h"
#include "WRecordFile/ScreenRecorder.h"
#include "screen_capture/ScLog.h"
#include "winlayer/wprintf.h"

namespace wrecordfile {

using FRAMEWORKSDK::ComponentClassEntry;
using FRAMEWORKSDK::IComponentManager;
using FRAMEWORKSDK::IHostLogService;
using FRAMEWORKSDK::INonDelegatingUnknown;

namespace {

// Searched in this order by CreateInstance.
const ComponentClassEntry g_ClassTable[] = {
    {u"WRecordFileWriter", &CLSID_WRecordFileWriter, 0, &CRecordFileWriter::Create},
    {u"WRecordFileReader", &CLSID_WRecordFileReader, 0, &CRecordFileReader::Create},
    {u"ScreenRecorder", &CLSID_ScreenRecorder, 0, &CScreenRecorder::Create},
};
constexpr DWORD kClassCount = sizeof(g_ClassTable) / sizeof(g_ClassTable[0]);

// Serialises linking and unlinking only, so two first CreateInstance calls on
// different threads cannot both register and leak a reference.
std::mutex g_linkMutex;

void LinkToHost(IComponentManager* pComponentManager) {
  if (!pComponentManager) return;
  std::lock_guard<std::mutex> lock(g_linkMutex);
  if (g_pHostLogService) return;
  IHostLogService* pService = nullptr;
  if (FAILED(pComponentManager->QueryInterface(FRAMEWORKSDK::IID_IHostLogService,
                                               reinterpret_cast<void**>(&pService))) ||
      !pService)
    return;
  g_pHostLogService = pService;
  g_pHostLogger = pService->GetLogger();
  g_dwLogModule = pService->RegisterLogModule(kLogModuleName, 1, 2, 0);
  if (g_dwLogModule == 0) {
    g_pHostLogger = nullptr;
    g_pHostLogService = nullptr;
    pService->Release();
  }
}

void UnlinkFromHost() {
  std::lock_guard<std::mutex> lock(g_linkMutex);
  if (g_pHostLogService) {
    if (g_dwLogModule != 0) g_pHostLogService->UnregisterLogModule(g_dwLogModule);
    IHostLogService* pService = g_pHostLogService;
    g_pHostLogService = nullptr;
    pService->Release();
  }
  g_dwLogModule = 0;
  g_pHostLogger = nullptr;
}

HRESULT GetModuleVersion(DWORD* pdwVersion, DWORD* pdwSecond, DWORD* pdwThird) {
  if (pdwVersion) *pdwVersion = kModuleVersion;
  if (pdwSecond) *pdwSecond = 1;
  if (pdwThird) *pdwThird = 0;
  return S_OK;
}

HRESULT GetClassTable(const ComponentClassEntry** ppTable, DWORD* pdwCount) {
  if (ppTable) *ppTable = g_ClassTable;
  if (pdwCount) *pdwCount = kClassCount;
  return S_OK;
}

HRESULT CanUnloadNow() {
  try {
    if (FRAMEWORKSDK::GetLiveObjectCount() != 0) return S_FALSE;
    UnlinkFromHost();
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CreateInstance(const CLSID* pClsid, const IID* pIid, IUnknown* pOuter, IComponentManager* pComponentManager,
                       void** ppv) {
  try {
    LinkToHost(pComponentManager);
    screen_capture_lib::SC_SetLogFunc(&ModuleLogCallback);
    return CreateFromClassTable(g_ClassTable, kClassCount, pClsid, pIid, pOuter, pComponentManager, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

const ComponentClassEntry* ClassTable(DWORD* pdwCount) {
  if (pdwCount) *pdwCount = kClassCount;
  return g_ClassTable;
}

HRESULT CreateFromClassTable(const ComponentClassEntry* pRows, DWORD dwCount, const CLSID* pClsid, const IID* pIid,
                             IUnknown* pOuter, IComponentManager* pComponentManager, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!pClsid || !pIid) return E_POINTER;
  // An aggregating caller must ask for the non-delegating unknown.
  if (pOuter && !IsEqualIID(*pIid, IID_IUnknown)) return E_NOINTERFACE;

  HRESULT hr = E_FAIL;
  for (DWORD i = 0; pRows && i < dwCount; ++i) {
    const ComponentClassEntry& row = pRows[i];
    if (!row.pClsid || !row.pfnCreate) continue;
    if (!IsEqualGUID(*row.pClsid, *pClsid)) continue;
    INonDelegatingUnknown* pObject = row.pfnCreate(pOuter, pComponentManager, &hr);
    if (!pObject) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete static_cast<FRAMEWORKSDK::CFrameUnknown*>(pObject);
      return hr;
    }
    // The balancing release destroys the object when the query failed.
    pObject->NonDelegatingAddRef();
    hr = pObject->NonDelegatingQueryInterface(*pIid, ppv);
    pObject->NonDelegatingRelease();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  }
  return E_FAIL;
}

int ModuleLogCallback(const WCHAR* format, ...) {
  if (!format) return 0;
  WCHAR text[1024];
  va_list args;
  va_start(args, format);
  // Always terminated; a longer text keeps its first 1023 characters.
  int n = _vsnwprintf(text, sizeof(text) / sizeof(text[0]), format, args);
  va_end(args);
  try {
    if (!LogGateOpen()) return n;
    LogEntryHolder entry(g_pHostLogger->CreateLogEntry(g_dwLogModule, kLogLevel, "WRecordFile\\WRecordFile", __LINE__));
    // The text travels as the argument of "%ls" (wide under either printf
    // convention), so it is not read as a format a second time.
    LogAppend(entry.get(), u"%ls", text);
  } catch (...) {
    // A failing host logger must not end the capture thread.
  }
  return n;
}

}  // namespace wrecordfile

extern "C" __attribute__((visibility("default"))) HRESULT QXDll(FRAMEWORKSDK::ModuleEntryTable* pTable) {
  if (!pTable) return E_POINTER;
  if (pTable->cbSize != sizeof(FRAMEWORKSDK::ModuleEntryTable)) return E_FAIL;
  pTable->pfnGetModuleVersion = &wrecordfile::GetModuleVersion;
  pTable->pfnGetClassTable = &wrecordfile::GetClassTable;
  pTable->pfnCanUnloadNow = &wrecordfile::CanUnloadNow;
  pTable->pfnCreateInstance = &wrecordfile::CreateInstance;
  return S_OK;
}
