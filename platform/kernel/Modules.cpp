// LoadLibrary/GetProcAddress over a table of the layer's own exports.
#include <dlfcn.h>

#include <set>
#include <vector>

#include "platform/kernel/Internal.h"

using namespace winlayer::kern;

namespace {

// One name a module hands out. Entries that leave `direct` null are looked up with dlsym on each
// request, so the table needs no link-time reference to those functions.
struct Export {
  const char* name;
  FARPROC direct;  // null: resolved by name in the layer's own library at lookup time
};

struct Module {
  const char* name;  // lower case, with extension
  std::vector<Export> exports;
};

// Goes through void (*)() because GCC accepts that type as a match for any function pointer and so
// gives no cast warning. The result must be cast back to the real signature before it is called.
template <class F>
FARPROC P(F* f) {
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f));
}

// An HMODULE is the address of an element of this vector, so the table must not grow, shrink or be
// reordered after first use, or handles already given out would go stale. It is never deleted,
// which keeps lookups working during static destruction.
std::vector<Module>& Modules() {
  static auto* m = new std::vector<Module>{
      {"kernel32.dll",
       {{"InitializeSRWLock", P(&InitializeSRWLock)},
        {"AcquireSRWLockExclusive", P(&AcquireSRWLockExclusive)},
        {"ReleaseSRWLockExclusive", P(&ReleaseSRWLockExclusive)},
        {"AcquireSRWLockShared", P(&AcquireSRWLockShared)},
        {"ReleaseSRWLockShared", P(&ReleaseSRWLockShared)},
        {"TryAcquireSRWLockExclusive", P(&TryAcquireSRWLockExclusive)},
        {"TryAcquireSRWLockShared", P(&TryAcquireSRWLockShared)},
        {"GetNativeSystemInfo", P(&GetNativeSystemInfo)},
        {"GetSystemInfo", P(&GetSystemInfo)},
        {"GetVersionExW", P(&GetVersionExW)},
        {"GetVersionExA", P(&GetVersionExA)},
        {"GetTickCount64", P(&GetTickCount64)}}},
      {"user32.dll",
       {{"EnumDisplayDevicesA", nullptr},
        {"EnumDisplayDevicesW", nullptr},
        {"ChangeDisplaySettingsExA", nullptr},
        {"ChangeDisplaySettingsExW", nullptr},
        {"EnumDisplaySettingsA", nullptr},
        {"EnumDisplaySettingsExA", nullptr},
        {"SetProcessDPIAware", nullptr},
        {"GetSystemMetrics", nullptr}}},
      {"winmm.dll",
       {{"timeGetTime", P(&timeGetTime)},
        {"timeBeginPeriod", P(&timeBeginPeriod)},
        {"timeEndPeriod", P(&timeEndPeriod)}}},
  };
  return *m;
}

// The executable's module, for GetModuleHandle(NULL).
Module g_exeModule{"", {}};

// Adjustments laid over the fixed table. `removed` pairs a canonical module name with an exact
// export name, and `mx` guards all the other fields.
struct ModuleState {
  std::mutex mx;
  std::set<std::pair<std::string, std::string>> removed;
  std::set<std::string> unavailable;
  int loads = 0;
};
ModuleState& State() {
  static auto* s = new ModuleState;
  return *s;
}

// Reduces the spellings of a module to the table's key: "C:\Sys\User32 " loses its directory and
// trailing space, gains ".dll" and becomes "user32.dll". A trailing dot suppresses the extension,
// so "user32." becomes "user32" and matches no entry.
std::string CanonicalName(std::string n) {
  const size_t slash = n.find_last_of("\\/");
  if (slash != std::string::npos) n = n.substr(slash + 1);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  if (n.find('.') == std::string::npos)
    n += ".dll";
  else if (n.back() == '.')
    n.pop_back();
  return Lower(n);
}

Module* FindModule(const std::string& name) {
  const std::string c = CanonicalName(name);
  for (Module& m : Modules())
    if (c == m.name) return &m;
  return nullptr;
}

// Compares addresses without dereferencing the handle, so a stale or invented value just yields
// null.
Module* FromHandle(HMODULE h) {
  for (Module& m : Modules())
    if (reinterpret_cast<HMODULE>(&m) == h) return &m;
  return nullptr;
}

// The layer's own library, so later-defined exports are found wherever the
// layer was loaded from.
void* SelfLibrary() {
  static void* self = [] {
    Dl_info info{};
    // dladdr names the file that holds LoadLibraryA, and RTLD_NOLOAD gives a handle only if that
    // file is already loaded. If either step fails, RTLD_DEFAULT searches the global scope
    // instead.
    if (dladdr(reinterpret_cast<void*>(&LoadLibraryA), &info) && info.dli_fname)
      if (void* h = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) return h;
    return RTLD_DEFAULT;
  }();
  return self;
}

HMODULE Load(const char* callName, const std::string& name) {
  if (winlayer::FaultHit(callName)) return nullptr;
  Module* m = FindModule(name);
  ModuleState& s = State();
  Locked l(s.mx);
  if (!m || s.unavailable.count(m->name)) {
    SetError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Reached only on success, so failed loads and GetModuleHandle calls leave the count alone.
  ++s.loads;
  return reinterpret_cast<HMODULE>(m);
}

HMODULE ModuleHandle(const char* name) {
  // This module is not in the table, so GetProcAddress finds no exports for it and reports
  // ERROR_PROC_NOT_FOUND rather than a bad module.
  if (!name) return reinterpret_cast<HMODULE>(&g_exeModule);
  Module* m = FindModule(name);
  ModuleState& s = State();
  Locked l(s.mx);
  if (!m || s.unavailable.count(m->name)) {
    SetError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(m);
}

}  // namespace

namespace winlayer::kern {
// The table itself is untouched, so handles obtained before a reset stay valid.
void ResetModules() {
  ModuleState& s = State();
  Locked l(s.mx);
  s.removed.clear();
  s.unavailable.clear();
  s.loads = 0;
}
}  // namespace winlayer::kern

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load("LoadLibraryW", Narrow(lpLibFileName));
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load("LoadLibraryA", lpLibFileName);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  return lpModuleName ? ModuleHandle(Narrow(lpModuleName).c_str()) : ModuleHandle(nullptr);
}
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) { return ModuleHandle(lpModuleName); }

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (winlayer::FaultHit("GetProcAddress")) return nullptr;
  Module* m = FromHandle(hModule);
  if (!m) {
    SetError(hModule == reinterpret_cast<HMODULE>(&g_exeModule) ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Lookups by ordinal find nothing: the table has names only.
  if (!lpProcName || reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
    SetError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  const std::string proc = lpProcName;
  {
    ModuleState& s = State();
    Locked l(s.mx);
    // Tested on each lookup, so a removal takes effect at once, though a pointer fetched earlier
    // still works. Export names are case-sensitive here and in the table search.
    if (s.removed.count({m->name, proc})) {
      SetError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  for (const Export& e : m->exports) {
    if (proc != e.name) continue;
    if (e.direct) return e.direct;
    if (void* f = dlsym(SelfLibrary(), e.name)) return reinterpret_cast<FARPROC>(f);
    break;
  }
  SetError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  if (!FromHandle(hLibModule)) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;  // built-in modules stay loaded
}

namespace winlayer::control {

void RemoveExport(const std::string& module, const std::string& proc) {
  ModuleState& s = State();
  Locked l(s.mx);
  s.removed.insert({CanonicalName(module), proc});
}

void RestoreExport(const std::string& module, const std::string& proc) {
  ModuleState& s = State();
  Locked l(s.mx);
  s.removed.erase({CanonicalName(module), proc});
}

// Affects later loads and GetModuleHandle calls. A handle obtained earlier still resolves exports,
// because GetProcAddress does not consult `unavailable`.
void SetModuleAvailable(const std::string& module, bool available) {
  ModuleState& s = State();
  Locked l(s.mx);
  if (available)
    s.unavailable.erase(CanonicalName(module));
  else
    s.unavailable.insert(CanonicalName(module));
}

int LoadLibraryCount() {
  ModuleState& s = State();
  Locked l(s.mx);
  return s.loads;
}

}  // namespace winlayer::control
