// The colour client of WaylandStack.h: a fullscreen xdg-shell toplevel drawn
// once into shared memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "WaylandStack.h"
#include "xdg-shell-client-protocol.h"

namespace waylandtest {

namespace {

// What the listeners share. Each is given a pointer to the one Client on RunClient's stack, which
// lives as long as the dispatch loops that call them.
struct Client {
  wl_compositor* compositor = nullptr;
  wl_seat* seat = nullptr;
  // Kept because the capabilities may arrive before the cursor surface exists; TakePointer looks
  // at them again then.
  uint32_t seatCaps = 0;
  wl_pointer* pointer = nullptr;
  wl_surface* cursor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  int width = 0, height = 0;
  bool configured = false;
  bool drawn = false;
  bool animate = false;
  // Read only when animate is set: the whole picture changes each frame instead of a moving block.
  bool whole = false;
  wl_surface* surface = nullptr;
  wl_buffer* buffer = nullptr;
  uint32_t* pixels = nullptr;
  uint32_t tick = 0;
};

// Declared ahead because TakePointer needs it before its handlers are defined.
extern const wl_pointer_listener kPointer;

// A pointer may come later (mutter's remote desktop adds one); sway with no
// input devices has none, and asking for it there is an error.
void TakePointer(Client& c) {
  // Called both when capabilities arrive and once the cursor is ready, so the later of the two
  // makes the pointer. The first test keeps it to one.
  if (c.pointer || !c.cursor || !(c.seatCaps & WL_SEAT_CAPABILITY_POINTER)) return;
  c.pointer = wl_seat_get_pointer(c.seat);
  wl_pointer_add_listener(c.pointer, &kPointer, &c);
}
void OnSeatCaps(void* data, wl_seat*, uint32_t caps) {
  auto* c = static_cast<Client*>(data);
  c->seatCaps = caps;
  TakePointer(*c);
}
void OnSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeat = {OnSeatCaps, OnSeatName};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t) {
  auto* c = static_cast<Client*>(data);
  if (std::strcmp(iface, wl_compositor_interface.name) == 0) {
    c->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(iface, wl_shm_interface.name) == 0) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(iface, wl_seat_interface.name) == 0 && !c->seat) {
    // Only the first seat is bound, so a second one cannot replace the seat the pointer comes
    // from.
    c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    wl_seat_add_listener(c->seat, &kSeat, c);
  } else if (std::strcmp(iface, xdg_wm_base_interface.name) == 0) {
    c->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  }
}
void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistry = {OnGlobal, OnGlobalRemove};

void OnPing(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBase = {OnPing};

// Ends a configure sequence: any size came in the toplevel event before it, so width and height
// are settled once configured is set. The surface may take a buffer only after this
// acknowledgement.
void OnSurfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<Client*>(data)->configured = true;
}
const xdg_surface_listener kSurface = {OnSurfaceConfigure};

void OnToplevelConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  auto* c = static_cast<Client*>(data);
  // Zero leaves the size to the client. The old values stay, and RunClient can tell from a width
  // of 0 that no size has come.
  if (w > 0 && h > 0) {
    c->width = w;
    c->height = h;
  }
}
void OnToplevelClose(void*, xdg_toplevel*) {}
// Filled by name because newer protocol headers have more members. Those stay null, and since
// wmBase is bound at version 1 their events are not sent.
const xdg_toplevel_listener kToplevel = [] {
  xdg_toplevel_listener l{};
  l.configure = OnToplevelConfigure;
  l.close = OnToplevelClose;
  return l;
}();

// The pointer over the client shows our own cursor, a known square.
void OnEnter(void* data, wl_pointer* pointer, uint32_t serial, wl_surface*, wl_fixed_t, wl_fixed_t) {
  auto* c = static_cast<Client*>(data);
  // The compositor accepts a cursor only with the serial of the enter event, so it is set anew at
  // each entry.
  wl_pointer_set_cursor(pointer, serial, c->cursor, kCursorHotX, kCursorHotY);
}
void OnLeave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void OnMotion(void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void OnButton(void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void OnAxis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
// These five are all the events of a version 1 pointer, the version the seat is bound at; later
// members stay null.
extern const wl_pointer_listener kPointer = [] {
  wl_pointer_listener l{};
  l.enter = OnEnter;
  l.leave = OnLeave;
  l.motion = OnMotion;
  l.button = OnButton;
  l.axis = OnAxis;
  return l;
}();

// Makes a w by h buffer in an anonymous file that the compositor maps too; a row is w * 4 bytes,
// so 16 by 16 takes 1024. Where asked, pixelsOut gets the live mapping, so later frames can be
// drawn in place. Null when the memory could not be had.
wl_buffer* SolidBuffer(wl_shm* shm, int w, int h, uint32_t argb, uint32_t** pixelsOut) {
  const size_t size = size_t(w) * h * 4;
  const int fd = memfd_create("pixels", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0) return nullptr;
  auto* pixels = static_cast<uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (pixels == MAP_FAILED) return nullptr;
  for (size_t i = 0; i < size / 4; ++i) pixels[i] = argb;
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_ARGB8888);
  if (pixelsOut) *pixelsOut = pixels;
  return buffer;
}

void OnFrameDone(void* data, wl_callback* callback, uint32_t);
const wl_callback_listener kFrame = {OnFrameDone};

// The opaque quadrant colour at a point. The middle belongs to the right and bottom: at width
// 1920, x 959 is left and x 960 is right.
uint32_t Background(const Client& c, int x, int y) {
  const bool right = x >= c.width / 2, bottom = y >= c.height / 2;
  return 0xff000000u | (bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft));
}

// Runs when the compositor is ready for another frame. The first call marks the picture as drawn;
// when animating, each call draws one frame and asks for the next callback, which keeps the
// animation going at the compositor's pace.
void OnFrameDone(void* data, wl_callback* callback, uint32_t) {
  auto* c = static_cast<Client*>(data);
  wl_callback_destroy(callback);
  c->drawn = true;
  if (!c->animate) return;
  if (c->whole) {
    // Odd ticks invert the three colour bytes and leave alpha alone; even ticks bring the plain
    // background back.
    const uint32_t flip = (++c->tick & 1) ? 0x00ffffffu : 0;
    for (int y = 0; y < c->height; ++y)
      for (int x = 0; x < c->width; ++x) c->pixels[size_t(y) * c->width + x] = Background(*c, x, y) ^ flip;
    wl_surface_attach(c->surface, c->buffer, 0, 0);
    wl_surface_damage(c->surface, 0, 0, c->width, c->height);
    // Asked for before the commit, because the request is part of the state that the commit
    // applies.
    wl_callback_add_listener(wl_surface_frame(c->surface), &kFrame, c);
    wl_surface_commit(c->surface);
    return;
  }
  // The block moves kBlockStep pixels right along the middle rows, wrapping.
  const int span = c->width - kBlockSize;
  // The declarators run in order, so from uses the old tick and to the new one. Were the step 8
  // and the span 100, tick 12 would give 96, then 104 % 100 = 4.
  const int from = int((c->tick * kBlockStep) % uint32_t(span)), to = int((++c->tick * kBlockStep) % uint32_t(span));
  const int top = c->height / 2 - kBlockSize / 2;
  for (int y = top; y < top + kBlockSize; ++y) {
    uint32_t* row = c->pixels + size_t(y) * c->width;
    // Erase before drawing: the old and new places may overlap, and the other order would cut into
    // the new block.
    for (int x = from; x < from + kBlockSize; ++x) row[x] = Background(*c, x, y);
    for (int x = to; x < to + kBlockSize; ++x) row[x] = 0xffffffffu;
  }
  wl_surface_attach(c->surface, c->buffer, 0, 0);
  // Only where the block was and is changed: a compositor that tracks damage says so.
  wl_surface_damage(c->surface, from, top, kBlockSize, kBlockSize);
  wl_surface_damage(c->surface, to, top, kBlockSize, kBlockSize);
  wl_callback_add_listener(wl_surface_frame(c->surface), &kFrame, c);
  wl_surface_commit(c->surface);
}

// Exit codes say where it failed.
int RunClient(const std::string& display, int readyFd, bool animate, bool whole) {
  wl_display* d = wl_display_connect(display.c_str());
  if (!d) return 20;
  Client c;
  c.animate = animate;
  c.whole = whole;
  wl_registry* registry = wl_display_get_registry(d);
  wl_registry_add_listener(registry, &kRegistry, &c);
  // Globals are announced as events, so a full round trip is needed before checking which ones
  // were bound.
  wl_display_roundtrip(d);
  if (!c.compositor || !c.shm || !c.wmBase) return 21;
  xdg_wm_base_add_listener(c.wmBase, &kWmBase, &c);
  wl_surface* surface = wl_compositor_create_surface(c.compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(c.wmBase, surface);
  xdg_surface_add_listener(xs, &kSurface, &c);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &kToplevel, &c);
  xdg_toplevel_set_fullscreen(top, nullptr);
  // A commit without a buffer asks for the first configure; attaching a picture before that is a
  // protocol error.
  wl_surface_commit(surface);
  while (!c.configured)
    if (wl_display_dispatch(d) < 0) return 22;
  // A compositor that leaves the size to the client until it maps (sway)
  // gets a small picture first, and then says the output's size.
  if (c.width == 0) {
    wl_buffer* small = SolidBuffer(c.shm, 16, 16, 0xff000000u, nullptr);
    if (!small) return 22;
    wl_surface_attach(surface, small, 0, 0);
    wl_surface_commit(surface);
    while (c.width == 0)
      if (wl_display_dispatch(d) < 0) return 22;
  }

  if (c.seat) {
    c.cursor = wl_compositor_create_surface(c.compositor);
    wl_buffer* square = SolidBuffer(c.shm, kCursorSize, kCursorSize, 0xff000000u | kCursorColour, nullptr);
    if (!square) return 23;
    wl_surface_attach(c.cursor, square, 0, 0);
    wl_surface_damage(c.cursor, 0, 0, kCursorSize, kCursorSize);
    wl_surface_commit(c.cursor);
    // Last, because an enter event can follow as soon as the pointer exists, and OnEnter needs a
    // cursor surface that already has its picture.
    TakePointer(c);
  }
  uint32_t* pixels = nullptr;
  wl_buffer* buffer = SolidBuffer(c.shm, c.width, c.height, 0, &pixels);
  if (!buffer) return 24;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) pixels[size_t(y) * c.width + x] = Background(c, x, y);
  c.surface = surface;
  c.buffer = buffer;
  c.pixels = pixels;
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_damage(surface, 0, 0, c.width, c.height);
  // The first frame callback goes with the full-size picture, so drawn cannot become true for the
  // small one.
  wl_callback_add_listener(wl_surface_frame(surface), &kFrame, &c);
  wl_surface_commit(surface);
  while (!c.drawn)
    if (wl_display_dispatch(d) < 0) return 25;
  if (write(readyFd, "1", 1) != 1) return 26;
  close(readyFd);
  // Dispatching also drives the animation. It goes on until the connection breaks or Stop's
  // SIGTERM ends the process.
  while (wl_display_dispatch(d) >= 0) {
  }
  return 0;
}

}  // namespace

// Forks the client and returns once it reports its first frame, or fails after at most 15 seconds
// with the reason in m_error.
bool CColourClient::Start(const CWaylandStack& stack, bool animate, bool whole) {
  Stop();
  int fds[2];
  if (pipe(fds) != 0) return false;
  m_pid = fork();
  if (m_pid == 0) {
    close(fds[0]);
    // Set in the child alone, so the test's environment keeps its own value; the display name is
    // looked up in this folder.
    setenv("XDG_RUNTIME_DIR", stack.RuntimeDir().c_str(), 1);
    _exit(RunClient(stack.WaylandDisplay(), fds[1], animate, whole));
  }
  // With the parent's write end still open, a client that died early would give no end of file,
  // and poll would wait its full time.
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  char byte = 0;
  // poll also returns 1 for a hang-up, so the read decides: one byte means drawn, none means the
  // client exited first.
  const bool ready = poll(&p, 1, 15000) == 1 && read(fds[0], &byte, 1) == 1;
  close(fds[0]);
  if (!ready) {
    int status = 0;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    // A client that ended by itself shows RunClient's code, such as 21 for a missing global; one
    // that was killed shows -1.
    m_error = "the colour client did not draw (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
              ")";
    m_pid = -1;
    return false;
  }
  return true;
}

void CColourClient::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

}  // namespace waylandtest
