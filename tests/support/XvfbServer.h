// Test support: a private Xvfb on a free display number, a private Xephyr
// whose screen RandR can resize, and a plain Xlib
// client that plays the applications (windows of known colours, owners and
// classes, cursors) and, where a test needs one, a window manager's hints.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace x11test {

class CXvfb {
 public:
  struct Config {
    int width = 640;
    int height = 480;
    int depth = 24;
    std::vector<std::string> extraArgs;  // e.g. {"-extension", "MIT-SHM"}
  };

  CXvfb() = default;
  ~CXvfb() { Stop(); }
  CXvfb(const CXvfb&) = delete;
  CXvfb& operator=(const CXvfb&) = delete;

  // Starts the server and waits until it accepts connections. On failure the
  // reason is in Error().
  bool Start(const Config& config);
  bool Start() { return Start(Config{}); }
  // Terminates it and waits for it; harmless when not running.
  void Stop();
  // Ends it abruptly (a crashed or unplugged server).
  void Kill();

  const std::string& Name() const { return m_name; }  // ":N"
  const std::string& Error() const { return m_error; }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::string m_name;
  std::string m_error;
};

// Xvfb's screen has one fixed size; a nested Xephyr, in a private Xvfb of its
// own, takes RandR's screen size changes as a real display does.
class CXephyr {
 public:
  CXephyr() = default;
  ~CXephyr() { Stop(); }
  CXephyr(const CXephyr&) = delete;
  CXephyr& operator=(const CXephyr&) = delete;

  // Starts both servers, the screen `width` x `height` at depth 24, and waits
  // until Xephyr accepts connections. On failure the reason is in Error().
  bool Start(int width, int height);
  void Stop();

  const std::string& Name() const { return m_name; }  // Xephyr's ":N"
  const std::string& Error() const { return m_error; }

  // Sets the screen size through RandR, one of the sizes the server offers,
  // and waits until the server has told its clients; false with the reason
  // in Error() when it is not offered or the change is not seen in time.
  bool Resize(int width, int height);

 private:
  CXvfb m_host;
  pid_t m_pid = -1;
  ::Display* m_display = nullptr;  // our own connection, for the changes
  std::string m_name;
  std::string m_error;
};

// 0x00RRGGBB
typedef uint32_t Rgb;

class CXClient {
 public:
  explicit CXClient(const std::string& display);
  ~CXClient();
  CXClient(const CXClient&) = delete;
  CXClient& operator=(const CXClient&) = delete;

  ::Display* Display() const { return m_display; }
  Window Root() const;
  bool Ok() const { return m_display != nullptr; }

  struct WindowDesc {
    int x = 0, y = 0, width = 100, height = 100;
    int border = 0;
    Rgb colour = 0x808080;
    uint32_t pid = 0;          // _NET_WM_PID, 0: not set
    std::string className;     // WM_CLASS class part, empty: not set
    std::string title;         // _NET_WM_NAME (UTF-8), empty: not set
    bool map = true;
    Window parent = 0;         // 0: the root
  };
  Window CreateWindow(const WindowDesc& desc);
  // A mapped top-level window of one colour, for a desc to refine.
  static WindowDesc Desc(int x, int y, int width, int height, Rgb colour, uint32_t pid = 0);
  // The common case: a mapped top-level window of one colour.
  Window CreateWindow(int x, int y, int width, int height, Rgb colour, uint32_t pid = 0, const std::string& title = "");
  // A RandR monitor; it lives as long as this connection (the server resets
  // when its last client leaves).
  void AddMonitor(const std::string& name, int x, int y, int width, int height, bool primary);
  void Destroy(Window window);
  void Move(Window window, int x, int y);
  void Raise(Window window);
  void Map(Window window);
  void Unmap(Window window);
  // The window manager's per-client hints.
  void SetWmState(Window window, long state);  // 1 normal, 3 iconic
  void SetNetWmHidden(Window window);
  void SetPid(Window window, uint32_t pid);

  // Pretends a window manager runs: an EWMH check window on the root and
  // the stacking list (bottom first); an empty list leaves the list unset.
  Window StartFakeWindowManager(const std::vector<Window>& stackingBottomFirst, bool setList = true);
  void SetStackingList(const std::vector<Window>& stackingBottomFirst);

  // A two-colour cursor of size w x h: `shape[y][x]` '#' foreground, '.'
  // background, anything else transparent.
  Cursor MakeCursor(const std::vector<std::string>& shape, int hotX, int hotY, Rgb foreground, Rgb background);
  void DefineCursor(Window window, Cursor cursor);
  void WarpPointer(int x, int y);

  unsigned long Pixel(Rgb colour);
  void Sync();

 private:
  ::Display* m_display = nullptr;
};

// Number of System V shared-memory segments that this process created and
// that still exist.
int OwnShmSegments();

}  // namespace x11test
