// Choosing what to record on a real X server: window titles, monitors, the
// minimised-window rule, and picking a window or a rectangle with the pointer
// (driven by xdotool, as a user's hand would).
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "XvfbServer.h"
#include "platform/gdi/x11/X11Desktop.h"
#include "winlayer/display_control.h"
#include "winlayer/gdi.h"

using winlayer::MonitorInfo;
using winlayer::PickHooks;
using winlayer::WindowId;
using winlayer::WindowInfo;
using winlayer::x11::CX11Desktop;
using x11test::CXClient;
using x11test::CXvfb;

namespace {

// Every test gets its own X server, a plain client that makes windows, and the desktop under test.
// A failed ASSERT in SetUp skips the test body but TearDown still runs, so TearDown has to cope
// with pointers that were never filled.
class X11ChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_xvfb.Start()) << m_xvfb.Error();
    m_client = std::make_unique<CXClient>(m_xvfb.Name());
    ASSERT_TRUE(m_client->Ok());
    CX11Desktop::Options options;
    options.displayName = m_xvfb.Name();
    m_desktop = CX11Desktop::Open(options);
    ASSERT_TRUE(m_desktop);
  }
  void TearDown() override {
    // Some tests install the desktop as the global backend, so that is cleared before the desktop
    // is released. The server stops last, because Xlib by default ends the process when a
    // connection breaks under it.
    winlayer::SetDisplayBackend(nullptr);
    m_desktop.reset();
    m_client.reset();
    m_xvfb.Stop();
  }

  Window Make(int x, int y, int w, int h) {
    CXClient::WindowDesc desc;
    desc.x = x;
    desc.y = y;
    desc.width = w;
    desc.height = h;
    return m_client->CreateWindow(desc);
  }

  // The bytes go out unchanged in format 8, so the length is a byte count and the type atom alone
  // tells a reader how they are encoded. The sync comes before returning because the desktop reads
  // the property over its own connection.
  void SetProperty(Window w, const char* name, const char* type, const std::string& value) {
    ::Display* d = m_client->Display();
    XChangeProperty(d, w, XInternAtom(d, name, False), XInternAtom(d, type, False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
    m_client->Sync();
  }

  // Runs xdotool against the private server; true when it exited 0.
  bool XDoTool(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Set after the fork, so the test process keeps its own DISPLAY.
      setenv("DISPLAY", m_xvfb.Name().c_str(), 1);
      std::vector<char*> argv{const_cast<char*>("xdotool")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execvp finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execvp("xdotool", argv.data());
      // Reached when xdotool could not be started. _exit skips the exit handlers copied from the
      // test process, and 127 makes the parent return false.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Starts a pick on its own thread and drives it once the pointer is taken.
  template <typename Pick>
  bool PickWith(Pick pick, const std::vector<std::string>& gesture) {
    // The promise and the hooks are used by reference on the pick's thread. They are declared
    // before the future, whose destructor waits for that thread, so they outlive it even on the
    // early return.
    std::promise<void> ready;
    PickHooks hooks;
    // A promise can be set once, so a pick may call this hook no more than once.
    hooks.ready = [&] { ready.set_value(); };
    auto result = std::async(std::launch::async, [&] { return pick(hooks); });
    // A pick that ends without calling the hook also lands here after ten seconds and counts as
    // false.
    if (ready.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    EXPECT_TRUE(XDoTool(gesture));
    return result.get();
  }

  CXvfb m_xvfb;
  std::unique_ptr<CXClient> m_client;
  std::shared_ptr<CX11Desktop> m_desktop;
};

TEST_F(X11ChoiceTest, TitlesComeFromTheUtf8NameOrTheIcccmName) {
  const Window modern = Make(0, 0, 50, 50), old = Make(60, 0, 50, 50), none = Make(120, 0, 50, 50);
  // The dash is three bytes in UTF-8 but one UTF-16 unit, so this 18-byte value must be reported
  // as 16 units long.
  SetProperty(modern, "_NET_WM_NAME", "UTF8_STRING", "Terminal \xE2\x80\x94 ~/src");
  SetProperty(modern, "WM_NAME", "STRING", "ignored");
  // A lone E9 byte is not valid UTF-8, so it reads as U+00E9 only if the STRING type is honoured.
  SetProperty(old, "WM_NAME", "STRING", "caf\xE9");  // Latin-1
  winlayer::SetDisplayBackend(m_desktop);
  struct Case {
    Window window;
    std::u16string title;
  };
  for (const Case& c : {Case{modern, u"Terminal \u2014 ~/src"}, Case{old, u"caf\u00E9"}, Case{none, u""}}) {
    SCOPED_TRACE(c.window);
    // The Win32-style calls take the X window id itself, widened to a handle.
    const HWND h = reinterpret_cast<HWND>(uintptr_t(c.window));
    char16_t buffer[64];
    EXPECT_EQ(GetWindowTextW(h, buffer, 64), int(c.title.size()));
    EXPECT_EQ(std::u16string(buffer), c.title);
    EXPECT_EQ(GetWindowTextLengthW(h), int(c.title.size()));
  }
  // Room for five units means four characters and the terminator, so the call returns 4 and leaves
  // "Term".
  char16_t small[5];
  EXPECT_EQ(GetWindowTextW(reinterpret_cast<HWND>(uintptr_t(modern)), small, 5), 4) << "cut to the buffer";
  EXPECT_EQ(std::u16string(small), u"Term");
  // A renamed window says so at once.
  SetProperty(modern, "_NET_WM_NAME", "UTF8_STRING", "vim");
  WindowInfo info;
  ASSERT_TRUE(m_desktop->GetWindowInfo(WindowId(modern), info));
  EXPECT_EQ(info.title, u"vim");
}

TEST_F(X11ChoiceTest, AMinimisedWindowIsParkedOffTheScreen) {
  const Window w = Make(100, 80, 120, 90);
  winlayer::SetDisplayBackend(m_desktop);
  const HWND h = reinterpret_cast<HWND>(uintptr_t(w));
  RECT rc{};
  ASSERT_TRUE(GetWindowRect(h, &rc));
  EXPECT_EQ(rc.left, 100);
  // The test plays the window manager here: minimising means unmapping the window and marking its
  // state, and the expectations below follow both steps.
  m_client->Unmap(w);
  m_client->SetWmState(w, 3);  // iconic
  ASSERT_TRUE(IsIconic(h));
  ASSERT_TRUE(GetWindowRect(h, &rc));
  // Win32 places minimised windows at this position. The check on the right edge asks just for a
  // positive width, not for the old size.
  EXPECT_EQ(rc.left, -32000);
  EXPECT_EQ(rc.top, -32000);
  EXPECT_GT(rc.right, rc.left);
}

TEST_F(X11ChoiceTest, MonitorsAreTheServersRandrMonitorsPrimaryFirst) {
  std::vector<MonitorInfo> monitors = m_desktop->Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].rect.right, 640);
  EXPECT_EQ(monitors[0].rect.bottom, 480);

  // Two monitors side by side, the right one primary.
  m_client->AddMonitor("LEFT-1", 0, 0, 320, 480, false);
  // Added second yet expected first, so the order must come from the primary flag and not from
  // creation.
  m_client->AddMonitor("RIGHT-1", 320, 0, 320, 480, true);
  monitors = m_desktop->Monitors();
  // At least two, so a further entry for the server's own monitor does not fail the test.
  ASSERT_GE(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "RIGHT-1");
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].rect.left, 320);
  EXPECT_EQ(monitors[0].rect.right, 640);
  bool left = false;
  for (const MonitorInfo& mi : monitors)
    if (mi.name == "LEFT-1") left = mi.rect.left == 0 && mi.rect.right == 320 && mi.rect.bottom == 480;
  EXPECT_TRUE(left);
}

TEST_F(X11ChoiceTest, AClickPicksTheWindowUnderThePointer) {
  Make(0, 0, 200, 200);
  // Spans 300 to 400 across and 100 to 200 down, so the click at 350,150 hits its centre, with a
  // gap to the window on either side.
  const Window target = Make(300, 100, 100, 100);
  Make(420, 100, 100, 100);
  WindowId picked = 0;
  ASSERT_TRUE(PickWith([&](const PickHooks& hooks) { return m_desktop->PickWindow(picked, hooks); },
                       {"mousemove", "350", "150", "click", "1"}));
  EXPECT_EQ(picked, WindowId(target));
  // On the bare desktop there is no window to name.
  EXPECT_FALSE(PickWith([&](const PickHooks& hooks) { return m_desktop->PickWindow(picked, hooks); },
                        {"mousemove", "600", "400", "click", "1"}));
}

TEST_F(X11ChoiceTest, ADragPicksARectangleInEitherDirection) {
  RECT rc{};
  // The button goes down at 400,300 and comes up at 100,50, up and to the left, so the corners
  // must be swapped to give left 100, top 50, right 400, bottom 300.
  ASSERT_TRUE(PickWith([&](const PickHooks& hooks) { return m_desktop->PickRegion(rc, hooks); },
                       {"mousemove", "400", "300", "mousedown", "1", "mousemove", "350", "250", "mousemove", "100",
                        "50", "mouseup", "1"}));
  EXPECT_EQ(rc.left, 100);
  EXPECT_EQ(rc.top, 50);
  EXPECT_EQ(rc.right, 400);
  EXPECT_EQ(rc.bottom, 300);
  EXPECT_FALSE(PickWith([&](const PickHooks& hooks) { return m_desktop->PickRegion(rc, hooks); },
                        {"mousemove", "10", "10", "click", "1"}))
      << "a click without a drag is no rectangle";
}

TEST_F(X11ChoiceTest, AWaitingPickEndsWhenCancelledOrOnEscape) {
  PickHooks hooks;
  bool asked = false;
  // The assignment is intended: it records that the hook was asked and returns true, which cancels
  // at the first question. The pick can therefore run on this thread with no gesture to end it.
  hooks.cancelled = [&] { return asked = true; };
  WindowId picked = 0;
  EXPECT_FALSE(m_desktop->PickWindow(picked, hooks));
  EXPECT_TRUE(asked);
  EXPECT_FALSE(PickWith([&](const PickHooks& h) { return m_desktop->PickWindow(picked, h); }, {"key", "Escape"}));
  // The grab is released: another client can take the pointer again.
  ::Display* d = m_client->Display();
  // The server answers AlreadyGrabbed while another client holds the pointer, so success shows
  // that both picks let go.
  EXPECT_EQ(XGrabPointer(d, m_client->Root(), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                         CurrentTime),
            GrabSuccess);
  XUngrabPointer(d, CurrentTime);
}

}  // namespace
