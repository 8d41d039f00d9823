/*
 * Converts interleaved 16-bit audio between two formats, through libswresample unless they are
 * equal. The resampler keeps samples back between calls, so input must arrive in order and a call
 * may return fewer or more frames than it was given.
 */
#include "host/audio/AudioConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace host {

AudioConverter::AudioConverter(AudioFormat in, AudioFormat out) : m_in(in), m_out(out), m_bPassThrough(in == out) {
  if (m_bPassThrough || in.rate <= 0 || out.rate <= 0 || in.channels <= 0 || out.channels <= 0) return;
  AVChannelLayout inLayout, outLayout;
  av_channel_layout_default(&inLayout, in.channels);
  av_channel_layout_default(&outLayout, out.channels);
  if (swr_alloc_set_opts2(&m_pSwr, &outLayout, AV_SAMPLE_FMT_S16, out.rate, &inLayout, AV_SAMPLE_FMT_S16, in.rate, 0,
                          nullptr) < 0 ||
      swr_init(m_pSwr) < 0)
    swr_free(&m_pSwr);
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
}

AudioConverter::~AudioConverter() { swr_free(&m_pSwr); }

const int16_t* AudioConverter::Convert(const int16_t* pSamples, size_t nFrames, size_t* pOutFrames) {
  if (m_bPassThrough) {
    *pOutFrames = nFrames;
    // This is the caller's own buffer, so the result lasts only as long as the input does.
    return pSamples;
  }
  *pOutFrames = 0;
  if (!m_pSwr) return m_buffer.data();
  // An upper bound in frames. The buffer counts samples: 1200 stereo frames need 2400 entries.
  const int capacity = swr_get_out_samples(m_pSwr, static_cast<int>(nFrames));
  if (capacity <= 0) return m_buffer.data();
  // Grows to the largest buffer seen, then stays.
  const size_t need = static_cast<size_t>(capacity) * static_cast<size_t>(m_out.channels);
  if (m_buffer.size() < need) m_buffer.resize(need);
  uint8_t* pOut = reinterpret_cast<uint8_t*>(m_buffer.data());
  const uint8_t* pIn = reinterpret_cast<const uint8_t*>(pSamples);
  const int got = swr_convert(m_pSwr, &pOut, capacity, &pIn, static_cast<int>(nFrames));
  if (got > 0) *pOutFrames = static_cast<size_t>(got);
  return m_buffer.data();
}

}  // namespace host
