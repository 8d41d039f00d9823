// `radidido record` options for where the recording goes besides one file:
//   --replay SECONDS --output-pattern PATTERN   a replay buffer saved on request
//   --segment-time DURATION --segment-size SIZE split files NAME-000.ext, ...
//   rtmp:// srt:// udp:// outputs, --tee FILE, --reconnect SECONDS
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "host/CommandOptions.h"
#include "host/streammaker/StreamMaker.h"

namespace host {

struct OutputOptions {
  double replaySeconds = 0.0;
  std::string outputPattern;  // empty: replay-YYYY-MM-DD_HH-MM-SS.mp4
  double segmentSeconds = 0.0;
  int64_t segmentBytes = 0;
  std::string tee;
  int reconnectSeconds = 0;
  // Resolved from the operands: the one file (or "-") and the live streams.
  std::string file;
  std::vector<std::string> urls;
};

// The rows of these options in the record command's table.
void AddOutputOptions(CommandOptions& table, OutputOptions* pOptions);

// Whether an operand names a live stream (scheme://...); *pKnown says whether
// it is a scheme we stream to.
bool LooksLikeUrl(const std::string& operand, bool* pKnown);

// Sorts the operands (at most one file, URLs) and --tee into file and
// streams, and checks what cannot go together. False with one line.
bool ResolveOutputs(const std::vector<std::string>& operands, bool bBuiltinMp4, OutputOptions* pOptions,
                    std::string* pError);

// The stream maker's settings for them; the name the module is given.
void ApplyOutputOptions(const OutputOptions& options, StreamMakerSettings* pSettings, std::string* pModuleName);

// A replay file's name: the pattern's strftime fields filled in for `now`.
std::string ReplayName(const std::string& pattern, std::time_t now);

}  // namespace host
