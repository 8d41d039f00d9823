#include "media/Muxer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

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

struct OutputCloser {
  AVFormatContext* p = nullptr;
  ~OutputCloser() {
    if (!p) return;
    if (p->pb && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};

}  // namespace

Muxer::~Muxer() { Free(); }

void Muxer::Free() {
  if (m_pContext) {
    if (m_pContext->pb && !(m_pContext->oformat->flags & AVFMT_NOFILE)) avio_closep(&m_pContext->pb);
    avformat_free_context(m_pContext);
  }
  m_pContext = nullptr;
  m_bHeaderWritten = false;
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

int Muxer::AddStream(const AVCodecContext* pEncoder) {
  if (!m_pContext || m_pContext->nb_streams >= sizeof(m_pEncoders) / sizeof(m_pEncoders[0])) return -1;
  AVStream* pStream = avformat_new_stream(m_pContext, nullptr);
  if (!pStream || avcodec_parameters_from_context(pStream->codecpar, pEncoder) < 0) return -1;
  pStream->time_base = pEncoder->time_base;
  // Apple's players take H.265 in MP4 only under this tag.
  if (pEncoder->codec_id == AV_CODEC_ID_HEVC && std::strcmp(m_pContext->oformat->name, "matroska") != 0)
    pStream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
  m_pEncoders[pStream->index] = pEncoder;
  return pStream->index;
}

bool Muxer::OpenOutput(std::string* pError) {
  if (!m_pContext) return false;
  if (m_pContext->pb || (m_pContext->oformat->flags & AVFMT_NOFILE)) return true;
  const int nIo = avio_open(&m_pContext->pb, m_url.c_str(), AVIO_FLAG_WRITE);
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
  const AVCodecContext* pEncoder = m_pEncoders[nStream];
  AVStream* pStream = m_pContext->streams[nStream];
  pPacket->stream_index = nStream;
  // Encoders leave a picture's duration open; without it the last picture
  // falls outside the index's edit list.
  if (pPacket->duration == 0 && pEncoder->codec_type == AVMEDIA_TYPE_VIDEO) pPacket->duration = 1;
  av_packet_rescale_ts(pPacket, pEncoder->time_base, pStream->time_base);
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
  if (m_pContext->pb && !(m_pContext->oformat->flags & AVFMT_NOFILE)) {
    const int n = avio_closep(&m_pContext->pb);
    if (n < 0 && m_nLastError >= 0) m_nLastError = n;
  }
  Free();
  if (m_nLastError < 0) *pError = ErrorText(m_nLastError);
  return m_nLastError >= 0;
}

bool Remux(const std::string& src, const std::string& dst, Container container, RemuxStats* pStats,
           std::string* pError, const RemuxOptions& options) {
  RemuxStats stats;
  InputCloser in;
  int n = avformat_open_input(&in.p, ("file:" + src).c_str(), nullptr, nullptr);
  if (n < 0) {
    *pError = "cannot read '" + src + "': " + ErrorText(n);
    return false;
  }
  // Some demuxers leave a picture format open (VP9 in MP4) that the muxer
  // needs for its codec box; a few decoded frames tell it.
  int nVideo = -1;
  for (unsigned i = 0; i < in.p->nb_streams; ++i) {
    const AVCodecParameters* par = in.p->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (nVideo < 0) nVideo = static_cast<int>(i);
    if (par->format < 0) avformat_find_stream_info(in.p, nullptr);
  }
  OutputCloser out;
  avformat_alloc_output_context2(&out.p, nullptr, MuxerName(container), ("file:" + dst).c_str());
  if (!out.p) {
    *pError = std::string("cannot set up the ") + MuxerName(container) + " muxer";
    return false;
  }
  std::vector<int> map(in.p->nb_streams, -1);
  for (unsigned i = 0; i < in.p->nb_streams; ++i) {
    const AVCodecParameters* par = in.p->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    AVStream* pOut = avformat_new_stream(out.p, nullptr);
    if (!pOut || avcodec_parameters_copy(pOut->codecpar, par) < 0) {
      *pError = "no memory";
      return false;
    }
    pOut->time_base = in.p->streams[i]->time_base;
    map[i] = pOut->index;
  }
  if (out.p->nb_streams == 0) {
    *pError = "'" + src + "' holds no audio or video";
    return false;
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
  auto emit = [&](AVPacket* p) {
    AVStream* pOut = out.p->streams[p->stream_index];
    const double end = static_cast<double>(p->pts + p->duration) * av_q2d(pOut->time_base);
    if (p->pts != AV_NOPTS_VALUE && end > stats.seconds) stats.seconds = end;
    ++stats.packets;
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
      emit(p);
      return;
    }
    if (last[nIn]) {
      emit(last[nIn]);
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
      if (bOk) emit(p);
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
  // A read error is where a killed recording ends: everything whole before it is kept.
  while (bOk && av_read_frame(in.p, pPacket) >= 0) {
    const int nIn = pPacket->stream_index;
    const bool bWhole = !(pPacket->flags & AV_PKT_FLAG_CORRUPT);
    if (nIn < static_cast<int>(map.size()) && map[nIn] >= 0 && bWhole) {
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
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *pError = errno == ENOENT ? "'" + path + "' does not exist" : "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *pError = "'" + path + "' is not a regular file";
    return false;
  }
  std::string temp = path + ".XXXXXX";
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
  if (rename(temp.c_str(), path.c_str()) != 0) {
    *pError = "cannot replace '" + path + "': " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool ProbeContainer(const std::string& path, Container* pContainer, std::string* pError) {
  InputCloser in;
  const int n = avformat_open_input(&in.p, ("file:" + path).c_str(), nullptr, nullptr);
  if (n < 0) {
    *pError = "cannot read '" + path + "': " + ErrorText(n);
    return false;
  }
  const std::string name = in.p->iformat->name;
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
