// CPU per frame of the Wayland display back-end against the X11 one on the
// same picture: four colour quadrants at 1920x1080, read whole at a fixed
// rate with the cursor state, as the capture thread reads them.
//
//   wayland_capture_bench [--seconds S] [--fps F]
//
// Wayland: a private headless mutter with the ScreenCast portal (the test
// desktop of tests/wayland), its client redrawing at every compositor frame so
// that PipeWire delivers new frames all along. X11: a private Xvfb with four
// windows of the same colours. Only this process's CPU is counted (the
// PipeWire thread included); the compositor's or the X server's CPU over the
// same time is reported beside it (server_ms_per_frame): the X server copies
// the screen into our shared memory itself, while PipeWire hands over the
// compositor's buffer and the copy into the caller's bitmap is ours.
// Output: one line per back-end of name=value pairs, then the ratio.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/gdi/wayland/WaylandDesktop.h"
#include "platform/gdi/x11/X11Desktop.h"
#include "WaylandStack.h"
#include "XvfbServer.h"
#include "bench/CpuTime.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads whole frames at `fps` for `seconds`; CPU milliseconds per frame, or
// a negative value when reads failed. *pServerMs: the server's per frame.
double Measure(winlayer::DisplayBackend& display, double seconds, int fps, pid_t server, long* pFrames,
               double* pServerMs) {
  std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4);
  const auto period = std::chrono::microseconds(1000000 / fps);
  auto next = std::chrono::steady_clock::now();
  const auto end = next + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
  const double cpu0 = CpuSeconds();
  const double server0 = ProcessCpu(server);
  long frames = 0, failed = 0;
  while (std::chrono::steady_clock::now() < end) {
    winlayer::CursorState cursor;
    display.GetCursorState(cursor);
    if (display.ReadPixels(0, 0, kWidth, kHeight, frame.data(), size_t(kWidth) * 4, false))
      ++frames;
    else
      ++failed;
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double cpu = CpuSeconds() - cpu0;
  *pServerMs = frames ? (ProcessCpu(server) - server0) * 1000.0 / double(frames) : 0;
  *pFrames = frames;
  return failed || !frames ? -1.0 : cpu * 1000.0 / double(frames);
}

double WaylandRun(double seconds, int fps) {
  waylandtest::CWaylandStack stack;
  waylandtest::CWaylandStack::Config config;
  config.width = kWidth;
  config.height = kHeight;
  if (!stack.Start(config)) {
    std::fprintf(stderr, "wayland_capture_bench: %s\n", stack.Error().c_str());
    return -1;
  }
  waylandtest::CColourClient client;
  if (!client.Start(stack, true)) {
    std::fprintf(stderr, "wayland_capture_bench: %s\n", client.Error().c_str());
    return -1;
  }
  // The portal serves its own user: measure in a child of that user, and
  // pass the figure back through a pipe.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t answer = stack.AnswerDialog(true, 20000);
  stack.RunAsUser([&] {
    winlayer::WaylandOptions options;
    options.busAddress = stack.BusAddress();
    std::string error;
    auto desktop = winlayer::wayland::CWaylandDesktop::Open(options, &error);
    double perFrame = -1, serverMs = 0;
    long frames = 0;
    if (desktop) {
      const uint64_t before = desktop->Stream().Frames();
      perFrame = Measure(*desktop, seconds, fps, stack.CompositorPid(), &frames, &serverMs);
      std::printf(
          "backend=wayland width=%d height=%d frames=%ld stream_frames=%llu cpu_ms_per_frame=%.3f "
          "server_ms_per_frame=%.3f\n",
          kWidth, kHeight, frames, static_cast<unsigned long long>(desktop->Stream().Frames() - before), perFrame,
          serverMs);
    } else {
      std::fprintf(stderr, "wayland_capture_bench: %s\n", error.c_str());
    }
    if (write(fds[1], &perFrame, sizeof perFrame) != sizeof perFrame) perFrame = -1;
  });
  waylandtest::CWaylandStack::AnswerResult(answer);
  double perFrame = -1;
  if (read(fds[0], &perFrame, sizeof perFrame) != sizeof perFrame) perFrame = -1;
  close(fds[0]);
  close(fds[1]);
  return perFrame;
}

double X11Run(double seconds, int fps) {
  x11test::CXvfb xvfb;
  x11test::CXvfb::Config config;
  config.width = kWidth;
  config.height = kHeight;
  if (!xvfb.Start(config)) {
    std::fprintf(stderr, "wayland_capture_bench: %s\n", xvfb.Error().c_str());
    return -1;
  }
  x11test::CXClient client(xvfb.Name());
  const uint32_t colours[4] = {waylandtest::kTopLeft, waylandtest::kTopRight, waylandtest::kBottomLeft,
                               waylandtest::kBottomRight};
  for (int i = 0; i < 4; ++i) {
    x11test::CXClient::WindowDesc desc;
    desc.x = (i % 2) * kWidth / 2;
    desc.y = (i / 2) * kHeight / 2;
    desc.width = kWidth / 2;
    desc.height = kHeight / 2;
    desc.colour = colours[i];
    client.CreateWindow(desc);
  }
  client.Sync();
  winlayer::x11::CX11Desktop::Options options;
  options.displayName = xvfb.Name();
  auto desktop = winlayer::x11::CX11Desktop::Open(options);
  if (!desktop) return -1;
  long frames = 0;
  double serverMs = 0;
  const double perFrame = Measure(*desktop, seconds, fps, xvfb.Pid(), &frames, &serverMs);
  std::printf("backend=x11 width=%d height=%d frames=%ld shm=%d cpu_ms_per_frame=%.3f server_ms_per_frame=%.3f\n",
              kWidth, kHeight, frames, desktop->LastReadUsedShm() ? 1 : 0, perFrame, serverMs);
  return perFrame;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int fps = 25;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
  }
  if (!(seconds > 0) || fps < 1 || fps > 1000) {
    std::fprintf(stderr, "usage: wayland_capture_bench [--seconds S] [--fps F]\n");
    return 2;
  }
  if (const std::string missing = waylandtest::CWaylandStack::MissingProgram(); !missing.empty()) {
    std::fprintf(stderr, "wayland_capture_bench: the headless Wayland desktop needs %s\n", missing.c_str());
    return 2;
  }
  std::fflush(stdout);
  const double wayland = WaylandRun(seconds, fps);
  const double x11 = X11Run(seconds, fps);
  if (wayland < 0 || x11 <= 0) return 1;
  std::printf("wayland_over_x11=%.2f\n", wayland / x11);
  return 0;
}
