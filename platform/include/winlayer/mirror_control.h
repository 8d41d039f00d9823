// Control face of the simulated mirror display driver ("di zoruz odiv
// arazoz2", service "mv2"). Absent by default, as on a machine without it.
//
// Setting read at first use and by ResetMirrorDriver():
//   RADIDIDO_MIRROR_DRIVER=1   the driver is installed (default settings)
//
// What the installed driver does, on the virtual desktop only (on X11 it is
// never listed):
//   - EnumDisplayDevicesA lists it after the primary display device.
//   - ChangeDisplaySettingsExA on its device attaches or detaches it:
//       * a call with CDS_UPDATEREGISTRY stores the record; with
//         CDS_GLOBAL | CDS_RESET as well it is held for the all-null call;
//       * a call with flags 0 applies the record it is given: attached when
//         the size is not 0 and "Attach.ToDesktop" is 1 under the
//         hardware-profile key of the service, detached otherwise;
//       * the all-null call applies a held record: on 6.x and later attached
//         when the size is not 0, detached when it is 0; on 5.x by the
//         registry value as above.
//   - While attached: CreateDCA("DISPLAY", its device name, ...) succeeds,
//     ExtEscape 1030 and 1060 are accepted and recorded, and the frame file
//     (c:\video0.dat or c:\video1.dat) holds a 56004-byte header and the
//     attached rectangle of the desktop, top row first, in the display's
//     depth (32: B,G,R,0; 24: B,G,R; 16: 5-5-5; 8: 3-3-2). A thread refreshes
//     it every `refreshMs`; RefreshMirrorFrame() refreshes it at once. The
//     file is removed when the driver detaches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "winlayer/gdi.h"

namespace winlayer::control {

struct MirrorDriverSettings {
  std::string deviceName = "\\\\.\\DISPLAYV1";
  std::string deviceString = "di zoruz odiv arazoz2";
  std::string deviceId = "ROOT\\MV2\\0000";
  std::string deviceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mv2\\Device0";
  // Sub-key of "HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current\System
  // \CurrentControlSet\Services\mv2" whose "Attach.ToDesktop" the driver honours.
  std::string profileSubKey = "DEVICE0";
  int frameFile = 0;            // 0: c:\video0.dat, 1: c:\video1.dat, -1: no file at all
  long long frameFileExtra = 0; // bytes added to (negative: cut from) the file's proper length
  bool vistaAttachIgnored = false;  // the all-null call succeeds but attaches nothing
  int refreshMs = 20;           // 0: no refresh thread
};

// Installs the driver with default settings, or removes it (detaching it).
void InstallMirrorDriver(bool installed);
// Installs the driver with these settings (detaching it first if attached).
void InstallMirrorDriver(const MirrorDriverSettings& settings);
bool MirrorDriverInstalled();
MirrorDriverSettings GetMirrorDriverSettings();

struct MirrorAttachment {
  int x = 0, y = 0, width = 0, height = 0;
  int bitsPerPixel = 0;
  std::string frameFile;  // Windows path, empty when none is written
  unsigned long long frameFileLength = 0;
};
// The attachment, or nothing while detached.
std::optional<MirrorAttachment> MirrorDriverAttachment();

// Escapes the driver accepted, in order.
std::vector<int> MirrorEscapes();

// Every ChangeDisplaySettingsExA call since the last reset, in order.
struct DisplaySettingsCall {
  std::string device;  // empty for a null name
  bool hasMode = false;
  DEVMODEA mode{};
  DWORD flags = 0;
  LONG result = 0;
};
std::vector<DisplaySettingsCall> DisplaySettingsCalls();

// Rewrites the frame file from the desktop now; false when not attached.
bool RefreshMirrorFrame();

// Detaches, clears the records and reinstalls per RADIDIDO_MIRROR_DRIVER.
void ResetMirrorDriver();

}  // namespace winlayer::control
