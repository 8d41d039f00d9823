// Mixes live sources with independent clocks into one track. Each input is
// converted to the mixer's format and queued; a buffer is mixed from what
// every input has. An input that has not delivered a bound past the wall
// clock while another has is late: it is filled with silence, so the others
// are never held back further. A source may also deliver ahead of the wall
// clock (some render seconds at once); up to a backlog of seconds waits for
// the others.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host/audio/AudioConverter.h"
#include "host/audio/AudioFifo.h"
#include "host/audio/AudioSource.h"

namespace host {

class AudioMixer final : public LiveAudioSource {
 public:
  // The inputs must notify one AudioSignal: waiting on the first waits for all.
  AudioMixer(std::vector<LiveAudioSource*> inputs, AudioFormat format, size_t lateBoundFrames,
             std::function<int64_t()> clock = SteadyNowNs);
  AudioFormat Format() const override { return m_format; }
  void Begin(int64_t nowNs) override;
  size_t Available() override;
  size_t Take(int16_t* pSamples, size_t maxFrames) override;
  void Wait(std::chrono::milliseconds timeout) override;
  int64_t LatenessNs() override;  // the latest input's
  // An input's failure; the others go on.
  std::string Failure() override;

 private:
  struct Input {
    Input(LiveAudioSource* pSource, AudioFormat format, size_t capacity);
    LiveAudioSource* pSource;
    AudioConverter converter;
    AudioFifo fifo;
    std::vector<int16_t> raw;
  };
  void Pull();
  size_t Ready() const;

  AudioFormat m_format;
  size_t m_lateBound;
  size_t m_backlog;
  std::function<int64_t()> m_clock;
  int64_t m_startNs = 0;
  uint64_t m_mixed = 0;
  std::vector<std::unique_ptr<Input>> m_inputs;
  std::vector<int16_t> m_part;
  std::vector<int32_t> m_sum;
};

}  // namespace host
