/*
 * Finds what to record and notices when it goes away. The choices by title, monitor or pointer
 * share one pattern: true with the out parameter filled, or false with a line in *pError. The two
 * lists print the same titles, monitor names and numbers that the lookups compare against, so a
 * user can copy from one into the other. Once a source is followed, CSourceWatch::Check() is
 * polled; it asks the display again at intervals and holds on to the first ending it sees, which
 * Describe() puts into words.
 */
#include "host/record/RecordTarget.h"

#include <cinttypes>
#include <vector>

#include "host/HostText.h"

namespace host {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(200);

// Pads to eight digits, so 0x2a becomes 0x0000002a: ten characters, the width of the ID column.
std::string Hex(winlayer::WindowId id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, id);
  return text;
}

}  // namespace

void PrintWindows(winlayer::DisplayBackend& display, FILE* out) {
  const winlayer::DisplayMode mode = display.GetMode();
  std::fprintf(out, "display %s, %dx%d, %d bits\n", display.Name(), mode.width, mode.height, mode.bitsPerPixel);
  std::fprintf(out, "%-10s  %-10s  %-21s  %-20s  %s\n", "ID", "PROCESS", "GEOMETRY", "CLASS", "TITLE");
  for (winlayer::WindowId id : display.TopLevelWindows()) {
    winlayer::WindowInfo info;
    // The list is a snapshot: a window can close before it is asked about, and is then left out.
    if (!display.GetWindowInfo(id, info)) continue;
    char geometry[48];
    // Width and height come from the edges: left 100, top 50, right 740, bottom 530 print as
    // 640x480+100+50. A window 5 pixels off the left edge shows +-5.
    std::snprintf(geometry, sizeof geometry, "%ldx%ld+%ld+%ld", static_cast<long>(info.rect.right - info.rect.left),
                  static_cast<long>(info.rect.bottom - info.rect.top), static_cast<long>(info.rect.left),
                  static_cast<long>(info.rect.top));
    // Windows that name no process are grouped by their X client: no pid to show.
    const std::string process = info.processId & 0x80000000u ? "-" : std::to_string(info.processId);
    std::string title = OneLineUtf8(info.title);
    if (!info.visible) title += " (hidden)";
    if (info.minimised) title += " (minimised)";
    std::fprintf(out, "%-10s  %-10s  %-21s  %-20s  %s\n", Hex(id).c_str(), process.c_str(), geometry,
                 OneLineUtf8(info.className).c_str(), title.c_str());
  }
}

void PrintMonitors(winlayer::DisplayBackend& display, FILE* out) {
  std::fprintf(out, "%-3s  %-16s  %s\n", "N", "NAME", "GEOMETRY");
  // Counts from 0 in the order of Monitors(), the index FindMonitor takes.
  int n = 0;
  for (const winlayer::MonitorInfo& m : display.Monitors()) {
    std::fprintf(out, "%-3d  %-16s  %ldx%ld+%ld+%ld%s\n", n++, m.name.c_str(), static_cast<long>(m.rect.right - m.rect.left),
                 static_cast<long>(m.rect.bottom - m.rect.top), static_cast<long>(m.rect.left),
                 static_cast<long>(m.rect.top), m.primary ? "  (primary)" : "");
  }
}

// Plain substring search, case and all; an empty text matches each listed window. *pId is written
// only when exactly one window matches.
bool FindWindowByTitle(winlayer::DisplayBackend& display, const std::string& text, winlayer::WindowId* pId,
                       std::string* pError) {
  std::vector<std::pair<winlayer::WindowId, std::string>> matches;
  for (winlayer::WindowId id : display.TopLevelWindows()) {
    winlayer::WindowInfo info;
    if (!display.GetWindowInfo(id, info)) continue;
    // Compares with the title as PrintWindows shows it, less the hidden and minimised marks.
    const std::string title = OneLineUtf8(info.title);
    if (title.find(text) != std::string::npos) matches.emplace_back(id, title);
  }
  if (matches.size() == 1) {
    *pId = matches[0].first;
    return true;
  }
  if (matches.empty()) {
    *pError = "no window's title contains '" + text + "' (see --list-windows)";
    return false;
  }
  *pError = std::to_string(matches.size()) + " windows' titles contain '" + text + "':";
  // Names each match with its id, since the titles may be identical and the id is what tells them
  // apart.
  for (size_t i = 0; i < matches.size(); ++i)
    *pError += (i ? ", " : " ") + Hex(matches[i].first) + " \"" + matches[i].second + "\"";
  *pError += "; name one with --window ID";
  return false;
}

// Names are tried before numbers, so a monitor named "1" wins over the one at index 1.
bool FindMonitor(winlayer::DisplayBackend& display, const std::string& which, winlayer::MonitorInfo* pMonitor,
                 std::string* pError) {
  const std::vector<winlayer::MonitorInfo> monitors = display.Monitors();
  for (const winlayer::MonitorInfo& m : monitors)
    if (m.name == which) {
      *pMonitor = m;
      return true;
    }
  // At most three characters, digits only: std::stoul below can then neither throw nor overflow.
  bool bDigits = !which.empty() && which.size() < 4;
  for (char c : which) bDigits = bDigits && c >= '0' && c <= '9';
  // A leading zero is refused unless it stands alone: "0" is the first monitor, "01" is none.
  if (bDigits && (which.size() == 1 || which[0] != '0')) {
    const size_t n = std::stoul(which);
    // With two monitors, 0 and 1 pass here and 2 falls through to the error.
    if (n < monitors.size()) {
      *pMonitor = monitors[n];
      return true;
    }
  }
  *pError = "there is no monitor '" + which + "' (" + std::to_string(monitors.size()) +
            (monitors.size() == 1 ? " monitor" : " monitors") + ", see --list-monitors)";
  return false;
}

namespace {

// Runs one pointer choice with its prompt; the error says why nothing came of it.
template <typename Pick>
bool PointerChoice(winlayer::DisplayBackend& display, const std::function<bool()>& cancelled, const char* prompt,
                   const char* nothing, Pick pick, std::string* pError) {
  winlayer::PickHooks hooks;
  // Handed over as a hook so that the display decides when the prompt appears, rather than
  // printing it before the pick has begun.
  hooks.ready = [prompt] {
    std::fprintf(stderr, "radidido record: %s (Esc cancels)\n", prompt);
    std::fflush(stderr);
  };
  hooks.cancelled = cancelled;
  if (pick(hooks)) return true;
  *pError = nothing;
  // On a display other than x11 the failure may not be the user's doing, so the line adds the
  // likelier reason.
  if (std::string(display.Name()) != "x11") *pError += " (the " + std::string(display.Name()) + " display offers no pointer choice)";
  return false;
}

}  // namespace

// A click that lands on the bare desktop counts as no choice. *pId may hold the desktop's id by
// then, so read it only after true.
bool SelectWindow(winlayer::DisplayBackend& display, const std::function<bool()>& cancelled, winlayer::WindowId* pId,
                  std::string* pError) {
  return PointerChoice(
      display, cancelled, "click the window to record", "no window was chosen",
      [&](const winlayer::PickHooks& hooks) { return display.PickWindow(*pId, hooks) && *pId != display.DesktopWindow(); },
      pError);
}

bool SelectRegion(winlayer::DisplayBackend& display, const std::function<bool()>& cancelled, RECT* pRect,
                  std::string* pError) {
  return PointerChoice(display, cancelled, "drag a rectangle to record", "no rectangle was chosen",
                       [&](const winlayer::PickHooks& hooks) { return display.PickRegion(*pRect, hooks); }, pError);
}

// The name is 33 characters for a four-digit year, well within the buffer. It resolves to one
// second: two calls within the same second give the same name.
std::string DefaultOutputName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "recording-%Y-%m-%d_%H-%M-%S.mp4", &local);
  return name;
}

// Notes the process now, while the window can still be asked; ApplicationHasWindows() needs it
// once that window has closed.
void CSourceWatch::FollowApplication(winlayer::WindowId id) {
  m_appWindow = id;
  winlayer::WindowInfo info;
  if (m_display.GetWindowInfo(id, info)) m_dwAppProcess = info.processId;
}

// The followed window alone is enough, which spares the walk through the list. When it has closed,
// another top-level window of the same process keeps the recording going, hidden ones included.
bool CSourceWatch::ApplicationHasWindows() {
  winlayer::WindowInfo info;
  if (m_display.GetWindowInfo(m_appWindow, info)) return true;
  for (winlayer::WindowId id : m_display.TopLevelWindows())
    if (m_display.GetWindowInfo(id, info) && info.processId == m_dwAppProcess) return true;
  return false;
}

// A lost display is tested first, so that lookups failing because of it are not reported as a
// closed window. m_next starts at the clock's epoch, so the first call looks at once.
CSourceWatch::End CSourceWatch::Check() {
  if (m_end != End::None) return m_end;
  const auto now = std::chrono::steady_clock::now();
  // Between looks the answer stays None, so an ending can be reported up to 200 ms late, or later
  // if Check() is called less often.
  if (now < m_next) return m_end;
  m_next = now + kWatchInterval;
  winlayer::WindowInfo info;
  if (m_display.IsLost())
    m_end = End::DisplayLost;
  else if (m_window && !m_display.GetWindowInfo(m_window, info))
    m_end = End::WindowClosed;
  else if (m_appWindow && !ApplicationHasWindows())
    m_end = End::ApplicationGone;
  return m_end;
}

std::string CSourceWatch::Describe() const {
  switch (m_end) {
    case End::DisplayLost: return "the display " + m_name + " went away";
    case End::WindowClosed: return "the window " + Hex(m_window) + " was closed";
    case End::ApplicationGone: return "the application's windows are gone";
    case End::None: break;
  }
  return "";
}

}  // namespace host
