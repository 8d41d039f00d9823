#include "host/record/RecordMirror.h"

#include <cstdio>
#include <cstdlib>

#include "winlayer/control.h"
#include "winlayer/mirror_control.h"

namespace host {

const char kMirrorUsage[] =
    "  driver:   --mirror-driver (virtual display: capture through the simulated mirror driver)\n"
    "            --os-version MAJOR.MINOR (the Windows version reported, e.g. 5.1 or 6.1)\n";

int ParseMirrorOption(const std::string& arg, const std::function<bool()>& needValue, const std::string& value,
                      MirrorOptions* pOptions, std::string* pError) {
  if (arg == "--mirror-driver") {
    pOptions->bMirrorDriver = true;
    return 1;
  }
  if (arg != "--os-version") return 0;
  if (!needValue()) return -1;  // needValue names the missing value
  unsigned major = 0, minor = 0;
  char tail = 0;
  if (std::sscanf(value.c_str(), "%u.%u%c", &major, &minor, &tail) != 2 || major > 255 || minor > 255) {
    *pError = "bad --os-version '" + value + "' (MAJOR.MINOR, e.g. 5.1 or 6.1)";
    return -1;
  }
  pOptions->bOsVersion = true;
  pOptions->major = major;
  pOptions->minor = minor;
  return 1;
}

bool ApplyMirrorOptions(const MirrorOptions& options, bool bVirtualDisplay, int fps, std::string* pError) {
  if (options.bOsVersion) {
    winlayer::control::OsVersion v = winlayer::control::GetOsVersion();
    v.major = options.major;
    v.minor = options.minor;
    v.servicePackMajor = 0;
    v.servicePackMinor = 0;
    winlayer::control::SetOsVersion(v);
  }
  if (!options.bMirrorDriver) return true;
  if (!bVirtualDisplay) {
    *pError = "--mirror-driver needs the virtual display (--display virtual)";
    return false;
  }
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
