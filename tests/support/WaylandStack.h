// Test support: a private headless GNOME-style Wayland desktop: its own
// D-Bus session, PipeWire and WirePlumber, mutter headless with one virtual
// monitor, the accessibility bus, xdg-desktop-portal and its GNOME back-end;
// or a wlroots desktop: sway headless with the pixman renderer and no input
// devices, one or more outputs, and nothing else.
// Compositors refuse root, so as root everything runs as the unprivileged
// user that scripts/setup creates. All of it lives in one process group that
// Stop() ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace winlayer {
class DisplayBackend;
namespace wayland {
class CDBusConnection;
}
}  // namespace winlayer

namespace waylandtest {

constexpr char kTestUser[] = "radidido-test";

class CWaylandStack {
 public:
  struct Config {
    int width = 640;
    int height = 480;
    bool portal = true;  // false: the bus, PipeWire and the compositor only
    bool compositor = true;  // false: the bus, PipeWire and WirePlumber only
    // sway instead of mutter: outputs HEADLESS-1 (width x height at 0,0,
    // under the client) and, with two, HEADLESS-2 (kSecondWidth x
    // kSecondHeight right of it, kSecondColour); no bus, PipeWire or portal.
    bool sway = false;
    int outputs = 1;
  };
  // sway with `outputs` outputs, as the screencopy tests start it.
  static Config Sway(int outputs) {
    Config config;
    config.sway = true;
    config.outputs = outputs;
    return config;
  }
  static constexpr int kSecondWidth = 320, kSecondHeight = 240;
  static constexpr uint32_t kSecondColour = 0x00ffff;

  CWaylandStack();
  ~CWaylandStack();
  CWaylandStack(const CWaylandStack&) = delete;
  CWaylandStack& operator=(const CWaylandStack&) = delete;

  // The programs are all installed ("" ), else which one is missing.
  static std::string MissingProgram();
  static std::string MissingSway();
  // Runs a sway command through its IPC socket: swaymsg's output and status.
  bool Sway(const std::string& command, std::string* pOutput = nullptr);

  bool Start(const Config& config);
  bool Start() { return Start(Config{}); }
  void Stop();
  const std::string& Error() const { return m_error; }

  const std::string& BusAddress() const { return m_bus; }
  const std::string& RuntimeDir() const { return m_runtime; }
  const std::string& WaylandDisplay() const { return m_display; }
  const std::string& Dir() const { return m_dir; }
  // NAME=VALUE settings that point a client at this desktop.
  std::vector<std::string> ClientEnvironment() const;

  // Runs `body` in a child process as the desktop's user: the portal serves
  // the processes of its own user only. True when the child ended well and
  // `body` recorded no test failure (its failures print in the child).
  bool RunAsUser(const std::function<void()>& body);

  // Starts a program as the desktop's user with this desktop's settings and
  // `env` (NAME=VALUE, NAME= removes), stdout and stderr into files.
  pid_t SpawnAsUser(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& outFile, const std::string& errFile);

  // Plays the user in the portal's dialog, in a child process started now
  // (before the caller starts threads): picks the first monitor and presses
  // Share, or presses Cancel. AnswerResult waits for it: false when no dialog
  // came in time.
  pid_t AnswerDialog(bool share, int timeoutMs);
  static bool AnswerResult(pid_t answer);
  // Moves the pointer to (x, y) of the monitor through the compositor's
  // remote-desktop interface.
  bool MovePointer(int x, int y);
  pid_t CompositorPid() const { return m_compositor; }
  // Ends the compositor abruptly (the screen cast loses its source).
  void KillCompositor();
  // The logs of every program, for a failure message.
  std::string Logs() const;

 private:
  pid_t Spawn(const std::string& name, const std::vector<std::string>& args,
              const std::vector<std::string>& extraEnv = {});
  bool StartSway(const Config& config);
  bool SwaySockets(const std::string&);
  bool SwayConfigured(const std::string& size);
  bool WaitFor(const std::string& what, int timeoutMs, bool (CWaylandStack::*ready)(const std::string&),
               const std::string& arg);
  bool PathExists(const std::string& path);
  bool NameOwned(const std::string& name);
  bool ScreenCastExported(const std::string&);

  std::string m_error;
  std::string m_dir, m_runtime, m_home, m_bus, m_display, m_swaySocket;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  pid_t m_group = -1;
  std::vector<pid_t> m_pids;
  pid_t m_compositor = -1;
  std::unique_ptr<winlayer::wayland::CDBusConnection> m_pointerBus;  // its remote-desktop session lives with it
  std::vector<std::string> m_logs;
};

// A Wayland client that covers the output with four known colours: top left
// kTopLeft, top right kTopRight, bottom left kBottomLeft, bottom right
// kBottomRight (0x00RRGGBB), and its own cursor. Runs in a child process until Stop().
constexpr uint32_t kTopLeft = 0xff0000, kTopRight = 0x00ff00, kBottomLeft = 0x0000ff, kBottomRight = 0xffff00;
// Over it the pointer is a kCursorSize square of kCursorColour.
constexpr int kCursorSize = 16, kCursorHotX = 3, kCursorHotY = 5;
constexpr uint32_t kCursorColour = 0xff00ff;
constexpr int kBlockSize = 16, kBlockStep = 4;

// One pixel of a back-end's screen as 0x00RRGGBB; 0xffffffff when unreadable.
uint32_t PixelAt(winlayer::DisplayBackend& display, int x, int y);

// Waits (bounded) until a condition holds: back-ends update on their own threads.
template <typename F>
bool Eventually(F f, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class CColourClient {
 public:
  ~CColourClient() { Stop(); }
  // Starts and waits until its picture is on the output; false with Error().
  // animate: a white kBlockSize square on the middle rows moves kBlockStep
  // pixels right at every frame the compositor offers, wrapping (only where
  // it was and is are damaged), so that every frame is a new one.
  // whole (with animate): every pixel changes at every frame instead, the
  // colours inverted and back, damaged whole.
  bool Start(const CWaylandStack& stack, bool animate = false, bool whole = false);
  void Stop();
  const std::string& Error() const { return m_error; }

 private:
  pid_t m_pid = -1;
  std::string m_error;
};

}  // namespace waylandtest
