/*
 * Tests WRWLock in both of its forms: the slim lock of the system, which admits several readers,
 * and the exclusive fallback used when Kernel32.dll lacks what the slim one needs. The choice is
 * made by the first lock constructed and then holds for the module, so a test arranges the
 * simulated exports before it constructs one. Holder objects take the lock on threads of their
 * own, and the tests watch whether they get in within a short time or stay blocked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/WLock.h"
#include "base/WLockTesting.h"
#include "TestSupport.h"
#include "winlayer/control.h"

using namespace WBASELIB;
using namespace basetest;
namespace ctl = winlayer::control;

namespace {

// The choice of lock outlives the locks themselves, so it is undone before and after each test
// together with the simulated exports.
class WRWLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl::Reset();
    WBASELIB::testing::ResetRWLockResolution();
  }
  void TearDown() override {
    ctl::Reset();
    WBASELIB::testing::ResetRWLockResolution();
  }
};

// Holds the lock on a thread of its own until Release() (or destruction).
class Holder {
 public:
  // release_ is declared before released_ and so exists when this initialiser takes its future.
  // The thread starts last, in the body, once both futures are in place.
  Holder(WRWLock& lock, bool shared) : released_(release_.get_future()) {
    held_ = holding_.get_future();
    thread_ = std::thread([this, &lock, shared] {
      if (shared)
        lock.LockShared();
      else
        lock.LockExclusive();
      // Set only once the lock is held, so a held_ that is not ready means the thread is still
      // waiting for the lock.
      holding_.set_value();
      released_.wait();
      if (shared)
        lock.UnlockShared();
      else
        lock.UnlockExclusive();
    });
  }
  ~Holder() {
    // The thread waits for this before it unlocks, so a join without it would not end.
    Release();
    thread_.join();
  }
  bool HoldsWithin(std::chrono::milliseconds d) { return Ready(held_, d); }
  bool Holds() { return Finishes(held_); }
  void Release() {
    // A second set_value() on a promise throws, and the destructor calls Release() again after a
    // test has done so.
    if (!releasedOnce_) release_.set_value();
    releasedOnce_ = true;
  }

 private:
  std::promise<void> holding_, release_;
  std::future<void> held_, released_;
  bool releasedOnce_ = false;
  std::thread thread_;
};

TEST_F(WRWLockTest, SlimLockLetsTwoReadersInAndMakesTheWriterWait) {
  WRWLock lock;
  ASSERT_TRUE(WBASELIB::testing::RWLockSlimAvailable());

  {
    Holder readerA(lock, true), readerB(lock, true);
    // Neither reader has been released yet, so both being ready means that they hold the lock
    // together.
    ASSERT_TRUE(readerA.Holds());
    ASSERT_TRUE(readerB.Holds()) << "second reader was kept out";

    Holder writer(lock, false);
    EXPECT_FALSE(writer.HoldsWithin(kSettle)) << "writer got in beside two readers";
    readerA.Release();
    EXPECT_FALSE(writer.HoldsWithin(kSettle)) << "writer got in beside one reader";
    readerB.Release();
    EXPECT_TRUE(writer.Holds());

    Holder reader(lock, true);
    EXPECT_FALSE(reader.HoldsWithin(kSettle)) << "reader got in beside the writer";
    writer.Release();
    EXPECT_TRUE(reader.Holds());
  }
  lock.LockExclusive();  // every holder has gone
  lock.UnlockExclusive();
}

struct MissingCase {
  const char* what;
  const char* removedExport;  // null: the whole module is missing
};

class WRWLockFallback : public WRWLockTest, public ::testing::WithParamInterface<MissingCase> {};

// Losing any one of the five exports, or the whole module, has to give the same result: a lock
// that one thread holds at a time, even for reading, and that this thread may take again.
TEST_P(WRWLockFallback, UsesReentrantExclusiveSection) {
  const MissingCase& c = GetParam();
  if (c.removedExport)
    ctl::RemoveExport("Kernel32.dll", c.removedExport);
  else
    ctl::SetModuleAvailable("Kernel32.dll", false);

  WRWLock lock;
  // Resolved but not slim tells a finished choice of the fallback from a choice not yet made.
  EXPECT_TRUE(WBASELIB::testing::RWLockResolved());
  EXPECT_FALSE(WBASELIB::testing::RWLockSlimAvailable());

  lock.LockShared();
  {
    Holder otherReader(lock, true);
    EXPECT_FALSE(otherReader.HoldsWithin(kSettle)) << "two readers held the fallback lock";

    // Re-entrant for the holder, whatever the kind of hold.
    lock.LockShared();
    lock.LockExclusive();
    lock.UnlockExclusive();
    lock.UnlockShared();
    EXPECT_FALSE(otherReader.HoldsWithin(kSettle));
    lock.UnlockShared();
    EXPECT_TRUE(otherReader.Holds());
  }
  lock.LockExclusive();
  lock.UnlockExclusive();
}

INSTANTIATE_TEST_SUITE_P(
    AnyOneMissing, WRWLockFallback,
    ::testing::Values(MissingCase{"Initialize", "InitializeSRWLock"},
                      MissingCase{"AcquireExclusive", "AcquireSRWLockExclusive"},
                      MissingCase{"ReleaseExclusive", "ReleaseSRWLockExclusive"},
                      MissingCase{"AcquireShared", "AcquireSRWLockShared"},
                      MissingCase{"ReleaseShared", "ReleaseSRWLockShared"}, MissingCase{"NoKernel32", nullptr}),
    [](const ::testing::TestParamInfo<MissingCase>& i) { return std::string(i.param.what); });

TEST_F(WRWLockTest, ChoiceIsMadeOnceAndKeptByLaterLocks) {
  auto first = std::make_unique<WRWLock>();
  ASSERT_TRUE(WBASELIB::testing::RWLockSlimAvailable());
  // Removing an export afterwards changes nothing for this module.
  ctl::RemoveExport("Kernel32.dll", "AcquireSRWLockShared");
  WRWLock later;
  EXPECT_TRUE(WBASELIB::testing::RWLockSlimAvailable());
  {
    // Two readers inside together show that the later lock is slim too; the fallback would keep
    // the second out until the first had left.
    Holder a(later, true), b(later, true);
    EXPECT_TRUE(a.Holds());
    EXPECT_TRUE(b.Holds());
  }
  later.LockExclusive();
  later.UnlockExclusive();
}

TEST_F(WRWLockTest, ConcurrentFirstConstructionsResolveOnceAndWaitForIt) {
  const int loadsBefore = ctl::LoadLibraryCount();
  constexpr int kThreads = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> sawUnresolved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Each thread spins until the last one has arrived, so that the eight constructors run as
      // close together as possible.
      arrived.fetch_add(1);
      while (arrived.load() < kThreads) std::this_thread::yield();
      WRWLock lock;
      // The constructor returns only after the module-wide choice is final.
      if (!WBASELIB::testing::RWLockSlimAvailable()) sawUnresolved.fetch_add(1);
      lock.LockExclusive();
      lock.UnlockExclusive();
    });
  for (auto& th : threads) th.join();
  std::vector<std::unique_ptr<WRWLock>> many;
  for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<WRWLock>());
  EXPECT_EQ(0, sawUnresolved.load());
  // Eight racing constructors and a hundred later ones share a single load of the library.
  EXPECT_EQ(1, ctl::LoadLibraryCount() - loadsBefore);
}

}  // namespace
