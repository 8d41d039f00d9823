// Threads, suspension, exit codes, per-thread last error and message queues.
#include <unistd.h>

#include <vector>

#include "KernelTestSupport.h"

using namespace kerneltest;
namespace ctl = winlayer::control;

namespace {

// Starts real threads through _beginthreadex and checks how the layer suspends, resumes, waits for
// and reports on them, and how posted messages reach their queues. Small structs carry handles and
// atomic counters between a test and its worker. Their lifetime sets the order of steps: the
// worker must be released and waited for before the struct leaves scope. Tests first wait for
// proof that the worker has reached the wanted point, since acting earlier would test something
// else or hang.
class KernelThreadTest : public KernelTest {};
class KernelQueueTest : public KernelTest {};

// The event needs a manual reset, so once set it stays set. The destructor closes the handle, so a
// thread that waits on it must have ended before the Gate goes out of scope.
struct Gate {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Gate() { CloseHandle(go); }
};

unsigned WINAPI WaitForGateThenReturn42(void* p) {
  WaitForSingleObject(static_cast<Gate*>(p)->go, INFINITE);
  return 42;
}

struct Counter {
  std::atomic<long> n{0};
  std::atomic<bool> stop{false};
};

// Spins without calling into the layer, so suspending it must work on a thread that never reaches
// one of the layer's own functions.
unsigned WINAPI CountUntilStopped(void* p) {
  auto* c = static_cast<Counter*>(p);
  while (!c->stop.load()) ++c->n;
  return 0;
}

// _beginthreadex returns 0 on failure, which the cast turns into a null handle that tests can
// check. The caller owns the handle and must close it.
HANDLE Begin(unsigned(WINAPI* fn)(void*), void* arg, unsigned flags = 0, unsigned* tid = nullptr) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, fn, arg, flags, tid));
}

// Returns after the counter has stayed put for a while, or fails the test.
void ExpectNoProgress(const Counter& c) {
  const long before = c.n.load();
  // A spinning thread would add many counts in this time, so an unchanged value means that it is
  // stopped. The check below does not end the test on failure, so the caller still goes on to
  // resume and stop the worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.n.load(), before) << "a suspended thread kept running";
}

}  // namespace

TEST_F(KernelThreadTest, ExitCodeIsStillActiveUntilTheThreadEnds) {
  Gate g;
  unsigned tid = 0;
  HANDLE t = Begin(WaitForGateThenReturn42, &g, 0, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(GetThreadId(t), tid);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A timeout of 0 merely polls and 20 really waits; both must report a timeout while the gate is
  // closed.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  SetEvent(g.go);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  EXPECT_TRUE(CloseHandle(t));
}

TEST_F(KernelThreadTest, SuspendedThreadMakesNoProgressUntilResumed) {
  Counter c;
  HANDLE t = Begin(CountUntilStopped, &c);
  // Wait until the thread is counting. Otherwise a thread that had not started yet would also show
  // no progress.
  ASSERT_TRUE(Eventually([&] { return c.n.load() > 0; }));
  EXPECT_EQ(SuspendThread(t), 0u);
  ExpectNoProgress(c);
  // Suspensions nest, and each call returns the count before it. Two suspends return 0 and 1, and
  // the resumes then return 2, 1 and 0, so the thread runs again after the second resume.
  EXPECT_EQ(SuspendThread(t), 1u);
  EXPECT_EQ(ResumeThread(t), 2u);
  ExpectNoProgress(c);  // still suspended once
  EXPECT_EQ(ResumeThread(t), 1u);
  const long at = c.n.load();
  EXPECT_TRUE(Eventually([&] { return c.n.load() > at; })) << "resume did not restart the thread";
  EXPECT_EQ(ResumeThread(t), 0u);  // not suspended: count stays 0
  // The thread must be running to see the flag. With a suspension left over, the endless wait
  // below would not return.
  c.stop = true;
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  CloseHandle(t);
}

namespace {
struct Churn {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
};
// Spends nearly all its time inside the layer's event functions, so a suspension is likely to land
// in the middle of one.
unsigned WINAPI ChurnInsideTheLayer(void* p) {
  auto* c = static_cast<Churn*>(p);
  while (!c->stop.load()) {
    SetEvent(c->ev);
    WaitForSingleObject(c->ev, 0);
    ResetEvent(c->ev);
    ++c->rounds;
  }
  return 0;
}
}  // namespace

TEST_F(KernelThreadTest, RapidSuspendResumeOfAThreadBusyInTheLayerNeverDeadlocks) {
  Churn c;
  HANDLE t = Begin(ChurnInsideTheLayer, &c);
  ASSERT_TRUE(Eventually([&] { return c.rounds.load() > 0; }));
  // The count goes from 0 to 1 and back in each round, so the expected returns stay the same,
  // while the many rounds vary the point at which the target is stopped.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(SuspendThread(t), 0u) << i;
    // The suspender can still use the layer while the target is stopped.
    ASSERT_TRUE(SetEvent(c.ev));
    ASSERT_EQ(ResumeThread(t), 1u) << i;
  }
  c.stop = true;
  // A limited wait turns a deadlock into a failed check instead of a test that hangs.
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(c.ev);
}

TEST_F(KernelThreadTest, CreateSuspendedStartsOnlyOnResume) {
  Counter c;
  HANDLE t = Begin(CountUntilStopped, &c, CREATE_SUSPENDED);
  ASSERT_NE(t, nullptr);
  // Gives a thread that wrongly started at once the time to count. Creating it suspended counts as
  // one suspension, so the first resume returns 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.n.load(), 0);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_TRUE(Eventually([&] { return c.n.load() > 0; }));
  c.stop = true;
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

namespace {
// stage is 1 just before the thread suspends itself, then 2 if the call returned a previous count
// of 0, or 3 for another value.
struct SelfSuspend {
  std::atomic<int> stage{0};
};
unsigned WINAPI SuspendSelf(void* p) {
  auto* s = static_cast<SelfSuspend*>(p);
  s->stage = 1;
  const DWORD prev = SuspendThread(GetCurrentThread());
  s->stage = prev == 0 ? 2 : 3;
  return 0;
}
}  // namespace

TEST_F(KernelThreadTest, ThreadCanSuspendItself) {
  SelfSuspend s;
  unsigned tid = 0;
  HANDLE t = Begin(SuspendSelf, &s, 0, &tid);
  // Waits for the suspend count and not for stage 1, which is set before SuspendThread is called.
  // A resume that came between the two would find a count of 0 and do nothing, and the thread
  // would then stop with nobody left to resume it.
  ASSERT_TRUE(Eventually([&] { return ctl::ThreadSuspendCount(tid) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(s.stage.load(), 1);
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(s.stage.load(), 2) << "SuspendThread on itself should return the previous count 0";
  CloseHandle(t);
}

namespace {
// woke stays 0 until the wait returns, then becomes 1 for the signal or 2 for another result. The
// test creates the event and closes it after the thread has ended.
struct Waiter {
  HANDLE ev;
  std::atomic<int> woke{0};
};
// A timed wait, so that the layer can say when it has begun; the manual
// clock never reaches its deadline.
unsigned WINAPI WaitOnEvent(void* p) {
  auto* w = static_cast<Waiter*>(p);
  w->woke = WaitForSingleObject(w->ev, 60000) == WAIT_OBJECT_0 ? 1 : 2;
  return 0;
}
}  // namespace

TEST_F(KernelThreadTest, ThreadSuspendedInsideAWaitStaysStoppedAfterTheSignal) {
  // The manual clock must be in place before the thread starts, so that its timeout is measured by
  // a clock that stands still.
  ctl::UseManualClock(0);
  Waiter w{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HANDLE t = Begin(WaitOnEvent, &w);
  EXPECT_TRUE(Eventually([] { return ctl::TimedWaiters() == 1; })) << "the thread never began its wait";
  EXPECT_EQ(SuspendThread(t), 0u);
  // The event keeps its signal, so the wait can still succeed after the resume. The sleep below
  // uses real time and leaves the manual clock alone.
  SetEvent(w.ev);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.woke.load(), 0) << "the suspended thread ran past its wait";
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(w.woke.load(), 1);
  CloseHandle(t);
  CloseHandle(w.ev);
}

TEST_F(KernelThreadTest, ThreadCallsOnBadHandlesFail) {
  HANDLE ended = Begin([](void*) -> unsigned { return 0; }, nullptr);
  WaitForSingleObject(ended, INFINITE);
  HANDLE stale = ended;
  CloseHandle(ended);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Three kinds of wrong handle: null, one already closed, and a live one that names an event
  // instead of a thread.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), stale, event}) {
    SetLastError(0);
    // Failure is all bits set because 0 is a valid previous count.
    EXPECT_EQ(SuspendThread(h), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
    EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetThreadPriority(h), THREAD_PRIORITY_ERROR_RETURN);
    // The 7 must survive the failed call, which shows that the output is not touched on error.
    DWORD code = 7;
    EXPECT_FALSE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 7u);
  }
  CloseHandle(event);
}

TEST_F(KernelThreadTest, PriorityIsKeptAndValidated) {
  Gate g;
  HANDLE t = Begin(WaitForGateThenReturn42, &g);
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  // 7 is not an accepted priority, and the refusal must leave the earlier setting in place.
  EXPECT_FALSE(SetThreadPriority(t, 7));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  SetEvent(g.go);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

TEST_F(KernelThreadTest, CreationFaultFailsOnceThenSucceeds) {
  // The fault is good for one call, so the second creation succeeds without clearing it.
  ctl::SetFault("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY, 1);
  const int before = ctl::OpenHandleCount();
  unsigned tid = 0;
  EXPECT_EQ(_beginthreadex(nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, &tid), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(ctl::OpenHandleCount(), before) << "a failed creation left a handle behind";
  HANDLE t = Begin([](void*) -> unsigned { return 0; }, nullptr);
  ASSERT_NE(t, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

TEST_F(KernelThreadTest, LastErrorIsPerThread) {
  SetLastError(1234);
  std::thread([] {
    // A new thread starts with 0 and does not inherit the 1234 of its creator. The 99 set next
    // must not leak back either.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(99);
  }).join();
  EXPECT_EQ(GetLastError(), 1234u);
}

namespace {
CRITICAL_SECTION g_exitCs;
// The destructor runs while the thread is ending. It enters twice and leaves twice, so the section
// is free again only if the layer takes both entries for the same owner at that late stage.
struct LocksAtExit {
  ~LocksAtExit() {
    EnterCriticalSection(&g_exitCs);
    EnterCriticalSection(&g_exitCs);
    LeaveCriticalSection(&g_exitCs);
    LeaveCriticalSection(&g_exitCs);
  }
};
}  // namespace

TEST_F(KernelThreadTest, LocksTakenByLateThreadExitCodeAreReleased) {
  InitializeCriticalSection(&g_exitCs);
  std::thread([] {
    // Constructed before the layer's own per-thread record, so destroyed after it.
    static thread_local LocksAtExit late;
    (void)&late;
    EXPECT_NE(GetCurrentThreadId(), 0u);
  }).join();
  // Trying instead of entering makes a section that is still held fail the check rather than block
  // the test.
  EXPECT_TRUE(TryEnterCriticalSection(&g_exitCs)) << "a thread ended still holding the section";
  LeaveCriticalSection(&g_exitCs);
  DeleteCriticalSection(&g_exitCs);
}

TEST_F(KernelThreadTest, ThreadIdsAreDistinctAndStable) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// ---- Message queues ------------------------------------------------------------------
namespace {
// The worker sets ready once its queue exists, and then waits for stop or a message. got is not
// atomic, so tests read it after waiting for the thread to end.
struct QueueThread {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> waitResult{0};
  MSG got{};
  ~QueueThread() {
    CloseHandle(ready);
    CloseHandle(stop);
  }
};

unsigned WINAPI MsgWaitOnce(void* p) {
  auto* q = static_cast<QueueThread*>(p);
  MSG m;
  PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // creates the queue
  SetEvent(q->ready);
  // With one handle, WAIT_OBJECT_0 means that stop was set, and one more than that means that
  // input arrived. Just the second case has a message to fetch.
  q->waitResult = MsgWaitForMultipleObjects(1, &q->stop, FALSE, INFINITE, QS_ALLEVENTS);
  if (q->waitResult == WAIT_OBJECT_0 + 1) PeekMessageW(&q->got, nullptr, 0, 0, PM_REMOVE);
  return 0;
}
}  // namespace

TEST_F(KernelQueueTest, PostFailsForThreadWithoutQueue) {
  Gate g;
  unsigned tid = 0;
  HANDLE t = Begin(WaitForGateThenReturn42, &g, 0, &tid);
  SetLastError(0);
  // The gated thread has called no message function, so it has no queue yet. A running thread is
  // therefore refused with the same error as an id that names no thread.
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  SetEvent(g.go);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0)) << "posted to an ended thread";
}

TEST_F(KernelQueueTest, MsgWaitWakesForPostedMessage) {
  QueueThread q;
  unsigned tid = 0;
  HANDLE t = Begin(MsgWaitOnce, &q, 0, &tid);
  // Posting before the queue exists would fail, so the test waits for the worker's signal first.
  ASSERT_EQ(WaitForSingleObject(q.ready, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 5, 11, 22));
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(q.waitResult.load(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(q.got.message, static_cast<UINT>(WM_USER + 5));
  EXPECT_EQ(q.got.wParam, 11u);
  EXPECT_EQ(q.got.lParam, 22);
  EXPECT_EQ(q.got.hwnd, nullptr);
  CloseHandle(t);
}

TEST_F(KernelQueueTest, MsgWaitReturnsObjectIndexWhenHandleSignals) {
  QueueThread q;
  HANDLE t = Begin(MsgWaitOnce, &q);
  ASSERT_EQ(WaitForSingleObject(q.ready, 5000), WAIT_OBJECT_0);
  SetEvent(q.stop);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(q.waitResult.load(), WAIT_OBJECT_0);
  CloseHandle(t);
}

TEST_F(KernelQueueTest, MessageAlreadySeenDoesNotWakeAgainButNewOneDoes) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 0));
  // With no handles the index for input is 0, so a new message is reported as WAIT_OBJECT_0
  // itself.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_OBJECT_0);
  // The message is still queued but no longer new.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLEVENTS), WAIT_TIMEOUT);
  // Sent-message input alone is not in the mask.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 2, 0));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_SENDMESSAGE), WAIT_TIMEOUT);
  // The waits took nothing out of the queue, so both messages come out here in the order they were
  // posted.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 2u);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(KernelQueueTest, PeekHonoursFilterAndRemoveFlag) {
  MSG m;
  PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD me = GetCurrentThreadId();
  // The message that the filter excludes is posted first, so the filtered peek has to pass over it
  // and still leave it queued for the last, unfiltered peek.
  PostThreadMessageW(me, WM_USER + 1, 0, 0);
  PostThreadMessageW(me, WM_USER, 0, 0);
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER));
  EXPECT_TRUE(PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_REMOVE));
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_REMOVE));
  EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_USER + 1));
}

TEST_F(KernelQueueTest, GetMessageBlocksUntilPostAndReturnsFalseForQuit) {
  std::atomic<DWORD> tid{0};
  std::atomic<int> got{0};
  std::thread consumer([&] {
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    // Storing the id also tells the main thread that the queue exists, so it must come after the
    // peek that creates it.
    tid = GetCurrentThreadId();
    while (GetMessageW(&m, nullptr, 0, 0) > 0) got += static_cast<int>(m.wParam);
    EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  });
  ASSERT_TRUE(Eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 5, 0));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 6, 0));
  // Messages keep their order, so 5 and 6 are added before WM_QUIT makes GetMessageW return 0 and
  // ends the loop, giving 11.
  EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
  consumer.join();
  EXPECT_EQ(got.load(), 11);
}
