/*
 * Turns the encoding options of a command line into StreamMakerSettings, in two stages. The option
 * callbacks run while arguments are parsed: they check what can be judged from one value alone and
 * store it. CheckEncodeOptions has to run after that, because the crf range, the preset names and
 * the codec pairing depend on the container and codec, which other options may set in any order.
 * The two stages share one EncodeOptions, where crf and preset wait as text until the second
 * stage.
 */
#include "host/streammaker/StreamOptions.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "media/Codecs.h"

namespace host {

namespace {

// "4M", "800k", "128000": bits per second.
bool ParseRate(const std::string& text, int64_t* pRate) {
  // The output is written only on success. "2500k" gives v = 2500 and scale = 1000, so 2500000 is
  // stored; a plain "800" is refused because it is below 1000.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  double scale = 1.0;
  // The comma keeps both steps in the one statement of the if: the suffix sets the scale and is
  // stepped over, so the end test below sees what follows it and "4Mb" fails.
  if (*end == 'k' || *end == 'K') scale = 1e3, ++end;
  else if (*end == 'm' || *end == 'M') scale = 1e6, ++end;
  // Written as !(v > 0) rather than v <= 0 so that NaN, which strtod accepts as "nan", is refused
  // too. The upper limit catches "inf" and keeps the cast to int64_t in range.
  if (errno != 0 || *end != '\0' || !(v > 0) || v * scale > 1e10 || v * scale < 1000) return false;
  *pRate = static_cast<int64_t>(v * scale);
  return true;
}

// Both sides must lie in 2 to 16384, and neither output is touched on failure, so a refused value
// cannot leave half a size behind.
bool ParseSize(const std::string& text, int* pW, int* pH) {
  char* end = nullptr;
  errno = 0;
  const long w = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || (*end != 'x' && *end != 'X')) return false;
  // The height's start is kept because the next strtol overwrites end; comparing the two
  // afterwards is how "1280x" with no digits is noticed.
  const char* rest = end + 1;
  const long h = std::strtol(rest, &end, 10);
  if (errno != 0 || end == rest || *end != '\0' || w < 2 || h < 2 || w > 16384 || h > 16384) return false;
  *pW = static_cast<int>(w);
  *pH = static_cast<int>(h);
  return true;
}

// Builds the list for an error message: a, b, c becomes "a, b or c", and a single word stays as it
// is.
std::string Join(const std::vector<std::string_view>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

}  // namespace

// The callbacks keep pOptions and a pointer into its settings, so that object must stay in place
// for as long as the table can call them. The local helpers are copied into the callbacks and may
// go out of scope.
void AddEncodeOptions(CommandOptions& table, EncodeOptions* pOptions) {
  StreamMakerSettings* s = &pOptions->settings;
  // Every row but --builtin-mp4 is an option the built-in sink cannot take.
  auto row = [&](const char* name, const char* valueName, const char* help,
                 std::function<bool(const std::string&, std::string*)> set) {
    const std::string option = std::string("--") + name;
    table.Value(name, valueName, help, [pOptions, option, set](const std::string& value, std::string* pError) {
      // Only the first such option is remembered, to be named if --builtin-mp4 turns out to be
      // given as well, before or after it.
      if (pOptions->firstEncoderOption.empty()) pOptions->firstEncoderOption = option;
      if (set(value, pError)) return true;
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
        // Stored unparsed, since the valid range belongs to a codec that a later --codec may still
        // change.
        pOptions->crfText = v;
        return true;
      });
  row("bitrate", "RATE", "a video bit rate instead of crf, e.g. 4M or 2500k",
      [s, pOptions, bad](const std::string& v, std::string* e) {
        if (!ParseRate(v, &s->videoBitrate)) return bad("--bitrate", v, "bits per second, e.g. 4M or 2500k", e);
        // The rate is already in the settings; the text stays as the sign that --bitrate was
        // given, which the clash with --crf is tested on.
        pOptions->bitrateText = v;
        return true;
      });
  row("preset", "NAME",
      "the encoder's preset: ultrafast..placebo (h264, h265), realtime|good|best (vp9), 0..13 (av1)",
      [pOptions, bad](const std::string& v, std::string* e) {
        // An empty text later means that no preset was given, so an empty value has to be refused
        // here.
        if (v.empty()) return bad("--preset", v, "a preset name", e);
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
      [s, bad](const std::string& v, std::string* e) {
        if (!ParseRate(v, &s->audioBitrate)) return bad("--audio-bitrate", v, "bits per second, e.g. 128k", e);
        return true;
      });
  row("scale", "WxH", "encode at this size (default: the captured size)",
      [s, bad](const std::string& v, std::string* e) {
        if (!ParseSize(v, &s->scaleWidth, &s->scaleHeight)) return bad("--scale", v, "WxH, e.g. 1280x720", e);
        return true;
      });
  row("max-size", "WxH", "fit larger captures into this size, keeping the aspect ratio",
      [s, bad](const std::string& v, std::string* e) {
        if (!ParseSize(v, &s->maxWidth, &s->maxHeight)) return bad("--max-size", v, "WxH, e.g. 1920x1080", e);
        return true;
      });
  row("format", "mp4|mov|mkv|webm", "the container, whatever the name says (default for -: mkv)",
      [s, bad](const std::string& v, std::string* e) {
        media::Container c;
        if (!media::ContainerFromWord(v, &c)) return bad("--format", v, "mp4, mov, mkv or webm", e);
        s->format = c;
        return true;
      });
  table.Flag("vfr", "encode only pictures that changed; the file keeps their times (players hold the picture before)",
             [s] { s->bVfr = true; });
  table.Flag("builtin-mp4", "record through the module's own MP4 sink (H.264 crf 23, at most 1920x1080)",
             [pOptions] { pOptions->bBuiltinMp4 = true; });
}

// On failure pError holds the reason and the settings must not be used: crf and preset may already
// have been filled in when a later check fails.
bool CheckEncodeOptions(const std::string& output, EncodeOptions* pOptions, std::string* pError) {
  StreamMakerSettings& s = pOptions->settings;
  media::Container container;
  if (pOptions->bBuiltinMp4) {
    // --vfr is a flag added without the row helper, so firstEncoderOption does not record it and
    // it needs its own test.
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
  if (!OutputContainer(output, s.format, &container)) {
    *pError = "unknown container for '" + output + "' (use .mp4, .mov, .mkv or .webm)";
    return false;
  }
  if (pOptions->bBuiltinMp4) return media::CheckPairing(container, "h264", "aac", "", pError);

  const std::string codec = s.videoCodec.empty() ? std::string(media::DefaultVideoCodec(container)) : s.videoCodec;
  // Used below without a null test: a name from --codec already passed this same lookup, and a
  // container's default codec must be one it knows too.
  const media::VideoCodecInfo* pInfo = media::FindVideoCodec(codec);
  if (!pOptions->crfText.empty()) {
    if (!pOptions->bitrateText.empty()) {
      *pError = "choose --crf or --bitrate, not both";
      return false;
    }
    char* end = nullptr;
    errno = 0;
    const long crf = std::strtol(pOptions->crfText.c_str(), &end, 10);
    // The whole text must be a number, so "23.5" stops at the point and is refused, as is anything
    // outside the chosen codec's own range.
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
  // Defaults are resolved only for this check; the settings keep their empty codec names, which
  // stand for the container's default.
  const std::string audio = s.audioCodec.empty() ? std::string(media::DefaultAudioCodec(container)) : s.audioCodec;
  return media::CheckPairing(container, codec, audio, s.pixFmt, pError);
}

}  // namespace host
