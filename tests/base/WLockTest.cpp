/*
 * Checks that a WLock can be taken again by its owner, keeps other threads out and is given back
 * once for each time it was taken. The owner's own TryLock() succeeds while it holds the lock, so
 * the tests ask through TryLockElsewhere(), which tries from a second thread and fails if that
 * thread has to wait. WAutoLock is tested as the scoped way in, nested, with a null lock and under
 * contention.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/WLock.h"
#include "TestSupport.h"

using namespace WBASELIB;
using namespace basetest;

namespace {

// TryLock from a thread other than the caller.
BOOL TryLockElsewhere(WLock& lock, bool unlockAfter = true) {
  auto f = std::async(std::launch::async, [&] {
    BOOL r = lock.TryLock();
    // The lock belongs to a thread, so the one that took it gives it back here before it ends.
    if (r && unlockAfter) lock.Unlock();
    return r;
  });
  EXPECT_TRUE(Finishes(f)) << "TryLock waited for the holder";
  return f.get();
}

TEST(WLock, ReentryThroughAutoLockKeepsOuterHold) {
  WLock lock;
  lock.Lock();
  {
    WAutoLock inner(&lock);  // same thread: succeeds at once
    EXPECT_EQ(0, TryLockElsewhere(lock));
  }
  EXPECT_EQ(0, TryLockElsewhere(lock)) << "inner guard released the outer hold";
  lock.Unlock();
  EXPECT_EQ(1, TryLockElsewhere(lock));
}

TEST(WLock, TryLockTakesFreeLockAndCountsReentry) {
  WLock lock;
  ASSERT_EQ(1, lock.TryLock());
  EXPECT_EQ(0, TryLockElsewhere(lock));
  EXPECT_EQ(1, lock.TryLock());  // owner again: owes a second Unlock
  lock.Unlock();
  EXPECT_EQ(0, TryLockElsewhere(lock));
  lock.Unlock();
  EXPECT_EQ(1, TryLockElsewhere(lock));
}

TEST(WLock, TryLockDoesNotWaitWhileAnotherThreadHolds) {
  WLock lock;
  std::promise<void> held, release;
  std::thread holder([&] {
    WAutoLock guard(&lock);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(0, lock.TryLock());
  release.set_value();
  // After the join the holder's guard has been destroyed, so the lock is free.
  holder.join();
  EXPECT_EQ(1, lock.TryLock());
  lock.Unlock();
}

TEST(WLock, NullAutoLockIsInert) {
  WLock lock;
  { WAutoLock none(nullptr); }
  // Nothing was taken or released on anyone's behalf.
  EXPECT_EQ(1, TryLockElsewhere(lock));
}

TEST(WLock, SerialisesThreads) {
  WLock lock;
  long counter = 0;  // deliberately plain
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        WAutoLock guard(&lock);
        long v = counter;
        // Yielding between the read and the write, on every 1024th round, gives other threads a
        // chance to spoil the counter if the lock lets them in.
        if ((i & 1023) == 0) std::this_thread::yield();
        counter = v + 1;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kRounds, counter);
}

}  // namespace
