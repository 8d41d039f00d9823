// The PCM data of a RIFF/WAVE file, or of a WAV stream from a pipe; silence
// after its end.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/audio/AudioSource.h"

namespace host {

class WavSource final : public AudioSource {
 public:
  ~WavSource() override;
  // Null with a one-line reason when the file can't be read or isn't 16-bit PCM.
  static std::unique_ptr<WavSource> Open(const std::string& path, std::string* pError);
  AudioFormat Format() const override { return {m_sampleRate, m_channels}; }
  void Read(int16_t* pSamples, size_t nFrames) override;
  // Frames of PCM data the header promises; 0 for a stream of open length.
  uint64_t DataFrames() const { return m_bUnbounded ? 0 : m_dataBytes / (2u * static_cast<unsigned>(m_channels)); }

 private:
  WavSource() = default;
  FILE* m_pFile = nullptr;
  int m_sampleRate = 0;
  int m_channels = 0;
  bool m_bUnbounded = false;  // a stream whose data runs to its end
  uint64_t m_dataBytes = 0;
  uint64_t m_bytesLeft = 0;
};

}  // namespace host
