// The module's one export and the class table it hands out.
#pragma once

#include "framework/ModuleEntry.h"

extern "C" __attribute__((visibility("default"))) HRESULT QXDll(FRAMEWORKSDK::ModuleEntryTable* pTable);

namespace wrecordfile {

inline constexpr DWORD kModuleVersion = 0x01000001;
inline constexpr char kLogModuleName[] = "RADidido";

// The capture library's log function: formats into 1024 WCHARs (longer texts
// are cut at 1023) and writes the text through the host's logger.
int ModuleLogCallback(const WCHAR* format, ...);

// The module's class table and the factory's search over a table: the rows
// are tried in order, a row without identifier or creator is skipped.
const FRAMEWORKSDK::ComponentClassEntry* ClassTable(DWORD* pdwCount);
HRESULT CreateFromClassTable(const FRAMEWORKSDK::ComponentClassEntry* pRows, DWORD dwCount, const CLSID* pClsid,
                             const IID* pIid, IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pComponentManager,
                             void** ppv);

}  // namespace wrecordfile
