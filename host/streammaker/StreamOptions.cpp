/*
 * Turns the encoding options of the record command into StreamMakerSettings in two passes.
 * AddEncodeOptions fills the option table with callbacks that run as options are parsed; they
 * check what one value alone can show and store it, or keep it as text. CheckEncodeOptions comes
 * after parsing, when the output name is known: it refuses combinations that cannot work, has the
 * plan made and settles the values that depend on the codec. Both passes share one EncodeOptions
 * object.
 */
#include "host/streammaker/StreamOptions.h"

#include <vector>

#include "media/Codecs.h"

namespace host {

namespace {

// Joins words for a message: three give "a, b or c", two give "a or b", one stands alone and none
// give an empty string.
std::string Join(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

}  // namespace

// The callbacks keep pOptions and a pointer to its settings, so that object must stay in place
// until parsing is over. The helper row is used only during this call; what it hands to the table
// is captured by copy.
void AddEncodeOptions(CommandOptions& table, EncodeOptions* pOptions) {
  StreamMakerSettings* s = &pOptions->settings;
  // Every row but --builtin-mp4 is an option the built-in sink cannot take.
  auto row = [&](const char* name, const char* valueName, const char* help,
                 std::function<bool(const std::string&, std::string*)> set) {
    const std::string option = std::string("--") + name;
    table.Value(name, valueName, help, [pOptions, option, set](const std::string& value, std::string* pError) {
      // Noted before the value is checked, and only for the first such option, since the refusal
      // beside --builtin-mp4 names just one.
      if (pOptions->firstEncoderOption.empty()) pOptions->firstEncoderOption = option;
      if (set(value, pError)) return true;
      // A setter that leaves the error text empty, as the one for --crf would, gets this general
      // line instead.
      if (pError->empty()) *pError = "bad " + option + " '" + value + "'";
      return false;
    });
  };
  auto bad = [](const char* option, const std::string& value, const std::string& why, std::string* pError) {
    *pError = std::string("bad ") + option + " '" + value + "' (" + why + ")";
    return false;
  };
  row("codec", "h264|h265|vp9|av1", "the video codec (default h264; vp9 for .webm)",
      [s, bad](const std::string& v, std::string* e) {
        if (!media::FindVideoCodec(v)) return bad("--codec", v, "h264, h265, vp9 or av1", e);
        s->videoCodec = v;
        return true;
      });
  row("crf", "N", "constant quality (default: the codec's own, 23 for h264)",
      [pOptions](const std::string& v, std::string*) {
        // Kept as text because the permitted range belongs to the codec, which may come later on
        // the command line or from the container.
        pOptions->crfText = v;
        return true;
      });
  row("bitrate", "RATE", "a video bit rate instead of crf, e.g. 4M or 2500k",
      [s, pOptions](const std::string& v, std::string* e) {
        if (!ParseRate("--bitrate", v, 1000, 1e10, "bits per second, e.g. 4M or 2500k", &s->videoBitrate, e))
          return false;
        // The number is already in the settings; the text tells CheckEncodeOptions that the option
        // was given, so it can refuse it beside --crf.
        pOptions->bitrateText = v;
        return true;
      });
  row("preset", "NAME",
      "the encoder's preset: ultrafast..placebo (h264, h265), realtime|good|best (vp9), 0..13 (av1)",
      [pOptions, bad](const std::string& v, std::string* e) {
        if (v.empty()) return bad("--preset", v, "a preset name", e);
        // Only an empty name is refused here; whether the codec has such a preset is settled in
        // CheckEncodeOptions.
        pOptions->presetText = v;
        return true;
      });
  row("pix-fmt", "yuv420p|yuv444p", "the encoded pictures' layout (default yuv420p)",
      [s, bad](const std::string& v, std::string* e) {
        if (v != "yuv420p" && v != "yuv444p") return bad("--pix-fmt", v, "yuv420p or yuv444p", e);
        s->pixFmt = v;
        return true;
      });
  row("audio-codec", "aac|opus", "the audio codec (default aac; opus for .webm)",
      [s, bad](const std::string& v, std::string* e) {
        if (!media::FindAudioCodec(v)) return bad("--audio-codec", v, "aac or opus", e);
        s->audioCodec = v;
        return true;
      });
  row("audio-bitrate", "RATE", "the audio bit rate (default 64k a channel)",
      [s](const std::string& v, std::string* e) {
        return ParseRate("--audio-bitrate", v, 1000, 1e10, "bits per second, e.g. 128k", &s->audioBitrate, e);
      });
  row("scale", "WxH", "encode at this size (default: the captured size)",
      [s](const std::string& v, std::string* e) {
        return ParseSize("--scale", v, 2, 16384, "WxH, e.g. 1280x720", &s->scaleWidth, &s->scaleHeight, e);
      });
  row("max-size", "WxH", "fit larger captures into this size, keeping the aspect ratio",
      [s](const std::string& v, std::string* e) {
        return ParseSize("--max-size", v, 2, 16384, "WxH, e.g. 1920x1080", &s->maxWidth, &s->maxHeight, e);
      });
  table.Group("output");
  row("format", "mp4|mov|mkv|webm", "the container, whatever the name says (default for -: mkv)",
      [s, bad](const std::string& v, std::string* e) {
        media::Container c;
        if (!media::ContainerFromWord(v, &c)) return bad("--format", v, "mp4, mov, mkv or webm", e);
        s->format = c;
        return true;
      });
  table.Group("encoding");
  // A flag does not pass through row, so --vfr never lands in firstEncoderOption and
  // CheckEncodeOptions has to test bVfr by itself.
  table.Flag("vfr", "encode only pictures that changed; the file keeps their times (players hold the picture before)",
             [s] { s->bVfr = true; });
  table.Flag("builtin-mp4", "record through the module's own MP4 sink (H.264 crf 23, at most 1920x1080)",
             [pOptions] { pOptions->bBuiltinMp4 = true; });
}

// The order matters: conflicts with --builtin-mp4 come first, then the plan, and only then crf and
// preset, because their limits are looked up under the codec the plan names. The crf and preset
// settings are written only once their checks have passed.
bool CheckEncodeOptions(const std::string& output, EncodeOptions* pOptions, RecordPlan* pPlan, std::string* pError) {
  StreamMakerSettings& s = pOptions->settings;
  if (pOptions->bBuiltinMp4) {
    if (s.bVfr) {
      *pError = "--vfr cannot be used with --builtin-mp4 (it keeps a constant frame rate)";
      return false;
    }
    if (!pOptions->firstEncoderOption.empty()) {
      *pError = pOptions->firstEncoderOption + " cannot be used with --builtin-mp4 (its settings are fixed)";
      return false;
    }
    if (output == kStdoutName) {
      *pError = "--builtin-mp4 cannot write to standard output";
      return false;
    }
  }
  if (!ResolvePlan(output, pOptions->bBuiltinMp4, &s, pPlan, pError)) return false;
  if (pOptions->bBuiltinMp4) return true;
  if (!pOptions->crfText.empty() && !pOptions->bitrateText.empty()) {
    *pError = "choose --crf or --bitrate, not both";
    return false;
  }

  const std::string& codec = pPlan->videoCodec;
  // The plan has to name a codec that FindVideoCodec knows, since pInfo is dereferenced from here
  // on.
  const media::VideoCodecInfo* pInfo = media::FindVideoCodec(codec);
  if (!pOptions->crfText.empty()) {
    long long crf = 0;
    // No error string is passed, because the line written below also names the codec whose range
    // was missed.
    if (!ParseNumber("--crf", pOptions->crfText, pInfo->crfMin, pInfo->crfMax, "", &crf, nullptr)) {
      *pError = "bad --crf '" + pOptions->crfText + "' (" + std::to_string(pInfo->crfMin) + " to " +
                std::to_string(pInfo->crfMax) + " for " + codec + ")";
      return false;
    }
    s.crf = static_cast<int>(crf);
  }
  if (!pOptions->presetText.empty()) {
    bool bKnown = false;
    // The name must match a whole entry of this codec's list; a preset that only another codec has
    // is refused.
    for (std::string_view p : pInfo->presets) bKnown |= p == pOptions->presetText;
    if (!bKnown) {
      *pError = "unknown --preset '" + pOptions->presetText + "' for " + codec + " (" + Join(pInfo->presets) + ")";
      return false;
    }
    s.preset = pOptions->presetText;
  }
  return true;
}

}  // namespace host
