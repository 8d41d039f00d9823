// A small virtual desktop with the simulated mirror driver installed, its own
// drive root, a chosen system version and the capture library's log captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "CaptureLog.h"
#include "screen_capture/VideoDriverClient.h"
#include "screen_capture/VncDriverScreenCapture.h"
#include "windows.h"
#include "winlayer/control.h"
#include "winlayer/mirror_control.h"
#include "winlayer/wprintf.h"

namespace mirrortest {

using namespace screen_capture_lib;
namespace ctl = winlayer::control;

using testsupport::ClearLog;
using testsupport::LogLines;
using testsupport::TestLog;

inline constexpr char kServiceKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Services"
    "\\mv2";
inline constexpr char kCurrentKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";

// Each test gets a freshly reset simulated system: its own drive root, a 64x48 desktop at 32 bits,
// the driver installed and system version 5.1. Tests then override single parts through Install,
// UseDesktop or SetOs before they start the driver.
class MirrorTest : public ::testing::Test {
 protected:
  static constexpr int kW = 64;
  static constexpr int kH = 48;

  void SetUp() override {
    ctl::Reset();
    ctl::ResetMirrorDriver();
    // The process id keeps test processes running side by side apart, and the counter separates
    // the tests within one process.
    static std::atomic<int> counter{0};
    root = std::filesystem::temp_directory_path() /
           ("radidido-mirror-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    // A directory left by an earlier process with the same id would bring old frame files into the
    // test, so it is emptied first.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ctl::SetDriveRoot(root.string());
    UseDesktop(kW, kH, 32);
    Install(Settings());
    SetOs(5, 1);
    ClearLog();
    SC_SetLogFunc(&TestLog);
  }

  void TearDown() override {
    // A test that stops at a failed ASSERT can leave the driver started. It is stopped first,
    // while the log function, the simulated driver and the drive root are still in place.
    StopVideoDriver();
    SC_SetLogFunc(nullptr);
    ctl::ResetMirrorDriver();
    ctl::Reset();
    winlayer::SetDisplayBackend(nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing out of the teardown.
    std::filesystem::remove_all(root, ec);
  }

  // Driver settings for deterministic tests: no refresh thread.
  static ctl::MirrorDriverSettings Settings() {
    ctl::MirrorDriverSettings s;
    s.refreshMs = 0;
    return s;
  }
  static void Install(const ctl::MirrorDriverSettings& s) { ctl::InstallMirrorDriver(s); }

  // Replaces the desktop and leaves the installed driver alone, so tests can call it again to
  // change the depth. At 64x48 the second window is 20,10 to 60,44 and overlaps the first in x 20
  // to 30, y 10 to 20.
  void UseDesktop(int w, int h, int bits) {
    desk = winlayer::UseVirtualDesktop(w, h, bits);
    desk->ShowCursor(false);
    desk->SetBackground(RGB(0x10, 0x20, 0x30));
    winlayer::VirtualWindow a;
    a.rect = RECT{4, 3, 30, 20};
    a.colour = RGB(0xC0, 0x40, 0x20);
    a.processId = 100;
    desk->CreateWindow(a);
    winlayer::VirtualWindow b;
    b.rect = RECT{20, 10, std::min(w, 60), std::min(h, 44)};
    b.colour = RGB(0x30, 0xA0, 0xF0);
    b.patterned = true;
    b.processId = 200;
    desk->CreateWindow(b);
  }

  static void SetOs(DWORD major, DWORD minor, BYTE product = VER_NT_WORKSTATION,
                    WORD arch = PROCESSOR_ARCHITECTURE_INTEL) {
    ctl::OsVersion v;
    v.major = major;
    v.minor = minor;
    v.productType = product;
    ctl::SetOsVersion(v);
    ctl::SetProcessorArchitecture(arch);
  }

  // Writes a file on the drive root of `length` bytes of `fill`.
  void WriteFile(const char* name, size_t length, uint8_t fill) {
    std::ofstream out(root / name, std::ios::binary | std::ios::trunc);
    std::string data(length, static_cast<char>(fill));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  // The length of a frame file: 56004 bytes ahead of the pixels, then the pixels without row
  // padding. For 64x48 at 32 bits that is 56004 + 64 * 48 * 4 = 68292.
  static size_t ProperLength(int w, int h, int bits) { return 56004 + size_t(w) * h * (bits / 8); }

  std::filesystem::path root;
  std::shared_ptr<winlayer::VirtualDesktop> desk;
};

}  // namespace mirrortest
