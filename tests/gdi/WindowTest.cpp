/*
 * Checks the calls that describe the desktop: window order and attributes, display mode and scale,
 * desktop handles, and the choice of display back end. The first tests use the fixture's 64 x 32
 * desktop and change it through desk, then look at the effect through the Windows calls. The
 * others use plain TEST, and those that install a back end reset it at the end, because it is
 * shared by the whole process and would carry over into later tests.
 */
#include "GdiFixture.h"

namespace gditest {
namespace {

using WindowTest = GdiTest;

TEST_F(WindowTest, ZOrderWalkFromTheDesktopVisitsTopToBottom) {
  HWND bottom = AddWindow(RECT{0, 0, 10, 10}, RGB(1, 1, 1), 10);
  HWND middle = AddWindow(RECT{0, 0, 10, 10}, RGB(2, 2, 2), 20);
  HWND top = AddWindow(RECT{0, 0, 10, 10}, RGB(3, 3, 3), 30);
  std::vector<HWND> seen;
  // GW_CHILD of the desktop gives the topmost window, and each GW_HWNDNEXT goes one lower until
  // null ends the walk.
  for (HWND h = GetWindow(GetDesktopWindow(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) seen.push_back(h);
  EXPECT_EQ(seen, (std::vector<HWND>{top, middle, bottom}));

  // Raising bottom changes the order to bottom, top, middle, which is why top now follows it and
  // middle is last.
  EXPECT_TRUE(SetForegroundWindow(bottom));
  EXPECT_EQ(GetWindow(GetDesktopWindow(), GW_CHILD), bottom) << "brought to the front";
  EXPECT_EQ(GetWindow(bottom, GW_HWNDNEXT), top);
  EXPECT_EQ(GetWindow(bottom, GW_HWNDPREV), nullptr);
  EXPECT_EQ(GetWindow(top, GW_HWNDLAST), middle);
  desk->RefuseForeground(true);
  EXPECT_FALSE(SetForegroundWindow(top));
}

TEST_F(WindowTest, WindowQueriesAndDeadHandles) {
  HWND w = AddWindow(RECT{5, 6, 25, 16}, RGB(9, 9, 9), 4242, u"Shell_TrayWnd");
  EXPECT_TRUE(IsWindow(w));
  EXPECT_TRUE(IsWindowVisible(w));
  EXPECT_FALSE(IsIconic(w));
  RECT rc{};
  ASSERT_TRUE(GetWindowRect(w, &rc));
  EXPECT_EQ(rc.left, 5);
  EXPECT_EQ(rc.bottom, 16);
  DWORD pid = 0;
  // The return value is the thread id, which the virtual desktop reports here as one above the
  // process id.
  EXPECT_EQ(GetWindowThreadProcessId(w, &pid), 4243u);
  EXPECT_EQ(pid, 4242u);

  WCHAR name[256];
  // The length leaves out the terminator: 13 characters.
  EXPECT_EQ(GetClassNameW(w, name, 256), 13);
  EXPECT_EQ(lstrcmpW(name, u"Shell_TrayWnd"), 0);
  // A buffer of six holds five characters and the terminator, so the call shortens the name and
  // does not fail.
  EXPECT_EQ(GetClassNameW(w, name, 6), 5) << "cut to the buffer, terminated";
  EXPECT_EQ(lstrcmpW(name, u"Shell"), 0);
  EXPECT_NE(lstrcmpW(u"progman", u"Progman"), 0) << "case-sensitive";
  EXPECT_LT(lstrcmpW(u"Prog", u"Progman"), 0);
  EXPECT_GT(lstrcmpW(u"b", u"a"), 0);

  desk->MinimiseWindow(w, true);
  EXPECT_TRUE(IsIconic(w));
  desk->ShowWindow(w, false);
  EXPECT_FALSE(IsWindowVisible(w));

  ASSERT_TRUE(desk->DestroyWindow(w));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(IsIconic(w));
  EXPECT_FALSE(IsWindowVisible(w));
  SetLastError(0);
  // Each error is saved right after its call, since the next call may overwrite it. The checks
  // follow together because all four calls must fail with the same code.
  bool rectFailed = !GetWindowRect(w, &rc);
  DWORD rectError = GetLastError();
  SetLastError(0);
  bool pidFailed = GetWindowThreadProcessId(w, &pid) == 0;
  DWORD pidError = GetLastError();
  SetLastError(0);
  bool classFailed = GetClassNameW(w, name, 256) == 0;
  DWORD classError = GetLastError();
  SetLastError(0);
  bool nextFailed = GetWindow(w, GW_HWNDNEXT) == nullptr;
  DWORD nextError = GetLastError();
  for (auto [failed, error] : {std::pair{rectFailed, rectError}, std::pair{pidFailed, pidError},
                               std::pair{classFailed, classError}, std::pair{nextFailed, nextError}}) {
    EXPECT_TRUE(failed);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  }
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_FALSE(SetForegroundWindow(w));
}

TEST_F(WindowTest, DisplayModeMetricsAndScaleFactor) {
  DEVMODEA dma{};
  // The caller states the structure's size before the call, as the Windows interface requires.
  dma.dmSize = sizeof(dma);
  ASSERT_TRUE(EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &dma));
  EXPECT_EQ(dma.dmPelsWidth, 64u);
  EXPECT_EQ(dma.dmPelsHeight, 32u);
  EXPECT_EQ(dma.dmBitsPerPel, 32u);
  EXPECT_EQ(dma.dmDisplayFrequency, 60u);
  EXPECT_EQ(dma.dmSize, sizeof(DEVMODEA));
  DEVMODEW dmw{};
  dmw.dmSize = sizeof(dmw);
  ASSERT_TRUE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &dmw));
  EXPECT_EQ(dmw.dmPelsWidth, 64u);
  // An unknown device name, a mode index past the first and a null output are all refused.
  EXPECT_FALSE(EnumDisplaySettingsW(u"\\\\.\\DISPLAY9", ENUM_CURRENT_SETTINGS, &dmw));
  EXPECT_FALSE(EnumDisplaySettingsW(nullptr, 1, &dmw)) << "one mode only";
  EXPECT_FALSE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, nullptr));

  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 64);
  ASSERT_TRUE(desk->SetScaleFactor(1.25));
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 51) << "64 / 1.25, as an unaware application sees it";
  // 32 / 1.25 is 25.6 and 64 / 1.25 is 51.2, so scaled sizes are rounded down.
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 25);
  HDC dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  RECT box;
  EXPECT_EQ(GetClipBox(dc, &box), SIMPLEREGION);
  EXPECT_EQ(box.right - box.left, 64) << "the clip box is in physical pixels";
  DeleteDC(dc);
  // A zero scale, a zero width and a depth of 12 bits must each be refused.
  EXPECT_FALSE(desk->SetScaleFactor(0));
  EXPECT_FALSE(desk->SetMode(0, 10, 32));
  EXPECT_FALSE(desk->SetMode(10, 10, 12));

  winlayer::control::SetFault("EnumDisplaySettingsW", 1);
  EXPECT_FALSE(EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dmw));
}

TEST_F(WindowTest, DesktopCallsPassThrough) {
  HDESK h = OpenInputDesktop(0, FALSE, GENERIC_ALL_DESKTOP);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(SetThreadDesktop(h));
  EXPECT_NE(GetThreadDesktop(GetCurrentThreadId()), nullptr);
  // Setting the thread's current desktop again must also succeed.
  EXPECT_TRUE(SetThreadDesktop(GetThreadDesktop(GetCurrentThreadId())));
  EXPECT_TRUE(CloseDesktop(h));
  // The first close ends the handle, so a second one must fail.
  EXPECT_FALSE(CloseDesktop(h));
  winlayer::control::SetFault("OpenInputDesktop", 5);
  EXPECT_EQ(OpenInputDesktop(0, FALSE, 0), nullptr);
}

TEST(DisplayBackendTest, VirtualScreenSettingParses) {
  struct Case {
    const char* text;
    bool ok;
    int w, h, bits;
  };
  // A setting must be exactly width x height x depth in plain decimal. The failing cases cover a
  // missing or empty part, an unsupported depth, a zero or oversized width, a sign, a space, a
  // leading zero and trailing text.
  for (Case c : {Case{"1280x720x16", true, 1280, 720, 16}, Case{"64x32x8", true, 64, 32, 8},
                 Case{"1920x1080x32", true, 1920, 1080, 32}, Case{"1920x1080", false, 0, 0, 0},
                 Case{"1920x1080x12", false, 0, 0, 0}, Case{"0x10x32", false, 0, 0, 0},
                 Case{"100x100x32junk", false, 0, 0, 0}, Case{"99999x10x32", false, 0, 0, 0},
                 // Past INT_MAX by 2^32: sscanf's %d wrapped this to 320.
                 Case{"4294967616x240x32", false, 0, 0, 0}, Case{"+320x240x32", false, 0, 0, 0},
                 Case{"320x 240x32", false, 0, 0, 0}, Case{"0320x240x32", false, 0, 0, 0},
                 Case{"320x240x032", false, 0, 0, 0}, Case{"320x240x", false, 0, 0, 0},
                 Case{"320xx240x32", false, 0, 0, 0}, Case{"320x240x32x", false, 0, 0, 0}}) {
    SCOPED_TRACE(c.text);
    winlayer::DisplayMode m;
    EXPECT_EQ(winlayer::ParseVirtualScreen(c.text, m), c.ok);
    // After a failed parse the mode is not looked at, so nothing here relies on its contents.
    if (c.ok) {
      EXPECT_EQ(m.width, c.w);
      EXPECT_EQ(m.height, c.h);
      EXPECT_EQ(m.bitsPerPixel, c.bits);
    }
  }
}

TEST(DisplayBackendTest, SettingsChooseTheBackEnd) {
  // Dropping the current back end first makes the next GetDisplayBackend choose again, this time
  // from the variables set below.
  winlayer::SetDisplayBackend(nullptr);
  setenv("RADIDIDO_DISPLAY", "virtual", 1);
  setenv("RADIDIDO_VIRTUAL_SCREEN", "320x200x16", 1);
  auto b = winlayer::GetDisplayBackend();
  EXPECT_STREQ(b->Name(), "virtual");
  EXPECT_EQ(b->GetMode().width, 320);
  EXPECT_EQ(b->GetMode().bitsPerPixel, 16);
  EXPECT_NE(winlayer::GetVirtualDesktop(), nullptr);
  EXPECT_FALSE(winlayer::SelectDisplayBackend("no-such-display"));
  EXPECT_EQ(winlayer::GetDisplayBackend(), b) << "a failed choice changes nothing";
  EXPECT_TRUE(winlayer::SelectDisplayBackend("virtual"));
  // Choosing the same name again still builds a new back end, so anything set on the old one does
  // not carry over.
  EXPECT_NE(winlayer::GetDisplayBackend(), b);
  // Environment variables belong to the whole process and would steer the choice in later tests.
  unsetenv("RADIDIDO_DISPLAY");
  unsetenv("RADIDIDO_VIRTUAL_SCREEN");
  winlayer::SetDisplayBackend(nullptr);
}

TEST(VirtualDesktopTest, AnimationMovesWindowsAndChangesContent) {
  auto desk = winlayer::UseVirtualDesktop(160, 120, 32);
  desk->AddDemoWindows(7);
  std::vector<HWND> wins;
  for (HWND h = GetWindow(GetDesktopWindow(), GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) wins.push_back(h);
  ASSERT_EQ(wins.size(), 3u);
  RECT before{};
  GetWindowRect(wins[0], &before);
  std::vector<uint32_t> a(160 * 120), b(160 * 120);
  // The row stride is 160 pixels x 4 bytes = 640. Two reads in a row must match, which gives a
  // baseline for the animated read.
  ASSERT_TRUE(desk->ReadPixels(0, 0, 160, 120, reinterpret_cast<uint8_t*>(a.data()), 640, false));
  ASSERT_TRUE(desk->ReadPixels(0, 0, 160, 120, reinterpret_cast<uint8_t*>(b.data()), 640, false));
  EXPECT_EQ(a, b) << "still without animation";
  desk->SetAnimation(true);
  // With animation on, this single read moves the desktop to frame 1, and the step comes before
  // the pixels are copied, as b already differs from a.
  ASSERT_TRUE(desk->ReadPixels(0, 0, 160, 120, reinterpret_cast<uint8_t*>(b.data()), 640, false));
  EXPECT_NE(a, b);
  EXPECT_EQ(desk->AnimationFrame(), 1u);
  RECT after{};
  GetWindowRect(wins[0], &after);
  // Only a horizontal move is required of the topmost window; its width must stay the same.
  EXPECT_NE(before.left, after.left);
  EXPECT_EQ(after.right - after.left, before.right - before.left) << "moves keep the size";
  winlayer::SetDisplayBackend(nullptr);
}

}  // namespace
}  // namespace gditest
