// Hands a source's sound to a consumer (the recorder's WriteAudioData) from
// its own thread, in buffers of about 20 ms, converted to the recording's
// format. Generated sound goes out as the wall clock makes it due; live sound
// as it arrives, placed by its capture instants where the source reports
// them (a late or bursty delivery keeps its place; a gap in the source's own
// timeline becomes silence), so the recording follows the source's own
// clock. When a live source stops delivering for longer than a bound,
// silence keeps the timeline going, and what the source then brings back
// from the time the silence stood for is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/audio/AudioConverter.h"
#include "host/audio/AudioSource.h"
#include "host/audio/SoundClock.h"

namespace host {

class AudioPump {
 public:
  // (PCM bytes, byte count)
  using Consumer = std::function<void(const uint8_t*, uint32_t)>;
  struct Options {
    AudioFormat target;      // what the consumer takes
    uint64_t maxFrames = 0;  // stop after that many target frames (0: no limit)
    // Longer than the mixer's late bound, so that one live input of a mix
    // keeps the mix going before silence is put in, and than a deep-buffered
    // monitor's lateness, which is no stall.
    std::chrono::milliseconds stallBound{500};
  };
  AudioPump(AudioSource* pGenerated, Consumer consumer, const Options& options);
  AudioPump(LiveAudioSource* pLive, Consumer consumer, const Options& options);
  ~AudioPump();
  AudioPump(const AudioPump&) = delete;
  AudioPump& operator=(const AudioPump&) = delete;

  // Starts the thread; time zero is now. Sound a live source held before is
  // dropped.
  void Start();
  // A last round (generated sound: what is due by now, not only whole
  // buffers) and the thread's end.
  void Stop();

  // The rounds themselves, on the steady clock's nanoseconds; the thread
  // runs them, tests drive them by hand.
  void Begin(int64_t nowNs);
  void Step(int64_t nowNs);
  void Finish(int64_t nowNs);

  uint64_t FramesPushed() const { return m_pushed.load(); }
  uint64_t SilenceFrames() const { return m_silence.load(); }  // target frames
  uint64_t DroppedFrames() const { return m_dropped.load(); }  // source frames
  // The live source's failure, once; empty otherwise.
  std::string TakeWarning();

 private:
  AudioPump(AudioSource* pGenerated, LiveAudioSource* pLive, Consumer consumer, const Options& options);
  void Run();
  void StepGenerated(int64_t nowNs, bool bWholeBuffers);
  void PushConverted(const int16_t* pSamples, size_t nFrames);
  void Push(const int16_t* pSamples, size_t nFrames);
  void PushSilence(uint64_t nFrames);  // counted as silence
  // One buffer from the live source, placed; false when it had none.
  bool TakeLive(int64_t nowNs);
  bool Full() const { return m_maxFrames && m_pushed.load() >= m_maxFrames; }

  AudioSource* m_pGenerated;
  LiveAudioSource* m_pLive;
  Consumer m_consumer;
  AudioFormat m_in, m_out;
  uint64_t m_maxFrames;
  int64_t m_stallBoundNs;
  AudioConverter m_converter;
  size_t m_chunkIn, m_chunkOut;
  std::vector<int16_t> m_buffer, m_silenceBuffer;
  SoundClock m_clock;  // the live source's

  int64_t m_startNs = 0;
  uint64_t m_framesRead = 0;  // generated source frames
  int64_t m_lastDataNs = 0;   // live: when data last came
  int64_t m_lastRoundNs = 0;  // live: the round before
  uint64_t m_pushedAtData = 0;
  bool m_bStalled = false;
  uint64_t m_stallSilence = 0;
  bool m_bFailureSeen = false;
  // Live: how far the sound held (pushed and waiting) ran ahead of the wall
  // clock at each recent round, in target frames. Its least value over the
  // window is the source's own lead (clock drift), which is let through;
  // whatever a burst brings beyond it waits until due, so that the recorder's
  // audio clock, which times the pictures, moves with the sound's real time.
  std::deque<std::pair<int64_t, int64_t>> m_leads;  // (ns, frames)
  void StepLive(int64_t nowNs, bool bFinal);

  std::atomic<uint64_t> m_pushed{0};
  std::atomic<uint64_t> m_silence{0};
  std::atomic<uint64_t> m_dropped{0};
  std::mutex m_warningMutex;
  std::string m_warning;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace host
