/*
 * Registers, applies and reports the options that steer the simulated mirror driver. The callbacks
 * put into the option table write through the caller's MirrorOptions pointer, so that object must
 * stay alive for as long as the table may run them. ApplyMirrorOptions then turns the parsed
 * values into winlayer settings, and MirrorSummary asks winlayer afterwards whether the driver was
 * really used.
 */
#include "host/record/RecordMirror.h"

#include <cstdio>
#include <cstdlib>

#include "winlayer/control.h"
#include "winlayer/mirror_control.h"

namespace host {

void AddMirrorOptions(CommandOptions& table, MirrorOptions* pOptions) {
  table.Flag("mirror-driver", "virtual display: capture through the simulated mirror driver",
             [pOptions] { pOptions->bMirrorDriver = true; });
  table.Value("os-version", "MAJOR.MINOR", "the Windows version reported, e.g. 5.1 or 6.1",
              [pOptions](const std::string& value, std::string* pError) {
                // The split is at the first dot: "6.1" gives 6 and 1, while "10.0.1" leaves "0.1"
                // for ParseNumber to judge as the minor part.
                const size_t dot = value.find('.');
                long long major = 0, minor = 0;
                if (dot == std::string::npos ||
                    !ParseNumber("--os-version", value.substr(0, dot), 0, 255, "", &major, nullptr) ||
                    !ParseNumber("--os-version", value.substr(dot + 1), 0, 255, "", &minor, nullptr)) {
                  *pError = "bad --os-version '" + value + "' (MAJOR.MINOR, e.g. 5.1 or 6.1)";
                  return false;
                }
                // Written only after both halves have parsed, so a rejected value leaves the
                // options as they were.
                pOptions->bOsVersion = true;
                pOptions->major = static_cast<unsigned>(major);
                pOptions->minor = static_cast<unsigned>(minor);
                return true;
              });
}

bool ApplyMirrorOptions(const MirrorOptions& options, bool bVirtualDisplay, int fps, std::string* pError) {
  if (options.bOsVersion) {
    // Starting from the current version keeps whatever is not overwritten here.
    winlayer::control::OsVersion v = winlayer::control::GetOsVersion();
    v.major = options.major;
    v.minor = options.minor;
    v.servicePackMajor = 0;
    v.servicePackMinor = 0;
    winlayer::control::SetOsVersion(v);
  }
  // The version is already set by now, so --os-version works without the driver and stays in force
  // even if the display check below fails.
  if (!options.bMirrorDriver) return true;
  if (!bVirtualDisplay) {
    *pError = "--mirror-driver needs the virtual display (--display virtual)";
    return false;
  }
  // The period is in whole milliseconds: 30 fps gives 33, and a rate of zero or less falls back to
  // 25 fps, which gives 40.
  winlayer::control::MirrorDriverSettings settings;
  // The driver's copy is refreshed as often as frames are taken, so the
  // animated desktop moves at the same pace on either path.
  settings.refreshMs = 1000 / (fps > 0 ? fps : 25);
  winlayer::control::InstallMirrorDriver(settings);
  return true;
}

std::string MirrorSummary(const MirrorOptions& options) {
  if (!options.bMirrorDriver) return "";
  // The driver accepts its escapes only once attached, which the capture
  // source does just before it reads frames from it.
  return winlayer::control::MirrorEscapes().empty() ? "mirror driver: never attached, GDI captured"
                                                    : "mirror driver: attached for the recording";
}

}  // namespace host
