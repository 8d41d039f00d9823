/*
 * Times one capture tick on a virtual 1920 x 1080 desktop with six windows and a visible cursor,
 * and next to it a plain memcpy of as many bytes, as a yardstick for the frame cost. The benchmark
 * thread calls the capture step itself and moves a manual clock forward before each tick, so
 * pacing never depends on real time. The replaced allocation operators feed one global counter,
 * which is read before and after the timed loop.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "screen_capture/ScrSource.h"
#include "windows.h"
#include "winlayer/control.h"

// Every allocation of the process (the layer's included) is counted, so the
// run reports allocations per frame.
static std::atomic<long> g_allocations{0};

// The replacements pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero size asks for one byte, because malloc(0) may return null and that would be taken for
  // exhausted memory.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace screen_capture_lib;

class BenchSource : public CScrSource {
 public:
  DWORD Run() override { return 0; }  // the benchmark drives the ticks
  void Begin() { BeginPacingWindow(); }
  void Tick() { CaptureFrame(); }
};

void Discard(void* pData, int32_t nLength, void*) {
  benchmark::DoNotOptimize(pData);
  benchmark::DoNotOptimize(nLength);
}

constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 3;

void BM_CaptureFrame(benchmark::State& state) {
  winlayer::control::UseManualClock(0);
  auto desk = winlayer::UseVirtualDesktop(kWidth, kHeight, 32);
  // The windows overlap in a diagonal cascade: the first spans 100,80 to 700,600, the last (i = 5)
  // 1100,680 to 1700,950, all inside the desktop.
  for (int i = 0; i < 6; ++i) {
    winlayer::VirtualWindow w;
    w.rect = RECT{100 + i * 200, 80 + i * 120, 700 + i * 200, 600 + i * 70};
    w.colour = RGB(40 * i, 200 - 30 * i, 90);
    w.processId = 10 + i;
    desk->CreateWindow(w);
  }
  desk->SetCursorPos(POINT{960, 540});
  desk->ShowCursor(true);
  BenchSource source;
  SC_PARAM p{1, 0, 0, 0, 0, 0, 25};
  source.SetParam(&p);
  if (!source.StartCapture(&Discard, nullptr)) {
    state.SkipWithError("capture did not start");
    return;
  }
  source.Begin();
  uint64_t now = 100;
  winlayer::control::SetClock(now);
  source.Tick();  // the first frame reads the cursor shape once
  // Taken after the first tick, so set-up and first-frame allocations stay out of the average.
  const long allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    now += 100;  // every tick is due
    winlayer::control::SetClock(now);
    source.Tick();
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - allocationsBefore) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
  source.StopCapture();
  winlayer::control::UseRealClock();
}
BENCHMARK(BM_CaptureFrame)->Unit(benchmark::kMillisecond);

void BM_CopySameBytes(benchmark::State& state) {
  // Both buffers are filled here, so their pages are already touched before timing starts.
  std::vector<uint8_t> from(kFrameBytes, 0x5A), to(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
