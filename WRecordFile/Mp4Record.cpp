#include "WRecordFile/Mp4Record.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "WRecordFile/Log.h"
#include "windows.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#define MP4_LOG(...) RADIDIDO_LOG("WRecordFile\\Mp4Record", __VA_ARGS__)

namespace wrecordfile {

namespace {

// A killed recording loses at most this much.
constexpr int kFragmentMilliseconds = 500;
constexpr int kMaxOutWidth = 1920;
constexpr int kMaxOutHeight = 1080;
constexpr int kNameChars = 512;

// A UTF-8 rendering of a wide name for '%S' messages, also when the name does
// not convert cleanly (invalid code units become U+FFFD) or is too long.
const char* NarrowForLog(const WCHAR* wszText, char* pBuffer, int nSize) {
  int nChars = 0;
  // At most 3 bytes per UTF-16 unit: this many always fit with the terminator.
  const int nMaxChars = (nSize - 1) / 3;
  while (nChars < nMaxChars && wszText[nChars] != 0) ++nChars;
  if (nChars > 0 && wszText[nChars] != 0 && wszText[nChars - 1] >= 0xD800 && wszText[nChars - 1] <= 0xDBFF) --nChars;
  int nBytes = nChars > 0 ? WideCharToMultiByte(CP_UTF8, 0, wszText, nChars, pBuffer, nSize - 1, nullptr, nullptr) : 0;
  if (nBytes < 0) nBytes = 0;
  pBuffer[nBytes] = 0;
  return pBuffer;
}

// The file protocol, whatever the name looks like ("c:\..." or "a:b.mp4"
// would otherwise be taken for a protocol).
void MakeFileUrl(const char* szFileName, char* pUrl, size_t nSize) {
  std::snprintf(pUrl, nSize, "file:%s", szFileName);
}

}  // namespace

CMp4Record::CMp4Record()
    : m_bNamed(FALSE),
      m_nAudioStream(-1),
      m_nVideoStream(-1),
      m_nAudioSamples(0),
      m_szFileName{},
      m_pPictureBuffer(nullptr),
      m_nPictureBufferSize(0),
      m_pVideoPacket(nullptr),
      m_pVideoInFrame(nullptr),
      m_pVideoOutFrame(nullptr),
      m_nVideoPts(0),
      m_bHeaderWritten(FALSE),
      m_nSrcPixelFormat(AV_PIX_FMT_BGR24),
      m_StreamFormat{},
      m_nOutWidth(0),
      m_nOutHeight(0),
      m_pVideoCodecContext(nullptr),
      m_bFragmented(FALSE),
      m_container(media::Container::Mp4),
      m_nSrcRowStride(0),
      m_nSrcPictureSize(0),
      m_nDroppedPictures(0),
      m_bPictureEncoded(FALSE),
      m_llEndTime(-1),
      m_pQueuedVideoPacket(nullptr),
      m_bVideoPacketQueued(FALSE) {
  // The process's one policy for FFmpeg's own messages: a failure reaches
  // the caller as a result and a message of ours.
  media::QuietFfmpegLog();
}

int CMp4Record::ConvertUnicodeToUtf8(const WCHAR* wszSrc, char* pDst, int nDstSize) {
  if (!wszSrc || !pDst || nDstSize <= 0) return 0;
  const int nNeeded = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wszSrc, -1, nullptr, 0, nullptr, nullptr);
  if (nNeeded <= 0 || nNeeded >= nDstSize) return 0;
  const int nWritten =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wszSrc, -1, pDst, nDstSize, nullptr, nullptr);
  if (nWritten <= 0) return 0;
  pDst[nWritten - 1] = 0;
  return nWritten;
}

const WCHAR* CMp4Record::WideFileName(WCHAR* pBuffer, int nChars) const {
  int n = MultiByteToWideChar(CP_UTF8, 0, m_szFileName, -1, pBuffer, nChars);
  if (n <= 0) pBuffer[0] = 0;
  pBuffer[nChars - 1] = 0;
  return pBuffer;
}

void CMp4Record::ComputeOutputSize(WORD wWidth, WORD wHeight, int* pnOutWidth, int* pnOutHeight) {
  int nWidth = wWidth;
  int nHeight = wHeight;
  if (nWidth > kMaxOutWidth || nHeight > kMaxOutHeight) {
    // A zero height is an infinitely wide picture: the width is fitted.
    const double dRatio = nHeight > 0 ? static_cast<double>(nWidth) / static_cast<double>(nHeight) : HUGE_VAL;
    if (dRatio < 1.7777777777777777) {
      nHeight = kMaxOutHeight;
      nWidth = static_cast<int>(dRatio * kMaxOutHeight);
    } else {
      nWidth = kMaxOutWidth;
      nHeight = static_cast<int>(kMaxOutWidth / dRatio);
    }
  }
  *pnOutWidth = nWidth / 8 * 8;
  *pnOutHeight = nHeight / 8 * 8;
}

HRESULT CMp4Record::SetOutputFileName(const WCHAR* wszFileName) {
  if (!wszFileName) return E_POINTER;
  if (m_bHeaderWritten) {
    MP4_LOG(u"CMp4Record::SetOutputFileName,already open.\n");
    return E_UNEXPECTED;
  }
  char szNarrow[kNameChars];
  char szName[kNameChars];
  if (ConvertUnicodeToUtf8(wszFileName, szName, sizeof(szName)) <= 0) {
    MP4_LOG(u"CMp4Record::SetOutputFileName,ConvertUnicodeToUtf8 failed,wszFileName = %S.\n",
            NarrowForLog(wszFileName, szNarrow, sizeof(szNarrow)));
    return 1;
  }
  std::memcpy(m_szFileName, szName, sizeof(m_szFileName));

  char szUrl[kNameChars + 8];
  MakeFileUrl(m_szFileName, szUrl, sizeof(szUrl));
  // MP4 and MOV are written in fragments while recording: a recording that
  // is cut off stays playable up to its last fragment.
  media::MuxSettings settings;
  settings.bByFileName = true;
  settings.mode = media::MuxMode::CrashSafe;
  settings.pieceMilliseconds = kFragmentMilliseconds;
  settings.bKeepTimes = true;  // a late first picture keeps its slot
  std::string error;
  m_bNamed = m_muxer.Open(szUrl, settings, &error);
  if (!m_bNamed) {
    MP4_LOG(u"CMp4Record::SetOutputFileName,Could not deduce output format from file extension: using mp4.\n");
    settings.bByFileName = false;
    settings.container = media::Container::Mp4;
    m_bNamed = m_muxer.Open(szUrl, settings, &error);
    if (!m_bNamed) {
      MP4_LOG(u"CMp4Record::SetOutputFileName,alloc context failed,wszFileName = %S.\n", m_szFileName);
      return 1;
    }
  }
  // Other containers take no fragments of ours and are written as they come.
  m_bFragmented = m_muxer.KnownContainer(&m_container) &&
                  (m_container == media::Container::Mp4 || m_container == media::Container::Mov);
  if (!m_bFragmented) {
    settings.mode = media::MuxMode::CrashSafe;
    m_bNamed = m_muxer.Open(szUrl, settings, &error);
    if (!m_bNamed) {
      MP4_LOG(u"CMp4Record::SetOutputFileName,alloc context failed,wszFileName = %S.\n", m_szFileName);
      return 1;
    }
  }
  // The encoders are always AAC and H.264, looked up by their identifiers at open.
  return S_OK;
}

HRESULT CMp4Record::OpenRaw(const RawStreamFormat* pFormat, FRAMEWORKSDK::IStreamCallback* /*pCallback*/,
                            void* /*pContext*/) {
  if (!pFormat || !m_bNamed) {
    MP4_LOG(u"CMp4Record::OpenRaw,m_pFormatContext is NULL.\n");
    return E_POINTER;
  }
  if (m_bHeaderWritten) {
    MP4_LOG(u"CMp4Record::OpenRaw,already open.\n");
    return E_UNEXPECTED;
  }
  if (!pFormat->bHasAudio && !pFormat->bHasVideo) {
    MP4_LOG(u"CMp4Record::OpenRaw,must have audio or video.\n");
    return E_INVALIDARG;
  }
  if (pFormat->bHasVideo) {
    media::PictureLayout layout;
    if (!media::SourceLayout(pFormat->dwCompression, pFormat->wBitCount, pFormat->wWidth, pFormat->wHeight, &layout)) {
      MP4_LOG(u"CMp4Record::OpenRaw,unsupported picture layout,compression = 0x%08X,bitcount = %u.\n",
              pFormat->dwCompression, static_cast<unsigned>(pFormat->wBitCount));
      return E_INVALIDARG;
    }
  }
  std::memcpy(&m_StreamFormat, pFormat, sizeof(m_StreamFormat));

  WCHAR wszName[kNameChars];
  if (m_StreamFormat.bHasAudio && FAILED(OpenAudioEncoder())) {
    MP4_LOG(u"dCMp4Record::OpenRaw Could not OpenAudioEncoder '%s'\n", WideFileName(wszName, kNameChars));
    Close();
    return E_FAIL;
  }
  if (m_StreamFormat.bHasVideo && FAILED(OpenVideoEncoder())) {
    MP4_LOG(u"dCMp4Record::OpenRaw Could not OpenVideoEncoder '%s'\n", WideFileName(wszName, kNameChars));
    Close();
    return E_FAIL;
  }

  std::string error;
  if (!m_muxer.OpenOutput(&error)) {
    MP4_LOG(u"dCMp4Record::OpenRaw Could not open '%s'\n", WideFileName(wszName, kNameChars));
    Close();
    return E_FAIL;
  }
  if (!m_muxer.WriteHeader(&error)) {
    MP4_LOG(u"CMp4Record::OpenRaw,avformat_write_header failed.\n");
    const bool bMadeFile = m_muxer.WritesFile();
    Close();
    // A file without a header is of no use to anyone; a device or pipe that
    // was named as the output is left alone.
    struct stat st;
    if (bMadeFile && stat(m_szFileName, &st) == 0 && S_ISREG(st.st_mode)) std::remove(m_szFileName);
    return E_FAIL;
  }
  m_bHeaderWritten = TRUE;
  return S_OK;
}

HRESULT CMp4Record::OpenAudioEncoder() {
  const AVCodec* pCodec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!pCodec) {
    MP4_LOG(u"CMp4Record::OpenRaw,find audio codec failed.\n");
    return E_FAIL;
  }
  const RawWaveFormat& wfx = m_StreamFormat.wfxAudio;
  media::AudioSettings settings;
  settings.encoder = pCodec->name;
  settings.sampleRate = static_cast<int>(wfx.nSamplesPerSec > INT_MAX ? 0 : wfx.nSamplesPerSec);
  settings.channels = wfx.nChannels;
  settings.bitRate = static_cast<int64_t>(m_StreamFormat.dwAudioBitrate);
  settings.globalHeader = m_muxer.WantsGlobalHeader();
  // The rate is taken as it comes or refused; the stream ends with the last sample written.
  settings.bExactRate = true;
  settings.bShortLastFrame = true;
  std::string error;
  if (!m_audioEncoder.Open(settings, &error)) {
    if (m_audioEncoder.ConversionFailed())
      MP4_LOG(u"CMp4Record::OpenRaw,Failed to initialize the resampling context.\n");
    else
      MP4_LOG(u"CMp4Record::OpenRaw,could not open audio codec.\n");
    return E_FAIL;
  }
  m_nAudioStream = m_muxer.AddStream(m_audioEncoder.Context());
  if (m_nAudioStream < 0) {
    MP4_LOG(u"CMp4Record::OpenRaw,add audio stream failed.\n");
    return E_FAIL;
  }
  m_nAudioSamples = 0;
  return S_OK;
}

HRESULT CMp4Record::OpenVideoEncoder() {
  const AVCodec* pCodec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!pCodec) {
    MP4_LOG(u"CMp4Record::OpenRaw,find video codec failed.\n");
    return E_FAIL;
  }
  const int nSrcWidth = m_StreamFormat.wWidth;
  const int nSrcHeight = m_StreamFormat.wHeight;
  ComputeOutputSize(m_StreamFormat.wWidth, m_StreamFormat.wHeight, &m_nOutWidth, &m_nOutHeight);

  // The fixed settings: H.264 at crf 23, a key frame every 5 seconds, 4:2:0.
  const int nFrameRate = m_StreamFormat.wFrameRate;
  media::VideoSettings settings;
  settings.encoder = pCodec->name;
  settings.width = m_nOutWidth;
  settings.height = m_nOutHeight;
  settings.frameRate = nFrameRate;
  settings.gopFrames = 5 * nFrameRate;
  settings.pixFmt = AV_PIX_FMT_YUV420P;
  settings.crf = 23;
  // A kill loses what the encoder holds: a quarter of a second of look-ahead.
  settings.maxLookahead = nFrameRate / 4;
  settings.globalHeader = m_muxer.WantsGlobalHeader();
  settings.allocFrame = false;  // pictures land in m_pPictureBuffer
  std::string error;
  if (!m_videoEncoder.Open(settings, &error)) {
    MP4_LOG(u"CMp4Record::OpenRaw,could not open video codec.\n");
    return E_FAIL;
  }
  m_pVideoCodecContext = m_videoEncoder.Context();
  m_nVideoStream = m_muxer.AddStream(m_pVideoCodecContext);
  if (m_nVideoStream < 0) {
    MP4_LOG(u"CMp4Record::OpenRaw,add video stream failed.\n");
    return E_FAIL;
  }

  // Refused before, at OpenRaw's checks, when the layout is not one we read.
  media::PictureLayout layout;
  media::SourceLayout(m_StreamFormat.dwCompression, m_StreamFormat.wBitCount, nSrcWidth, nSrcHeight, &layout);
  m_nSrcPixelFormat = layout.format;
  m_nSrcRowStride = layout.rowStride;
  // What one source picture takes, so that a short one can be refused.
  m_nSrcPictureSize = layout.pictureBytes;

  if (!m_scaler.Open(layout, nSrcWidth, nSrcHeight, nSrcWidth, nSrcHeight, m_nOutWidth, m_nOutHeight,
                     AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR)) {
    MP4_LOG(u"CMp4Record::OpenRaw,sws_getContext failed.\n");
    return E_FAIL;
  }
  // A picture just after a taken slot goes into the next one: capture
  // jitter around half a slot would otherwise lose pictures on an idle machine.
  m_videoClock = media::FrameClock(nFrameRate, true);
  const int nTight = av_image_get_buffer_size(m_nSrcPixelFormat, nSrcWidth, nSrcHeight, 1);

  const int64_t nPictureBytes = static_cast<int64_t>(nSrcWidth) * nSrcHeight * 3 / 2;
  const int nOutBytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, m_nOutWidth, m_nOutHeight, 1);
  m_pVideoPacket = av_packet_alloc();
  m_pQueuedVideoPacket = av_packet_alloc();
  if (nTight > 0 && nOutBytes > 0 && nPictureBytes >= nOutBytes && nPictureBytes <= INT_MAX) {
    m_pPictureBuffer = static_cast<BYTE*>(av_malloc(static_cast<size_t>(nPictureBytes)));
  }
  if (!m_pPictureBuffer || !m_pVideoPacket || !m_pQueuedVideoPacket) {
    MP4_LOG(u"CMp4Record::OpenRaw,alloc buffer for video failed.\n");
    return E_FAIL;
  }
  m_nPictureBufferSize = static_cast<int>(nPictureBytes);

  m_pVideoInFrame = av_frame_alloc();
  m_pVideoOutFrame = av_frame_alloc();
  if (!m_pVideoInFrame || !m_pVideoOutFrame) {
    MP4_LOG(u"CMp4Record::OpenRaw,av_frame_alloc for video failed.\n");
    return E_FAIL;
  }
  m_pVideoOutFrame->format = AV_PIX_FMT_YUV420P;
  m_pVideoOutFrame->width = m_nOutWidth;
  m_pVideoOutFrame->height = m_nOutHeight;
  av_image_fill_arrays(m_pVideoOutFrame->data, m_pVideoOutFrame->linesize, m_pPictureBuffer, AV_PIX_FMT_YUV420P,
                       m_nOutWidth, m_nOutHeight, 1);
  m_pVideoInFrame->format = m_nSrcPixelFormat;
  m_pVideoInFrame->width = nSrcWidth;
  m_pVideoInFrame->height = nSrcHeight;
  return S_OK;
}

int CMp4Record::QueueVideoPacket(AVPacket* pPacket) {
  // The muxer times every sample but the last by the next one's decoding
  // time; a packet's own length only moves where the track ends. The last
  // packet decides both, so each waits until the next one shows it is not it.
  int nResult = 0;
  if (m_bVideoPacketQueued) {
    m_pQueuedVideoPacket->duration = 1;
    nResult = m_muxer.Write(m_pQueuedVideoPacket, m_nVideoStream) ? 0 : -1;
    av_packet_unref(m_pQueuedVideoPacket);
  }
  av_packet_move_ref(m_pQueuedVideoPacket, pPacket);
  m_bVideoPacketQueued = TRUE;
  return nResult;
}

void CMp4Record::WriteQueuedVideoPacket() {
  if (!m_bVideoPacketQueued) return;
  // The last packet decoded need not be the last picture shown. Decoded at
  // its presentation time and lasting to the end of the last slot, it ends
  // the track's media and its presentation together, at the last slot's end.
  AVPacket* pPacket = m_pQueuedVideoPacket;
  if (pPacket->pts != AV_NOPTS_VALUE && pPacket->pts > pPacket->dts) pPacket->dts = pPacket->pts;
  const int64_t nLength = m_nVideoPts - pPacket->dts;
  pPacket->duration = nLength > 0 ? nLength : 1;
  if (!m_muxer.Write(pPacket, m_nVideoStream))
    MP4_LOG(u"CMp4Record::WriteStreamSample,Error while writing video frame.\n");
  av_packet_unref(pPacket);
  m_bVideoPacketQueued = FALSE;
}

int CMp4Record::EncodeVideo(AVFrame* pFrame, bool bReportWriteFailure) {
  const int nResult = media::EncodePackets(m_pVideoCodecContext, pFrame, m_pVideoPacket, [&](AVPacket* p) {
    // A failed write is ignored, except where it is reported and ends the draining.
    return QueueVideoPacket(p) == 0 || !bReportWriteFailure;
  });
  if (nResult == 1) MP4_LOG(u"CMp4Record::WriteStreamSample,Error while writing video frame.\n");
  return nResult < 0 ? nResult : 0;
}

HRESULT CMp4Record::WriteStreamSample(DWORD dwStreamIndex, LONGLONG llTimestamp, const BYTE* pData,
                                      DWORD dwLength) {
  if (!m_bNamed || !m_bHeaderWritten) return 1;
  switch (dwStreamIndex & 0xFF) {
    case 0: return WriteAudio(pData, dwLength);
    case 1: return WriteVideo(llTimestamp, pData, dwLength);
    default: return S_OK;
  }
}

void CMp4Record::LogAudioFaults(const media::AudioFaults& faults) {
  for (int i = 0; i < faults.nFramesLost; ++i)
    MP4_LOG(u"CMp4Record::WriteStreamSample,avcodec_encode_audio2 failed.\n");
}

HRESULT CMp4Record::WriteAudio(const BYTE* pData, DWORD dwLength) {
  if (m_nAudioStream < 0 || !m_audioEncoder.Context()) return E_UNEXPECTED;
  if (!pData) {
    MP4_LOG(u"CMp4Record::WriteStreamSample,audio data is NULL,length = %u.\n", dwLength);
    return E_POINTER;
  }
  media::AudioFaults faults;
  // A failed write is not looked at: the recording goes on.
  m_audioEncoder.Write(pData, dwLength, [this](AVPacket* p) { return m_muxer.Write(p, m_nAudioStream) || true; },
                       &faults);
  if (faults.bConversion) {
    MP4_LOG(u"CMp4Record::WriteStreamSample,Error while converting.\n");
    return 1;
  }
  // A partial last sample is ignored.
  m_nAudioSamples += dwLength / (2u * static_cast<uint32_t>(m_StreamFormat.wfxAudio.nChannels));
  LogAudioFaults(faults);
  return S_OK;
}

int64_t CMp4Record::VideoSlot(LONGLONG llTimestamp) const { return m_videoClock.SlotOf(llTimestamp); }

void CMp4Record::SetEndTime(LONGLONG llTimestamp) { m_llEndTime = llTimestamp; }

HRESULT CMp4Record::WriteVideo(LONGLONG llTimestamp, const BYTE* pData, DWORD dwLength) {
  if (m_nVideoStream < 0 || !m_pVideoCodecContext || !m_pVideoInFrame || !m_pVideoOutFrame) return E_UNEXPECTED;
  if (!pData) {
    MP4_LOG(u"CMp4Record::WriteStreamSample,picture data is NULL,length = %u.\n", dwLength);
    return E_POINTER;
  }
  // A short picture is refused rather than read past its end.
  if (dwLength < m_nSrcPictureSize) {
    MP4_LOG(u"CMp4Record::WriteStreamSample,picture too short,length = %u,needed = %I64u.\n", dwLength,
            static_cast<unsigned long long>(m_nSrcPictureSize));
    return E_INVALIDARG;
  }
  // Late or repeated: the slot is taken, and writing it again would put the
  // pictures out of order. Dropped before any work is spent on it.
  const media::FramePlace place = m_videoClock.Place(llTimestamp);
  if (!place.bKeep) {
    ++m_nDroppedPictures;
    return S_OK;
  }
  // A slot no picture reached holds the one before: nothing is repeated.
  const int64_t nSlot = place.nSlot;
  // The slot is used up whether or not the picture then encodes.
  m_pVideoOutFrame->pts = nSlot;
  m_nVideoPts = nSlot + 1;
  m_scaler.Convert(pData, m_pVideoOutFrame);

  m_bPictureEncoded = TRUE;
  if (EncodeVideo(m_pVideoOutFrame, false) < 0) {
    MP4_LOG(u"CMp4Record::WriteStreamSample,avcodec_encode_video2 failed.\n");
    return 1;
  }
  return S_OK;
}

void CMp4Record::HoldLastPicture(int64_t nEndSlot) {
  if (!m_bHeaderWritten || !m_pVideoCodecContext || !m_bPictureEncoded) return;
  // The last picture already lasts one slot; a longer hold needs a picture
  // in the slot before the end, since a player holds a picture only up to
  // the next one and the file's end follows its last picture.
  if (nEndSlot - 1 < m_nVideoPts) return;
  m_pVideoOutFrame->pts = nEndSlot - 1;
  m_nVideoPts = nEndSlot;
  if (EncodeVideo(m_pVideoOutFrame, false) < 0)
    MP4_LOG(u"CMp4Record::WriteStreamSample,avcodec_encode_video2 failed.\n");
}

void CMp4Record::FlushAudioEncoder() {
  if (!m_bHeaderWritten || !m_audioEncoder.Context()) return;
  // The waiting tail goes out as a short last frame; then the encoder gives up what it holds.
  media::AudioFaults faults;
  m_audioEncoder.Finish([this](AVPacket* p) { return m_muxer.Write(p, m_nAudioStream) || true; }, &faults);
  LogAudioFaults(faults);
}

void CMp4Record::FlushVideoEncoder() {
  if (!m_bHeaderWritten || !m_pVideoCodecContext) return;
  if (!(m_pVideoCodecContext->codec->capabilities & AV_CODEC_CAP_DELAY)) return;
  EncodeVideo(nullptr, true);
}

void CMp4Record::FinishFragments() {
  struct stat st;
  if (stat(m_szFileName, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Timestamps stay: a late first picture keeps its slot. When the remux
  // fails the fragmented file stays, playable as it is.
  media::RemuxOptions options;
  options.bKeepTimes = true;
  // The ends as written: the audio's last sample, the video's last slot.
  options.streamEnds.assign(2, -1);
  const int nRate = static_cast<int>(m_StreamFormat.wfxAudio.nSamplesPerSec);
  if (m_nAudioStream >= 0 && m_nAudioStream < 2 && nRate > 0)
    options.streamEnds[m_nAudioStream] = av_rescale(m_nAudioSamples, AV_TIME_BASE, nRate);
  if (m_nVideoStream >= 0 && m_nVideoStream < 2 && m_StreamFormat.wFrameRate > 0 && m_bPictureEncoded)
    options.streamEnds[m_nVideoStream] = av_rescale(m_nVideoPts, AV_TIME_BASE, m_StreamFormat.wFrameRate);
  std::string error;
  if (!media::RemuxInPlace(m_szFileName, m_container, nullptr, &error, options))
    MP4_LOG(u"CMp4Record::Close,the fragments stay as they are: %S.\n", error.c_str());
}

HRESULT CMp4Record::Close() {
  MP4_LOG(u"CMp4Record Closing.\n");
  if (m_bNamed) {
    // The video lasts until the recording's end or the audio's, the later.
    int64_t nEndSlot = m_llEndTime >= 0 ? VideoSlot(m_llEndTime) : 0;
    if (m_nAudioStream >= 0) {
      FlushAudioEncoder();
      if (m_StreamFormat.wfxAudio.nSamplesPerSec > 0) {
        const int64_t nAudioEnd = av_rescale_rnd(m_nAudioSamples, m_StreamFormat.wFrameRate,
                                                 m_StreamFormat.wfxAudio.nSamplesPerSec, AV_ROUND_NEAR_INF);
        if (nAudioEnd > nEndSlot) nEndSlot = nAudioEnd;
      }
    }
    if (m_nVideoStream >= 0) {
      HoldLastPicture(nEndSlot);
      FlushVideoEncoder();
      WriteQueuedVideoPacket();
      if (m_nDroppedPictures > 0)
        MP4_LOG(u"CMp4Record::Close,pictures dropped = %I64u.\n", static_cast<unsigned long long>(m_nDroppedPictures));
    }
    // A failed trailer is not reported: the file is as good as it gets.
    const bool bWritten = m_bHeaderWritten;
    std::string error;
    const bool bFinished = m_muxer.Finish(&error);
    if (bWritten && bFinished && m_bFragmented) FinishFragments();
    m_bHeaderWritten = FALSE;
    m_bNamed = FALSE;
  }
  m_audioEncoder.Close();
  m_nAudioStream = -1;
  m_videoEncoder.Close();
  m_pVideoCodecContext = nullptr;
  m_nVideoStream = -1;
  av_frame_free(&m_pVideoInFrame);
  av_frame_free(&m_pVideoOutFrame);
  m_scaler.Close();
  av_freep(&m_pPictureBuffer);
  av_packet_free(&m_pVideoPacket);
  av_packet_free(&m_pQueuedVideoPacket);
  m_bVideoPacketQueued = FALSE;
  m_nPictureBufferSize = 0;
  MP4_LOG(u"CMp4Record Closed.\n");
  return S_OK;
}

}  // namespace wrecordfile
