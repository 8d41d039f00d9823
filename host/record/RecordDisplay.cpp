#include "host/record/RecordDisplay.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/HostText.h"
#include "winlayer/wayland_control.h"

namespace host {

bool CountingDisplay::ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                                 bool includeLayered) {
  const bool bOk = m_inner->ReadPixels(x, y, width, height, dst, stride, includeLayered);
  if (bOk && m_bCounting.load()) m_reads.fetch_add(1);
  return bOk;
}

const char kWaylandNoWindowList[] =
    "Wayland gives applications no window list: use --portal-window to pick a window in the portal's dialog";

std::string ChosenDisplayName(const DisplayChoice& choice) {
  if (!choice.name.empty()) return choice.name;
  if (!choice.virtualScreen.empty()) return "virtual";
  const char* env = std::getenv("RADIDIDO_DISPLAY");
  if (env && (std::string(env) == "virtual" || std::string(env) == "x11" || std::string(env) == "wayland")) return env;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && wayland && *wayland) return "wayland";
  return "";
}

namespace {

bool OpenWayland(const DisplayChoice& choice, std::shared_ptr<winlayer::DisplayBackend>* pBackend,
                 std::string* pError) {
  if (choice.bNeedsWindowList) {
    *pError = std::string("a window id means nothing on Wayland: ") + kWaylandNoWindowList +
              " (masking other applications with --app-window is not possible there)";
    return false;
  }
  if (!choice.virtualScreen.empty()) {
    *pError = "--virtual-screen needs the virtual display";
    return false;
  }
  winlayer::WaylandOptions options;
  options.window = choice.bPortalWindow;
  options.restoreTokenFile = choice.restoreTokenFile;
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
  if (name != "wayland" && (choice.bPortalWindow || !choice.restoreTokenFile.empty())) {
    *pError = std::string(choice.bPortalWindow ? "--portal-window" : "--restore-token") +
              " needs the Wayland display (--display wayland)";
    return false;
  }
  if (name == "wayland") {
    std::shared_ptr<winlayer::DisplayBackend> backend;
    if (!OpenWayland(choice, &backend, pError)) return false;
    pOut->display = std::make_shared<CountingDisplay>(backend);
    winlayer::SetDisplayBackend(pOut->display);
    return true;
  }
  std::shared_ptr<winlayer::DisplayBackend> backend;
  if (name.empty() || name == "x11") {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) backend = winlayer::MakeDisplayBackend("x11");
    if (!backend && name == "x11") {
      *pError = std::string("cannot reach the X server") +
                (display && *display ? std::string(" on DISPLAY=") + display : std::string(" ($DISPLAY is not set)"));
      return false;
    }
    if (backend) name = "x11";
  }
  if (!backend) {
    if (!name.empty() && name != "virtual") {
      *pError = "unknown display '" + name + "' (virtual, x11 or wayland)";
      return false;
    }
    winlayer::DisplayMode mode;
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
    desktop->SetCursorPos(POINT{mode.width / 2, mode.height / 2});
    desktop->ShowCursor(true);
    desktop->SetAnimation(true);
    pOut->desktop = desktop;
    backend = desktop;
  } else if (!choice.virtualScreen.empty()) {
    *pError = "--virtual-screen needs the virtual display";
    return false;
  }
  pOut->display = std::make_shared<CountingDisplay>(backend);
  winlayer::SetDisplayBackend(pOut->display);
  return true;
}

void PrintWindows(winlayer::DisplayBackend& display, FILE* out) {
  winlayer::DisplayMode mode = display.GetMode();
  std::fprintf(out, "display %s, %dx%d, %d bits\n", display.Name(), mode.width, mode.height, mode.bitsPerPixel);
  for (winlayer::WindowId id : display.TopLevelWindows()) {
    winlayer::WindowInfo info;
    if (!display.GetWindowInfo(id, info)) continue;
    std::fprintf(out, "  0x%08x  pid %-7u %5ld,%-5ld %5ldx%-5ld %s%s%s\n", id, info.processId,
                 static_cast<long>(info.rect.left), static_cast<long>(info.rect.top),
                 static_cast<long>(info.rect.right - info.rect.left),
                 static_cast<long>(info.rect.bottom - info.rect.top), ToUtf8(info.className).c_str(),
                 info.visible ? "" : " (hidden)", info.minimised ? " (minimised)" : "");
  }
}

}  // namespace host
