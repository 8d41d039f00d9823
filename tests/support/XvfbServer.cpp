/*
 * Runs private X servers for tests and stages windows, monitors and cursors on them. CXvfb and
 * CXephyr both start through StartServer, which learns the display number from a pipe, and end
 * through EndServer, which signals and reaps. Xephyr draws into a window on an Xvfb of its own, so
 * that host starts before it and stops after it. CXClient has a separate connection, and its
 * methods that change server state end in Sync, so that another client which looks afterwards sees
 * the change.
 */
#include "XvfbServer.h"

#include <X11/extensions/Xrandr.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ChildProcess.h"

namespace x11test {

namespace {

// Starts an X server given "-displayfd FD" after args[0] and waits until it
// writes the display number it chose, which it does once it accepts
// connections. Its name (":N"), or empty with the reason in `error`; `pid`
// is set whenever the server was started, for the caller to end it.
std::string StartServer(std::vector<std::string> args, const std::vector<std::string>& env, pid_t& pid,
                        std::string& error) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = "pipe failed";
    return "";
  }
  // Goes in right after the program name. The number means something to the server only because it
  // inherits the pipe's write end under that same number.
  args.insert(args.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  pid = testsupport::SpawnProgram(args, env);
  // With the parent's copy closed, a server that exits early ends the pipe: read returns 0 at once
  // instead of the loop sitting out its 20 s.
  close(fds[1]);
  if (pid < 0) {
    error = "fork failed";
    close(fds[0]);
    return "";
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The number may arrive in pieces, so only the newline shows that it is complete. The time left
  // is worked out anew for each poll, which keeps the 20 s a limit for the whole wait.
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left)) <= 0) break;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, size_t(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error = args[0] + " did not report a display number (is it installed?)";
    return "";
  }
  // "99\n" becomes ":99".
  return ":" + number.substr(0, number.find('\n'));
}

// Waits without a limit until the process is gone, then sets the caller's pid to -1, so a repeated
// call does nothing and cannot signal a reused pid.
void EndServer(pid_t& pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

bool CXvfb::Start(const Config& config) {
  Stop();
  // -noreset keeps the server's state when its last client disconnects; without it, windows and
  // properties would be reset between two clients of a test.
  std::vector<std::string> args = {"Xvfb", "-screen", "0",
                                   std::to_string(config.width) + "x" + std::to_string(config.height) + "x" +
                                       std::to_string(config.depth),
                                   "-nolisten", "tcp", "-noreset", "-br"};
  args.insert(args.end(), config.extraArgs.begin(), config.extraArgs.end());
  m_name = StartServer(args, {}, m_pid, m_error);
  // A server that started but never reported its display is still running, with its pid in m_pid.
  if (m_name.empty()) Kill();
  return !m_name.empty();
}

void CXvfb::Stop() { EndServer(m_pid, SIGTERM); }

void CXvfb::Kill() { EndServer(m_pid, SIGKILL); }

bool CXephyr::Start(int width, int height) {
  Stop();
  // Room for the largest screen the tests ask for.
  if (!m_host.Start({1280, 1024, 24, {}})) {
    m_error = "host Xvfb: " + m_host.Error();
    return false;
  }
  // DISPLAY names the host, so Xephyr opens its window there and not on a display of the person
  // running the tests.
  m_name = StartServer({"Xephyr", "-resizeable", "-screen", std::to_string(width) + "x" + std::to_string(height) + "x24",
                        "-nolisten", "tcp", "-noreset", "-br"},
                       {"DISPLAY=" + m_host.Name()}, m_pid, m_error);
  if (m_name.empty()) {
    // Ends the host as well, and Xephyr itself if it was started.
    Stop();
    return false;
  }
  m_display = XOpenDisplay(m_name.c_str());
  if (!m_display) {
    // Put together before Stop, which clears m_name.
    m_error = "cannot connect to Xephyr on " + m_name;
    Stop();
    return false;
  }
  return true;
}

// The connection is closed while its server still lives, because Xlib ends the whole process on a
// connection that broke. The host goes last, since Xephyr is its client.
void CXephyr::Stop() {
  if (m_display) XCloseDisplay(m_display);
  m_display = nullptr;
  EndServer(m_pid, SIGTERM);
  m_host.Stop();
  m_name.clear();
}

// Asks RandR for a screen of exactly this size and returns only when the server has announced it,
// or after 5 s without the notice. A size not in the server's list is an error.
bool CXephyr::Resize(int width, int height) {
  if (!m_display) {
    m_error = "Xephyr is not running";
    return false;
  }
  const Window root = DefaultRootWindow(m_display);
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(m_display, &eventBase, &errorBase)) {
    m_error = "no RandR on " + m_name;
    return false;
  }
  // Selected before the change is asked for, or its notice could be missed.
  XRRSelectInput(m_display, root, RRScreenChangeNotifyMask);
  XRRScreenConfiguration* config = XRRGetScreenInfo(m_display, root);
  if (!config) {
    m_error = "no RandR screen information on " + m_name;
    return false;
  }
  int nSizes = 0;
  // The array belongs to `config`, so it is searched before XRRFreeScreenConfigInfo below.
  const XRRScreenSize* sizes = XRRConfigSizes(config, &nSizes);
  int index = -1;
  for (int i = 0; i < nSizes; ++i)
    if (sizes[i].width == width && sizes[i].height == height) index = i;
  // Starts as something other than Success, which is 0.
  Status status = 1;
  if (index >= 0) status = XRRSetScreenConfig(m_display, config, root, index, RR_Rotate_0, CurrentTime);
  XRRFreeScreenConfigInfo(config);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (index < 0 || status != Success) {
    m_error = index < 0 ? "the server offers no screen of " + size : "RandR refused " + size;
    return false;
  }
  // The change notice is sent to every client at once: seen here, it is on
  // its way to the back-end too, which asks after its own round trip.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Events that Xlib has already read from the socket would not wake poll, so its queue is
    // emptied before each wait.
    while (XPending(m_display) > 0) {
      XEvent event;
      XNextEvent(m_display, &event);
      // Extension events are numbered from a base that the server assigns, so the type is compared
      // relative to it.
      if (event.type != eventBase + RRScreenChangeNotify) continue;
      const auto& change = reinterpret_cast<const XRRScreenChangeNotifyEvent&>(event);
      // A notice of another size, such as from an earlier change, is passed over.
      if (change.width == width && change.height == height) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{ConnectionNumber(m_display), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
  }
  m_error = "no screen change to " + size + " seen on " + m_name;
  return false;
}

// On failure m_display stays null. The destructor copes with that, but the other methods need an
// open connection.
CXClient::CXClient(const std::string& display) { m_display = XOpenDisplay(display.c_str()); }

CXClient::~CXClient() {
  if (m_display) XCloseDisplay(m_display);
}

Window CXClient::Root() const { return DefaultRootWindow(m_display); }

// X colours have 16 bits per channel. Multiplying by 0x101 repeats the byte, so 0x80 becomes
// 0x8080 and 0xFF the full 0xFFFF. The server then gives the pixel value that fits its default
// colormap.
unsigned long CXClient::Pixel(Rgb colour) {
  XColor c{};
  c.red = uint16_t(((colour >> 16) & 0xFF) * 0x101);
  c.green = uint16_t(((colour >> 8) & 0xFF) * 0x101);
  c.blue = uint16_t((colour & 0xFF) * 0x101);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(m_display, DefaultColormap(m_display, DefaultScreen(m_display)), &c);
  return c.pixel;
}

// The pid, class and title are set before the window is mapped, so a client that reacts to the
// mapping finds them in place. A parent of 0 means the root window.
Window CXClient::CreateWindow(const WindowDesc& desc) {
  const Window parent = desc.parent ? desc.parent : Root();
  const Window window = XCreateSimpleWindow(m_display, parent, desc.x, desc.y, unsigned(desc.width),
                                            unsigned(desc.height), unsigned(desc.border), Pixel(0xFFFFFF),
                                            Pixel(desc.colour));
  if (desc.pid) SetPid(window, desc.pid);
  if (!desc.className.empty()) {
    // XClassHint wants writable pointers, hence the local string for the instance name, which is
    // the same for all windows.
    std::string name = "instance";
    XClassHint hint{name.data(), const_cast<char*>(desc.className.c_str())};
    XSetClassHint(m_display, window, &hint);
  }
  if (!desc.title.empty())
    XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_NAME", False),
                    XInternAtom(m_display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(desc.title.data()), int(desc.title.size()));
  if (desc.map) XMapWindow(m_display, window);
  Sync();
  return window;
}

// Fills in the common fields; the rest, such as the border and the parent, keep the defaults of
// WindowDesc.
CXClient::WindowDesc CXClient::Desc(int x, int y, int width, int height, Rgb colour, uint32_t pid) {
  WindowDesc desc;
  desc.x = x;
  desc.y = y;
  desc.width = width;
  desc.height = height;
  desc.colour = colour;
  desc.pid = pid;
  return desc;
}

Window CXClient::CreateWindow(int x, int y, int width, int height, Rgb colour, uint32_t pid, const std::string& title) {
  WindowDesc desc = Desc(x, y, width, height, colour, pid);
  desc.title = title;
  return CreateWindow(desc);
}

// Defines a RandR monitor with no outputs attached, so a test can lay out several monitors on one
// virtual screen.
void CXClient::AddMonitor(const std::string& name, int x, int y, int width, int height, bool primary) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(m_display, 0);
  // RandR takes a monitor's name as an atom and not as text.
  monitor->name = XInternAtom(m_display, name.c_str(), False);
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;  // any plausible millimetres
  monitor->mheight = height / 4;
  monitor->primary = primary;
  XRRSetMonitor(m_display, Root(), monitor);
  XFree(monitor);
  Sync();
}

void CXClient::SetPid(Window window, uint32_t pid) {
  // Xlib expects data of format 32 as an array of long, even where long has 64 bits. A uint32_t
  // passed directly would be read past its end there. The other format-32 properties below follow
  // the same rule.
  const long value = long(pid);
  XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  Sync();
}

void CXClient::Destroy(Window window) {
  XDestroyWindow(m_display, window);
  Sync();
}

void CXClient::Move(Window window, int x, int y) {
  XMoveWindow(m_display, window, x, y);
  Sync();
}

void CXClient::Raise(Window window) {
  XRaiseWindow(m_display, window);
  Sync();
}

void CXClient::Map(Window window) {
  XMapWindow(m_display, window);
  Sync();
}

void CXClient::Unmap(Window window) {
  XUnmapWindow(m_display, window);
  Sync();
}

void CXClient::SetWmState(Window window, long state) {
  const Atom wmState = XInternAtom(m_display, "WM_STATE", False);
  // The property holds the state and then the icon window, here none. Its type is the WM_STATE
  // atom itself.
  const long values[2] = {state, 0};
  XChangeProperty(m_display, window, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), 2);
  Sync();
}

// Replaces the whole list, so any other _NET_WM_STATE entries of the window are lost.
void CXClient::SetNetWmHidden(Window window) {
  const long hidden = long(XInternAtom(m_display, "_NET_WM_STATE_HIDDEN", False));
  XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden), 1);
  Sync();
}

// Makes the root look as if a window manager were running, using a 1x1 window that is never
// mapped. The caller gets that window and can destroy it to make the manager seem gone. With
// setList false no stacking list is written.
Window CXClient::StartFakeWindowManager(const std::vector<Window>& stackingBottomFirst, bool setList) {
  WindowDesc desc;
  desc.x = -10;
  desc.y = -10;
  desc.width = 1;
  desc.height = 1;
  desc.map = false;
  const Window check = CreateWindow(desc);
  const Atom supporting = XInternAtom(m_display, "_NET_SUPPORTING_WM_CHECK", False);
  const long value = long(check);
  XChangeProperty(m_display, Root(), supporting, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  // The check window has to name itself too: that is how clients tell a live manager from a
  // property left behind on the root by a dead one.
  XChangeProperty(m_display, check, supporting, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  if (setList) SetStackingList(stackingBottomFirst);
  Sync();
  return check;
}

void CXClient::SetStackingList(const std::vector<Window>& stackingBottomFirst) {
  // Widens the window ids to long for format 32. An empty vector still creates the property, with
  // no entries, which differs from not having it.
  std::vector<long> values(stackingBottomFirst.begin(), stackingBottomFirst.end());
  XChangeProperty(m_display, Root(), XInternAtom(m_display, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
  Sync();
}

// Builds a two-colour cursor from rows of text: '#' is foreground, '.' is background, and anything
// else is transparent. The first row sets the width, so the others must be at least as long.
Cursor CXClient::MakeCursor(const std::vector<std::string>& shape, int hotX, int hotY, Rgb foreground,
                            Rgb background) {
  const int h = int(shape.size());
  const int w = h ? int(shape[0].size()) : 0;
  // Rows are padded to whole bytes: 10 pixels take (10 + 7) / 8 = 2.
  const int rowBytes = (w + 7) / 8;
  std::vector<char> source(size_t(rowBytes * h), 0), mask(size_t(rowBytes * h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const char c = shape[size_t(y)][size_t(x)];
      // Bitmap data has its leftmost pixel in the lowest bit. With w = 10, the pixel x = 9, y = 1
      // lands in byte 1 * 2 + 1 = 3 as bit 1, value 2.
      const size_t byte = size_t(y * rowBytes + x / 8);
      const char bit = char(1 << (x % 8));
      // The mask marks what is drawn at all, and the source picks the foreground within it, so '#'
      // sets both.
      if (c == '#' || c == '.') mask[byte] = char(mask[byte] | bit);
      if (c == '#') source[byte] = char(source[byte] | bit);
    }
  const Pixmap sourcePixmap =
      XCreateBitmapFromData(m_display, Root(), source.data(), unsigned(w), unsigned(h));
  const Pixmap maskPixmap = XCreateBitmapFromData(m_display, Root(), mask.data(), unsigned(w), unsigned(h));
  auto toXColor = [](Rgb rgb) {
    XColor c{};
    c.red = uint16_t(((rgb >> 16) & 0xFF) * 0x101);
    c.green = uint16_t(((rgb >> 8) & 0xFF) * 0x101);
    c.blue = uint16_t((rgb & 0xFF) * 0x101);
    return c;
  };
  XColor fg = toXColor(foreground), bg = toXColor(background);
  const Cursor cursor =
      XCreatePixmapCursor(m_display, sourcePixmap, maskPixmap, &fg, &bg, unsigned(hotX), unsigned(hotY));
  // The pixmaps are needed only to create the cursor, so they can go while it stays in use.
  XFreePixmap(m_display, sourcePixmap);
  XFreePixmap(m_display, maskPixmap);
  Sync();
  return cursor;
}

void CXClient::DefineCursor(Window window, Cursor cursor) {
  XDefineCursor(m_display, window, cursor);
  Sync();
}

void CXClient::WarpPointer(int x, int y) {
  // With no source window the move is unconditional, and with the root as destination x and y are
  // screen coordinates.
  XWarpPointer(m_display, None, Root(), 0, 0, 0, 0, x, y);
  Sync();
}

// Waits until the server has handled all requests sent so far. False keeps events that are already
// queued.
void CXClient::Sync() { XSync(m_display, False); }

// Counts the System V shared memory segments that this process created, so a test can compare the
// number before and after. It gives 0 when the file cannot be read.
int OwnShmSegments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, shmid = 0, perms = 0, cpid = 0;
    unsigned long long size = 0;
    fields >> key >> shmid >> perms >> size >> cpid;
    // The stream is still good only if all five numbers were read, so a malformed line is not
    // counted. Segments are matched by creator, not by who is attached.
    if (fields && cpid == long(getpid())) ++count;
  }
  return count;
}

}  // namespace x11test
