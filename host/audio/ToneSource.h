// A sine tone, mono: the default sound of the virtual desktop.
#pragma once

#include "host/audio/AudioSource.h"

namespace host {

class ToneSource final : public AudioSource {
 public:
  explicit ToneSource(int sampleRate = 48000, double frequencyHz = 440.0, double amplitude = 0.3);
  AudioFormat Format() const override { return {m_sampleRate, 1}; }
  void Read(int16_t* pSamples, size_t nFrames) override;

 private:
  int m_sampleRate;
  double m_phaseStep;
  double m_amplitude;
  double m_phase = 0.0;
};

}  // namespace host
