#include "platform/gdi/wayland/ScreencopyDesktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/gdi/wayland/WaylandDesktop.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace winlayer::wayland {

namespace {

// Copies larger than this are refused before a byte is mapped: no output is
// that large, and the products below must not overflow.
constexpr uint32_t kMaxSide = 16384;

bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  return Empty(r) ? RECT{0, 0, 0, 0} : r;
}

RECT Union(const RECT& a, const RECT& b) {
  if (Empty(a)) return b;
  if (Empty(b)) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

bool Contains(const RECT& outer, const RECT& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
}

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The shared-memory formats we read: bytes B, G, R, X in memory, or R, G, B, X.
bool Readable(uint32_t format, bool* pSwap) {
  switch (format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888: *pSwap = false; return true;
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888: *pSwap = true; return true;
    default: return false;
  }
}

}  // namespace

// One wl_shm buffer the compositor copies into, kept while its shape fits.
struct ShmBuffer {
  wl_buffer* buffer = nullptr;
  uint8_t* map = nullptr;
  size_t size = 0;
  uint32_t format = 0, width = 0, height = 0, stride = 0;

  ~ShmBuffer() { Release(); }
  void Release() {
    if (buffer) wl_buffer_destroy(buffer);
    if (map) munmap(map, size);
    buffer = nullptr;
    map = nullptr;
    size = 0;
  }
  bool Fits(uint32_t f, uint32_t w, uint32_t h, uint32_t s) const {
    return buffer && format == f && width == w && height == h && stride == s;
  }
  bool Make(wl_shm* shm, uint32_t f, uint32_t w, uint32_t h, uint32_t s) {
    Release();
    size = size_t(s) * h;
    const int fd = memfd_create("radidido-screencopy", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, off_t(size)) == 0;
    void* p = ok ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = p != MAP_FAILED;
    if (ok) {
      map = static_cast<uint8_t*>(p);
      wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int(size));
      buffer = wl_shm_pool_create_buffer(pool, 0, int(w), int(h), int(s), f);
      wl_shm_pool_destroy(pool);
      format = f;
      width = w;
      height = h;
      stride = s;
    }
    close(fd);
    if (!ok) size = 0;
    return ok;
  }
};

struct CScreencopyDesktop::Frame {
  zwlr_screencopy_frame_v1* frame = nullptr;
  RECT area{0, 0, 0, 0};  // output pixels asked for
  bool withDamage = false;
  bool whole = false;     // the whole output: its size is what the compositor says
  uint64_t layout = 0;    // the layout it was asked in
  bool haveShm = false, yInvert = false, copying = false;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  uint32_t offered = 0;   // a format offered that we do not read
  std::vector<RECT> damage;
  ~Frame() {
    if (frame) zwlr_screencopy_frame_v1_destroy(frame);
  }
};

struct CScreencopyDesktop::Output {
  CScreencopyDesktop* owner = nullptr;
  uint32_t global = 0, version = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  int x = 0, y = 0;           // compositor coordinates
  int width = 0, height = 0;  // pixels
  int scale = 1;
  bool xdgPosition = false;
  // Capture, on the loop thread (area and haveFirst also read under the mutex).
  RECT area{0, 0, 0, 0};      // output pixels copied; empty: none
  bool haveFirst = false;     // the kept picture holds a copy of `area`
  int failures = 0;
  std::string failure;
  std::unique_ptr<Frame> frame;
  // Two buffers in turn: the compositor copies into one while reads take the
  // kept picture from the other, with no copy of it of our own between.
  ShmBuffer shm[2];
  int copying = 0;   // the buffer the copy in flight goes into
  int landed = -1;   // the buffer that holds the kept picture of `kept.area` (under the mutex)
  struct Kept {
    RECT area{0, 0, 0, 0};
    uint32_t width = 0, height = 0, stride = 0;
    bool yInvert = false, swap = false;
  } kept;

  ~Output() {
    frame.reset();
    shm[0].Release();
    shm[1].Release();
    if (xdg) zxdg_output_v1_destroy(xdg);
    if (output && version >= 3)
      wl_output_release(output);
    else if (output)
      wl_output_destroy(output);
  }
  RECT Screen(const POINT& origin) const {
    return RECT{x - origin.x, y - origin.y, x - origin.x + width, y - origin.y + height};
  }
  // A screen rectangle within the output in the output's own pixels.
  RECT Local(const RECT& screen) const {
    if (Empty(screen)) return screen;
    const RECT at = Screen(owner->m_origin);
    return RECT{screen.left - at.left, screen.top - at.top, screen.right - at.left, screen.bottom - at.top};
  }
};

struct OutputEvents {
  using Output = CScreencopyDesktop::Output;
  static void Geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                       const char*, int32_t) {
    auto* o = static_cast<Output*>(data);
    std::lock_guard<std::mutex> guard(o->owner->m_mutex);
    if (!o->xdgPosition) {
      o->x = x;
      o->y = y;
    }
  }
  static void Mode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
    auto* o = static_cast<Output*>(data);
    if (!(flags & WL_OUTPUT_MODE_CURRENT) || w <= 0 || h <= 0 || uint32_t(w) > kMaxSide || uint32_t(h) > kMaxSide)
      return;
    std::lock_guard<std::mutex> guard(o->owner->m_mutex);
    o->width = w;
    o->height = h;
  }
  static void Done(void* data, wl_output*) {
    auto* o = static_cast<Output*>(data);
    std::lock_guard<std::mutex> guard(o->owner->m_mutex);
    o->owner->Relayout();
  }
  static void Scale(void* data, wl_output*, int32_t factor) {
    auto* o = static_cast<Output*>(data);
    std::lock_guard<std::mutex> guard(o->owner->m_mutex);
    o->scale = factor > 0 ? factor : 1;
  }
  static void Name(void* data, wl_output*, const char* name) {
    auto* o = static_cast<Output*>(data);
    std::lock_guard<std::mutex> guard(o->owner->m_mutex);
    if (name && *name) o->name = name;
  }
  static void Description(void*, wl_output*, const char*) {}

  static void XdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
    auto* o = static_cast<Output*>(data);
    std::lock_guard<std::mutex> guard(o->owner->m_mutex);
    o->x = x;
    o->y = y;
    o->xdgPosition = true;
  }
  static void XdgSize(void*, zxdg_output_v1*, int32_t, int32_t) {}
  static void XdgDone(void* data, zxdg_output_v1*) { Done(data, nullptr); }
  static void XdgName(void* data, zxdg_output_v1*, const char* name) { Name(data, nullptr, name); }
  static void XdgDescription(void*, zxdg_output_v1*, const char*) {}
};

const wl_output_listener kOutputListener = {OutputEvents::Geometry, OutputEvents::Mode, OutputEvents::Done,
                                            OutputEvents::Scale,    OutputEvents::Name, OutputEvents::Description};
const zxdg_output_v1_listener kXdgOutputListener = {OutputEvents::XdgPosition, OutputEvents::XdgSize,
                                                    OutputEvents::XdgDone, OutputEvents::XdgName,
                                                    OutputEvents::XdgDescription};

struct FrameEvents {
  using Output = CScreencopyDesktop::Output;
  static void Buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
    auto* o = static_cast<Output*>(data);
    CScreencopyDesktop::Frame& f = *o->frame;
    bool swap = false;
    if (!Readable(format, &swap)) {
      f.offered = format;
    } else if (!f.haveShm) {
      f.haveShm = true;
      f.format = format;
      f.width = w;
      f.height = h;
      f.stride = stride;
    }
    // Before version 3 the one buffer event is all there is.
    if (o->owner->m_nManagerVersion < 3) o->owner->StartCopy(*o);
  }
  static void Flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
    static_cast<Output*>(data)->frame->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  }
  static void Ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
    auto* o = static_cast<Output*>(data);
    o->owner->Finish(*o, true);
  }
  static void Failed(void* data, zwlr_screencopy_frame_v1*) {
    auto* o = static_cast<Output*>(data);
    if (o->failure.empty()) o->failure = "the compositor failed the copy";
    o->owner->Finish(*o, false);
  }
  static void Damage(void* data, zwlr_screencopy_frame_v1*, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    CScreencopyDesktop::Frame& f = *static_cast<Output*>(data)->frame;
    if (x >= kMaxSide || y >= kMaxSide || w == 0 || h == 0) return;
    w = std::min(w, kMaxSide);
    h = std::min(h, kMaxSide);
    f.damage.push_back(RECT{LONG(x), LONG(y), LONG(x + w), LONG(y + h)});
  }
  static void Dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void BufferDone(void* data, zwlr_screencopy_frame_v1*) {
    auto* o = static_cast<Output*>(data);
    o->owner->StartCopy(*o);
  }
};

const zwlr_screencopy_frame_v1_listener kFrameListener = {FrameEvents::Buffer, FrameEvents::Flags,
                                                          FrameEvents::Ready,  FrameEvents::Failed,
                                                          FrameEvents::Damage, FrameEvents::Dmabuf,
                                                          FrameEvents::BufferDone};

void CScreencopyDesktop::OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* iface,
                                  uint32_t version) {
  auto* self = static_cast<CScreencopyDesktop*>(data);
  if (std::strcmp(iface, wl_shm_interface.name) == 0 && !self->m_shm) {
    self->m_shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(iface, zwlr_screencopy_manager_v1_interface.name) == 0 && !self->m_manager) {
    self->m_nManagerVersion = std::min<uint32_t>(version, 3);
    self->m_manager = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, self->m_nManagerVersion));
  } else if (std::strcmp(iface, zxdg_output_manager_v1_interface.name) == 0 && !self->m_xdgOutputs) {
    self->m_xdgOutputs = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
    std::lock_guard<std::mutex> guard(self->m_mutex);
    for (auto& o : self->m_outputs) {
      if (o->xdg) continue;
      o->xdg = zxdg_output_manager_v1_get_xdg_output(self->m_xdgOutputs, o->output);
      zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
    }
  } else if (std::strcmp(iface, wl_output_interface.name) == 0) {
    self->AddOutput(name, version);
  }
}

void CScreencopyDesktop::AddOutput(uint32_t name, uint32_t version) {
  auto o = std::make_unique<Output>();
  o->owner = this;
  o->global = name;
  // Version 3 has release; 4 adds the output's name.
  o->version = std::min<uint32_t>(version, 4);
  o->output = static_cast<wl_output*>(wl_registry_bind(m_registry, name, &wl_output_interface, o->version));
  wl_output_add_listener(o->output, &kOutputListener, o.get());
  if (m_xdgOutputs) {
    o->xdg = zxdg_output_manager_v1_get_xdg_output(m_xdgOutputs, o->output);
    zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  o->name = "output-" + std::to_string(name);
  m_outputs.push_back(std::move(o));
}

void CScreencopyDesktop::OnGlobalRemove(void* data, wl_registry*, uint32_t name) {
  auto* self = static_cast<CScreencopyDesktop*>(data);
  std::lock_guard<std::mutex> guard(self->m_mutex);
  for (auto& o : self->m_outputs)
    if (o->global == name) self->Lose("the output " + o->name + " went away");
}

std::shared_ptr<CScreencopyDesktop> CScreencopyDesktop::Open(const ScreencopyOptions& options, std::string* pError,
                                                             bool* pOffered) {
  *pOffered = false;
  std::shared_ptr<CScreencopyDesktop> self(new CScreencopyDesktop);
  self->m_options = options;
  const char* env = std::getenv("WAYLAND_DISPLAY");
  const std::string name = !options.display.empty() ? options.display : env && *env ? env : "wayland-0";
  // libwayland looks for a relative name in $XDG_RUNTIME_DIR, and prints a
  // line of its own where that is unset: say it once, in ours.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (name[0] != '/' && (!runtime || !*runtime)) {
    *pError = "cannot connect to the Wayland compositor '" + name + "': $XDG_RUNTIME_DIR is not set";
    return nullptr;
  }
  self->m_display = wl_display_connect(name.c_str());
  if (!self->m_display) {
    *pError = "cannot connect to the Wayland compositor '" + name + "'";
    return nullptr;
  }
  self->m_registry = wl_display_get_registry(self->m_display);
  static const wl_registry_listener kRegistryListener = {&OnGlobal, &OnGlobalRemove};
  wl_registry_add_listener(self->m_registry, &kRegistryListener, self.get());
  // Globals, then what the outputs say of themselves.
  if (wl_display_roundtrip(self->m_display) < 0 || wl_display_roundtrip(self->m_display) < 0) {
    *pError = "the Wayland compositor closed the connection";
    return nullptr;
  }
  if (!self->m_manager) {
    *pError = "the compositor offers no screencopy (zwlr_screencopy_manager_v1)";
    return nullptr;
  }
  *pOffered = true;
  if (!self->m_shm) {
    *pError = "the compositor offers no shared memory (wl_shm)";
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(self->m_mutex);
    self->Relayout();
    if (self->m_nWidth <= 0 || self->m_nHeight <= 0) {
      *pError = "the compositor has no output to copy";
      return nullptr;
    }
  }
  self->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->m_wakeFd < 0) {
    *pError = std::string("eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  self->m_thread = std::thread([raw = self.get()] { raw->Loop(); });
  return self;
}

CScreencopyDesktop::~CScreencopyDesktop() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bStop = true;
  }
  Wake();
  if (m_thread.joinable()) m_thread.join();
  m_outputs.clear();
  if (m_xdgOutputs) zxdg_output_manager_v1_destroy(m_xdgOutputs);
  if (m_manager) zwlr_screencopy_manager_v1_destroy(m_manager);
  if (m_shm) wl_shm_destroy(m_shm);
  if (m_registry) wl_registry_destroy(m_registry);
  if (m_display) wl_display_disconnect(m_display);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void CScreencopyDesktop::Wake() {
  const uint64_t one = 1;
  if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
    // Already signalled: the counter is nonzero.
  }
}

// Caller holds the mutex.
void CScreencopyDesktop::Lose(const std::string& why) {
  if (m_lost.empty()) m_lost = why;
  m_damage.End();
  m_changed.notify_all();
}

// Caller holds the mutex. The layout's box from the outputs' places and sizes;
// a change makes every copy start over.
void CScreencopyDesktop::Relayout() {
  LONG left = 0, top = 0, right = 0, bottom = 0;
  bool any = false;
  for (auto& o : m_outputs) {
    if (o->width <= 0 || o->height <= 0) continue;
    if (!any) {
      left = o->x;
      top = o->y;
      right = o->x + o->width;
      bottom = o->y + o->height;
      any = true;
    }
    left = std::min<LONG>(left, o->x);
    top = std::min<LONG>(top, o->y);
    right = std::max<LONG>(right, o->x + o->width);
    bottom = std::max<LONG>(bottom, o->y + o->height);
  }
  const int w = int(std::min<LONG>(right - left, kMaxSide)), h = int(std::min<LONG>(bottom - top, kMaxSide));
  if (w == m_nWidth && h == m_nHeight && left == m_origin.x && top == m_origin.y) {
    for (auto& o : m_outputs)
      if (!Contains(RECT{0, 0, o->width, o->height}, o->area)) o->haveFirst = false;
    return;
  }
  m_nWidth = w;
  m_nHeight = h;
  m_origin = POINT{left, top};
  ++m_nLayout;
  m_want = Intersect(m_want, RECT{0, 0, w, h});
  for (auto& o : m_outputs) o->haveFirst = false;
  m_damage.Unknown();
  m_changed.notify_all();
}

// Caller holds the mutex. Asks for the next copy of what reads want of this output.
void CScreencopyDesktop::Request(Output& o) {
  if (o.frame || o.width <= 0 || !m_lost.empty()) return;
  RECT screenRect = o.Screen(m_origin);
  const RECT part = Intersect(m_want, screenRect);
  if (Empty(part)) {
    o.area = RECT{0, 0, 0, 0};
    o.haveFirst = false;
    return;
  }
  RECT area = o.Local(part);
  // A scaled output copies in its own pixels, which regions (in the
  // compositor's units) do not name exactly: it is copied whole.
  const bool whole = o.scale != 1 || Same(area, RECT{0, 0, o.width, o.height});
  if (whole) area = RECT{0, 0, o.width, o.height};
  if (!Same(area, o.area)) {
    o.area = area;
    o.haveFirst = false;
  }
  auto f = std::make_unique<Frame>();
  f->area = area;
  f->whole = whole;
  f->layout = m_nLayout;
  f->withDamage = o.haveFirst && m_nManagerVersion >= 2;
  const int cursor = m_options.cursor ? 1 : 0;
  f->frame = whole ? zwlr_screencopy_manager_v1_capture_output(m_manager, cursor, o.output)
                   : zwlr_screencopy_manager_v1_capture_output_region(m_manager, cursor, o.output, area.left, area.top,
                                                                      area.right - area.left, area.bottom - area.top);
  o.frame = std::move(f);
  zwlr_screencopy_frame_v1_add_listener(o.frame->frame, &kFrameListener, &o);
}

// The compositor has said which buffers it copies into: make ours and ask.
void CScreencopyDesktop::StartCopy(Output& o) {
  Frame& f = *o.frame;
  if (f.copying) return;
  f.copying = true;
  char why[160] = "";
  if (!f.haveShm) {
    std::snprintf(why, sizeof why, "the compositor offers no shared-memory buffer we can read (format 0x%08x)",
                  f.offered);
  } else if (f.width == 0 || f.height == 0 || f.width > kMaxSide || f.height > kMaxSide ||
             f.stride < f.width * 4 || f.stride % 4 != 0 || f.stride > f.width * 4 + 4096) {
    std::snprintf(why, sizeof why, "the compositor described an impossible buffer (%ux%u, stride %u)", f.width,
                  f.height, f.stride);
  } else if (!f.whole && (LONG(f.width) != f.area.right - f.area.left || LONG(f.height) != f.area.bottom - f.area.top)) {
    std::snprintf(why, sizeof why, "the compositor offered a %ux%u copy of a %ldx%ld region", f.width, f.height,
                  long(f.area.right - f.area.left), long(f.area.bottom - f.area.top));
  }
  // Never the buffer reads take the kept picture from (only this thread moves it).
  o.copying = o.landed == 0 ? 1 : 0;
  ShmBuffer& shm = o.shm[o.copying];
  if (!why[0] && !shm.Fits(f.format, f.width, f.height, f.stride) && !shm.Make(m_shm, f.format, f.width, f.height, f.stride))
    std::snprintf(why, sizeof why, "cannot make a %ux%u shared-memory buffer: %s", f.width, f.height,
                  std::strerror(errno));
  if (why[0]) {
    o.failure = why;
    Finish(o, false);
    return;
  }
  if (f.withDamage)
    zwlr_screencopy_frame_v1_copy_with_damage(f.frame, shm.buffer);
  else
    zwlr_screencopy_frame_v1_copy(f.frame, shm.buffer);
}

void CScreencopyDesktop::Finish(Output& o, bool ok) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (ok) {
    Land(o);
    o.failures = 0;
    o.failure.clear();
  } else {
    // Once more, at whatever size the output has now; twice is the end.
    o.haveFirst = false;
    m_damage.Unknown();
    if (++o.failures >= 2)
      Lose("the compositor could not copy the output " + o.name + ": " + o.failure);
    o.failure.clear();
  }
  o.frame.reset();
  m_changed.notify_all();
}

// Caller holds the mutex. A finished copy becomes the kept picture (every
// copy holds the whole area: damage only says what changed), and what
// changed goes to every tracker.
void CScreencopyDesktop::Land(Output& o) {
  Frame& f = *o.frame;
  if (f.whole && (LONG(f.width) != o.width || LONG(f.height) != o.height)) {
    // The output's own pixels: its size is what the copy says.
    o.width = int(f.width);
    o.height = int(f.height);
    Relayout();
    return;  // copied again whole into the new layout
  }
  if (f.layout != m_nLayout || !Same(f.area, o.area)) return;
  bool swap = false;
  Readable(f.format, &swap);
  const RECT screenRect = o.Screen(m_origin);
  const RECT bufferRect{0, 0, LONG(f.width), LONG(f.height)};
  std::vector<RECT> parts;
  if (f.withDamage && !f.damage.empty()) {
    for (const RECT& d : f.damage) {
      RECT r = Intersect(d, bufferRect);
      if (f.yInvert && !Empty(r)) r = RECT{r.left, LONG(f.height) - r.bottom, r.right, LONG(f.height) - r.top};
      if (!Empty(r)) parts.push_back(r);
    }
  } else {
    parts.push_back(bufferRect);
  }
  const RECT screenBox{0, 0, m_nWidth, m_nHeight};
  std::vector<RECT> changed;
  for (const RECT& p : parts) {
    // Buffer pixels to screen pixels: the area's place in the output, then the output's in the layout.
    RECT s{screenRect.left + f.area.left + p.left, screenRect.top + f.area.top + p.top,
           screenRect.left + f.area.left + p.right, screenRect.top + f.area.top + p.bottom};
    s = Intersect(s, screenBox);
    if (Empty(s)) continue;
    m_nCopiedBytes += size_t(s.right - s.left) * 4 * size_t(s.bottom - s.top);
    changed.push_back(s);
  }
  o.landed = o.copying;
  o.kept.area = f.area;
  o.kept.width = f.width;
  o.kept.height = f.height;
  o.kept.stride = f.stride;
  o.kept.yInvert = f.yInvert;
  o.kept.swap = swap;
  ++m_nCopies;
  o.haveFirst = true;
  m_damage.Add(changed);
}

void CScreencopyDesktop::Loop() {
  const int fd = wl_display_get_fd(m_display);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_bStop) return;
      if (m_lost.empty())
        for (auto& o : m_outputs) {
          // An area that grew: the copy in flight (or waiting for damage) is of the old one.
          if (o->frame && !Contains(o->frame->area, o->Local(Intersect(m_want, o->Screen(m_origin)))))
            o->frame.reset();
          Request(*o);
        }
    }
    while (wl_display_prepare_read(m_display) != 0) wl_display_dispatch_pending(m_display);
    wl_display_flush(m_display);
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      wl_display_cancel_read(m_display);
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (wl_display_read_events(m_display) < 0) break;
    } else {
      wl_display_cancel_read(m_display);
    }
    if (wl_display_dispatch_pending(m_display) < 0) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      if (read(m_wakeFd, &count, sizeof count) < 0) {
        // Nothing to take: another wake drained it.
      }
    }
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_bStop) Lose("the compositor closed the connection");
}

bool CScreencopyDesktop::WaitForArea(const RECT& area) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!Contains(m_want, area)) {
    m_want = Intersect(Union(m_want, area), RECT{0, 0, m_nWidth, m_nHeight});
    m_damage.Unknown();  // what lies beyond the old area was never watched
    Wake();
  }
  auto covered = [&] {
    if (!m_lost.empty()) return true;
    for (auto& o : m_outputs) {
      const RECT screenRect = o->Screen(m_origin);
      const RECT part = Intersect(area, screenRect);
      if (Empty(part)) continue;
      if (!o->haveFirst || !Contains(o->area, o->Local(part))) return false;
    }
    return true;
  };
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(m_options.firstFrameTimeoutMs), covered)) return false;
  return m_lost.empty();
}

DisplayMode CScreencopyDesktop::GetMode() {
  std::lock_guard<std::mutex> guard(m_mutex);
  DisplayMode mode;
  mode.width = m_nWidth;
  mode.height = m_nHeight;
  mode.bitsPerPixel = 32;
  return mode;
}

bool CScreencopyDesktop::ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride, bool) {
  const RECT want{x, y, x + width, y + height};
  if (Empty(want) || !WaitForArea(want)) return false;
  std::lock_guard<std::mutex> guard(m_mutex);
  // The layout may have changed since the caller looked at the mode.
  if (!m_lost.empty() || !Contains(RECT{0, 0, m_nWidth, m_nHeight}, want)) return false;
  // Each output's part straight from its kept copy; what no output covers is black.
  struct Part {
    const Output* o;
    RECT screen;  // the kept area on the screen
  };
  std::vector<Part> parts;
  bool covered = false;
  for (auto& o : m_outputs) {
    if (o->landed < 0 || !o->haveFirst) continue;
    const RECT at = o->Screen(m_origin);
    const Output::Kept& k = o->kept;
    const RECT kept = Intersect(RECT{at.left + k.area.left, at.top + k.area.top, at.left + k.area.left + LONG(k.width),
                                     at.top + k.area.top + LONG(k.height)},
                                at);
    if (Empty(Intersect(kept, want))) continue;
    covered = covered || Contains(kept, want);
    parts.push_back(Part{o.get(), kept});
  }
  if (!covered)
    for (int row = 0; row < height; ++row) std::memset(dst + size_t(row) * stride, 0, size_t(width) * 4);
  for (const Part& p : parts) {
    const Output::Kept& k = p.o->kept;
    const uint8_t* map = p.o->shm[p.o->landed].map;
    const RECT s = Intersect(p.screen, want);
    const LONG bx = s.left - p.screen.left, by = s.top - p.screen.top;
    const size_t bytes = size_t(s.right - s.left) * 4;
    for (LONG row = 0; row < s.bottom - s.top; ++row) {
      const LONG srcRow = k.yInvert ? LONG(k.height) - 1 - (by + row) : by + row;
      const uint8_t* src = map + size_t(srcRow) * k.stride + size_t(bx) * 4;
      uint8_t* out = dst + size_t(s.top - y + row) * stride + size_t(s.left - x) * 4;
      if (!k.swap) {
        std::memcpy(out, src, bytes);
      } else {
        for (size_t i = 0; i < bytes; i += 4) {
          out[i] = src[i + 2];
          out[i + 1] = src[i + 1];
          out[i + 2] = src[i];
          out[i + 3] = src[i + 3];
        }
      }
    }
  }
  return true;
}

bool CScreencopyDesktop::GetCursorState(CursorState& out) {
  out = CursorState{};
  return true;
}

bool CScreencopyDesktop::GetWindowInfo(WindowId id, WindowInfo& out) {
  if (id != kDesktop) return false;
  DesktopWindowInfo(GetMode(), out);
  return true;
}

std::vector<MonitorInfo> CScreencopyDesktop::Monitors() {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<MonitorInfo> out;
  for (auto& o : m_outputs) {
    if (o->width <= 0 || o->height <= 0) continue;
    MonitorInfo m;
    m.name = o->name;
    m.rect = o->Screen(m_origin);
    m.primary = out.empty();
    out.push_back(m);
  }
  return out;
}

std::unique_ptr<ScreenDamage> CScreencopyDesktop::TrackDamage() {
  // Without copy_with_damage every copy is whole: nothing to tell.
  if (m_nManagerVersion < 2) return nullptr;
  return m_damage.Track();
}

std::string CScreencopyDesktop::EndReason() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_lost;
}

uint64_t CScreencopyDesktop::Copies() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_nCopies;
}

uint64_t CScreencopyDesktop::CopiedBytes() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_nCopiedBytes;
}

}  // namespace winlayer::wayland
