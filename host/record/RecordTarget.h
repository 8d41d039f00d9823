// What `radidido record` records, chosen the ways people choose it (a window
// by its title or a click, a dragged rectangle, a monitor), and the watch
// that notices when that source goes away during the recording.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "winlayer/display_control.h"

namespace host {

// Lists the top-level windows under a header: id, process, class, title.
void PrintWindows(winlayer::DisplayBackend& display, FILE* out);
// Lists the monitors: number, name, rectangle, the primary one marked.
void PrintMonitors(winlayer::DisplayBackend& display, FILE* out);

// The one window whose title contains `text`; an error naming the matches
// (or saying there is none) otherwise.
bool FindWindowByTitle(winlayer::DisplayBackend& display, const std::string& text, winlayer::WindowId* pId,
                       std::string* pError);

// The monitor numbered `which` (0 is the first listed) or named so.
bool FindMonitor(winlayer::DisplayBackend& display, const std::string& which, winlayer::MonitorInfo* pMonitor,
                 std::string* pError);

// Lets the user click a window or drag a rectangle; a prompt goes to stderr.
// `cancelled` ends the wait (Ctrl-C).
bool SelectWindow(winlayer::DisplayBackend& display, const std::function<bool()>& cancelled, winlayer::WindowId* pId,
                  std::string* pError);
bool SelectRegion(winlayer::DisplayBackend& display, const std::function<bool()>& cancelled, RECT* pRect,
                  std::string* pError);

// "recording-YYYY-MM-DD_HH-MM-SS.mp4", local time.
std::string DefaultOutputName(std::time_t now);

// Watches the recorded source: the display itself, a followed window, or the
// application whose windows are recorded. Looks at most every 200 ms.
class CSourceWatch {
 public:
  enum class End { None, DisplayLost, WindowClosed, ApplicationGone };

  CSourceWatch(winlayer::DisplayBackend& display, std::string displayName) : m_display(display), m_name(std::move(displayName)) {}
  void FollowWindow(winlayer::WindowId id) { m_window = id; }
  void FollowApplication(winlayer::WindowId id);

  // The first end seen (kept once seen).
  End Check();
  End Seen() const { return m_end; }
  // One line saying why the recording ends.
  std::string Describe() const;

 private:
  bool ApplicationHasWindows();

  winlayer::DisplayBackend& m_display;
  std::string m_name;
  winlayer::WindowId m_window = 0;
  winlayer::WindowId m_appWindow = 0;
  DWORD m_dwAppProcess = 0;
  End m_end = End::None;
  std::chrono::steady_clock::time_point m_next{};
};

}  // namespace host
