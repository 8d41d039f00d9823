#include "media/VideoEncoder.h"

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
  if (s.bitRate > 0) {
    c->bit_rate = s.bitRate;
  } else if (s.crf >= 0) {
    av_opt_set_int(priv, "crf", s.crf, 0);
    if (info.bCrfNeedsNoBitrate) c->bit_rate = 0;
  }
  if (!s.preset.empty()) {
    const std::string option(info.presetOption.empty() ? "preset" : info.presetOption);
    if (av_opt_set(priv, option.c_str(), s.preset.c_str(), 0) < 0) {
      *pError = "unknown preset '" + s.preset + "' for " + s.encoder;
      Close();
      return false;
    }
  }
  std::string params(info.paramsQuiet);
  if (s.maxLookahead >= 0) {
    const std::string frames = std::to_string(s.maxLookahead);
    if (!info.lookaheadOption.empty()) av_opt_set(priv, std::string(info.lookaheadOption).c_str(), frames.c_str(), 0);
    if (!info.paramsLookahead.empty())
      params += (params.empty() ? "" : ":") + std::string(info.paramsLookahead) + "=" + frames;
  }
  if (!info.paramsOption.empty() && !params.empty())
    av_opt_set(priv, std::string(info.paramsOption).c_str(), params.c_str(), 0);
  if (s.variableRate && info.bZeroLatencyTune) {
    av_opt_set_int(priv, "forced-idr", 1, 0);
    av_opt_set(priv, "tune", "zerolatency", 0);
  }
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
