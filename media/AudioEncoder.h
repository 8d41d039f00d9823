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
  bool Write(const uint8_t* pData, uint32_t dwBytes, const PacketSink& sink);
  // Pads and encodes what waits, then drains the encoder.
  bool Finish(const PacketSink& sink);

 private:
  bool EncodeWaiting(bool bFinal, const PacketSink& sink);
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
};

}  // namespace media
