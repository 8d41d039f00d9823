#include "base/WLock.h"

#include <mutex>

#include "base/WLockTesting.h"

namespace WBASELIB {

// Layouts as on the system: a vtable pointer, then the fields in order.
static_assert(sizeof(WLock) == sizeof(void*) + sizeof(CRITICAL_SECTION));
static_assert(sizeof(WAutoLock) == 2 * sizeof(void*));
static_assert(sizeof(WRWLock) == sizeof(void*) + sizeof(SRWLOCK) + sizeof(CRITICAL_SECTION));

namespace {

typedef void(WINAPI* PFN_SRW)(PSRWLOCK);

// Module-wide resolution of the slim reader/writer functions.
struct RWLockFunctions {
  BYTE resolved;   // set when resolution begins
  BYTE available;  // all five found
  PFN_SRW pfnInitialize;
  PFN_SRW pfnAcquireExclusive;
  PFN_SRW pfnReleaseExclusive;
  PFN_SRW pfnAcquireShared;
  PFN_SRW pfnReleaseShared;
};

RWLockFunctions g_rw = {};
// Set (release) once the fields above are final; lets later constructions
// skip the mutex, and makes a constructor that arrives during resolution wait.
BYTE g_rwDone = 0;
std::mutex g_rwResolveMutex;

// Through the generic function type, which converts to any other.
PFN_SRW ProcAsSrw(FARPROC pfn) { return reinterpret_cast<PFN_SRW>(reinterpret_cast<void (*)()>(pfn)); }

bool SlimAvailable() { return __atomic_load_n(&g_rw.available, __ATOMIC_RELAXED) != 0; }

void ResolveRWLockFunctions() {
  if (__atomic_load_n(&g_rwDone, __ATOMIC_ACQUIRE)) return;
  std::lock_guard<std::mutex> guard(g_rwResolveMutex);
  if (g_rw.resolved) return;
  g_rw.resolved = 1;

  HMODULE hKernel = LoadLibraryW(u"Kernel32.dll");
  if (!hKernel) {
    g_rw.available = 0;
  } else {
    g_rw.pfnInitialize = ProcAsSrw(GetProcAddress(hKernel, "InitializeSRWLock"));
    g_rw.pfnAcquireExclusive = ProcAsSrw(GetProcAddress(hKernel, "AcquireSRWLockExclusive"));
    g_rw.pfnReleaseExclusive = ProcAsSrw(GetProcAddress(hKernel, "ReleaseSRWLockExclusive"));
    g_rw.pfnAcquireShared = ProcAsSrw(GetProcAddress(hKernel, "AcquireSRWLockShared"));
    g_rw.pfnReleaseShared = ProcAsSrw(GetProcAddress(hKernel, "ReleaseSRWLockShared"));
    g_rw.available = (g_rw.pfnInitialize && g_rw.pfnAcquireExclusive && g_rw.pfnReleaseExclusive &&
                      g_rw.pfnAcquireShared && g_rw.pfnReleaseShared)
                         ? 1
                         : 0;
    // The library handle is neither kept nor freed.
  }
  __atomic_store_n(&g_rwDone, 1, __ATOMIC_RELEASE);
}

}  // namespace

// ---- WLock ----------------------------------------------------------------------
WLock::WLock() { InitializeCriticalSection(&m_cs); }
WLock::~WLock() { DeleteCriticalSection(&m_cs); }
void WLock::Lock() { EnterCriticalSection(&m_cs); }
void WLock::Unlock() { LeaveCriticalSection(&m_cs); }
BOOL WLock::TryLock() { return TryEnterCriticalSection(&m_cs) ? 1 : 0; }

// ---- WAutoLock ------------------------------------------------------------------
WAutoLock::WAutoLock(WLock* pLock) : m_pLock(pLock) {
  if (m_pLock) m_pLock->Lock();
}
WAutoLock::~WAutoLock() {
  if (m_pLock) m_pLock->Unlock();
}

// ---- WRWLock --------------------------------------------------------------------
WRWLock::WRWLock() : m_srwLock(), m_cs() {
  ResolveRWLockFunctions();
  if (SlimAvailable())
    g_rw.pfnInitialize(&m_srwLock);
  else
    InitializeCriticalSection(&m_cs);
}

WRWLock::~WRWLock() {
  if (!SlimAvailable()) DeleteCriticalSection(&m_cs);
}

void WRWLock::LockShared() {
  if (SlimAvailable())
    g_rw.pfnAcquireShared(&m_srwLock);
  else
    EnterCriticalSection(&m_cs);
}

void WRWLock::UnlockShared() {
  if (SlimAvailable())
    g_rw.pfnReleaseShared(&m_srwLock);
  else
    LeaveCriticalSection(&m_cs);
}

void WRWLock::LockExclusive() {
  if (SlimAvailable())
    g_rw.pfnAcquireExclusive(&m_srwLock);
  else
    EnterCriticalSection(&m_cs);
}

void WRWLock::UnlockExclusive() {
  if (SlimAvailable())
    g_rw.pfnReleaseExclusive(&m_srwLock);
  else
    LeaveCriticalSection(&m_cs);
}

// ---- Test hooks -----------------------------------------------------------------
namespace testing {

void ResetRWLockResolution() {
  std::lock_guard<std::mutex> guard(g_rwResolveMutex);
  __atomic_store_n(&g_rwDone, 0, __ATOMIC_RELEASE);
  g_rw = RWLockFunctions{};
}

bool RWLockResolved() {
  std::lock_guard<std::mutex> guard(g_rwResolveMutex);
  return g_rw.resolved != 0;
}

bool RWLockSlimAvailable() { return SlimAvailable(); }

}  // namespace testing
}  // namespace WBASELIB
