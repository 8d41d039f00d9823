// The built-in virtual desktop: a deterministic screen for hosts without an X
// server and for tests that need to know every pixel.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gdi/PixelDepth.h"
#include "winlayer/display_control.h"

namespace winlayer {

namespace {

constexpr WindowId kDesktopId = 0x00010010;
constexpr WindowId kFirstWindowId = 0x00020002;

// Swaps red and blue: a COLORREF holds red in its low byte, while pixels here hold blue there.
// RGB(220, 90, 60) is 0x003C5ADC and comes out as 0x00DC5A3C.
uint32_t ColourToRgb(COLORREF c) {
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

// The bounds are inclusive. The constructor replaces a failing mode with a default, while SetMode
// refuses it and keeps the current one.
bool ValidMode(int w, int h, int bits) {
  return w >= 1 && h >= 1 && w <= 16384 && h <= 16384 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

struct Win {
  VirtualWindow w;
  // Kept here rather than in VirtualWindow, so callers of CreateWindow cannot set it. Both zero
  // means Advance leaves the window where it is.
  int vx = 0, vy = 0;  // drift per animation frame
};

// The classic arrow, 12 x 19: B black, W white, '.' transparent.
const char* const kArrow[] = {
    "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......",
    "BWWWWB......", "BWWWWWB.....", "BWWWWWWB....", "BWWWWWWWB...", "BWWWWWWWWB..",
    "BWWWWWWWWWB.", "BWWWWWWBBBBB", "BWWWBWWB....", "BWWBBWWB....", "BWB..BWWB...",
    "BB...BWWB...", "B.....BWWB..", "......BWWB..", ".......BB...",
};

}  // namespace

// The methods of State take no lock, so the caller must already hold the mutex. The mode is in
// physical pixels; window rectangles and the cursor position are in application coordinates, which
// scale turns into physical ones.
struct VirtualDesktop::State {
  std::mutex mutex;
  DisplayMode mode;
  // Already in 0x00RRGGBB order, unlike a window's colour, which stays a COLORREF until Compose
  // converts it.
  uint32_t background = 0x00305080;
  double scale = 1.0;
  std::map<WindowId, Win> windows;
  // Must list exactly the ids that are keys of windows. Compose looks them up with operator[],
  // which would insert a default window for a stale id.
  std::vector<WindowId> zorder;  // topmost first
  WindowId nextId = kFirstWindowId;
  WindowId foreground = 0;
  bool refuseForeground = false;
  POINT cursorPos{0, 0};
  bool cursorShowing = true;
  bool cursorUnavailable = false;
  uint32_t cursorShape = 0;
  uint32_t nextShape = 1;
  std::map<uint32_t, CursorImage> shapes;
  bool animation = false;
  uint64_t frame = 0;

  Win* Find(HWND hwnd) {
    auto it = windows.find(static_cast<WindowId>(reinterpret_cast<uintptr_t>(hwnd)));
    return it == windows.end() ? nullptr : &it->second;
  }

  // Physical rectangle of a window (application coordinates times the scale,
  // truncated as the capture code does).
  RECT Physical(const RECT& rc) const {
    // Each edge is scaled by itself, so windows that share an edge still meet exactly. At scale
    // 1.5 a left edge of 101 becomes 151.
    return RECT{static_cast<LONG>(rc.left * scale), static_cast<LONG>(rc.top * scale),
                static_cast<LONG>(rc.right * scale), static_cast<LONG>(rc.bottom * scale)};
  }

  // Draws 8 x 8 blocks whose shade shifts with the frame and repeats after 64 frames. The
  // multiplication copies v, 0 to 63, into the three colour bytes, and the XOR then alters their
  // low six bits. With dx 20, dy 9 and frame 5, v is (2 ^ 1) + 5 = 8, so rgb is XORed with
  // 0x080808.
  static uint32_t PatternPixel(uint32_t rgb, int dx, int dy, uint64_t frame) {
    uint32_t v = static_cast<uint32_t>(((dx >> 3) ^ (dy >> 3)) + frame) & 0x3F;
    return rgb ^ (v * 0x010101u);
  }

  // Composes rows [y, y+h) x columns [x, x+w) into dst (caller has clipped).
  void Compose(int x, int y, int w, int h, uint8_t* dst, size_t stride, bool layered) {
    struct Span {
      RECT rc;
      uint32_t rgb;
      bool patterned;
    };
    // The first 64 visible windows stay on the stack, so an ordinary read allocates nothing for
    // the list. The 65th moves them all to the vector.
    Span spans[64];
    std::vector<Span> many;
    Span* list = spans;
    size_t count = 0;
    // Bottom window first so upper windows overwrite it.
    for (auto it = zorder.rbegin(); it != zorder.rend(); ++it) {
      const Win& win = windows[*it];
      if (!win.w.visible || win.w.minimised || (win.w.layered && !layered)) continue;
      RECT rc = Physical(win.w.rect);
      // Right and bottom edges are exclusive, so a window that merely touches the requested area
      // is dropped.
      if (rc.right <= x || rc.left >= x + w || rc.bottom <= y || rc.top >= y + h) continue;
      Span s{rc, ColourToRgb(win.w.colour), win.w.patterned};
      if (count < 64 && list == spans) {
        spans[count++] = s;
      } else {
        if (list == spans) many.assign(spans, spans + count);
        many.push_back(s);
        // Fetched again after each push_back, because growing the vector can move its storage.
        list = many.data();
        ++count;
      }
    }
    for (int row = 0; row < h; ++row) {
      uint32_t* out = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(row) * stride);
      FillPixels(out, static_cast<size_t>(w), background);
      int sy = y + row;
      for (size_t i = 0; i < count; ++i) {
        const Span& s = list[i];
        if (sy < s.rc.top || sy >= s.rc.bottom) continue;
        // Clips the span to the requested columns; out starts at column x, hence the l - x below.
        int l = std::max<int>(s.rc.left, x), r = std::min<int>(s.rc.right, x + w);
        if (!s.patterned) {
          FillPixels(out + (l - x), static_cast<size_t>(r - l), s.rgb);
        } else {
          // Offsets are taken from the window's own corner, not from the requested area, so the
          // pattern moves with the window and a partial read matches the same part of a full one.
          for (int sx = l; sx < r; ++sx) out[sx - x] = PatternPixel(s.rgb, sx - s.rc.left, sy - s.rc.top, frame);
        }
      }
      // Runs once the row is finished, because the windows are painted in full colour and may
      // overwrite each other until then.
      ReduceRun(out, static_cast<size_t>(w), mode.bitsPerPixel);
    }
  }

  // One animation step, driven by reads and not by a clock, so the same sequence of calls gives
  // the same pictures.
  void Advance() {
    ++frame;
    // Window rectangles are unscaled, so the limits are too: a 1920 pixel mode at scale 1.5 gives
    // maxX 1280.
    LONG maxX = static_cast<LONG>(mode.width / scale), maxY = static_cast<LONG>(mode.height / scale);
    for (auto& [id, win] : windows) {
      if (!win.vx && !win.vy) continue;
      RECT& rc = win.w.rect;
      LONG cw = rc.right - rc.left, ch = rc.bottom - rc.top;
      // The direction flips before the step that would cross an edge. With maxX 1920, right 1919
      // and vx 3, the next edge would be 1922, so vx becomes -3 and right moves to 1916.
      if (rc.left + win.vx < 0 || rc.right + win.vx > maxX) win.vx = -win.vx;
      if (rc.top + win.vy < 0 || rc.bottom + win.vy > maxY) win.vy = -win.vy;
      rc.left += win.vx;
      rc.top += win.vy;
      rc.right = rc.left + cw;
      rc.bottom = rc.top + ch;
    }
    // The cursor circles the screen's centre.
    static const int kPath[16][2] = {{40, 0},   {37, 15},   {28, 28},  {15, 37},  {0, 40},    {-15, 37},
                                     {-28, 28}, {-37, 15},  {-40, 0},  {-37, -15}, {-28, -28}, {-15, -37},
                                     {0, -40},  {15, -37},  {28, -28}, {37, -15}};
    // The path has radius 40 and takes 16 frames per turn. While animation runs, this replaces any
    // position given to SetCursorPos.
    const int* p = kPath[frame % 16];
    cursorPos = POINT{maxX / 2 + p[0], maxY / 2 + p[1]};
  }

  uint32_t AddShape(const CursorImage& image) {
    uint32_t id = nextShape++;
    // Skips 0 on wrap-around, since 0 is the value cursorShape has before any shape is added.
    if (nextShape == 0) nextShape = 1;
    shapes[id] = image;
    cursorShape = id;
    return id;
  }
};

VirtualDesktop::VirtualDesktop(int width, int height, int bitsPerPixel) : m_state(std::make_unique<State>()) {
  if (!ValidMode(width, height, bitsPerPixel)) {
    width = 1920;
    height = 1080;
    bitsPerPixel = 32;
  }
  m_state->mode.width = width;
  m_state->mode.height = height;
  m_state->mode.bitsPerPixel = bitsPerPixel;
  m_state->mode.refreshHz = 60;
  m_state->cursorPos = POINT{width / 2, height / 2};
  // Takes the mutex itself, so it must not be called with the lock held.
  SetArrowCursor();
}

VirtualDesktop::~VirtualDesktop() = default;

DisplayMode VirtualDesktop::GetMode() {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return m_state->mode;
}

bool VirtualDesktop::ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                                bool includeLayered) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  if (!dst || width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > s.mode.width ||
      y + height > s.mode.height || stride < static_cast<size_t>(width) * 4)
    return false;
  // Stepping comes after the argument checks, so a rejected read does not use up a frame. It comes
  // before composing, so the caller sees the new positions.
  if (s.animation) s.Advance();
  s.Compose(x, y, width, height, dst, stride, includeLayered);
  return true;
}

// Does not advance the animation, so a test can check pixels against the last ReadPixels. A point
// off the screen returns 0, which is also the value of black.
uint32_t VirtualDesktop::ComposedPixel(int x, int y, bool includeLayered) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  if (x < 0 || y < 0 || x >= s.mode.width || y >= s.mode.height) return 0;
  uint32_t px = 0;
  s.Compose(x, y, 1, 1, reinterpret_cast<uint8_t*>(&px), 4, includeLayered);
  return px;
}

bool VirtualDesktop::GetCursorState(CursorState& out) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  if (m_state->cursorUnavailable) return false;
  out.showing = m_state->cursorShowing;
  out.pos = m_state->cursorPos;
  out.shapeId = m_state->cursorShape;
  return true;
}

// Shapes stay in the map after a newer one is set, so an id from an earlier GetCursorState still
// finds its image.
bool VirtualDesktop::GetCursorImage(uint32_t shapeId, CursorImage& out) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  auto it = m_state->shapes.find(shapeId);
  if (it == m_state->shapes.end()) return false;
  out = it->second;
  return true;
}

WindowId VirtualDesktop::DesktopWindow() { return kDesktopId; }

std::vector<WindowId> VirtualDesktop::TopLevelWindows() {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return m_state->zorder;
}

bool VirtualDesktop::GetWindowInfo(WindowId id, WindowInfo& out) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  // The desktop has no entry in windows, so its details are made up here. Calls that look up the
  // map, such as SetForeground, fail for this id.
  if (id == kDesktopId) {
    out.rect = RECT{0, 0, static_cast<LONG>(s.mode.width / s.scale), static_cast<LONG>(s.mode.height / s.scale)};
    out.visible = true;
    out.minimised = false;
    out.processId = 0;
    out.threadId = 0;
    out.className = u"#32769";
    out.title.clear();
    return true;
  }
  auto it = s.windows.find(id);
  if (it == s.windows.end()) return false;
  const VirtualWindow& w = it->second.w;
  out.rect = w.rect;
  out.visible = w.visible;
  out.minimised = w.minimised;
  out.processId = w.processId;
  out.threadId = w.threadId;
  out.className = w.className;
  out.title = w.title;
  return true;
}

bool VirtualDesktop::SetForeground(WindowId id) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  // Checked before anything changes, so a refused call leaves both the stacking order and the
  // foreground window as they were.
  if (s.refuseForeground || !s.windows.count(id)) return false;
  s.zorder.erase(std::remove(s.zorder.begin(), s.zorder.end(), id), s.zorder.end());
  s.zorder.insert(s.zorder.begin(), id);
  s.foreground = id;
  return true;
}

double VirtualDesktop::ScaleFactor() {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return m_state->scale;
}

RECT VirtualDesktop::VirtualScreen() {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return RECT{0, 0, static_cast<LONG>(m_state->mode.width / m_state->scale),
              static_cast<LONG>(m_state->mode.height / m_state->scale)};
}

// Windows, cursor position and refresh rate are left alone, so a smaller mode can leave windows
// partly or wholly outside the screen.
bool VirtualDesktop::SetMode(int width, int height, int bitsPerPixel) {
  if (!ValidMode(width, height, bitsPerPixel)) return false;
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->mode.width = width;
  m_state->mode.height = height;
  m_state->mode.bitsPerPixel = bitsPerPixel;
  return true;
}

void VirtualDesktop::SetRefreshRate(int hz) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->mode.refreshHz = hz;
}

void VirtualDesktop::SetBackground(COLORREF colour) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->background = ColourToRgb(colour);
}

bool VirtualDesktop::SetScaleFactor(double factor) {
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(factor >= 0.25 && factor <= 8.0)) return false;
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->scale = factor;
  return true;
}

// The new window goes on top but does not become the foreground window; that takes a SetForeground
// call.
HWND VirtualDesktop::CreateWindow(const VirtualWindow& window) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  WindowId id = s.nextId;
  s.nextId += 2;
  Win win;
  win.w = window;
  s.windows[id] = win;
  s.zorder.insert(s.zorder.begin(), id);
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(id));
}

bool VirtualDesktop::DestroyWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(hwnd));
  if (!s.windows.erase(id)) return false;
  s.zorder.erase(std::remove(s.zorder.begin(), s.zorder.end(), id), s.zorder.end());
  // The foreground is cleared to 0 and not passed on to the next window in the order.
  if (s.foreground == id) s.foreground = 0;
  return true;
}

bool VirtualDesktop::MoveWindow(HWND hwnd, const RECT& rect) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  Win* w = m_state->Find(hwnd);
  if (!w) return false;
  w->w.rect = rect;
  return true;
}

bool VirtualDesktop::ShowWindow(HWND hwnd, bool visible) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  Win* w = m_state->Find(hwnd);
  if (!w) return false;
  w->w.visible = visible;
  return true;
}

bool VirtualDesktop::MinimiseWindow(HWND hwnd, bool minimised) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  Win* w = m_state->Find(hwnd);
  if (!w) return false;
  w->w.minimised = minimised;
  return true;
}

bool VirtualDesktop::SetWindowColour(HWND hwnd, COLORREF colour, bool patterned) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  Win* w = m_state->Find(hwnd);
  if (!w) return false;
  w->w.colour = colour;
  w->w.patterned = patterned;
  return true;
}

// Changes the stacking order but not the foreground window, and so works even while
// RefuseForeground is in effect.
bool VirtualDesktop::RaiseWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(hwnd));
  if (!s.windows.count(id)) return false;
  s.zorder.erase(std::remove(s.zorder.begin(), s.zorder.end(), id), s.zorder.end());
  s.zorder.insert(s.zorder.begin(), id);
  return true;
}

bool VirtualDesktop::LowerWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  State& s = *m_state;
  WindowId id = static_cast<WindowId>(reinterpret_cast<uintptr_t>(hwnd));
  if (!s.windows.count(id)) return false;
  s.zorder.erase(std::remove(s.zorder.begin(), s.zorder.end(), id), s.zorder.end());
  s.zorder.push_back(id);
  return true;
}

HWND VirtualDesktop::ForegroundWindow() {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(m_state->foreground));
}

void VirtualDesktop::RefuseForeground(bool refuse) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->refuseForeground = refuse;
}

bool VirtualDesktop::GetWindow(HWND hwnd, VirtualWindow& out) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  Win* w = m_state->Find(hwnd);
  if (!w) return false;
  out = w->w;
  return true;
}

void VirtualDesktop::SetCursorPos(POINT pos) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->cursorPos = pos;
}

void VirtualDesktop::ShowCursor(bool showing) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->cursorShowing = showing;
}

uint32_t VirtualDesktop::SetCursorShape(const CursorImage& image) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return m_state->AddShape(image);
}

// Builds the image from kArrow before locking. Transparent cells become 0, with zero alpha, and
// the others are opaque. Each call registers a new shape id, even though the picture is the same.
uint32_t VirtualDesktop::SetArrowCursor() {
  CursorImage img;
  img.width = 12;
  img.height = 19;
  img.hotspot = POINT{0, 0};
  img.argb.resize(12 * 19);
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 12; ++x) {
      char c = kArrow[y][x];
      img.argb[y * 12 + x] = c == 'B' ? 0xFF000000u : c == 'W' ? 0xFFFFFFFFu : 0u;
    }
  std::lock_guard<std::mutex> g(m_state->mutex);
  return m_state->AddShape(img);
}

uint32_t VirtualDesktop::CurrentCursorShape() {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return m_state->cursorShape;
}

void VirtualDesktop::SetCursorUnavailable(bool unavailable) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->cursorUnavailable = unavailable;
}

// Switching off freezes the windows, the cursor and the frame count where they are; switching on
// again carries on from there.
void VirtualDesktop::SetAnimation(bool on) {
  std::lock_guard<std::mutex> g(m_state->mutex);
  m_state->animation = on;
}

// Holds no lock across the whole body, because GetMode, ScaleFactor and CreateWindow each take the
// mutex, which is not recursive. The windows are stacked in table order, the last on top, and a
// second call adds another set.
void VirtualDesktop::AddDemoWindows(DWORD processId) {
  DisplayMode mode = GetMode();
  double scale = ScaleFactor();
  LONG w = static_cast<LONG>(mode.width / scale), h = static_cast<LONG>(mode.height / scale);
  struct Demo {
    int l, t, r, b;  // in 1/16ths of the screen
    COLORREF colour;
    int vx, vy;
    const char16_t* cls;
    const char16_t* title;
  };
  static const Demo demos[] = {
      {1, 1, 7, 6, RGB(220, 90, 60), 3, 2, u"DemoEditor", u"notes.txt - Editor"},
      {6, 4, 12, 11, RGB(60, 170, 90), -2, 3, u"DemoViewer", u"Photo Viewer"},
      {9, 9, 15, 15, RGB(230, 200, 70), 2, -2, u"DemoPlayer", u"Player"},
  };
  for (const Demo& d : demos) {
    VirtualWindow vw;
    // Multiplies before dividing to lose less to rounding. On a 1920 x 1080 screen at scale 1 the
    // first window is 120, 67, 840, 405.
    vw.rect = RECT{w * d.l / 16, h * d.t / 16, w * d.r / 16, h * d.b / 16};
    vw.processId = processId;
    vw.threadId = processId + 1;
    vw.className = d.cls;
    vw.title = d.title;
    vw.colour = d.colour;
    vw.patterned = true;
    HWND hwnd = CreateWindow(vw);
    std::lock_guard<std::mutex> g(m_state->mutex);
    // The lock was free between CreateWindow and here, so another thread may have destroyed the
    // window; the lookup covers that.
    if (Win* win = m_state->Find(hwnd)) {
      win->vx = d.vx;
      win->vy = d.vy;
    }
  }
}

uint64_t VirtualDesktop::AnimationFrame() {
  std::lock_guard<std::mutex> g(m_state->mutex);
  return m_state->frame;
}

}  // namespace winlayer
