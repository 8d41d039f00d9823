#include "host/record/RecordDisplay.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/HostText.h"

namespace host {

bool CountingDisplay::ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                                 bool includeLayered) {
  const bool bOk = m_inner->ReadPixels(x, y, width, height, dst, stride, includeLayered);
  if (bOk && m_bCounting.load()) m_reads.fetch_add(1);
  return bOk;
}

bool OpenRecordDisplay(const DisplayChoice& choice, OpenedDisplay* pOut, std::string* pError) {
  std::string name = choice.name;
  if (name.empty() && !choice.virtualScreen.empty()) name = "virtual";
  if (name.empty()) {
    const char* env = std::getenv("RADIDIDO_DISPLAY");
    if (env && (std::string(env) == "virtual" || std::string(env) == "x11" || std::string(env) == "auto")) name = env;
  }
  const char* display = std::getenv("DISPLAY");
  const bool bHaveDisplay = display && *display;
  // A $DISPLAY that is set names the screen the user means: recording the
  // built-in desktop instead would be a silent wrong answer.
  if (name.empty()) name = bHaveDisplay ? "x11" : "virtual";
  std::shared_ptr<winlayer::DisplayBackend> backend;
  if (name == "x11" || name == "auto") {
    if (bHaveDisplay) backend = winlayer::MakeDisplayBackend("x11");
    if (!backend && name == "x11") {
      *pError = bHaveDisplay ? std::string("cannot open the X display '") + display +
                                   "' named by $DISPLAY (--display virtual records the built-in desktop)"
                             : std::string("cannot reach the X server ($DISPLAY is not set)");
      return false;
    }
    name = backend ? "x11" : "virtual";
  }
  if (!backend) {
    if (!name.empty() && name != "virtual") {
      *pError = "unknown display '" + name + "' (virtual or x11)";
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

}  // namespace host
