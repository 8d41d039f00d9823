// Records the X screen for a while at a fixed rate and reports the process's
// CPU time per frame, to compare with other grabbers on the same server.
//
//   x11_capture_bench [--mode sc|mask|backend] [--seconds S] [--fps F] [--windows N] [--damage on|off]
//
// mode sc (default): the capture library's entry points, full screen, as the
//   recorder drives them: the capture thread, the GDI back-end (screen copy,
//   cursor, 24-bit bottom-up frame), delivery to a callback.
// mode mask: the same with application masking over N windows (default 30)
//   of two processes, which walks every window's state for every frame.
// mode backend: the X11 display back-end alone: the raw 32-bit screen and the
//   cursor state per frame, paced by this program.
// --damage off: no damage tracking, so every frame is a whole read (sc, mask).
// The display is $DISPLAY. Output: one line of name=value pairs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/CpuTime.h"
#include "platform/gdi/x11/X11Desktop.h"
#include "screen_capture/ScreenCapture.h"
#include "winlayer/display_control.h"

namespace {

std::atomic<long> g_frames{0};
std::atomic<uint32_t> g_checksum{0};

void OnFrame(void* pData, int32_t nLength, void*) {
  // Touch the frame as a consumer would, cheaply: one byte per row's worth.
  const auto* bytes = static_cast<const uint8_t*>(pData);
  uint32_t sum = 0;
  for (int32_t i = 0; i < nLength; i += 4096) sum += bytes[i];
  g_checksum += sum;
  ++g_frames;
}

// Windows of two "processes" over the screen, for masking; returns one of
// the first process's. The connection stays open so that they live on.
Window MakeWindows(Display* display, int count) {
  const Window root = DefaultRootWindow(display);
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  Window target = 0;
  for (int i = 0; i < count; ++i) {
    const int x = (i * 137) % (width - 200), y = (i * 89) % (height - 150);
    const Window w = XCreateSimpleWindow(display, root, x, y, 200, 150, 0, 0, 0x204060u + unsigned(i) * 0x030507u);
    const long pid = i % 2 ? 2000 : 1000;
    XChangeProperty(display, w, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(display, w, "bench");
    XMapWindow(display, w);
    if (!target) target = w;
  }
  XSync(display, False);
  return target;
}

int RunCaptureLibrary(double seconds, int fps, Window maskTarget) {
  using namespace screen_capture_lib;
  SC_HANDLE source = SC_Create();
  SC_PARAM param{};
  param.bFullScreen = 1;
  param.hWnd = int32_t(maskTarget);
  param.nFrameRate = fps;
  if (!SC_SetParam(source, &param) || !SC_Start(source, &OnFrame, nullptr)) {
    std::fprintf(stderr, "x11_capture_bench: the capture source did not start\n");
    SC_Destroy(source);
    return 1;
  }
  const BITMAPINFOHEADER* format = SC_GetFormat(source);
  const int width = format ? format->biWidth : 0, height = format ? format->biHeight : 0;
  const double cpu0 = CpuSeconds();
  const long frames0 = g_frames;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long frames = g_frames - frames0;
  const double cpu = CpuSeconds() - cpu0;
  SC_Stop(source);
  SC_Destroy(source);
  std::printf("grabber=radidido-%s width=%d height=%d frames=%ld cpu_s=%.3f cpu_ms_per_frame=%.3f\n",
              maskTarget ? "mask" : "sc", width, height, frames, cpu,
              frames ? cpu * 1000.0 / double(frames) : 0.0);
  return frames > 0 ? 0 : 1;
}

int RunBackend(double seconds, int fps) {
  auto desktop = winlayer::x11::CX11Desktop::Open();
  if (!desktop) {
    std::fprintf(stderr, "x11_capture_bench: can't open the display\n");
    return 1;
  }
  const winlayer::DisplayMode mode = desktop->GetMode();
  std::vector<uint8_t> frame(size_t(mode.width) * size_t(mode.height) * 4);
  const auto period = std::chrono::duration<double>(1.0 / fps);
  const double cpu0 = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  long frames = 0, failed = 0;
  for (auto next = start; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds);) {
    winlayer::CursorState cursor;
    desktop->GetCursorState(cursor);
    if (desktop->ReadPixels(0, 0, mode.width, mode.height, frame.data(), size_t(mode.width) * 4, false)) {
      OnFrame(frame.data(), int32_t(frame.size()), nullptr);
      ++frames;
    } else {
      ++failed;
    }
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
  const double cpu = CpuSeconds() - cpu0;
  std::printf("grabber=radidido-backend width=%d height=%d shm=%d frames=%ld failed=%ld cpu_s=%.3f "
              "cpu_ms_per_frame=%.3f\n",
              mode.width, mode.height, desktop->LastReadUsedShm() ? 1 : 0, frames, failed, cpu,
              frames ? cpu * 1000.0 / double(frames) : 0.0);
  return frames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "sc";
  double seconds = 10;
  int fps = 25;
  int windows = 30;
  bool damage = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--windows")) windows = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--damage")) damage = std::strcmp(argv[i + 1], "off") != 0;
  }
  if (mode == "backend") return RunBackend(seconds, fps);
  std::shared_ptr<winlayer::x11::CX11Desktop> desktop;
  if (!damage && (desktop = winlayer::x11::CX11Desktop::Open({"", true, false})))
    winlayer::SetDisplayBackend(desktop);
  if (!desktop && !winlayer::SelectDisplayBackend("x11")) {
    std::fprintf(stderr, "x11_capture_bench: the x11 display back-end can't run here\n");
    return 1;
  }
  Display* display = nullptr;
  Window target = 0;
  if (mode == "mask") {
    display = XOpenDisplay(nullptr);
    if (!display) return 1;
    target = MakeWindows(display, windows);
  }
  const int result = RunCaptureLibrary(seconds, fps, target);
  if (display) XCloseDisplay(display);
  winlayer::SetDisplayBackend(nullptr);
  return result;
}
