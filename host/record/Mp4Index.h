// What a finished recording holds, as its MP4 index (the moov box) tells it:
// the summary line of `radidido record` reports these, not its own counts.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct Mp4Contents {
  bool bHasVideo = false;
  bool bHasAudio = false;
  uint64_t videoFrames = 0;      // samples of the video track
  int width = 0, height = 0;     // the video's picture size
  double videoSeconds = 0.0;     // the tracks' own durations
  double audioSeconds = 0.0;
  // Where each track ends as a player shows it: its edit list applied (the
  // encoder's priming left out, a late first picture's delay counted).
  double videoEndSeconds = 0.0;
  double audioEndSeconds = 0.0;
  // The index covers only what comes before the fragments that follow it:
  // a recording that was cut off, not one that was finished.
  bool bFragmented = false;
};

// Reads the index (moov) of an MP4/MOV file. False when the file is not one
// or its index can't be read.
bool ReadMp4Contents(const std::string& path, Mp4Contents* pContents);

}  // namespace host
