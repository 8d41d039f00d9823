// `radidido record` options for the simulated mirror display driver:
//   --mirror-driver            install the driver (virtual display only)
//   --os-version MAJOR.MINOR   the Windows version the platform reports
#pragma once

#include <functional>
#include <string>

namespace host {

struct MirrorOptions {
  bool bMirrorDriver = false;
  bool bOsVersion = false;
  unsigned major = 0;
  unsigned minor = 0;
};

// Usage lines for the record command's help.
extern const char kMirrorUsage[];

// 1: `arg` is one of these options and was taken (its value through
// `needValue`, which fills `value` or sets *pError); 0: not one of them;
// -1: a bad or missing value, with the reason in *pError.
int ParseMirrorOption(const std::string& arg, const std::function<bool()>& needValue, const std::string& value,
                      MirrorOptions* pOptions, std::string* pError);

// Applies the options once the display is chosen, before the module loads.
// `fps` paces the driver's refresh like the capture. False with a reason
// when the driver is asked for on a display that can't have it.
bool ApplyMirrorOptions(const MirrorOptions& options, bool bVirtualDisplay, int fps, std::string* pError);

// After the recording: a line naming the back-end that captured when the
// driver was asked for ("" otherwise).
std::string MirrorSummary(const MirrorOptions& options);

}  // namespace host
