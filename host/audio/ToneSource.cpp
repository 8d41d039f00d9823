/*
 * Computes a mono 16-bit sine sample by sample; the phase stays in the object between Read calls,
 * so consecutive blocks join without a jump.
 */
#include "host/audio/ToneSource.h"

#include <cmath>

namespace host {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

ToneSource::ToneSource(int sampleRate, double frequencyHz, double amplitude)
    : m_sampleRate(sampleRate), m_phaseStep(kTwoPi * frequencyHz / sampleRate), m_amplitude(amplitude) {}

void ToneSource::Read(int16_t* pSamples, size_t nFrames) {
  for (size_t i = 0; i < nFrames; ++i) {
    pSamples[i] = static_cast<int16_t>(std::lround(std::sin(m_phase) * m_amplitude * 32767.0));
    m_phase += m_phaseStep;
    // Keeps the phase within one turn, so its precision does not fade over a long run.
    if (m_phase >= kTwoPi) m_phase -= kTwoPi;
  }
}

}  // namespace host
