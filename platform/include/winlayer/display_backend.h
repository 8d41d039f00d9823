// What the USER/GDI layer needs of a screen. One back-end is active at a time
// (the built-in virtual desktop or the real X server); every USER and GDI call
// of the layer goes through it.
//
// Coordinates. The mode is in physical pixels. Window rectangles, the cursor
// position and the virtual-screen metrics are in the coordinates that an
// unaware application sees: physical ÷ ScaleFactor(). With a factor of 1.0 the
// two are the same.
//
// Threads. Every method may be called from any thread at any time (the capture
// thread reads pixels while the host thread changes the desktop); an
// implementation guards its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "winlayer/wintypes.h"

namespace winlayer {

struct DisplayMode {
  int width = 0;          // physical pixels
  int height = 0;
  int bitsPerPixel = 32;  // 8, 16, 24 or 32
  int refreshHz = 60;
};

struct CursorState {
  bool showing = false;    // CURSOR_SHOWING
  POINT pos{0, 0};         // hotspot position, application coordinates
  uint32_t shapeId = 0;    // nonzero; a new value whenever the shape changes
};

// One cursor shape. Either an alpha image (argb non-empty) or a mask pair.
struct CursorImage {
  int width = 0;
  int height = 0;
  POINT hotspot{0, 0};
  // width*height pixels, top row first, 0xAARRGGBB with premultiplied colour.
  std::vector<uint32_t> argb;
  // Monochrome/colour mask cursor, width*height entries each, top row first:
  // andMask 1 keeps the screen pixel, 0 clears it; xorColor (0x00RRGGBB) is
  // then XORed in. Used when argb is empty.
  std::vector<uint8_t> andMask;
  std::vector<uint32_t> xorColor;
};

struct WindowInfo {
  RECT rect{0, 0, 0, 0};  // screen rectangle, application coordinates
  bool visible = false;
  bool minimised = false;
  DWORD processId = 0;
  DWORD threadId = 0;
  std::u16string className;
  std::u16string title;   // the window's caption, empty when it has none
};

// One monitor of the desktop, in application coordinates.
struct MonitorInfo {
  std::string name;       // the output's name ("DP-1"); the back-end's own where it has none
  RECT rect{0, 0, 0, 0};
  bool primary = false;
};

// What an interactive choice needs from its caller: `ready` once the pointer
// is taken (the user may act from then on), `cancelled` polled while waiting.
struct PickHooks {
  std::function<void()> ready;
  std::function<bool()> cancelled;
};

// Where the screen changed since the last look, for a caller that keeps a copy
// of it and re-reads only what changed. Made by DisplayBackend::TrackDamage;
// each tracker sees every change, whoever else tracks.
class ScreenDamage {
 public:
  virtual ~ScreenDamage() = default;
  // Replaces `out` by the physical screen rectangles that changed since the
  // previous call (the first call: since the tracker was made). A change
  // made before this call returns is either in `out` or in the next call's
  // answer; a read of the screen that follows this call sees all of them.
  // False when that isn't known (the back-end lost track or its connection):
  // everything counts as changed.
  virtual bool Take(std::vector<RECT>& out) = 0;
};

// Window ids are nonzero 32-bit values; 0 means none. An HWND is the id.
typedef uint32_t WindowId;

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;

  // Short name for diagnostics: "virtual", "x11".
  virtual const char* Name() const = 0;

  // The current display mode.
  virtual DisplayMode GetMode() = 0;

  // Copies the physical rectangle (x, y, width, height) of the screen into
  // dst as 32-bit pixels, bytes B, G, R, X, top row first, rows `stride` bytes
  // apart. The caller clips the rectangle to the mode, so it always lies
  // within the screen and is not empty. includeLayered: layered (translucent)
  // windows are part of the copy (CAPTUREBLT). False when the screen can't be
  // read; dst may then be partly written.
  virtual bool ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                          bool includeLayered) = 0;

  // The same for a changed part of a rectangle that was read before: the
  // back-end may read it through what it keeps for that larger read.
  virtual bool ReadChangedPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                                 bool includeLayered) {
    return ReadPixels(x, y, width, height, dst, stride, includeLayered);
  }

  // Cursor position, visibility and current shape id. False when unknown.
  virtual bool GetCursorState(CursorState& out) = 0;

  // The image of shape `shapeId`, as last reported by GetCursorState. False
  // when the shape is no longer known.
  virtual bool GetCursorImage(uint32_t shapeId, CursorImage& out) = 0;

  // The desktop (root) window's id.
  virtual WindowId DesktopWindow() = 0;

  // Top-level windows in Z-order, topmost first. The desktop is not listed.
  virtual std::vector<WindowId> TopLevelWindows() = 0;

  // Children of a window, topmost first; top-level windows have none unless
  // the back-end knows them. The desktop's children are TopLevelWindows().
  virtual std::vector<WindowId> ChildWindows(WindowId id) {
    (void)id;
    return {};
  }

  // Fills `out` for a live window (the desktop included). False when the id
  // names no window.
  virtual bool GetWindowInfo(WindowId id, WindowInfo& out) = 0;

  // Brings a window to the top and gives it the input focus. False when the
  // window doesn't exist or the request is refused.
  virtual bool SetForeground(WindowId id) = 0;

  // Physical pixels per application coordinate (1.0 when unscaled).
  virtual double ScaleFactor() { return 1.0; }

  // The virtual screen (all monitors) in application coordinates:
  // SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN, SM_CYVIRTUALSCREEN.
  // The default is the mode divided by the scale factor.
  virtual RECT VirtualScreen();

  // Monitors, the primary first. The default: one, the virtual screen, "screen".
  virtual std::vector<MonitorInfo> Monitors();

  // The screen went away for good (an X server that closed): every later
  // call fails, and a recording of it should end.
  virtual bool IsLost() { return false; }

  // A damage tracker over the whole screen; null when the back-end can't
  // tell what changed, which means every read is a full one.
  virtual std::unique_ptr<ScreenDamage> TrackDamage() { return nullptr; }

  // Lets the user click a window (PickWindow) or drag a rectangle (PickRegion,
  // application coordinates). False when the back-end can't, the user
  // cancelled or clicked no window.
  virtual bool PickWindow(WindowId& out, const PickHooks& hooks) {
    (void)out;
    (void)hooks;
    return false;
  }
  virtual bool PickRegion(RECT& out, const PickHooks& hooks) {
    (void)out;
    (void)hooks;
    return false;
  }
};

// Makes a back-end, or null when it can't run here (e.g. no X server).
typedef std::function<std::shared_ptr<DisplayBackend>()> DisplayBackendFactory;

// Registers a named back-end factory; a back-end in the layer calls it from a
// namespace-scope initialiser:
//   static const bool registered = winlayer::RegisterDisplayBackend("x11", &MakeX11);
// Returns true. A second registration of a name replaces the first.
bool RegisterDisplayBackend(const char* name, DisplayBackendFactory factory);

// Makes the named back-end through its factory ("virtual" always succeeds);
// null when the name is unknown or its factory declines.
std::shared_ptr<DisplayBackend> MakeDisplayBackend(const char* name);

// The active back-end; never null. Chosen at first use from RADIDIDO_DISPLAY
// (see display_control.h) unless SetDisplayBackend installed one.
std::shared_ptr<DisplayBackend> ActiveDisplayBackend();

}  // namespace winlayer
