#include "host/streammaker/StreamOptions.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "media/Codecs.h"

namespace host {

const char kEncodeUsage[] =
    "  encode:   --codec h264|h265|vp9|av1 (default h264; vp9 for .webm)  --crf N  --bitrate RATE (e.g. 4M)\n"
    "            --preset NAME (the encoder's: ultrafast..placebo for h264/h265, realtime|good|best for vp9,\n"
    "            0..13 for av1)  --pix-fmt yuv420p|yuv444p  --scale WxH  --max-size WxH\n"
    "            --audio-codec aac|opus (default aac; opus for .webm)  --audio-bitrate RATE\n"
    "  output:   OUT.mp4|.mov|.mkv|.webm, or - for standard output (--format mp4|mov|mkv|webm, default mkv)\n"
    "            --builtin-mp4: the module's own MP4 sink (H.264 crf 23, at most 1920x1080)\n";

namespace {

// "4M", "800k", "128000": bits per second.
bool ParseRate(const std::string& text, int64_t* pRate) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  double scale = 1.0;
  if (*end == 'k' || *end == 'K') scale = 1e3, ++end;
  else if (*end == 'm' || *end == 'M') scale = 1e6, ++end;
  if (errno != 0 || *end != '\0' || !(v > 0) || v * scale > 1e10 || v * scale < 1000) return false;
  *pRate = static_cast<int64_t>(v * scale);
  return true;
}

bool ParseSize(const std::string& text, int* pW, int* pH) {
  char* end = nullptr;
  errno = 0;
  const long w = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || (*end != 'x' && *end != 'X')) return false;
  const char* rest = end + 1;
  const long h = std::strtol(rest, &end, 10);
  if (errno != 0 || end == rest || *end != '\0' || w < 2 || h < 2 || w > 16384 || h > 16384) return false;
  *pW = static_cast<int>(w);
  *pH = static_cast<int>(h);
  return true;
}

std::string Join(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

}  // namespace

int ParseEncodeOption(const std::string& arg, const std::function<bool()>& needValue, const std::string& value,
                      EncodeOptions* pOptions, std::string* pError) {
  StreamMakerSettings& s = pOptions->settings;
  if (arg == "--builtin-mp4") {
    pOptions->bBuiltinMp4 = true;
    return 1;
  }
  static const char* const kOptions[] = {"--codec",       "--crf",   "--preset",   "--bitrate", "--pix-fmt",
                                         "--audio-codec", "--audio-bitrate", "--scale", "--max-size", "--format"};
  bool bOurs = false;
  for (const char* name : kOptions) bOurs |= arg == name;
  if (!bOurs) return 0;
  if (!needValue()) return -1;
  if (pOptions->firstEncoderOption.empty()) pOptions->firstEncoderOption = arg;
  auto bad = [&](const std::string& why) {
    *pError = "bad " + arg + " '" + value + "' (" + why + ")";
    return -1;
  };
  if (arg == "--codec") {
    if (!media::FindVideoCodec(value)) return bad("h264, h265, vp9 or av1");
    s.videoCodec = value;
  } else if (arg == "--crf") {
    pOptions->crfText = value;
  } else if (arg == "--preset") {
    if (value.empty()) return bad("a preset name");
    pOptions->presetText = value;
  } else if (arg == "--bitrate") {
    if (!ParseRate(value, &s.videoBitrate)) return bad("bits per second, e.g. 4M or 2500k");
    pOptions->bitrateText = value;
  } else if (arg == "--pix-fmt") {
    if (value != "yuv420p" && value != "yuv444p") return bad("yuv420p or yuv444p");
    s.pixFmt = value;
  } else if (arg == "--audio-codec") {
    if (!media::FindAudioCodec(value)) return bad("aac or opus");
    s.audioCodec = value;
  } else if (arg == "--audio-bitrate") {
    if (!ParseRate(value, &s.audioBitrate)) return bad("bits per second, e.g. 128k");
  } else if (arg == "--scale") {
    if (!ParseSize(value, &s.scaleWidth, &s.scaleHeight)) return bad("WxH, e.g. 1280x720");
  } else if (arg == "--max-size") {
    if (!ParseSize(value, &s.maxWidth, &s.maxHeight)) return bad("WxH, e.g. 1920x1080");
  } else if (arg == "--format") {
    media::Container c;
    if (!media::ContainerFromWord(value, &c)) return bad("mp4, mov, mkv or webm");
    s.format = c;
  }
  return 1;
}

bool CheckEncodeOptions(const std::string& output, EncodeOptions* pOptions, std::string* pError) {
  StreamMakerSettings& s = pOptions->settings;
  media::Container container;
  if (pOptions->bBuiltinMp4) {
    if (!pOptions->firstEncoderOption.empty()) {
      *pError = pOptions->firstEncoderOption + " cannot be used with --builtin-mp4 (its settings are fixed)";
      return false;
    }
    if (output == kStdoutName) {
      *pError = "--builtin-mp4 cannot write to standard output";
      return false;
    }
  }
  if (!OutputContainer(output, s.format, &container)) {
    *pError = "unknown container for '" + output + "' (use .mp4, .mov, .mkv or .webm)";
    return false;
  }
  if (pOptions->bBuiltinMp4) return media::CheckPairing(container, "h264", "aac", "", pError);

  const std::string codec = s.videoCodec.empty() ? std::string(media::DefaultVideoCodec(container)) : s.videoCodec;
  const media::VideoCodecInfo* pInfo = media::FindVideoCodec(codec);
  if (!pOptions->crfText.empty()) {
    if (!pOptions->bitrateText.empty()) {
      *pError = "choose --crf or --bitrate, not both";
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const long crf = std::strtol(pOptions->crfText.c_str(), &end, 10);
    if (errno != 0 || end == pOptions->crfText.c_str() || *end != '\0' || crf < pInfo->crfMin || crf > pInfo->crfMax) {
      *pError = "bad --crf '" + pOptions->crfText + "' (" + std::to_string(pInfo->crfMin) + " to " +
                std::to_string(pInfo->crfMax) + " for " + codec + ")";
      return false;
    }
    s.crf = static_cast<int>(crf);
  }
  if (!pOptions->presetText.empty()) {
    bool bKnown = false;
    for (std::string_view p : pInfo->presets) bKnown |= p == pOptions->presetText;
    if (!bKnown) {
      *pError = "unknown --preset '" + pOptions->presetText + "' for " + codec + " (" + Join(pInfo->presets) + ")";
      return false;
    }
    s.preset = pOptions->presetText;
  }
  const std::string audio = s.audioCodec.empty() ? std::string(media::DefaultAudioCodec(container)) : s.audioCodec;
  return media::CheckPairing(container, codec, audio, s.pixFmt, pError);
}

}  // namespace host
