#include "platform/gdi/x11/X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <pixman.h>
#ifdef WINLAYER_HAVE_XRANDR
#include <X11/extensions/Xrandr.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "winlayer/text.h"

namespace winlayer::x11 {

namespace {

constexpr size_t kMaxReaders = 4;   // capture sizes kept attached at once
constexpr size_t kMaxCursors = 8;   // cursor shapes kept for GetCursorImage
constexpr int kMaxTreeDepth = 16;   // reparenting depth we follow up or down
constexpr size_t kMaxCachedWindows = 4096;
// What we watch on every window we answer for.
constexpr long kWindowEvents = StructureNotifyMask | PropertyChangeMask;
// A tracker's pending rectangles beyond this many merge into their bounds.
constexpr int kMaxPendingRects = 64;

int BitsPerPixelForDepth(int depth) {
  if (depth > 16) return 32;  // 24- and 30-bit visuals are stored in 32-bit pixels
  if (depth > 8) return 16;
  return 8;
}

// WM_CLASS is nominally Latin-1, but many clients write UTF-8: valid UTF-8
// is read as such, anything else byte by byte as Latin-1.
std::u16string DecodeText(const char* text) {
  std::u16string out;
  if (!text) return out;
  const std::string_view s(text);
  if (winlayer::Utf8ToUtf16(s, out)) return out;
  for (const char c : s) out.push_back(char16_t(static_cast<unsigned char>(c)));
  return out;
}

// A window that names no process belongs to the X client that created it: the
// high bits of its id are that client's resource base. Real process ids stay
// below 2^22, so the high bit keeps these apart from them, and never 0, which
// would put every such window into one application.
DWORD ClientProcessId(Window window, XID resourceMask) {
  if (!resourceMask) return 0;
  const XID base = window & ~resourceMask;  // the mask is a run of low bits
  return 0x80000000u | DWORD((base >> std::countr_one(resourceMask)) & 0x7FFFFFFFu);
}

}  // namespace

std::shared_ptr<CX11Desktop> CX11Desktop::Open(const Options& options) {
  std::shared_ptr<CX11Desktop> desktop(new CX11Desktop);
  if (!desktop->Init(options)) return nullptr;
  return desktop;
}

bool CX11Desktop::Init(const Options& options) {
  const char* name = options.displayName.empty() ? nullptr : options.displayName.c_str();
  m_query = CX11Connection::Open(name);
  if (!m_query) return false;
  // Pixels travel on their own connection so that a frame being read never
  // holds up window queries from the client's threads, and the reverse.
  m_pixels = CX11Connection::Open(m_query->Name().c_str());
  if (!m_pixels) return false;
  m_bAllowShm = options.allowShm;

  auto lock = m_query->Lock();
  ::Display* display = m_query->Display();
  const int screen = DefaultScreen(display);
  m_root = RootWindow(display, screen);
  m_mode.width = DisplayWidth(display, screen);
  m_mode.height = DisplayHeight(display, screen);
  m_mode.bitsPerPixel = BitsPerPixelForDepth(DefaultDepth(display, screen));

  static const char* const kAtomNames[kAtomCount] = {
      "_NET_CLIENT_LIST_STACKING", "_NET_SUPPORTING_WM_CHECK", "_NET_WM_PID", "_NET_WM_STATE",
      "_NET_WM_STATE_HIDDEN",      "_NET_ACTIVE_WINDOW",       "WM_STATE",
      "_NET_WM_NAME",              "UTF8_STRING"};
  XInternAtoms(display, const_cast<char**>(kAtomNames), kAtomCount, False, m_atoms);

  int eventBase = 0, errorBase = 0;
  if (options.allowDamage) {
    auto pixelsLock = m_pixels->Lock();
    int damageEvents = 0, damageErrors = 0, major = 0, minor = 0;
    // Regions to fetch the damage into come from XFixes 2.
    m_bHaveDamage = !m_pixels->IsDead() &&
                    XDamageQueryExtension(m_pixels->Display(), &damageEvents, &damageErrors) &&
                    XDamageQueryVersion(m_pixels->Display(), &major, &minor) && major >= 1 &&
                    XFixesQueryVersion(m_pixels->Display(), &major, &minor) && major >= 2;
  }
  m_bHaveXFixes = XFixesQueryExtension(display, &eventBase, &errorBase);
  if (m_bHaveXFixes) {
    int major = 0, minor = 0;
    // The cursor image with its serial arrived with XFixes 1.
    m_bHaveXFixes = XFixesQueryVersion(display, &major, &minor) && major >= 1;
  }
#ifdef WINLAYER_HAVE_XRANDR
  int randrMajor = 0, randrMinor = 0;
  m_bHaveRandr = XRRQueryExtension(display, &eventBase, &errorBase) &&
                 XRRQueryVersion(display, &randrMajor, &randrMinor) &&
                 (randrMajor > 1 || (randrMajor == 1 && randrMinor >= 3));
#endif
  // The root's ConfigureNotify tells of a new screen size without asking the
  // server on every mode query; its children's events and its properties
  // (the window manager's lists) keep the window cache honest.
  XSelectInput(display, m_root, StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
  RefreshRate(m_mode.width, m_mode.height);
  if (m_bAllowShm) {
    auto pixelsLock = m_pixels->Lock();
    if (!m_pixels->IsDead() && XShmQueryExtension(m_pixels->Display())) {
      // Large bitmaps then come in shared memory, for the screen to be read
      // straight into them.
      WantSharedPixels(true);
      m_nWatchToken = WatchSharedPixels([this](int shmid) { ForgetSegment(shmid); });
    }
  }
  return !m_query->IsDead();
}

CX11Desktop::~CX11Desktop() {
  // Before the pixels lock: a bitmap being freed holds the watchers' lock
  // while it asks for the pixels lock.
  if (m_nWatchToken) {
    UnwatchSharedPixels(m_nWatchToken);
    WantSharedPixels(false);
  }
  if (m_pixels) {
    auto lock = m_pixels->Lock();
    m_trackers.clear();
    StopDamage();
    m_readers.clear();
    for (auto& [shmid, segment] : m_inPlace)
      if (segment.attached && !m_pixels->IsDead()) {
        CX11ErrorTrap trap(*m_pixels);
        XShmDetach(m_pixels->Display(), &segment.info);
        trap.Failed();
      }
    m_inPlace.clear();
  }
}

XShmSegmentInfo* CX11Desktop::InPlaceSegmentFor(const SharedSegment& segment) {
  auto it = m_inPlace.find(segment.shmid);
  if (it == m_inPlace.end()) {
    InPlaceSegment entry;
    entry.info.shmid = segment.shmid;
    entry.info.shmaddr = reinterpret_cast<char*>(segment.base);
    entry.info.readOnly = False;
    {
      // Refused like the reader's own segment when the server is elsewhere.
      CX11ErrorTrap trap(*m_pixels);
      entry.attached = XShmAttach(m_pixels->Display(), &entry.info) && !trap.Failed();
    }
    it = m_inPlace.emplace(segment.shmid, entry).first;
  }
  return it->second.attached ? &it->second.info : nullptr;
}

void CX11Desktop::ForgetSegment(int shmid) {
  auto lock = m_pixels->Lock();
  auto it = m_inPlace.find(shmid);
  if (it == m_inPlace.end()) return;
  if (it->second.attached && !m_pixels->IsDead()) {
    // Sent now; the server lets go of its mapping when it gets there.
    CX11ErrorTrap trap(*m_pixels);
    XShmDetach(m_pixels->Display(), &it->second.info);
    trap.Failed();
  }
  m_inPlace.erase(it);
}

bool CX11Desktop::IsConnected() const { return !m_query->IsDead() && !m_pixels->IsDead(); }

bool CX11Desktop::LastReadUsedShm() const {
  auto lock = m_pixels->Lock();
  return m_bLastReadShm;
}

uint64_t CX11Desktop::PixelsRead() const {
  auto lock = m_pixels->Lock();
  return m_nPixelsRead;
}

bool CX11Desktop::LastReadInPlace() const {
  auto lock = m_pixels->Lock();
  return m_bLastReadInPlace;
}

void CX11Desktop::RefreshRate(int width, int height) {
  if (width == m_nRateWidth && height == m_nRateHeight) return;
  m_nRateWidth = width;
  m_nRateHeight = height;
  m_mode.refreshHz = 60;
#ifdef WINLAYER_HAVE_XRANDR
  if (!m_bHaveRandr) return;
  ::Display* display = m_query->Display();
  CX11ErrorTrap trap(*m_query);
  // The "current" resources never make the server probe its outputs.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, m_root);
  if (!resources) return;
  const RROutput primary = XRRGetOutputPrimary(display, m_root);
  int rate = 0;
  for (int i = 0; i < resources->ncrtc; ++i) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
    if (!crtc) continue;
    const bool isPrimary = std::find(crtc->outputs, crtc->outputs + crtc->noutput, primary) !=
                           crtc->outputs + crtc->noutput;
    for (int m = 0; crtc->mode != None && m < resources->nmode; ++m) {
      const XRRModeInfo& info = resources->modes[m];
      if (info.id != crtc->mode || info.hTotal == 0 || info.vTotal == 0) continue;
      const int hz = int(double(info.dotClock) / (double(info.hTotal) * double(info.vTotal)) + 0.5);
      if (hz > 0 && (rate == 0 || isPrimary)) rate = hz;
    }
    XRRFreeCrtcInfo(crtc);
  }
  XRRFreeScreenResources(resources);
  if (!trap.Failed(false) && rate > 0) m_mode.refreshHz = rate;
#endif
}

void CX11Desktop::Invalidate() {
  m_infoCache.clear();
  m_bTopLevelValid = false;
  m_nWmRunning = -1;
}

void CX11Desktop::ProcessEvents() {
  ::Display* display = m_query->Display();
  while (!m_query->IsDead() && XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case PropertyNotify: {
        const Atom atom = event.xproperty.atom;
        if (event.xproperty.window == m_root) {
          if (atom == m_atoms[kNetClientListStacking] || atom == m_atoms[kNetSupportingWmCheck]) {
            m_bTopLevelValid = false;
            m_nWmRunning = -1;
          }
        } else if (atom == m_atoms[kWmState]) {
          Invalidate();  // managed or not: changes frames and the fallback list
        } else if (atom == m_atoms[kNetWmState] || atom == m_atoms[kNetWmPid] || atom == XA_WM_CLASS ||
                   atom == m_atoms[kNetWmName] || atom == XA_WM_NAME) {
          m_infoCache.erase(event.xproperty.window);
        }
        break;
      }
      case ConfigureNotify:
        if (event.xconfigure.window == m_root) {
          m_mode.width = event.xconfigure.width;
          m_mode.height = event.xconfigure.height;
        }
        Invalidate();
        break;
      case CreateNotify:
      case DestroyNotify:
      case MapNotify:
      case UnmapNotify:
      case ReparentNotify:
      case GravityNotify:
      case CirculateNotify:
        Invalidate();
        break;
      default:
        break;
    }
  }
  if (m_infoCache.size() > kMaxCachedWindows) m_infoCache.clear();
}

void CX11Desktop::Refresh() {
  XSync(m_query->Display(), False);
  ProcessEvents();
}

DisplayMode CX11Desktop::GetMode() {
  auto lock = m_query->Lock();
  if (m_query->IsDead()) return m_mode;
  ProcessEvents();
  if (!m_query->IsDead()) RefreshRate(m_mode.width, m_mode.height);
  return m_mode;
}

RECT CX11Desktop::VirtualScreen() {
  const DisplayMode mode = GetMode();
  return RECT{0, 0, mode.width, mode.height};
}

bool CX11Desktop::ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                             bool includeLayered) {
  (void)includeLayered;  // an X screen read always shows what is composited on screen
  if (width <= 0 || height <= 0 || !dst || stride < size_t(width) * 4) return false;
  auto lock = m_pixels->Lock();
  if (m_pixels->IsDead()) return false;
  auto it = std::find_if(m_readers.begin(), m_readers.end(),
                         [&](const auto& r) { return r->Width() == width && r->Height() == height; });
  if (it != m_readers.end()) {
    m_readers.splice(m_readers.begin(), m_readers, it);
  } else {
    m_readers.push_front(std::make_unique<CX11ScreenReader>(*m_pixels, width, height, m_bAllowShm));
    if (m_readers.size() > kMaxReaders) m_readers.pop_back();
  }
  CX11ScreenReader& reader = *m_readers.front();
  SharedSegment segment;
  if (reader.UsesShm() && stride == size_t(width) * 4 && FindSharedPixels(dst, stride * size_t(height), segment))
    if (XShmSegmentInfo* info = InPlaceSegmentFor(segment); info && reader.ReadInPlace(x, y, *info, dst)) {
      m_bLastReadShm = m_bLastReadInPlace = true;
      m_nPixelsRead += uint64_t(width) * height;
      return true;
    }
  const bool ok = reader.Read(x, y, dst, stride);
  m_bLastReadShm = ok && reader.UsesShm();
  m_bLastReadInPlace = false;
  if (ok) m_nPixelsRead += uint64_t(width) * height;
  return ok;
}

struct CX11Desktop::PendingDamage {
  PendingDamage() { pixman_region32_init(&region); }
  ~PendingDamage() { pixman_region32_fini(&region); }
  PendingDamage(const PendingDamage&) = delete;
  PendingDamage& operator=(const PendingDamage&) = delete;
  pixman_region32_t region;
};

namespace {

class CX11Damage final : public ScreenDamage {
 public:
  CX11Damage(std::weak_ptr<CX11Desktop> desktop, int id) : m_desktop(std::move(desktop)), m_nId(id) {}
  ~CX11Damage() override {
    if (auto desktop = m_desktop.lock()) desktop->EndDamage(m_nId);
  }
  bool Take(std::vector<RECT>& out) override {
    out.clear();
    auto desktop = m_desktop.lock();
    return desktop && desktop->TakeDamage(m_nId, out);
  }

 private:
  std::weak_ptr<CX11Desktop> m_desktop;
  int m_nId;
};

}  // namespace

bool CX11Desktop::StartDamage() {
  if (m_damage) return true;
  ::Display* display = m_pixels->Display();
  CX11ErrorTrap trap(*m_pixels);
  // Non-empty level: at most one event between two looks, which Take drains.
  m_damage = XDamageCreate(display, m_root, XDamageReportNonEmpty);
  m_damageParts = XFixesCreateRegion(display, nullptr, 0);
  if (trap.Failed()) {
    StopDamage();
    return false;
  }
  return true;
}

void CX11Desktop::StopDamage() {
  if (!m_damage && !m_damageParts) return;
  if (!m_pixels->IsDead()) {
    CX11ErrorTrap trap(*m_pixels);
    if (m_damage) XDamageDestroy(m_pixels->Display(), m_damage);
    if (m_damageParts) XFixesDestroyRegion(m_pixels->Display(), m_damageParts);
    trap.Failed();
  }
  m_damage = 0;
  m_damageParts = 0;
}

std::unique_ptr<ScreenDamage> CX11Desktop::TrackDamage() {
  auto lock = m_pixels->Lock();
  if (!m_bHaveDamage || m_pixels->IsDead() || !StartDamage()) return nullptr;
  const int id = m_nNextTracker++;
  m_trackers.emplace(id, std::make_unique<PendingDamage>());
  return std::make_unique<CX11Damage>(weak_from_this(), id);
}

void CX11Desktop::EndDamage(int tracker) {
  auto lock = m_pixels->Lock();
  m_trackers.erase(tracker);
  if (m_trackers.empty()) StopDamage();
}

bool CX11Desktop::TakeDamage(int tracker, std::vector<RECT>& out) {
  auto lock = m_pixels->Lock();
  auto mine = m_trackers.find(tracker);
  if (mine == m_trackers.end() || !m_damage || m_pixels->IsDead()) return false;
  ::Display* display = m_pixels->Display();
  int count = 0;
  XRectangle* rects = nullptr;
  {
    CX11ErrorTrap trap(*m_pixels);
    XDamageSubtract(display, m_damage, None, m_damageParts);
    rects = XFixesFetchRegion(display, m_damageParts, &count);  // the round trip orders what follows
    if (trap.Failed(false) || !rects) {
      if (rects) XFree(rects);
      // The server's damage is gone either way: the trackers can't know.
      m_trackers.clear();
      StopDamage();
      return false;
    }
  }
  // The damage events only say "something changed", which we ask anyway.
  while (!m_pixels->IsDead() && XEventsQueued(display, QueuedAlready) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  std::vector<pixman_box32_t> boxes;
  boxes.reserve(size_t(count));
  for (int i = 0; i < count; ++i)
    boxes.push_back({rects[i].x, rects[i].y, rects[i].x + int(rects[i].width), rects[i].y + int(rects[i].height)});
  XFree(rects);
  pixman_region32_t taken;
  pixman_region32_init_rects(&taken, boxes.data(), count);
  for (auto& [id, pending] : m_trackers) {
    pixman_region32_union(&pending->region, &pending->region, &taken);
    if (pixman_region32_n_rects(&pending->region) > kMaxPendingRects) {
      const pixman_box32_t bounds = *pixman_region32_extents(&pending->region);
      pixman_region32_reset(&pending->region, &bounds);
    }
  }
  pixman_region32_fini(&taken);
  int n = 0;
  const pixman_box32_t* own = pixman_region32_rectangles(&mine->second->region, &n);
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) out.push_back(RECT{own[i].x1, own[i].y1, own[i].x2, own[i].y2});
  pixman_region32_clear(&mine->second->region);
  return true;
}

bool CX11Desktop::ReadChangedPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                                    bool includeLayered) {
  if (width <= 0 || height <= 0 || !dst || stride < size_t(width) * 4) return false;
  auto lock = m_pixels->Lock();
  if (m_pixels->IsDead()) return false;
  // Through the most recent reader that covers it rather than one of its own
  // size, which would push a capture size's reader out.
  auto it = std::find_if(m_readers.begin(), m_readers.end(),
                         [&](const auto& r) { return r->Width() >= width && r->Height() >= height; });
  if (it == m_readers.end()) return ReadPixels(x, y, width, height, dst, stride, includeLayered);
  const bool ok = (*it)->Read(x, y, width, height, dst, stride);
  m_bLastReadShm = ok && (*it)->UsesShm();
  m_bLastReadInPlace = false;
  if (ok) m_nPixelsRead += uint64_t(width) * height;
  return ok;
}

bool CX11Desktop::GetCursorState(CursorState& out) {
  auto lock = m_query->Lock();
  if (m_query->IsDead()) return false;
  ::Display* display = m_query->Display();
  if (!m_bHaveXFixes) {
    Window rootReturn, child;
    int rootX, rootY, winX, winY;
    unsigned mask;
    CX11ErrorTrap trap(*m_query);
    if (!XQueryPointer(display, m_root, &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask) ||
        trap.Failed(false))
      return false;
    out.showing = true;
    out.pos = {rootX, rootY};
    out.shapeId = 1;  // no image available: the cursor is not drawn
    return true;
  }
  CX11ErrorTrap trap(*m_query);
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (!image || trap.Failed(false)) {
    if (image) XFree(image);
    return false;
  }
  // The serial changes with every new shape, which is what the GDI back-end's
  // cursor cache keys on.
  uint32_t shapeId = uint32_t(image->cursor_serial);
  if (shapeId == 0) shapeId = 0xFFFFFFFFu;
  auto it = std::find_if(m_cursors.begin(), m_cursors.end(), [&](const auto& c) { return c.shapeId == shapeId; });
  if (it == m_cursors.end()) {
    CachedCursor cached{shapeId, {}};
    cached.image.width = image->width;
    cached.image.height = image->height;
    cached.image.hotspot = {image->xhot, image->yhot};
    const size_t count = size_t(image->width) * image->height;
    cached.image.argb.resize(count);
    // Xlib hands the 32-bit pixels over in longs, 64 bits wide on x86-64.
    for (size_t i = 0; i < count; ++i) cached.image.argb[i] = uint32_t(image->pixels[i]);
    m_cursors.push_front(std::move(cached));
    if (m_cursors.size() > kMaxCursors) m_cursors.pop_back();
  } else {
    m_cursors.splice(m_cursors.begin(), m_cursors, it);
  }
  const CursorImage& shape = m_cursors.front().image;
  // A blank shape is how X clients hide the pointer.
  out.showing = std::any_of(shape.argb.begin(), shape.argb.end(), [](uint32_t p) { return (p >> 24) != 0; });
  out.pos = {image->x, image->y};
  out.shapeId = shapeId;
  XFree(image);
  return true;
}

bool CX11Desktop::GetCursorImage(uint32_t shapeId, CursorImage& out) {
  auto lock = m_query->Lock();
  auto it = std::find_if(m_cursors.begin(), m_cursors.end(), [&](const auto& c) { return c.shapeId == shapeId; });
  if (it == m_cursors.end() || it->image.argb.empty()) return false;
  out = it->image;
  return true;
}

WindowId CX11Desktop::DesktopWindow() { return WindowId(m_root); }

bool CX11Desktop::ReadCardinals(Window window, Atom property, Atom type, std::vector<unsigned long>& out) {
  out.clear();
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(m_query->Display(), window, property, 0, 1 << 16, False, type, &actualType,
                         &actualFormat, &count, &after, &data) != Success)
    return false;
  const bool ok = actualType == type && actualFormat == 32;
  if (ok) {
    // Format-32 data arrives as an array of longs, whatever their width.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return ok;
}

std::u16string CX11Desktop::ReadTitle(Window window) {
  ::Display* display = m_query->Display();
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::u16string title;
  // EWMH's UTF-8 name first; the ICCCM name (Latin-1 or UTF-8) otherwise.
  if (XGetWindowProperty(display, window, m_atoms[kNetWmName], 0, 1 << 14, False, m_atoms[kUtf8String],
                         &actualType, &actualFormat, &count, &after, &data) == Success &&
      actualType == m_atoms[kUtf8String] && actualFormat == 8 && data) {
    title = DecodeText(reinterpret_cast<const char*>(data));
  } else {
    XTextProperty name{};
    if (XGetWMName(display, window, &name) && name.value && name.format == 8) {
      const std::string text(reinterpret_cast<const char*>(name.value), name.nitems);
      title = DecodeText(text.c_str());
    }
    if (name.value) XFree(name.value);
  }
  if (data) XFree(data);
  return title;
}

std::vector<MonitorInfo> CX11Desktop::Monitors() {
  std::vector<MonitorInfo> out;
#ifdef WINLAYER_HAVE_XRANDR
  {
    auto lock = m_query->Lock();
    if (m_query->IsDead()) return out;
    if (m_bHaveRandr) {
      CX11ErrorTrap trap(*m_query);
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(m_query->Display(), m_root, True, &count);
      for (int i = 0; monitors && i < count; ++i) {
        MonitorInfo m;
        if (char* name = monitors[i].name ? XGetAtomName(m_query->Display(), monitors[i].name) : nullptr) {
          m.name = name;
          XFree(name);
        }
        if (m.name.empty()) m.name = "monitor-" + std::to_string(i);
        m.rect = RECT{monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
                      monitors[i].y + monitors[i].height};
        m.primary = monitors[i].primary != 0;
        out.push_back(std::move(m));
      }
      if (monitors) XRRFreeMonitors(monitors);
      if (trap.Failed(false)) out.clear();
      std::stable_partition(out.begin(), out.end(), [](const MonitorInfo& m) { return m.primary; });
    }
  }
#endif
  if (out.empty()) return DisplayBackend::Monitors();
  return out;
}

bool CX11Desktop::WindowManagerRunning() {
  if (m_nWmRunning >= 0) return m_nWmRunning == 1;
  // A stale check window left by a window manager that died names a window
  // that no longer exists, or one that doesn't point back at itself.
  CX11ErrorTrap trap(*m_query);
  std::vector<unsigned long> check, self;
  bool ok = ReadCardinals(m_root, m_atoms[kNetSupportingWmCheck], XA_WINDOW, check) && !check.empty();
  if (ok) {
    // Its destruction is how we learn that the manager went away.
    XSelectInput(m_query->Display(), Window(check[0]), kWindowEvents);
    ok = ReadCardinals(Window(check[0]), m_atoms[kNetSupportingWmCheck], XA_WINDOW, self) && !self.empty() &&
         self[0] == check[0];
  }
  ok = !trap.Failed(false) && ok;
  m_nWmRunning = ok ? 1 : 0;
  return ok;
}

bool CX11Desktop::IsManagedClient(Window window) {
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(m_query->Display(), window, m_atoms[kWmState], 0, 0, False,
                                        AnyPropertyType, &actualType, &actualFormat, &count, &after, &data);
  if (data) XFree(data);
  return status == Success && actualType != None;
}

Window CX11Desktop::FindClient(Window frame, int depth) {
  if (IsManagedClient(frame)) return frame;
  if (depth <= 0) return 0;
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(m_query->Display(), frame, &rootReturn, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = count; i-- > 0 && !found;) found = FindClient(children[i], depth - 1);
  if (children) XFree(children);
  return found;
}

std::vector<WindowId> CX11Desktop::TopLevelWindows() {
  auto lock = m_query->Lock();
  std::vector<WindowId> out;
  if (m_query->IsDead()) return out;
  Refresh();
  if (m_bTopLevelValid) return m_topLevel;
  const bool wm = WindowManagerRunning();
  CX11ErrorTrap trap(*m_query);
  std::vector<unsigned long> stacking;
  if (wm && ReadCardinals(m_root, m_atoms[kNetClientListStacking], XA_WINDOW, stacking)) {
    // Bottom to top in the property; the layer lists the topmost first.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
      if (*it) out.push_back(WindowId(*it));
    if (!trap.Failed(false)) {
      m_topLevel = out;
      m_bTopLevelValid = true;
    }
    return out;
  }
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(m_query->Display(), m_root, &rootReturn, &parent, &children, &count)) return out;
  for (unsigned i = count; i-- > 0;) {
    Window window = children[i];
    // Under a window manager without the EWMH list, the root's children are
    // frames: the handle is the client inside.
    if (wm) {
      CX11ErrorTrap inner(*m_query);
      const Window client = FindClient(window, 2);
      if (inner.Failed(false)) continue;  // the frame went away meanwhile
      if (client) window = client;
    }
    out.push_back(WindowId(window));
  }
  if (children) XFree(children);
  if (!trap.Failed(false)) {
    m_topLevel = out;
    m_bTopLevelValid = true;
  }
  return out;
}

bool CX11Desktop::IsMinimised(Window window) {
  std::vector<unsigned long> values;
  if (ReadCardinals(window, m_atoms[kWmState], m_atoms[kWmState], values) && !values.empty() &&
      values[0] == IconicState)
    return true;
  if (ReadCardinals(window, m_atoms[kNetWmState], XA_ATOM, values))
    return std::find(values.begin(), values.end(), m_atoms[kNetWmStateHidden]) != values.end();
  return false;
}

bool CX11Desktop::FrameRect(Window window, const XWindowAttributes& attrs, RECT& rect, bool& cacheable) {
  ::Display* display = m_query->Display();
  Window rootReturn = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return false;
  if (children) XFree(children);
  cacheable = parent == m_root;
  if (parent == m_root) {
    // A top-level window: its position is relative to the root already.
    const int border = attrs.border_width;
    rect = RECT{attrs.x, attrs.y, attrs.x + attrs.width + 2 * border, attrs.y + attrs.height + 2 * border};
    return true;
  }
  Window outer = window;
  XWindowAttributes outerAttrs = attrs;
  if (IsManagedClient(window)) {
    // A reparented client: its frame is the ancestor that is a child of the
    // root. The ancestors are watched before they are read, so no move of
    // theirs can slip past the cache.
    Window current = parent;
    for (int depth = 0; depth < kMaxTreeDepth; ++depth) {
      XSelectInput(display, current, kWindowEvents);
      if (!XQueryTree(display, current, &rootReturn, &parent, &children, &count)) return false;
      if (children) XFree(children);
      if (parent == m_root || parent == 0) break;
      current = parent;
    }
    outer = current;
    if (!XGetWindowAttributes(display, outer, &outerAttrs)) return false;
    cacheable = true;
  }
  int rootX = 0, rootY = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, outer, m_root, 0, 0, &rootX, &rootY, &child)) return false;
  const int border = outerAttrs.border_width;
  rect = RECT{rootX - border, rootY - border, rootX + outerAttrs.width + border, rootY + outerAttrs.height + border};
  return true;
}

bool CX11Desktop::GetWindowInfo(WindowId id, WindowInfo& out) {
  if (id == 0) return false;
  auto lock = m_query->Lock();
  if (m_query->IsDead()) return false;
  ::Display* display = m_query->Display();
  if (Window(id) == m_root) {
    out = WindowInfo{};
    out.rect = RECT{0, 0, m_mode.width, m_mode.height};
    out.visible = true;
    out.className = u"#32769";  // the desktop window's class
    return true;
  }
  const Window window = Window(id);
  Refresh();
  if (m_query->IsDead()) return false;
  if (auto it = m_infoCache.find(window); it != m_infoCache.end()) {
    out = it->second;
    return true;
  }
  CX11ErrorTrap trap(*m_query);
  // Watched before it is read: a change after this point arrives as an event.
  XSelectInput(display, window, kWindowEvents);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || trap.Failed(false)) return false;
  WindowInfo info;
  bool cacheable = false;
  if (!FrameRect(window, attrs, info.rect, cacheable)) return false;
  info.minimised = IsMinimised(window);
  // Windows keeps a minimised window visible; X unmaps it (ICCCM iconic state).
  info.visible = info.minimised || (attrs.map_state != IsUnmapped && attrs.c_class == InputOutput);
  std::vector<unsigned long> pid;
  if (ReadCardinals(window, m_atoms[kNetWmPid], XA_CARDINAL, pid) && !pid.empty()) {
    info.processId = DWORD(pid[0]);
  } else {
    info.processId = ClientProcessId(window, m_query->ResourceMask());
  }
  info.threadId = info.processId;  // a process's main thread has the process's id
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(display, window, &hint)) {
    info.className = DecodeText(hint.res_class);
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  info.title = ReadTitle(window);
  // A window destroyed halfway through leaves its answers incomplete; every
  // request above had a reply, so its error has arrived by now.
  if (trap.Failed(false)) return false;
  if (cacheable) m_infoCache[window] = info;
  out = std::move(info);
  return true;
}

bool CX11Desktop::SetForeground(WindowId id) {
  if (id == 0) return false;
  auto lock = m_query->Lock();
  if (m_query->IsDead() || Window(id) == m_root) return false;
  ::Display* display = m_query->Display();
  const bool wm = WindowManagerRunning();
  const Window window = Window(id);
  CX11ErrorTrap trap(*m_query);
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, window, &attrs) || trap.Failed(false)) return false;
  XRaiseWindow(display, window);
  if (wm) {
    // The window manager owns stacking and focus; ask it as a pager would.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = m_atoms[kNetActiveWindow];
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // source: pager, so that focus-stealing rules let it through
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else if (attrs.map_state == IsViewable) {
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  }
  return !trap.Failed(true);
}

std::shared_ptr<DisplayBackend> MakeX11Backend() {
  CX11Desktop::Options options;
  // For a server whose damage reports can't be trusted.
  const char* damage = std::getenv("RADIDIDO_X11_DAMAGE");
  options.allowDamage = !(damage && std::strcmp(damage, "off") == 0);
  return CX11Desktop::Open(options);
}

namespace {
const bool g_bRegistered = RegisterDisplayBackend("x11", &MakeX11Backend);
}  // namespace

}  // namespace winlayer::x11
