// What the user can choose to record, as the display lists it: the monitors
// and the top-level windows with their titles and applications.
#pragma once

#include <string>
#include <vector>

#include "winlayer/display_backend.h"

namespace host::gui {

struct WindowEntry {
  winlayer::WindowId id = 0;
  std::string title;
  std::string application;  // the program's name: its WM_CLASS, else its process's
  RECT rect{0, 0, 0, 0};
  bool bMinimised = false;
};

// "Title — application" as the list shows it.
std::string WindowLabel(const WindowEntry& entry);

// The windows someone would record, topmost first: visible, not the
// desktop, not `own` (this program's windows), with a size.
std::vector<WindowEntry> ListWindows(winlayer::DisplayBackend& display, const std::vector<winlayer::WindowId>& own);

// "DP-1  1920×1080 at 0,0 (primary)"
std::string MonitorLabel(const winlayer::MonitorInfo& monitor);

}  // namespace host::gui
