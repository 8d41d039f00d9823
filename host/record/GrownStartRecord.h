// The grown start record the record command starts with: any rate up to 120
// a second, the exact (even) size, the cursor on or off, each frame stamped
// when it was read. The mirror driver keeps today's 68-byte record.
#pragma once

#include <string>

#include "WRecordFile/IScreenRecorder.h"

namespace host {

// Most frames a second of each record.
inline constexpr int kMaxGrownFps = 120;
inline constexpr int kMaxTodaysFps = 25;

// The grown record with every field of today's `param` and the cursor choice.
// The host's stream maker takes the display's own 32-bit pixels (no pack to
// 24 bits on the way); the built-in MP4 sink keeps its 24-bit frames.
wrecordfile::SCREEN_RECORD_PARAM_EX2 GrowStartRecord(const wrecordfile::SCREEN_RECORD_PARAM_EX& param, bool bCursor);

// True when the rectangle lies wholly on a `screenW` x `screenH` screen; else
// the line that says where it reaches past it.
bool RegionOnScreen(int x, int y, int w, int h, long screenW, long screenH, std::string* pError);

// The summary's note when 4:2:0 cut an odd capture size by one pixel
// ("the 607x421 region is cropped to 606x420 (4:2:0 needs even sizes)"), or "".
std::string EvenCropNote(const char* what, int w, int h);

}  // namespace host
