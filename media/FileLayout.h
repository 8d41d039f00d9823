// What the top-level structure of a recording says about how it ended, read
// from box (MP4) and element (Matroska) headers alone: whether it was finished,
// and up to where a reader can trust it after a cut.
#pragma once

#include <cstdint>

#include "media/Codecs.h"

namespace media {

struct FileLayout {
  int64_t size = 0;
  // MP4/MOV: where the last whole top-level box ends that is not the start of
  // a fragment (moof) whose media (mdat) is not whole. What lies beyond is a
  // cut-off end that readers fail on. Matroska: the size.
  int64_t wholeEnd = 0;
  // Finished: MP4 with its index (moov), no fragments and every box whole;
  // Matroska whose segment's size is written and holds its cues.
  bool bComplete = false;
};

// False when the file can't be read.
bool ReadFileLayout(int fd, Container container, FileLayout* pLayout);

}  // namespace media
