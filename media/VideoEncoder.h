// A video encoder chosen by FFmpeg name, with its settings, and the frame it
// is fed through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace media {

struct VideoSettings {
  std::string encoder = "libx264";  // FFmpeg's encoder name
  int width = 0;
  int height = 0;
  int frameRate = 25;
  int gopFrames = 0;                 // key-frame interval; 0: the encoder's own
  AVPixelFormat pixFmt = AV_PIX_FMT_YUV420P;
  int crf = -1;                      // -1: not set
  int64_t bitRate = 0;               // bits per second; 0: not set
  std::string preset;                // empty: the codec table's default
  // Frames the encoder may hold back to look ahead; -1: its own choice. Keeps
  // what a crash loses short.
  int maxLookahead = -1;
  bool globalHeader = false;         // the container wants headers out of band
  bool allocFrame = true;            // give Frame() planes of its own
  // Pictures come at irregular slots, seconds apart on a still screen: no
  // reordering (an MP4 track ends where its last decode time does), no
  // pictures held back (each held one would be seconds a crash loses), and
  // a key frame asked for (AV_PICTURE_TYPE_I) is one a player can seek to.
  bool variableRate = false;
};

// Receives each encoded packet; false stops the encoding call.
using PacketSink = std::function<bool(AVPacket*)>;

// Sends pFrame (null: drain) and hands every packet that comes out to the
// sink, reusing pPacket. < 0: the encoder failed; 1: the sink stopped it; 0: done.
int EncodePackets(AVCodecContext* pContext, const AVFrame* pFrame, AVPacket* pPacket, const PacketSink& sink);

class VideoEncoder {
 public:
  VideoEncoder() = default;
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // False with FFmpeg's reason in *pError.
  bool Open(const VideoSettings& settings, std::string* pError);
  void Close();
  AVCodecContext* Context() const { return m_pContext; }
  // A frame of the encoder's size and format, its planes allocated.
  AVFrame* Frame() const { return m_pFrame; }

  // EncodePackets on this encoder; packets in its time base.
  int Encode(const AVFrame* pFrame, AVPacket* pPacket, const PacketSink& sink) {
    return EncodePackets(m_pContext, pFrame, pPacket, sink);
  }

 private:
  AVCodecContext* m_pContext = nullptr;
  AVFrame* m_pFrame = nullptr;
};

// FFmpeg's text for an error code.
std::string ErrorText(int nError);

// The process's one policy for FFmpeg's own log, for every part that
// encodes (the module's sink, the host's stream maker, repair): quiet, since
// a failure reaches the user as a result and one line of ours.
void QuietFfmpegLog();

}  // namespace media
