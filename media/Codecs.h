// The encoders and containers a recording can choose by name, and which of
// them go together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace media {

// Flv and MpegTs are for live streams (rtmp://, srt://, udp://), never files.
enum class Container { Mp4, Mov, Matroska, WebM, Flv, MpegTs };

struct VideoCodecInfo {
  std::string_view name;     // what users type: h264, h265, vp9, av1
  std::string_view encoder;  // FFmpeg's encoder: libx264, ...
  int crfMin, crfMax;
  int crfDefault;            // the encoder's own default, reported in summaries
  std::vector<std::string_view> presets;
  std::string_view presetDefault;  // what it gets without a --preset
  // The encoder's own option names, so that setting up an encoder asks the
  // table instead of the encoder's name.
  std::string_view presetOption;     // where a preset goes
  std::string_view lookaheadOption;  // frames the rate control looks ahead ("": none of its own)
  std::string_view paramsOption;     // a "key=value:..." list for what has no option ("": none)
  std::string_view paramsQuiet;      // in that list: keeps the encoder's own log quiet
  std::string_view paramsLookahead;  // in that list: the look-ahead's key
  std::string_view quietEnvironment; // a variable that keeps the encoder's banner and errors quiet
  bool bCrfNeedsNoBitrate = false;   // constant quality only without a bit rate's constraint
  bool bZeroLatencyTune = false;     // an instant key frame on demand needs "tune zerolatency" and "forced-idr"
  // What keeps the defaults up with a 1920x1080 screen at 25 fps on two cores:
  std::string_view presetDefaultOptions;  // "name=value:..." options that come with the default preset
  std::string_view threadOptions;         // "name=value:..." options that spread its work over threads
  std::string_view paramsThreads;         // in the params list: its thread pool's size, set to the CPUs we may use
  std::string_view paramsLowDelay;        // in the params list with a short look-ahead: no frames held back for structure
  // An encoder that refuses a look-ahead no longer than its run of B-frames:
  // the key of that run in the params list, and each preset's run.
  std::string_view paramsBframes;
  std::vector<int> presetBframes;
};

struct AudioCodecInfo {
  std::string_view name;     // aac, opus
  std::string_view encoder;  // aac, libopus
};

// Null when the name is not one of ours.
const VideoCodecInfo* FindVideoCodec(std::string_view name);
const AudioCodecInfo* FindAudioCodec(std::string_view name);
const std::vector<VideoCodecInfo>& VideoCodecs();
// The row of an FFmpeg encoder name (libx264, ...); null when it is none of ours.
const VideoCodecInfo* FindVideoEncoder(std::string_view encoder);

// The container named by a file's extension (.mp4, .mov, .mkv, .webm) or by
// a --format word (mp4, mov, mkv, webm). False when it names none.
bool ContainerFromFileName(std::string_view fileName, Container* pContainer);
bool ContainerFromWord(std::string_view word, Container* pContainer);
// The container a live stream's URL takes: rtmp as FLV, srt and udp as
// MPEG-TS. False for any other scheme.
bool ContainerFromUrl(std::string_view url, Container* pContainer);
// FFmpeg's muxer name and the word users see.
const char* MuxerName(Container container);
const char* ContainerWord(Container container);

// Defaults of a container: WebM holds VP9 or AV1 with Opus, the others H.264 with AAC.
std::string_view DefaultVideoCodec(Container container);
std::string_view DefaultAudioCodec(Container container);

// Whether FFmpeg can put these streams into this container; false with one
// line in *pError that says what to do instead. Empty names are left out.
bool CheckPairing(Container container, std::string_view videoCodec, std::string_view audioCodec,
                  std::string_view pixFmt, std::string* pError);

}  // namespace media
