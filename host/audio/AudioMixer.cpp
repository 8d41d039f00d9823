/*
 * Pulls whatever each live source has, converts it to the common format and queues it per input,
 * then sums equal stretches of the queues into one clipped 16-bit track. How much may be mixed is
 * decided from the queue lengths and from how far the mixed track trails the wall clock since
 * Begin. Begin must therefore run before frames are asked for. Nothing here locks, so calls must
 * come from one thread at a time.
 */
#include "host/audio/AudioMixer.h"

#include <algorithm>

namespace host {

namespace {
constexpr size_t kPullFrames = 1024;
constexpr int kBacklogSeconds = 3;
}  // namespace

// The queue holds frames in the mixer's format, while raw holds them in the source's, so each is
// sized by its own channel count.
AudioMixer::Input::Input(LiveAudioSource* pSource, AudioFormat format, size_t capacity)
    : pSource(pSource), converter(pSource->Format(), format), fifo(format.channels, capacity),
      raw(kPullFrames * static_cast<size_t>(pSource->Format().channels)) {}

// At 48000 Hz the backlog is 144000 frames and each queue holds 192000.
AudioMixer::AudioMixer(std::vector<LiveAudioSource*> inputs, AudioFormat format, size_t lateBoundFrames,
                       std::function<int64_t()> clock)
    : m_format(format), m_lateBound(lateBoundFrames),
      m_backlog(static_cast<size_t>(format.rate) * kBacklogSeconds), m_clock(std::move(clock)) {
  // Room for the backlog and a second more.
  const size_t capacity = m_backlog + static_cast<size_t>(format.rate);
  for (LiveAudioSource* pSource : inputs) m_inputs.push_back(std::make_unique<Input>(pSource, format, capacity));
}

void AudioMixer::Begin(int64_t nowNs) {
  m_startNs = nowNs;
  for (auto& input : m_inputs) input->pSource->Begin(nowNs);
}

void AudioMixer::Pull() {
  for (auto& input : m_inputs) {
    size_t n;
    // Emptied completely on each call, so that sound waits in the mixer's queues, where Ready can
    // compare the inputs. A full queue drops its oldest frames.
    while ((n = input->pSource->Take(input->raw.data(), kPullFrames)) > 0) {
      size_t converted = 0;
      const int16_t* pConverted = input->converter.Convert(input->raw.data(), n, &converted);
      input->fifo.Push(pConverted, converted);
    }
  }
}

// What every input has; more when an input is late or one runs far ahead.
// Nothing while no input has anything: a stall of all is the pump's.
size_t AudioMixer::Ready() const {
  size_t least = SIZE_MAX, most = 0;
  for (const auto& input : m_inputs) {
    least = std::min(least, input->fifo.Size());
    most = std::max(most, input->fifo.Size());
  }
  if (most == 0) return 0;
  // With queues of 0 and 150000 frames at 48000 Hz, the 6000 frames beyond the backlog are
  // released although the other input has nothing.
  size_t ready = std::max(least, most > m_backlog ? most - m_backlog : 0);
  const uint64_t wall = FramesIn(m_clock() - m_startNs, m_format.rate);
  // With 48000 frames mixed, a bound of 4800 and the wall clock at 57600, 4800 frames are overdue,
  // as far as the fullest queue has them. The test also keeps the unsigned subtraction from
  // wrapping.
  if (wall > m_mixed + m_lateBound)
    ready = std::max(ready, static_cast<size_t>(std::min<uint64_t>(most, wall - m_lateBound - m_mixed)));
  return ready;
}

size_t AudioMixer::Available() {
  Pull();
  return Ready();
}

size_t AudioMixer::Take(int16_t* pSamples, size_t maxFrames) {
  Pull();
  const size_t frames = std::min(Ready(), maxFrames);
  if (frames == 0) return 0;
  const size_t samples = frames * static_cast<size_t>(m_format.channels);
  // Both buffers only grow, and always together, so checking one size is enough.
  if (m_sum.size() < samples) {
    m_sum.resize(samples);
    m_part.resize(samples);
  }
  std::fill(m_sum.begin(), m_sum.begin() + static_cast<ptrdiff_t>(samples), 0);
  for (auto& input : m_inputs) {
    // A late input has less; the rest of it is silence.
    const size_t got = input->fifo.Pop(m_part.data(), frames) * static_cast<size_t>(m_format.channels);
    // Summed in 32 bits and clipped only at the end: 30000 + 10000 - 15000 stays 25000, where
    // clipping after each input would give 17767.
    for (size_t i = 0; i < got; ++i) m_sum[i] += m_part[i];
  }
  for (size_t i = 0; i < samples; ++i) pSamples[i] = static_cast<int16_t>(std::clamp(m_sum[i], -32768, 32767));
  // Silence filled in for a late input counts as well, as this is the track's position against the
  // wall clock.
  m_mixed += frames;
  return frames;
}

void AudioMixer::Wait(std::chrono::milliseconds timeout) {
  if (!m_inputs.empty()) m_inputs.front()->pSource->Wait(timeout);
}

int64_t AudioMixer::LatenessNs() {
  int64_t most = 0;
  for (auto& input : m_inputs) most = std::max(most, input->pSource->LatenessNs());
  return most;
}

// The first input in order with something to report wins; the ones after it are not asked in this
// call.
std::string AudioMixer::Failure() {
  for (auto& input : m_inputs) {
    std::string failure = input->pSource->Failure();
    if (!failure.empty()) return failure;
  }
  return {};
}

}  // namespace host
