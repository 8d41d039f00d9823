/*
 * Drives WThread through ProbeThread, whose Run() calls a lambda supplied by the test and whose
 * accessors show the protected fields. A test usually sets the body, calls Start(), talks to the
 * body through atomics or promises, and calls Stop(), which requests the stop and waits for the
 * thread to end. The waits inside a body answer 0 for a stop request, 1 for a message and 2 for a
 * timeout, and the exit code often carries that answer back to the test. Faults, a manual clock
 * and handle counts come from winlayer's control functions, whose state is shared and therefore
 * reset around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/WThread.h"
#include "TestSupport.h"
#include "winlayer/control.h"

using namespace WBASELIB;
using namespace basetest;
namespace ctl = winlayer::control;

namespace {

// A thread object whose body is a test's lambda, with its fields in view.
class ProbeThread : public WThread {
 public:
  // Has to be set before Start(), since the new thread reads it without a lock. An empty body
  // makes Run() return 0.
  std::function<DWORD(ProbeThread&)> body;
  std::atomic<int> runs{0};
  std::atomic<int> signalStops{0};
  // Points at a flag outside the object, because an object that deletes itself cannot be asked
  // afterwards whether it is gone.
  std::atomic<bool>* destroyed = nullptr;

  ~ProbeThread() override {
    if (destroyed) destroyed->store(true);
  }
  DWORD Run() override {
    runs.fetch_add(1);
    return body ? body(*this) : 0;
  }
  // Counts the calls and passes them on; without the base call the body would not be told to stop
  // and Stop() would wait for it in vain.
  void SignalStop() override {
    signalStops.fetch_add(1);
    WThread::SignalStop();
  }

  // The flag is written by one thread while a body polls it on another, hence the atomic load of a
  // plain field.
  BOOL StopFlag() const { return __atomic_load_n(&m_bStop, __ATOMIC_ACQUIRE); }
  unsigned ExitCodeField() const { return m_dwExitCode; }
  unsigned ThreadIdField() const { return m_dwThreadId; }
  HANDLE ThreadHandle() const { return m_hThread; }
  HANDLE StartEvent() const { return m_hStartEvent; }
  HANDLE StopEvent() const { return m_hStopEvent; }
};

// A fault or a manual clock left over from one test would change the next one, so both ends reset
// them.
class WThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ctl::Reset(); }
  void TearDown() override { ctl::Reset(); }
};

// Waits (real time) for a started thread's Run() to have returned.
bool RunHasReturned(ProbeThread& t) {
  // A thread's handle becomes signalled when the thread ends, and WThread keeps the handle until
  // Stop(), so this works after Run() has finished as well as before.
  return WaitForSingleObject(t.ThreadHandle(), 10000) == WAIT_OBJECT_0;
}

// Without a thread the calls fail in the Win32 manner: 0xFFFFFFFF from Suspend() and Resume(),
// FALSE from the others. The stop event exists from construction, but Stop() leaves it unsignalled
// here.
TEST_F(WThreadTest, IdleObjectAnswersForANullHandle) {
  ProbeThread t;
  EXPECT_NE(nullptr, t.StopEvent());
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(0u, t.GetId());
  EXPECT_EQ(0xFFFFFFFFu, t.Suspend());
  EXPECT_EQ(0xFFFFFFFFu, t.Resume());
  EXPECT_FALSE(t.SetPriority(THREAD_PRIORITY_NORMAL));
  DWORD code = 1234;
  EXPECT_FALSE(t.GetExitCode(&code));

  t.Stop();  // signals nothing, waits for nothing
  EXPECT_EQ(0u, t.GetId());
  EXPECT_EQ(nullptr, t.ThreadHandle());
  EXPECT_FALSE(t.StopFlag());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(t.StopEvent(), 0));
  EXPECT_EQ(0, t.runs.load());
}

// A stop asked for before Start() must not end the thread started later: the first wait in the
// body still times out with 2, and only Stop() brings the 0 that becomes the exit code.
TEST_F(WThreadTest, SignalStopWhileIdleIsForgotten) {
  ProbeThread t;
  t.SignalStop();
  EXPECT_FALSE(t.StopFlag());
  std::promise<DWORD> firstWait;
  t.body = [&](ProbeThread& self) -> DWORD {
    firstWait.set_value(self.WaitForStop(0));
    return self.WaitForStop(INFINITE) == 0 ? 0 : 99;
  };
  auto first = firstWait.get_future();
  ASSERT_TRUE(t.Start(FALSE));
  ASSERT_TRUE(Finishes(first));
  EXPECT_EQ(2u, first.get());
  t.Stop();
  EXPECT_EQ(0u, t.ExitCodeField());
}

TEST_F(WThreadTest, StopRequestsStopAndWaitsForTheBody) {
  // Counted before the object exists, so the stop event it creates accounts for the one extra
  // handle expected at the end.
  const int handlesBefore = ctl::OpenHandleCount();
  ProbeThread t;
  std::atomic<bool> bodyDone{false};
  // Zero is no thread's id, so any other value shows that the body has begun.
  std::atomic<DWORD> idInBody{0};
  t.body = [&](ProbeThread& self) -> DWORD {
    idInBody = GetCurrentThreadId();
    // Only 0 means stop, so any other answer goes back to waiting.
    while (self.WaitForStop(INFINITE) != 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // Stop() must outwait this
    bodyDone = true;
    return 42;
  };
  ASSERT_TRUE(t.Start(FALSE));
  EXPECT_TRUE(t.IsStarted());
  ASSERT_TRUE(Eventually([&] { return idInBody.load() != 0; }));
  EXPECT_EQ(idInBody.load(), t.GetId());
  DWORD code = 0;
  EXPECT_TRUE(t.GetExitCode(&code));
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_TRUE(t.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(THREAD_PRIORITY_ABOVE_NORMAL, GetThreadPriority(t.ThreadHandle()));

  t.Stop();
  EXPECT_TRUE(bodyDone.load());
  EXPECT_EQ(42u, t.ExitCodeField());
  EXPECT_EQ(1, t.signalStops.load()) << "Stop() must go through the SignalStop slot";
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(0u, t.GetId());
  EXPECT_EQ(handlesBefore + 1, ctl::OpenHandleCount()) << "only the stop event may remain";
}

// A thread that has returned still counts as started until Stop() clears it. A second Start()
// therefore succeeds without a new thread: the handle stays the same and the body has run once.
TEST_F(WThreadTest, FinishedThreadStaysStartedAndIsNotStartedTwice) {
  ProbeThread t;
  t.body = [](ProbeThread&) -> DWORD { return 5; };
  ASSERT_TRUE(t.Start(FALSE));
  ASSERT_TRUE(RunHasReturned(t));
  EXPECT_TRUE(t.IsStarted());
  DWORD code = 0;
  EXPECT_TRUE(t.GetExitCode(&code));
  EXPECT_EQ(5u, code);
  EXPECT_EQ(5u, t.ExitCodeField());
  const HANDLE first = t.ThreadHandle();
  EXPECT_TRUE(t.Start(FALSE));
  EXPECT_EQ(first, t.ThreadHandle());
  t.Stop();
  EXPECT_EQ(1, t.runs.load());
}

// Stop() leaves the flag and the event set, as the end of each round checks. Start() has to clear
// both, or the second body would see a stop request on entry.
TEST_F(WThreadTest, RestartAfterStopRunsAFreshThread) {
  ProbeThread t;
  std::atomic<int> clearOnEntry{0};
  t.body = [&](ProbeThread& self) -> DWORD {
    if (!self.StopFlag() && self.WaitForStop(0) == 2) clearOnEntry.fetch_add(1);
    return self.WaitForStop(INFINITE);
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(t.Start(FALSE)) << round;
    // Stop() must not come before the body has looked at the flag and the event, or the body would
    // see this round's request.
    ASSERT_TRUE(Eventually([&] { return clearOnEntry.load() == round + 1; })) << round;
    t.Stop();
    EXPECT_TRUE(t.StopFlag());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t.StopEvent(), 0));
  }
  EXPECT_EQ(2, t.runs.load());
}

TEST_F(WThreadTest, FailedThreadCreationLeavesTheObjectIdle) {
  for (BOOL waitForQueue : {FALSE, TRUE}) {
    SCOPED_TRACE(waitForQueue);
    ProbeThread t;
    const int handlesBefore = ctl::OpenHandleCount();
    // The fault is used up by one call: the Start() below fails and the one after it succeeds on
    // the same object.
    ctl::SetFault("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(t.Start(waitForQueue));
    EXPECT_FALSE(t.IsStarted());
    EXPECT_EQ(0u, t.GetId());
    EXPECT_EQ(nullptr, t.StartEvent());
    EXPECT_EQ(handlesBefore, ctl::OpenHandleCount()) << "a handle leaked";
    EXPECT_EQ(0, t.runs.load());

    ASSERT_TRUE(t.Start(waitForQueue));
    t.Stop();
    EXPECT_EQ(1, t.runs.load());
  }
}

// A message posted to a thread without a message queue is refused by Windows, so Start(TRUE) may
// return only when the queue exists. The gate keeps the body from creating it late by its own
// first look.
TEST_F(WThreadTest, StartWithQueueLetsAPostThroughAtOnce) {
  ProbeThread t;
  std::promise<MSG> received;
  // The body looks at its queue only after the post: the queue must already
  // be there when Start() returns.
  std::promise<void> posted;
  std::future<void> gate = posted.get_future();
  t.body = [&](ProbeThread& self) -> DWORD {
    gate.wait();
    MSG msg{};
    const DWORD r = self.WaitForMessage(INFINITE, &msg);
    if (r == 1) received.set_value(msg);
    return r;
  };
  ASSERT_TRUE(t.Start(TRUE));
  EXPECT_EQ(nullptr, t.StartEvent());
  const BOOL ok = PostToThread(&t, WM_USER + 7, 11, 22);
  const DWORD error = GetLastError();
  posted.set_value();
  // The body would wait for a message for ever if the post had failed, so it is stopped before the
  // assertion leaves the test and its locals.
  if (!ok) t.Stop();
  ASSERT_TRUE(ok) << error;
  auto f = received.get_future();
  ASSERT_TRUE(Finishes(f));
  const MSG msg = f.get();
  EXPECT_EQ(nullptr, msg.hwnd);
  EXPECT_EQ(static_cast<UINT>(WM_USER + 7), msg.message);
  EXPECT_EQ(11u, msg.wParam);
  EXPECT_EQ(22, msg.lParam);
  t.Stop();
  EXPECT_EQ(1u, t.ExitCodeField());
}

TEST_F(WThreadTest, WaitForMessageResults) {
  // The body runs the steps one at a time, each after the test has set up
  // the queue and the stop request for it.
  enum Step { kNothing, kWaiting, kNullMsg, kStopFirst, kDone };
  // Starts below the first step, so the body waits even for step 0 until the test has prepared it.
  std::atomic<int> step{-1};
  std::atomic<int> doneStep{-1};
  DWORD result[kDone] = {};
  bool stillQueued[kDone] = {};
  ProbeThread t;
  t.body = [&](ProbeThread& self) -> DWORD {
    for (int s = 0; s < kDone; ++s) {
      while (step.load() < s) std::this_thread::yield();
      MSG msg{};
      // A zero timeout makes each step a single look, so the result depends only on what the test
      // queued beforehand.
      result[s] = self.WaitForMessage(0, s == kNullMsg ? nullptr : &msg);
      if (s == kWaiting && result[s] == 1) stillQueued[s] = msg.message == WM_USER + 1;
      // These steps should leave the message in place. Taking it out here proves that and empties
      // the queue for the next step.
      if (s == kNullMsg || s == kStopFirst)
        stillQueued[s] = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_USER + 1;
      doneStep = s;
    }
    return 0;
  };
  ASSERT_TRUE(t.Start(TRUE));
  // Releases one step and waits until the body has finished it, so the test may change the queue
  // between steps and read the plain arrays at the end.
  auto run = [&](int s) {
    step = s;
    ASSERT_TRUE(Eventually([&] { return doneStep.load() == s; })) << s;
  };
  run(kNothing);
  ASSERT_TRUE(PostToThread(&t, WM_USER + 1, 0, 0));
  run(kWaiting);
  ASSERT_TRUE(PostToThread(&t, WM_USER + 1, 0, 0));
  run(kNullMsg);
  ASSERT_TRUE(PostToThread(&t, WM_USER + 1, 0, 0));
  t.SignalStop();
  run(kStopFirst);
  t.Stop();

  EXPECT_EQ(2u, result[kNothing]) << "empty queue, no stop";
  EXPECT_EQ(1u, result[kWaiting]) << "waiting message";
  EXPECT_TRUE(stillQueued[kWaiting]) << "the waiting message was handed over";
  EXPECT_EQ(2u, result[kNullMsg]) << "null record never takes a message";
  EXPECT_TRUE(stillQueued[kNullMsg]) << "null record consumed the message";
  EXPECT_EQ(0u, result[kStopFirst]) << "stop request comes first";
  EXPECT_TRUE(stillQueued[kStopFirst]) << "queue looked at despite the stop request";
}

TEST_F(WThreadTest, WaitForMessageEndsOnStop) {
  ProbeThread t;
  std::atomic<bool> waiting{false};
  t.body = [&](ProbeThread& self) -> DWORD {
    MSG msg{};
    waiting = true;
    return self.WaitForMessage(INFINITE, &msg);
  };
  ASSERT_TRUE(t.Start(TRUE));
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  t.Stop();
  EXPECT_EQ(0u, t.ExitCodeField());
}

TEST_F(WThreadTest, TimedWaitsFollowTheManualClock) {
  // The clock moves only when the test moves it, so the 300 ms and 200 ms waits can be checked to
  // the millisecond: 299 must not end the first, one more must.
  ctl::UseManualClock(1000);
  ProbeThread t;
  std::atomic<int> stage{0};
  t.body = [&](ProbeThread& self) -> DWORD {
    MSG msg{};
    const DWORD a = self.WaitForMessage(300, &msg);
    stage = 1;
    const DWORD b = self.WaitForStop(200);
    stage = 2;
    // Both waits should time out with 2, which gives 2 * 10 + 2 = 22.
    return a * 10 + b;
  };
  ASSERT_TRUE(t.Start(TRUE));
  // The clock may move only once the body is inside its timed wait; moved earlier, the time would
  // not count towards it.
  ASSERT_TRUE(Eventually([] { return ctl::TimedWaiters() == 1; }));
  ctl::AdvanceClock(299);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(0, stage.load()) << "message wait ended before its time";
  ctl::AdvanceClock(1);
  ASSERT_TRUE(Eventually([&] { return stage.load() == 1 && ctl::TimedWaiters() == 1; }));
  ctl::AdvanceClock(199);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(1, stage.load()) << "stop wait ended before its time";
  ctl::AdvanceClock(1);
  ASSERT_TRUE(RunHasReturned(t));
  t.Stop();
  EXPECT_EQ(22u, t.ExitCodeField());
}

TEST_F(WThreadTest, StartHandshakeIsBoundedBy15Seconds) {
  // The new thread's signal is lost, so Start() can only end by its bound,
  // which runs on the manual clock.
  ctl::UseManualClock(0);
  ctl::SetFault("SetEvent", ERROR_INVALID_HANDLE);
  ProbeThread t;
  std::atomic<bool> bodyRan{false};
  t.body = [&](ProbeThread& self) -> DWORD {
    bodyRan = true;
    return self.WaitForStop(INFINITE);
  };
  // Start() blocks until the clock is moved, so it runs on another thread while this one moves it.
  auto started = std::async(std::launch::async, [&] { return t.Start(TRUE); });
  ASSERT_TRUE(Eventually([] { return ctl::TimedWaiters() == 1; }));
  ctl::AdvanceClock(14999);
  EXPECT_FALSE(Ready(started, kSettle)) << "Start() gave up before 15000 ms";
  ctl::AdvanceClock(1);
  ASSERT_TRUE(Finishes(started));
  EXPECT_TRUE(started.get()) << "a late handshake is not a failure";
  // The one lost signal was the handshake's, so SetEvent works again when Stop() needs it.
  EXPECT_EQ(1, ctl::FaultHits("SetEvent"));
  EXPECT_TRUE(t.IsStarted());
  EXPECT_EQ(nullptr, t.StartEvent());
  EXPECT_TRUE(Eventually([&] { return bodyRan.load(); }));
  t.Stop();
}

// Start() with a second object runs that object's body on the starter's thread. Handle, id and
// started state stay with the starter, while the exit code is stored in the object whose body ran.
TEST_F(WThreadTest, RunTargetRunsAnotherObjectsBody) {
  ProbeThread starter, target;
  std::atomic<DWORD> idInBody{0};
  std::atomic<WThread*> ranOn{nullptr};
  target.body = [&](ProbeThread& self) -> DWORD {
    ranOn = &self;
    idInBody = GetCurrentThreadId();
    return 9;
  };
  ASSERT_TRUE(starter.Start(FALSE, &target));
  ASSERT_TRUE(RunHasReturned(starter));
  EXPECT_EQ(&target, ranOn.load());
  EXPECT_EQ(idInBody.load(), starter.GetId());
  EXPECT_TRUE(starter.IsStarted());
  EXPECT_FALSE(target.IsStarted());
  EXPECT_EQ(0u, target.GetId());
  EXPECT_EQ(9u, target.ExitCodeField());
  EXPECT_EQ(0u, starter.ExitCodeField());
  EXPECT_EQ(0, starter.runs.load());
  starter.Stop();
  EXPECT_EQ(1, target.runs.load());
}

// The two flags are set opposite ways, which shows that the target's flag decides about the
// target. The starter stays and still has to be stopped.
TEST_F(WThreadTest, RunTargetsAutoDeleteFlagApplies) {
  ProbeThread starter;
  std::atomic<bool> targetGone{false};
  auto* target = new ProbeThread;
  target->destroyed = &targetGone;
  target->SetAutoDelete(TRUE);
  starter.SetAutoDelete(FALSE);
  ASSERT_TRUE(starter.Start(TRUE, target));
  ASSERT_TRUE(Eventually([&] { return targetGone.load(); }));
  EXPECT_TRUE(starter.IsStarted());
  starter.Stop();
  EXPECT_FALSE(starter.IsStarted());
}

TEST_F(WThreadTest, AutoDeleteFreesTheObjectAndItsHandles) {
  const int handlesBefore = ctl::OpenHandleCount();
  // Bodies that return at once: the object may die while Start() returns.
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> gone{false};
    auto* t = new ProbeThread;
    t->destroyed = &gone;
    t->SetAutoDelete(TRUE);
    // Alternates the forms with and without a queue. After this call the object may already be
    // gone, so the loop looks only at the flag outside it.
    ASSERT_TRUE(t->Start(i % 2 == 0));
    ASSERT_TRUE(Eventually([&] { return gone.load(); })) << i;
    // The object's end and the closing of the last handle need not coincide, so the count is
    // waited for.
    ASSERT_TRUE(Eventually([&] { return ctl::OpenHandleCount() == handlesBefore; })) << i;
  }
}

TEST_F(WThreadTest, SuspendedThreadMakesNoProgressUntilResumed) {
  ProbeThread t;
  std::atomic<long> ticks{0};
  t.body = [&](ProbeThread& self) -> DWORD {
    while (!self.StopFlag()) ticks.fetch_add(1, std::memory_order_relaxed);
    return 0;
  };
  ASSERT_TRUE(t.Start(FALSE));
  ASSERT_TRUE(Eventually([&] { return ticks.load() > 0; }));

  // Suspend() and Resume() return the count as it was before the call: 0 and 1 on the way up, 2
  // and 1 on the way down. The thread runs again only when the count is back at zero.
  EXPECT_EQ(0u, t.Suspend());
  EXPECT_EQ(1u, t.Suspend());
  EXPECT_EQ(2, ctl::ThreadSuspendCount(t.GetId()));
  // Gives the suspension time to take hold before the ticks are read as frozen.
  std::this_thread::sleep_for(kSettle);
  const long frozen = ticks.load();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(frozen, ticks.load()) << "suspended thread kept running";
  EXPECT_EQ(2u, t.Resume());
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(frozen, ticks.load()) << "one Resume() of two let the thread go";
  EXPECT_EQ(1u, t.Resume());
  EXPECT_TRUE(Eventually([&] { return ticks.load() > frozen; }));
  EXPECT_EQ(0u, t.Resume()) << "resuming a running thread";
  t.Stop();
}

// The last error is set to 0 before each call, so the code read afterwards was set by the call and
// is not a stale one.
TEST_F(WThreadTest, PostToThreadWithoutAThreadFails) {
  ProbeThread idle;
  SetLastError(0);
  EXPECT_FALSE(PostToThread(&idle, WM_USER, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());
  SetLastError(0);
  EXPECT_FALSE(PostToThread(nullptr, WM_USER, 0, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_THREAD_ID), GetLastError());
}

}  // namespace
