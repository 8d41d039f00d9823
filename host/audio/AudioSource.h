// What every sound source of `radidido record` offers: interleaved 16-bit
// PCM at a fixed rate and channel count, either generated on demand (tone,
// WAV file; the pump paces them by the wall clock) or arriving by itself at
// its own clock (a PulseAudio stream, the mixer of two).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

namespace host {

struct AudioFormat {
  int rate = 0;      // frames per second
  int channels = 0;  // interleaved samples per frame
  bool operator==(const AudioFormat&) const = default;
};

// The format the module's MP4 sink (AAC through FFmpeg) takes for a wanted
// one: 1 to 8 channels, and an MPEG-4 audio rate (the lowest not below the
// wanted rate, at most 96000).
AudioFormat Mp4SinkAudioFormat(AudioFormat wanted);
// Whether the MP4 sink takes the format as it is.
bool Mp4SinkTakes(AudioFormat format);

// A capture instant the source cannot tell.
constexpr int64_t kNoCaptureTime = std::numeric_limits<int64_t>::min();

// The steady clock in nanoseconds, the time base of the pump and the mixer.
int64_t SteadyNowNs();
// Whole frames in a span of nanoseconds (none for a negative span).
uint64_t FramesIn(int64_t ns, int rate);

// Generated sound, read whenever the pump wants more.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual AudioFormat Format() const = 0;
  // Fills nFrames frames; a source that has run out fills silence.
  virtual void Read(int16_t* pSamples, size_t nFrames) = 0;
};

// Wakes whoever waits for sound: live sources notify it when data arrives
// or when they fail.
class AudioSignal {
 public:
  void Notify();
  // Until a notification since the last wait, or the timeout.
  void Wait(std::chrono::milliseconds timeout);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bPending = false;
};

// Sound that arrives at its own clock.
class LiveAudioSource {
 public:
  virtual ~LiveAudioSource() = default;
  virtual AudioFormat Format() const = 0;
  // The recording starts: sound captured from now on counts, what was
  // captured before is dropped.
  virtual void Begin(int64_t nowNs) = 0;
  // Frames that have arrived and wait to be taken.
  virtual size_t Available() = 0;
  // Moves up to maxFrames waiting frames into pSamples, oldest first; never
  // blocks. Returns the frames moved.
  virtual size_t Take(int16_t* pSamples, size_t maxFrames) = 0;
  // When the oldest waiting frame was captured (SteadyNowNs), as the
  // source's server reports it; kNoCaptureTime where it cannot tell.
  virtual int64_t FrontCaptureNs() { return kNoCaptureTime; }
  // How late the source has delivered lately (from capture to arrival, the
  // most over the last seconds): a quiet spell shorter than that is its way
  // of delivering, not a stall.
  virtual int64_t LatenessNs() { return 0; }
  // Until data arrives, the source fails, or the timeout.
  virtual void Wait(std::chrono::milliseconds timeout) = 0;
  // Why the source stopped delivering for good; empty while it works.
  virtual std::string Failure() = 0;
};

}  // namespace host
