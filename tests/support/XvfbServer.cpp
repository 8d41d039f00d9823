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

bool CXvfb::Start(const Config& config) {
  Stop();
  int fds[2];
  if (pipe(fds) != 0) {
    m_error = "pipe failed";
    return false;
  }
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   std::to_string(config.width) + "x" + std::to_string(config.height) + "x" +
                                       std::to_string(config.depth),
                                   "-nolisten", "tcp", "-noreset", "-br"};
  args.insert(args.end(), config.extraArgs.begin(), config.extraArgs.end());
  m_pid = testsupport::SpawnProgram(args);
  close(fds[1]);
  if (m_pid < 0) {
    m_error = "fork failed";
    close(fds[0]);
    return false;
  }
  // Xvfb writes the display number it chose once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
    m_error = "Xvfb did not report a display number (is it installed?)";
    Kill();
    return false;
  }
  m_name = ":" + number.substr(0, number.find('\n'));
  return true;
}

void CXvfb::Stop() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGTERM);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

void CXvfb::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
}

CXClient::CXClient(const std::string& display) { m_display = XOpenDisplay(display.c_str()); }

CXClient::~CXClient() {
  if (m_display) XCloseDisplay(m_display);
}

Window CXClient::Root() const { return DefaultRootWindow(m_display); }

unsigned long CXClient::Pixel(Rgb colour) {
  XColor c{};
  c.red = uint16_t(((colour >> 16) & 0xFF) * 0x101);
  c.green = uint16_t(((colour >> 8) & 0xFF) * 0x101);
  c.blue = uint16_t((colour & 0xFF) * 0x101);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(m_display, DefaultColormap(m_display, DefaultScreen(m_display)), &c);
  return c.pixel;
}

Window CXClient::CreateWindow(const WindowDesc& desc) {
  const Window parent = desc.parent ? desc.parent : Root();
  const Window window = XCreateSimpleWindow(m_display, parent, desc.x, desc.y, unsigned(desc.width),
                                            unsigned(desc.height), unsigned(desc.border), Pixel(0xFFFFFF),
                                            Pixel(desc.colour));
  if (desc.pid) SetPid(window, desc.pid);
  if (!desc.className.empty()) {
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

void CXClient::AddMonitor(const std::string& name, int x, int y, int width, int height, bool primary) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(m_display, 0);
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
  const long values[2] = {state, 0};
  XChangeProperty(m_display, window, wmState, wmState, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), 2);
  Sync();
}

void CXClient::SetNetWmHidden(Window window) {
  const long hidden = long(XInternAtom(m_display, "_NET_WM_STATE_HIDDEN", False));
  XChangeProperty(m_display, window, XInternAtom(m_display, "_NET_WM_STATE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden), 1);
  Sync();
}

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
  XChangeProperty(m_display, check, supporting, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
  if (setList) SetStackingList(stackingBottomFirst);
  Sync();
  return check;
}

void CXClient::SetStackingList(const std::vector<Window>& stackingBottomFirst) {
  std::vector<long> values(stackingBottomFirst.begin(), stackingBottomFirst.end());
  XChangeProperty(m_display, Root(), XInternAtom(m_display, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()), int(values.size()));
  Sync();
}

Cursor CXClient::MakeCursor(const std::vector<std::string>& shape, int hotX, int hotY, Rgb foreground,
                            Rgb background) {
  const int h = int(shape.size());
  const int w = h ? int(shape[0].size()) : 0;
  const int rowBytes = (w + 7) / 8;
  std::vector<char> source(size_t(rowBytes * h), 0), mask(size_t(rowBytes * h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const char c = shape[size_t(y)][size_t(x)];
      const size_t byte = size_t(y * rowBytes + x / 8);
      const char bit = char(1 << (x % 8));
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
  XWarpPointer(m_display, None, Root(), 0, 0, 0, 0, x, y);
  Sync();
}

void CXClient::Sync() { XSync(m_display, False); }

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
    if (fields && cpid == long(getpid())) ++count;
  }
  return count;
}

}  // namespace x11test
