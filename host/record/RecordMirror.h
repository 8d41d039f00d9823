// `radidido record` options for the simulated mirror display driver:
//   --mirror-driver            install the driver (virtual display only)
//   --os-version MAJOR.MINOR   the Windows version the platform reports
#pragma once

#include <string>

#include "host/CommandOptions.h"

namespace host {

struct MirrorOptions {
  bool bMirrorDriver = false;
  bool bOsVersion = false;
  unsigned major = 0;
  unsigned minor = 0;
};

// Adds --mirror-driver and --os-version to the record command's table.
void AddMirrorOptions(CommandOptions& table, MirrorOptions* pOptions);

// Applies the options once the display is chosen, before the module loads.
// `fps` paces the driver's refresh like the capture. False with a reason
// when the driver is asked for on a display that can't have it.
bool ApplyMirrorOptions(const MirrorOptions& options, bool bVirtualDisplay, int fps, std::string* pError);

// After the recording: a line naming the back-end that captured when the
// driver was asked for ("" otherwise).
std::string MirrorSummary(const MirrorOptions& options);

}  // namespace host
