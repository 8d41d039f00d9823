// Audio for `radidido record`: 16-bit PCM sources (a WAV file, a tone) and
// the pusher that hands them to the recorder in real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace host {

// Interleaved 16-bit PCM at a fixed rate and channel count.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual int SampleRate() const = 0;
  virtual int Channels() const = 0;
  // Fills nFrames frames (nFrames × Channels() samples); a source that has
  // run out fills silence.
  virtual void Read(int16_t* pSamples, size_t nFrames) = 0;
};

// A sine tone, mono.
class ToneSource final : public AudioSource {
 public:
  explicit ToneSource(int sampleRate = 48000, double frequencyHz = 440.0, double amplitude = 0.3);
  int SampleRate() const override { return m_sampleRate; }
  int Channels() const override { return 1; }
  void Read(int16_t* pSamples, size_t nFrames) override;

 private:
  int m_sampleRate;
  double m_phaseStep;
  double m_amplitude;
  double m_phase = 0.0;
};

// The PCM data of a RIFF/WAVE file; silence after its end.
class WavSource final : public AudioSource {
 public:
  ~WavSource() override;
  // Null with a one-line reason when the file can't be read or isn't 16-bit PCM.
  static std::unique_ptr<WavSource> Open(const std::string& path, std::string* pError);
  int SampleRate() const override { return m_sampleRate; }
  int Channels() const override { return m_channels; }
  void Read(int16_t* pSamples, size_t nFrames) override;
  // Frames of PCM data in the file.
  uint64_t DataFrames() const { return m_dataBytes / (2u * static_cast<unsigned>(m_channels)); }

 private:
  WavSource() = default;
  FILE* m_pFile = nullptr;
  int m_sampleRate = 0;
  int m_channels = 0;
  uint64_t m_dataBytes = 0;
  uint64_t m_bytesLeft = 0;
};

// Pushes a source to a consumer from its own thread, in buffers of about
// 20 ms, keeping pace with the real clock.
class AudioPusher {
 public:
  // (PCM bytes, byte count)
  using Consumer = std::function<void(const uint8_t*, uint32_t)>;
  // maxFrames: stop after that many frames in all (0: no limit).
  AudioPusher(AudioSource* pSource, Consumer consumer, uint64_t maxFrames = 0);
  ~AudioPusher();
  void Start();
  // Pushes what is due by now (never beyond the limit) and ends the thread.
  void Stop();
  uint64_t FramesPushed() const { return m_framesPushed.load(); }

 private:
  void Run();
  void PushDue(uint64_t dueFrames);

  AudioSource* m_pSource;
  Consumer m_consumer;
  uint64_t m_maxFrames;
  size_t m_chunkFrames;
  std::vector<int16_t> m_buffer;
  std::atomic<uint64_t> m_framesPushed{0};
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  int64_t m_startNs = 0;
};

}  // namespace host
