// The built-in MP4 sink: 16-bit PCM to AAC and raw pictures to H.264 through
// FFmpeg, muxed into the container that the file name selects (MP4 by default)
// with the index at the front. While recording an MP4 is written in
// fragments, so that a killed recording stays playable; Close turns it into
// an ordinary one.
//
// Call order: construct, SetOutputFileName, OpenRaw, WriteStreamSample..., Close,
// delete. The sink takes no lock; the caller serialises every call.
#pragma once

#include <cstdint>

#include "WRecordFile/RawStreamFormat.h"
#include "framework/FrameworkInterfaces.h"
#include "media/AudioEncoder.h"
#include "media/FrameClock.h"
#include "media/Muxer.h"
#include "media/Picture.h"
#include "media/VideoEncoder.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace wrecordfile {

class CMp4Record {
 public:
  CMp4Record();
  ~CMp4Record() = default;  // the owner calls Close first
  CMp4Record(const CMp4Record&) = delete;
  CMp4Record& operator=(const CMp4Record&) = delete;

  // S_OK; E_POINTER for a null name; 1 when the name cannot be converted or no
  // muxer context can be made.
  HRESULT SetOutputFileName(const WCHAR* wszFileName);
  // Opens encoders, converters and the file. The callback and context are not used.
  HRESULT OpenRaw(const RawStreamFormat* pFormat, FRAMEWORKSDK::IStreamCallback* pCallback, void* pContext);
  // Stream 0 audio (16-bit PCM), stream 1 video (one whole bottom-up picture).
  // Audio is timed by its sample count. A picture is placed at its timestamp
  // (100-ns units) rounded to the nearest frame slot; one whose slot is not
  // after the previous picture's is dropped, and a slot no picture reached
  // holds the previous one.
  HRESULT WriteStreamSample(DWORD dwStreamIndex, LONGLONG llTimestamp, const BYTE* pData, DWORD dwLength);
  // Where the recording ends, in the timestamps' units: Close holds the last
  // picture until then (or until the audio's end, whichever is later).
  void SetEndTime(LONGLONG llTimestamp);
  // Drains the encoders, writes the trailer and releases everything. Always S_OK.
  HRESULT Close();

  // Pictures not encoded because their slot was already taken.
  uint64_t GetDroppedPictures() const { return m_nDroppedPictures; }

  // UTF-16 to UTF-8 into pDst; the byte count written including the terminator,
  // or 0 when the text is invalid or does not fit (nothing is cut).
  static int ConvertUnicodeToUtf8(const WCHAR* wszSrc, char* pDst, int nDstSize);

  // Encoded picture size for a source size: fitted into 1920 x 1080 keeping the
  // aspect ratio, then cut down to multiples of 8.
  static void ComputeOutputSize(WORD wWidth, WORD wHeight, int* pnOutWidth, int* pnOutHeight);

 private:
  HRESULT OpenAudioEncoder();
  HRESULT OpenVideoEncoder();
  void FlushAudioEncoder();
  void FlushVideoEncoder();
  // Encodes the last picture once more so that it lasts until nEndSlot.
  void HoldLastPicture(int64_t nEndSlot);
  // A timestamp (100-ns units) as a frame slot, rounded to the nearest.
  int64_t VideoSlot(LONGLONG llTimestamp) const;
  void LogAudioFaults(const media::AudioFaults& faults);
  // Sends pFrame (null to drain) and writes every packet that comes out.
  int EncodeVideo(AVFrame* pFrame, bool bReportWriteFailure);
  // Video packets go out one behind, so that the last one can be told apart.
  int QueueVideoPacket(AVPacket* pPacket);
  void WriteQueuedVideoPacket();
  HRESULT WriteAudio(const BYTE* pData, DWORD dwLength);
  HRESULT WriteVideo(LONGLONG llTimestamp, const BYTE* pData, DWORD dwLength);
  // The fragments become an ordinary file with its index at the front.
  void FinishFragments();
  // The caller's wide name for '%s' messages, rebuilt from m_szFileName.
  const WCHAR* WideFileName(WCHAR* pBuffer, int nChars) const;

  media::Muxer m_muxer;
  BOOL m_bNamed;               // the muxer is set up for m_szFileName
  int m_nAudioStream;          // -1 when there is none
  int m_nVideoStream;
  media::AudioEncoder m_audioEncoder;
  int64_t m_nAudioSamples;     // samples taken by the audio encoder
  media::PictureConverter m_scaler;  // source pictures to the encoder's layout
  char m_szFileName[512];
  BYTE* m_pPictureBuffer;
  int m_nPictureBufferSize;
  AVPacket* m_pVideoPacket;    // reused for every encoded picture
  AVFrame* m_pVideoInFrame;
  AVFrame* m_pVideoOutFrame;
  int64_t m_nVideoPts;         // the first slot the next picture may take
  BOOL m_bHeaderWritten;
  AVPixelFormat m_nSrcPixelFormat;
  RawStreamFormat m_StreamFormat;
  int m_nOutWidth;
  int m_nOutHeight;

  AVCodecContext* m_pVideoCodecContext;  // m_videoEncoder's, while it is open
  media::VideoEncoder m_videoEncoder;
  // Written in fragments, remuxed at Close: MP4 and MOV.
  BOOL m_bFragmented;
  media::Container m_container;
  // Video source layout derived at open.
  int m_nSrcRowStride;         // first plane's row length in bytes
  uint32_t m_nSrcPictureSize;  // bytes one source picture takes
  // The picture timeline.
  uint64_t m_nDroppedPictures;
  BOOL m_bPictureEncoded;      // m_pPictureBuffer holds the last picture sent
  LONGLONG m_llEndTime;        // -1 until SetEndTime
  AVPacket* m_pQueuedVideoPacket;  // encoded, waiting for the next one
  BOOL m_bVideoPacketQueued;
  media::FrameClock m_videoClock;  // frame slots of the pictures' timestamps
};

}  // namespace wrecordfile
