/*
 * Opens an FFmpeg video encoder from a settings struct and runs frames through it. Open fills in
 * the context's common fields, then the encoder's private options as the codec table names them,
 * and calls avcodec_open2 only once all are set; the frame takes its size and format from the
 * opened context. When Open fails, it leaves neither context nor frame behind, only a one-line
 * reason. Encoding sends one frame and passes on the packets that are ready.
 */
#include "media/VideoEncoder.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "media/Codecs.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace media {

std::string ErrorText(int nError) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(nError, buf, sizeof buf);
  return buf;
}

void QuietFfmpegLog() {
  // A failure reaches the user as one line of ours, with FFmpeg's reason in it.
  av_log_set_level(AV_LOG_FATAL);
}

VideoEncoder::~VideoEncoder() { Close(); }

void VideoEncoder::Close() {
  // Both calls null the pointer they are given, so Close may run twice or before Open.
  avcodec_free_context(&m_pContext);
  av_frame_free(&m_pFrame);
}

namespace {

// The CPUs this process may run on: some encoders size their threads by the
// machine instead.
int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails where the kernel's CPU mask is larger than cpu_set_t; one CPU is assumed then.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Sets each "name=value" of a ':'-separated list on the encoder; false with
// the name that did not take.
bool SetOptions(void* priv, std::string_view list, std::string* pBad) {
  while (!list.empty()) {
    // With no ':' left, find returns npos and min makes the item the rest of the list. "a=1:b=2"
    // gives "a=1", then "b=2"; items without '=' are skipped.
    const size_t end = std::min(list.find(':'), list.size());
    const std::string_view item = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(item.substr(0, eq)), value(item.substr(eq + 1));
    if (av_opt_set(priv, name.c_str(), value.c_str(), 0) < 0) {
      *pBad = name;
      return false;
    }
  }
  return true;
}

}  // namespace

bool VideoEncoder::Open(const VideoSettings& s, std::string* pError) {
  Close();
  const AVCodec* pCodec = avcodec_find_encoder_by_name(s.encoder.c_str());
  if (!pCodec) {
    *pError = "no encoder " + s.encoder;
    return false;
  }
  m_pContext = avcodec_alloc_context3(pCodec);
  m_pFrame = av_frame_alloc();
  if (!m_pContext || !m_pFrame || s.frameRate <= 0) {
    *pError = "cannot set up " + s.encoder;
    Close();
    return false;
  }
  AVCodecContext* c = m_pContext;
  c->width = s.width;
  c->height = s.height;
  c->time_base = AVRational{1, s.frameRate};
  c->framerate = AVRational{s.frameRate, 1};
  c->pix_fmt = s.pixFmt;
  if (s.gopFrames > 0) c->gop_size = s.gopFrames;
  if (s.globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (s.variableRate) c->max_b_frames = 0;

  // Encoders of ours get their own option names from the codec table;
  // another is opened with FFmpeg's common options only.
  static const VideoCodecInfo kOther{};
  const VideoCodecInfo* pFound = FindVideoEncoder(s.encoder);
  const VideoCodecInfo& info = pFound ? *pFound : kOther;
  void* priv = c->priv_data;
  // A bit rate wins over crf, and crf 0 counts as set.
  if (s.bitRate > 0) {
    c->bit_rate = s.bitRate;
  } else if (s.crf >= 0) {
    av_opt_set_int(priv, "crf", s.crf, 0);
    // FFmpeg gives a new context a non-zero default bit rate, which has to go for encoders flagged
    // this way.
    if (info.bCrfNeedsNoBitrate) c->bit_rate = 0;
  }
  const std::string preset = s.preset.empty() ? std::string(info.presetDefault) : s.preset;
  if (!preset.empty()) {
    const std::string option(info.presetOption.empty() ? "preset" : info.presetOption);
    if (av_opt_set(priv, option.c_str(), preset.c_str(), 0) < 0) {
      *pError = "unknown preset '" + preset + "' for " + s.encoder;
      Close();
      return false;
    }
  }
  std::string bad;
  // The table's extra options belong to its default preset: naming that preset outright keeps
  // them, any other drops them.
  const std::string_view defaults = preset == info.presetDefault ? info.presetDefaultOptions : "";
  if (!SetOptions(priv, defaults, &bad) || !SetOptions(priv, info.threadOptions, &bad)) {
    *pError = s.encoder + " has no option " + bad;
    Close();
    return false;
  }
  std::string params(info.paramsQuiet);
  // Appends "key=value", or the bare key when the value is empty. An empty key means the encoder
  // has no such parameter, and nothing is added.
  auto add = [&params](std::string_view key, const std::string& value) {
    if (!key.empty()) params += (params.empty() ? "" : ":") + std::string(key) + (value.empty() ? "" : "=" + value);
  };
  // Some encoders size their thread pools (and SVT-AV1 its memory) by the
  // machine, not by the CPUs this process may use.
  add(info.paramsThreads, std::to_string(AffinityCpus()));
  if (s.maxLookahead >= 0) {
    const std::string frames = std::to_string(s.maxLookahead);
    if (!info.lookaheadOption.empty()) av_opt_set(priv, std::string(info.lookaheadOption).c_str(), frames.c_str(), 0);
    add(info.paramsLookahead, frames);
    add(info.paramsLowDelay, "");
    // The crash window's look-ahead wins over a slow preset's long B-frame run.
    const auto it = std::find(info.presets.begin(), info.presets.end(), preset);
    // presets and presetBframes run in parallel. A preset not in the table gives n ==
    // presets.size(), which the size check below is there to turn away. With a look-ahead of 4, a
    // preset using 8 B-frames is cut to 3, and one using 3 is left alone.
    const size_t n = static_cast<size_t>(it - info.presets.begin());
    if (!info.paramsBframes.empty() && n < info.presetBframes.size() && info.presetBframes[n] >= s.maxLookahead)
      add(info.paramsBframes, std::to_string(std::max(0, s.maxLookahead - 1)));
  }
  if (!info.paramsOption.empty() && !params.empty())
    av_opt_set(priv, std::string(info.paramsOption).c_str(), params.c_str(), 0);
  if (s.variableRate && info.bZeroLatencyTune) {
    av_opt_set_int(priv, "forced-idr", 1, 0);
    av_opt_set(priv, "tune", "zerolatency", 0);
  }
  // The final 0 keeps a value already in the environment. The variable is set for the whole
  // process and must be there before the encoder opens.
  if (!info.quietEnvironment.empty()) setenv(std::string(info.quietEnvironment).c_str(), "0", 0);
  const int nOpen = avcodec_open2(c, pCodec, nullptr);
  if (nOpen < 0) {
    *pError = "cannot open " + s.encoder + " at " + std::to_string(s.width) + "x" + std::to_string(s.height) + ": " +
              ErrorText(nOpen);
    Close();
    return false;
  }
  m_pFrame->format = c->pix_fmt;
  m_pFrame->width = c->width;
  m_pFrame->height = c->height;
  // Without allocFrame the frame has its size and format but no planes yet.
  if (s.allocFrame && av_frame_get_buffer(m_pFrame, 0) < 0) {
    *pError = "no memory for a picture";
    Close();
    return false;
  }
  return true;
}

int EncodePackets(AVCodecContext* pContext, const AVFrame* pFrame, AVPacket* pPacket, const PacketSink& sink) {
  int n = avcodec_send_frame(pContext, pFrame);
  if (n < 0) return n;
  for (;;) {
    n = avcodec_receive_packet(pContext, pPacket);
    // EAGAIN means the encoder wants another frame first; EOF comes once a drain has given its
    // last packet. Both are a normal end.
    if (n == AVERROR(EAGAIN) || n == AVERROR_EOF) return 0;
    if (n < 0) return n;
    const bool bGoOn = sink(pPacket);
    // The packet's reference is dropped right after the sink returns, so a sink that keeps the
    // data needs a reference or copy of its own.
    av_packet_unref(pPacket);
    if (!bGoOn) return 1;
  }
}

}  // namespace media
