// `radidido record` options that choose how the file is encoded:
//   --builtin-mp4  the module's own MP4 sink with its fixed settings
//   --codec --crf --preset --bitrate --pix-fmt --audio-codec --audio-bitrate
//   --scale --max-size --format   for the host's stream maker (the default)
#pragma once

#include <functional>
#include <string>

#include "host/streammaker/StreamMaker.h"

namespace host {

struct EncodeOptions {
  bool bBuiltinMp4 = false;
  StreamMakerSettings settings;
  std::string crfText, bitrateText, presetText;  // as given, for the checks after parsing
  std::string firstEncoderOption;                // the first option --builtin-mp4 cannot take
};

extern const char kEncodeUsage[];

// 1: taken; 0: not one of these; -1: a bad or missing value, with the reason
// in *pError (like ParseMirrorOption).
int ParseEncodeOption(const std::string& arg, const std::function<bool()>& needValue, const std::string& value,
                      EncodeOptions* pOptions, std::string* pError);

// The checks that need every option and the output name: a codec, preset,
// crf or container that cannot work. False with one line in *pError.
bool CheckEncodeOptions(const std::string& output, EncodeOptions* pOptions, std::string* pError);

}  // namespace host
