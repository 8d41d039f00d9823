/*
 * Turns interleaved 16-bit sound into encoded packets through an avcodec encoder. Write runs the
 * input through the resampler into a sample queue, from which EncodeWaiting cuts frames of the
 * size the encoder wants and hands the packets to the caller's sink. Open must succeed before
 * sound is written, and Finish then empties the resampler, the queue and the encoder, in that
 * order. The timestamp counter runs on across Write calls and goes back to zero in Close, which
 * Open also calls first.
 */
#include "media/AudioEncoder.h"

#include <climits>


extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace media {

namespace {

// The input rate when the encoder takes it, else the lowest it takes above
// it, else its highest (Opus: 48000).
int ChooseRate(const AVCodec* pCodec, int nRate) {
  // No list means the encoder names no limits, so the input rate stands.
  if (!pCodec->supported_samplerates) return nRate;
  int nBest = 0, nHighest = 0;
  for (const int* p = pCodec->supported_samplerates; *p; ++p) {
    if (*p == nRate) return nRate;
    // With a list of 48000, 24000 and 16000, an input of 22050 gives 24000, and 96000 finds
    // nothing above it and gives 48000.
    if (*p > nRate && (nBest == 0 || *p < nBest)) nBest = *p;
    if (*p > nHighest) nHighest = *p;
  }
  return nBest ? nBest : nHighest;
}

}  // namespace

AudioEncoder::~AudioEncoder() { Close(); }

void AudioEncoder::Close() {
  avcodec_free_context(&m_pContext);
  swr_free(&m_pSwr);
  if (m_pFifo) av_audio_fifo_free(m_pFifo);
  // Unlike the other free calls here, this one takes the pointer by value, so it is cleared by
  // hand to keep a second Close harmless.
  m_pFifo = nullptr;
  av_frame_free(&m_pFrame);
  av_packet_free(&m_pPacket);
  // All planes share one block that starts at the first pointer, so the block goes first and the
  // pointer array after it.
  if (m_ppConverted) av_freep(&m_ppConverted[0]);
  av_freep(&m_ppConverted);
  m_nConvertedCapacity = 0;
  m_nPts = 0;
}

namespace {

bool TakesRate(const AVCodec* pCodec, int nRate) {
  if (!pCodec->supported_samplerates) return true;
  for (const int* p = pCodec->supported_samplerates; *p; ++p)
    if (*p == nRate) return true;
  return false;
}

}  // namespace

bool AudioEncoder::Open(const AudioSettings& s, std::string* pError) {
  Close();
  // Close leaves this flag alone, so after a failed Open it still tells a conversion failure from
  // the others.
  m_bConversionFailed = false;
  const AVCodec* pCodec = avcodec_find_encoder_by_name(s.encoder.c_str());
  if (!pCodec) {
    *pError = "no encoder " + s.encoder;
    return false;
  }
  if (s.channels <= 0 || s.sampleRate <= 0) {
    *pError = "no audio channels or rate";
    return false;
  }
  if (s.bExactRate && !TakesRate(pCodec, s.sampleRate)) {
    *pError = s.encoder + " does not take " + std::to_string(s.sampleRate) + " Hz";
    return false;
  }
  m_pContext = avcodec_alloc_context3(pCodec);
  m_pFrame = av_frame_alloc();
  m_pPacket = av_packet_alloc();
  if (!m_pContext || !m_pFrame || !m_pPacket) {
    *pError = "no memory for " + s.encoder;
    Close();
    return false;
  }
  AVCodecContext* c = m_pContext;
  c->sample_fmt = pCodec->sample_fmts ? pCodec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  c->sample_rate = ChooseRate(pCodec, s.sampleRate);
  av_channel_layout_default(&c->ch_layout, s.channels);
  // One tick is one output sample, so timestamps are plain sample counts.
  c->time_base = AVRational{1, c->sample_rate};
  if (s.bitRate > 0) c->bit_rate = s.bitRate;
  if (s.globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int nOpen = avcodec_open2(c, pCodec, nullptr);
  if (nOpen < 0) {
    *pError = "cannot open " + s.encoder + " for " + std::to_string(s.channels) + " channels at " +
              std::to_string(s.sampleRate) + " Hz: " + ErrorText(nOpen);
    Close();
    return false;
  }
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, s.channels);
  // Input and output have the same channel layout; only the sample format and the rate may change.
  const int nSwr = swr_alloc_set_opts2(&m_pSwr, &c->ch_layout, c->sample_fmt, c->sample_rate, &inLayout,
                                       AV_SAMPLE_FMT_S16, s.sampleRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  if (nSwr < 0 || swr_init(m_pSwr) < 0) {
    *pError = "cannot set up the audio conversion";
    m_bConversionFailed = true;
    Close();
    return false;
  }
  // A frame size of 0 means the encoder takes frames of any length, so 1024 is used.
  const int nFrameSamples = c->frame_size > 0 ? c->frame_size : 1024;
  m_pFifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, 2 * nFrameSamples);
  if (!m_pFifo) {
    *pError = "no memory for audio";
    Close();
    return false;
  }
  m_pFrame->format = c->sample_fmt;
  m_pFrame->sample_rate = c->sample_rate;
  m_pFrame->nb_samples = nFrameSamples;
  if (av_channel_layout_copy(&m_pFrame->ch_layout, &c->ch_layout) < 0 || av_frame_get_buffer(m_pFrame, 0) < 0) {
    *pError = "no memory for audio";
    Close();
    return false;
  }
  m_nInChannels = s.channels;
  m_nInRate = s.sampleRate;
  // A short last frame needs both the caller's wish and an encoder that accepts it; otherwise the
  // frame is padded.
  m_bShortLastFrame = s.bShortLastFrame && (pCodec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
  return true;
}

bool AudioEncoder::Write(const uint8_t* pData, uint32_t dwBytes, const PacketSink& sink, AudioFaults* pFaults) {
  if (!m_pContext || !pData) return false;
  // Two bytes per sample and channel: 4096 stereo bytes are 1024 samples. Bytes beyond the last
  // whole sample are ignored.
  const int nInSamples = static_cast<int>(dwBytes / (2u * static_cast<uint32_t>(m_nInChannels)));
  if (nInSamples <= 0) return true;
  // An upper bound that includes what the resampler still holds from earlier calls. The buffer
  // only grows, so most calls reuse it.
  const int nOut = swr_get_out_samples(m_pSwr, nInSamples);
  if (nOut > m_nConvertedCapacity) {
    if (m_ppConverted) av_freep(&m_ppConverted[0]);
    av_freep(&m_ppConverted);
    m_nConvertedCapacity = 0;
    if (av_samples_alloc_array_and_samples(&m_ppConverted, nullptr, m_pContext->ch_layout.nb_channels, nOut,
                                           m_pContext->sample_fmt, 0) < 0)
      return false;
    m_nConvertedCapacity = nOut;
  }
  const uint8_t* in[1] = {pData};
  const int nConverted = swr_convert(m_pSwr, m_ppConverted, m_nConvertedCapacity, in, nInSamples);
  if (nConverted < 0 ||
      (nConverted > 0 && av_audio_fifo_write(m_pFifo, reinterpret_cast<void**>(m_ppConverted), nConverted) < nConverted)) {
    if (pFaults) pFaults->bConversion = true;
    return false;
  }
  return EncodeWaiting(false, sink, pFaults);
}

bool AudioEncoder::EncodeWaiting(bool bFinal, const PacketSink& sink, AudioFaults* pFaults) {
  const int nFrameSamples = m_pFrame->nb_samples;
  bool bOk = true;
  while (av_audio_fifo_size(m_pFifo) >= nFrameSamples || (bFinal && av_audio_fifo_size(m_pFifo) > 0)) {
    // The encoder may still hold a reference to the last frame's data, which must not be
    // overwritten.
    if (av_frame_make_writable(m_pFrame) < 0) return false;
    const int nTake = av_audio_fifo_size(m_pFifo) < nFrameSamples ? av_audio_fifo_size(m_pFifo) : nFrameSamples;
    av_audio_fifo_read(m_pFifo, reinterpret_cast<void**>(m_pFrame->data), nTake);
    if (nTake < nFrameSamples && m_bShortLastFrame) {
      m_pFrame->nb_samples = nTake;
    } else if (nTake < nFrameSamples) {
      // The last frame is filled up with silence.
      av_samples_set_silence(m_pFrame->data, nTake, nFrameSamples - nTake, m_pContext->ch_layout.nb_channels,
                             m_pContext->sample_fmt);
    }
    m_pFrame->pts = m_nPts;
    // Counts real samples, not padding, and moves on even if encoding fails, so later sound keeps
    // its time. Frames of 1024 get 0, 1024, 2048.
    m_nPts += nTake;
    const int nEncoded = EncodePackets(m_pContext, m_pFrame, m_pPacket, sink);
    // The next call reads the full frame size from here, so a short last frame must not leave its
    // own length behind.
    m_pFrame->nb_samples = nFrameSamples;
    if (nEncoded < 0 && pFaults) ++pFaults->nFramesLost;
    // One failure makes the result false, but the frames after it are still encoded.
    bOk = nEncoded == 0 && bOk;
  }
  return bOk;
}

// Sends a ready frame straight to the encoder, past the resampler and the queue.
bool AudioEncoder::Encode(AVFrame* pFrame, const PacketSink& sink) {
  return EncodePackets(m_pContext, pFrame, m_pPacket, sink) == 0;
}

bool AudioEncoder::Finish(const PacketSink& sink, AudioFaults* pFaults) {
  if (!m_pContext) return true;
  // What the resampler still holds comes out first.
  if (m_nConvertedCapacity > 0) {
    const int nFlushed = swr_convert(m_pSwr, m_ppConverted, m_nConvertedCapacity, nullptr, 0);
    if (nFlushed > 0) av_audio_fifo_write(m_pFifo, reinterpret_cast<void**>(m_ppConverted), nFlushed);
  }
  const bool bOk = EncodeWaiting(true, sink, pFaults);
  // The null frame drains the encoder. Encode stands first so that it runs even when an earlier
  // frame failed.
  return Encode(nullptr, sink) && bOk;
}

}  // namespace media
