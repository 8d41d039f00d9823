/*
 * Holds the fixed tables of codecs and encoders, turns file names, format words and stream URLs
 * into a container, and asks FFmpeg whether a choice of codecs fits one. The lookups hand out
 * pointers into static tables, so a caller keeps them without freeing them, and null means the
 * name is not in the table. CheckPairing ties the parts together: it finds the table's row for a
 * codec name, takes the encoder name from it and puts that to FFmpeg, so a codec missing from the
 * table and an encoder missing from FFmpeg end in the same refusal.
 */
#include "media/Codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace media {

namespace {

// The order matters: the h265 row's presetBframes has one number per name here, by position, so
// the third name, veryfast, goes with 4 and slower with 8. A preset added or moved here needs the
// same change there.
const std::vector<std::string_view> kX26xPresets = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                    "medium",    "slow",      "slower",   "veryslow", "placebo"};

// The codec's name is not always the encoder's: opus must be looked up to get libopus.
const std::vector<AudioCodecInfo> kAudioCodecs = {{"aac", "aac"}, {"opus", "libopus"}};

// Only text is folded to lower case, and only A to Z, so tail must be given in lower case:
// "CLIP.MP4" ends with ".mp4", but nothing would match a tail of ".MP4".
bool EndsWith(std::string_view text, std::string_view tail) {
  // Must come first: the sizes are unsigned, and the subtraction below would wrap for a text
  // shorter than the tail.
  if (text.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = text[text.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

// Built on the first call and the same vector from then on, which keeps the addresses returned by
// the Find functions valid. The rows are filled by position, so each empty string holds the place
// of a field; leaving one out shifts the values after it into the wrong fields, often without a
// compile error.
const std::vector<VideoCodecInfo>& VideoCodecs() {
  // vp9's presets are libvpx's deadlines, av1's SVT-AV1's numbered presets.
  // The default presets are the slowest that keep up with a moving 1920x1080
  // screen at 25 fps on two cores (bench/record/realtime_codecs.sh).
  static const std::vector<VideoCodecInfo> codecs = {
      {"h264", "libx264", 0, 51, 23, kX26xPresets, "medium", "preset", "rc-lookahead", "", "", "", "", false, true,
       "", "", "", "", "", {}},
      {"h265", "libx265", 0, 51, 28, kX26xPresets, "ultrafast", "preset", "", "x265-params", "log-level=none",
       "rc-lookahead", "", false, true, "", "", "pools", "", "bframes", {3, 3, 4, 4, 4, 4, 4, 8, 8, 8}},
      {"vp9", "libvpx-vp9", 0, 63, 31, {"realtime", "good", "best"}, "realtime", "deadline", "lag-in-frames", "", "", "",
       "", true, false, "cpu-used=6", "row-mt=1:tile-columns=2", "", "", "", {}},
      // SVT-AV1's hierarchical structure holds 16 frames back whatever its
      // look-ahead; the low-delay one holds none, with half the memory.
      {"av1", "libsvtav1", 0, 63, 35, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}, "10",
       "preset", "", "svtav1-params", "", "lookahead", "SVT_LOG", false, false, "", "", "lp", "pred-struct=1", "", {}},
  };
  return codecs;
}

// Matches the encoder column exactly, case included: "libx264" finds the h264 row, "h264" finds
// nothing here.
const VideoCodecInfo* FindVideoEncoder(std::string_view encoder) {
  for (const VideoCodecInfo& info : VideoCodecs())
    if (info.encoder == encoder) return &info;
  return nullptr;
}

const VideoCodecInfo* FindVideoCodec(std::string_view name) {
  for (const VideoCodecInfo& info : VideoCodecs())
    if (info.name == name) return &info;
  return nullptr;
}

const AudioCodecInfo* FindAudioCodec(std::string_view name) {
  for (const AudioCodecInfo& info : kAudioCodecs)
    if (info.name == name) return &info;
  return nullptr;
}

// Looks at the end of the name alone, so "a.mp4.mkv" is Matroska. *pContainer keeps its old value
// when the result is false.
bool ContainerFromFileName(std::string_view fileName, Container* pContainer) {
  if (EndsWith(fileName, ".mp4")) *pContainer = Container::Mp4;
  else if (EndsWith(fileName, ".mov")) *pContainer = Container::Mov;
  else if (EndsWith(fileName, ".mkv")) *pContainer = Container::Matroska;
  else if (EndsWith(fileName, ".webm")) *pContainer = Container::WebM;
  else return false;
  return true;
}

// Unlike the file extension, the word must be in lower case: "MKV" is refused. Flv and MpegTs have
// no word here, so they cannot be chosen this way.
bool ContainerFromWord(std::string_view word, Container* pContainer) {
  if (word == "mp4") *pContainer = Container::Mp4;
  else if (word == "mov") *pContainer = Container::Mov;
  else if (word == "mkv") *pContainer = Container::Matroska;
  else if (word == "webm") *pContainer = Container::WebM;
  else return false;
  return true;
}

// Differs from ContainerWord for Matroska alone: FFmpeg wants "matroska" where users see "mkv".
const char* MuxerName(Container container) {
  switch (container) {
    case Container::Mp4: return "mp4";
    case Container::Mov: return "mov";
    case Container::Matroska: return "matroska";
    case Container::WebM: return "webm";
    case Container::Flv: return "flv";
    case Container::MpegTs: return "mpegts";
  }
  // Reached only by a value outside the enum. With no default label in the switch, compilers can
  // warn when a new container is not handled.
  return "mp4";
}

const char* ContainerWord(Container container) {
  switch (container) {
    case Container::Mp4: return "mp4";
    case Container::Mov: return "mov";
    case Container::Matroska: return "mkv";
    case Container::WebM: return "webm";
    case Container::Flv: return "flv";
    case Container::MpegTs: return "mpegts";
  }
  return "mp4";
}

bool ContainerFromUrl(std::string_view url, Container* pContainer) {
  if (url.starts_with("rtmp://") || url.starts_with("rtmps://")) *pContainer = Container::Flv;
  else if (url.starts_with("srt://") || url.starts_with("udp://")) *pContainer = Container::MpegTs;
  else return false;
  return true;
}

// These are codec names as in the tables' name column, to be looked up for the encoder; Flv and
// MpegTs count among the others.
std::string_view DefaultVideoCodec(Container container) { return container == Container::WebM ? "vp9" : "h264"; }
std::string_view DefaultAudioCodec(Container container) { return container == Container::WebM ? "opus" : "aac"; }

// Checks the video codec, then its pixel format, then the audio codec, and stops at the first
// refusal, so *pError holds one reason. pixFmt is ignored without a video codec.
bool CheckPairing(Container container, std::string_view videoCodec, std::string_view audioCodec,
                  std::string_view pixFmt, std::string* pError) {
  const AVOutputFormat* pFormat = av_guess_format(MuxerName(container), nullptr, nullptr);
  if (!pFormat) {
    *pError = std::string("this FFmpeg has no ") + MuxerName(container) + " muxer";
    return false;
  }
  auto refuse = [&](std::string_view codec) {
    *pError = std::string(codec) + " cannot go into a " + ContainerWord(container) + " file";
    if (container == Container::WebM) *pError += " (WebM takes vp9 or av1 video and opus audio)";
    return false;
  };
  // The encoder of one of our codecs, checked against the container.
  auto encoder = [&](std::string_view codec, const std::string_view* pEncoderName) -> const AVCodec* {
    // A null name stands for a codec that has no row. The copy into a string gives FFmpeg the
    // terminating zero that a string_view does not promise.
    const AVCodec* pCodec = pEncoderName ? avcodec_find_encoder_by_name(std::string(*pEncoderName).c_str()) : nullptr;
    if (!pCodec) {
      *pError = "this FFmpeg has no encoder for " + std::string(codec);
      return nullptr;
    }
    // 1 is the only clear yes: 0 means the container cannot hold the codec, and a negative value
    // that FFmpeg does not know, which is refused too.
    if (avformat_query_codec(pFormat, pCodec->id, FF_COMPLIANCE_NORMAL) != 1) {
      // Called for its message; the null below is what tells the caller.
      refuse(codec);
      return nullptr;
    }
    return pCodec;
  };
  if (!videoCodec.empty()) {
    const VideoCodecInfo* pInfo = FindVideoCodec(videoCodec);
    const AVCodec* pCodec = encoder(videoCodec, pInfo ? &pInfo->encoder : nullptr);
    if (!pCodec) return false;
    if (!pixFmt.empty()) {
      // An unknown name gives AV_PIX_FMT_NONE, which is also the list's end mark. The loop stops
      // before comparing that mark, so a misspelt format is refused like an unsupported one, and
      // so is any format when the encoder has no list.
      const AVPixelFormat nWanted = av_get_pix_fmt(std::string(pixFmt).c_str());
      bool bFound = false;
      for (const AVPixelFormat* p = pCodec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) bFound |= *p == nWanted;
      if (!bFound) {
        *pError = std::string(videoCodec) + " (" + pCodec->name + ") cannot encode " + std::string(pixFmt);
        return false;
      }
    }
  }
  if (!audioCodec.empty()) {
    const AudioCodecInfo* pInfo = FindAudioCodec(audioCodec);
    if (!encoder(audioCodec, pInfo ? &pInfo->encoder : nullptr)) return false;
  }
  return true;
}

}  // namespace media
