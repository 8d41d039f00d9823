// Builds without libdbus, libpipewire or libwayland have no Wayland back-end.
#include "winlayer/wayland_control.h"

namespace winlayer {

bool WaylandSupported() { return false; }

std::shared_ptr<DisplayBackend> OpenWaylandDisplay(const WaylandOptions&, std::string* pError) {
  *pError = "this build has no Wayland support (it was built without libdbus, libpipewire or libwayland)";
  return nullptr;
}

std::string WaylandStreamEnded(DisplayBackend&) { return {}; }

const char* WaylandCaptureOf(DisplayBackend&) { return ""; }

}  // namespace winlayer
