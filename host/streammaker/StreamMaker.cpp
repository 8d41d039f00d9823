#include "host/streammaker/StreamMaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdio>
#include <cstring>

#include "WRecordFile/RawStreamFormat.h"
#include "host/ComponentManager.h"
#include "host/HostText.h"
#include "host/streammaker/StreamOutputs.h"
#include "host/record/RecordTerminal.h"
#include "media/AudioEncoder.h"
#include "media/FrameClock.h"
#include "media/Muxer.h"
#include "media/Picture.h"
#include "media/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace host {

namespace {

using FRAMEWORKSDK::IStreamCallback;
using FRAMEWORKSDK::RawStreamFormat;

// A crash loses at most one piece plus what the encoder holds back.
constexpr int kPieceMilliseconds = 250;
// With --vfr a key frame comes at least this often, for seeking; live
// streams need one at least every 2 s for viewers joining.
constexpr int kKeySeconds = 5;
// Pictures that may wait for the encoder. When they are all waiting still at
// a picture's time, the encoder fell behind and the picture is dropped rather
// than held (memory and the stop's wait stay small); pictures that come
// ahead of their times (a file fed in) wait for room instead.
constexpr size_t kWaitingPictures = 3;
constexpr int kStreamKeySeconds = 2;
// At constant rate: where pieces are cut from the video (replay pieces,
// split files, a live stream's or a pipe's reader joining) a key frame comes
// every kStreamKeySeconds; a plain file, which is only read whole, spaces
// them as x264 does at 25 fps (the encoder adds one at each scene cut). Key
// frames are by far the largest pictures of a screen's video.
constexpr int kFileKeySeconds = 10;

bool IsMp4Family(media::Container c) { return c == media::Container::Mp4 || c == media::Container::Mov; }

// Fits w x h into maxW x maxH keeping the aspect ratio (a zero bound leaves that side free).
void FitInto(int maxW, int maxH, int* pW, int* pH) {
  double scale = 1.0;
  if (maxW > 0 && *pW > maxW) scale = static_cast<double>(maxW) / *pW;
  if (maxH > 0 && *pH * scale > maxH) scale = static_cast<double>(maxH) / *pH;
  if (scale < 1.0) {
    *pW = static_cast<int>(*pW * scale + 0.5);
    *pH = static_cast<int>(*pH * scale + 0.5);
  }
}

class CStreamMaker final : public FRAMEWORKSDK::IStreamMaker,
                          public FRAMEWORKSDK::IStreamMakerFrameChanges,
                          public FRAMEWORKSDK::CFrameUnknown,
                          private StreamMakerControl::Target {
 public:
  CStreamMaker(FRAMEWORKSDK::IComponentManager* pManager, StreamMakerSettings settings,
               std::shared_ptr<StreamMakerReport> report)
      : CFrameUnknown(nullptr, pManager), m_settings(std::move(settings)), m_report(std::move(report)) {
    media::QuietFfmpegLog();
  }
  ~CStreamMaker() override {
    m_report->control->Detach();
    std::lock_guard<std::mutex> lock(m_mutex);
    Finish();
  }

  FRAME_DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, FRAMEWORKSDK::IID_IStreamMaker))
      return FRAMEWORKSDK::GetInterface(static_cast<FRAMEWORKSDK::IStreamMaker*>(this), ppv);
    if (IsEqualIID(riid, FRAMEWORKSDK::IID_IStreamMakerFrameChanges))
      return FRAMEWORKSDK::GetInterface(static_cast<FRAMEWORKSDK::IStreamMakerFrameChanges*>(this), ppv);
    return CFrameUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT STDMETHODCALLTYPE SetOutputFileName(const WCHAR* fileName) override;
  HRESULT STDMETHODCALLTYPE OpenRaw(const void* pFormat, IStreamCallback* pCallback, void* pContext) override;
  HRESULT STDMETHODCALLTYPE WriteStreamSample(DWORD dwStreamIndex, ULONGLONG qwTimestamp, const BYTE* pData,
                                              DWORD dwLength) override;
  HRESULT STDMETHODCALLTYPE WriteVideoSample(ULONGLONG qwTimestamp, const BYTE* pData, DWORD dwLength,
                                             const FRAMEWORKSDK::FRAME_CHANGES* pChanges) override;

 private:
  bool OpenVideo(const RawStreamFormat& format, std::string* pError);
  // One sound track's encoder; its stream index, or -1.
  int OpenAudioTrack(media::AudioEncoder* pEncoder, int nRate, int nChannels, int64_t nBitrate, size_t nTrack,
                     std::string* pError);
  bool OpenAudio(const RawStreamFormat& format, std::string* pError);
  int AddStream(const AVCodecContext* pEncoder, const std::string& title);
  // The outputs besides a plain file, once every stream is known.
  bool OpenOutputs(std::string* pError);
  // Hands an encoded packet to every output; false when the file side failed.
  bool Deliver(AVPacket* pPacket, int nStream);
  bool WriteTrack(size_t nTrack, const uint8_t* pData, uint32_t dwBytes) override;
  bool SaveReplay(const std::string& path, std::string* pError) override;
  void SetEnd(double seconds) override;
  void SetLimit(double seconds) override;
  HRESULT OpenLocked(const void* pFormatBytes, IStreamCallback* pCallback);
  HRESULT WriteLocked(DWORD dwStreamIndex, ULONGLONG qwTimestamp, const BYTE* pData, DWORD dwLength,
                      const FRAMEWORKSDK::FRAME_CHANGES* pChanges);
  bool EncodeVideo(const AVFrame* pFrame);
  // Hands the frame at nSlot to the encoder's thread, or drops it when the
  // encoder fell behind (bWait: waits for room instead); *pSent says which.
  bool EncodeSlot(AVFrame* pFrame, int64_t nSlot, bool* pSent, bool bWait = false);
  void EncoderThread();
  // Lets the encoder's thread finish what waits and end.
  void StopEncoderThread();
  // False once the encoder's thread failed (the reason said through Fail, or
  // a write failure left for the caller to report).
  bool EncoderOk();
  // How the picture differs from the one the encoder's frame holds.
  enum class Change { Same, Lines, Whole };
  Change Compare(const BYTE* pData, const FRAMEWORKSDK::FRAME_CHANGES* pChanges);
  // The capture's changed lines, if they are lines of this picture.
  bool TakeLines(const FRAMEWORKSDK::FRAME_CHANGES& changes);
  // Converts the picture into the encoder's frame as far as it changed.
  bool ConvertPicture(const BYTE* pData, Change change);
  // --vfr: encodes the frame at nSlot (a key frame when asked or due).
  bool EncodeAt(int64_t nSlot, bool bKey, bool bWait = false);
  // --vfr: the held picture again as a key frame wherever kKeySeconds pass before nSlot.
  bool KeepKeyFrames(int64_t nSlot);
  // Encodes the picture held in the encoder's frame again for slots [nFrom, nTo).
  // bEncoderHeld: the gap began while the capture waited for the encoder.
  bool RepeatPicture(int64_t nFrom, int64_t nTo, bool bWait = false, bool bEncoderHeld = false);
  void Fail(const std::string& line);
  // Whether the encoders' headers go out of band: for the file's container
  // and for any stream that needs them there (FLV).
  bool GlobalHeader() const {
    bool bGlobal = m_muxer.WantsGlobalHeader();
    media::Container c = media::Container::Flv;
    for (const std::string& url : m_urls) bGlobal |= media::ContainerFromUrl(url, &c) && c == media::Container::Flv;
    return bGlobal;
  }
  // The output as messages name it.
  std::string Where() const { return m_bStdout ? std::string("standard output") : "'" + MaskedUrl(m_name) + "'"; }
  void Finish();
  void Abandon();

  StreamMakerSettings m_settings;
  std::shared_ptr<StreamMakerReport> m_report;
  std::string m_name;  // UTF-8 output name, or "-"
  media::Container m_container = media::Container::Mp4;
  bool m_bStdout = false;
  bool m_bOpen = false;
  bool m_bFailed = false;
  bool m_bCreatedFile = false;
  IStreamCallback* m_pCallback = nullptr;

  media::Muxer m_muxer;
  // The outputs (muxer, segments, replay ring, live streams): video reaches
  // them from the encoder's thread, sound from the callers'.
  std::mutex m_outputMutex;
  std::thread m_encoderThread;
  std::mutex m_queueMutex;
  std::condition_variable m_queueChanged;
  std::deque<AVFrame*> m_queue;  // pictures waiting for the encoder, in slot order
  bool m_bQueueClosed = false;
  std::atomic<int> m_nEncodeResult{0};
  std::optional<std::chrono::steady_clock::time_point> m_slotZero;  // slot 0's instant on the wall clock  // EncodePackets' first non-zero result on the encoder's thread
  media::VideoEncoder m_video;
  media::AudioEncoder m_audio;
  media::PictureConverter m_converter;
  media::PictureLayout m_layout;
  std::unique_ptr<media::FrameClock> m_pClock;
  AVPacket* m_pPacket = nullptr;
  int m_nVideoStream = -1;
  int m_nAudioStream = -1;
  int m_nFrameRate = 0;
  bool m_bHavePicture = false;
  // Of the repeats, those in a gap that began while the encoder held the
  // capture back (it waited for room): the encoder's doing, not the capture's.
  uint64_t m_repeatedForEncoder = 0;
  bool m_bHeldCapture = false;  // since the last picture came, it waited for the encoder
  uint64_t m_repeated = 0, m_dropped = 0, m_unchanged = 0, m_missed = 0;
  int64_t m_nLastSlot = -1;  // the last slot encoded
  // The last slot's picture found no room: the stop encodes it again, so it
  // is not counted as dropped until a later slot comes.
  bool m_bPendingDrop = false;
  // What went out, under m_outputMutex: video packets, and where the video
  // (in slots) and the recorder's sound (in samples) end.
  uint64_t m_nVideoPackets = 0;
  int64_t m_nVideoEnd = 0, m_nAudioEnd = 0;
  int64_t m_nLastKey = 0;    // --vfr: the slot of the last key frame
  int64_t m_nKeySlots = 0;
  // What the capture said of the picture last handed in (its changed lines
  // in m_bands), and the number of the picture the encoder's frame holds.
  int m_nPictureHeight = 0;
  DWORD m_dwChange = FRAMEWORKSDK::FRAME_CHANGE_UNKNOWN;
  uint64_t m_nSerial = 0, m_nSince = 0;
  uint64_t m_nHeldSerial = 0;
  std::vector<media::LineBand> m_bands;
  // --vfr where the layer cannot tell: the picture last converted, to compare.
  std::vector<BYTE> m_previous;
  bool m_bCompareBytes = false;  // the last answer was not in lines, with --vfr
  int64_t m_llEnd = -1;        // SetEnd's, in 100-ns units; -1: not told
  int64_t m_llLimit = -1;      // SetLimit's, the same
  int64_t m_audioSamples = 0;  // input samples written
  int m_nAudioRate = 0;
  // Sound tracks the host writes itself, after the recorder's.
  struct ExtraTrack {
    media::AudioEncoder encoder;
    int nStream = -1;
    int64_t samples = 0;
    int nRate = 0;
  };
  std::vector<std::unique_ptr<ExtraTrack>> m_extra;
  std::vector<media::StreamInfo> m_streams;  // as m_muxer numbers them
  bool m_bFileOut = true;  // a plain file (or standard output) gets the packets
  std::vector<std::string> m_urls;
  std::unique_ptr<OutputJobs> m_pJobs;
  std::unique_ptr<SegmentWriter> m_pSegments;
  std::unique_ptr<ReplayRing> m_pRing;
  std::vector<std::unique_ptr<LiveStream>> m_live;
  std::string m_outputError;  // why an output other than the plain file failed
  // The recorder's threads and the host's track writers and saves meet here.
  std::mutex m_mutex;
};

HRESULT CStreamMaker::SetOutputFileName(const WCHAR* fileName) {
  if (!fileName) return E_POINTER;
  if (m_bOpen) return E_UNEXPECTED;
  const std::string name = ToUtf8(fileName);
  media::Container urlContainer = media::Container::Flv;
  if (media::ContainerFromUrl(name, &urlContainer)) {
    m_name = name;
    m_container = urlContainer;
    m_bStdout = false;
    return S_OK;
  }
  if (name.empty() || !OutputContainer(name, m_settings.format, &m_container)) {
    Fail("unknown container for '" + name + "' (use .mp4, .mov, .mkv or .webm)");
    m_name.clear();
    return E_INVALIDARG;
  }
  m_name = name;
  m_bStdout = m_name == kStdoutName;
  return S_OK;
}

void CStreamMaker::Fail(const std::string& line) {
  m_bFailed = true;
  std::lock_guard<std::mutex> lock(m_report->mutex);
  if (m_report->failure.empty()) m_report->failure = line;
  m_report->bFailed = true;
}

HRESULT CStreamMaker::OpenRaw(const void* pFormatBytes, IStreamCallback* pCallback, void*) {
  HRESULT hr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    hr = OpenLocked(pFormatBytes, pCallback);
  }
  // Outside the lock: the control's calls take the control's lock, then ours.
  if (SUCCEEDED(hr)) m_report->control->Attach(this);
  return hr;
}

HRESULT CStreamMaker::OpenLocked(const void* pFormatBytes, IStreamCallback* pCallback) {
  if (!pFormatBytes) return E_POINTER;
  if (m_name.empty() || m_bOpen) return E_UNEXPECTED;
  RawStreamFormat format;
  std::memcpy(&format, pFormatBytes, sizeof(format));
  if (!format.bHasAudio && !format.bHasVideo) {
    Fail("nothing to record: neither audio nor video");
    return E_INVALIDARG;
  }
  m_pCallback = pCallback;
  m_bFailed = false;

  m_urls = m_settings.streamUrls;
  media::Container urlContainer = media::Container::Flv;
  const bool bUrlName = media::ContainerFromUrl(m_name, &urlContainer);
  if (bUrlName) m_urls.insert(m_urls.begin(), m_name);
  m_bFileOut = !bUrlName && m_settings.replaySeconds <= 0 && m_settings.segmentSeconds <= 0 && m_settings.segmentBytes <= 0;
  struct stat before {};
  const bool bExisted = m_bFileOut && !m_bStdout && stat(m_name.c_str(), &before) == 0;
  const media::MuxMode mode = m_bStdout ? media::MuxMode::Stream : media::MuxMode::CrashSafe;
  // Without a plain file the muxer only stands for the container's needs.
  const std::string url = m_bStdout ? "pipe:" + std::to_string(m_settings.stdoutFd) : bUrlName ? m_name : "file:" + m_name;
  std::string error;
  media::MuxSettings mux;
  mux.container = m_container;
  mux.mode = mode;
  mux.pieceMilliseconds = kPieceMilliseconds;
  if (!m_muxer.Open(url, mux, &error)) {
    Fail("cannot write " + Where() + ": " + error);
    return E_FAIL;
  }
  m_pPacket = av_packet_alloc();
  bool bOk = m_pPacket != nullptr;
  if (bOk && format.bHasVideo) bOk = OpenVideo(format, &error);
  if (bOk && format.bHasAudio) bOk = OpenAudio(format, &error);
  if (bOk && m_bFileOut) {
    // The file is touched only now that every encoder is open.
    bOk = m_muxer.WriteHeader(&error);
    m_bCreatedFile = !m_bStdout && !bExisted;
    if (!bOk) error = "cannot write " + Where() + ": " + error;
  }
  if (bOk) bOk = OpenOutputs(&error);
  if (!bOk) {
    Fail(error.empty() ? std::string("no memory") : error);
    Abandon();
    return E_FAIL;
  }
  m_report->bytes = static_cast<uint64_t>(m_muxer.GoodBytes());
  m_bOpen = true;
  if (m_video.Context()) m_encoderThread = std::thread([this] { EncoderThread(); });
  return S_OK;
}

int CStreamMaker::AddStream(const AVCodecContext* pEncoder, const std::string& title) {
  const int n = m_muxer.AddStream(pEncoder, title);
  if (n >= 0) m_streams.push_back(m_muxer.Stream(n));
  return n;
}

bool CStreamMaker::OpenOutputs(std::string* pError) {
  if (m_settings.segmentSeconds > 0 || m_settings.segmentBytes > 0 || m_settings.replaySeconds > 0)
    m_pJobs = std::make_unique<OutputJobs>();
  if (m_settings.replaySeconds > 0) m_pRing = std::make_unique<ReplayRing>(m_streams, m_settings.replaySeconds);
  if (m_settings.replaySeconds <= 0 && (m_settings.segmentSeconds > 0 || m_settings.segmentBytes > 0)) {
    SegmentWriter::Settings s;
    s.path = m_name;
    s.container = m_container;
    s.seconds = m_settings.segmentSeconds;
    s.bytes = m_settings.segmentBytes;
    s.pieceMilliseconds = kPieceMilliseconds;
    s.bOverwrite = m_settings.bOverwrite;
    m_pSegments = std::make_unique<SegmentWriter>(m_streams, s, m_pJobs.get());
    if (!m_pSegments->Start(pError)) return false;
  }
  for (const std::string& url : m_urls) {
    LiveStream::Settings s;
    s.url = url;
    s.reconnectSeconds = m_settings.reconnectSeconds;
    // A stream that ends for good ends the recording; the file side is finished as usual.
    auto report = m_report;
    auto pLive = std::make_unique<LiveStream>(m_streams, s, [report](const std::string& line) {
      std::lock_guard<std::mutex> lock(report->mutex);
      if (report->failure.empty()) report->failure = line;
      report->bFailed = true;
    });
    if (!pLive->Connect(pError)) return false;
    m_live.push_back(std::move(pLive));
  }
  return true;
}

bool CStreamMaker::Deliver(AVPacket* pPacket, int nStream) {
  std::lock_guard<std::mutex> lock(m_outputMutex);
  // Counted before an output rescales the packet's times: the summary of a
  // file that cannot be read back (a pipe, Matroska, a stream) is this.
  if (nStream == m_nVideoStream) {
    ++m_nVideoPackets;
    m_nVideoEnd = std::max<int64_t>(m_nVideoEnd, pPacket->pts + std::max<int64_t>(pPacket->duration, 1));
  } else if (nStream == m_nAudioStream) {
    m_nAudioEnd = std::max<int64_t>(m_nAudioEnd, pPacket->pts + pPacket->duration);
  }
  for (auto& pLive : m_live) pLive->Add(pPacket, nStream);
  if (m_pRing) {
    m_pRing->Add(pPacket, nStream);
    m_report->replayBytes = m_pRing->Bytes();
    m_report->replayMilliseconds = static_cast<int64_t>(m_pRing->Seconds() * 1000);
  }
  if (m_pSegments) {
    const bool bOk = m_pSegments->Write(pPacket, nStream, &m_outputError);
    m_report->bytes = static_cast<uint64_t>(m_pSegments->Bytes());
    return bOk;
  }
  return !m_bFileOut || m_muxer.Write(pPacket, nStream);
}

bool CStreamMaker::SaveReplay(const std::string& path, std::string* pError) {
  std::lock_guard<std::mutex> lock(m_mutex);
  {
    // The save holds what the encoder gave out of every picture handed in so far.
    std::unique_lock<std::mutex> queue(m_queueMutex);
    m_queueChanged.wait(queue, [this] { return m_queue.empty(); });
  }
  std::lock_guard<std::mutex> outputs(m_outputMutex);  // the ring takes video on the encoder's thread
  if (!m_pRing || !m_bOpen) {
    *pError = "the recording keeps no replay (--replay SECONDS)";
    return false;
  }
  if (m_pRing->Bytes() == 0) {
    *pError = "nothing to save yet: the replay holds no key frame";
    return false;
  }
  media::Container container = m_container;
  if (!media::ContainerFromFileName(path, &container)) {
    *pError = "unknown container for '" + path + "' (use .mp4, .mov, .mkv or .webm)";
    return false;
  }
  struct stat st {};
  if (!m_settings.bOverwrite && lstat(path.c_str(), &st) == 0) {
    *pError = "'" + path + "' exists: -y (--overwrite) replaces it";
    return false;
  }
  int64_t startUs = 0;
  auto packets = std::make_shared<std::vector<HeldPacket>>(m_pRing->Snapshot(&startUs));
  ++m_report->savesPending;
  m_pJobs->Add([path, container, streams = m_pRing->Streams(), packets, startUs, report = m_report] {
    double seconds = 0.0;
    std::string error;
    const bool bOk = WriteOrdinaryFile(path, container, streams, packets.get(), startUs, &seconds, &error);
    char line[64];
    std::snprintf(line, sizeof line, ": %.1f s", seconds);
    std::lock_guard<std::mutex> lock(report->mutex);
    report->notes.push_back(bOk ? "saved the replay to '" + path + "'" + line : error);
    --report->savesPending;
  });
  return true;
}

void CStreamMaker::SetEnd(double seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_llEnd = static_cast<int64_t>(seconds * 10'000'000);
}

void CStreamMaker::SetLimit(double seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_llLimit = static_cast<int64_t>(seconds * 10'000'000);
}

bool CStreamMaker::WriteTrack(size_t nTrack, const uint8_t* pData, uint32_t dwBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bOpen || m_bFailed || nTrack == 0 || nTrack > m_extra.size() || !pData) return false;
  ExtraTrack& track = *m_extra[nTrack - 1];
  const int nStream = track.nStream;
  const bool bOk = track.encoder.Write(pData, dwBytes, [this, nStream](AVPacket* p) { return Deliver(p, nStream); });
  if (bOk) track.samples += dwBytes / (2 * track.encoder.Context()->ch_layout.nb_channels);
  if (!bOk && !m_bFailed)
    Fail(!m_outputError.empty() ? m_outputError
                                : "cannot write " + Where() + ": " + media::ErrorText(m_muxer.LastError()));
  return bOk;
}


bool CStreamMaker::OpenVideo(const RawStreamFormat& format, std::string* pError) {
  const int nPicW = format.wWidth, nPicH = format.wHeight;
  m_nPictureHeight = nPicH;
  m_nFrameRate = format.wFrameRate;
  if (nPicW == 0 || nPicH == 0 || m_nFrameRate == 0 ||
      !media::SourceLayout(format.dwCompression, format.wBitCount, nPicW, nPicH, &m_layout)) {
    *pError = "cannot encode " + std::to_string(nPicW) + "x" + std::to_string(nPicH) + " pictures of " +
              std::to_string(format.wBitCount) + " bits, compression " + std::to_string(format.dwCompression);
    return false;
  }
  const std::string codec =
      m_settings.videoCodec.empty() ? std::string(media::DefaultVideoCodec(m_container)) : m_settings.videoCodec;
  const media::VideoCodecInfo* pInfo = media::FindVideoCodec(codec);
  if (!pInfo) {
    *pError = "unknown codec '" + codec + "'";
    return false;
  }
  const AVPixelFormat nPixFmt = av_get_pix_fmt(m_settings.pixFmt.c_str());
  const AVPixFmtDescriptor* pDesc = av_pix_fmt_desc_get(nPixFmt);
  if (!pDesc) {
    *pError = "unknown pixel format '" + m_settings.pixFmt + "'";
    return false;
  }
  // The size: as captured, or what --scale / --max-size ask for; then what
  // the chroma subsampling needs, by cropping the captured picture (no
  // resampling) or rounding the scaled size.
  const int alignW = 1 << pDesc->log2_chroma_w, alignH = 1 << pDesc->log2_chroma_h;
  int outW = nPicW, outH = nPicH;
  if (m_settings.scaleWidth > 0) outW = m_settings.scaleWidth, outH = m_settings.scaleHeight;
  FitInto(m_settings.maxWidth, m_settings.maxHeight, &outW, &outH);
  const bool bScaled = outW != nPicW || outH != nPicH;
  int srcW = nPicW, srcH = nPicH;
  outW = outW / alignW * alignW;
  outH = outH / alignH * alignH;
  if (!bScaled) srcW = outW, srcH = outH;
  if (outW <= 0 || outH <= 0) {
    *pError = "the picture is too small to encode";
    return false;
  }
  std::string note;
  if (!bScaled && (outW != nPicW || outH != nPicH)) {
    note = "the " + std::to_string(nPicW) + "x" + std::to_string(nPicH) + " capture is cropped to " +
           std::to_string(outW) + "x" + std::to_string(outH) + " (" + m_settings.pixFmt + " needs even sizes)";
  } else if (bScaled) {
    note = "the " + std::to_string(nPicW) + "x" + std::to_string(nPicH) + " capture is scaled to " +
           std::to_string(outW) + "x" + std::to_string(outH);
  }

  media::VideoSettings vs;
  vs.encoder = std::string(pInfo->encoder);
  vs.width = outW;
  vs.height = outH;
  vs.frameRate = m_nFrameRate;
  vs.gopFrames = (m_bFileOut && !m_bStdout && m_urls.empty() ? kFileKeySeconds : kStreamKeySeconds) * m_nFrameRate;
  vs.pixFmt = nPixFmt;
  vs.bitRate = m_settings.videoBitrate;
  vs.crf = m_settings.videoBitrate > 0 ? -1 : (m_settings.crf >= 0 ? m_settings.crf : pInfo->crfDefault);
  vs.preset = m_settings.preset;
  // Half a second of look-ahead lets the rate control spend bits where they
  // last (a still screen gets sharp); with a piece and the frames in flight a
  // crash still loses under 1.5 s. H.265 needs more than its run of B-frames.
  vs.maxLookahead = m_settings.bVfr ? 0 : std::max(m_nFrameRate / 2, 5);
  vs.globalHeader = GlobalHeader();
  vs.variableRate = m_settings.bVfr;
  if (!m_video.Open(vs, pError)) return false;
  // Scaling picks the better filter; a native size only converts colours.
  if (!m_converter.Open(m_layout, nPicW, nPicH, srcW, srcH, outW, outH, nPixFmt,
                        bScaled ? SWS_BICUBIC : SWS_FAST_BILINEAR, media::ConvertPath::kFastest)) {
    *pError = "cannot convert the pictures";
    return false;
  }
  m_nVideoStream = AddStream(m_video.Context(), "");
  if (m_nVideoStream < 0) {
    *pError = "cannot add the video stream";
    return false;
  }
  // The capture's pictures come at its own pace, a few milliseconds either
  // way of the grid: none is lost for landing just short of its slot.
  m_pClock = std::make_unique<media::FrameClock>(m_nFrameRate, true);
  m_nKeySlots = static_cast<int64_t>(m_urls.empty() ? kKeySeconds : kStreamKeySeconds) * m_nFrameRate;

  std::string text = codec + " (" + vs.encoder + ") ";
  text += vs.bitRate > 0 ? std::to_string(vs.bitRate / 1000) + " kb/s" : "crf " + std::to_string(vs.crf);
  text += ", preset " + (vs.preset.empty() ? std::string(pInfo->presetDefault) : vs.preset);
  text += ", " + m_settings.pixFmt + ", " + std::to_string(outW) + "x" + std::to_string(outH) + " at " +
          std::to_string(m_nFrameRate) + " fps";
  if (m_settings.bVfr) text += " (vfr)";
  std::lock_guard<std::mutex> lock(m_report->mutex);
  m_report->description = text;
  m_report->sizeNote = note;
  m_report->captureWidth = nPicW;
  m_report->captureHeight = nPicH;
  m_report->width = outW;
  m_report->height = outH;
  return true;
}

int CStreamMaker::OpenAudioTrack(media::AudioEncoder* pEncoder, int nRate, int nChannels, int64_t nBitrate,
                                 size_t nTrack, std::string* pError) {
  const std::string codec =
      m_settings.audioCodec.empty() ? std::string(media::DefaultAudioCodec(m_container)) : m_settings.audioCodec;
  const media::AudioCodecInfo* pInfo = media::FindAudioCodec(codec);
  if (!pInfo) {
    *pError = "unknown audio codec '" + codec + "'";
    return -1;
  }
  media::AudioSettings as;
  as.encoder = std::string(pInfo->encoder);
  as.sampleRate = nRate;
  as.channels = nChannels;
  as.bitRate = m_settings.audioBitrate > 0 ? m_settings.audioBitrate : nBitrate;
  as.globalHeader = GlobalHeader();
  if (!pEncoder->Open(as, pError)) return -1;
  const std::string title = nTrack < m_settings.audioTracks.size() ? m_settings.audioTracks[nTrack].title : "";
  const int nStream = AddStream(pEncoder->Context(), title);
  if (nStream < 0) {
    *pError = "cannot add the audio stream";
    return -1;
  }
  const AVCodecContext* c = pEncoder->Context();
  TrackReport track;
  track.title = title;
  track.description = codec + " " + std::to_string(c->bit_rate / 1000) + " kb/s, " +
                      std::to_string(c->ch_layout.nb_channels) + " ch, " + std::to_string(c->sample_rate) + " Hz";
  std::lock_guard<std::mutex> lock(m_report->mutex);
  if (nTrack == 0) {
    if (!m_report->description.empty()) m_report->description += "; ";
    m_report->description += track.description;
  }
  m_report->tracks.push_back(track);
  return nStream;
}

bool CStreamMaker::OpenAudio(const RawStreamFormat& format, std::string* pError) {
  const auto& wfx = format.wfxAudio;
  if (wfx.wFormatTag != 1 || wfx.wBitsPerSample != 16 || wfx.nChannels == 0 || wfx.nSamplesPerSec == 0) {
    *pError = "cannot encode audio of " + std::to_string(wfx.nChannels) + " channels, " +
              std::to_string(wfx.wBitsPerSample) + " bits, " + std::to_string(wfx.nSamplesPerSec) +
              " Hz (16-bit PCM only)";
    return false;
  }
  m_nAudioStream = OpenAudioTrack(&m_audio, static_cast<int>(wfx.nSamplesPerSec), wfx.nChannels,
                                  format.dwAudioBitrate, 0, pError);
  if (m_nAudioStream < 0) return false;
  m_nAudioRate = static_cast<int>(wfx.nSamplesPerSec);
  for (size_t k = 1; k < m_settings.audioTracks.size(); ++k) {
    const AudioTrackSetting& setting = m_settings.audioTracks[k];
    auto pTrack = std::make_unique<ExtraTrack>();
    pTrack->nRate = setting.rate;
    if (setting.rate <= 0 || setting.channels <= 0) {
      *pError = "no format for sound track " + std::to_string(k + 1);
      return false;
    }
    pTrack->nStream = OpenAudioTrack(&pTrack->encoder, setting.rate, setting.channels, 64000LL * setting.channels, k, pError);
    if (pTrack->nStream < 0) return false;
    m_extra.push_back(std::move(pTrack));
  }
  return true;
}

bool CStreamMaker::RepeatPicture(int64_t nFrom, int64_t nTo, bool bWait, bool bEncoderHeld) {
  AVFrame* pFrame = m_video.Frame();
  for (int64_t slot = nFrom; slot < nTo; ++slot) {
    bool bSent = false;
    if (!EncodeSlot(pFrame, slot, &bSent, bWait)) return false;
    if (bSent) ++m_repeated;
    if (bSent && bEncoderHeld) ++m_repeatedForEncoder;
  }
  return true;
}


bool CStreamMaker::EncodeVideo(const AVFrame* pFrame) {
  // A split file begins with a key frame of its own.
  AVFrame* pForced = nullptr;
  bool bKey = false;
  if (pFrame && m_pSegments) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    bKey = m_pSegments->WantsKeyAt(pFrame->pts * 1'000'000 / m_nFrameRate);
  }
  if (bKey) {
    pForced = const_cast<AVFrame*>(pFrame);
    pForced->pict_type = AV_PICTURE_TYPE_I;
  }
  const int n = m_video.Encode(pFrame, m_pPacket, [this](AVPacket* p) { return Deliver(p, m_nVideoStream); });
  if (pForced) pForced->pict_type = AV_PICTURE_TYPE_NONE;
  int nNone = 0;
  if (n != 0) m_nEncodeResult.compare_exchange_strong(nNone, n);
  return n == 0;
}

bool CStreamMaker::EncoderOk() {
  const int n = m_nEncodeResult.load();
  if (n < 0 && !m_bFailed) Fail("the video encoder failed: " + media::ErrorText(n));
  return n == 0;
}

void CStreamMaker::EncoderThread() {
  for (;;) {
    AVFrame* pFrame = nullptr;
    {
      std::unique_lock<std::mutex> lock(m_queueMutex);
      m_queueChanged.wait(lock, [this] { return !m_queue.empty() || m_bQueueClosed; });
      if (m_queue.empty()) return;
      pFrame = m_queue.front();
    }
    // After a failure the rest is only let go.
    if (m_nEncodeResult.load() == 0) EncodeVideo(pFrame);
    av_frame_free(&pFrame);
    {
      std::lock_guard<std::mutex> lock(m_queueMutex);
      m_queue.pop_front();
    }
    m_queueChanged.notify_all();
  }
}

void CStreamMaker::StopEncoderThread() {
  if (!m_encoderThread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_bQueueClosed = true;
  }
  m_queueChanged.notify_all();
  m_encoderThread.join();
}

bool CStreamMaker::EncodeSlot(AVFrame* pFrame, int64_t nSlot, bool* pSent, bool bWait) {
  m_nLastSlot = nSlot;
  pFrame->pts = nSlot;
  {
    using namespace std::chrono;
    const auto slotTime = microseconds(nSlot * 1'000'000 / m_nFrameRate);
    if (!m_slotZero) m_slotZero = steady_clock::now() - slotTime;
    // Its time, and one slot's grace for a capture that comes a little late.
    const auto due = *m_slotZero + slotTime + microseconds(1'000'000 / m_nFrameRate);
    auto room = [this] { return m_queue.size() < kWaitingPictures; };
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (!room()) m_bHeldCapture = true;
    if (bWait)
      m_queueChanged.wait(lock, room);
    else
      m_queueChanged.wait_until(lock, due, room);
    *pSent = m_queue.size() < kWaitingPictures;
    if (*pSent) {
      // A reference: the next conversion copies the picture if the encoder
      // still holds this one.
      AVFrame* pRef = av_frame_clone(pFrame);
      if (!pRef) return false;
      m_queue.push_back(pRef);
    }
  }
  if (m_bPendingDrop) ++m_report->encoderDropped;  // a later slot came: that picture is lost
  m_bPendingDrop = !*pSent;
  if (!*pSent) return EncoderOk();
  m_queueChanged.notify_all();
  return EncoderOk();
}

bool CStreamMaker::TakeLines(const FRAMEWORKSDK::FRAME_CHANGES& changes) {
  // Lines from another module: ascending, not touching and inside the
  // picture, or not used.
  m_bands.clear();
  if (changes.nLines && !changes.pLines) return false;
  int32_t nEnd = 0;
  for (DWORD i = 0; i < changes.nLines; ++i) {
    const FRAMEWORKSDK::FRAME_LINES& l = changes.pLines[i];
    if (l.nFirst < nEnd || l.nEnd <= l.nFirst || l.nEnd > m_nPictureHeight) return false;
    m_bands.push_back({l.nFirst, l.nEnd});
    nEnd = l.nEnd + 1;
  }
  return true;
}

CStreamMaker::Change CStreamMaker::Compare(const BYTE* pData, const FRAMEWORKSDK::FRAME_CHANGES* pChanges) {
  m_dwChange = FRAMEWORKSDK::FRAME_CHANGE_UNKNOWN;
  m_nSerial = m_nSince = 0;
  if (pChanges && pChanges->cbSize >= sizeof(FRAMEWORKSDK::FRAME_CHANGES)) {
    m_nSerial = pChanges->u64Serial;
    m_nSince = pChanges->u64Since;
    m_dwChange = pChanges->dwChange;
    if (m_dwChange == FRAMEWORKSDK::FRAME_CHANGE_LINES && !TakeLines(*pChanges))
      m_dwChange = FRAMEWORKSDK::FRAME_CHANGE_ALL;
  }
  const bool bLines = m_dwChange == FRAMEWORKSDK::FRAME_CHANGE_LINES;
  // A whole read (no damage tracking: the virtual desktop, Wayland; or much
  // changed) says nothing of sameness: --vfr compares those pictures too.
  m_bCompareBytes = m_settings.bVfr && !bLines;
  if (bLines) {
    std::vector<BYTE>().swap(m_previous);  // kept only while the capture cannot tell
    // An answer about another picture than the one the frame holds (a
    // dropped picture came between) tells nothing.
    if (m_nSince != m_nHeldSerial || m_nSince == 0) return Change::Whole;
    return m_bands.empty() ? Change::Same : Change::Lines;
  }
  // Only --vfr compares bytes; otherwise the frame is converted anyway.
  const size_t nBytes = static_cast<size_t>(m_layout.pictureBytes);
  if (m_bCompareBytes && m_previous.size() == nBytes && std::memcmp(m_previous.data(), pData, nBytes) == 0)
    return Change::Same;
  return Change::Whole;
}

bool CStreamMaker::ConvertPicture(const BYTE* pData, Change change) {
  // The frame holds this picture from now on.
  m_nHeldSerial = m_nSerial;
  if (change == Change::Same) return true;
  if (m_bCompareBytes) m_previous.assign(pData, pData + m_layout.pictureBytes);
  AVFrame* pFrame = m_video.Frame();
  // The encoder may still hold the frame; a copy keeps the picture in it,
  // which a conversion of changed lines builds on.
  if (av_frame_make_writable(pFrame) < 0) return false;
  bool bConverted = false;
  if (change == Change::Lines && m_converter.CanConvertLines())
    bConverted = m_converter.ConvertLines(pData, pFrame, m_bands);
  if (!bConverted) m_converter.Convert(pData, pFrame);
  return true;
}

bool CStreamMaker::EncodeAt(int64_t nSlot, bool bKey, bool bWait) {
  AVFrame* pFrame = m_video.Frame();
  pFrame->pict_type = bKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  bool bSent = false;
  const bool bOk = EncodeSlot(pFrame, nSlot, &bSent, bWait);
  pFrame->pict_type = AV_PICTURE_TYPE_NONE;
  // A dropped key frame is asked for again with the next picture.
  if (bKey && bSent) m_nLastKey = nSlot;
  return bOk;
}

bool CStreamMaker::KeepKeyFrames(int64_t nSlot) {
  bool bOk = true;
  while (bOk && nSlot > m_nLastKey + m_nKeySlots) {
    const int64_t nKey = m_nLastKey;
    bOk = EncodeAt(m_nLastKey + m_nKeySlots, true);
    if (m_nLastKey == nKey) break;  // dropped: the next picture is the key frame
  }
  return bOk;
}

HRESULT STDMETHODCALLTYPE CStreamMaker::WriteStreamSample(DWORD dwStreamIndex, ULONGLONG qwTimestamp,
                                                          const BYTE* pData, DWORD dwLength) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return WriteLocked(dwStreamIndex, qwTimestamp, pData, dwLength, nullptr);
}

HRESULT STDMETHODCALLTYPE CStreamMaker::WriteVideoSample(ULONGLONG qwTimestamp, const BYTE* pData, DWORD dwLength,
                                                         const FRAMEWORKSDK::FRAME_CHANGES* pChanges) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return WriteLocked(1, qwTimestamp, pData, dwLength, pChanges);
}

HRESULT CStreamMaker::WriteLocked(DWORD dwStreamIndex, ULONGLONG qwTimestamp, const BYTE* pData, DWORD dwLength,
                                  const FRAMEWORKSDK::FRAME_CHANGES* pChanges) {
  if (!m_bOpen || m_bFailed) return E_UNEXPECTED;
  if (!pData) return E_POINTER;
  bool bOk = true;
  if (dwStreamIndex == 0) {
    if (m_nAudioStream < 0) return E_UNEXPECTED;
    bOk = m_audio.Write(pData, dwLength, [this](AVPacket* p) { return Deliver(p, m_nAudioStream); });
    if (bOk) m_audioSamples += dwLength / (2 * m_audio.Context()->ch_layout.nb_channels);
  } else if (dwStreamIndex == 1) {
    if (m_nVideoStream < 0) return E_UNEXPECTED;
    if (dwLength < m_layout.pictureBytes) return E_INVALIDARG;
    // Past the recording's end: not part of it, and not lost from it either.
    if (m_llLimit >= 0 && static_cast<int64_t>(qwTimestamp) >= m_llLimit) return S_OK;
    m_report->pictures.fetch_add(1, std::memory_order_relaxed);
    const media::FramePlace place = m_pClock->Place(static_cast<int64_t>(qwTimestamp));
    // Whether the last picture's wait for the encoder made this one late.
    const bool bHeld = m_bHeldCapture;
    m_bHeldCapture = false;
    if (!place.bKeep) {
      ++m_dropped;
      // A dropped picture the same as the held one keeps the next answer useful.
      if (Compare(pData, pChanges) == Change::Same) m_nHeldSerial = m_nSerial;
      return S_OK;
    }
    Change change = Compare(pData, pChanges);
    if (!m_bHavePicture) change = Change::Whole;
    if (change == Change::Same) m_nHeldSerial = m_nSerial;
    if (!m_settings.bVfr) {
      AVFrame* pFrame = m_video.Frame();
      // Slots no picture reached show the one before them again.
      if (m_bHavePicture) bOk = RepeatPicture(place.nRepeatFrom, place.nSlot, false, bHeld);
      bOk = bOk && ConvertPicture(pData, change);
      if (bOk) {
        // The video starts with the recording: the first picture also fills
        // the slots before it.
        if (!m_bHavePicture) bOk = RepeatPicture(0, place.nSlot);
        m_bHavePicture = true;
        bool bSent = false;
        bOk = bOk && EncodeSlot(pFrame, place.nSlot, &bSent);
      }
    } else if (!m_bHavePicture) {
      // The video starts with the recording: players show the first picture from 0.
      bOk = ConvertPicture(pData, change) && EncodeAt(0, true);
      m_bHavePicture = true;
    } else {
      m_missed += static_cast<uint64_t>(place.nSlot - place.nRepeatFrom);
      if (bHeld) m_repeatedForEncoder += static_cast<uint64_t>(place.nSlot - place.nRepeatFrom);
      bOk = KeepKeyFrames(place.nSlot);
      const bool bKeyDue = place.nSlot >= m_nLastKey + m_nKeySlots;
      if (bOk && change != Change::Same)
        bOk = ConvertPicture(pData, change) && EncodeAt(place.nSlot, bKeyDue);
      else if (bOk && bKeyDue)
        bOk = EncodeAt(place.nSlot, true);
      else
        ++m_unchanged;
    }
  } else {
    return S_OK;
  }
  bOk = bOk && EncoderOk();
  std::unique_lock<std::mutex> outputLock(m_outputMutex);
  if (m_bFileOut) m_report->bytes = static_cast<uint64_t>(m_muxer.GoodBytes());
  const int nError = m_muxer.LastError();
  outputLock.unlock();
  if (!bOk && !m_bFailed) {
    const int nErrno = nError < 0 ? AVUNERROR(nError) : EIO;
    Fail(!m_outputError.empty()
             ? m_outputError
             : "cannot write " + Where() + ": " + (nError < 0 ? media::ErrorText(nError) : std::string("write failed")));
    if (m_pCallback) m_pCallback->OnStreamEvent(kStreamEventWriteFailed, static_cast<DWORD>(nErrno), 0, 0, 0);
  }
  return bOk ? S_OK : E_FAIL;
}

void CStreamMaker::Abandon() {
  // Nothing usable was written: leave no file behind.
  std::string ignored;
  m_muxer.Finish(&ignored);
  m_video.Close();
  m_audio.Close();
  m_extra.clear();
  m_live.clear();
  m_pSegments.reset();
  m_pRing.reset();
  m_pJobs.reset();
  av_packet_free(&m_pPacket);
  if (m_bCreatedFile) unlink(m_name.c_str());
  m_bCreatedFile = false;
}

void CStreamMaker::Finish() {
  if (!m_bOpen) {
    av_packet_free(&m_pPacket);
    return;
  }
  m_bOpen = false;
  std::string error;
  bool bOk = !m_bFailed;
  // The last picture lasts until the recording ends: where the sound ends
  // (the longest track), so the streams end together, or where the host said
  // it stopped.
  int64_t nEnd = m_nAudioRate > 0 ? m_pClock->SlotOf(m_audioSamples * 10'000'000 / m_nAudioRate) : 0;
  for (const auto& pTrack : m_extra)
    nEnd = std::max(nEnd, m_pClock->SlotOf(pTrack->samples * 10'000'000 / pTrack->nRate));
  if (m_llEnd >= 0 && m_pClock) nEnd = std::max(nEnd, m_pClock->SlotOf(m_llEnd));
  // The last picture found no room in the encoder: it is the held one, so
  // it goes into its own slot now, waiting; else the video would end at the
  // last picture that got in, short of the recording.
  if (bOk && m_bPendingDrop) {
    m_bPendingDrop = false;
    const int64_t nSlot = m_nLastSlot;
    bool bSent = false;
    bOk = m_settings.bVfr ? EncodeAt(nSlot, nSlot >= m_nLastKey + m_nKeySlots, true)
                          : EncodeSlot(m_video.Frame(), nSlot, &bSent, true);
  }
  if (bOk && m_bHavePicture && !m_settings.bVfr && nEnd > 0)
    bOk = RepeatPicture(m_pClock->NextSlot(), nEnd, true);
  if (bOk && m_bHavePicture && m_settings.bVfr) {
    // Players hold a picture until the next: the held one once more in the
    // last slot makes the video last until the stop.
    const int64_t nLast = std::max(m_pClock->NextSlot(), nEnd) - 1;
    if (nLast > m_nLastSlot) bOk = KeepKeyFrames(nLast) && EncodeAt(nLast, nLast >= m_nLastKey + m_nKeySlots, true);
  }
  // A failure left the last drop unsettled: it is lost all the same.
  if (m_bPendingDrop) ++m_report->encoderDropped;
  m_bPendingDrop = false;
  StopEncoderThread();
  bOk = bOk && EncoderOk();
  if (bOk && m_video.Context()) bOk = EncodeVideo(nullptr) && EncoderOk();
  // A track whose source lags (a monitor's latency) or went quiet ends with
  // silence where the recording still runs, so every track ends with it.
  const double endSeconds = std::max(m_nFrameRate > 0 ? static_cast<double>(m_nLastSlot + 1) / m_nFrameRate : 0.0,
                                     m_nAudioRate > 0 ? static_cast<double>(m_audioSamples) / m_nAudioRate : 0.0);
  auto pad = [&](media::AudioEncoder& encoder, int nStream, int nRate, int64_t* pSamples) {
    const int nChannels = encoder.Context() ? encoder.Context()->ch_layout.nb_channels : 0;
    const int64_t missing = static_cast<int64_t>(endSeconds * nRate) - *pSamples;
    if (!bOk || nChannels == 0 || missing <= 0) return;
    const std::vector<uint8_t> silence(static_cast<size_t>(missing) * 2 * static_cast<size_t>(nChannels), 0);
    bOk = encoder.Write(silence.data(), static_cast<uint32_t>(silence.size()),
                        [this, nStream](AVPacket* p) { return Deliver(p, nStream); });
    *pSamples += missing;
  };
  // With several tracks the recorder's own ends with the others too.
  if (!m_extra.empty()) pad(m_audio, m_nAudioStream, m_nAudioRate, &m_audioSamples);
  for (const auto& pTrack : m_extra) pad(pTrack->encoder, pTrack->nStream, pTrack->nRate, &pTrack->samples);
  if (bOk && m_audio.Context())
    bOk = m_audio.Finish([this](AVPacket* p) { return Deliver(p, m_nAudioStream); });
  for (const auto& pTrack : m_extra) {
    const int nStream = pTrack->nStream;
    if (bOk) bOk = pTrack->encoder.Finish([this, nStream](AVPacket* p) { return Deliver(p, nStream); });
  }
  if (!bOk && !m_bFailed)
    Fail(!m_outputError.empty() ? m_outputError
                                : "cannot write " + Where() + ": " + media::ErrorText(m_muxer.LastError()));
  const bool bMuxed = m_muxer.Finish(&error);
  if (!bMuxed && !m_bFailed) Fail("cannot finish " + Where() + ": " + error);
  const int64_t nGood = m_muxer.GoodBytes();
  // What went out to the end, trailer included (a pipe has no size to ask).
  if (m_bFileOut) m_report->bytes = static_cast<uint64_t>(std::max<int64_t>(nGood, 0));
  for (auto& pLive : m_live) pLive->Finish();
  uint64_t streamDropped = 0, reconnects = 0;
  for (const auto& pLive : m_live) streamDropped += pLive->DroppedPackets(), reconnects += pLive->Reconnects();
  int segments = 0;
  if (m_pSegments) {
    if (!m_pSegments->Finish(&error) && !m_bFailed) Fail(error);
    segments = m_pSegments->Count();
  }
  // Pieces still to be turned into ordinary files, replays still being saved.
  if (m_pJobs) m_pJobs->Wait();
  if (m_pSegments) {
    if (const std::string failure = m_pSegments->JobFailure(); !failure.empty() && !m_bFailed) Fail(failure);
    m_report->bytes = 0;
    for (int i = 0; i < segments; ++i) {
      struct stat piece {};
      if (stat(SegmentWriter::NameOf(m_name, i).c_str(), &piece) == 0) m_report->bytes += static_cast<uint64_t>(piece.st_size);
    }
  }
  m_video.Close();
  m_audio.Close();
  std::vector<double> trackSeconds{m_nAudioRate > 0 ? static_cast<double>(m_audioSamples) / m_nAudioRate : 0.0};
  for (const auto& pTrack : m_extra) trackSeconds.push_back(static_cast<double>(pTrack->samples) / pTrack->nRate);
  m_extra.clear();
  m_live.clear();
  av_packet_free(&m_pPacket);

  struct stat st {};
  const bool bRegular = m_bFileOut && !m_bStdout && stat(m_name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (m_bFailed && bRegular && nGood > 0 && st.st_size > nGood) {
    // A half-written piece at the end would only trouble players.
    if (truncate(m_name.c_str(), nGood) != 0) { /* the file stays as it is */ }
  }
  if (!m_bFailed && bRegular && IsMp4Family(m_container)) {
    // The fragments become an ordinary file with its index at the front; if
    // that fails the fragmented file stays, playable as it is.
    media::RemuxOptions options;
    options.onPacket = &NoteProgress;
    if (!media::RemuxInPlace(m_name, m_container, nullptr, &error, options))
      Fail("cannot finish " + Where() + " (it stays playable as it is): " + error);
  }
  if (bRegular && stat(m_name.c_str(), &st) == 0) m_report->bytes = static_cast<uint64_t>(st.st_size);
  // Read before the report's lock: a live stream that fails takes the
  // report's lock under its own, which the outputs' lock is held around.
  decltype(m_nVideoPackets) frames;
  double videoSeconds, audioSeconds;
  {
    std::lock_guard<std::mutex> outputLock(m_outputMutex);
    frames = m_nVideoPackets;
    videoSeconds = m_nFrameRate > 0 ? static_cast<double>(m_nVideoEnd) / m_nFrameRate : 0.0;
    audioSeconds = m_nAudioRate > 0 ? static_cast<double>(m_nAudioEnd) / m_nAudioRate : 0.0;
  }
  std::lock_guard<std::mutex> lock(m_report->mutex);
  for (size_t i = 0; i < m_report->tracks.size() && i < trackSeconds.size(); ++i)
    m_report->tracks[i].seconds = trackSeconds[i];
  m_report->segments = segments;
  m_report->streamDropped = streamDropped;
  m_report->reconnects = reconnects;
  m_report->frames = frames;
  m_report->videoSeconds = videoSeconds;
  m_report->audioSeconds = audioSeconds;
  m_report->repeated = m_repeated;
  m_report->repeatedForEncoder = m_repeatedForEncoder;
  m_report->dropped = m_dropped;
  m_report->unchanged = m_unchanged;
  m_report->missed = m_missed;
  m_report->bVfr = m_settings.bVfr;
  m_report->bFinished = true;
}

}  // namespace

bool StreamMakerControl::WriteTrack(size_t nTrack, const uint8_t* pData, uint32_t dwBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pTarget && m_pTarget->WriteTrack(nTrack, pData, dwBytes);
}

void StreamMakerControl::SetEnd(double seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pTarget) m_pTarget->SetEnd(seconds);
}

void StreamMakerControl::SetLimit(double seconds) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_pTarget) m_pTarget->SetLimit(seconds);
}

bool StreamMakerControl::SaveReplay(const std::string& path, std::string* pError) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_pTarget) {
    *pError = "the recording is not running";
    return false;
  }
  return m_pTarget->SaveReplay(path, pError);
}

void StreamMakerControl::Attach(Target* pTarget) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pTarget = pTarget;
}

void StreamMakerControl::Detach() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pTarget = nullptr;
}

bool OutputContainer(const std::string& output, const std::optional<media::Container>& format,
                     media::Container* pContainer) {
  if (format) {
    *pContainer = *format;
    return true;
  }
  if (output == kStdoutName) {
    *pContainer = media::Container::Matroska;
    return true;
  }
  return media::ContainerFromFileName(output, pContainer);
}

void RegisterStreamMaker(ComponentManager& manager, const StreamMakerSettings& settings,
                         std::shared_ptr<StreamMakerReport> report) {
  FRAMEWORKSDK::IComponentManager* pManager = &manager;
  manager.RegisterClass(FRAMEWORKSDK::CLSID_StreamMaker, [pManager, settings, report](REFIID iid, void** ppv) {
    auto* pObject = new CStreamMaker(pManager, settings, report);
    const HRESULT hr = pObject->NonDelegatingQueryInterface(iid, ppv);
    if (FAILED(hr)) delete pObject;
    return hr;
  });
}

}  // namespace host
