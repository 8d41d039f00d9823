// Handles, events, waits, mutexes, semaphores, critical sections and slim
// reader/writer locks.
#include <set>
#include <vector>

#include "KernelTestSupport.h"

using namespace kerneltest;
namespace ctl = winlayer::control;

namespace {

// Runs the layer's handle, event, wait, mutex, semaphore, lock, interlocked and waitable timer
// calls through their Win32 names and checks return values and last errors. The suites build on
// the shared fixture, so clock settings and faults made through the control interface do not carry
// over from one test to the next. Tests that need a thread to be blocked first start it, poll the
// count of timed waiters until it shows up there, and only then signal, pulse, re-arm or move the
// clock. Deadlines run either on a manual clock stepped by the test or in real time.
class KernelHandleTest : public KernelTest {};
class KernelEventTest : public KernelTest {};
class KernelWaitTest : public KernelTest {};
class KernelLockTest : public KernelTest {};

// Thread routine for _beginthreadex. The argument is the event handle itself, not a pointer to
// one, so the handle has to stay open until this thread has ended.
unsigned WINAPI SetEventAfterClock(void* p) {
  // Signals once the test thread is blocked in its timed wait.
  while (ctl::TimedWaiters() == 0) Sleep(1);
  SetEvent(static_cast<HANDLE>(p));
  return 0;
}

}  // namespace

// Each handle is closed before the next is created, so a table that handed freed slots out again
// would repeat a value and the set insertion would fail.
TEST_F(KernelHandleTest, ValuesAreNonNullMultiplesOfFourAndNeverReused) {
  std::set<uintptr_t> seen;
  for (int i = 0; i < 50; ++i) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    const auto v = reinterpret_cast<uintptr_t>(h);
    // Win32 leaves the two low bits of a handle to the application, so a valid value is divisible
    // by 4.
    EXPECT_EQ(v % 4, 0u);
    EXPECT_TRUE(seen.insert(v).second) << "handle value reused: " << v;
    ASSERT_TRUE(CloseHandle(h));
  }
}

TEST_F(KernelHandleTest, CloseOfBadOrStaleHandleFails) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  // Four ways to be invalid: null, closed a moment ago, the reserved all-ones value, and a value
  // not obtained from any call. 0x7777770 is a multiple of four like a real handle, so its shape
  // alone does not give it away.
  const HANDLE bad[] = {nullptr, h, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x7777770)};
  for (HANDLE b : bad) {
    // Cleared in each round, otherwise the error left by the previous handle would satisfy the
    // check below.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(b)) << b;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << b;
  }
  EXPECT_TRUE(CloseHandle(GetCurrentThread())) << "closing the pseudo-handle has no effect";
  // A thread object is signalled only once its thread ends, so a time-out here shows that the
  // pseudo-handle still resolves to the running thread after the close.
  EXPECT_EQ(WaitForSingleObject(GetCurrentThread(), 0), WAIT_TIMEOUT);
}

TEST_F(KernelHandleTest, OperationsOnClosedHandleFailWithoutCrash) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_FAILED);  // never a hang
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(h));
  EXPECT_FALSE(ResetEvent(h));
  // A null handle must be reported as a failure, not as a time-out, although a finite wait was
  // asked for.
  EXPECT_EQ(WaitForSingleObject(nullptr, 10), WAIT_FAILED);
}

TEST_F(KernelHandleTest, DuplicateKeepsObjectAliveAfterOriginalCloses) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE d = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS));
  // The duplicate needs a value of its own, since closing h below must leave d usable.
  ASSERT_NE(d, h);
  ASSERT_TRUE(CloseHandle(h));
  // Only d refers to the event now. The object lives as long as one handle to it is open, so it
  // can still be signalled and waited on.
  ASSERT_TRUE(SetEvent(d));
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(d));
}

TEST_F(KernelEventTest, ManualResetStaysSignalledUntilReset) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  // A wait on a manual-reset event does not consume the signal, so the second wait succeeds just
  // like the first.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(KernelEventTest, AutoResetReleasesOneWaiterPerSignal) {
  // Auto-reset and created signalled: the first wait takes the signal and the second finds none.
  HANDLE h = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  // One signal per round, and the next only after the count has moved. Setting an auto-reset event
  // that is still signalled adds nothing, so back-to-back calls could merge and leave a waiter
  // blocked forever at the join.
  for (int expected = 1; expected <= 3; ++expected) {
    SetEvent(h);
    ASSERT_TRUE(Eventually([&] { return woken.load() == expected; }));
    // Eventually returns as soon as the count reaches the expected value, so the pause gives a
    // wrongly released second waiter time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), expected) << "one signal released more than one waiter";
  }
  for (auto& t : waiters) t.join();
  CloseHandle(h);
}

TEST_F(KernelEventTest, PulseReleasesCurrentWaitersAndLeavesEventReset) {
  for (BOOL manual : {TRUE, FALSE}) {
    HANDLE h = CreateEventW(nullptr, manual, FALSE, nullptr);
    ASSERT_TRUE(PulseEvent(h));  // nobody waits: lost
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
      waiters.emplace_back([&] {
        if (WaitForSingleObject(h, 2000) == WAIT_OBJECT_0) ++woken;
      });
    // A pulse reaches only threads that are already waiting, so both must be blocked first. Their
    // waits have a finite time-out, which is what makes them count as timed waiters.
    ASSERT_TRUE(Eventually([] { return ctl::TimedWaiters() == 2; }));
    ASSERT_TRUE(PulseEvent(h));
    // A manual-reset pulse lets both waiters go, an auto-reset pulse just one.
    const int expected = manual ? 2 : 1;
    ASSERT_TRUE(Eventually([&] { return woken.load() == expected; })) << "manual " << manual;
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << "a pulse leaves the event reset";
    // In the auto-reset round one waiter is still blocked. This signal ends its wait, so the join
    // need not sit out the rest of the 2000 ms.
    SetEvent(h);
    for (auto& t : waiters) t.join();
    CloseHandle(h);
  }
}

TEST_F(KernelEventTest, NamedEventIsSharedAndReportsExisting) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"winlayer-test-event");
  ASSERT_NE(a, nullptr);
  // The last error carries information even on success: ERROR_SUCCESS means the name was new,
  // ERROR_ALREADY_EXISTS that the returned handle refers to the existing object.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The narrow and wide calls share one set of names, so this opens the event behind a. That is
  // why signalling a satisfies the wait on b.
  HANDLE b = CreateEventA(nullptr, TRUE, FALSE, "winlayer-test-event");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
  // Once the last handle is gone, the name is free again.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "winlayer-test-event"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelEventTest, CreationFaultFailsWithConfiguredError) {
  // The last argument limits the fault to one call. The first creation fails with the given error,
  // the second succeeds, and the hit count checked after both remains 1.
  ctl::SetFault("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // once only
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(ctl::FaultHits("CreateEventW"), 1);
  CloseHandle(h);
}

TEST_F(KernelWaitTest, TimedWaitEndsWhenManualClockReachesDeadline) {
  ctl::UseManualClock(1000);
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A marker that differs from the expected wait results, so reading it back means the waiter has
  // not returned yet.
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] { result = WaitForSingleObject(h, 500); });
  ASSERT_TRUE(Eventually([] { return ctl::TimedWaiters() == 1; }));
  // The wait began at 1000 with 500 ms to go, so its deadline is 1500. This step stops at 1499,
  // and the single millisecond below reaches it.
  ctl::AdvanceClock(499);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 0xDEADu) << "wait ended before its deadline";
  ctl::AdvanceClock(1);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  // A finished wait has to leave the count, or later tests that poll it for their own waiter would
  // go on too early.
  EXPECT_EQ(ctl::TimedWaiters(), 0);
  CloseHandle(h);
}

TEST_F(KernelWaitTest, SignalEndsTimedWaitEarly) {
  // Nothing moves the manual clock in this test, so the 100000 ms can't run out and only the
  // signal can end the wait.
  ctl::UseManualClock(0);
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  uintptr_t t = _beginthreadex(nullptr, 0, SetEventAfterClock, h, 0, nullptr);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(WaitForSingleObject(h, 100000), WAIT_OBJECT_0);
  // Waiting on the thread handle is the join. It comes before h is closed because the thread still
  // uses h, and a handle from _beginthreadex is the caller's to close.
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(t), INFINITE), WAIT_OBJECT_0);
  CloseHandle(reinterpret_cast<HANDLE>(t));
  CloseHandle(h);
}

TEST_F(KernelWaitTest, RealTimeoutElapses) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(KernelWaitTest, MultipleAnyReturnsLowestSignalledIndex) {
  HANDLE e[3];
  // Manual-reset events keep their state through a successful wait, so the same array can be
  // queried again and again below.
  for (auto& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  SetEvent(e[2]);
  SetEvent(e[1]);
  // Events 2 and 1 are both signalled, and 2 was set first. The result is index 1, so position in
  // the array decides and not the order of signalling.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Event 0 is still unsignalled, so a wait for all times out although two of the three are ready.
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
  for (auto& h : e) CloseHandle(h);
}

TEST_F(KernelWaitTest, WaitAllConsumesAutoResetEventsOnlyWhenAllAreSignalled) {
  HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE both[] = {a, b};
  // Only a is signalled, so the wait for both fails and must leave a as it was. The next line
  // proves that by taking the signal from a itself.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "a failed wait-all consumed a";
  // The check above used up a's signal, so both events have to be set again before the wait for
  // all can succeed.
  SetEvent(a);
  SetEvent(b);
  // Success takes both signals in one step, so each event on its own times out afterwards.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(KernelWaitTest, BadArgumentsFail) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE dup[] = {e, e};
  // One entry over the limit, and each entry is the signalled event e, so a failure can only come
  // from the count and not from the state of a handle.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
  struct Case {
    const char* what;
    DWORD n;
    const HANDLE* h;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, dup, FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"duplicate in wait-all", 2, dup, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.n, c.h, c.all, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Duplicates are fine when any one will do.
  EXPECT_EQ(WaitForMultipleObjects(2, dup, FALSE, 0), WAIT_OBJECT_0);
  // The signalled event comes first, yet the call must fail: a bad handle anywhere in the array
  // outweighs a handle that is ready.
  HANDLE withStale[] = {e, reinterpret_cast<HANDLE>(0x4444440)};
  EXPECT_EQ(WaitForMultipleObjects(2, withStale, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(e);
}

TEST_F(KernelWaitTest, MutexIsReentrantAndReportsAbandonment) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // The owner may take the mutex again without blocking, but each successful wait needs its own
  // release. Two waits allow two releases, and the third fails with ERROR_NOT_OWNER.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // Ownership belongs to a thread, so contention has to be tried from another one. On this thread
  // the wait would simply succeed once more.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();  // ends holding it
  // The previous owner ended without releasing. An abandoned result still grants ownership, which
  // is why the release that follows succeeds.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(KernelWaitTest, SemaphoreCountsAndRefusesOverflow) {
  // Starts at 1 with a maximum of 2. The first wait brings it to 0, the release of 2 brings it
  // back to 2 and reports 0 as the previous count, and one more would make 3 and is refused.
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  // An initial count of 3 above the maximum of 2 is refused at creation, so there is no handle to
  // close.
  EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(s);
}

TEST_F(KernelLockTest, CriticalSectionIsReentrantAndTryEnterNeverWaits) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // A successful try counts as a hold like an enter does. The owner has three now, and the section
  // becomes free only after three leaves.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();  // one hold left
  LeaveCriticalSection(&cs);
  std::thread([&] {
    // The section is free by now, so another thread gets in. It must leave again itself before the
    // section is deleted.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
  }).join();
  DeleteCriticalSection(&cs);
}

TEST_F(KernelLockTest, CriticalSectionExcludesUnderContention) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&cs);
        // A plain, non-atomic read and write. If two threads were ever inside together, updates
        // could be lost and the total would fall short of 4 * 20000 = 80000.
        counter = counter + 1;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  DeleteCriticalSection(&cs);
}

TEST_F(KernelLockTest, SlimLockAdmitsReadersTogetherAndWriterAlone) {
  SRWLOCK l = SRWLOCK_INIT;
  InitializeSRWLock(&l);
  AcquireSRWLockShared(&l);
  std::atomic<bool> secondReaderIn{false}, writerIn{false};
  // This thread takes a shared hold and returns without releasing it. The test thread gives that
  // hold back with its second shared release, after the join.
  std::thread reader([&] {
    AcquireSRWLockShared(&l);
    secondReaderIn = true;
    while (!writerIn.load() && secondReaderIn.load()) std::this_thread::yield();
  });
  // Both readers must be in before a writer queues up, because a slim lock may hold back new
  // readers while a writer waits.
  ASSERT_TRUE(Eventually([&] { return secondReaderIn.load(); }));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&l));
  std::thread writer([&] {
    AcquireSRWLockExclusive(&l);
    writerIn = true;
    ReleaseSRWLockExclusive(&l);
  });
  // That the writer stays out can only be seen by giving it time to get in wrongly, hence the
  // pauses before both checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(writerIn.load()) << "writer entered while readers held the lock";
  ReleaseSRWLockShared(&l);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(writerIn.load()) << "writer entered while one reader still held the lock";
  secondReaderIn = false;  // let the reader go
  reader.join();
  // This drops the last shared hold. The writer can finish only after it, so joining the writer
  // any earlier would hang.
  ReleaseSRWLockShared(&l);
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&l));
  // The exclusive hold taken on the line above shuts out readers too, even one from the same
  // thread.
  EXPECT_FALSE(TryAcquireSRWLockShared(&l));
  ReleaseSRWLockExclusive(&l);
}

TEST_F(KernelLockTest, SlimLockExcludesWritersUnderContention) {
  // Used here straight from its static initializer, without a call to InitializeSRWLock.
  SRWLOCK l = SRWLOCK_INIT;
  long counter = 0;
  std::atomic<long> readersSawOdd{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        AcquireSRWLockExclusive(&l);
        counter = counter + 1;
        // Two separate steps make the counter odd only while a writer holds the lock. A reader
        // that sees an odd value has overlapped a writer. The total is 3 * 10000 * 2 = 60000.
        counter = counter + 1;
        ReleaseSRWLockExclusive(&l);
      }
    });
  ts.emplace_back([&] {
    for (int i = 0; i < 10000; ++i) {
      AcquireSRWLockShared(&l);
      if (counter % 2) ++readersSawOdd;
      ReleaseSRWLockShared(&l);
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 60000);
  EXPECT_EQ(readersSawOdd.load(), 0);
}

TEST_F(KernelLockTest, InterlockedOperationsReturnDocumentedValues) {
  LONG v = 5;
  // Increment and decrement return the new value. The exchange, exchange-add and compare-exchange
  // calls below return the value from before the operation.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  // The new value comes before the comparand: 1 would be stored only if v were 7. As v is 12, it
  // stays, and 12 is returned.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  int x = 0, y = 0;
  PVOID p = &x;
  EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
  EXPECT_EQ(p, &y);
}

// ---- Waitable timers --------------------------------------------------------------------
namespace {

class KernelTimerTest : public KernelTest {
 protected:
  // Takes a positive delay in units of 100 ns and negates it, since a negative due time means
  // relative to now. For example, 20000 units are 2 ms. The period, in contrast, is in
  // milliseconds, and 0 makes the timer fire once.
  static BOOL SetRelative(HANDLE h, int64_t units, LONG periodMs = 0) {
    LARGE_INTEGER due;
    due.QuadPart = -units;
    return SetWaitableTimer(h, &due, periodMs, nullptr, nullptr, FALSE);
  }
};

TEST_F(KernelTimerTest, SignalsWhenTheManualClockReachesItsDueTimeToTheHundredNanoseconds) {
  ctl::UseManualClock(1000);
  struct Case {
    const char* name;
    BOOL manualReset;
  };
  for (const Case c : {Case{"auto reset", FALSE}, Case{"manual reset", TRUE}}) {
    SCOPED_TRACE(c.name);
    HANDLE timer = CreateWaitableTimerW(nullptr, c.manualReset, nullptr);
    HANDLE exit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(timer, nullptr);
    // The exit event stays unsignalled and sits at index 0, so a result of WAIT_OBJECT_0 + 1 can
    // only come from the timer.
    const HANDLE both[2] = {exit, timer};
    ASSERT_TRUE(SetRelative(timer, 20001));  // 2.0001 ms: due in the third millisecond
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, FALSE, INFINITE); });
    ASSERT_TRUE(Eventually([] { return ctl::TimedWaiters() == 1; })) << "a wait on a timer is a timed one";
    // The due time is 2.0001 ms after the start. Two milliseconds fall just short of it and the
    // third passes it, so a due time rounded down to whole milliseconds would fail here.
    ctl::AdvanceClock(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), 0xDEADu) << "signalled before its due time";
    ctl::AdvanceClock(1);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(timer, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
        << "an auto-reset timer is taken by its waiter";
    CloseHandle(timer);
    CloseHandle(exit);
  }
}

TEST_F(KernelTimerTest, PeriodicTimersRearmAndCancelledOnesStaySilent) {
  ctl::UseManualClock(0);
  // The flags do not ask for manual reset, so each successful wait below clears the signal and the
  // next period has to raise it again.
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, 0);
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(SetRelative(timer, 100000, 10));  // 10 ms, then every 10 ms
  for (int i = 1; i <= 3; ++i) {
    // One millisecond before each due time and then exactly on it: 9 and 10, 19 and 20, 29 and 30.
    ctl::SetClock(i * 10 - 1);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << i;
    ctl::SetClock(i * 10);
    EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0) << i;
  }
  ctl::SetClock(75);  // four periods passed: signalled once, next due at 80
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(CancelWaitableTimer(timer));
  // The timer would have been due again at 80, so a time-out at 200 shows that the cancel disarmed
  // it.
  ctl::SetClock(200);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  CloseHandle(timer);
}

TEST_F(KernelTimerTest, RealTimeWaitsEndAtTheDueTimeEvenWhenItMovesDuringTheWait) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER before, after;
  QueryPerformanceCounter(&before);
  ASSERT_TRUE(SetRelative(timer, 15000));  // 1.5 ms
  EXPECT_EQ(WaitForSingleObject(timer, INFINITE), WAIT_OBJECT_0);
  QueryPerformanceCounter(&after);
  // Compares counter ticks directly with the 15000 units of the delay, so it counts on a
  // performance counter that ticks every 100 ns.
  EXPECT_GE(after.QuadPart - before.QuadPart, 15000) << "not before its due time";

  // Due in an hour, then moved to 2 ms from now while a thread waits.
  ASSERT_TRUE(SetRelative(timer, 36000000000LL));
  std::atomic<DWORD> result{0xDEAD};
  const auto began = std::chrono::steady_clock::now();
  std::thread waiter([&] { result = WaitForSingleObject(timer, 20000); });
  // The timer is moved only once the waiter is blocked. Earlier, the wait would start with the new
  // due time and the change during a wait would go untested.
  ASSERT_TRUE(Eventually([] { return ctl::TimedWaiters() == 1; }));
  ASSERT_TRUE(SetRelative(timer, 20000));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  // A wait that kept the old due time would sleep to its time-out (and then find the timer signalled).
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "woken by the new due time";
  CloseHandle(timer);
}

TEST_F(KernelTimerTest, RefusesWhatItCannotDo) {
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  LARGE_INTEGER due;
  // A valid relative due time of 1 ms, so each refusal below comes from the one argument that
  // differs.
  due.QuadPart = -10000;
  auto routine = [](LPVOID, DWORD, DWORD) {};
  EXPECT_FALSE(SetWaitableTimer(timer, &due, 0, routine, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED)) << "no alertable waits for completion routines";
  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An open handle of the wrong kind gets the same error as a handle that is not open.
  EXPECT_FALSE(SetWaitableTimer(event, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CancelWaitableTimer(event));
  // Set after the timer above was created, as the fault applies to the creating call by name. The
  // configured code must come back unchanged from GetLastError.
  ctl::SetFault("CreateWaitableTimerW", 8);
  EXPECT_EQ(CreateWaitableTimerW(nullptr, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 8u);
  CloseHandle(event);
  CloseHandle(timer);
}

}  // namespace
