// The mirror driver client: system classes, both attach methods, the frame
// file choice, and what each failure logs.
#include <cstring>
#include <memory>

#include "MirrorFixture.h"

namespace mirrortest {
namespace {

// What one registry-based step prints when it finds the device, blank line included. An attach
// prints it once, and a stop prints it twice because two detaches run.
constexpr char kDeviceLines[] =
    "DevNum:1\nName:\\\\.\\DISPLAYV1\nString:di zoruz odiv arazoz2\nID:ROOT\\MV2\\0000\n"
    "Key:\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mv2\\Device0\n\n";

class MirrorClientTest : public MirrorTest {
 protected:
  // Gives an empty optional when the value is missing, so comparing with 0u tells a written 0 from
  // a value that was never written.
  static std::optional<DWORD> AttachValue(const std::string& key) { return ctl::ReadRegDword(key, "Attach.ToDesktop"); }
  static std::string Device0Key() { return std::string(kServiceKey) + "\\DEVICE0"; }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// The kind selects the attach method: 5 goes through the registry, 6 takes the Vista way, and 0, 4
// and 7 have none. Among the 5.2 rows only a workstation on AMD64 gives 7. Versions outside 5.0 to
// 5.2 and 6.x give 4, and an unreadable version gives 0.
TEST_F(MirrorClientTest, OsKindOverEveryClass) {
  struct Case {
    DWORD major, minor;
    BYTE product;
    WORD arch;
    // With one failing call the version is still read by a second one, but the product type is
    // not, so 5.2 on AMD64 gives 5 instead of 7. With two failures nothing is known and the kind
    // is 0.
    int versionFaults;  // failing GetVersionExW calls
    bool noNativeInfo;
    int kind;
  };
  // Without GetNativeSystemInfo the answer depends on how the test itself was built: a 64-bit
  // build expects 7 and a 32-bit build 5.
  const int viaSystemInfo = sizeof(void*) == 8 ? 7 : 5;  // GetSystemInfo reports the process's own view
  const Case cases[] = {
      {5, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, false, 5},
      {5, 1, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, false, 5},
      {5, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, false, 7},
      {5, 2, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_AMD64, 0, false, 5},
      {5, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, false, 5},
      {5, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_IA64, 0, false, 5},
      {5, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, true, viaSystemInfo},
      {5, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 1, false, 5},  // only the short record
      {5, 2, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 2, false, 0},
      {5, 3, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, false, 4},
      {4, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, false, 4},
      {6, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_INTEL, 0, false, 6},
      {6, 1, VER_NT_SERVER, PROCESSOR_ARCHITECTURE_AMD64, 0, false, 6},
      {6, 3, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, false, 6},
      {7, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, false, 4},
      {10, 0, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64, 0, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " product " << int(c.product) << " arch "
                                    << c.arch << " faults " << c.versionFaults << " no native " << c.noNativeInfo);
    SetOs(c.major, c.minor, c.product, c.arch);
    // Faults and removed exports outlive a row, so both are put back before the row sets its own.
    ctl::ClearFaults();
    ctl::RestoreExport("kernel32.dll", "GetNativeSystemInfo");
    if (c.versionFaults) ctl::SetFault("GetVersionExW", ERROR_INVALID_PARAMETER, c.versionFaults);
    if (c.noNativeInfo) ctl::RemoveExport("kernel32.dll", "GetNativeSystemInfo");
    EXPECT_EQ(GetOSKind(), c.kind);
  }
}

// Takes away one thing at a time: the export, the whole module, then the driver. Each is restored
// before the next goes, so every refusal has a single cause.
TEST_F(MirrorClientTest, CheckFindsTheDriverThroughUser32) {
  EXPECT_TRUE(CheckVideoDriver());
  ctl::RemoveExport("user32.dll", "EnumDisplayDevicesA");
  EXPECT_FALSE(CheckVideoDriver());
  ctl::RestoreExport("user32.dll", "EnumDisplayDevicesA");
  ctl::SetModuleAvailable("user32.dll", false);
  EXPECT_FALSE(CheckVideoDriver());
  ctl::SetModuleAvailable("user32.dll", true);
  ctl::InstallMirrorDriver(false);
  EXPECT_FALSE(CheckVideoDriver());
}

// Follows one full cycle on class 5. The attach writes 1 below the service key, changes the
// display settings in two calls and maps the frame file; the stop writes 0 and undoes the
// attachment.
TEST_F(MirrorClientTest, RegistryAttachAndDetachOnThe2000XpFamily) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartVideoDriver());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, kDeviceLines);
  EXPECT_TRUE(LogLines().empty());
  ASSERT_TRUE(m_pVideoDriver);
  EXPECT_EQ(m_pVideoDriver->m_nOSKind, 5);
  EXPECT_EQ(m_pVideoDriver->m_dwExpectedSize, ProperLength(kW, kH, 32));
  ASSERT_TRUE(m_pVideoDriver->mypVideoMemory);
  // The pixels begin 56004 bytes into the mapping, which is why the expected size here is 68292
  // and not the 12288 bytes of the screen alone.
  EXPECT_EQ(m_pVideoDriver->m_pScreenBits, m_pVideoDriver->mypVideoMemory + 56004);
  EXPECT_EQ(g_nScreenWidth, kW);
  EXPECT_EQ(g_nScreenHeight, kH);
  EXPECT_EQ(AttachValue(Device0Key()), 1u);
  EXPECT_EQ(ctl::ReadRegValue(Device0Key(), "Attach.ToDesktop")->type, DWORD(REG_DWORD));
  EXPECT_EQ(ctl::MirrorEscapes(), (std::vector<int>{1030, 1060}));

  auto calls = ctl::DisplaySettingsCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The first call stores the mode in the registry and the second, with no flags, applies it. Both
  // must carry the same mode.
  const DWORD flags[2] = {CDS_UPDATEREGISTRY, 0};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[i].device, "\\\\.\\DISPLAYV1");
    EXPECT_EQ(calls[i].flags, flags[i]);
    EXPECT_EQ(calls[i].mode.dmSize, 156);
    EXPECT_EQ(calls[i].mode.dmFields, 0x1C0020u);
    EXPECT_STREQ(reinterpret_cast<const char*>(calls[i].mode.dmDeviceName), "mv2");
    EXPECT_EQ(calls[i].mode.dmPelsWidth, DWORD(kW));
    EXPECT_EQ(calls[i].mode.dmPelsHeight, DWORD(kH));
    EXPECT_EQ(calls[i].mode.dmBitsPerPel, 32u);
    EXPECT_EQ(calls[i].mode.dmPosition.x, 0);
  }
  // The view shows the desktop, top row first.
  uint32_t px = 0;
  // Byte offset (10 * 64 + 10) * 4 = 2600 is the pixel at 10,10, inside the first window. In a
  // bottom-up picture the same offset would show row 37, which is background at that column, so
  // the comparison also proves the row order.
  std::memcpy(&px, m_pVideoDriver->m_pScreenBits + (10 * kW + 10) * 4, 4);
  EXPECT_EQ(px, desk->ComposedPixel(10, 10, false));

  testing::internal::CaptureStdout();
  StopVideoDriver();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(m_pVideoDriver, nullptr);
  EXPECT_FALSE(ctl::MirrorDriverAttachment());
  EXPECT_EQ(AttachValue(Device0Key()), 0u);
  // Deactivate and then the destructor each detach once.
  EXPECT_EQ(out, std::string(kDeviceLines) + kDeviceLines);
  // The call list keeps growing over the test: two calls from the attach and two from each of the
  // two detaches make six.
  calls = ctl::DisplaySettingsCalls();
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 2; i < 6; ++i) {
    // Each detach repeats the attach's pair, so even positions store and odd ones apply. The field
    // mask lacks the 0x20 bit that the attach sets, while size and depth are still filled in.
    EXPECT_EQ(calls[i].flags, i % 2 == 0 ? DWORD(CDS_UPDATEREGISTRY) : 0u);
    EXPECT_EQ(calls[i].mode.dmFields, 0x1C0000u);
    EXPECT_EQ(calls[i].mode.dmBitsPerPel, 32u);
    EXPECT_EQ(calls[i].mode.dmPelsWidth, DWORD(kW));
    EXPECT_STREQ(reinterpret_cast<const char*>(calls[i].mode.dmDeviceName), "mv2");
  }
  EXPECT_TRUE(LogLines().empty());
}

// The device sub-key and the detach's second key, by device key.
TEST_F(MirrorClientTest, DeviceSubKeysFollowTheDeviceKey) {
  struct Case {
    const char* deviceKey;
    const char* subKey;     // what the attach writes below the service key
    const char* systemKey;  // where the detach also writes 0, below the current profile
  };
  // The part from the device name on is upper-cased and kept whole, so Device7\Sub becomes
  // DEVICE7\SUB. A key without a device name falls back to DEVICE0. The second key is what follows
  // \Registry\Machine\, and it is empty when the device key has no such prefix.
  const Case cases[] = {
      {"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mv2\\Device0", "DEVICE0",
       "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\MV2\\DEVICE0"},
      {"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mv2\\device3", "DEVICE3",
       "SYSTEM\\CURRENTCONTROLSET\\SERVICES\\MV2\\DEVICE3"},
      {"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{5D1F}\\0000", "DEVICE0",
       "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\VIDEO\\{5D1F}\\0000"},
      {"\\Services\\mv2\\Device7\\Sub", "DEVICE7\\SUB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviceKey);
    // A value left by the previous row could satisfy the checks of this one, so the registry is
    // emptied first.
    ctl::ClearRegistry();
    ctl::ResetMirrorDriver();
    auto s = Settings();
    s.deviceKey = c.deviceKey;
    s.profileSubKey = c.subKey;
    Install(s);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartVideoDriver());
    const std::string attachKey = std::string(kServiceKey) + "\\" + c.subKey;
    EXPECT_EQ(AttachValue(attachKey), 1u);
    // With an empty system key the detach writes straight into the current profile's key.
    const std::string detachKey = *c.systemKey ? std::string(kCurrentKey) + "\\" + c.systemKey : kCurrentKey;
    // The 7 is planted so that a 0 found later can only come from the detach, and not from a value
    // that was there before.
    ctl::WriteRegDword(detachKey, "Attach.ToDesktop", 7);
    StopVideoDriver();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(AttachValue(attachKey), 0u);
    EXPECT_EQ(AttachValue(detachKey), 0u);
  }
}

// On class 6 each step makes two calls: one for the mirror device with a mode, then one with
// neither device nor mode. One attach and two detaches give six calls. Nothing is printed, and the
// service key is never created.
TEST_F(MirrorClientTest, VistaAttachAndDetach) {
  SetOs(6, 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartVideoDriver());
  StopVideoDriver();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(ctl::RegKeyExists(kServiceKey)) << "no registry value on class 6";
  EXPECT_EQ(ctl::MirrorEscapes(), (std::vector<int>{1030, 1060}));
  auto calls = ctl::DisplaySettingsCalls();
  ASSERT_EQ(calls.size(), 6u);
  for (size_t i = 0; i < 6; i += 2) {
    // Only the first pair belongs to the attach. The two pairs after it ask for a width and height
    // of 0, which is how the Vista way detaches.
    const bool attach = i == 0;
    EXPECT_EQ(calls[i].device, "\\\\.\\DISPLAYV1");
    EXPECT_EQ(calls[i].flags, 0x40000009u);
    EXPECT_EQ(calls[i].mode.dmSize, 156);
    EXPECT_EQ(calls[i].mode.dmFields, 0x1C0020u);
    EXPECT_EQ(calls[i].mode.dmBitsPerPel, 0u);
    EXPECT_EQ(calls[i].mode.dmPelsWidth, attach ? DWORD(kW) : 0u);
    EXPECT_EQ(calls[i].mode.dmPelsHeight, attach ? DWORD(kH) : 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(calls[i].mode.dmDeviceName), "mv2");
    EXPECT_EQ(calls[i + 1].device, "");
    EXPECT_FALSE(calls[i + 1].hasMode);
    EXPECT_EQ(calls[i + 1].flags, 0u);
  }
  EXPECT_FALSE(ctl::MirrorDriverAttachment());
}

// When the Vista attach leaves no device context, the start logs that and tries the registry way,
// which then succeeds. The class stays 6, so the stop still detaches the Vista way and the 1
// written by the fallback remains in the registry.
TEST_F(MirrorClientTest, VistaAttachWithoutDeviceContextFallsBackToTheRegistry) {
  SetOs(6, 1);
  auto s = Settings();
  s.vistaAttachIgnored = true;
  Install(s);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartVideoDriver());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kDeviceLines);
  EXPECT_EQ(LogLines(), (std::vector<std::u16string>{u"GetDcMirror is null.\n"}));
  EXPECT_EQ(AttachValue(Device0Key()), 1u);
  ASSERT_TRUE(ctl::MirrorDriverAttachment());
  // Marks where the stop's calls begin; the two detaches add four more.
  const size_t before = ctl::DisplaySettingsCalls().size();
  ASSERT_EQ(before, 4u);  // the Vista pair, then the registry pair

  testing::internal::CaptureStdout();
  StopVideoDriver();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the detach is the Vista one";
  auto calls = ctl::DisplaySettingsCalls();
  ASSERT_EQ(calls.size(), before + 4);
  EXPECT_EQ(calls[before].flags, 0x40000009u);
  EXPECT_EQ(calls[before].mode.dmPelsWidth, 0u);
  EXPECT_FALSE(ctl::MirrorDriverAttachment());
  EXPECT_EQ(AttachValue(Device0Key()), 1u) << "class 6 writes no registry value on detach";
}

// A 24-bit desktop is refused by the depth rule; systems without an attach
// method log only the null memory.
TEST_F(MirrorClientTest, RefusedAttachesLogTheirCause) {
  struct Case {
    DWORD major, minor;
    WORD arch;
    int bits;
    int versionFaults;  // -1: every GetVersionExW fails
    std::vector<std::u16string> log;
  };
  const std::u16string nullMemory = u"m_pVideoDriver->mypVideoMemory is null.\n";
  // The 24-bit rows reach an attach step and log its failure first. The others have kinds 4, 7 and
  // 0, which have no attach step, so only the missing memory is logged.
  const Case cases[] = {
      {5, 1, PROCESSOR_ARCHITECTURE_INTEL, 24, 0, {u"Mirror_driver_attach_XP failed.\n", nullMemory}},
      {6, 1, PROCESSOR_ARCHITECTURE_INTEL, 24, 0, {u"Mirror_driver_Vista failed.\n", nullMemory}},
      {10, 0, PROCESSOR_ARCHITECTURE_AMD64, 32, 0, {nullMemory}},
      {5, 2, PROCESSOR_ARCHITECTURE_AMD64, 32, 0, {nullMemory}},
      {5, 1, PROCESSOR_ARCHITECTURE_INTEL, 32, -1, {nullMemory}},  // version unreadable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " at " << c.bits << " bits");
    // Resetting also empties the recorded calls and escapes, so the checks below see this row
    // alone.
    ctl::ResetMirrorDriver();
    Install(Settings());
    UseDesktop(kW, kH, c.bits);
    SetOs(c.major, c.minor, VER_NT_WORKSTATION, c.arch);
    ctl::ClearFaults();
    if (c.versionFaults) ctl::SetFault("GetVersionExW", ERROR_INVALID_PARAMETER, c.versionFaults);
    ClearLog();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(StartVideoDriver());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(LogLines(), c.log);
    EXPECT_EQ(m_pVideoDriver, nullptr);
    EXPECT_FALSE(ctl::MirrorDriverAttachment());
    EXPECT_TRUE(ctl::MirrorEscapes().empty());
    // Only the 32-bit rows are held to this, because the 24-bit rows do enter an attach step and
    // may print the device there.
    if (c.bits == 32) {
      EXPECT_TRUE(ctl::DisplaySettingsCalls().empty()) << "no attach is tried";
      EXPECT_EQ(out, "");
    }
  }
}

// Which frame file is mapped: the driver writes one, the test may lay the other.
TEST_F(MirrorClientTest, FrameFileChoice) {
  const size_t proper = ProperLength(kW, kH, 32);
  struct Case {
    // 0 and 1 make the driver write video0.dat or video1.dat. The extra fields are added to the
    // proper length of 68292, so -56004 leaves 12288 bytes, enough for the pixels but not for what
    // precedes them.
    int driverFile;       // -1: the driver writes none
    long long driverExtra;
    const char* other;    // file the test lays down, or null
    long long otherExtra;
    bool mapped;
    bool otherChosen;
  };
  const Case cases[] = {
      {0, 0, "video1.dat", 0, true, true},      // both right: video1
      {1, 0, "video0.dat", 0, true, false},     // both right: video1 (the driver's)
      {0, 0, "video1.dat", 12, true, false},    // video1 wrong: video0
      {1, 4, "video0.dat", 0, true, true},      // video1 wrong: video0
      {0, 4, "video1.dat", 8, false, false},    // neither right
      {0, 100, nullptr, 0, true, false},        // a lone longer file is mapped
      {-1, 0, "video1.dat", 0, true, true},     // a lone file of the test's
      {0, -1, nullptr, 0, false, false},        // a lone file too short for the screen
      {-1, 0, "video0.dat", -56004, false, false},
      {-1, 0, nullptr, 0, false, false},        // none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "driver " << c.driverFile << "+" << c.driverExtra << " other "
                                    << (c.other ? c.other : "-") << "+" << c.otherExtra);
    ctl::ResetMirrorDriver();
    // A file laid down by an earlier row would count as a second candidate, so both names are
    // cleared before the driver is installed again.
    std::filesystem::remove(root / "video0.dat");
    std::filesystem::remove(root / "video1.dat");
    auto s = Settings();
    s.frameFile = c.driverFile;
    s.frameFileExtra = c.driverExtra;
    Install(s);
    if (c.other) WriteFile(c.other, static_cast<size_t>(static_cast<long long>(proper) + c.otherExtra), 0x5A);
    ClearLog();
    const int handles = ctl::OpenHandleCount();
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartVideoDriver(), c.mapped);
    if (c.mapped) {
      ASSERT_TRUE(m_pVideoDriver && m_pVideoDriver->m_pScreenBits);
      // This is the first byte of the pixel at 5,20, offset 5140. It lies just below the first
      // window and left of the second, so the driver's file holds background there, which has no
      // 0x5A byte. Finding 0x5A therefore means the test's file was mapped.
      EXPECT_EQ(m_pVideoDriver->m_pScreenBits[kW * 4 * 20 + 4 * 5] == 0x5A, c.otherChosen);
      EXPECT_TRUE(LogLines().empty());
    } else {
      EXPECT_EQ(LogLines(), (std::vector<std::u16string>{u"Error video.dat \n",
                                                          u"m_pVideoDriver->mypVideoMemory is null.\n"}));
      EXPECT_FALSE(ctl::MirrorDriverAttachment()) << "released at once, which detaches";
    }
    // Runs after refused starts too, when m_pVideoDriver is already null, so the handle count
    // below covers both outcomes.
    StopVideoDriver();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ctl::OpenHandleCount(), handles) << "both files closed";
  }
}

// Breaks one system call at a time along the registry attach. Whatever the point of failure, the
// start must report false, leave no client object behind and end detached, even when the display
// had already been changed.
TEST_F(MirrorClientTest, FailingSystemCallsFailTheAttach) {
  struct Case {
    const char* call;
    // The number of calls let through before the failing one. CreateDCA with 1 spares the first
    // call and fails the second, which leaves the mirror device without a context.
    int skip;
    // The line logged ahead of the null memory line. It is empty for the two mapping calls, whose
    // failure shows only as missing memory.
    std::u16string first;
  };
  const Case cases[] = {
      {"RegCreateKeyA", 0, u"Mirror_driver_attach_XP failed.\n"},
      {"RegCreateKeyA", 1, u"Mirror_driver_attach_XP failed.\n"},
      {"RegSetValueExA", 0, u"Mirror_driver_attach_XP failed.\n"},
      {"ChangeDisplaySettingsExA", 0, u"Mirror_driver_attach_XP failed.\n"},
      {"ChangeDisplaySettingsExA", 1, u"Mirror_driver_attach_XP failed.\n"},
      {"CreateDCA", 1, u"GetDcMirror is null.\n"},
      {"CreateFileMappingW", 0, u""},
      {"MapViewOfFile", 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << " after " << c.skip);
    ctl::ResetMirrorDriver();
    ctl::ClearRegistry();
    Install(Settings());
    ClearLog();
    ctl::ClearFaults();
    // The count runs on from row to row, so it is read beforehand and compared as a difference.
    // One more hit proves that the planned fault was really reached and the start didn't fail for
    // some other reason.
    const int hits = ctl::FaultHits(c.call);
    // The fault strikes once only, so the detach that follows the failure can use the same call
    // again.
    ctl::SetFault(c.call, ERROR_ACCESS_DENIED, 1, c.skip);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(StartVideoDriver());
    testing::internal::GetCapturedStdout();
    std::vector<std::u16string> want;
    if (!c.first.empty()) want.push_back(c.first);
    want.push_back(u"m_pVideoDriver->mypVideoMemory is null.\n");
    EXPECT_EQ(LogLines(), want);
    EXPECT_EQ(ctl::FaultHits(c.call), hits + 1);
    EXPECT_EQ(m_pVideoDriver, nullptr);
    EXPECT_FALSE(ctl::MirrorDriverAttachment());
  }
}

// Without the device the registry-based steps say so on the standard output;
// without EnumDisplayDevicesA every step just fails.
TEST_F(MirrorClientTest, StepsWithoutTheDriversDevice) {
  const std::string notFound = "No 'di zoruz odiv arazoz2' found.\n";
  struct Case {
    const char* name;
    bool uninstalled, noExport, noUser32;
    std::string out;  // attach, detach, then the destructor's detach
  };
  const Case cases[] = {
      {"driver not listed", true, false, false, notFound + notFound + notFound},
      {"no EnumDisplayDevicesA", false, true, false, ""},
      {"no USER32", false, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::ResetMirrorDriver();
    ctl::ClearRegistry();
    Install(Settings());
    if (c.uninstalled) ctl::InstallMirrorDriver(false);
    if (c.noExport) ctl::RemoveExport("user32.dll", "EnumDisplayDevicesA");
    if (c.noUser32) ctl::SetModuleAvailable("user32.dll", false);
    testing::internal::CaptureStdout();
    {
      // The inner block ends the object's life while the output is still captured, because the
      // destructor's own detach prints too. The system is 5.1 here, so that detach takes the
      // registry way and gives the third message; the Vista step and GetDcMirror print nothing.
      VIDEODRIVER driver;
      EXPECT_FALSE(driver.Mirror_driver_attach_XP(0, 0, kW, kH, 0));
      driver.Mirror_driver_detach_XP();
      EXPECT_FALSE(driver.Mirror_driver_Vista(true, 0, 0, kW, kH, 0));
      EXPECT_FALSE(driver.GetDcMirror());
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_TRUE(ctl::DisplaySettingsCalls().empty());
    EXPECT_FALSE(ctl::RegKeyExists(kServiceKey));
    EXPECT_TRUE(LogLines().empty()) << "the steps themselves log nothing";
    // The removals would otherwise carry over into the next row and the tests after it.
    ctl::RestoreExport("user32.dll", "EnumDisplayDevicesA");
    ctl::SetModuleAvailable("user32.dll", true);
  }
}

// A depth given to an attach step is used as it stands; 0 takes the display's,
// which must be 8, 16 or 32.
TEST_F(MirrorClientTest, DepthRuleOfTheAttachSteps) {
  struct Case {
    int desktopBits, givenBits;
    bool accepted;
    DWORD bytesPerPixel;
  };
  // A given depth skips the check, so 16 passes on a 24-bit desktop where 0 is refused. A given 24
  // on a 32-bit desktop counts 3 bytes a pixel, for a size of 3 * 64 * 48 + 56004 = 65220.
  const Case cases[] = {
      {32, 0, true, 4}, {16, 0, true, 2}, {8, 0, true, 1}, {24, 0, false, 0}, {24, 16, true, 2}, {32, 24, true, 3},
  };
  for (const Case& c : cases) {
    for (bool vista : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.desktopBits << "-bit desktop, given " << c.givenBits
                                      << (vista ? ", Vista" : ", registry"));
      ctl::ResetMirrorDriver();
      Install(Settings());
      UseDesktop(kW, kH, c.desktopBits);
      SetOs(vista ? 6 : 5, 1);
      // The registry steps print the device; only what they did is checked.
      testing::internal::CaptureStdout();
      auto driver = std::make_unique<VIDEODRIVER>();
      const bool ok = vista ? driver->Mirror_driver_Vista(true, 0, 0, kW, kH, c.givenBits)
                            : driver->Mirror_driver_attach_XP(0, 0, kW, kH, c.givenBits);
      // Size and calls are copied before the detach below, which overwrites the first and adds to
      // the second.
      const DWORD attachSize = driver->m_dwExpectedSize;
      const auto calls = ctl::DisplaySettingsCalls();
      if (vista) driver->Mirror_driver_Vista(false, 0, 0, 0, 0, 0);
      const DWORD detachSize = driver->m_dwExpectedSize;
      driver.reset();
      testing::internal::GetCapturedStdout();
      if (!c.accepted) {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(calls.empty()) << "refused before any change";
        EXPECT_EQ(attachSize, 0u);
      } else {
        EXPECT_EQ(attachSize, c.bytesPerPixel * kW * kH + 56004);
        ASSERT_FALSE(calls.empty());
        // The Vista way uses the depth for the expected size only and leaves it 0 in the mode,
        // while the registry way passes it on.
        EXPECT_EQ(calls[0].mode.dmBitsPerPel, vista ? 0u : c.bytesPerPixel * 8) << "the record's depth";
        // The detach is given depth 0 and so takes the display's own. On a 24-bit desktop that is
        // refused before the size is set again, so those rows are left out.
        if (vista && c.desktopBits != 24) {
          EXPECT_EQ(detachSize, 56004u) << "a detach expects no screen";
        }
      }
    }
  }
}

// Every display-settings step moves to the input desktop first; when that
// desktop can't be opened the change is made all the same.
TEST_F(MirrorClientTest, DisplayChangesTryTheInputDesktop) {
  for (DWORD major : {5u, 6u}) {
    SCOPED_TRACE(major);
    ctl::ResetMirrorDriver();
    Install(Settings());
    SetOs(major, 1);
    ctl::ClearFaults();
    // -1 makes every call fail, so the hit count tells how many steps tried to open the input
    // desktop.
    ctl::SetFault("OpenInputDesktop", ERROR_ACCESS_DENIED, -1);
    const int hits = ctl::FaultHits("OpenInputDesktop");
    testing::internal::CaptureStdout();
    const bool started = StartVideoDriver();
    const int afterAttach = ctl::FaultHits("OpenInputDesktop");
    const bool attached = ctl::MirrorDriverAttachment().has_value();
    StopVideoDriver();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started);
    EXPECT_TRUE(attached);
    EXPECT_EQ(afterAttach, hits + 1) << "one attach step";
    // The count includes the attach: one hit from it and one from each of the two detaches make
    // three.
    EXPECT_EQ(ctl::FaultHits("OpenInputDesktop"), hits + 3) << "Deactivate and the destructor each detach";
    EXPECT_FALSE(ctl::MirrorDriverAttachment());
    ctl::ClearFaults();
  }
}

// Checks the bitmap header built for the display's depth, with 16 bits as the special case: it
// alone has a non-zero compression and needs colour masks behind the header.
TEST_F(MirrorClientTest, DriverFormatByDepth) {
  struct Case {
    int bits;
    DWORD compression;
  };
  const Case cases[] = {{8, 0}, {16, 0x35424752}, {24, 0}, {32, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    UseDesktop(kW, kH, c.bits);
    // The filler makes leftovers visible. A zero in the last byte, 2047, afterwards shows that the
    // buffer was cleared to its end and not just where the header lies.
    std::memset(g_driverFormat, 0xEE, sizeof(g_driverFormat));
    // Success is reported as 1, so a caller can't test the result against zero.
    EXPECT_EQ(InitDriverFormat(), 1);
    const BITMAPINFOHEADER* h = DriverFormat();
    EXPECT_EQ(h->biSize, 40u);
    EXPECT_EQ(h->biBitCount, c.bits);
    EXPECT_EQ(h->biCompression, c.compression);
    DWORD masks[3];
    // The three masks directly follow the 40-byte header. At 16 bits they are 5 bits each: 0x7C00,
    // 0x03E0 and 0x001F leave the top bit unused.
    std::memcpy(masks, g_driverFormat + 40, sizeof(masks));
    if (c.bits == 16) {
      EXPECT_EQ(masks[0], 0x7C00u);
      EXPECT_EQ(masks[1], 0x03E0u);
      EXPECT_EQ(masks[2], 0x001Fu);
    } else {
      EXPECT_EQ(masks[0], 0u);
    }
    EXPECT_EQ(g_driverFormat[2047], 0);
  }
  // The last row left a 32-bit header behind. A bit count of 0 after the failure shows that the
  // buffer is cleared and the header size set even when no device context can be had, so old
  // values don't survive.
  ctl::SetFault("CreateDCA", ERROR_ACCESS_DENIED);
  EXPECT_EQ(InitDriverFormat(), E_FAIL);
  EXPECT_EQ(DriverFormat()->biSize, 40u);
  EXPECT_EQ(DriverFormat()->biBitCount, 0);
}

}  // namespace
}  // namespace mirrortest
