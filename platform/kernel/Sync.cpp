// Critical sections, slim reader/writer locks, events and waits.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/Internal.h"

using namespace winlayer::kern;

namespace {

// The timeout argument is nullptr, so a wait made through here has no time limit. Its callers look
// at their word again after every return.
long Futex(void* addr, int op, int val) {
  return syscall(SYS_futex, addr, op, val, nullptr, nullptr, 0);
}
// The kernel sleeps only if the word still holds val, so a change made between the caller's check
// and this call is not missed. A return can also come early, for example after a signal, and
// proves nothing about the lock.
void FutexWait(void* addr, int val) { Futex(addr, FUTEX_WAIT_PRIVATE, val); }
void FutexWake(void* addr, int n) { Futex(addr, FUTEX_WAKE_PRIVATE, n); }

// Thread identifiers start at 0x1000 (NextThreadId), which keeps a thread's value apart from the
// nullptr that means no owner.
HANDLE OwnerValue() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId())); }

}  // namespace

// ---- Critical sections ------------------------------------------------------------
// LockCount is a three-state futex word: 0 free, 1 held, 2 held with waiters.

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  cs->DebugInfo = nullptr;
  cs->LockCount = 0;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  cs->SpinCount = 0;
}

// The flags in the last parameter are ignored.
BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD dwSpinCount, DWORD) {
  return InitializeCriticalSectionAndSpinCount(cs, dwSpinCount);
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD dwSpinCount) {
  if (!cs) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  InitializeCriticalSection(cs);
  // Stored after InitializeCriticalSection, which sets the field to 0. The count is only kept:
  // EnterCriticalSection goes straight to the futex without spinning.
  cs->SpinCount = dwSpinCount;
  return TRUE;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  cs->LockCount = 0;
  cs->RecursionCount = 0;
  __atomic_store_n(&cs->OwningThread, nullptr, __ATOMIC_RELAXED);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  const HANDLE self = OwnerValue();
  // A relaxed read is enough: a thread's own value is stored here only by that thread, so a match
  // cannot come from another thread, and any other value just leads to the slow path.
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == self) {
    ++cs->RecursionCount;
    return;
  }
  LONG* word = const_cast<LONG*>(&cs->LockCount);
  LONG c = 0;
  // On failure the exchange leaves the current word in c. With c == 1 the word is set to 2 to
  // announce a waiter; if that exchange returns 0, the section was freed in between and is now
  // held.
  if (!__atomic_compare_exchange_n(word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    if (c != 2) c = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
    while (c != 0) {
      FutexWait(word, 2);
      // A woken thread takes the section with 2, not 1, because it can't tell whether others still
      // sleep. At worst this costs one needless wake on leaving; with 1 the remaining sleepers
      // would not be woken.
      c = __atomic_exchange_n(word, 2, __ATOMIC_ACQUIRE);
    }
  }
  __atomic_store_n(&cs->OwningThread, self, __ATOMIC_RELAXED);
  cs->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return FALSE;
  const HANDLE self = OwnerValue();
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == self) {
    ++cs->RecursionCount;
    return TRUE;
  }
  LONG c = 0;
  // A single attempt from 0 to 1. On failure the word is left alone, so a failed try does not mark
  // the section as having waiters.
  if (!__atomic_compare_exchange_n(&cs->LockCount, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return FALSE;
  __atomic_store_n(&cs->OwningThread, self, __ATOMIC_RELAXED);
  cs->RecursionCount = 1;
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (!cs) return;
  // Leaving a section the thread doesn't own is ignored rather than
  // releasing another thread's hold.
  if (__atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) != OwnerValue()) return;
  // Only the outermost leave frees the section: after two enters the count goes from 2 to 1 and
  // the thread still owns it.
  if (--cs->RecursionCount > 0) return;
  // The owner is cleared while the section is still held. Done after the release, it could wipe
  // out the value the next owner has just stored.
  __atomic_store_n(&cs->OwningThread, nullptr, __ATOMIC_RELAXED);
  // One sleeper is enough, since it takes the section with 2 and so passes the wake on when it
  // leaves.
  if (__atomic_exchange_n(&cs->LockCount, 0, __ATOMIC_RELEASE) == 2) FutexWake(&cs->LockCount, 1);
}

// ---- Slim reader/writer locks -------------------------------------------------------
// The low 32 bits of the word: bit 31 writer, bit 30 waiters, bits 0-29 readers.
namespace {
constexpr uint32_t kWriter = 0x80000000u;
constexpr uint32_t kWaiters = 0x40000000u;
constexpr uint32_t kReaders = 0x3FFFFFFFu;

// The lock state lives in the first four bytes of the pointer-sized field, because a futex word is
// 32 bits wide.
uint32_t* SrwWord(PSRWLOCK l) { return reinterpret_cast<uint32_t*>(&l->Ptr); }

// Marks the lock as having waiters and sleeps while it stays in state `s`.
void SrwSleep(uint32_t* w, uint32_t s) {
  if (!(s & kWaiters)) {
    // If the word changed since the caller read it, return without sleeping so that the caller
    // judges the new state. Sleeping without the waiters bit set would mean that no release wakes
    // this thread.
    if (!__atomic_compare_exchange_n(w, &s, s | kWaiters, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
    s |= kWaiters;
  }
  FutexWait(w, static_cast<int>(s));
}

// Readers and writers sleep on the same word, so all are woken and compete again; waking just one
// could pick a writer and leave readers asleep that could have shared the lock.
void SrwWakeAll(uint32_t* w) { FutexWake(w, INT_MAX); }
}  // namespace

void WINAPI InitializeSRWLock(PSRWLOCK SRWLock) {
  if (SRWLock) SRWLock->Ptr = nullptr;
}

BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  uint32_t* w = SrwWord(SRWLock);
  uint32_t s = __atomic_load_n(w, __ATOMIC_RELAXED);
  // The waiters bit does not count as held, and s | kWriter keeps it, so the later release still
  // wakes the sleepers. A failed exchange reloads s, and the loop then tests the fresh value.
  while ((s & (kWriter | kReaders)) == 0) {
    if (__atomic_compare_exchange_n(w, &s, s | kWriter, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return TRUE;
  }
  return FALSE;
}

BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK SRWLock) {
  uint32_t* w = SrwWord(SRWLock);
  uint32_t s = __atomic_load_n(w, __ATOMIC_RELAXED);
  // Only a writer blocks a reader; waiting writers do not. Adding 1 raises the reader count in the
  // low bits: 0x40000002 (two readers, waiters) becomes 0x40000003.
  while (!(s & kWriter)) {
    if (__atomic_compare_exchange_n(w, &s, s + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return TRUE;
  }
  return FALSE;
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock) {
  uint32_t* w = SrwWord(SRWLock);
  for (;;) {
    uint32_t s = __atomic_load_n(w, __ATOMIC_RELAXED);
    if ((s & (kWriter | kReaders)) == 0) {
      // A lost race goes round with a fresh read instead of sleeping, since s no longer describes
      // the lock.
      if (__atomic_compare_exchange_n(w, &s, s | kWriter, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
      continue;
    }
    SrwSleep(w, s);
  }
}

void WINAPI AcquireSRWLockShared(PSRWLOCK SRWLock) {
  uint32_t* w = SrwWord(SRWLock);
  for (;;) {
    uint32_t s = __atomic_load_n(w, __ATOMIC_RELAXED);
    if (!(s & kWriter)) {
      if (__atomic_compare_exchange_n(w, &s, s + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
      continue;
    }
    SrwSleep(w, s);
  }
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock) {
  uint32_t* w = SrwWord(SRWLock);
  // Clears the writer and waiters bits in one step and returns the old word, which tells whether
  // anyone sleeps. Woken threads that fail to get the lock set the waiters bit again in SrwSleep.
  const uint32_t s = __atomic_fetch_and(w, ~(kWriter | kWaiters), __ATOMIC_RELEASE);
  if (s & kWaiters) SrwWakeAll(w);
}

void WINAPI ReleaseSRWLockShared(PSRWLOCK SRWLock) {
  uint32_t* w = SrwWord(SRWLock);
  // s is the word after the decrement: from 0x40000001 it becomes 0x40000000, equal to kWaiters,
  // so this was the last reader and threads are asleep.
  uint32_t s = __atomic_sub_fetch(w, 1, __ATOMIC_RELEASE);
  // The last reader wakes waiting writers; if someone took the lock in
  // between, its own release does so.
  if (s == kWaiters && __atomic_compare_exchange_n(w, &s, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    SrwWakeAll(w);
}

// ---- Named objects ---------------------------------------------------------------
namespace {
// One map serves all kinds of object, so an event and a mutex can't share a name. The weak
// pointers do not keep objects alive, and the map is never destroyed, so ~SyncObj can still use it
// late in process exit.
std::unordered_map<std::string, std::weak_ptr<SyncObj>>& Names() {  // under StateMutex
  static auto* m = new std::unordered_map<std::string, std::weak_ptr<SyncObj>>;
  return *m;
}

// A null name and an empty one both give an empty string, which CreateNamed treats as unnamed.
std::string NameOf(LPCWSTR w) { return w ? Narrow(w) : std::string(); }
std::string NameOf(LPCSTR a) { return a ? std::string(a) : std::string(); }

// Creates an object, or opens the existing one of that name (last error
// ERROR_ALREADY_EXISTS); a name held by another kind of object fails.
template <class T, class Make>
HANDLE CreateNamed(const std::string& name, ObjType type, Make make) {
  std::shared_ptr<SyncObj> obj;
  bool existed = false;
  if (!name.empty()) {
    Locked l(StateMutex());
    auto& names = Names();
    auto it = names.find(name);
    // lock() gives null if the last reference has gone but ~SyncObj has not yet removed the entry;
    // the name then counts as free.
    if (it != names.end()) obj = it->second.lock();
    if (obj && obj->type != type) {
      // The mutex is released before obj is dropped, because this may be the last reference and
      // ~SyncObj takes StateMutex itself.
      l.lock.unlock();
      obj.reset();
      SetError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (obj) {
      existed = true;
    } else {
      // Lookup and insertion happen under one hold of StateMutex, so two threads creating the same
      // name end up with one object. make() runs with the mutex held and must not take it.
      obj = make();
      obj->name = name;
      names[name] = obj;
    }
  } else {
    obj = make();
  }
  HANDLE h = AddHandle(std::move(obj));
  // Set after AddHandle so that this is the value the caller reads. It is also set to
  // ERROR_SUCCESS for a new object, as callers tell the two cases apart by the last error alone.
  SetError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Opens but never creates: an empty name, an unknown name and a name held by another kind each
// give their own error. obj is declared outside the locked block, so its reference is not dropped
// under StateMutex.
HANDLE OpenNamed(const std::string& name, ObjType type) {
  if (name.empty()) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<SyncObj> obj;
  {
    Locked l(StateMutex());
    auto it = Names().find(name);
    if (it != Names().end()) obj = it->second.lock();
  }
  if (!obj) {
    SetError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (obj->type != type) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return AddHandle(std::move(obj));
}

// The ANSI, wide and Ex creators all come through here and share the fault point "CreateEventW".
// For an existing name, manual and initial are ignored and the event keeps its state.
HANDLE CreateEventCommon(bool manual, bool initial, const std::string& name) {
  if (winlayer::FaultHit("CreateEventW")) return nullptr;
  return CreateNamed<EventObj>(name, ObjType::Event,
                               [&] { return std::make_shared<EventObj>(manual, initial); });
}
}  // namespace

// Runs when the last reference goes, so that must not happen under StateMutex. Between that moment
// and the lock, CreateNamed may have put a new object under the same name; expired() is then false
// and the new entry stays.
SyncObj::~SyncObj() {
  if (name.empty()) return;
  Locked l(StateMutex());
  auto& names = Names();
  auto it = names.find(name);
  if (it != names.end() && it->second.expired()) names.erase(it);
}

// ---- Events ----------------------------------------------------------------------------
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  return CreateEventCommon(bManualReset, bInitialState, NameOf(lpName));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
  return CreateEventCommon(bManualReset, bInitialState, NameOf(lpName));
}

// Takes both settings from flag bits instead of separate arguments; the access mask in the last
// parameter is ignored.
HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD) {
  return CreateEventCommon((dwFlags & CREATE_EVENT_MANUAL_RESET) != 0, (dwFlags & CREATE_EVENT_INITIAL_SET) != 0,
                           NameOf(lpName));
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) { return OpenNamed(NameOf(lpName), ObjType::Event); }
HANDLE WINAPI OpenEventA(DWORD, BOOL, LPCSTR lpName) { return OpenNamed(NameOf(lpName), ObjType::Event); }

// The returned pointer keeps the event alive for the rest of the call, even if another thread
// closes the handle meanwhile.
static std::shared_ptr<EventObj> EventOrFail(HANDLE h) {
  auto ev = LookupAs<EventObj>(h, ObjType::Event);
  if (!ev) SetError(ERROR_INVALID_HANDLE);
  return ev;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  if (winlayer::FaultHit("SetEvent")) return FALSE;
  auto ev = EventOrFail(hEvent);
  if (!ev) return FALSE;
  Locked l(StateMutex());
  ev->signalled = true;
  // All waits share one condition variable, so waking a single thread might pick one that waits
  // for something else. For an auto-reset event the first waiter to get the mutex clears the
  // signal and the others sleep on.
  StateCv().notify_all();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  if (winlayer::FaultHit("ResetEvent")) return FALSE;
  auto ev = EventOrFail(hEvent);
  if (!ev) return FALSE;
  Locked l(StateMutex());
  ev->signalled = false;
  return TRUE;
}

BOOL WINAPI PulseEvent(HANDLE hEvent) {
  auto ev = EventOrFail(hEvent);
  if (!ev) return FALSE;
  Locked l(StateMutex());
  // Releases the threads waiting now (one of them for an auto-reset event);
  // without any waiter the pulse is lost, and the event ends non-signalled.
  if (ev->waiting > 0) {
    // pulses is a generation number that each wait notes on entry, so a wait begun after the pulse
    // can't use its tokens. With three waiters a manual-reset event gets 3 tokens, an auto-reset
    // event 1.
    ++ev->pulses;
    ev->pulseTokens = ev->manual ? ev->waiting : 1;
    StateCv().notify_all();
  }
  ev->signalled = false;
  return TRUE;
}

// ---- Mutexes and semaphores ---------------------------------------------------------
static HANDLE CreateMutexCommon(BOOL initialOwner, const std::string& name) {
  if (winlayer::FaultHit("CreateMutexW")) return nullptr;
  // Fetched before CreateNamed, because CurrentThread may register the thread under StateMutex,
  // which is held while the lambda runs for a named mutex.
  std::shared_ptr<ThreadObj> self = initialOwner ? CurrentThread() : nullptr;
  // The lambda runs only for a new mutex. If the name exists, the caller gets a handle but not
  // ownership, whatever it asked for, and ERROR_ALREADY_EXISTS tells it so.
  HANDLE h = CreateNamed<MutexObj>(name, ObjType::Mutex, [&] {
    auto m = std::make_shared<MutexObj>();
    if (self) {
      m->ownerTid = self->tid;
      m->owner = self;
      m->recursion = 1;
    }
    return m;
  });
  return h;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  return CreateMutexCommon(bInitialOwner, NameOf(lpName));
}
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName) {
  return CreateMutexCommon(bInitialOwner, NameOf(lpName));
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  auto m = LookupAs<MutexObj>(hMutex, ObjType::Mutex);
  if (!m) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DWORD self = GetCurrentThreadId();
  Locked l(StateMutex());
  if (m->ownerTid != self || m->recursion <= 0) {
    SetError(ERROR_NOT_OWNER);
    return FALSE;
  }
  // Each successful wait by the owner adds one level, so as many releases are needed before the
  // mutex is free and waiters are woken.
  if (--m->recursion == 0) {
    m->ownerTid = 0;
    m->owner.reset();
    StateCv().notify_all();
  }
  return TRUE;
}

static HANDLE CreateSemaphoreCommon(LONG initial, LONG maximum, const std::string& name) {
  if (winlayer::FaultHit("CreateSemaphoreW")) return nullptr;
  // Checked before the name is looked up, so bad counts fail even if the semaphore exists. With
  // good counts an existing semaphore keeps its own count and maximum.
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed<SemaphoreObj>(name, ObjType::Semaphore,
                                   [&] { return std::make_shared<SemaphoreObj>(initial, maximum); });
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
  return CreateSemaphoreCommon(lInitialCount, lMaximumCount, NameOf(lpName));
}
HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCSTR lpName) {
  return CreateSemaphoreCommon(lInitialCount, lMaximumCount, NameOf(lpName));
}

BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
  auto s = LookupAs<SemaphoreObj>(hSemaphore, ObjType::Semaphore);
  if (!s) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lReleaseCount <= 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Locked l(StateMutex());
  // Written as a subtraction because count + lReleaseCount could overflow a LONG. With max 5 and
  // count 3, releasing 3 fails (3 > 2) and adds nothing, not even the two that would fit.
  if (lReleaseCount > s->max - s->count) {
    SetError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (lpPreviousCount) *lpPreviousCount = s->count;
  s->count += lReleaseCount;
  StateCv().notify_all();
  return TRUE;
}

// ---- Waitable timers ------------------------------------------------------------------------
void winlayer::kern::TimerObj::Fire(uint64_t now) {
  // WaitObjects calls this under StateMutex whenever it checks a timer, so the waiting thread
  // itself notices that the due time has come.
  if (!armed || now < due) return;
  signalled = true;
  // With due 100, period 50 and now 230, the step is (130 / 50 + 1) * 50 = 150 and due becomes
  // 250: the first multiple after now, still in phase with the original start.
  if (period) {
    // A periodic timer that fell behind signals once and goes on from now.
    due += ((now - due) / period + 1) * period;
  } else {
    armed = false;
  }
}

HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, LPCWSTR lpTimerName) {
  if (winlayer::FaultHit("CreateWaitableTimerW")) return nullptr;
  const bool manual = bManualReset != FALSE;
  return CreateNamed<TimerObj>(NameOf(lpTimerName), ObjType::Timer, [&] { return std::make_shared<TimerObj>(manual); });
}

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName, DWORD dwFlags,
                                     DWORD) {
  // Every timer of the layer has the high resolution that flag asks for.
  return CreateWaitableTimerW(lpTimerAttributes, (dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0, lpTimerName);
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID, BOOL) {
  if (winlayer::FaultHit("SetWaitableTimer")) return FALSE;
  auto t = LookupAs<TimerObj>(hTimer, ObjType::Timer);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Completion routines need alertable waits, which the layer has not.
  if (!lpDueTime || lPeriod < 0 || pfnCompletionRoutine) {
    // A completion routine decides the error even if the due time is missing too.
    SetError(pfnCompletionRoutine ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Locked l(StateMutex());
  const uint64_t now = Now100ns();
  const int64_t due = lpDueTime->QuadPart;
  if (due < 0) {
    // A negative due time is relative, in units of 100 ns: -10000000 means one second from now.
    t->due = now + static_cast<uint64_t>(-due);
  } else {
    // Absolute: system time (FILETIME units), mapped onto the monotonic clock.
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t sysNow = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // A past time becomes now, so the next check fires the timer. The mapping is done once; a
    // later change of the system clock does not move the due time.
    t->due = due <= sysNow ? now : now + static_cast<uint64_t>(due - sysNow);
  }
  // The period comes in milliseconds and is kept in units of 100 ns: 15 ms becomes 150000. Zero
  // means the timer fires once.
  t->period = static_cast<uint64_t>(lPeriod) * 10000u;
  t->armed = true;
  // Setting a timer again discards a signal that has not been consumed.
  t->signalled = false;
  // Wakes waits already under way so that they work out their wake time again; one that slept
  // towards the old due time could otherwise miss an earlier new one.
  StateCv().notify_all();
  return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE hTimer) {
  auto t = LookupAs<TimerObj>(hTimer, ObjType::Timer);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Locked l(StateMutex());
  t->armed = false;  // a signalled timer stays signalled, as on Windows
  return TRUE;
}

// ---- Waits --------------------------------------------------------------------------------
namespace {

// Must agree with the cases in IsSignalled: a kind accepted here but not handled there would never
// count as signalled.
bool IsWaitable(const Object* o) {
  return o->type == ObjType::Event || o->type == ObjType::Thread || o->type == ObjType::Mutex ||
         o->type == ObjType::Semaphore || o->type == ObjType::Timer;
}

// StateMutex held.
bool IsSignalled(const Object* o, DWORD self) {
  switch (o->type) {
    case ObjType::Event:
      return static_cast<const EventObj*>(o)->signalled;
    case ObjType::Thread:
      return static_cast<const ThreadObj*>(o)->ended;
    case ObjType::Mutex: {
      auto* m = static_cast<const MutexObj*>(o);
      // The owner may take its mutex again without blocking.
      if (m->ownerTid == 0 || m->ownerTid == self) return true;
      // An owner that has ended, or whose record is gone, can't release the mutex any more, so the
      // next waiter may have it.
      auto owner = m->owner.lock();
      return !owner || owner->ended;  // abandoned
    }
    case ObjType::Semaphore:
      return static_cast<const SemaphoreObj*>(o)->count > 0;
    case ObjType::Timer:
      return static_cast<const TimerObj*>(o)->signalled;
    default:
      return false;
  }
}

// Takes the object for the waiter; true when it was an abandoned mutex.
bool Consume(Object* o, const std::shared_ptr<ThreadObj>& self) {
  // Call only after IsSignalled was true under the same hold of StateMutex; the semaphore count,
  // for one, is lowered without a check. Ended threads fall to the default case, as they stay
  // signalled for every waiter.
  switch (o->type) {
    case ObjType::Event: {
      auto* ev = static_cast<EventObj*>(o);
      if (!ev->manual) ev->signalled = false;
      return false;
    }
    case ObjType::Mutex: {
      auto* m = static_cast<MutexObj*>(o);
      if (m->ownerTid == self->tid) {
        ++m->recursion;
        return false;
      }
      // Another thread's identifier is still stored although the mutex counted as signalled, so
      // that owner ended without releasing it.
      const bool abandoned = m->ownerTid != 0;
      m->ownerTid = self->tid;
      m->owner = self;
      m->recursion = 1;
      return abandoned;
    }
    case ObjType::Semaphore:
      --static_cast<SemaphoreObj*>(o)->count;
      return false;
    case ObjType::Timer: {
      auto* t = static_cast<TimerObj*>(o);
      if (!t->manual) t->signalled = false;
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

namespace winlayer::kern {

// Waits on objects and, for the message waits, on the thread's queue.
DWORD WaitObjects(DWORD nCount, const HANDLE* handles, bool waitAll, DWORD ms, bool msgWait, DWORD wakeMask) {
  // A message wait reports input as WAIT_OBJECT_0 + nCount, so one of the 64 indexes is kept for
  // it and 63 handles remain.
  const DWORD maxObjects = msgWait ? MAXIMUM_WAIT_OBJECTS - 1 : MAXIMUM_WAIT_OBJECTS;
  if (nCount > maxObjects || (nCount > 0 && !handles) || (nCount == 0 && !msgWait)) {
    SetError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Object>> objs;
  objs.reserve(nCount);
  for (DWORD i = 0; i < nCount; ++i) {
    std::shared_ptr<Object> o;
    // The pseudo handle means whichever thread is calling, so it is turned into that thread's
    // record here instead of being looked up.
    if (handles[i] == GetCurrentThread())
      o = CurrentThread();
    else
      o = LookupHandle(handles[i]);
    if (!o || !IsWaitable(o.get())) {
      SetError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (waitAll)
      for (const auto& prev : objs)
        if (prev == o) {
          // Objects are compared, not handles, so two handles to one object are refused as well.
          // Wait-all takes each entry after checking them all, and a semaphore with count 1 would
          // be taken twice.
          SetError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
    objs.push_back(std::move(o));
  }
  // Called before StateMutex is taken, since it may need that mutex to register the thread.
  const std::shared_ptr<ThreadObj> self = CurrentThread();
  const bool wantInput = msgWait && (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;

  DWORD result = WAIT_TIMEOUT;
  std::vector<uint64_t> pulseSeen(objs.size(), 0);
  Locked l(StateMutex());
  if (msgWait) self->hasQueue = true;
  for (size_t i = 0; i < objs.size(); ++i)
    if (objs[i]->type == ObjType::Event) {
      auto* ev = static_cast<EventObj*>(objs[i].get());
      // Counting the waiter and noting the pulse number happen under the same lock that PulseEvent
      // takes, so a pulse comes either wholly before this wait or is seen by it.
      ++ev->waiting;
      pulseSeen[i] = ev->pulses;
    }

  // The earliest due time among this wait's armed timers, worked out anew at each check.
  uint64_t wakeAt = kNoWake;
  auto signalled = [&](size_t i) {
    if (objs[i]->type == ObjType::Timer) {
      auto* t = static_cast<TimerObj*>(objs[i].get());
      // Fire comes before the reads below, so a periodic timer contributes its next due time and
      // not the one that has just passed.
      t->Fire(Now100ns());
      if (t->armed) wakeAt = std::min(wakeAt, t->due);
    }
    if (IsSignalled(objs[i].get(), self->tid)) return true;
    if (objs[i]->type != ObjType::Event) return false;
    auto* ev = static_cast<EventObj*>(objs[i].get());
    return ev->pulses != pulseSeen[i] && ev->pulseTokens > 0;
  };
  auto take = [&](size_t i) {
    if (objs[i]->type == ObjType::Event) {
      auto* ev = static_cast<EventObj*>(objs[i].get());
      // The event is ready but not signalled, so a pulse released this thread. It spends one token
      // and leaves the event's own state alone.
      if (!ev->signalled) {  // released by a pulse
        --ev->pulseTokens;
        pulseSeen[i] = ev->pulses;
        return false;
      }
    }
    return Consume(objs[i].get(), self);
  };
  // Tests and takes in one go under StateMutex, so nobody else can grab an object between the two.
  auto ready = [&]() -> bool {
    wakeAt = kNoWake;
    const bool input = wantInput && self->newInput;
    if (waitAll) {
      bool all = true;
      for (size_t i = 0; i < objs.size(); ++i) all = signalled(i) && all;  // every timer seen
      // Nothing has been taken yet, so a wait-all that can't finish holds none of its objects
      // meanwhile.
      if (!all) return false;
      if (msgWait && !input) return false;
      bool abandoned = false;
      // |= does not short-circuit, so every object is taken even after an abandoned mutex was
      // found.
      for (size_t i = 0; i < objs.size(); ++i) abandoned |= take(i);
      if (input) self->newInput = false;
      result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      return true;
    }
    for (DWORD i = 0; i < objs.size(); ++i) {
      if (signalled(i)) {
        // The lowest ready index wins and only that object is taken. Index 2 gives WAIT_OBJECT_0 +
        // 2, or WAIT_ABANDONED_0 + 2 for an abandoned mutex.
        result = (take(i) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return true;
      }
    }
    // Objects go before input. If one of them ended the wait, newInput stays set for the next
    // message wait.
    if (input) {
      self->newInput = false;
      result = WAIT_OBJECT_0 + nCount;
      return true;
    }
    return false;
  };
  WaitUntil(l.lock, ms, ready, wakeAt);
  // Undone on timeout as well, and before the mutex is released; otherwise PulseEvent would hand
  // out tokens for a thread that no longer waits.
  for (auto& o : objs)
    if (o->type == ObjType::Event) --static_cast<EventObj*>(o.get())->waiting;
  // The references in objs are dropped after this point; the last one to a named object runs
  // ~SyncObj, which needs the mutex.
  l.lock.unlock();
  return result;
}

}  // namespace winlayer::kern

DWORD WINAPI SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn, DWORD dwMilliseconds, BOOL) {
  auto o = LookupHandle(hObjectToSignal);
  BOOL ok = FALSE;
  if (o && o->type == ObjType::Event)
    ok = SetEvent(hObjectToSignal);
  else if (o && o->type == ObjType::Mutex)
    ok = ReleaseMutex(hObjectToSignal);
  else if (o && o->type == ObjType::Semaphore)
    ok = ReleaseSemaphore(hObjectToSignal, 1, nullptr);
  else
    SetError(ERROR_INVALID_HANDLE);
  // If the signal fails, the call returns without waiting, and the error set by the step above
  // stands.
  if (!ok) return WAIT_FAILED;
  return WaitForSingleObject(hObjectToWaitOn, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  if (winlayer::FaultHit("WaitForSingleObject")) return WAIT_FAILED;
  return WaitObjects(1, &hHandle, false, dwMilliseconds, false, 0);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (winlayer::FaultHit("WaitForMultipleObjects")) return WAIT_FAILED;
  return WaitObjects(nCount, lpHandles, bWaitAll != FALSE, dwMilliseconds, false, 0);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                       DWORD dwWakeMask) {
  if (winlayer::FaultHit("MsgWaitForMultipleObjects")) return WAIT_FAILED;
  return WaitObjects(nCount, pHandles, fWaitAll != FALSE, dwMilliseconds, true, dwWakeMask);
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds,
                                         DWORD dwWakeMask, DWORD dwFlags) {
  if (winlayer::FaultHit("MsgWaitForMultipleObjectsEx")) return WAIT_FAILED;
  if (dwFlags & MWMO_INPUTAVAILABLE) {
    // Input already in the queue counts, not only input that is new.
    auto self = CurrentThread();
    Locked l(StateMutex());
    // WaitObjects looks only at newInput, so older messages are made to count by setting it first.
    // The lock ends with this block because WaitObjects takes it again.
    if (!self->messages.empty() || self->quitPosted) self->newInput = true;
  }
  return WaitObjects(nCount, pHandles, (dwFlags & MWMO_WAITALL) != 0, dwMilliseconds, true, dwWakeMask);
}
