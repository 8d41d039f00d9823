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
  avcodec_free_context(&m_pContext);
  av_frame_free(&m_pFrame);
}

namespace {

// The CPUs this process may run on: some encoders size their threads by the
// machine instead.
int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Sets each "name=value" of a ':'-separated list on the encoder; false with
// the name that did not take.
bool SetOptions(void* priv, std::string_view list, std::string* pBad) {
  while (!list.empty()) {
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

  const std::string_view name = s.encoder;
  void* priv = c->priv_data;
  if (s.bitRate > 0) {
    c->bit_rate = s.bitRate;
  } else if (s.crf >= 0) {
    av_opt_set_int(priv, "crf", s.crf, 0);
    if (name == "libvpx-vp9") c->bit_rate = 0;  // constant quality, not constrained
  }
  const VideoCodecInfo* pInfo = nullptr;
  for (const VideoCodecInfo& info : VideoCodecs())
    if (info.encoder == name) pInfo = &info;
  const std::string preset = s.preset.empty() && pInfo ? std::string(pInfo->presetDefault) : s.preset;
  if (!preset.empty()) {
    const char* option = name == "libvpx-vp9" ? "deadline" : "preset";
    if (av_opt_set(priv, option, preset.c_str(), 0) < 0) {
      *pError = "unknown preset '" + preset + "' for " + s.encoder;
      Close();
      return false;
    }
  }
  std::string bad;
  if (pInfo && preset == pInfo->presetDefault && !SetOptions(priv, pInfo->presetDefaultOptions, &bad)) {
    *pError = s.encoder + " has no option " + bad;
    Close();
    return false;
  }
  const int cpus = AffinityCpus();
  if (name == "libvpx-vp9") {
    // Rows and tiles in parallel: libvpx otherwise keeps to one core.
    av_opt_set_int(priv, "row-mt", 1, 0);
    av_opt_set_int(priv, "tile-columns", 2, 0);
  }
  // x265 and SVT-AV1 size their thread pools (and SVT its memory) by the
  // machine, not by the CPUs this process may use.
  std::string x265Params = "log-level=none:pools=" + std::to_string(cpus);
  std::string svtParams = "lp=" + std::to_string(cpus);
  if (s.maxLookahead >= 0) {
    const std::string frames = std::to_string(s.maxLookahead);
    if (name == "libx264") av_opt_set(priv, "rc-lookahead", frames.c_str(), 0);
    if (name == "libvpx-vp9") av_opt_set(priv, "lag-in-frames", frames.c_str(), 0);
    x265Params += ":rc-lookahead=" + frames;
    // SVT-AV1's hierarchical structure holds 16 frames back whatever its
    // look-ahead; the low-delay one holds none (and half the memory).
    svtParams += ":lookahead=" + frames + ":pred-struct=1";
  }
  if (name == "libx265") av_opt_set(priv, "x265-params", x265Params.c_str(), 0);
  if (name == "libsvtav1") av_opt_set(priv, "svtav1-params", svtParams.c_str(), 0);
  if (s.variableRate && (name == "libx264" || name == "libx265")) {
    av_opt_set_int(priv, "forced-idr", 1, 0);
    av_opt_set(priv, "tune", "zerolatency", 0);
  }

  // SVT-AV1 prints its banner and its own errors unless told to keep quiet.
  if (name == "libsvtav1") setenv("SVT_LOG", "0", 0);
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
    if (n == AVERROR(EAGAIN) || n == AVERROR_EOF) return 0;
    if (n < 0) return n;
    const bool bGoOn = sink(pPacket);
    av_packet_unref(pPacket);
    if (!bGoOn) return 1;
  }
}

}  // namespace media
