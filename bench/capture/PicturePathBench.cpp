// The conversion before the encoder at 1920x1080, each way a host can get it,
// beside a plain copy of the frame's 32-bit pixels from memory:
//   picture_path_bench [--benchmark_filter=...]
// swscale is the built-in sink's fixed fast-bilinear path and the stream
// maker's before the fastest one; `fastest` is the stream maker's now (for
// 24-bit 4:4:4, swscale pixel by pixel).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "media/Picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kW = 1920, kH = 1080;

void BM_CopyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(kW) * kH * 4, 0x5A), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyFrame)->Unit(benchmark::kMillisecond);

// args: bits per pixel, 1 for the fastest path, 444 or 420.
void BM_Convert(benchmark::State& state) {
  const int bits = int(state.range(0));
  const auto path = state.range(1) ? media::ConvertPath::kFastest : media::ConvertPath::kSwscale;
  const AVPixelFormat dst = state.range(2) == 444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  media::PictureLayout layout;
  media::SourceLayout(0, bits, kW, kH, &layout);
  std::vector<uint8_t> picture(layout.pictureBytes + 64);
  std::mt19937 random(3);
  // A desktop-like picture: flat areas with some detail, not noise.
  for (size_t i = 0; i < layout.pictureBytes; ++i) picture[i] = uint8_t((i / 97) % 7 == 0 ? random() : i / 4096);
  media::PictureConverter converter;
  if (!converter.Open(layout, kW, kH, kW, kH, kW, kH, dst, SWS_FAST_BILINEAR, path)) {
    state.SkipWithError("cannot open the converter");
    return;
  }
  if (state.range(1) && bits == 32 && !converter.Fastest()) {
    state.SkipWithError("no fastest path in this build (libyuv-dev)");
    return;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = kW;
  frame->height = kH;
  frame->format = dst;
  av_frame_get_buffer(frame, 0);
  for (auto _ : state) {
    converter.Convert(picture.data(), frame);
    benchmark::ClobberMemory();
  }
  av_frame_free(&frame);
}
BENCHMARK(BM_Convert)->ArgNames({"bits", "fastest", "yuv"})->Args({24, 0, 420})->Args({24, 1, 420})
    ->Args({32, 0, 420})->Args({32, 1, 420})->Args({24, 0, 444})->Args({24, 1, 444})->Args({32, 0, 444})
    ->Args({32, 1, 444})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
