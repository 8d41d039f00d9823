// Version and processor queries, set through the control face.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/Internal.h"

using namespace winlayer::kern;
using winlayer::control::OsVersion;

namespace {

// Holds the Windows version, processor architecture and processor count that the process reports,
// and answers the Win32 queries from them. Static initialisation fills the state from environment
// variables and the host's processor count; the control setters can replace single values later,
// and ResetVersion reads everything afresh. Access goes through a mutex, and getters return
// copies, so a query works on a consistent snapshot.
struct SysState {
  std::mutex mx;
  OsVersion version;
  WORD arch = PROCESSOR_ARCHITECTURE_AMD64;
  DWORD cpus = 1;
};
// Built on first use, so initialisers elsewhere can call in before g_init has run, and never
// destroyed, so late callers at exit still find it.
SysState& Sys() {
  static auto* s = new SysState;
  return *s;
}

OsVersion VersionFromEnv() {
  OsVersion v;
  if (const char* e = getenv("RADIDIDO_OS_VERSION")) {
    unsigned maj = 0, min = 0, build = 0, sp = 0;
    const int n = sscanf(e, "%u.%u.%u.%u", &maj, &min, &build, &sp);
    // At least major and minor must parse, or the defaults of OsVersion stay. "6.1" gives build
    // 7601 with no service pack; "6.1.7600.1" gives build 7600 and service pack 1.
    if (n >= 2) {
      v.major = maj;
      v.minor = min;
      // Without a build number, report the release build of that version.
      v.build = n >= 3 ? build : (maj == 5 && min == 0 ? 2195 : maj == 5 && min == 1 ? 2600 : maj == 5 ? 3790 :
                                  maj == 6 && min == 0 ? 6002 : maj == 6 && min == 1 ? 7601 :
                                  maj == 6 && min == 2 ? 9200 : maj == 6 ? 9600 : 19045);
      v.servicePackMajor = static_cast<WORD>(n >= 4 ? sp : 0);
    }
  }
  // When the variable is set, any value other than "server" means workstation; when it is unset,
  // the default product type remains.
  if (const char* p = getenv("RADIDIDO_OS_PRODUCT"))
    v.productType = EqualsNoCase(p, "server") ? VER_NT_SERVER : VER_NT_WORKSTATION;
  return v;
}

WORD ArchFromEnv() {
  if (const char* e = getenv("RADIDIDO_CPU_ARCH")) {
    if (EqualsNoCase(e, "x86")) return PROCESSOR_ARCHITECTURE_INTEL;
    if (EqualsNoCase(e, "ia64")) return PROCESSOR_ARCHITECTURE_IA64;
    if (EqualsNoCase(e, "amd64") || EqualsNoCase(e, "x64")) return PROCESSOR_ARCHITECTURE_AMD64;
  }
  // Unset and unrecognised values both end up as AMD64.
  return PROCESSOR_ARCHITECTURE_AMD64;
}

struct InitFromEnv {
  InitFromEnv() { ResetVersion(); }
} g_init;

// Fills all 128 characters, so no old caller data survives: "Service Pack 1" takes 14 and the rest
// become zero. Service pack 0 gives an empty string.
template <class Ch>
void FillCsd(Ch* out, WORD sp) {
  char buf[32] = "";
  if (sp) snprintf(buf, sizeof buf, "Service Pack %u", static_cast<unsigned>(sp));
  size_t i = 0;
  for (; buf[i]; ++i) out[i] = static_cast<Ch>(buf[i]);
  for (; i < 128; ++i) out[i] = 0;
}

template <class Info, class InfoEx>
BOOL GetVersionCommon(Info* info) {
  if (!info) {
    SetError(ERROR_NOACCESS);
    return FALSE;
  }
  // The caller must set this size first. It selects the plain or extended layout, and any other
  // value is refused before anything is written.
  const DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(Info) && size != sizeof(InfoEx)) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  OsVersion v = winlayer::control::GetOsVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  FillCsd(info->szCSDVersion, v.servicePackMajor);
  // The extra fields exist only in the larger structure, so writing them for the plain one would
  // run past the caller's buffer.
  if (size == sizeof(InfoEx)) {
    auto* ex = reinterpret_cast<InfoEx*>(info);
    ex->wServicePackMajor = v.servicePackMajor;
    ex->wServicePackMinor = v.servicePackMinor;
    ex->wSuiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS, as a desktop reports
    ex->wProductType = v.productType;
    ex->wReserved = 0;
  }
  return TRUE;
}

void FillSystemInfo(LPSYSTEM_INFO si, WORD arch) {
  if (!si) return;
  memset(si, 0, sizeof *si);
  DWORD cpus;
  {
    SysState& s = Sys();
    Locked l(s.mx);
    cpus = s.cpus;
  }
  si->wProcessorArchitecture = arch;
  si->dwPageSize = 4096;
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  si->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(sizeof(void*) == 4 ? 0x7FFEFFFFul : static_cast<uintptr_t>(0x7FFFFFFEFFFFull));
  si->dwNumberOfProcessors = cpus;
  // One bit per processor: 4 gives 0xF. Shifting by the full width of the type is undefined in
  // C++, so counts at or above it get all ones.
  si->dwActiveProcessorMask = cpus >= sizeof(DWORD_PTR) * 8 ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << cpus) - 1);
  si->dwProcessorType = arch == PROCESSOR_ARCHITECTURE_AMD64 ? PROCESSOR_AMD_X8664
                        : arch == PROCESSOR_ARCHITECTURE_IA64 ? PROCESSOR_INTEL_IA64
                                                              : PROCESSOR_INTEL_PENTIUM;
  si->dwAllocationGranularity = 65536;
  si->wProcessorLevel = 6;
  si->wProcessorRevision = 0x3A09;
}

}  // namespace

namespace winlayer::kern {
// Discards values set through the control functions. The environment and host are read before
// locking, so the three fields change together under a short lock.
void ResetVersion() {
  SysState& s = Sys();
  OsVersion v = VersionFromEnv();
  WORD a = ArchFromEnv();
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  Locked l(s.mx);
  s.version = v;
  s.arch = a;
  // sysconf returns -1 on failure, which becomes one processor.
  s.cpus = n > 0 ? static_cast<DWORD>(n) : 1;
}
}  // namespace winlayer::kern

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  if (winlayer::FaultHit("GetVersionExW")) return FALSE;
  return GetVersionCommon<OSVERSIONINFOW, OSVERSIONINFOEXW>(lpVersionInformation);
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
  if (winlayer::FaultHit("GetVersionExA")) return FALSE;
  return GetVersionCommon<OSVERSIONINFOA, OSVERSIONINFOEXA>(lpVersionInformation);
}

DWORD WINAPI GetVersion(void) {
  OsVersion v = winlayer::control::GetOsVersion();
  // Packs major into the low byte, minor into the next and build into the high word. 6.1 build
  // 7601 gives 0x1DB10106. The 0x7FFF mask keeps the top bit clear, which marks the NT family.
  return (v.major & 0xFF) | ((v.minor & 0xFF) << 8) | ((v.build & 0x7FFF) << 16);
}

// Reports the configured architecture unchanged, even in a 32-bit process, unlike GetSystemInfo.
void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  FillSystemInfo(lpSystemInfo, winlayer::control::GetProcessorArchitecture());
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
  // A 32-bit process sees an x86 machine, as under WOW64.
  WORD arch = winlayer::control::GetProcessorArchitecture();
  if (sizeof(void*) == 4) arch = PROCESSOR_ARCHITECTURE_INTEL;
  FillSystemInfo(lpSystemInfo, arch);
}

namespace winlayer::control {

void SetOsVersion(const OsVersion& v) {
  SysState& s = Sys();
  Locked l(s.mx);
  s.version = v;
}

OsVersion GetOsVersion() {
  SysState& s = Sys();
  Locked l(s.mx);
  return s.version;
}

void SetProcessorArchitecture(WORD arch) {
  SysState& s = Sys();
  Locked l(s.mx);
  s.arch = arch;
}

WORD GetProcessorArchitecture() {
  SysState& s = Sys();
  Locked l(s.mx);
  return s.arch;
}

void SetProcessorCount(DWORD n) {
  SysState& s = Sys();
  Locked l(s.mx);
  // Zero is raised to 1, so the reported count and the active processor mask are never empty.
  s.cpus = n ? n : 1;
}

}  // namespace winlayer::control

BOOL WINAPI IsWow64Process(HANDLE hProcess, BOOL* Wow64Process) {
  // Accepts only the calling process, given either as the pseudo-handle or as its process id cast
  // to a handle.
  if (hProcess != GetCurrentProcess() && hProcess != reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentProcessId()))) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!Wow64Process) {
    SetError(ERROR_NOACCESS);
    return FALSE;
  }
  // A 64-bit build always answers FALSE. A 32-bit build answers TRUE unless the configured
  // architecture is x86 itself.
  const WORD native = winlayer::control::GetProcessorArchitecture();
  *Wow64Process = sizeof(void*) == 4 && native != PROCESSOR_ARCHITECTURE_INTEL;
  return TRUE;
}
