// Control face of the Wayland display: the wlroots screencopy protocol where
// the compositor offers it (sway, Hyprland, river, labwc, Wayfire: no dialog),
// else a screen cast of the desktop portal (org.freedesktop.portal.ScreenCast)
// whose frames arrive over PipeWire. Wayland gives no global window list and
// no pointer position outside the stream, so the back-ends list no windows;
// the portal's reports the cursor only from the stream's metadata, and
// screencopy's compositor draws it into the copies.
#pragma once

#include <memory>
#include <string>

#include "winlayer/display_backend.h"

namespace winlayer {

struct WaylandOptions {
  bool window = false;           // one window, chosen in the portal's picker
  std::string restoreTokenFile;  // read before asking, rewritten after: "" none
  std::string busAddress;        // "" : $DBUS_SESSION_BUS_ADDRESS
  int userTimeoutMs = 300000;    // how long the portal's dialog may wait for the user
  // "" : screencopy where the compositor offers it, else the portal;
  // "portal" or "screencopy" forces one. A window is picked through the portal.
  std::string capture;
  // The pointer in the pictures: screencopy has the compositor draw it in; a
  // portal without cursor metadata is asked for its hidden mode when false.
  bool cursor = true;
};

// True when this build has the back-end (it needs libdbus and libpipewire).
bool WaylandSupported();

// Opens the compositor's screencopy, or asks the portal for a stream and
// waits for its first picture. Null with one line saying why (no screencopy
// where it was asked for, no portal, refused, no stream).
std::shared_ptr<DisplayBackend> OpenWaylandDisplay(const WaylandOptions& options, std::string* pError);

// For a back-end made by OpenWaylandDisplay: why its stream ended (the
// session closed, the output went away, the compositor or PipeWire left, a
// copy failed twice), "" while it runs and for any other back-end.
std::string WaylandStreamEnded(DisplayBackend& display);

// "screencopy" or "portal" for a back-end made by OpenWaylandDisplay, else "".
const char* WaylandCaptureOf(DisplayBackend& display);

}  // namespace winlayer
