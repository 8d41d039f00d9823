// Per-picture cost of CMp4Record::WriteStreamSample for BGRA screen pictures:
// 1920 x 1080 encoded as it is, and 2560 x 1440 scaled down to 1920 x 1080.
// CPU time is the whole process's, so encoder threads count too.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "WRecordFile/Mp4Record.h"

namespace {

// Screen-like pictures: a still background with a window that moves and a
// block of changing "text", so the encoder has real but bounded work.
std::vector<std::vector<uint8_t>> MakePictures(int w, int h, int count) {
  std::vector<std::vector<uint8_t>> pics(count, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4));
  uint32_t seed = 12345;
  for (int n = 0; n < count; ++n) {
    uint8_t* p = pics[n].data();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* px = p + (static_cast<size_t>(y) * w + x) * 4;
        px[0] = static_cast<uint8_t>(x * 255 / w);
        px[1] = static_cast<uint8_t>(y * 255 / h);
        px[2] = 96;
        px[3] = 255;
      }
    const int wx = (n * 24) % (w / 2), wy = h / 4;
    for (int y = wy; y < wy + h / 2; ++y)
      for (int x = wx; x < wx + w / 3; ++x) {
        uint8_t* px = p + (static_cast<size_t>(y) * w + x) * 4;
        seed = seed * 1664525u + 1013904223u;
        const bool ink = ((x / 7 + y / 13 + n) % 5 == 0) && (seed >> 28) < 12;
        px[0] = px[1] = px[2] = ink ? 20 : 240;
      }
  }
  return pics;
}

void WritePictures(benchmark::State& state, int w, int h) {
  char dirTemplate[] = "/tmp/mp4bench-XXXXXX";
  const char* dir = mkdtemp(dirTemplate);
  if (!dir) {
    state.SkipWithError("no temp folder");
    return;
  }
  const std::string file = std::string(dir) + "/bench.mp4";
  std::u16string name(file.begin(), file.end());

  wrecordfile::RawStreamFormat fmt{};
  fmt.wWidth = static_cast<WORD>(w);
  fmt.wHeight = static_cast<WORD>(h);
  fmt.wFrameRate = 25;
  fmt.wBitCount = 32;
  fmt.dwCompression = BI_RGB;
  fmt.bHasVideo = 1;
  const auto pictures = MakePictures(w, h, 16);

  wrecordfile::CMp4Record rec;
  if (rec.SetOutputFileName(name.c_str()) != S_OK || rec.OpenRaw(&fmt, nullptr, nullptr) != S_OK) {
    state.SkipWithError("sink did not open");
    return;
  }
  // Fill the encoder's look-ahead first, so the timed calls are steady state.
  // Pictures on consecutive slots of the 25 per second timeline.
  auto slotTime = [](size_t slot) { return static_cast<LONGLONG>(slot * 10000000 / 25); };
  size_t i = 0;
  for (; i < 64; ++i)
    rec.WriteStreamSample(1, slotTime(i), pictures[i % pictures.size()].data(), static_cast<DWORD>(pictures[0].size()));

  for (auto _ : state) {
    const HRESULT hr = rec.WriteStreamSample(1, slotTime(i), pictures[i % pictures.size()].data(),
                                             static_cast<DWORD>(pictures[0].size()));
    ++i;
    if (hr != S_OK) {
      state.SkipWithError("picture refused");
      break;
    }
  }
  rec.Close();
  std::remove(file.c_str());
  rmdir(dir);
}

void BM_WriteStreamSample_1920x1080_BGRA(benchmark::State& state) { WritePictures(state, 1920, 1080); }
void BM_WriteStreamSample_2560x1440_BGRA_Scaled(benchmark::State& state) { WritePictures(state, 2560, 1440); }

BENCHMARK(BM_WriteStreamSample_1920x1080_BGRA)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_WriteStreamSample_2560x1440_BGRA_Scaled)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
