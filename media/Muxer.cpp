#include "media/Muxer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/FileLayout.h"
#include "media/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/opt.h>
}

namespace media {

namespace {

bool IsMp4Family(Container container) { return container == Container::Mp4 || container == Container::Mov; }

struct InputCloser {
  AVFormatContext* p = nullptr;
  ~InputCloser() { avformat_close_input(&p); }
};

// Cleans up after the early returns in Remux. On the normal path Remux has closed pb itself, and
// avio_closep has set it to null, so only the context is left to free.
struct OutputCloser {
  AVFormatContext* p = nullptr;
  ~OutputCloser() {
    if (!p) return;
    if (p->pb && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};

}  // namespace

StreamInfo StreamInfo::FromEncoder(const AVCodecContext* pEncoder, const std::string& title) {
  StreamInfo info;
  AVCodecParameters* pPar = avcodec_parameters_alloc();
  if (!pPar || avcodec_parameters_from_context(pPar, pEncoder) < 0) {
    avcodec_parameters_free(&pPar);
    return info;
  }
  info.parameters.reset(pPar, [](const AVCodecParameters* p) {
    AVCodecParameters* q = const_cast<AVCodecParameters*>(p);
    avcodec_parameters_free(&q);
  });
  info.timeBaseNum = pEncoder->time_base.num;
  info.timeBaseDen = pEncoder->time_base.den;
  info.title = title;
  return info;
}

bool StreamInfo::IsVideo() const { return parameters && parameters->codec_type == AVMEDIA_TYPE_VIDEO; }

// A crash-safe MP4 as the muxer writes it, with one change that makes a cut
// anywhere harmless: a fragment's moof goes out named "free" and gets its
// name only once its mdat is whole. Readers skip a free box, whole or cut,
// and an mdat that no moof names; a moof cut short would make them refuse the
// whole file. The name is four bytes within one block, put in one write.
class FragmentFile {
 public:
  explicit FragmentFile(std::function<void(int64_t, const uint8_t*, size_t)> observer)
      : m_observer(std::move(observer)) {}
  ~FragmentFile() { Close(); }

  int Open(const std::string& path, AVIOContext** ppIo) {
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) return AVERROR(errno);
    constexpr int kBuffer = 64 * 1024;
    auto* pBuffer = static_cast<uint8_t*>(av_malloc(kBuffer));
    if (pBuffer) m_pIo = avio_alloc_context(pBuffer, kBuffer, 1, this, nullptr, &FragmentFile::WriteCb, &FragmentFile::SeekCb);
    if (!m_pIo) {
      av_free(pBuffer);
      return AVERROR(ENOMEM);
    }
    *ppIo = m_pIo;
    return 0;
  }

  // Flushes and closes; the first error seen, or 0.
  int Close() {
    if (m_pIo) {
      avio_flush(m_pIo);
      if (m_pIo->error < 0 && m_nError == 0) m_nError = m_pIo->error;
      av_freep(&m_pIo->buffer);
      avio_context_free(&m_pIo);
    }
    if (m_fd >= 0) {
      if (m_nPending > 0) WriteHeaderBytes(false);
      if (close(m_fd) != 0 && m_nError == 0) m_nError = AVERROR(errno);
      m_fd = -1;
    }
    return m_nError;
  }

 private:
  static int WriteCb(void* opaque, uint8_t* p, int n) { return static_cast<FragmentFile*>(opaque)->Write(p, n); }
  static int64_t SeekCb(void* opaque, int64_t offset, int whence) {
    return static_cast<FragmentFile*>(opaque)->Seek(offset, whence);
  }

  bool Put(const uint8_t* p, size_t n, int64_t at) {
    for (size_t done = 0; done < n;) {
      const ssize_t k = pwrite(m_fd, p + done, n - done, at + static_cast<int64_t>(done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        m_nError = AVERROR(k < 0 ? errno : EIO);
        return false;
      }
      if (m_observer) m_observer(at + static_cast<int64_t>(done), p + done, static_cast<size_t>(k));
      done += static_cast<size_t>(k);
    }
    return true;
  }

  // Writes the gathered header of the next top-level box, a moof's renamed.
  bool WriteHeaderBytes(bool bWhole) {
    if (bWhole) {
      const char* type = reinterpret_cast<const char*>(m_header + 4);
      if (std::memcmp(type, "moof", 4) == 0) {
        std::memcpy(m_header + 4, "free", 4);
        m_nHiddenMoof = m_nEnd;
        m_bMoofWaits = true;
      } else if (m_bMoofWaits && std::memcmp(type, "mdat", 4) == 0) {
        m_nNameAt = m_nBoxEnd;
        m_bMoofWaits = false;
      } else if (m_bMoofWaits) {
        m_nNameAt = m_nEnd;  // not the layout expected: the moof gets its name back now
        m_bMoofWaits = false;
      }
    } else {
      m_bParse = false;  // a seek split a header: what follows goes out as it comes
    }
    const bool bOk = Put(m_header, m_nPending, m_nEnd);
    m_nEnd += static_cast<int64_t>(m_nPending);
    m_nPending = 0;
    return bOk && NameMoof();
  }

  bool NameMoof() {
    if (m_nHiddenMoof < 0 || m_nNameAt < 0 || m_nEnd < m_nNameAt) return true;
    const int64_t at = m_nHiddenMoof + 4;
    m_nHiddenMoof = m_nNameAt = -1;
    return Put(reinterpret_cast<const uint8_t*>("moof"), 4, at);
  }

  int Write(const uint8_t* p, int n) {
    if (m_nError < 0) return m_nError;
    const int64_t total = n;
    if (m_nPos != m_nEnd + static_cast<int64_t>(m_nPending) || !m_bParse) {
      // A write back into what is already there (the muxer mending a size).
      if (m_nPending > 0 && !WriteHeaderBytes(false)) return m_nError;
      if (!Put(p, static_cast<size_t>(n), m_nPos)) return m_nError;
      m_nPos += total;
      if (m_nPos > m_nEnd) m_nEnd = m_nPos;
      return n;
    }
    while (n > 0) {
      if (m_nEnd >= m_nBoxEnd) {
        // Gathering the next box's header: 8 bytes, 16 for a 64-bit size.
        m_header[m_nPending++] = *p++;
        --n;
        if (m_nPending < 8) continue;
        const uint32_t size32 = static_cast<uint32_t>(m_header[0]) << 24 | m_header[1] << 16 | m_header[2] << 8 | m_header[3];
        if (size32 == 1 && m_nPending < 16) continue;
        uint64_t size = size32;
        if (size32 == 1) {
          size = 0;
          for (int i = 8; i < 16; ++i) size = size << 8 | m_header[i];
        }
        m_nBoxEnd = size == 0 ? INT64_MAX : m_nEnd + static_cast<int64_t>(size);
        if (size != 0 && size < m_nPending) m_bParse = false;
        if (!WriteHeaderBytes(m_bParse)) return m_nError;
        if (!m_bParse) break;
        continue;
      }
      const int64_t k = std::min<int64_t>(n, m_nBoxEnd - m_nEnd);
      if (!Put(p, static_cast<size_t>(k), m_nEnd)) return m_nError;
      m_nEnd += k;
      p += k;
      n -= static_cast<int>(k);
      if (!NameMoof()) return m_nError;
    }
    if (n > 0) {  // parsing stopped: the rest as it comes
      if (!Put(p, static_cast<size_t>(n), m_nEnd)) return m_nError;
      m_nEnd += n;
    }
    m_nPos = m_nEnd + static_cast<int64_t>(m_nPending);
    return static_cast<int>(total);
  }

  int64_t Seek(int64_t offset, int whence) {
    if (m_nPending > 0 && !WriteHeaderBytes(false)) return m_nError;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return m_nEnd;
      case SEEK_SET: break;
      case SEEK_CUR: offset += m_nPos; break;
      case SEEK_END: offset += m_nEnd; break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    m_nPos = offset;
    return offset;
  }

  std::function<void(int64_t, const uint8_t*, size_t)> m_observer;
  int m_fd = -1;
  AVIOContext* m_pIo = nullptr;
  int m_nError = 0;
  int64_t m_nPos = 0;     // where the muxer writes next
  int64_t m_nEnd = 0;     // bytes of the file written in order
  int64_t m_nBoxEnd = 0;  // end of the top-level box being written
  uint8_t m_header[16] = {};
  size_t m_nPending = 0;
  bool m_bParse = true;
  bool m_bMoofWaits = false;    // a hidden moof waits for its mdat's header
  int64_t m_nHiddenMoof = -1;   // where the moof written as "free" starts
  int64_t m_nNameAt = -1;       // the file length at which it gets its name
};

Muxer::Muxer() = default;

Muxer::~Muxer() { Free(); }

int Muxer::CloseOutput() {
  if (!m_pContext || !m_pContext->pb) return 0;
  if (m_pFile) {
    const int n = m_pFile->Close();
    m_pContext->pb = nullptr;
    m_pFile.reset();
    return n;
  }
  if (m_pContext->oformat->flags & AVFMT_NOFILE) return 0;
  return avio_closep(&m_pContext->pb);
}

void Muxer::Free() {
  if (m_pContext) {
    CloseOutput();
    avformat_free_context(m_pContext);
  }
  m_pContext = nullptr;
  m_pFile.reset();
  m_bHeaderWritten = false;
  for (StreamInfo& info : m_streams) info = StreamInfo();
}

bool Muxer::Open(const std::string& url, const MuxSettings& settings, std::string* pError) {
  Free();
  m_nGoodBytes = 0;
  m_nLastError = 0;
  const char* szMuxer = settings.bByFileName ? nullptr : MuxerName(settings.container);
  avformat_alloc_output_context2(&m_pContext, nullptr, szMuxer, url.c_str());
  if (!m_pContext) {
    *pError = szMuxer ? std::string("cannot set up the ") + szMuxer + " muxer" : "no muxer for '" + url + "'";
    return false;
  }
  AVDictionary* pOptions = nullptr;
  const std::string piece = std::to_string(settings.pieceMilliseconds);
  Container container = settings.container;
  if (settings.bByFileName && !KnownContainer(&container)) {
    // Another muxer: written as it comes, with no pieces of ours.
    if (settings.mode == MuxMode::Ordinary) av_dict_set(&pOptions, "movflags", "faststart", 0);
  } else if (IsMp4Family(container)) {
    if (settings.mode == MuxMode::Ordinary) {
      av_dict_set(&pOptions, "movflags", "faststart", 0);
    } else {
      // An empty index up front, then self-contained fragments of at most one piece.
      av_dict_set(&pOptions, "movflags",
                  settings.bKeepTimes ? "delay_moov+default_base_moof" : "empty_moov+default_base_moof", 0);
      av_dict_set(&pOptions, "frag_duration", std::to_string(settings.pieceMilliseconds * 1000LL).c_str(), 0);
    }
  } else if (settings.mode != MuxMode::Ordinary) {
    av_dict_set(&pOptions, "cluster_time_limit", piece.c_str(), 0);
  }
  if (settings.mode != MuxMode::Ordinary) av_dict_set(&pOptions, "flush_packets", "1", 0);
  const int nOpts = av_opt_set_dict2(m_pContext, &pOptions, AV_OPT_SEARCH_CHILDREN);
  av_dict_free(&pOptions);
  if (nOpts < 0) {
    *pError = "cannot set the muxer's options: " + ErrorText(nOpts);
    Free();
    return false;
  }
  m_url = url;
  m_nIoTimeout = settings.ioTimeoutMicroseconds;
  m_settings = settings;
  m_settings.container = container;  // what the file name chose
  return true;
}

bool Muxer::KnownContainer(Container* pContainer) const {
  if (!m_pContext) return false;
  const std::string name = m_pContext->oformat->name;
  if (name == "mp4") *pContainer = Container::Mp4;
  else if (name == "mov") *pContainer = Container::Mov;
  else if (name == "matroska") *pContainer = Container::Matroska;
  else if (name == "webm") *pContainer = Container::WebM;
  else return false;
  return true;
}

bool Muxer::WritesFile() const { return m_pContext && !(m_pContext->oformat->flags & AVFMT_NOFILE); }

bool Muxer::WantsGlobalHeader() const { return m_pContext && (m_pContext->oformat->flags & AVFMT_GLOBALHEADER); }

int Muxer::AddStream(const AVCodecContext* pEncoder, const std::string& title) {
  return AddStream(StreamInfo::FromEncoder(pEncoder, title));
}

int Muxer::AddStream(const StreamInfo& info) {
  if (!m_pContext || !info.parameters || m_pContext->nb_streams >= kMaxStreams) return -1;
  AVStream* pStream = avformat_new_stream(m_pContext, nullptr);
  if (!pStream || avcodec_parameters_copy(pStream->codecpar, info.parameters.get()) < 0) return -1;
  pStream->time_base = AVRational{info.timeBaseNum, info.timeBaseDen};
  // Apple's players take H.265 in MP4 only under this tag.
  const char* pName = m_pContext->oformat->name;
  const bool bMp4Family = std::strcmp(pName, "mp4") == 0 || std::strcmp(pName, "mov") == 0;
  pStream->codecpar->codec_tag = pStream->codecpar->codec_id == AV_CODEC_ID_HEVC && bMp4Family ? MKTAG('h', 'v', 'c', '1') : 0;
  // MP4 names a track by its handler, which players show; Matroska has a title.
  if (!info.title.empty()) av_dict_set(&pStream->metadata, bMp4Family ? "handler_name" : "title", info.title.c_str(), 0);
  m_streams[pStream->index] = info;
  return pStream->index;
}

bool Muxer::OpenOutput(std::string* pError) {
  if (!m_pContext) return false;
  if (m_pContext->pb || (m_pContext->oformat->flags & AVFMT_NOFILE)) return true;
  int nIo = 0;
  if (IsMp4Family(m_settings.container) && m_settings.mode == MuxMode::CrashSafe && m_url.rfind("file:", 0) == 0) {
    m_pFile = std::make_unique<FragmentFile>(m_settings.writeObserver);
    nIo = m_pFile->Open(m_url.substr(5), &m_pContext->pb);
    if (nIo >= 0) m_pContext->flags |= AVFMT_FLAG_CUSTOM_IO;
  } else {
    AVDictionary* pIoOptions = nullptr;
    if (m_nIoTimeout > 0) av_dict_set(&pIoOptions, "rw_timeout", std::to_string(m_nIoTimeout).c_str(), 0);
    // SRT's live mode drops what is still unsent at the close.
    if (m_url.rfind("srt://", 0) == 0) av_dict_set(&pIoOptions, "linger", "2", 0);
    nIo = avio_open2(&m_pContext->pb, m_url.c_str(), AVIO_FLAG_WRITE, nullptr, &pIoOptions);
    av_dict_free(&pIoOptions);
  }
  if (nIo < 0) {
    *pError = ErrorText(nIo);
    m_nLastError = nIo;
    return false;
  }
  return true;
}

bool Muxer::WriteHeader(std::string* pError) {
  if (!OpenOutput(pError)) return false;
  const int n = avformat_write_header(m_pContext, nullptr);
  if (n < 0) {
    *pError = "cannot write the file's header: " + ErrorText(n);
    m_nLastError = n;
    return false;
  }
  m_bHeaderWritten = true;
  if (!m_pContext->pb) return true;
  avio_flush(m_pContext->pb);
  if (m_pContext->pb->error < 0) {
    m_nLastError = m_pContext->pb->error;
    *pError = ErrorText(m_nLastError);
    return false;
  }
  m_nGoodBytes = avio_tell(m_pContext->pb);
  return true;
}

bool Muxer::Write(AVPacket* pPacket, int nStream) {
  if (!m_bHeaderWritten || m_nLastError < 0) return false;
  const StreamInfo& info = m_streams[nStream];
  AVStream* pStream = m_pContext->streams[nStream];
  pPacket->stream_index = nStream;
  // Encoders leave a picture's duration open; without it the last picture
  // falls outside the index's edit list.
  if (pPacket->duration == 0 && info.IsVideo()) pPacket->duration = 1;
  av_packet_rescale_ts(pPacket, AVRational{info.timeBaseNum, info.timeBaseDen}, pStream->time_base);
  int n = av_interleaved_write_frame(m_pContext, pPacket);
  if (n >= 0 && m_pContext->pb && m_pContext->pb->error < 0) n = m_pContext->pb->error;
  if (n < 0) {
    m_nLastError = n;
    return false;
  }
  if (m_pContext->pb) m_nGoodBytes = avio_tell(m_pContext->pb);
  return true;
}

bool Muxer::Finish(std::string* pError) {
  if (!m_pContext) return true;
  // After a failed write the trailer would only add to a broken end.
  if (m_bHeaderWritten && m_nLastError >= 0) {
    const int n = av_write_trailer(m_pContext);
    if (n < 0 || (m_pContext->pb && m_pContext->pb->error < 0)) {
      m_nLastError = n < 0 ? n : m_pContext->pb->error;
    } else if (m_pContext->pb) {
      avio_flush(m_pContext->pb);
      m_nGoodBytes = avio_tell(m_pContext->pb);
    }
  }
  if (const int n = CloseOutput(); n < 0 && m_nLastError >= 0) m_nLastError = n;
  Free();
  if (m_nLastError < 0) *pError = ErrorText(m_nLastError);
  return m_nLastError >= 0;
}

namespace {

// A file read through FFmpeg up to a limit: the cut-off end of a fragmented
// MP4 (a partial moof) would make the reader refuse the whole file.
struct LimitedInput {
  int fd = -1;
  int64_t limit = 0;
  int64_t pos = 0;
  AVIOContext* pIo = nullptr;

  ~LimitedInput() {
    if (pIo) av_freep(&pIo->buffer);
    avio_context_free(&pIo);
    if (fd >= 0) close(fd);
  }
  static int Read(void* opaque, uint8_t* pBuf, int nSize) {
    auto* self = static_cast<LimitedInput*>(opaque);
    const int64_t n = std::min<int64_t>(nSize, self->limit - self->pos);
    if (n <= 0) return AVERROR_EOF;
    const ssize_t got = pread(self->fd, pBuf, static_cast<size_t>(n), self->pos);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    self->pos += got;
    return static_cast<int>(got);
  }
  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<LimitedInput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return self->limit;
      case SEEK_SET: break;
      case SEEK_CUR: offset += self->pos; break;
      case SEEK_END: offset += self->limit; break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->pos = offset;
    return offset;
  }
};

// Opens src for reading, up to where it is whole.
int OpenInput(const std::string& src, Container container, LimitedInput* pInput, InputCloser* pCloser) {
  pInput->fd = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (pInput->fd < 0) return AVERROR(errno);
  FileLayout layout;
  if (!ReadFileLayout(pInput->fd, container, &layout)) return AVERROR(errno);
  pInput->limit = layout.wholeEnd;
  constexpr int kBuffer = 64 * 1024;
  auto* pBuffer = static_cast<uint8_t*>(av_malloc(kBuffer));
  if (pBuffer) pInput->pIo = avio_alloc_context(pBuffer, kBuffer, 0, pInput, &LimitedInput::Read, nullptr, &LimitedInput::Seek);
  if (!pInput->pIo) {
    av_free(pBuffer);
    return AVERROR(ENOMEM);
  }
  pCloser->p = avformat_alloc_context();
  if (!pCloser->p) return AVERROR(ENOMEM);
  pCloser->p->pb = pInput->pIo;
  pCloser->p->flags |= AVFMT_FLAG_CUSTOM_IO;
  return avformat_open_input(&pCloser->p, ("file:" + src).c_str(), nullptr, nullptr);
}

// Whether the container can hold a copy of the stream.
bool Holds(const AVOutputFormat* pFormat, const AVCodecParameters* par) {
  // Matroska keeps attachments (fonts, covers) by their own element.
  if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) return std::strcmp(pFormat->name, "matroska") == 0;
  if (par->codec_type == AVMEDIA_TYPE_UNKNOWN || par->codec_id == AV_CODEC_ID_NONE) return false;
  return avformat_query_codec(pFormat, par->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

// Times beyond this (in microseconds, about 8.9 years) are damage, not a recording.
constexpr int64_t kLongestTime = int64_t{1} << 48;

}  // namespace

bool Remux(const std::string& src, const std::string& dst, Container container, RemuxStats* pStats,
           std::string* pError, const RemuxOptions& options) {
  RemuxStats stats;
  LimitedInput input;
  InputCloser in;
  int n = OpenInput(src, container, &input, &in);
  if (n < 0) {
    *pError = "cannot read '" + src + "': " + ErrorText(n);
    return false;
  }
  // Some demuxers leave a picture format open (VP9 in MP4) that the muxer
  // needs for its codec box; a few decoded frames tell it, for every stream
  // at once.
  int nVideo = -1;
  bool bFormatOpen = false;
  for (unsigned i = 0; i < in.p->nb_streams; ++i) {
    const AVCodecParameters* par = in.p->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (nVideo < 0) nVideo = static_cast<int>(i);
    bFormatOpen = bFormatOpen || par->format < 0;
  }
  if (bFormatOpen) avformat_find_stream_info(in.p, nullptr);
  OutputCloser out;
  avformat_alloc_output_context2(&out.p, nullptr, MuxerName(container), ("file:" + dst).c_str());
  if (!out.p) {
    *pError = std::string("cannot set up the ") + MuxerName(container) + " muxer";
    return false;
  }
  // Every stream, tag and chapter goes across; a stream the container can't
  // take refuses the file rather than losing it.
  std::vector<int> map(in.p->nb_streams, -1);
  std::vector<int64_t> lastDts(in.p->nb_streams, AV_NOPTS_VALUE);
  std::vector<uint64_t> readPackets(in.p->nb_streams, 0), keptPackets(in.p->nb_streams, 0);
  for (unsigned i = 0; i < in.p->nb_streams; ++i) {
    const AVStream* pIn = in.p->streams[i];
    const AVCodecParameters* par = pIn->codecpar;
    if (!Holds(out.p->oformat, par)) {
      const char* type = av_get_media_type_string(par->codec_type);
      *pError = "cannot repair '" + src + "' without losing its stream " + std::to_string(i) + " (" +
                (type ? type : "unknown") + " " + avcodec_get_name(par->codec_id) + "), which " +
                MuxerName(container) + " cannot hold; the file is left as it was";
      return false;
    }
    AVStream* pOut = avformat_new_stream(out.p, nullptr);
    if (!pOut || avcodec_parameters_copy(pOut->codecpar, par) < 0 ||
        av_dict_copy(&pOut->metadata, pIn->metadata, 0) < 0) {
      *pError = "no memory";
      return false;
    }
    pOut->codecpar->codec_tag = 0;  // the tags of one container mean nothing in another
    pOut->time_base = pIn->time_base;
    pOut->disposition = pIn->disposition;
    pOut->avg_frame_rate = pIn->avg_frame_rate;
    pOut->sample_aspect_ratio = pIn->sample_aspect_ratio;
    // Track names stay.
    for (const char* key : {"title", "handler_name"})
      if (const AVDictionaryEntry* pName = av_dict_get(pIn->metadata, key, nullptr, 0))
        av_dict_set(&pOut->metadata, key, pName->value, 0);
    map[i] = pOut->index;
  }
  if (out.p->nb_streams == 0) {
    *pError = "'" + src + "' holds no audio or video";
    return false;
  }
  if (av_dict_copy(&out.p->metadata, in.p->metadata, 0) < 0) {
    *pError = "no memory";
    return false;
  }
  for (unsigned i = 0; i < in.p->nb_chapters; ++i) {
    const AVChapter* pIn = in.p->chapters[i];
    auto** pList = static_cast<AVChapter**>(av_realloc_array(out.p->chapters, out.p->nb_chapters + 1, sizeof(AVChapter*)));
    if (!pList) break;
    out.p->chapters = pList;
    auto* pChapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (!pChapter) break;
    pChapter->id = pIn->id;
    pChapter->time_base = pIn->time_base;
    pChapter->start = pIn->start;
    pChapter->end = pIn->end;
    av_dict_copy(&pChapter->metadata, pIn->metadata, 0);
    pList[out.p->nb_chapters++] = pChapter;
  }
  n = avio_open(&out.p->pb, ("file:" + dst).c_str(), AVIO_FLAG_WRITE);
  if (n < 0) {
    *pError = "cannot write '" + dst + "': " + ErrorText(n);
    return false;
  }
  AVDictionary* pOptions = nullptr;
  if (IsMp4Family(container)) av_dict_set(&pOptions, "movflags", "faststart", 0);
  n = avformat_write_header(out.p, &pOptions);
  av_dict_free(&pOptions);
  if (n < 0) {
    *pError = "cannot write '" + dst + "': " + ErrorText(n);
    return false;
  }
  AVPacket* pPacket = av_packet_alloc();
  if (!pPacket) {
    *pError = "no memory";
    return false;
  }
  // A fragmented file starts its video at the encoder's reordering delay, and
  // the audio is moved along with it. An ordinary MP4 starts at zero and says
  // what comes before in its edit list: everything moves back by the first
  // picture's time, and what comes before the first picture waits for it.
  int64_t nShift = 0;  // AV_TIME_BASE units
  bool bShiftKnown = !IsMp4Family(container) || nVideo < 0 || options.bKeepTimes;
  std::vector<AVPacket*> waiting;
  bool bOk = true;
  // The last packet of a stream with a known end waits to learn it is the last.
  std::vector<AVPacket*> last(in.p->nb_streams, nullptr);
  auto endOf = [&](int nIn) -> int64_t {
    return nIn < static_cast<int>(options.streamEnds.size()) ? options.streamEnds[nIn] : -1;
  };
  auto emit = [&](AVPacket* p, int nIn) {
    AVStream* pOut = out.p->streams[p->stream_index];
    const double end = static_cast<double>(p->pts + p->duration) * av_q2d(pOut->time_base);
    if (p->pts != AV_NOPTS_VALUE && end > stats.seconds) stats.seconds = end;
    ++stats.packets;
    ++keptPackets[nIn];
    if (options.onPacket) options.onPacket();
    n = av_interleaved_write_frame(out.p, p);
    if (n < 0) {
      *pError = "cannot write '" + dst + "': " + ErrorText(n);
      bOk = false;
    }
  };
  auto copy = [&](AVPacket* p) {
    const int nIn = p->stream_index;
    AVStream* pOut = out.p->streams[map[nIn]];
    av_packet_rescale_ts(p, in.p->streams[nIn]->time_base, pOut->time_base);
    const int64_t nOffset = av_rescale_q(nShift, AV_TIME_BASE_Q, pOut->time_base);
    if (p->pts != AV_NOPTS_VALUE) p->pts -= nOffset;
    if (p->dts != AV_NOPTS_VALUE) p->dts -= nOffset;
    p->stream_index = pOut->index;
    p->pos = -1;
    if (endOf(nIn) < 0) {
      emit(p, nIn);
      return;
    }
    if (last[nIn]) {
      emit(last[nIn], nIn);
      av_packet_free(&last[nIn]);
    }
    last[nIn] = av_packet_clone(p);
  };
  auto flushLast = [&]() {
    for (unsigned i = 0; i < last.size(); ++i) {
      AVPacket* p = last[i];
      if (!p) continue;
      const AVRational tb = out.p->streams[p->stream_index]->time_base;
      const int64_t nEnd = av_rescale_q(endOf(static_cast<int>(i)) - nShift, AV_TIME_BASE_Q, tb);
      // The last decoded picture need not be the last shown: decoded at its
      // presentation time it ends the media and the presentation together.
      if (p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->pts > p->dts) p->dts = p->pts;
      const int64_t nFrom = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
      if (nFrom != AV_NOPTS_VALUE && nEnd > nFrom) p->duration = nEnd - nFrom;
      if (bOk) emit(p, static_cast<int>(i));
      av_packet_free(&last[i]);
    }
  };
  auto flushWaiting = [&]() {
    for (AVPacket* p : waiting) {
      if (bOk) copy(p);
      av_packet_free(&p);
    }
    waiting.clear();
  };
  // Times a player could use: within reach, and each stream's in order. Any
  // other packet is damage (a crafted or broken fragment time) and left out.
  auto usable = [&](const AVPacket* p) {
    const AVRational tb = in.p->streams[p->stream_index]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return false;
    const int64_t limit = av_rescale_q(kLongestTime, AV_TIME_BASE_Q, tb);
    auto inReach = [&](int64_t t) { return t == AV_NOPTS_VALUE || (t >= -limit && t <= limit); };
    if (!inReach(p->pts) || !inReach(p->dts) || p->duration < 0 || p->duration > limit) return false;
    int64_t& last = lastDts[p->stream_index];
    if (p->dts != AV_NOPTS_VALUE) {
      if (last != AV_NOPTS_VALUE && (p->dts < last || (p->dts == last && IsMp4Family(container)))) return false;
      last = p->dts;
    }
    return true;
  };
  // A read error is where a killed recording ends: everything whole before it is kept.
  while (bOk && av_read_frame(in.p, pPacket) >= 0) {
    const int nIn = pPacket->stream_index;
    const bool bOurs = nIn >= 0 && nIn < static_cast<int>(map.size()) && map[nIn] >= 0;
    if (bOurs) ++readPackets[nIn];
    if (bOurs && !(pPacket->flags & AV_PKT_FLAG_CORRUPT) && usable(pPacket)) {
      if (!bShiftKnown && nIn == nVideo && pPacket->pts != AV_NOPTS_VALUE) {
        nShift = av_rescale_q(pPacket->pts, in.p->streams[nIn]->time_base, AV_TIME_BASE_Q);
        bShiftKnown = true;
        flushWaiting();
      }
      if (bShiftKnown) {
        copy(pPacket);
      } else {
        AVPacket* pKept = av_packet_clone(pPacket);
        if (pKept) waiting.push_back(pKept);
      }
    }
    av_packet_unref(pPacket);
  }
  flushWaiting();
  flushLast();
  av_packet_free(&pPacket);
  if (bOk && stats.packets == 0 && options.bNeedPackets) {
    *pError = "'" + src + "' holds no whole packet: there is nothing to keep";
    bOk = false;
  }
  for (unsigned i = 0; bOk && i < in.p->nb_streams; ++i) {
    if (readPackets[i] == 0 || keptPackets[i] > 0) continue;
    const char* type = av_get_media_type_string(in.p->streams[i]->codecpar->codec_type);
    *pError = "cannot repair '" + src + "': no packet of its stream " + std::to_string(i) + " (" +
              (type ? type : "unknown") + ") is whole with a usable time; the file is left as it was";
    bOk = false;
  }
  if (bOk) {
    n = av_write_trailer(out.p);
    if (n < 0 || out.p->pb->error < 0) {
      *pError = "cannot finish '" + dst + "': " + ErrorText(n < 0 ? n : out.p->pb->error);
      bOk = false;
    }
  }
  if (out.p->pb) {
    n = avio_closep(&out.p->pb);
    if (n < 0 && bOk) {
      *pError = "cannot finish '" + dst + "': " + ErrorText(n);
      bOk = false;
    }
  }
  if (pStats) *pStats = stats;
  return bOk;
}

bool RemuxInPlace(const std::string& path, Container container, RemuxStats* pStats, std::string* pError,
                  const RemuxOptions& options) {
  // A symbolic link stays: its target is what is rewritten.
  char* pReal = realpath(path.c_str(), nullptr);
  const std::string target = pReal ? pReal : path;
  std::free(pReal);
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) {
    *pError = errno == ENOENT ? "'" + path + "' does not exist" : "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *pError = "'" + path + "' is not a regular file";
    return false;
  }
  RemoveRemuxLeftovers(target);
  std::string temp = target + kRemuxTemporary + "XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *pError = "cannot write beside '" + path + "': " + std::strerror(errno);
    return false;
  }
  fchmod(fd, st.st_mode & 07777);
  close(fd);
  if (!Remux(path, temp, container, pStats, pError, options)) {
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    *pError = "cannot replace '" + path + "': " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void RemoveRemuxLeftovers(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kRemuxTemporary;
  DIR* pDir = opendir(dir.c_str());
  if (!pDir) return;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string name = pEntry->d_name;
    // mkstemp's six letters and digits, nothing else: no other file is taken for one.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; }))
      continue;
    if (fstatat(dirfd(pDir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      unlinkat(dirfd(pDir), name.c_str(), 0);
  }
  closedir(pDir);
}

bool HoldsWholePacket(const std::string& path, Container container) {
  LimitedInput input;
  InputCloser in;
  if (OpenInput(path, container, &input, &in) < 0) return false;
  AVPacket* pPacket = av_packet_alloc();
  bool bFound = false;
  while (pPacket && !bFound && av_read_frame(in.p, pPacket) >= 0) {
    bFound = !(pPacket->flags & AV_PKT_FLAG_CORRUPT) && pPacket->size > 0;
    av_packet_unref(pPacket);
  }
  av_packet_free(&pPacket);
  return bFound;
}

bool ProbeContainer(const std::string& path, Container* pContainer, std::string* pError) {
  // By the first bytes alone: the demuxer itself would refuse a file cut
  // inside a fragment, which is what repair is for.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *pError = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> head(4096 + AVPROBE_PADDING_SIZE, 0);
  const ssize_t got = read(fd, head.data(), 4096);
  close(fd);
  if (got < 0) {
    *pError = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  AVProbeData probe{};
  probe.filename = "";
  probe.buf = head.data();
  probe.buf_size = static_cast<int>(got);
  const AVInputFormat* pFormat = av_probe_input_format(&probe, 1);
  const std::string name = pFormat ? pFormat->name : "";
  if (name.find("mp4") != std::string::npos) {
    *pContainer = Container::Mp4;
  } else if (name.find("matroska") != std::string::npos) {
    *pContainer = Container::Matroska;
  } else {
    *pError = "'" + path + "' is neither MP4 nor Matroska";
    return false;
  }
  return true;
}

}  // namespace media
