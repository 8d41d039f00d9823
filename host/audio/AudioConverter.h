// Brings 16-bit PCM from a source's format to the one the recording takes:
// channels mixed down or up, rate resampled (libswresample). Same formats
// pass through untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/audio/AudioSource.h"

struct SwrContext;

namespace host {

class AudioConverter {
 public:
  AudioConverter(AudioFormat in, AudioFormat out);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // False when the resampler could not be set up.
  bool Ok() const { return m_bPassThrough || m_pSwr != nullptr; }
  AudioFormat In() const { return m_in; }
  AudioFormat Out() const { return m_out; }
  // Converts nFrames input frames. The result stays valid until the next
  // call; *pOutFrames may differ from nFrames while resampling.
  const int16_t* Convert(const int16_t* pSamples, size_t nFrames, size_t* pOutFrames);

 private:
  AudioFormat m_in, m_out;
  bool m_bPassThrough;
  SwrContext* m_pSwr = nullptr;
  std::vector<int16_t> m_buffer;
};

}  // namespace host
