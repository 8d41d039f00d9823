// Control face of the Wayland display: a screen cast of the desktop portal
// (org.freedesktop.portal.ScreenCast) whose frames arrive over PipeWire.
// Wayland gives no global window list and no pointer position outside the
// stream, so the back-end lists no windows and reports the cursor only from
// the stream's metadata.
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
  bool hideCursor = false;       // a portal that would draw the cursor in is asked to leave it out
};

// True when this build has the back-end (it needs libdbus and libpipewire).
bool WaylandSupported();

// Asks the portal for a stream and waits for its first picture. Null with one
// line saying why (no portal, refused, no stream).
std::shared_ptr<DisplayBackend> OpenWaylandDisplay(const WaylandOptions& options, std::string* pError);

// For a back-end made by OpenWaylandDisplay: why its stream ended (the
// session closed, the output went away, the compositor or PipeWire left), ""
// while it runs and for any other back-end.
std::string WaylandStreamEnded(DisplayBackend& display);

}  // namespace winlayer
