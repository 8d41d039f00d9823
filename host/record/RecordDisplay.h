// The screen that `radidido record` records: the chosen display back-end,
// wrapped so that the host sees every screen read the capture makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "winlayer/display_control.h"

namespace host {

// Forwards every call to the wrapped back-end and counts the frames the
// capture reads while counting is on: without damage tracking one whole read
// each, with it one look at the damage each (a frame then reads only parts,
// or nothing), less the frames whose read failed.
class CountingDisplay final : public winlayer::DisplayBackend {
 public:
  explicit CountingDisplay(std::shared_ptr<winlayer::DisplayBackend> inner)
      : m_inner(std::move(inner)), m_counts(std::make_shared<Counts>()) {}

  void SetCounting(bool bCounting) { m_counts->bCounting.store(bCounting); }
  uint64_t Reads() const { return m_counts->reads.load(); }
  winlayer::DisplayBackend& Inner() { return *m_inner; }

  const char* Name() const override { return m_inner->Name(); }
  winlayer::DisplayMode GetMode() override { return m_inner->GetMode(); }
  bool ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride, bool includeLayered) override;
  bool ReadChangedPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                         bool includeLayered) override;
  std::unique_ptr<winlayer::ScreenDamage> TrackDamage() override;
  bool GetCursorState(winlayer::CursorState& out) override { return m_inner->GetCursorState(out); }
  bool GetCursorImage(uint32_t shapeId, winlayer::CursorImage& out) override {
    return m_inner->GetCursorImage(shapeId, out);
  }
  winlayer::WindowId DesktopWindow() override { return m_inner->DesktopWindow(); }
  std::vector<winlayer::WindowId> TopLevelWindows() override { return m_inner->TopLevelWindows(); }
  std::vector<winlayer::WindowId> ChildWindows(winlayer::WindowId id) override { return m_inner->ChildWindows(id); }
  bool GetWindowInfo(winlayer::WindowId id, winlayer::WindowInfo& out) override {
    return m_inner->GetWindowInfo(id, out);
  }
  bool SetForeground(winlayer::WindowId id) override { return m_inner->SetForeground(id); }
  double ScaleFactor() override { return m_inner->ScaleFactor(); }
  RECT VirtualScreen() override { return m_inner->VirtualScreen(); }
  std::vector<winlayer::MonitorInfo> Monitors() override { return m_inner->Monitors(); }
  bool IsLost() override { return m_inner->IsLost(); }
  bool PickWindow(winlayer::WindowId& out, const winlayer::PickHooks& hooks) override {
    return m_inner->PickWindow(out, hooks);
  }
  bool PickRegion(RECT& out, const winlayer::PickHooks& hooks) override { return m_inner->PickRegion(out, hooks); }

  // Shared with the damage trackers, which may outlive the display.
  struct Counts {
    std::atomic<bool> bCounting{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<int> trackers{0};
  };

 private:
  void Counted(bool bOk, bool bWholeRead);

  std::shared_ptr<winlayer::DisplayBackend> m_inner;
  std::shared_ptr<Counts> m_counts;
};

struct DisplayChoice {
  std::string name;          // "virtual", "x11", "wayland", "auto" or "" for the default
  std::string virtualScreen; // WxHxBITS, or "" for the default
  // Wayland: a window picked in the portal's dialog instead of a monitor, and
  // the file that keeps the portal's permission for the next recording.
  bool bPortalWindow = false;
  std::string restoreTokenFile;
  std::string waylandCapture;  // "portal" or "screencopy" forces one; "" screencopy where offered
  bool bNeedsWindowList = false;  // --window or --app-window name a window by id
  bool bHideCursor = false;       // --cursor off: a Wayland portal is asked not to draw it in
};

// The display the choice and the environment pick: "virtual", "x11",
// "wayland", "auto" or "" for the default; $WAYLAND_DISPLAY without $DISPLAY
// makes the default and auto wayland.
std::string ChosenDisplayName(const DisplayChoice& choice);

// Why nothing can be recorded when nothing names a display (no choice, no
// RADIDIDO_DISPLAY, neither $DISPLAY nor $WAYLAND_DISPLAY: ssh, cron): the
// built-in test desktop is recorded only when asked for. "" when one is named.
std::string NoDisplayRefusal(const DisplayChoice& choice);

// What --list-windows says on Wayland, which gives applications no window list.
extern const char kWaylandNoWindowList[];

struct OpenedDisplay {
  std::shared_ptr<CountingDisplay> display;              // installed for every USER/GDI call
  std::shared_ptr<winlayer::VirtualDesktop> desktop;     // set on the virtual desktop
};

// Chooses, configures and installs the display. The default (or
// RADIDIDO_DISPLAY) is the X server of $DISPLAY, which must open, and an
// animated virtual desktop only when $DISPLAY is unset; "auto" falls back to
// the virtual desktop when the X server can't be reached. False with a
// one-line reason.
bool OpenRecordDisplay(const DisplayChoice& choice, OpenedDisplay* pOut, std::string* pError);

}  // namespace host
