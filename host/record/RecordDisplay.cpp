/*
 * Picks the screen to record from the caller's choice and the environment, opens it, and installs
 * it as the display back-end behind a wrapper that counts frames. OpenRecordDisplay resolves a
 * name through ChosenDisplayName, opens Wayland, X or the built-in desktop, and fills the output
 * only on success. The wrapper and the damage trackers it hands out share one set of atomic
 * counters. The number of live trackers decides whether a frame is counted at its whole read or at
 * its look at the damage.
 */
#include "host/record/RecordDisplay.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/HostText.h"
#include "winlayer/wayland_control.h"

namespace host {

namespace {

// A tracker that counts each look at the damage as a frame.
class CCountingDamage final : public winlayer::ScreenDamage {
 public:
  CCountingDamage(std::unique_ptr<winlayer::ScreenDamage> inner, std::shared_ptr<CountingDisplay::Counts> counts)
      : m_inner(std::move(inner)), m_counts(std::move(counts)) {
    // Counted() switches its way of counting on this number, so it must rise and fall exactly with
    // the tracker's lifetime.
    m_counts->trackers.fetch_add(1);
  }
  ~CCountingDamage() override { m_counts->trackers.fetch_sub(1); }

  bool Take(std::vector<RECT>& out) override {
    // Counted before the inner call and whatever it returns, so a frame in which nothing changed
    // still counts.
    if (m_counts->bCounting.load()) m_counts->reads.fetch_add(1);
    return m_inner->Take(out);
  }

 private:
  std::unique_ptr<winlayer::ScreenDamage> m_inner;
  std::shared_ptr<CountingDisplay::Counts> m_counts;
};

}  // namespace

// Settles the count after a read. With no tracker, a successful whole read adds one. With a
// tracker, Take() has already added the frame, so success adds nothing and failure takes one back:
// two looks and one failed read leave 1.
void CountingDisplay::Counted(bool bOk, bool bWholeRead) {
  if (!m_counts->bCounting.load()) return;
  const bool bTracked = m_counts->trackers.load() > 0;
  if (bOk && bWholeRead && !bTracked) {
    m_counts->reads.fetch_add(1);
  } else if (!bOk && bTracked) {
    // The frame was counted at its look at the damage; a failed read ends it.
    uint64_t n = m_counts->reads.load();
    // A failed exchange reloads n, so the loop retries with the current count. Stopping at 0 keeps
    // the unsigned count from wrapping, for instance when counting was switched on between the
    // look and its failed read.
    while (n > 0 && !m_counts->reads.compare_exchange_weak(n, n - 1)) {
    }
  }
}

bool CountingDisplay::ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                                 bool includeLayered) {
  const bool bOk = m_inner->ReadPixels(x, y, width, height, dst, stride, includeLayered);
  Counted(bOk, true);
  return bOk;
}

bool CountingDisplay::ReadChangedPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                                        bool includeLayered) {
  const bool bOk = m_inner->ReadChangedPixels(x, y, width, height, dst, stride, includeLayered);
  Counted(bOk, false);
  return bOk;
}

std::unique_ptr<winlayer::ScreenDamage> CountingDisplay::TrackDamage() {
  std::unique_ptr<winlayer::ScreenDamage> inner = m_inner->TrackDamage();
  // Without an inner tracker none is wrapped, so the tracker count stays put and whole reads go on
  // being counted.
  if (!inner) return nullptr;
  return std::make_unique<CCountingDamage>(std::move(inner), m_counts);
}

const char kWaylandNoWindowList[] =
    "Wayland gives applications no window list: use --portal-window to pick a window in the portal's dialog";

std::string ChosenDisplayName(const DisplayChoice& choice) {
  std::string name = choice.name;
  // A virtual screen size alone implies the virtual display. It is tested before the environment,
  // so neither RADIDIDO_DISPLAY nor a Wayland session overrides it.
  if (name.empty() && !choice.virtualScreen.empty()) name = "virtual";
  if (name.empty()) {
    const char* env = std::getenv("RADIDIDO_DISPLAY");
    const std::string value = env ? env : "";
    // An unknown value in the variable is ignored, while an unknown choice.name is kept and
    // refused later by OpenRecordDisplay.
    if (value == "virtual" || value == "x11" || value == "wayland" || value == "auto") name = value;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty $DISPLAY counts as unset. With both variables set, "auto" stays "auto" and X is tried
  // first.
  if ((name.empty() || name == "auto") && (!display || !*display) && wayland && *wayland) return "wayland";
  return name;
}

std::string NoDisplayRefusal(const DisplayChoice& choice) {
  const char* display = std::getenv("DISPLAY");
  // A Wayland-only session already yields a name here, so only $DISPLAY is left to test.
  // OpenRecordDisplay doesn't make this check itself: with nothing named it opens the virtual
  // desktop.
  if (!ChosenDisplayName(choice).empty() || (display && *display)) return "";
  return "no display: $DISPLAY and $WAYLAND_DISPLAY are unset; use --display virtual for the built-in test desktop";
}

namespace {

bool OpenWayland(const DisplayChoice& choice, std::shared_ptr<winlayer::DisplayBackend>* pBackend,
                 std::string* pError) {
  if (choice.bNeedsWindowList) {
    *pError = std::string("a window id means nothing on Wayland: ") + kWaylandNoWindowList +
              " (masking other applications with --app-window is not possible there)";
    return false;
  }
  // Reached only when the caller's own choice was "wayland" or "auto", since an empty name with a
  // screen size becomes "virtual".
  if (!choice.virtualScreen.empty()) {
    *pError = "--virtual-screen needs the virtual display";
    return false;
  }
  winlayer::WaylandOptions options;
  options.window = choice.bPortalWindow;
  options.restoreTokenFile = choice.restoreTokenFile;
  options.capture = choice.waylandCapture;
  options.cursor = !choice.bHideCursor;
  std::string reason;
  *pBackend = winlayer::OpenWaylandDisplay(options, &reason);
  if (!*pBackend) {
    *pError = "cannot record the Wayland desktop: " + reason;
    return false;
  }
  return true;
}

}  // namespace

bool OpenRecordDisplay(const DisplayChoice& choice, OpenedDisplay* pOut, std::string* pError) {
  std::string name = ChosenDisplayName(choice);
  // Options that only Wayland honours are refused rather than silently dropped. If several are
  // set, the message names just one.
  if (name != "wayland" && (choice.bPortalWindow || !choice.restoreTokenFile.empty() || !choice.waylandCapture.empty())) {
    *pError = std::string(choice.bPortalWindow              ? "--portal-window"
                          : !choice.waylandCapture.empty() ? "--wayland-capture"
                                                            : "--restore-token") +
              " needs the Wayland display (--display wayland)";
    return false;
  }
  if (name == "wayland") {
    std::shared_ptr<winlayer::DisplayBackend> backend;
    if (!OpenWayland(choice, &backend, pError)) return false;
    pOut->display = std::make_shared<CountingDisplay>(backend);
    // The wrapper is installed, not the bare back-end, because reads that bypass it would not be
    // counted.
    winlayer::SetDisplayBackend(pOut->display);
    return true;
  }
  const char* display = std::getenv("DISPLAY");
  const bool bHaveDisplay = display && *display;
  // A $DISPLAY that is set names the screen the user means: recording the
  // built-in desktop instead would be a silent wrong answer.
  if (name.empty()) name = bHaveDisplay ? "x11" : "virtual";
  std::shared_ptr<winlayer::DisplayBackend> backend;
  if (name == "x11" || name == "auto") {
    if (bHaveDisplay) backend = winlayer::MakeDisplayBackend("x11");
    // Only "x11" fails here; "auto" carries on without a back-end and becomes "virtual" below.
    if (!backend && name == "x11") {
      *pError = bHaveDisplay ? std::string("cannot open the X display '") + display +
                                   "' named by $DISPLAY (--display virtual records the built-in desktop)"
                             : std::string("cannot reach the X server ($DISPLAY is not set)");
      return false;
    }
    name = backend ? "x11" : "virtual";
  }
  if (!backend) {
    // Only choice.name can bring an unknown name this far, as values from the environment were
    // filtered.
    if (!name.empty() && name != "virtual") {
      *pError = "unknown display '" + name + "' (virtual, x11, wayland or auto)";
      return false;
    }
    winlayer::DisplayMode mode;
    // These values stand when no --virtual-screen is given.
    mode.width = 1920;
    mode.height = 1080;
    mode.bitsPerPixel = 32;
    if (!choice.virtualScreen.empty() && !winlayer::ParseVirtualScreen(choice.virtualScreen.c_str(), mode)) {
      *pError = "bad --virtual-screen '" + choice.virtualScreen + "' (WxHxBITS, BITS 8, 16, 24 or 32)";
      return false;
    }
    auto desktop = std::make_shared<winlayer::VirtualDesktop>(mode.width, mode.height, mode.bitsPerPixel);
    desktop->AddDemoWindows(static_cast<DWORD>(getpid()));
    desktop->SetArrowCursor();
    // The pointer starts in the middle, at 960,540 for the default size.
    desktop->SetCursorPos(POINT{mode.width / 2, mode.height / 2});
    desktop->ShowCursor(true);
    desktop->SetAnimation(true);
    // The same object is also the back-end, so the caller can drive the desktop while it is being
    // recorded through the wrapper.
    pOut->desktop = desktop;
    backend = desktop;
  } else if (!choice.virtualScreen.empty()) {
    *pError = "--virtual-screen needs the virtual display";
    // An X back-end is open by now, but it has been neither installed nor handed to the caller.
    return false;
  }
  pOut->display = std::make_shared<CountingDisplay>(backend);
  winlayer::SetDisplayBackend(pOut->display);
  return true;
}

}  // namespace host
