// Threads: creation, identifiers, suspension, priority, exit codes, Sleep.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <unordered_map>

#include "platform/kernel/Internal.h"

using namespace winlayer::kern;

namespace {

// A negative ns means no time limit. 50000000 becomes 0 s and 50000000 ns.
long FutexWaitFor(void* addr, int val, long ns) {
  timespec ts{ns / 1000000000L, ns % 1000000000L};
  return syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, ns >= 0 ? &ts : nullptr, nullptr, 0);
}
void FutexWake(void* addr) { syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

// Plain words: the suspension signal handler reads them.
thread_local volatile int t_region = 0;
// Points to the record that t_holder owns. It is null before the thread is first known to the
// layer and again once the holder is being destroyed, and the signal handler then does nothing.
thread_local ThreadObj* t_self = nullptr;
thread_local bool t_exiting = false;
// Outlives the thread's record, so locks taken by other thread-local
// destructors still see one owner.
thread_local DWORD t_tid = 0;

// Its destructor runs at thread exit and is how the end of a thread that the layer did not start
// is noticed.
struct SelfHolder {
  std::shared_ptr<ThreadObj> obj;
  ~SelfHolder();
};
thread_local SelfHolder t_holder;

// Holds weak pointers, so being listed does not keep a record alive; MarkEnded removes the entry.
std::unordered_map<DWORD, std::weak_ptr<ThreadObj>>& ThreadMap() {  // under StateMutex
  static auto* m = new std::unordered_map<DWORD, std::weak_ptr<ThreadObj>>;
  return *m;
}

std::atomic<DWORD> g_nextTid{0x1000};

// A function and not a constant, because SIGRTMIN is a value the C library supplies at run time.
int SuspendSignal() { return SIGRTMIN + 6; }

// The store comes before the wake, so SuspendThread finds the flag set when it returns from its
// futex wait.
void Ack(ThreadObj* t) {
  t->ack.store(1);
  FutexWake(&t->ack);
}

// Inside a region the stop is put off until LeaveRegion, because a thread stopped there could hold
// up others that need the layer. It acknowledges at once all the same, so SuspendThread can
// return. errno is restored for the interrupted code.
void OnSuspendSignal(int) {
  const int saved = errno;
  ThreadObj* t = t_self;
  if (t) {
    if (t_region > 0) {
      t->pending.store(1);
      Ack(t);
    } else {
      SuspendSelfIfAsked(t);
    }
  }
  errno = saved;
}

void MarkEnded(ThreadObj* t, DWORD code) {
  Locked l(StateMutex());
  // The first call decides the exit code. _endthreadex and ThreadMain come before the thread-local
  // destructor, whose later call then changes nothing.
  if (t->ended) return;
  t->exitCode = code;
  t->ended = true;
  t->hasQueue = false;
  t->messages.clear();
  t->newInput = false;
  auto& map = ThreadMap();
  auto it = map.find(t->tid);
  if (it != map.end()) map.erase(it);
  // Wakes waits on this thread and also waits on mutexes it still owned, which now count as
  // abandoned.
  StateCv().notify_all();
}

SelfHolder::~SelfHolder() {
  t_exiting = true;
  t_self = nullptr;
  if (obj) MarkEnded(obj.get(), obj->layerThread ? obj->exitCode : 0);
}

// Made by BeginThread and freed by ThreadMain once the thread runs; if pthread_create fails,
// BeginThread deletes it.
struct StartInfo {
  std::shared_ptr<ThreadObj> t;
  unsigned(WINAPI* fn)(void*);
  void* arg;
};

void* ThreadMain(void* p) {
  std::unique_ptr<StartInfo> s(static_cast<StartInfo*>(p));
  std::shared_ptr<ThreadObj> t = s->t;
  // Stored before suspendCount is read, while SuspendThread raises the count before it reads ktid.
  // So either the suspender sees the identifier and sends the signal, or this thread sees the
  // count and stops itself.
  t->ktid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  t_holder.obj = t;
  t_self = t.get();
  t_tid = t->tid;
  // Created suspended, or suspended before it got here.
  if (t->suspendCount.load() > 0) SuspendSelfIfAsked(t.get());
  auto fn = s->fn;
  void* arg = s->arg;
  // Freed before the start routine runs, since that may leave through _endthreadex and not come
  // back here.
  s.reset();
  const unsigned rc = fn(arg);
  MarkEnded(t.get(), rc);
  return nullptr;
}

uintptr_t BeginThread(const char* callName, unsigned stackSize, unsigned(WINAPI* fn)(void*), void* arg,
                      unsigned flags, unsigned* tidOut) {
  if (!fn) {
    errno = EINVAL;
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (winlayer::FaultHit(callName)) {
    errno = EAGAIN;
    return 0;
  }
  auto t = std::make_shared<ThreadObj>();
  t->tid = NextThreadId();
  t->layerThread = true;
  // Set before the thread exists, so a thread created suspended can't reach its start routine
  // before ResumeThread.
  if (flags & CREATE_SUSPENDED) t->suspendCount.store(1);
  // The handler must be in place before any suspend signal is sent, as the default action of a
  // real-time signal ends the process.
  InitSuspendSignal();
  RegisterThread(t);
  HANDLE h = AddHandle(t);
  // Written before the thread starts, so its start routine can already rely on it.
  if (tidOut) *tidOut = t->tid;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins these threads; waits use the ended flag of the record instead.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) {
    // pthread_attr_setstacksize refuses sizes below the minimum, so small requests are raised to
    // it. Zero keeps the default size.
    size_t sz = stackSize < static_cast<unsigned>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stackSize;
    pthread_attr_setstacksize(&attr, sz);
  }
  auto* info = new StartInfo{t, fn, arg};
  pthread_t pt;
  const int rc = pthread_create(&pt, &attr, ThreadMain, info);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete info;
    // Takes the record out of the thread map and marks it ended, since no thread will ever do so.
    MarkEnded(t.get(), 0);
    CloseHandle(h);
    errno = EAGAIN;
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return reinterpret_cast<uintptr_t>(h);
}

}  // namespace

namespace winlayer::kern {

void EnterRegion() noexcept { t_region = t_region + 1; }

void LeaveRegion() noexcept {
  t_region = t_region - 1;
  // Regions nest, so only the outermost leave acts on a suspend that was put off. pending is
  // cleared before stopping, so that a later request can set it again.
  if (t_region == 0 && t_self && t_self->pending.load()) {
    t_self->pending.store(0);
    SuspendSelfIfAsked(t_self);
  }
}

void SuspendSelfIfAsked(ThreadObj* t) noexcept {
  for (;;) {
    // Acknowledged on every wake too: a resume and a new suspend may both
    // come before this loop sees the count.
    Ack(t);
    const int c = t->suspendCount.load();
    if (c <= 0) break;
    // Sleeps only while the count is still c. Any wake leads to a new look at the count, so a
    // suspend that follows a resume closely stops the thread again.
    FutexWaitFor(&t->suspendCount, c, -1);
  }
}

void InitSuspendSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = OnSuspendSignal;
    sigemptyset(&sa.sa_mask);
    // Lets many interrupted system calls carry on by themselves after the handler returns.
    sa.sa_flags = SA_RESTART;
    sigaction(SuspendSignal(), &sa, nullptr);
  });
}

DWORD NextThreadId() { return g_nextTid.fetch_add(4); }

void RegisterThread(const std::shared_ptr<ThreadObj>& t) {
  Locked l(StateMutex());
  ThreadMap()[t->tid] = t;
}

// The caller must hold StateMutex, as ThreadSuspendCount does.
std::shared_ptr<ThreadObj> FindThread(DWORD tid) {
  auto& map = ThreadMap();
  auto it = map.find(tid);
  if (it == map.end()) return nullptr;
  return it->second.lock();
}

// A thread that the layer did not start gets its record on first use. Registering takes
// StateMutex, so don't make a thread's first call with that mutex held.
std::shared_ptr<ThreadObj> CurrentThread() {
  if (!t_exiting && t_holder.obj) return t_holder.obj;
  auto t = std::make_shared<ThreadObj>();
  t->tid = t_tid ? t_tid : NextThreadId();
  t_tid = t->tid;
  t->ktid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  if (t_exiting) {
    // Called from a thread-local destructor after the record's own: a
    // stand-in with the same identifier.
    t->ended = true;
    return t;
  }
  RegisterThread(t);
  t_holder.obj = t;
  t_self = t.get();
  return t;
}

std::shared_ptr<ThreadObj> LookupThread(HANDLE h) {
  if (h == GetCurrentThread()) return CurrentThread();
  return LookupAs<ThreadObj>(h, ObjType::Thread);
}

}  // namespace winlayer::kern

uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned(WINAPI* start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr) {
  return BeginThread("_beginthreadex", stack_size, start_address, arglist, initflag, thrdaddr);
}

void _endthreadex(unsigned retval) {
  // Recorded before pthread_exit, whose thread-local destructors call MarkEnded again without
  // effect. For a thread the layer did not start, retval is dropped and the code becomes 0.
  if (t_self && t_self->layerThread) MarkEnded(t_self, retval);
  pthread_exit(nullptr);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  unsigned tid = 0;
  uintptr_t h = BeginThread("CreateThread", static_cast<unsigned>(dwStackSize),
                            reinterpret_cast<unsigned(WINAPI*)(void*)>(lpStartAddress), lpParameter,
                            dwCreationFlags, &tid);
  // On failure the caller's variable is left untouched, although BeginThread may have filled in
  // tid.
  if (h && lpThreadId) *lpThreadId = tid;
  return reinterpret_cast<HANDLE>(h);
}

DWORD WINAPI GetCurrentThreadId(void) {
  // The short path matters because critical sections ask for the identifier on each enter and
  // leave.
  if (t_tid) return t_tid;
  return CurrentThread()->tid;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

DWORD WINAPI GetThreadId(HANDLE Thread) {
  auto t = LookupThread(Thread);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return t->tid;
}

DWORD WINAPI SuspendThread(HANDLE hThread) {
  if (winlayer::FaultHit("SuspendThread")) return static_cast<DWORD>(-1);
  auto t = LookupThread(hThread);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  const bool self = t.get() == t_self;
  int prev;
  {
    // Keeps the count change and the handshake on ack together against other suspends and resumes
    // of the same thread.
    Locked g(t->suspendMx);
    prev = t->suspendCount.load();
    if (prev >= MAXIMUM_SUSPEND_COUNT) {
      SetError(156 /* ERROR_SIGNAL_REFUSED */);
      return static_cast<DWORD>(-1);
    }
    t->suspendCount.store(prev + 1);
    const pid_t k = t->ktid.load();
    bool ended;
    {
      Locked s(StateMutex());
      ended = t->ended;
    }
    // Only the step from 0 to 1 needs a signal; otherwise the thread is already stopped or about
    // to be. With ktid still 0 the thread has not started, and ThreadMain will see the count.
    if (prev == 0 && !self && k != 0 && !ended) {
      InitSuspendSignal();
      // Cleared before the signal is sent, or an acknowledgement left from an earlier stop would
      // end the wait at once. The wait below lasts at most 40 times 50 ms, about two seconds.
      t->ack.store(0);
      if (syscall(SYS_tgkill, getpid(), k, SuspendSignal()) == 0) {
        // Return only once the thread has stopped (or will stop on leaving
        // the layer); bounded in case it is exiting right now.
        for (int i = 0; i < 40 && t->ack.load() == 0; ++i) FutexWaitFor(&t->ack, 0, 50'000'000L);
      }
    }
  }
  // A thread stops itself only after suspendMx is free; holding it while asleep would block the
  // ResumeThread call that should wake it.
  if (self && prev == 0) {
    if (t_region > 0)
      t->pending.store(1);
    else
      SuspendSelfIfAsked(t.get());
  }
  return static_cast<DWORD>(prev);
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  if (winlayer::FaultHit("ResumeThread")) return static_cast<DWORD>(-1);
  auto t = LookupThread(hThread);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  Locked g(t->suspendMx);
  const int prev = t->suspendCount.load();
  if (prev > 0) {
    t->suspendCount.store(prev - 1);
    // Woken only when the count reaches 0: a thread suspended twice stays stopped after the first
    // resume.
    if (prev == 1) FutexWake(&t->suspendCount);
  }
  return static_cast<DWORD>(prev);
}

// Only the named levels pass; a number lying between two of them is refused.
static bool ValidPriority(int p) {
  switch (p) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  if (winlayer::FaultHit("SetThreadPriority")) return FALSE;
  auto t = LookupThread(hThread);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!ValidPriority(nPriority)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Recorded only: an unprivileged process cannot raise Linux priorities,
  // and lowering them could not be undone.
  Locked l(StateMutex());
  t->priority = nPriority;
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
  auto t = LookupThread(hThread);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  Locked l(StateMutex());
  return t->priority;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto t = LookupThread(hThread);
  if (!t) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpExitCode) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Taken under the mutex that MarkEnded holds, so ended and exitCode belong together. A thread
  // that ends with the value of STILL_ACTIVE looks as if it were running.
  Locked l(StateMutex());
  *lpExitCode = t->ended ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    sched_yield();
    return;
  }
  if (ManualClock() && dwMilliseconds != INFINITE) {
    // Under the manual clock a sleep is the passing of its time.
    winlayer::control::AdvanceClock(dwMilliseconds);
    sched_yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    // pause returns after each handled signal, such as a suspend, so it is called again.
    for (;;) pause();
  }
  // 1500 ms becomes 1 s and 500000000 ns. If a signal cuts the sleep short, only the remaining
  // time is slept again.
  timespec req{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// sched_yield does not tell whether another thread ran, so TRUE means only that the call
// succeeded.
BOOL WINAPI SwitchToThread(void) { return sched_yield() == 0; }

namespace winlayer::control {

// Gives -1 for an unknown identifier and for a thread that has ended, since MarkEnded removes it
// from the map.
int ThreadSuspendCount(DWORD threadId) {
  std::shared_ptr<ThreadObj> t;
  {
    Locked l(StateMutex());
    t = FindThread(threadId);
  }
  return t ? t->suspendCount.load() : -1;
}

}  // namespace winlayer::control

// The alertable flag is ignored, so the result is always 0, meaning the full time went by.
DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL) {
  Sleep(dwMilliseconds);
  return 0;
}
