/*
 * Fits a wanted format to what the MP4 sink takes, turns clock time into frame counts, and keeps
 * the latched wakeup on which readers of live sound sleep.
 */
#include "host/audio/AudioSource.h"

#include <algorithm>
#include <iterator>

namespace host {

namespace {
// The MPEG-4 audio sampling frequencies that FFmpeg's AAC encoder opens with.
constexpr int kAacRates[] = {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
constexpr int kAacMaxChannels = 8;
}  // namespace

AudioFormat Mp4SinkAudioFormat(AudioFormat wanted) {
  AudioFormat format;
  format.channels = std::clamp(wanted.channels, 1, kAacMaxChannels);
  // Needs the table in ascending order: 40000 finds 44100, while 192000 finds nothing and falls
  // back to the last entry, 96000.
  const int* pRate = std::lower_bound(std::begin(kAacRates), std::end(kAacRates), wanted.rate);
  format.rate = pRate == std::end(kAacRates) ? kAacRates[std::size(kAacRates) - 1] : *pRate;
  return format;
}

bool Mp4SinkTakes(AudioFormat format) { return Mp4SinkAudioFormat(format) == format; }

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t FramesIn(int64_t ns, int rate) {
  return ns <= 0 ? 0 : static_cast<uint64_t>(ns) * static_cast<uint64_t>(rate) / 1000000000ull;
}

void AudioSignal::Notify() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bPending = true;
  }
  m_cv.notify_all();
}

void AudioSignal::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The flag is tested before sleeping, so a Notify that came earlier ends the wait at once;
  // several before one wait count as one.
  m_cv.wait_for(lock, timeout, [this] { return m_bPending; });
  m_bPending = false;
}

}  // namespace host
