// Interleaved 16-bit PCM in, encoded audio packets out: converted to the
// encoder's sample format (and to a rate it takes), cut into its frames.
#pragma once

#include <cstdint>
#include <string>

#include "media/VideoEncoder.h"

struct AVAudioFifo;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace media {

struct AudioSettings {
  std::string encoder = "aac";  // FFmpeg's encoder name
  int sampleRate = 48000;       // of the PCM handed in
  int channels = 1;
  int64_t bitRate = 0;          // 0: the encoder's default
  bool globalHeader = false;
  // A rate the encoder does not take fails Open instead of being converted.
  bool bExactRate = false;
  // The last frame goes out short (when the encoder takes one) rather than
  // filled up with silence, so the stream lasts exactly the samples written.
  bool bShortLastFrame = false;
};

// What went wrong inside Write or Open, beyond a packet that could not be delivered.
struct AudioFaults {
  bool bConversion = false;  // the samples could not be converted; none were taken
  int nFramesLost = 0;       // frames the encoder refused; their time is not reused
};

class AudioEncoder {
 public:
  AudioEncoder() = default;
  ~AudioEncoder();
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  bool Open(const AudioSettings& settings, std::string* pError);
  void Close();
  AVCodecContext* Context() const { return m_pContext; }

  // Whole samples of interleaved S16 (a partial last sample is ignored).
  // False when a packet could not be delivered.
  bool Write(const uint8_t* pData, uint32_t dwBytes, const PacketSink& sink, AudioFaults* pFaults = nullptr);
  // Pads and encodes what waits, then drains the encoder.
  bool Finish(const PacketSink& sink, AudioFaults* pFaults = nullptr);
  // Open failed setting up the conversion, not the encoder.
  bool ConversionFailed() const { return m_bConversionFailed; }

 private:
  bool EncodeWaiting(bool bFinal, const PacketSink& sink, AudioFaults* pFaults);
  bool Encode(AVFrame* pFrame, const PacketSink& sink);

  AVCodecContext* m_pContext = nullptr;
  SwrContext* m_pSwr = nullptr;
  AVAudioFifo* m_pFifo = nullptr;
  AVFrame* m_pFrame = nullptr;
  AVPacket* m_pPacket = nullptr;
  uint8_t** m_ppConverted = nullptr;  // conversion scratch, grown as needed
  int m_nConvertedCapacity = 0;
  int m_nInChannels = 0;
  int m_nInRate = 0;
  int64_t m_nPts = 0;
  bool m_bShortLastFrame = false;
  bool m_bConversionFailed = false;
};

}  // namespace media
