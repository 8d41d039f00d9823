// The clock: real by default, manual for tests; 32-bit millisecond counters wrap.
#include "KernelTestSupport.h"

using namespace kerneltest;
namespace ctl = winlayer::control;

namespace {
// The base fixture's resets matter here: a test that leaves the manual clock running, even by
// failing midway, does not hand it to the next one.
class KernelClockTest : public KernelTest {};
}  // namespace

TEST_F(KernelClockTest, RealClockAdvancesAndCountersAgree) {
  EXPECT_FALSE(ctl::IsManualClock());
  const DWORD t0 = timeGetTime();
  const ULONGLONG k0 = GetTickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  const DWORD t1 = timeGetTime();
  EXPECT_GE(t1 - t0, 10u);
  EXPECT_GE(GetTickCount64() - k0, 10u);
  EXPECT_LE(static_cast<DWORD>(GetTickCount() - t1), 1000u);
  LARGE_INTEGER f, c0, c1;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_GT(f.QuadPart, 0);
  QueryPerformanceCounter(&c0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QueryPerformanceCounter(&c1);
  // Multiplying before the integer division keeps the sub-second part; dividing the ticks first
  // would give 0.
  EXPECT_GE((c1.QuadPart - c0.QuadPart) * 1000 / f.QuadPart, 4);
}

TEST_F(KernelClockTest, ManualClockDrivesEveryCounter) {
  ctl::UseManualClock(5000);
  EXPECT_EQ(timeGetTime(), 5000u);
  EXPECT_EQ(GetTickCount(), 5000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(timeGetTime(), 5000u) << "manual clock moved by itself";
  ctl::AdvanceClock(250);
  EXPECT_EQ(timeGetTime(), 5250u);
  EXPECT_EQ(GetTickCount64(), 5250u);
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  // The divisor is ticks per millisecond, so 5000 + 250 reads as 5250.
  EXPECT_EQ(c.QuadPart / (f.QuadPart / 1000), 5250);
  ctl::UseRealClock();
  EXPECT_FALSE(ctl::IsManualClock());
}

TEST_F(KernelClockTest, MillisecondCountersWrapAt32Bits) {
  // Starts at 0xFFFFFFF5, so 20 ms reach 0x100000009: the 32-bit counters keep the low half, 9,
  // while the 64-bit one carries on.
  ctl::UseManualClock(0xFFFFFFFFull - 10);
  const DWORD before = timeGetTime();
  ctl::AdvanceClock(20);
  const DWORD after = timeGetTime();
  EXPECT_EQ(after, 9u);
  EXPECT_EQ(GetTickCount(), 9u);
  EXPECT_EQ(static_cast<DWORD>(after - before), 20u) << "unsigned differences survive the wrap";
  EXPECT_EQ(GetTickCount64(), 0x100000009ull);
}

TEST_F(KernelClockTest, SleepAdvancesTheManualClockWithoutWaiting) {
  ctl::UseManualClock(100);
  const auto start = std::chrono::steady_clock::now();
  Sleep(60000);
  // steady_clock is read outside the layer, so it shows that the 60 seconds passed on the manual
  // clock alone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(timeGetTime(), 60100u);
  Sleep(0);
  EXPECT_EQ(timeGetTime(), 60100u);
}

TEST_F(KernelClockTest, SleepingThreadEndsAnotherThreadsTimedWait) {
  ctl::UseManualClock(0);
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The sleep must come after the main thread's wait has begun. Were it first, the clock would
  // already read 1000, the deadline would be 2000, and nothing would move the clock that far.
  std::thread sleeper([] {
    while (ctl::TimedWaiters() == 0) std::this_thread::yield();
    Sleep(1000);
  });
  EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_TIMEOUT);
  sleeper.join();
  EXPECT_GE(timeGetTime(), 1000u);
  CloseHandle(e);
}

TEST_F(KernelClockTest, ResetReturnsToTheRealClock) {
  ctl::UseManualClock(7);
  ctl::Reset();
  EXPECT_FALSE(ctl::IsManualClock());
}
