// `radidido record` options that choose how the file is encoded:
//   --builtin-mp4  the module's own MP4 sink with its fixed settings
//   --codec --crf --preset --bitrate --pix-fmt --audio-codec --audio-bitrate
//   --scale --max-size --format   for the host's stream maker (the default)
#pragma once

#include <functional>
#include <string>

#include "host/CommandOptions.h"
#include "host/record/RecordPlan.h"
#include "host/streammaker/StreamMaker.h"

namespace host {

struct EncodeOptions {
  bool bBuiltinMp4 = false;
  StreamMakerSettings settings;
  std::string crfText, bitrateText, presetText;  // as given, for the checks after parsing
  std::string firstEncoderOption;                // the first option --builtin-mp4 cannot take
};

// The rows of these options in the record command's table.
void AddEncodeOptions(CommandOptions& table, EncodeOptions* pOptions);

// The checks that need every option and the output name: a codec, preset,
// crf or container that cannot work; the plan they make. False with one
// line in *pError.
bool CheckEncodeOptions(const std::string& output, EncodeOptions* pOptions, RecordPlan* pPlan, std::string* pError);

}  // namespace host
