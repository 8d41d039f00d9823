// Shared internals of the kernel side of the layer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "winlayer/kernel.h"
#include "winlayer/kernel_control.h"

namespace winlayer::kern {

// ---- Suspension-safe regions ------------------------------------------------
// A thread asked to suspend while it holds one of the layer's own locks stops
// only when it leaves the last of them, so SuspendThread can never freeze a
// thread inside the layer and starve the thread that would resume it.
void EnterRegion() noexcept;
void LeaveRegion() noexcept;

struct Region {
  Region() noexcept { EnterRegion(); }
  ~Region() { LeaveRegion(); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
};

// A lock of one of the layer's mutexes inside a suspension-safe region.
struct Locked {
  explicit Locked(std::mutex& m) : lock(m) {}
  Region region;
  std::unique_lock<std::mutex> lock;
};

// ---- Kernel objects -------------------------------------------------------------
enum class ObjType { Event, Thread, File, Mapping, Mutex, Semaphore, Timer };

struct Object {
  explicit Object(ObjType t) : type(t) {}
  virtual ~Object() = default;
  const ObjType type;
};

// State of events, threads and message queues lives under one mutex; any
// change is broadcast on one condition variable that every waiter watches.
std::mutex& StateMutex();
std::condition_variable& StateCv();

// Events, mutexes and semaphores may be shared by name.
struct SyncObj : Object {
  explicit SyncObj(ObjType t) : Object(t) {}
  ~SyncObj() override;
  std::string name;
};

struct EventObj : SyncObj {
  EventObj(bool manualReset, bool initial) : SyncObj(ObjType::Event), manual(manualReset), signalled(initial) {}
  const bool manual;
  bool signalled;     // under StateMutex
  int waiting = 0;    // threads inside a wait on this event, under StateMutex
  uint64_t pulses = 0;   // PulseEvent calls that found waiters
  int pulseTokens = 0;   // waiters the last pulse may still release
};

struct ThreadObj;
struct MutexObj : SyncObj {
  MutexObj() : SyncObj(ObjType::Mutex) {}
  // Under StateMutex.
  DWORD ownerTid = 0;
  std::weak_ptr<ThreadObj> owner;
  int recursion = 0;
};

struct SemaphoreObj : SyncObj {
  SemaphoreObj(LONG initial, LONG maximum) : SyncObj(ObjType::Semaphore), count(initial), max(maximum) {}
  LONG count;  // under StateMutex
  const LONG max;
};

// A waitable timer. Its due time is on the clock of QueryPerformanceCounter
// (100-ns units; the manual clock when that is on), so that it follows the
// same time the waits do.
struct TimerObj : SyncObj {
  explicit TimerObj(bool manualReset) : SyncObj(ObjType::Timer), manual(manualReset) {}
  const bool manual;
  // Under StateMutex.
  bool signalled = false;
  bool armed = false;
  uint64_t due = 0;     // 100-ns units
  uint64_t period = 0;  // 100-ns units, 0: once
  // Signals the timer when its due time has come; re-arms a periodic one.
  void Fire(uint64_t now);
};

struct QueuedMsg {
  MSG msg;
};

struct ThreadObj : Object {
  ThreadObj() : Object(ObjType::Thread) {}
  DWORD tid = 0;
  std::atomic<pid_t> ktid{0};   // kernel thread id, 0 until the thread runs
  bool ended = false;           // under StateMutex
  DWORD exitCode = STILL_ACTIVE;  // under StateMutex
  int priority = THREAD_PRIORITY_NORMAL;  // under StateMutex
  bool layerThread = false;     // created by _beginthreadex / CreateThread

  // Suspension: the count is the futex word the suspended thread sleeps on.
  std::mutex suspendMx;
  std::atomic<int> suspendCount{0};
  std::atomic<int> ack{0};
  std::atomic<int> pending{0};

  // Message queue, under StateMutex.
  bool hasQueue = false;
  bool newInput = false;  // posted since the thread last looked at its queue
  bool quitPosted = false;
  int quitCode = 0;
  std::deque<MSG> messages;
};

// Handle table.
HANDLE AddHandle(std::shared_ptr<Object> obj);
std::shared_ptr<Object> LookupHandle(HANDLE h);
std::shared_ptr<ThreadObj> LookupThread(HANDLE h);  // pseudo-handle aware
template <class T>
std::shared_ptr<T> LookupAs(HANDLE h, ObjType t) {
  auto o = LookupHandle(h);
  if (!o || o->type != t) return nullptr;
  return std::static_pointer_cast<T>(o);
}
int HandleCount();
void ResetHandles();

// Thread records.
std::shared_ptr<ThreadObj> CurrentThread();  // creates the record for any thread
std::shared_ptr<ThreadObj> FindThread(DWORD tid);
DWORD NextThreadId();
void RegisterThread(const std::shared_ptr<ThreadObj>& t);
void InitSuspendSignal();
void SuspendSelfIfAsked(ThreadObj* t) noexcept;

// Waiting (StateMutex held by `lock`). `ready` is evaluated under the lock.
// Returns false on time-out. Timeouts follow the manual clock when it is on.
// `wakeAt` (100-ns units of Now100ns, UINT64_MAX for none) is a time at which
// `ready` may change without anyone notifying: a timer's due time. `ready`
// may move it; it is read again before every step.
inline constexpr uint64_t kNoWake = UINT64_MAX;
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, DWORD ms, Pred ready, const uint64_t& wakeAt = kNoWake);
bool WaitStep(std::unique_lock<std::mutex>& lock, DWORD ms, uint64_t startMs,
              std::chrono::steady_clock::time_point startReal, uint64_t wakeAt);
void BeginTimedWait();
void EndTimedWait();

template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, DWORD ms, Pred ready, const uint64_t& wakeAt) {
  if (ready()) return true;
  if (ms == 0) return false;
  const uint64_t startMs = control::ClockMs();
  const auto startReal = std::chrono::steady_clock::now();
  const bool timed = ms != INFINITE || wakeAt != UINT64_MAX;
  if (timed) BeginTimedWait();
  bool ok = true;
  for (;;) {
    if (ready()) break;
    if (!WaitStep(lock, ms, startMs, startReal, wakeAt)) {
      ok = ready();
      break;
    }
  }
  if (timed) EndTimedWait();
  return ok;
}

DWORD WaitObjects(DWORD nCount, const HANDLE* handles, bool waitAll, DWORD ms, bool msgWait, DWORD wakeMask);

// Clock.
uint64_t NowMs();
// QueryPerformanceCounter's clock: 100-ns units, the manual clock when that is on.
uint64_t Now100ns();
bool ManualClock();

// Last error and faults.
void SetError(DWORD e);

// Configuration reset hooks of each area.
void ResetClock();
void ResetVersion();
void ResetModules();
void ResetFiles();
void ResetRegistry();
void ResetFaultTable();

// Text helpers shared by the A and W entry points.
std::string Narrow(LPCWSTR s);
std::u16string Widen(const char* s);
bool EqualsNoCase(const std::string& a, const std::string& b);
std::string Lower(std::string s);

}  // namespace winlayer::kern
