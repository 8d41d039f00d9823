// The binary contract between a host and a component module: the one export
// QXDll fills the host's entry table with four entry points.
#pragma once

#include "framework/ComponentBase.h"

namespace FRAMEWORKSDK {

// One row of a module's class table.
struct ComponentClassEntry {
  const WCHAR* pszName;
  const CLSID* pClsid;
  DWORD dwReserved;  // always 0
  ComponentCreator pfnCreate;
};

typedef HRESULT (*PFN_GetModuleVersion)(DWORD* pdwVersion, DWORD* pdwSecond, DWORD* pdwThird);
typedef HRESULT (*PFN_GetClassTable)(const ComponentClassEntry** ppTable, DWORD* pdwCount);
typedef HRESULT (*PFN_CanUnloadNow)();
typedef HRESULT (*PFN_CreateInstance)(const CLSID* pClsid, const IID* pIid, IUnknown* pOuter,
                                      IComponentManager* pComponentManager, void** ppv);

struct ModuleEntryTable {
  DWORD cbSize;  // the host sets sizeof(ModuleEntryTable)
  PFN_GetModuleVersion pfnGetModuleVersion;
  PFN_GetClassTable pfnGetClassTable;
  PFN_CanUnloadNow pfnCanUnloadNow;
  PFN_CreateInstance pfnCreateInstance;
};

typedef HRESULT (*PFN_QXDll)(ModuleEntryTable* pTable);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ModuleEntryTable) == 20, "entry table layout");
static_assert(offsetof(ModuleEntryTable, pfnCreateInstance) == 16, "entry table layout");
static_assert(sizeof(ComponentClassEntry) == 16, "class table row layout");
static_assert(offsetof(ComponentClassEntry, pfnCreate) == 12, "class table row layout");
#endif

inline constexpr char kModuleExportName[] = "QXDll";

}  // namespace FRAMEWORKSDK
