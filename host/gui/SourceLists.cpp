/*
 * Builds the list of windows and the labels for choosing what to record. ListWindows walks the
 * display's top-level windows in the order given, drops those nobody would record, and fills an
 * entry for each of the others with its text made into one line. The two label functions only
 * format what they are handed and ask the display nothing.
 */
#include "host/gui/SourceLists.h"

#include <algorithm>
#include <fstream>

#include "host/HostText.h"

namespace host::gui {

namespace {

// The process's own short name; windows that name no process have none.
std::string ProcessName(DWORD pid) {
  // Pid 0 and values with the top bit set are not looked up. A process that is gone leaves the
  // name empty, since nothing can be read.
  if (pid == 0 || (pid & 0x80000000u)) return {};
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::string WindowLabel(const WindowEntry& entry) {
  std::string label = entry.title.empty() ? "(untitled)" : entry.title;
  if (!entry.application.empty()) label += " \u2014 " + entry.application;
  if (entry.bMinimised) label += " (minimised)";
  return label;
}

std::vector<WindowEntry> ListWindows(winlayer::DisplayBackend& display, const std::vector<winlayer::WindowId>& own) {
  std::vector<WindowEntry> out;
  const winlayer::WindowId desktop = display.DesktopWindow();
  for (winlayer::WindowId id : display.TopLevelWindows()) {
    winlayer::WindowInfo info;
    if (id == desktop || std::find(own.begin(), own.end(), id) != own.end()) continue;
    // A window can vanish between the listing and this query, so a failed query just skips it.
    if (!display.GetWindowInfo(id, info) || !info.visible) continue;
    if (info.rect.right - info.rect.left < 2 || info.rect.bottom - info.rect.top < 2) continue;
    WindowEntry entry;
    entry.id = id;
    entry.title = OneLineUtf8(info.title);
    entry.application = OneLineUtf8(info.className);
    if (entry.application.empty()) entry.application = ProcessName(info.processId);
    entry.rect = info.rect;
    entry.bMinimised = info.minimised;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string MonitorLabel(const winlayer::MonitorInfo& m) {
  return m.name + "  " + std::to_string(m.rect.right - m.rect.left) + "\u00d7" + std::to_string(m.rect.bottom - m.rect.top) +
         " at " + std::to_string(m.rect.left) + "," + std::to_string(m.rect.top) + (m.primary ? " (primary)" : "");
}

}  // namespace host::gui
