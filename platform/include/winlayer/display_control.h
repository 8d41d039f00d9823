// Control face of the display: which back-end the USER/GDI calls use, and the
// built-in virtual desktop that tests and the host configure.
//
// Settings read at first use of the display (when no back-end was installed):
//   RADIDIDO_DISPLAY=virtual|x11|auto   default auto: X11 when $DISPLAY is
//                                       reachable, the virtual desktop otherwise
//   RADIDIDO_VIRTUAL_SCREEN=WxHxBITS    virtual desktop mode, default 1920x1080x32
//                                       (BITS 8, 16, 24 or 32)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "winlayer/display_backend.h"
#include "winlayer/wintypes.h"

namespace winlayer {

class VirtualDesktop;

// Installs a back-end for every USER/GDI call; null drops the current one so
// the next use chooses again from the settings.
void SetDisplayBackend(std::shared_ptr<DisplayBackend> backend);

// The active back-end (chosen from the settings if none is installed yet).
std::shared_ptr<DisplayBackend> GetDisplayBackend();

// Chooses by name: "virtual", "x11" or "auto". False (nothing changed) when
// the name is unknown or that back-end can't run here.
bool SelectDisplayBackend(const char* name);

// Installs a fresh virtual desktop of this mode and returns it.
std::shared_ptr<VirtualDesktop> UseVirtualDesktop(int width = 1920, int height = 1080,
                                                  int bitsPerPixel = 32);

// The active back-end when it is a virtual desktop, else null.
std::shared_ptr<VirtualDesktop> GetVirtualDesktop();

// Parses "WxHxBITS" (e.g. "1280x720x16"); false when malformed or out of range.
bool ParseVirtualScreen(const char* text, DisplayMode& mode);

// A window of the virtual desktop.
struct VirtualWindow {
  RECT rect{0, 0, 0, 0};    // application coordinates
  DWORD processId = 0;
  DWORD threadId = 0;
  std::u16string className = u"VirtualWindow";
  std::u16string title;
  bool visible = true;
  bool minimised = false;
  bool layered = false;      // shown by BitBlt only with CAPTUREBLT
  COLORREF colour = RGB(200, 200, 200);
  bool patterned = false;    // a deterministic pattern over the colour
};

// The built-in desktop: a background, windows in Z-order, a cursor, a scale
// factor. Content is deterministic: a solid background and windows filled with
// their colour (or its pattern), drawn bottom window first. In animation mode
// every screen read advances one frame: windows drift and patterns shift.
class VirtualDesktop : public DisplayBackend {
 public:
  VirtualDesktop(int width, int height, int bitsPerPixel);
  ~VirtualDesktop() override;

  // DisplayBackend
  const char* Name() const override { return "virtual"; }
  DisplayMode GetMode() override;
  bool ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                  bool includeLayered) override;
  bool GetCursorState(CursorState& out) override;
  bool GetCursorImage(uint32_t shapeId, CursorImage& out) override;
  WindowId DesktopWindow() override;
  std::vector<WindowId> TopLevelWindows() override;
  bool GetWindowInfo(WindowId id, WindowInfo& out) override;
  bool SetForeground(WindowId id) override;
  double ScaleFactor() override;
  RECT VirtualScreen() override;

  // Mode: false (unchanged) unless width, height are 1..16384 and bits 8/16/24/32.
  bool SetMode(int width, int height, int bitsPerPixel);
  void SetRefreshRate(int hz);
  void SetBackground(COLORREF colour);
  // Physical pixels per application coordinate; false unless 0.25..8.
  bool SetScaleFactor(double factor);

  // Windows. A new window goes on top. Calls on a dead handle return false.
  HWND CreateWindow(const VirtualWindow& window);
  bool DestroyWindow(HWND hwnd);
  bool MoveWindow(HWND hwnd, const RECT& rect);
  bool ShowWindow(HWND hwnd, bool visible);
  bool MinimiseWindow(HWND hwnd, bool minimised);
  bool SetWindowColour(HWND hwnd, COLORREF colour, bool patterned);
  bool RaiseWindow(HWND hwnd);   // to the top of the Z-order
  bool LowerWindow(HWND hwnd);   // to the bottom
  HWND ForegroundWindow();
  void RefuseForeground(bool refuse);  // SetForegroundWindow then fails
  bool GetWindow(HWND hwnd, VirtualWindow& out);

  // Cursor.
  void SetCursorPos(POINT pos);
  void ShowCursor(bool showing);
  // Installs a new shape (a new shape id) and makes it current.
  uint32_t SetCursorShape(const CursorImage& image);
  // The built-in arrow shape (alpha, 12 x 19, hotspot 0,0).
  uint32_t SetArrowCursor();
  uint32_t CurrentCursorShape();
  // Cursor information is unavailable (GetCursorInfo fails) while set.
  void SetCursorUnavailable(bool unavailable);

  // Animation: windows drift, patterns and background shift with each read.
  void SetAnimation(bool on);
  // Adds a few patterned windows of process `processId` (for demos and hosts).
  void AddDemoWindows(DWORD processId);
  // Frames advanced so far by reads in animation mode.
  uint64_t AnimationFrame();

  // What a screen read returns for one physical pixel, 0x00RRGGBB, reduced
  // to the mode's depth (the cursor is never part of it).
  uint32_t ComposedPixel(int x, int y, bool includeLayered);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace winlayer
