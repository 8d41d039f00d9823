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

// The summary's first line when the size recorded is not the one asked for,
// with why: "recorded 640x416 (asked 641x421: the capture takes sizes in
// multiples of 8)"; "" when it is the one asked for. The capture takes the
// asked size in steps of `captureStep` pixels (2 on the grown record, for
// 4:2:0; 8 on today's), and gave `captured`; `sinkRule` says why the sink
// changed that ("" where it did not or is not known).
std::string RecordedSizeLine(int askedW, int askedH, int captureStep, int capturedW, int capturedH, int recordedW,
                             int recordedH, const std::string& sinkRule);

}  // namespace host
