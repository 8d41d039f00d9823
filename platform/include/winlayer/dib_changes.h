// Which lines of a captured image changed since the image before it in the
// same buffer. A consumer of screen frames (an encoder's colour conversion, a
// variable frame-rate writer) uses it to skip work on what stayed the same.
//
// The answer covers what GetDIBits wrote, nothing written into the buffer
// after it: a caller that paints over the image itself (masks) must know
// whether those paintings changed.
#pragma once

#include <cstdint>
#include <vector>

#include "winlayer/wintypes.h"

namespace winlayer {

enum class DibChange {
  Unknown,  // no image before it is known in this buffer (first write, another bitmap or format)
  All,      // read whole: take every line as changed
  Lines,    // exactly the lines listed changed; none listed: the image is the same
};

// Lines [first, end) in the buffer's own order: line 0 is the first in memory
// (the bottom row of a bottom-up image). Every pixel that changed in them lies
// in columns [left, right), so that a caller that paints over parts of the
// image can tell changes under its paint from the others.
struct DibLines {
  int32_t first = 0;
  int32_t end = 0;
  int32_t left = 0;
  int32_t right = 0;
};

// What the last whole-image GetDIBits (all lines from 0) into a buffer wrote,
// compared with the whole-image GetDIBits into it before that one.
struct DibChangeInfo {
  DibChange change = DibChange::Unknown;
  uint64_t serial = 0;  // that write's number (every whole-image write gets the next one, process-wide)
  uint64_t since = 0;   // the number of the write it is compared with (0 with Unknown)
  std::vector<DibLines> lines;  // DibChange::Lines: ascending, not touching
};

// A consumer that skipped a frame (or saw a write it did not consume) must
// check that `since` is the serial of the image it holds: the answer says
// nothing about older ones.
WINLAYER_CXX_API void ChangedDibLines(const void* bits, DibChangeInfo* info);

}  // namespace winlayer
