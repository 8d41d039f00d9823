// The handle table, the clock and the reset of every kernel-side setting.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <unordered_map>

#include "platform/kernel/Internal.h"

namespace winlayer {
namespace kern {

// ---- Handle table ---------------------------------------------------------------
namespace {
// Keeps the process-wide table that turns handle values into shared objects, and supplies the
// clock and wait primitives that the time functions and timed waits build on. Closing a handle
// drops one table reference, so an object lives on while another handle or a running call still
// holds it. Time comes either from the monotonic system clock or from a manual value set through
// the control functions, and each manual change wakes the waiters under the shared state mutex.
// Wall-clock functions read the real-time clock directly and ignore the manual setting.
struct HandleTable {
  std::mutex mx;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
  // Values are never reused, so a stale handle stays invalid.
  uintptr_t next = 0x1000;
};
HandleTable& Handles() {
  static HandleTable* t = new HandleTable;
  return *t;
}
}  // namespace

// Takes a share of the object and returns a new value for it, counting up in steps of 4: 0x1000
// first, then 0x1004. The same object may be added again and then has two independent handles.
HANDLE AddHandle(std::shared_ptr<Object> obj) {
  HandleTable& t = Handles();
  Locked l(t.mx);
  uintptr_t v = t.next;
  t.next += 4;
  // Wraps before the top 4096 values, where INVALID_HANDLE_VALUE lies, and stays above the low
  // ones, so no handle is null. After a wrap the loop below steps over values still in use.
  if (t.next < 0x1000 || t.next >= static_cast<uintptr_t>(-0x1000)) t.next = 0x1000;
  while (t.objects.count(v)) {
    v = t.next;
    t.next += 4;
  }
  t.objects.emplace(v, std::move(obj));
  return reinterpret_cast<HANDLE>(v);
}

// Returns a shared pointer so that the object survives a CloseHandle on another thread while the
// caller works with it. An unknown handle gives null and leaves the last error to the caller.
std::shared_ptr<Object> LookupHandle(HANDLE h) {
  HandleTable& t = Handles();
  Locked l(t.mx);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.objects.end()) return nullptr;
  return it->second;
}

static std::shared_ptr<Object> RemoveHandle(HANDLE h) {
  HandleTable& t = Handles();
  Locked l(t.mx);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.objects.end()) return nullptr;
  // Moved out so that a last reference is dropped by the caller, after the table lock is released.
  // Destructors may take other locks, as that of a file mapping does.
  std::shared_ptr<Object> o = std::move(it->second);
  t.objects.erase(it);
  return o;
}

// Counts handles, not objects: a duplicated handle counts twice.
int HandleCount() {
  HandleTable& t = Handles();
  Locked l(t.mx);
  return static_cast<int>(t.objects.size());
}

// ---- State shared by waits ----------------------------------------------------------
std::mutex& StateMutex() {
  // Allocated and not deleted, so threads still waiting during process exit do not meet a
  // destroyed mutex.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& StateCv() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// ---- Clock -------------------------------------------------------------------------
namespace {
std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manualMs{0};
int g_timedWaiters = 0;  // under StateMutex

uint64_t RealMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

bool ManualClock() { return g_manual.load(); }
// Reads without the state mutex; the atomics make that possible.
uint64_t NowMs() { return g_manual.load() ? g_manualMs.load() : RealMs(); }

uint64_t Now100ns() {
  if (g_manual.load()) return g_manualMs.load() * 10000u;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

void ResetClock() {
  Locked l(StateMutex());
  g_manual = false;
  g_manualMs = 0;
  StateCv().notify_all();
}

// Call both with StateMutex held and in pairs, or TimedWaiters reports a wrong count.
void BeginTimedWait() { ++g_timedWaiters; }
void EndTimedWait() { --g_timedWaiters; }

bool WaitStep(std::unique_lock<std::mutex>& lock, DWORD ms, uint64_t startMs,
              std::chrono::steady_clock::time_point startReal, uint64_t wakeAt) {
  std::condition_variable& cv = StateCv();
  // Real time: steady_clock is CLOCK_MONOTONIC, the clock of Now100ns.
  const bool wake = wakeAt != UINT64_MAX && !g_manual.load();
  const std::chrono::steady_clock::time_point wakeReal{std::chrono::nanoseconds(wake ? wakeAt * 100u : 0u)};
  if (ms == INFINITE) {
    if (wake)
      cv.wait_until(lock, wakeReal);
    else if (wakeAt != UINT64_MAX)
      cv.wait_for(lock, std::chrono::milliseconds(200));  // manual clock: its changes notify
    else
      cv.wait(lock);
    return true;
  }
  if (g_manual.load()) {
    if (g_manualMs.load() >= startMs + ms) return false;
    // Clock changes notify under the lock; the bound only guards a switch
    // back to the real clock.
    cv.wait_for(lock, std::chrono::milliseconds(200));
    return true;
  }
  const auto deadline = startReal + std::chrono::milliseconds(ms);
  if (std::chrono::steady_clock::now() >= deadline) return false;
  cv.wait_until(lock, wake ? std::min(deadline, wakeReal) : deadline);
  return true;
}

// ---- Text helpers -------------------------------------------------------------------
std::string Lower(std::string s) {
  // The cast matters: tolower on a negative char is undefined, and bytes above 0x7F may be
  // negative.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool EqualsNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

}  // namespace kern

namespace control {

void UseManualClock(uint64_t startMs) {
  kern::Locked l(kern::StateMutex());
  // The value is set before the flag, because NowMs reads both without the lock and could
  // otherwise pair the manual mode with an old value.
  kern::g_manualMs = startMs;
  kern::g_manual = true;
  kern::StateCv().notify_all();
}

void SetClock(uint64_t ms) {
  kern::Locked l(kern::StateMutex());
  kern::g_manualMs = ms;
  kern::g_manual = true;
  kern::StateCv().notify_all();
}

void AdvanceClock(uint64_t ms) {
  kern::Locked l(kern::StateMutex());
  // From the real clock, time first freezes at the current reading and then moves: at 5000 ms,
  // advancing by 100 gives 5100, which stays until the next change.
  if (!kern::g_manual) {
    kern::g_manualMs = kern::RealMs();
    kern::g_manual = true;
  }
  kern::g_manualMs += ms;
  kern::StateCv().notify_all();
}

void UseRealClock() { kern::ResetClock(); }
bool IsManualClock() { return kern::g_manual.load(); }
uint64_t ClockMs() { return kern::NowMs(); }

int TimedWaiters() {
  kern::Locked l(kern::StateMutex());
  return kern::g_timedWaiters;
}

int OpenHandleCount() { return kern::HandleCount(); }

// Restores settings only. Open handles stay in the table and remain valid.
void Reset() {
  kern::ResetFaultTable();
  kern::ResetClock();
  kern::ResetVersion();
  kern::ResetModules();
  kern::ResetFiles();
  kern::ResetRegistry();
}

}  // namespace control
}  // namespace winlayer

using namespace winlayer::kern;

BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (winlayer::FaultHit("CloseHandle")) return FALSE;
  // Closing the current-thread pseudo-handle has no effect. The process
  // pseudo-handle is refused: it has the value of INVALID_HANDLE_VALUE, and
  // closing that is almost always a missed failure check.
  if (hObject == GetCurrentThread()) return TRUE;
  std::shared_ptr<Object> o = RemoveHandle(hObject);
  if (!o) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o.reset();  // the object dies here unless a wait or a view still holds it
  return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD, BOOL, DWORD dwOptions) {
  // Only this process can be source and target, so its pseudo-handle is the one value accepted for
  // both.
  if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess()) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<Object> o;
  // Turns the pseudo-handle, which means a different thread in each caller, into a real handle for
  // this thread that others can use.
  if (hSourceHandle == GetCurrentThread())
    o = CurrentThread();
  else
    o = LookupHandle(hSourceHandle);
  if (!o) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpTargetHandle) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpTargetHandle = AddHandle(o);
  // Both handles refer to one object, so a duplicated file handle shares its position. The
  // pseudo-handle has no entry to remove.
  if ((dwOptions & DUPLICATE_CLOSE_SOURCE) && hSourceHandle != GetCurrentThread()) RemoveHandle(hSourceHandle);
  return TRUE;
}

// Increment and decrement return the new value; the exchange functions below return the old one.
LONG WINAPI InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  // On a mismatch the builtin stores the value it found in Comperand; on a match that already
  // equals the old value. Either way Comperand is the old value: with 5 stored and 3 expected,
  // nothing is written and 5 is returned.
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}

// The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days. Unsigned
// subtraction of two readings still gives the right interval across one wrap.
DWORD WINAPI timeGetTime(void) { return static_cast<DWORD>(NowMs()); }
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) { return uPeriod == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }
MMRESULT WINAPI timeEndPeriod(UINT uPeriod) { return uPeriod == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(NowMs()); }
ULONGLONG WINAPI GetTickCount64(void) { return NowMs(); }

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (!lpFrequency) {
    SetError(ERROR_NOACCESS);
    return FALSE;
  }
  // Ticks of 100 ns. QueryPerformanceCounter must scale to the same rate in both clock modes:
  // 10000 per manual millisecond, or nanoseconds divided by 100.
  lpFrequency->QuadPart = 10000000;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (!lpPerformanceCount) {
    SetError(ERROR_NOACCESS);
    return FALSE;
  }
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(Now100ns());
  return TRUE;
}

// Needs a non-null `st`; the callers check. tm counts years from 1900 and months from 0, hence the
// two offsets, while its weekday already starts with Sunday as 0.
static void FillSystemTime(LPSYSTEMTIME st, bool local, long* nsOut) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  if (local)
    localtime_r(&ts.tv_sec, &t);
  else
    gmtime_r(&ts.tv_sec, &t);
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
  if (nsOut) *nsOut = ts.tv_nsec;
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime) FillSystemTime(lpSystemTime, true, nullptr);
}
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  if (lpSystemTime) FillSystemTime(lpSystemTime, false, nullptr);
}
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  if (!lpSystemTimeAsFileTime) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // 100 ns intervals since 1601-01-01.
  const uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 100u;
  lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(v);
  lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
  // Prints only while the environment variable exists, even with an empty value; it is looked up
  // on each call.
  if (lpOutputString && getenv("RADIDIDO_DEBUG_OUTPUT")) fputs(lpOutputString, stderr);
}
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString && getenv("RADIDIDO_DEBUG_OUTPUT")) fputs(Narrow(lpOutputString).c_str(), stderr);
}
