// What a recording writes, worked out once from the options and the output
// name and then handed as it is to the sound and the sink: the container,
// the codecs, where the bytes go.
#pragma once

#include <string>

#include "media/Codecs.h"

namespace host {

struct StreamMakerSettings;

struct RecordPlan {
  media::Container container = media::Container::Mp4;
  std::string videoCodec;  // h264, h265, vp9, av1
  std::string audioCodec;  // aac, opus
  bool bBuiltinMp4 = false;
  bool bToStdout = false;
  // AAC takes only some rates and channel counts, which the host converts to.
  bool AacAudio() const { return audioCodec == "aac"; }
};

// The plan for `output` with these choices: --format or the extension (or
// Matroska for standard output), the codecs asked for or the container's
// defaults, checked to go together. The settings get the resolved container
// and codecs, so the stream maker decides nothing again. False with one line.
bool ResolvePlan(const std::string& output, bool bBuiltinMp4, StreamMakerSettings* pSettings, RecordPlan* pPlan,
                 std::string* pError);

}  // namespace host
