// Everything before the encoder, per frame of a moving 1920x1080 screen, on a
// private Xvfb and a private sway (screencopy), for the 24-bit frames of the
// built-in sink and the 32-bit ones the stream maker asks for, beside a
// memcpy of the frame in the same run:
//
//   picture_path_run_bench [--frames N] [--only x11|sway] [--scene whole|block] [--bits 24|32]
//
// Stages, as the GDI capture back-end runs them (the cursor left out): blit =
// BitBlt of the screen into a memory bitmap (the layer's screen copy: only
// what changed, where the back-end tracks damage); out = GetDIBits, the pack
// to 24 bits or the copy of 32-bit rows into the frame; convert = to 4:2:0
// with the stream maker's converter, only the changed lines where the layer
// names them. Each is wall time on this thread; cpu is this
// process's CPU per frame (a Wayland back-end's own thread included), server
// the X server's or compositor's beside it (the X server copies the screen
// into our shared memory itself). Scenes: `whole`, every pixel changes every
// frame; `block`, a small block moves. The yardsticks: memcpy, the frame's
// copy in memory the caches hold; memcpy_cold, between frames they do not.
// One line of name=value pairs per run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "WaylandStack.h"
#include "XvfbServer.h"
#include "bench/CpuTime.h"
#include "media/Picture.h"
#include "platform/gdi/wayland/ScreencopyDesktop.h"
#include "platform/gdi/x11/X11Desktop.h"
#include "windows.h"
#include "winlayer/dib_changes.h"
#include "winlayer/display_control.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
std::string g_scene;  // empty: both
int g_bits = 0;       // 0: both
bool Wanted(const char* scene, int bits) { return (g_scene.empty() || g_scene == scene) && (!g_bits || g_bits == bits); }
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A plain copy of the frame's 32-bit pixels from memory, the yardstick.
double CopyMs(int frames) {
  std::vector<uint8_t> from(size_t(kWidth) * kHeight * 4, 0x5A), to(from.size());
  std::memcpy(to.data(), from.data(), from.size());
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    from[size_t(i) * 4096 % from.size()] = uint8_t(i);
    std::memcpy(to.data(), from.data(), from.size());
  }
  const double ms = Ms(Clock::now() - t0) / frames;
  volatile uint8_t sink = to[12345];
  (void)sink;
  return ms;
}

// The same copy between frames that are not in any cache: a ring of them
// larger than the last-level cache, as a recording's frames come and go.
double ColdCopyMs(int frames) {
  constexpr int kRing = 6;
  const size_t bytes = size_t(kWidth) * kHeight * 4;
  std::vector<std::vector<uint8_t>> from(kRing, std::vector<uint8_t>(bytes, 0x5A)), to(kRing, std::vector<uint8_t>(bytes));
  const auto t0 = Clock::now();
  for (int i = 0; i < frames; ++i) std::memcpy(to[i % kRing].data(), from[i % kRing].data(), bytes);
  const double ms = Ms(Clock::now() - t0) / frames;
  volatile uint8_t sink = to[0][12345];
  (void)sink;
  return ms;
}

struct Figures {
  double blitMs = 0, outMs = 0, convertMs = 0, cpuMs = 0, serverMs = 0;
  long wholeConversions = 0, lineConversions = 0, same = 0;
};

// `frames` frames at 25 a second from the installed back-end, read as the
// GDI capture back-end reads them (without the cursor); `change` makes the
// next picture (or nothing, where the server moves on its own).
bool Run(int bits, int frames, pid_t server, const std::function<void(int)>& change, Figures* pOut) {
  HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, kWidth, kHeight);
  HGDIOBJ old = SelectObject(mem, bmp);
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = kWidth;
  format.bmiHeader.biHeight = kHeight;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = WORD(bits);
  media::PictureLayout layout;
  media::SourceLayout(0, bits, kWidth, kHeight, &layout);
  media::PictureConverter converter;
  if (!converter.Open(layout, kWidth, kHeight, kWidth, kHeight, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                      SWS_FAST_BILINEAR, media::ConvertPath::kFastest))
    return false;
  AVFrame* frame = av_frame_alloc();
  frame->width = kWidth;
  frame->height = kHeight;
  frame->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(frame, 0);
  std::vector<uint8_t> buffer(layout.pictureBytes);
  std::vector<media::LineBand> bands;
  winlayer::DibChangeInfo info;
  uint64_t held = 0;
  Clock::duration blit{}, out{}, convert{};
  const auto period = std::chrono::milliseconds(40);
  auto next = Clock::now();
  double cpu0 = 0, server0 = 0;
  bool ok = true;
  for (int i = -5; i < frames && ok; ++i) {  // five to settle, not counted
    if (i == 0) {
      cpu0 = CpuSeconds();
      server0 = ProcessCpu(server);
      blit = out = convert = {};
      *pOut = Figures{};
    }
    change(i);
    next += period;
    std::this_thread::sleep_until(next);
    const auto t0 = Clock::now();
    ok = BitBlt(mem, 0, 0, kWidth, kHeight, screen, 0, 0, SRCCOPY | CAPTUREBLT);
    const auto t1 = Clock::now();
    BITMAPINFO bi = format;
    ok = ok && GetDIBits(screen, bmp, 0, kHeight, buffer.data(), &bi, DIB_RGB_COLORS) == kHeight;
    const auto t2 = Clock::now();
    winlayer::ChangedDibLines(buffer.data(), &info);
    if (info.change == winlayer::DibChange::Lines && info.since == held && held != 0) {
      bands.clear();
      for (const winlayer::DibLines& l : info.lines) bands.push_back({l.first, l.end});
      if (bands.empty())
        ++pOut->same;
      else if (converter.ConvertLines(buffer.data(), frame, bands))
        ++pOut->lineConversions;
      else
        converter.Convert(buffer.data(), frame), ++pOut->wholeConversions;
    } else {
      converter.Convert(buffer.data(), frame);
      ++pOut->wholeConversions;
    }
    held = info.serial;
    const auto t3 = Clock::now();
    blit += t1 - t0;
    out += t2 - t1;
    convert += t3 - t2;
  }
  pOut->blitMs = Ms(blit) / frames;
  pOut->outMs = Ms(out) / frames;
  pOut->convertMs = Ms(convert) / frames;
  pOut->cpuMs = (CpuSeconds() - cpu0) * 1000.0 / frames;
  pOut->serverMs = (ProcessCpu(server) - server0) * 1000.0 / frames;
  av_frame_free(&frame);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  DeleteDC(screen);
  return ok;
}

void Print(const char* display, const char* scene, int bits, const Figures& f, int frames) {
  const double before = f.blitMs + f.outMs + f.convertMs, copyMs = CopyMs(frames), coldMs = ColdCopyMs(frames);
  std::printf(
      "display=%s scene=%s bits=%d blit_ms=%.3f out_ms=%.3f convert_ms=%.3f before_encoder_ms=%.3f cpu_ms=%.3f "
      "server_ms=%.3f memcpy_ms=%.3f memcpy_cold_ms=%.3f before_over_memcpy=%.2f before_over_cold=%.2f "
      "cpu_over_memcpy=%.2f whole=%ld lines=%ld same=%ld\n",
      display, scene, bits, f.blitMs, f.outMs, f.convertMs, before, f.cpuMs, f.serverMs, copyMs, coldMs,
      before / copyMs, before / coldMs, f.cpuMs / copyMs, f.wholeConversions, f.lineConversions, f.same);
  std::fflush(stdout);
}

bool X11(int frames) {
  x11test::CXvfb xvfb;
  x11test::CXvfb::Config config;
  config.width = kWidth;
  config.height = kHeight;
  if (!xvfb.Start(config)) {
    std::fprintf(stderr, "picture_path_run_bench: %s\n", xvfb.Error().c_str());
    return false;
  }
  x11test::CXClient client(xvfb.Name());
  // Two screens' worth of windows raised in turn (every pixel changes), and a
  // block that moves over them.
  const Window a = client.CreateWindow(0, 0, kWidth, kHeight, 0x3060c0);
  const Window b = client.CreateWindow(0, 0, kWidth, kHeight, 0xe0b040);
  const Window block = client.CreateWindow(0, 500, 64, 64, 0xffffff);
  client.Sync();
  winlayer::x11::CX11Desktop::Options options;
  options.displayName = xvfb.Name();
  auto desktop = winlayer::x11::CX11Desktop::Open(options);
  if (!desktop) return false;
  winlayer::SetDisplayBackend(desktop);
  bool ok = true;
  for (const char* scene : {"whole", "block"})
    for (const int bits : {24, 32}) {
      if (!Wanted(scene, bits)) continue;
      const bool whole = std::string(scene) == "whole";
      Figures f;
      ok = ok && Run(bits, frames, xvfb.Pid(), [&](int i) {
        if (whole) client.Raise(i % 2 ? a : b);
        client.Raise(block);
        client.Move(block, (i * 8 + 4000) % (kWidth - 64), 500);
        client.Sync();
      }, &f);
      if (ok) Print("x11", scene, bits, f, frames);
    }
  winlayer::SetDisplayBackend(nullptr);
  return ok;
}

bool Sway(int frames) {
  if (const std::string missing = waylandtest::CWaylandStack::MissingSway(); !missing.empty()) {
    std::fprintf(stderr, "picture_path_run_bench: sway headless needs %s\n", missing.c_str());
    return false;
  }
  bool ok = true;
  for (const char* scene : {"whole", "block"}) {
    if (!Wanted(scene, 24) && !Wanted(scene, 32)) continue;
    waylandtest::CWaylandStack stack;
    waylandtest::CWaylandStack::Config config = waylandtest::CWaylandStack::Sway(1);
    config.width = kWidth;
    config.height = kHeight;
    waylandtest::CColourClient client;
    if (!stack.Start(config) || !client.Start(stack, true, std::string(scene) == "whole")) {
      std::fprintf(stderr, "picture_path_run_bench: %s%s\n", stack.Error().c_str(), client.Error().c_str());
      return false;
    }
    winlayer::wayland::ScreencopyOptions options;
    options.display = stack.RuntimeDir() + "/" + stack.WaylandDisplay();
    std::string error;
    bool offered = false;
    auto desktop = winlayer::wayland::CScreencopyDesktop::Open(options, &error, &offered);
    if (!desktop) {
      std::fprintf(stderr, "picture_path_run_bench: %s\n", error.c_str());
      return false;
    }
    winlayer::SetDisplayBackend(desktop);
    for (const int bits : {24, 32}) {
      if (!Wanted(scene, bits)) continue;
      Figures f;
      ok = ok && Run(bits, frames, stack.CompositorPid(), [](int) {}, &f);
      if (ok) Print("sway", scene, bits, f, frames);
    }
    winlayer::SetDisplayBackend(nullptr);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 100;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--scene")) g_scene = argv[i + 1];
    if (!std::strcmp(argv[i], "--bits")) g_bits = std::atoi(argv[i + 1]);
  }
  if (frames < 1 || (!only.empty() && only != "x11" && only != "sway") ||
      (!g_scene.empty() && g_scene != "whole" && g_scene != "block") || (g_bits && g_bits != 24 && g_bits != 32)) {
    std::fprintf(stderr, "usage: picture_path_run_bench [--frames N] [--only x11|sway] [--scene whole|block] [--bits 24|32]\n");
    return 2;
  }
  bool ok = true;
  if (only != "sway") ok = X11(frames) && ok;
  if (only != "x11") ok = Sway(frames) && ok;
  return ok ? 0 : 1;
}
