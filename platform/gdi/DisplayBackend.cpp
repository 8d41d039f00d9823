// Registry and choice of the active display back-end.
#include "winlayer/display_backend.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "winlayer/display_control.h"

namespace winlayer {

namespace {

// The mutex guards both the factories and the active back-end. It is not recursive and is held
// while a factory runs, so a factory must not call back into the functions here that lock it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, DisplayBackendFactory> factories;
  std::shared_ptr<DisplayBackend> active;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // outlives every static user
  return *registry;
}

DisplayMode VirtualModeFromEnvironment() {
  DisplayMode mode;
  mode.width = 1920;
  mode.height = 1080;
  mode.bitsPerPixel = 32;
  const char* text = std::getenv("RADIDIDO_VIRTUAL_SCREEN");
  DisplayMode parsed;
  // Parsed into a separate mode, so a missing or malformed setting leaves 1920x1080 at 32 bits.
  if (text && *text && ParseVirtualScreen(text, parsed)) mode = parsed;
  return mode;
}

std::shared_ptr<DisplayBackend> MakeVirtual() {
  DisplayMode mode = VirtualModeFromEnvironment();
  return std::make_shared<VirtualDesktop>(mode.width, mode.height, mode.bitsPerPixel);
}

// Caller holds the registry mutex.
std::shared_ptr<DisplayBackend> MakeLocked(Registry& reg, const std::string& name) {
  // "virtual" and "auto" are handled before the map is searched, so a factory registered under
  // either name is not reached.
  if (name == "virtual") return MakeVirtual();
  if (name == "auto") {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Wayland is tried only when DISPLAY is unset or empty; with both set, x11 is the one tried. A
    // factory that is absent or returns null falls through to the virtual desktop.
    if ((!display || !*display) && wayland && *wayland) {
      auto it = reg.factories.find("wayland");
      if (it != reg.factories.end() && it->second) {
        if (auto backend = it->second()) return backend;
      }
    }
    if (display && *display) {
      auto it = reg.factories.find("x11");
      if (it != reg.factories.end() && it->second) {
        if (auto backend = it->second()) return backend;
      }
    }
    return MakeVirtual();
  }
  auto it = reg.factories.find(name);
  // A back-end asked for by name gets no substitute here; the caller decides what null means.
  if (it == reg.factories.end() || !it->second) return nullptr;
  return it->second();
}

}  // namespace

RECT DisplayBackend::VirtualScreen() {
  DisplayMode mode = GetMode();
  double factor = ScaleFactor();
  // Written as a negation so that NaN is caught along with zero and negatives. A 3840x2160 mode at
  // factor 2 gives 1920x1080; fractions are cut off.
  if (!(factor > 0)) factor = 1.0;
  RECT rc{0, 0, static_cast<LONG>(mode.width / factor), static_cast<LONG>(mode.height / factor)};
  return rc;
}

std::vector<MonitorInfo> DisplayBackend::Monitors() {
  MonitorInfo one;
  one.name = "screen";
  one.rect = VirtualScreen();
  one.primary = true;
  return {one};
}

bool RegisterDisplayBackend(const char* name, DisplayBackendFactory factory) {
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // A second registration under the same name replaces the first, but a back-end already active
  // stays.
  reg.factories[name ? name : ""] = std::move(factory);
  return true;
}

std::shared_ptr<DisplayBackend> MakeDisplayBackend(const char* name) {
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  return MakeLocked(reg, name ? name : "");
}

std::shared_ptr<DisplayBackend> ActiveDisplayBackend() {
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // The environment is read only while nothing is active, so later changes to it have no effect on
  // a chosen back-end.
  if (!reg.active) {
    const char* choice = std::getenv("RADIDIDO_DISPLAY");
    std::string name = (choice && *choice) ? choice : "auto";
    reg.active = MakeLocked(reg, name);
    // A forced back-end that can't run here leaves the built-in desktop.
    if (!reg.active) reg.active = MakeVirtual();
  }
  return reg.active;
}

void SetDisplayBackend(std::shared_ptr<DisplayBackend> backend) {
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // Null clears the choice, and the next ActiveDisplayBackend call picks anew. Callers still
  // holding the old pointer keep that back-end alive.
  reg.active = std::move(backend);
}

std::shared_ptr<DisplayBackend> GetDisplayBackend() { return ActiveDisplayBackend(); }

bool SelectDisplayBackend(const char* name) {
  Registry& reg = GetRegistry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // The new back-end is made before the old one is let go, so a failure leaves the current one
  // active.
  auto backend = MakeLocked(reg, name ? name : "");
  if (!backend) return false;
  reg.active = std::move(backend);
  return true;
}

std::shared_ptr<VirtualDesktop> UseVirtualDesktop(int width, int height, int bitsPerPixel) {
  auto desktop = std::make_shared<VirtualDesktop>(width, height, bitsPerPixel);
  SetDisplayBackend(desktop);
  return desktop;
}

std::shared_ptr<VirtualDesktop> GetVirtualDesktop() {
  // Null when another kind of back-end is active; the call may itself trigger the first choice.
  return std::dynamic_pointer_cast<VirtualDesktop>(ActiveDisplayBackend());
}

bool ParseVirtualScreen(const char* text, DisplayMode& mode) {
  if (!text) return false;
  int w = 0, h = 0, bits = 0, used = 0;
  // %n stores the characters read and is not counted among the 3 results. "1280x720x32" sets used
  // to 11, the end of the text; anything after the depth is refused.
  if (std::sscanf(text, "%dx%dx%d%n", &w, &h, &bits, &used) != 3 || text[used] != '\0') return false;
  if (w < 1 || h < 1 || w > 16384 || h > 16384) return false;
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  // Written only once every check has passed, so a refused text leaves the caller's mode
  // untouched.
  mode.width = w;
  mode.height = h;
  mode.bitsPerPixel = bits;
  return true;
}

}  // namespace winlayer
