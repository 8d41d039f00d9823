// How far the capture loop's frames land from the ideal grid of their rate:
// today's 10 ms ticks (at most 25 fps) against the grown record's deadlines
// at 25, 30, 60 and 120 fps, on the virtual desktop at 1280x720 (or the X
// server of $DISPLAY with --x11). Prints p50, p99 and the largest offset of
// each frame from the first frame's time plus whole periods, and the
// deadlines the grown loop skipped.
//   capture_jitter_bench [--seconds S] [--x11]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screen_capture/ScrSource.h"
#include "windows.h"
#include "winlayer/control.h"

namespace {

using namespace screen_capture_lib;

struct Times {
  std::mutex mutex;
  std::vector<uint64_t> at;  // capture clock, 100-ns units
  uint32_t skipped = 0;
};

void OldFrame(void*, int32_t, void* pContext) {
  Times* t = static_cast<Times*>(pContext);
  const uint64_t now = SC_GetCaptureClock();
  std::lock_guard<std::mutex> g(t->mutex);
  t->at.push_back(now);
}

void GrownFrame(void*, int32_t, const SC_FRAME_INFO* pInfo, void* pContext) {
  Times* t = static_cast<Times*>(pContext);
  std::lock_guard<std::mutex> g(t->mutex);
  t->at.push_back(pInfo->u64CaptureTime);
  t->skipped = pInfo->dwSkipped;
}

void Report(const char* name, int rate, Times& t, double seconds) {
  std::lock_guard<std::mutex> g(t.mutex);
  if (t.at.size() < 2) {
    std::printf("%-22s %3d fps: no frames\n", name, rate);
    return;
  }
  // Offsets from the grid that the first frame starts, in ms.
  const double period = 1e7 / rate;
  std::vector<double> off;
  for (size_t k = 1; k < t.at.size(); ++k) {
    const double ideal = static_cast<double>(t.at[0]) + std::round((t.at[k] - t.at[0]) / period) * period;
    off.push_back(std::fabs(static_cast<double>(t.at[k]) - ideal) / 1e4);
  }
  std::sort(off.begin(), off.end());
  const auto pct = [&](double p) { return off[std::min(off.size() - 1, static_cast<size_t>(p * off.size()))]; };
  std::printf("%-22s %3d fps: %5zu frames of %5.0f, jitter p50 %6.3f ms, p99 %6.3f ms, max %6.3f ms, skipped %u\n",
              name, rate, t.at.size(), seconds * rate, pct(0.50), pct(0.99), off.back(), t.skipped);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  bool bX11 = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--x11"))
      bX11 = true;
    else {
      std::fprintf(stderr, "usage: capture_jitter_bench [--seconds S] [--x11]\n");
      return 2;
    }
  }
  std::shared_ptr<winlayer::VirtualDesktop> desk;
  if (!bX11) {
    desk = winlayer::UseVirtualDesktop(1280, 720, 32);
    desk->SetAnimation(true);
    desk->AddDemoWindows(7);
  }
  const auto run = [&](const char* name, int rate, bool bGrown) {
    Times t;
    CScrSource source;
    const SC_PARAM p{1, 0, 0, 0, 0, 0, rate};
    const SC_PARAM_EX ex{sizeof(SC_PARAM_EX), p, 1, 0, 24};
    const int ok = bGrown ? source.SetParamEx(&ex) && source.StartCaptureEx(&GrownFrame, &t)
                          : source.SetParam(&p) && source.StartCapture(&OldFrame, &t);
    if (!ok) {
      std::fprintf(stderr, "%s: the capture did not start\n", name);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    source.StopCapture();
    Report(name, rate, t, seconds);
  };
  run("10 ms ticks (today)", 25, false);
  for (const int rate : {25, 30, 60, 120}) run("deadlines (grown)", rate, true);
  return 0;
}
