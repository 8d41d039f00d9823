// The simulated mirror display driver of the platform layer.
#include <sys/stat.h>

#include <cstring>

#include "MirrorFixture.h"

namespace mirrortest {
namespace {

// Drives the simulated mirror driver as a host program would: list the devices, request a display
// mode, send escapes, and read the frame file that appears while the driver is attached. The
// helpers build mode requests and look for outward signs of attachment, and the control functions
// install the driver and expose its records. Order matters throughout: the driver is installed and
// the system version, registry value and desktop are set before the change request, because that
// request is where attachment is decided. Detaching or uninstalling removes the frame file again.
class MirrorDriverTest : public MirrorTest {
 protected:
  // The depth is marked as present but left at 0. The attachment then takes the desktop's depth,
  // as the frame file test shows for 8 to 32 bits.
  static DEVMODEA Mode(int w, int h, int x = 0, int y = 0) {
    DEVMODEA dm;
    std::memset(&dm, 0, sizeof(dm));
    dm.dmSize = sizeof(dm);
    dm.dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;
    dm.dmPelsWidth = static_cast<DWORD>(w);
    dm.dmPelsHeight = static_cast<DWORD>(h);
    dm.dmPosition = POINTL{x, y};
    return dm;
  }
  // Stores the registry value that decides attachment on the older call sequence. Writing it
  // attaches nothing by itself; a change request has to follow.
  static void SetAttachValue(DWORD v) { ctl::WriteRegDword(std::string(kServiceKey) + "\\DEVICE0", "Attach.ToDesktop", v); }
  static LONG Change(const char* dev, DEVMODEA* dm, DWORD flags) {
    return ChangeDisplaySettingsExA(dev, dm, nullptr, flags, nullptr);
  }
  // A device context on the mirror device can be created just while the driver is attached, so
  // this serves as a probe and deletes the context at once.
  static bool MirrorDC() {
    HDC hdc = CreateDCA("DISPLAY", "\\\\.\\DISPLAYV1", nullptr, nullptr);
    if (hdc) DeleteDC(hdc);
    return hdc != nullptr;
  }
  // A missing file gives an empty vector, so callers check the size before they index into it.
  std::vector<uint8_t> FrameFile(const char* name) {
    std::ifstream in(root / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(MirrorDriverTest, ListedBesideThePrimaryDeviceOnlyWhenInstalled) {
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof(dd);
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 0, &dd, 0));
  EXPECT_STREQ(dd.DeviceName, "\\\\.\\DISPLAY1");
  EXPECT_TRUE(dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);

  // Index 0 is the primary display, 1 the mirror device and 2 the end of the list. Before a change
  // request the mirror device is listed but not attached.
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 1, &dd, 0));
  EXPECT_STREQ(dd.DeviceString, "di zoruz odiv arazoz2");
  EXPECT_STREQ(dd.DeviceName, "\\\\.\\DISPLAYV1");
  EXPECT_STREQ(dd.DeviceKey, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mv2\\Device0");
  EXPECT_STRNE(dd.DeviceID, "");
  EXPECT_EQ(dd.StateFlags & (DISPLAY_DEVICE_PRIMARY_DEVICE | DISPLAY_DEVICE_ATTACHED_TO_DESKTOP), 0u);
  EXPECT_TRUE(dd.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER);
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 2, &dd, 0));

  // Uninstalling shortens the list at its end and leaves the primary display at index 0.
  ctl::InstallMirrorDriver(false);
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 1, &dd, 0));
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 0, &dd, 0));
  EXPECT_STREQ(dd.DeviceName, "\\\\.\\DISPLAY1");

  dd.cb = 100;  // shorter than any layout
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 0, &dd, 0));
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 0, nullptr, 0));
}

TEST_F(MirrorDriverTest, HostsInstallItThroughTheEnvironment) {
  setenv("RADIDIDO_MIRROR_DRIVER", "1", 1);
  // The variable takes effect at the reset, so the environment must be changed first, both here
  // and when it is removed below.
  ctl::ResetMirrorDriver();
  EXPECT_TRUE(ctl::MirrorDriverInstalled());
  EXPECT_TRUE(CheckVideoDriver());
  unsetenv("RADIDIDO_MIRROR_DRIVER");
  ctl::ResetMirrorDriver();
  EXPECT_FALSE(ctl::MirrorDriverInstalled());
  EXPECT_FALSE(CheckVideoDriver());
}

// A back-end that is not the built-in desktop (as the X server is).
class ForeignDisplay final : public winlayer::DisplayBackend {
 public:
  // Shares ownership of the real desktop and forwards the other calls to it. The name is the one
  // answer that differs, so the driver's absence cannot be blamed on missing pixels or windows.
  explicit ForeignDisplay(std::shared_ptr<winlayer::DisplayBackend> inner) : m_inner(std::move(inner)) {}
  const char* Name() const override { return "x11"; }
  winlayer::DisplayMode GetMode() override { return m_inner->GetMode(); }
  bool ReadPixels(int x, int y, int w, int h, uint8_t* dst, size_t stride, bool layered) override {
    return m_inner->ReadPixels(x, y, w, h, dst, stride, layered);
  }
  bool GetCursorState(winlayer::CursorState& out) override { return m_inner->GetCursorState(out); }
  bool GetCursorImage(uint32_t id, winlayer::CursorImage& out) override { return m_inner->GetCursorImage(id, out); }
  winlayer::WindowId DesktopWindow() override { return m_inner->DesktopWindow(); }
  std::vector<winlayer::WindowId> TopLevelWindows() override { return m_inner->TopLevelWindows(); }
  bool GetWindowInfo(winlayer::WindowId id, winlayer::WindowInfo& out) override {
    return m_inner->GetWindowInfo(id, out);
  }
  bool SetForeground(winlayer::WindowId id) override { return m_inner->SetForeground(id); }

 private:
  std::shared_ptr<winlayer::DisplayBackend> m_inner;
};

TEST_F(MirrorDriverTest, NeverListedOnAnotherDisplay) {
  winlayer::SetDisplayBackend(std::make_shared<ForeignDisplay>(desk));
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof(dd);
  EXPECT_TRUE(EnumDisplayDevicesA(nullptr, 0, &dd, 0));
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 1, &dd, 0));
  EXPECT_FALSE(CheckVideoDriver());
  DEVMODEA dm = Mode(kW, kH);
  // With the device not listed here, the request gets the same answer as an unknown device name.
  EXPECT_EQ(Change("\\\\.\\DISPLAYV1", &dm, CDS_UPDATEREGISTRY), DISP_CHANGE_BADPARAM);
}

// Which call sequences attach the driver, by system.
TEST_F(MirrorDriverTest, AttachesOnlyByTheRunningSystemsCalls) {
  struct Case {
    DWORD major, minor;
    int attachValue;  // -1: none written
    bool vistaCalls;
    bool attached;
  };
  // A registry value of 1 attaches with either call sequence on the versions tried. Without it,
  // 5.1 stays detached whatever the calls, while 6.0 and later attach by the Vista calls, even
  // with a value of 0. The value -1 means that none is written, which is a different case from 0.
  const Case cases[] = {
      {5, 1, 1, false, true},  {5, 1, 0, false, false}, {5, 1, -1, false, false}, {5, 1, -1, true, false},
      {5, 1, 1, true, true},   {6, 1, -1, true, true},  {6, 0, 0, true, true},    {6, 1, 1, false, true},
      {6, 1, 0, false, false}, {10, 0, -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " value " << c.attachValue << " vista "
                                    << c.vistaCalls);
    // A registry value or an attachment left by the row before would decide this one, so both are
    // cleared before the driver is installed again.
    ctl::ResetMirrorDriver();
    ctl::ClearRegistry();
    Install(Settings());
    SetOs(c.major, c.minor);
    if (c.attachValue >= 0) SetAttachValue(static_cast<DWORD>(c.attachValue));
    DEVMODEA dm = Mode(kW, kH);
    if (c.vistaCalls) {
      ASSERT_EQ(Change("\\\\.\\DISPLAYV1", &dm, CDS_UPDATEREGISTRY | CDS_GLOBAL | CDS_RESET), DISP_CHANGE_SUCCESSFUL);
      EXPECT_FALSE(ctl::MirrorDriverAttachment()) << "held until the all-null call";
      ASSERT_EQ(Change(nullptr, nullptr, 0), DISP_CHANGE_SUCCESSFUL);
    } else {
      // With CDS_UPDATEREGISTRY the mode is just stored. The second call, with no flags, applies
      // it.
      ASSERT_EQ(Change("\\\\.\\DISPLAYV1", &dm, CDS_UPDATEREGISTRY), DISP_CHANGE_SUCCESSFUL);
      EXPECT_FALSE(ctl::MirrorDriverAttachment());
      ASSERT_EQ(Change("\\\\.\\DISPLAYV1", &dm, 0), DISP_CHANGE_SUCCESSFUL);
    }
    // The driver's record, the device context and the frame file must agree, both when attached
    // and when not.
    EXPECT_EQ(ctl::MirrorDriverAttachment().has_value(), c.attached);
    EXPECT_EQ(MirrorDC(), c.attached);
    EXPECT_EQ(std::filesystem::exists(root / "video0.dat"), c.attached);
  }
}

TEST_F(MirrorDriverTest, WhileAttachedAcceptsEscapesAndDeviceContexts) {
  // The same screen context is used before, during and after attachment, so the changing answers
  // to an escape come from the driver's state and not from the context.
  HDC screen = GetDC(nullptr);
  ASSERT_TRUE(screen);
  EXPECT_EQ(ExtEscape(screen, 1030, 0, nullptr, 0, nullptr), 0);
  EXPECT_FALSE(MirrorDC());

  SetOs(6, 1);
  DEVMODEA dm = Mode(kW, kH);
  // The device name is in lower case here, so names must be compared without regard to case.
  ASSERT_EQ(Change("\\\\.\\displayv1", &dm, CDS_UPDATEREGISTRY | CDS_GLOBAL | CDS_RESET), DISP_CHANGE_SUCCESSFUL);
  ASSERT_EQ(Change(nullptr, nullptr, 0), DISP_CHANGE_SUCCESSFUL);
  EXPECT_TRUE(MirrorDC());
  EXPECT_GT(ExtEscape(screen, 1030, 0, nullptr, 0, nullptr), 0);
  EXPECT_GT(ExtEscape(screen, 1060, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(ExtEscape(screen, 1234, 0, nullptr, 0, nullptr), 0);
  // The log holds accepted escapes. The 1030 sent before attachment and the unknown 1234 both
  // returned 0 and do not appear.
  EXPECT_EQ(ctl::MirrorEscapes(), (std::vector<int>{1030, 1060}));
  DWORD code = 1060;
  // QUERYESCSUPPORT asks whether the driver knows an escape without sending it. The next line
  // shows that a bad device context gives -1, as distinct from the 0 for an unsupported escape.
  EXPECT_EQ(ExtEscape(screen, QUERYESCSUPPORT, sizeof(code), reinterpret_cast<LPCSTR>(&code), 0, nullptr), 1);
  EXPECT_EQ(ExtEscape(reinterpret_cast<HDC>(uintptr_t(0x999)), 1030, 0, nullptr, 0, nullptr), -1);
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof(dd);
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 1, &dd, 0));
  EXPECT_TRUE(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);

  // Detached by the Vista calls with an empty size.
  dm = Mode(0, 0);
  ASSERT_EQ(Change("\\\\.\\DISPLAYV1", &dm, CDS_UPDATEREGISTRY | CDS_GLOBAL | CDS_RESET), DISP_CHANGE_SUCCESSFUL);
  ASSERT_EQ(Change(nullptr, nullptr, 0), DISP_CHANGE_SUCCESSFUL);
  EXPECT_FALSE(MirrorDC());
  EXPECT_FALSE(std::filesystem::exists(root / "video0.dat"));
  EXPECT_EQ(ExtEscape(screen, 1030, 0, nullptr, 0, nullptr), 0);
  ReleaseDC(nullptr, screen);

  auto calls = ctl::DisplaySettingsCalls();
  ASSERT_EQ(calls.size(), 4u);
  // The sum of CDS_UPDATEREGISTRY (1), CDS_GLOBAL (8) and CDS_RESET (0x40000000). The four calls
  // are two to attach and two to detach, and a null device name is logged as an empty string.
  EXPECT_EQ(calls[0].flags, 0x40000009u);
  EXPECT_EQ(calls[1].device, "");
  EXPECT_FALSE(calls[1].hasMode);
}

// The frame file: header, then the attached rectangle top row first, in the
// display's depth, kept current by a refresh.
TEST_F(MirrorDriverTest, FrameFileHoldsTheDesktopInItsDepth) {
  struct Case {
    int bits;
    int x, y, w, h;
  };
  // The first four rows vary the depth over the full desktop. The last attaches a small rectangle
  // away from the corner, which would expose a copy that ignored the offset.
  const Case cases[] = {{32, 0, 0, kW, kH}, {16, 0, 0, kW, kH}, {8, 0, 0, kW, kH}, {24, 0, 0, kW, kH},
                        {32, 40, 30, 32, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits at " << c.x << "," << c.y);
    ctl::ResetMirrorDriver();
    Install(Settings());
    // The desktop's depth must be set before the change request, because the attachment takes its
    // depth from there.
    UseDesktop(kW, kH, c.bits);
    SetAttachValue(1);
    DEVMODEA dm = Mode(c.w, c.h, c.x, c.y);
    ASSERT_EQ(Change("\\\\.\\DISPLAYV1", &dm, 0), DISP_CHANGE_SUCCESSFUL);
    auto a = ctl::MirrorDriverAttachment();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->frameFile, "c:\\video0.dat");
    EXPECT_EQ(a->bitsPerPixel, c.bits);
    std::vector<uint8_t> file = FrameFile("video0.dat");
    ASSERT_EQ(file.size(), ProperLength(c.w, c.h, c.bits));
    const int bpp = c.bits / 8;
    for (int row = 0; row < c.h; row += 5)
      for (int col = 0; col < c.w; col += 3) {
        // Pixels start after 56004 bytes and the rows follow each other without padding. In the
        // 32-bit case 32 pixels wide, row 5 and column 3 lie at 56004 + (5 * 32 + 3) * 4 = 56656.
        const uint8_t* p = file.data() + 56004 + (size_t(row) * c.w + col) * bpp;
        const int sx = c.x + col, sy = c.y + row;
        // The file starts at the rectangle's corner, so the offset is added to find the desktop
        // pixel. A position outside the desktop is expected to be black.
        const uint32_t rgb = sx < kW && sy < kH ? desk->ComposedPixel(sx, sy, false) : 0;
        const uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
        uint32_t expect = 0, got = 0;
        std::memcpy(&got, p, bpp);
        if (c.bits == 32) expect = rgb;
        if (c.bits == 24) expect = rgb;
        // Five bits for each colour: red 255, green 128 and blue 8 become 31, 16 and 1, and
        // together 31744 + 512 + 1 = 32257.
        if (c.bits == 16) expect = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        // Three bits of red, three of green and two of blue: 255, 128 and 255 give 224 + 16 + 3 =
        // 243.
        if (c.bits == 8) expect = (r & 0xE0) | ((g >> 5) << 2) | (b >> 6);
        ASSERT_EQ(got, expect) << "row " << row << " col " << col;
      }
  }
}

TEST_F(MirrorDriverTest, RefreshFollowsTheDesktop) {
  auto s = Settings();
  s.refreshMs = 5;
  Install(s);
  SetAttachValue(1);
  DEVMODEA dm = Mode(kW, kH);
  ASSERT_EQ(Change("\\\\.\\DISPLAYV1", &dm, 0), DISP_CHANGE_SUCCESSFUL);
  // The colour changes after the driver has attached, so the first frame cannot contain it and a
  // later refresh must bring it in.
  desk->SetBackground(RGB(0x01, 0x02, 0x03));
  const size_t lastPixel = 56004 + (size_t(kH) * kW - 1) * 4;
  // Bytes are stored blue, green, red and zero, the reverse of the order in which RGB takes them.
  uint8_t want[4] = {0x03, 0x02, 0x01, 0x00};
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    std::vector<uint8_t> file = FrameFile("video0.dat");
    // The size is checked first, since the file may be read while it is missing or short. The loop
    // allows about four seconds of sleep before it gives up.
    seen = file.size() > lastPixel + 3 && std::memcmp(&file[lastPixel], want, 4) == 0;
    if (!seen) usleep(2000);
  }
  EXPECT_TRUE(seen) << "the refresh thread never showed the new background";

  desk->SetBackground(RGB(0x05, 0x06, 0x07));
  // An explicit refresh has written the frame by the time it returns, so no polling is needed
  // here.
  EXPECT_TRUE(ctl::RefreshMirrorFrame());
  std::vector<uint8_t> file = FrameFile("video0.dat");
  uint8_t now[4] = {0x07, 0x06, 0x05, 0x00};
  EXPECT_EQ(std::memcmp(&file[lastPixel], now, 4), 0);
  // Uninstalling also detaches: there is no frame left to refresh, and the file is deleted.
  ctl::InstallMirrorDriver(false);
  EXPECT_FALSE(ctl::RefreshMirrorFrame());
  EXPECT_FALSE(std::filesystem::exists(root / "video0.dat"));
}

// A frame file shorter than the screen: the driver itself never writes past it.
TEST_F(MirrorDriverTest, ShortFrameFileIsWrittenOnlyToItsEnd) {
  auto s = Settings();
  s.frameFile = 1;
  // Makes the file 1000 bytes shorter than a full frame. The refresh must still report success and
  // must not let the file grow back to full length.
  s.frameFileExtra = -1000;
  Install(s);
  SetAttachValue(1);
  DEVMODEA dm = Mode(kW, kH);
  ASSERT_EQ(Change("\\\\.\\DISPLAYV1", &dm, 0), DISP_CHANGE_SUCCESSFUL);
  EXPECT_TRUE(ctl::RefreshMirrorFrame());
  EXPECT_EQ(std::filesystem::file_size(root / "video1.dat"), ProperLength(kW, kH, 32) - 1000);
  EXPECT_FALSE(std::filesystem::exists(root / "video0.dat"));
}

TEST_F(MirrorDriverTest, BadRequests) {
  DEVMODEA dm = Mode(kW, kH);
  EXPECT_EQ(Change("\\\\.\\NOSUCH", &dm, 0), DISP_CHANGE_BADPARAM);
  // The device is known but the record is too short to hold a mode, so the answer is a bad mode
  // and not a bad parameter.
  dm.dmSize = 20;
  EXPECT_EQ(Change("\\\\.\\DISPLAYV1", &dm, 0), DISP_CHANGE_BADMODE);
  // The primary display offers its current mode only.
  DEVMODEA other = Mode(kW + 8, kH);
  EXPECT_EQ(Change("\\\\.\\DISPLAY1", &other, 0), DISP_CHANGE_BADMODE);
  other = Mode(kW, kH);
  other.dmBitsPerPel = 32;
  // A null device name with a mode addresses the primary display. That differs from the call with
  // both null, which applies the stored settings.
  EXPECT_EQ(Change(nullptr, &other, 0), DISP_CHANGE_SUCCESSFUL);
  ctl::SetFault("ChangeDisplaySettingsExA", ERROR_GEN_FAILURE);
  dm = Mode(kW, kH);
  EXPECT_EQ(Change("\\\\.\\DISPLAYV1", &dm, CDS_UPDATEREGISTRY), DISP_CHANGE_FAILED);
  // Failed requests are logged too, together with the result they returned.
  EXPECT_EQ(ctl::DisplaySettingsCalls().back().result, DISP_CHANGE_FAILED);
}

}  // namespace
}  // namespace mirrortest
