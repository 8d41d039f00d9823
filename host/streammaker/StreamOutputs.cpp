/*
 * Carries encoded packets to split files, an in-memory replay ring and live servers, with a worker
 * thread for slow file jobs. SegmentWriter, ReplayRing and LiveStream each clone the packets they
 * are given, so the caller keeps its own, and compare tracks in microseconds because time bases
 * differ. SegmentWriter needs Start before Write and Finish at the end, and leaves the remuxing of
 * closed MP4 pieces to OutputJobs. ReplayRing::Snapshot yields packets and a start time in the
 * form WriteOrdinaryFile takes. LiveStream sends from its own thread after Connect. SegmentWriter
 * and ReplayRing take no lock around their packets, so calls on one object must not overlap.
 */
#include "host/streammaker/StreamOutputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "media/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
}

namespace host {

namespace {

bool IsMp4Family(media::Container c) { return c == media::Container::Mp4 || c == media::Container::Mov; }

// Converts stream ticks to microseconds: 96000 ticks of 1/48000 s become 2000000.
int64_t ToUs(int64_t ts, const media::StreamInfo& info) {
  return av_rescale_q(ts, AVRational{info.timeBaseNum, info.timeBaseDen}, AV_TIME_BASE_Q);
}

// Moves a packet's times back by usShift.
void Shift(AVPacket* p, const media::StreamInfo& info, int64_t usShift) {
  // The shift is converted to the stream's own ticks first: 2 s are 96000 at 1/48000. Unset times
  // are skipped below, because subtracting from the marker would make it look like a real time.
  const int64_t n = av_rescale_q(usShift, AV_TIME_BASE_Q, AVRational{info.timeBaseNum, info.timeBaseDen});
  if (p->pts != AV_NOPTS_VALUE) p->pts -= n;
  if (p->dts != AV_NOPTS_VALUE) p->dts -= n;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string ExistsLine(const std::string& path) { return "'" + path + "' exists: -y (--overwrite) replaces it"; }

// Returns the first video stream, or -1 for a recording of sound alone; callers use that -1 to
// choose their rules for cutting without key frames.
int FindVideo(const std::vector<media::StreamInfo>& streams) {
  for (size_t i = 0; i < streams.size(); ++i)
    if (streams[i].IsVideo()) return static_cast<int>(i);
  return -1;
}

bool IsKey(const AVPacket* p) { return (p->flags & AV_PKT_FLAG_KEY) != 0; }

}  // namespace

// Makes a URL fit for messages by putting *** in place of the password before the host, the part
// of an RTMP path after the application, and the values of the listed query parameters. Text
// without "://" comes back unchanged.
std::string MaskedUrl(const std::string& url) {
  std::string out = url;
  const size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  std::string name = out.substr(0, scheme);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t hostStart = scheme + 3;
  // Computed anew on each call, because masking the password changes the length of the string and
  // moves the end of the host part.
  auto hostEnd = [&] { return std::min(out.find_first_of("/?#", hostStart), out.size()); };
  const size_t end = hostEnd();
  // The last '@' before the path ends the login, so a password that holds '@' itself is masked
  // whole: "u:a@b@h" becomes "u:***@h".
  const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= hostStart) {
    const size_t colon = out.find(':', hostStart);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // RTMP's stream key is the path after the application, with whatever
  // query rides on it; the host and the application still say which service.
  if (name.rfind("rtmp", 0) == 0) {
    const size_t stop = hostEnd();
    if (stop == out.size()) return out;
    if (out[stop] != '/') return out.substr(0, stop + 1) + "***";
    const size_t app = std::min(out.find_first_of("/?#", stop + 1), out.size());
    return app + 1 < out.size() ? out.substr(0, app + 1) + "***" : out;
  }
  // A secret parameter's value runs to the next '&': SRT's stream id itself
  // holds '#', ',' and '='.
  static const char* const kSecrets[] = {"passphrase", "password", "pass", "pwd", "streamid",
                                         "key",        "token",    "secret", "auth"};
  for (size_t pos = out.find('?', hostStart); pos != std::string::npos; pos = out.find('&', pos + 1)) {
    const size_t next = std::min(out.find('&', pos + 1), out.size());
    // The first '=' ends the name, so later ones stay part of the value: "streamid=a=b&x=1"
    // becomes "streamid=***&x=1". A parameter with no '=' before the next '&' has no value and is
    // passed over.
    const size_t eq = out.find('=', pos + 1);
    if (eq == std::string::npos || eq > next) continue;
    std::string param = out.substr(pos + 1, eq - pos - 1);
    std::transform(param.begin(), param.end(), param.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::none_of(std::begin(kSecrets), std::end(kSecrets), [&](const char* k) { return param == k; })) continue;
    out.replace(eq + 1, next - eq - 1, "***");
  }
  return out;
}

// ---------------------------------------------------------------- jobs

OutputJobs::OutputJobs() : m_thread([this] { Run(); }) {}

// Jobs already queued still run: Run leaves its loop only when the queue is empty, so the join may
// take as long as they do.
OutputJobs::~OutputJobs() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void OutputJobs::Add(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
  }
  // Run and Wait sleep on the same condition variable, so waking just one thread could pick a
  // waiter that has nothing to do.
  m_cv.notify_all();
}

// Returns when the queue is empty and no job is running. A job must not call this, as it would
// wait for its own end.
void OutputJobs::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_jobs.empty() && !m_bBusy; });
}

size_t OutputJobs::Pending() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_jobs.size() + (m_bBusy ? 1 : 0);
}

void OutputJobs::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [this] { return m_bStop || !m_jobs.empty(); });
    if (m_jobs.empty()) return;  // stopping with nothing left
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    m_bBusy = true;
    // The job runs without the lock, so Add and Pending do not block behind a long file operation.
    // m_bBusy stands for the job meanwhile, since it has already left the queue.
    lock.unlock();
    job();
    lock.lock();
    m_bBusy = false;
    m_cv.notify_all();
  }
}

void FreePackets(std::vector<HeldPacket>* pPackets) {
  for (HeldPacket& h : *pPackets) av_packet_free(&h.pPacket);
  pPackets->clear();
}

// Writes the packets to a ".part" file beside the target and renames it only after the muxer has
// finished, so a failure never leaves half a file under the final name. The packets are shifted so
// that startUs becomes zero, and they are freed and the list emptied whatever the outcome. A file
// already at the path is replaced by the rename without a question.
bool WriteOrdinaryFile(const std::string& path, media::Container container,
                       const std::vector<media::StreamInfo>& streams, std::vector<HeldPacket>* pPackets,
                       int64_t startUs, double* pSeconds, std::string* pError) {
  const std::string temp = path + ".part";
  media::Muxer muxer;
  media::MuxSettings mux;
  mux.container = container;
  mux.mode = media::MuxMode::Ordinary;
  bool bOk = muxer.Open("file:" + temp, mux, pError);
  // Packets carry their stream's index, so the muxer has to number the tracks exactly as the list
  // does. The "file:" prefix above keeps a name with a colon from being read as a protocol.
  for (size_t i = 0; bOk && i < streams.size(); ++i) bOk = muxer.AddStream(streams[i]) == static_cast<int>(i);
  if (bOk && !muxer.WriteHeader(pError)) bOk = false;
  double seconds = 0.0;
  for (HeldPacket& h : *pPackets) {
    const media::StreamInfo& info = streams[static_cast<size_t>(h.nStream)];
    // Sound from before the first key frame has no picture to go with.
    if (!bOk || ToUs(h.pPacket->pts, info) < startUs) continue;
    Shift(h.pPacket, info, startUs);
    // The length is the latest end of any packet written, after the shift: a last packet at 9.96 s
    // lasting 0.04 s gives 10 s.
    seconds = std::max(seconds, static_cast<double>(ToUs(h.pPacket->pts + h.pPacket->duration, info)) / 1e6);
    if (!muxer.Write(h.pPacket, h.nStream)) {
      *pError = media::ErrorText(muxer.LastError());
      bOk = false;
    }
  }
  FreePackets(pPackets);
  std::string finishError;
  // Finish is called even after an error, but its own message is used only if nothing failed
  // earlier, so the first cause is the one reported.
  if (!muxer.Finish(&finishError) && bOk) {
    *pError = finishError;
    bOk = false;
  }
  if (bOk && rename(temp.c_str(), path.c_str()) != 0) {
    *pError = std::strerror(errno);
    bOk = false;
  }
  if (!bOk) {
    unlink(temp.c_str());
    *pError = "cannot write '" + path + "': " + *pError;
  }
  if (pSeconds) *pSeconds = seconds;
  return bOk;
}

// ---------------------------------------------------------------- segments

SegmentWriter::SegmentWriter(std::vector<media::StreamInfo> streams, Settings settings, OutputJobs* pJobs)
    : m_streams(std::move(streams)), m_settings(std::move(settings)), m_pJobs(pJobs),
      m_nVideo(FindVideo(m_streams)), m_crossed(m_streams.size(), false) {}

SegmentWriter::~SegmentWriter() {
  for (HeldPacket& h : m_held) av_packet_free(&h.pPacket);
}

// Puts the number before the extension: "clips/a.mp4" with 3 gives "clips/a-003.mp4". A dot in a
// directory name, or one right after the last slash, starts no extension, and the number then goes
// at the end. Numbers above 999 simply grow longer.
std::string SegmentWriter::NameOf(const std::string& path, int index) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool bExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  char number[16];
  std::snprintf(number, sizeof number, "-%03d", index);
  return bExt ? path.substr(0, dot) + number + path.substr(dot) : path + number;
}

int64_t SegmentWriter::Us(int64_t ts, int nStream) const { return ToUs(ts, m_streams[static_cast<size_t>(nStream)]); }

bool SegmentWriter::Start(std::string* pError) {
  // Without a time limit the next cut lies at INT64_MAX, which no packet time reaches.
  m_nNextCutUs = m_settings.seconds > 0 ? static_cast<int64_t>(m_settings.seconds * 1e6) : INT64_MAX;
  return Open(0, &m_current, pError);
}

// Opens the next numbered piece with its zero at startUs. The number advances only on success, and
// on failure the piece is left without a muxer, which the other methods read as not open.
bool SegmentWriter::Open(int64_t startUs, Piece* pPiece, std::string* pError) {
  pPiece->path = NameOf(m_settings.path, m_nNext);
  pPiece->startUs = startUs;
  if (!m_settings.bOverwrite && Exists(pPiece->path)) {
    *pError = ExistsLine(pPiece->path);
    return false;
  }
  pPiece->pMuxer = std::make_unique<media::Muxer>();
  std::string error;
  media::MuxSettings mux;
  mux.container = m_settings.container;
  mux.mode = media::MuxMode::CrashSafe;
  mux.pieceMilliseconds = m_settings.pieceMilliseconds;
  bool bOk = pPiece->pMuxer->Open("file:" + pPiece->path, mux, &error);
  for (size_t i = 0; bOk && i < m_streams.size(); ++i)
    bOk = pPiece->pMuxer->AddStream(m_streams[i]) == static_cast<int>(i);
  if (bOk) bOk = pPiece->pMuxer->WriteHeader(&error);
  if (!bOk) {
    *pError = "cannot write '" + pPiece->path + "': " + (error.empty() ? std::string("no memory") : error);
    pPiece->pMuxer.reset();
    return false;
  }
  ++m_nNext;
  return true;
}

// Answers true once per piece, when a limit is reached; m_bKeyAsked then keeps it quiet until the
// cut is made. The cut itself waits in Write for the key frame, since a piece has to begin with
// one to be playable by itself.
bool SegmentWriter::WantsKeyAt(int64_t usTime) {
  if (m_bKeyAsked || !m_current.pMuxer) return false;
  const bool bDue = (m_settings.seconds > 0 && usTime >= m_nNextCutUs) ||
                    (m_settings.bytes > 0 && m_current.pMuxer->GoodBytes() >= m_settings.bytes);
  m_bKeyAsked = bDue;
  return bDue;
}

// Takes ownership of the packet and frees it on success and failure alike, so callers must not
// touch it afterwards. The shift makes every piece start at zero.
bool SegmentWriter::Put(Piece& piece, AVPacket* pPacket, int nStream, std::string* pError) {
  Shift(pPacket, m_streams[static_cast<size_t>(nStream)], piece.startUs);
  const bool bOk = piece.pMuxer->Write(pPacket, nStream);
  av_packet_free(&pPacket);
  if (!bOk) *pError = "cannot write '" + piece.path + "': " + media::ErrorText(piece.pMuxer->LastError());
  return bOk;
}

bool SegmentWriter::Route(AVPacket* pPacket, int nStream, std::string* pError) {
  // Sound belongs to the piece its time falls into: the one before the cut
  // stays open until every track has passed it.
  if (m_previous.pMuxer && Us(pPacket->pts, nStream) < m_current.startUs)
    return Put(m_previous, pPacket, nStream, pError);
  // This track has now reached the current piece. When all tracks have, nothing more is due for
  // the previous one and it can be closed; otherwise it stays open until the next cut or Finish.
  m_crossed[static_cast<size_t>(nStream)] = true;
  if (!Put(m_current, pPacket, nStream, pError)) return false;
  if (m_previous.pMuxer && std::all_of(m_crossed.begin(), m_crossed.end(), [](bool b) { return b; }))
    return Close(m_previous, pError);
  return true;
}

// Closing a piece that is not open succeeds, so the cut and Finish can call this without asking
// first.
bool SegmentWriter::Close(Piece& piece, std::string* pError) {
  if (!piece.pMuxer) return true;
  std::string error;
  const bool bOk = piece.pMuxer->Finish(&error);
  // The size is read after Finish, to include what that wrote, and before the muxer is destroyed.
  m_nClosedBytes += piece.pMuxer->GoodBytes();
  piece.pMuxer.reset();
  if (!bOk) {
    *pError = "cannot finish '" + piece.path + "': " + error;
    return false;
  }
  if (IsMp4Family(m_settings.container)) {
    // The fragments become an ordinary file away from the recording's
    // threads; if that fails the piece stays playable as it is.
    m_pJobs->Add([path = piece.path, container = m_settings.container, pMutex = m_pFailureMutex,
                  pFailure = m_pJobFailure] {
      std::string why;
      if (!media::RemuxInPlace(path, container, nullptr, &why)) {
        std::lock_guard<std::mutex> lock(*pMutex);
        if (pFailure->empty()) *pFailure = "cannot finish '" + path + "' (it stays playable as it is): " + why;
      }
    });
  }
  return true;
}

std::string SegmentWriter::JobFailure() {
  std::lock_guard<std::mutex> lock(*m_pFailureMutex);
  return *m_pJobFailure;
}

// Cuts are made at key frames and placed by picture time, while sound is sorted in around them. A
// piece that failed to open leaves no current muxer, and later calls then return false at once.
bool SegmentWriter::Write(const AVPacket* pIn, int nStream, std::string* pError) {
  if (!m_current.pMuxer) return false;
  AVPacket* pPacket = av_packet_clone(pIn);
  if (!pPacket) {
    *pError = "no memory";
    return false;
  }
  if (nStream != m_nVideo) {
    // Without pictures the pieces are cut by time on any sound packet.
    if (m_nVideo < 0) {
      const int64_t us = Us(pPacket->pts, nStream);
      // The comparison with the piece's start keeps a packet at that very time from cutting again
      // and leaving an empty piece.
      if (us > m_current.startUs && (us >= m_nNextCutUs || (m_settings.bytes > 0 && m_current.pMuxer->GoodBytes() >= m_settings.bytes))) {
        if (!Close(m_current, pError) || !Open(us, &m_current, pError)) {
          av_packet_free(&pPacket);
          return false;
        }
        m_nNextCutUs = m_settings.seconds > 0 ? us + static_cast<int64_t>(m_settings.seconds * 1e6) : INT64_MAX;
      }
      return Put(m_current, pPacket, nStream, pError);
    }
    // Sound waits until the pictures have passed its time, so that it goes
    // into the piece a cut there would put it in.
    if (Us(pPacket->pts, nStream) < m_nVideoDtsUs) return Route(pPacket, nStream, pError);
    m_held.push_back({pPacket, nStream});
    return true;
  }
  const int64_t pts = Us(pPacket->pts, nStream);
  const int64_t dts = pPacket->dts != AV_NOPTS_VALUE ? Us(pPacket->dts, nStream) : pts;
  if (IsKey(pPacket) && pts > m_current.startUs) {
    constexpr int64_t kToleranceUs = 1000;  // slot times rounded to microseconds
    // With a cut due at 10000000 us, a key frame at 9999500 still counts. Without the tolerance
    // rounding could put the cut off by a whole key frame interval.
    const bool bTime = m_settings.seconds > 0 && pts + kToleranceUs >= m_nNextCutUs;
    const bool bSize = m_settings.bytes > 0 && m_current.pMuxer->GoodBytes() >= m_settings.bytes;
    if (bTime || bSize) {
      // At most two pieces are open at once, so the one before the last cut has to go before the
      // current one takes its place.
      if (!Close(m_previous, pError)) {
        av_packet_free(&pPacket);
        return false;
      }
      m_previous = std::move(m_current);
      m_current = Piece();
      if (!Open(pts, &m_current, pError)) {
        av_packet_free(&pPacket);
        return false;
      }
      // The next limit counts from the actual cut, not from the planned one: with 10 s pieces and
      // a key frame at 10.4 s, the next cut is due at 20.4 s.
      m_nNextCutUs = m_settings.seconds > 0 ? pts + static_cast<int64_t>(m_settings.seconds * 1e6) : INT64_MAX;
      m_bKeyAsked = false;
      std::fill(m_crossed.begin(), m_crossed.end(), false);
      // The key frame at hand already puts the video track in the new piece, so only the sound
      // tracks remain to cross.
      m_crossed[static_cast<size_t>(m_nVideo)] = true;
    }
  }
  m_nVideoDtsUs = std::max(m_nVideoDtsUs, dts);
  if (!Put(m_current, pPacket, nStream, pError)) return false;
  // The decoding time has moved on, so sound held back can now be placed. The queue is emptied
  // from the front and stops at the first packet that is still too early to place.
  while (!m_held.empty() && Us(m_held.front().pPacket->pts, m_held.front().nStream) < m_nVideoDtsUs) {
    const HeldPacket h = m_held.front();
    m_held.pop_front();
    if (!Route(h.pPacket, h.nStream, pError)) return false;
  }
  return true;
}

// No further picture can cause a cut, so the held sound is routed without waiting. After a failure
// the rest is only freed, yet both pieces are still closed, and the first error is the one
// returned.
bool SegmentWriter::Finish(std::string* pError) {
  bool bOk = true;
  while (!m_held.empty()) {
    const HeldPacket h = m_held.front();
    m_held.pop_front();
    if (bOk)
      bOk = Route(h.pPacket, h.nStream, pError);
    else
      av_packet_free(const_cast<AVPacket**>(&h.pPacket));
  }
  std::string error;
  if (!Close(m_previous, &error) && bOk) *pError = error, bOk = false;
  if (!Close(m_current, &error) && bOk) *pError = error, bOk = false;
  return bOk;
}

// ---------------------------------------------------------------- replay

ReplayRing::ReplayRing(std::vector<media::StreamInfo> streams, double seconds)
    : m_streams(std::move(streams)), m_nKeepUs(static_cast<int64_t>(seconds * 1e6)), m_nVideo(FindVideo(m_streams)) {}

ReplayRing::~ReplayRing() {
  for (Piece& piece : m_pieces) FreePackets(&piece.packets);
  FreePackets(&m_lead);
}

int64_t ReplayRing::Us(int64_t ts, int nStream) const { return ToUs(ts, m_streams[static_cast<size_t>(nStream)]); }

// Keeps packets in pieces that each begin at a key frame, or about every second when there is no
// video, so that old material can be dropped in whole decodable units.
void ReplayRing::Add(const AVPacket* pIn, int nStream) {
  const int64_t us = Us(pIn->pts, nStream);
  const bool bStarts = m_nVideo >= 0 ? nStream == m_nVideo && IsKey(pIn)
                                     : m_pieces.empty() || us - m_pieces.back().startUs >= 1'000'000;
  if (bStarts) {
    Piece piece;
    piece.startUs = us;
    // Sound encoded ahead of the pictures that already went into the piece
    // before (or came before the first picture) belongs to this one.
    if (m_pieces.empty()) {
      for (HeldPacket& h : m_lead) {
        if (Us(h.pPacket->pts, h.nStream) >= us) {
          piece.bytes += h.pPacket->size;
          // Packets in m_lead are not part of m_nBytes, so they are counted on entering a piece.
          // The move between two pieces further down leaves the total alone.
          m_nBytes += h.pPacket->size;
          piece.packets.push_back(h);
        } else {
          av_packet_free(&h.pPacket);
        }
      }
      m_lead.clear();
    } else {
      std::vector<HeldPacket>& before = m_pieces.back().packets;
      // The stable partition keeps the decoding order of what stays, while sound at or after the
      // new key frame's time moves on. Otherwise that sound would vanish with the older piece.
      auto first = std::stable_partition(before.begin(), before.end(), [&](const HeldPacket& h) {
        return h.nStream == m_nVideo || Us(h.pPacket->pts, h.nStream) < us;
      });
      for (auto it = first; it != before.end(); ++it) {
        m_pieces.back().bytes -= it->pPacket->size;
        piece.bytes += it->pPacket->size;
        piece.packets.push_back(*it);
      }
      before.erase(first, before.end());
    }
    m_pieces.push_back(std::move(piece));
  }
  AVPacket* pPacket = av_packet_clone(pIn);
  if (!pPacket) return;
  if (m_pieces.empty()) {
    // Pictures before the first key frame cannot be shown; sound waits for it.
    if (nStream == m_nVideo)
      av_packet_free(&pPacket);
    else
      m_lead.push_back({pPacket, nStream});
    return;
  }
  m_pieces.back().packets.push_back({pPacket, nStream});
  m_pieces.back().bytes += pPacket->size;
  m_nBytes += pPacket->size;
  // How far the pictures are complete: every picture shown before the
  // latest one's decoding time has come out of the encoder.
  if (nStream == m_nVideo || m_nVideo < 0) {
    // The decoding time is used for pictures because with reordering a packet can show a late time
    // while earlier pictures are still to come.
    const int64_t ts = nStream == m_nVideo && pIn->dts != AV_NOPTS_VALUE ? pIn->dts : pIn->pts;
    m_nLastUs = std::max(m_nLastUs, Us(ts + std::max<int64_t>(pIn->duration, 1), nStream));
  }
  // Whole pieces go once the ones after them still hold the seconds kept.
  while (m_pieces.size() > 1 && m_nLastUs - m_pieces[1].startUs >= m_nKeepUs) {
    m_nBytes -= m_pieces.front().bytes;
    FreePackets(&m_pieces.front().packets);
    m_pieces.pop_front();
  }
}

// Returns clones that the caller has to free, so the ring can go on dropping pieces meanwhile.
// Sound is cut at the time where the complete run of pictures ends.
std::vector<HeldPacket> ReplayRing::Snapshot(int64_t* pStartUs) const {
  std::vector<HeldPacket> packets;
  *pStartUs = m_pieces.empty() ? 0 : m_pieces.front().startUs;
  // The pictures end where none is missing: after the longest run, in
  // decoding order, whose shown times all come before every later picture's
  // (those still in the encoder come after the latest decoding time).
  std::vector<const HeldPacket*> order;
  for (const Piece& piece : m_pieces)
    for (const HeldPacket& h : piece.packets) order.push_back(&h);
  size_t nVideoEnd = order.size();
  int64_t endUs = INT64_MAX;
  if (m_nVideo >= 0) {
    nVideoEnd = 0;
    endUs = *pStartUs;
    int64_t maxPts = INT64_MIN;
    std::vector<int64_t> suffixMin(order.size() + 1, INT64_MAX);
    int64_t future = INT64_MAX;
    // The last picture's decoding time wins here. Pictures that have not arrived yet are decoded
    // later and so shown at least one tick after it, which makes this the lower bound for their
    // times.
    for (const HeldPacket* h : order)
      if (h->nStream == m_nVideo && h->pPacket->dts != AV_NOPTS_VALUE) future = h->pPacket->dts + 1;
    suffixMin[order.size()] = future;
    for (size_t i = order.size(); i-- > 0;)
      suffixMin[i] = order[i]->nStream == m_nVideo ? std::min(suffixMin[i + 1], order[i]->pPacket->pts) : suffixMin[i + 1];
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i]->nStream != m_nVideo) continue;
      maxPts = std::max(maxPts, order[i]->pPacket->pts);
      // Example with shown times 0, 3, 1 and a latest decoding time of 1: after the first picture,
      // 0 is below the later minimum of 1 and the run may end there. After the third, 3 is not
      // below the bound 2, since picture 2 is still missing, so only picture 0 is kept.
      if (maxPts < suffixMin[i + 1]) {
        nVideoEnd = i + 1;
        endUs = Us(maxPts + std::max<int64_t>(order[i]->pPacket->duration, 1), m_nVideo);
      }
    }
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const HeldPacket& h = *order[i];
    const bool bKeep = h.nStream == m_nVideo ? i < nVideoEnd : Us(h.pPacket->pts, h.nStream) < endUs;
    if (bKeep)
      if (AVPacket* p = av_packet_clone(h.pPacket)) packets.push_back({p, h.nStream});
  }
  return packets;
}

double ReplayRing::Seconds() const {
  return m_pieces.empty() ? 0.0 : static_cast<double>(m_nLastUs - m_pieces.front().startUs) / 1e6;
}

// ---------------------------------------------------------------- live

LiveStream::LiveStream(std::vector<media::StreamInfo> streams, Settings settings,
                       std::function<void(const std::string&)> onEnd)
    : m_streams(std::move(streams)), m_settings(std::move(settings)), m_onEnd(std::move(onEnd)),
      m_nVideo(FindVideo(m_streams)) {
  media::ContainerFromUrl(m_settings.url, &m_container);
}

LiveStream::~LiveStream() { Finish(); }

// Builds the connection in a local muxer and stores it only once the header is written, so
// m_pMuxer is set exactly when there is a stream to write to. Run's reconnect loop tests for that.
bool LiveStream::Open(std::string* pError) {
  auto pMuxer = std::make_unique<media::Muxer>();
  media::MuxSettings mux;
  mux.container = m_container;
  mux.mode = media::MuxMode::Stream;
  mux.pieceMilliseconds = 250;
  mux.ioTimeoutMicroseconds = m_settings.ioTimeoutUs;
  std::string error;
  bool bOk = pMuxer->Open(m_settings.url, mux, &error);
  for (size_t i = 0; bOk && i < m_streams.size(); ++i) bOk = pMuxer->AddStream(m_streams[i]) == static_cast<int>(i);
  if (bOk) bOk = pMuxer->WriteHeader(&error);
  if (!bOk) {
    *pError = "cannot stream to " + MaskedUrl(m_settings.url) + ": " + (error.empty() ? "no memory" : error);
    return false;
  }
  m_pMuxer = std::move(pMuxer);
  return true;
}

// The first connection is made on the caller's thread, so a bad address is reported here; the
// sending thread starts only after it succeeds.
bool LiveStream::Connect(std::string* pError) {
  if (!Open(pError)) return false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

// Never waits for the network. What does not fit is dropped up to the next key frame, sound
// included, because pictures that refer to a lost one could not be decoded.
void LiveStream::Add(const AVPacket* pIn, int nStream) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bEnded || m_bFinishing) return;
  const bool bKey = nStream == m_nVideo && IsKey(pIn);
  if (m_bSkipToKey && !bKey) {
    ++m_dropped;
    return;
  }
  m_bSkipToKey = false;
  // With room for 1000 bytes and 900 queued, a packet of 150 is dropped. A key frame that does not
  // fit either starts the skipping again.
  if (m_nQueued + pIn->size > m_settings.queueBytes) {
    // The server takes less than we make: it gets whole pieces later
    // rather than the recording waiting for it.
    m_bSkipToKey = true;
    ++m_dropped;
    return;
  }
  AVPacket* pPacket = av_packet_clone(pIn);
  if (!pPacket) return;
  m_queue.push_back({pPacket, nStream});
  m_nQueued += pPacket->size;
  m_cv.notify_all();
}

// Sends queued packets until Finish is called and the queue has run dry, or until a write fails
// and no reconnection succeeds. Packets are written outside the lock, so a slow server does not
// hold up Add.
void LiveStream::Run() {
  bool bNeedKey = false;
  std::string failure;
  for (;;) {
    HeldPacket h;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [this] { return !m_queue.empty() || m_bFinishing; });
      if (m_queue.empty()) break;
      h = m_queue.front();
      m_queue.pop_front();
      m_nQueued -= h.pPacket->size;
    }
    if (bNeedKey && !(h.nStream == m_nVideo && IsKey(h.pPacket))) {
      av_packet_free(&h.pPacket);
      ++m_dropped;
      continue;
    }
    bNeedKey = false;
    const bool bOk = m_pMuxer->Write(h.pPacket, h.nStream);
    av_packet_free(&h.pPacket);
    if (bOk) continue;
    const std::string why = media::ErrorText(m_pMuxer->LastError());
    std::string ignored;
    m_pMuxer->Finish(&ignored);
    m_pMuxer.reset();
    failure = "the stream to " + MaskedUrl(m_settings.url) + " ended: " + why;
    if (m_settings.reconnectSeconds > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.reconnectSeconds);
      std::string error;
      while (!m_pMuxer && std::chrono::steady_clock::now() < deadline) {
        {
          std::unique_lock<std::mutex> lock(m_mutex);
          // What comes while the server is away is not kept for it.
          for (HeldPacket& q : m_queue) av_packet_free(&q.pPacket), ++m_dropped;
          m_queue.clear();
          m_nQueued = 0;
          // Waits up to a second before each attempt, and a call to Finish ends the wait early.
          // Waiting releases the lock, so Add can go on queueing; those packets are thrown away on
          // the next round.
          if (m_cv.wait_for(lock, std::chrono::seconds(1), [this] { return m_bFinishing; })) break;
        }
        if (Open(&error)) ++m_reconnects;
      }
      if (m_pMuxer) {
        // The new connection knows nothing of earlier pictures, so it has to begin with a key
        // frame; packets queued while it was being opened may start between two.
        bNeedKey = true;
        failure.clear();
        continue;
      }
      failure += " (no server for " + std::to_string(m_settings.reconnectSeconds) + " s)";
    }
    break;
  }
  if (m_pMuxer) {
    std::string ignored;
    m_pMuxer->Finish(&ignored);
    m_pMuxer.reset();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  for (HeldPacket& q : m_queue) av_packet_free(&q.pPacket);
  m_queue.clear();
  m_bEnded = true;
  // A stream that ends because of Finish is not reported as a failure. The callback runs with
  // m_mutex held, so it must not call Add or Finish on this stream.
  if (!failure.empty() && !m_bFinishing && m_onEnd) m_onEnd(failure);
}

// Add refuses packets from here on, while those already queued are still sent if the connection
// holds. Calling it again does no harm, as the destructor does after an explicit call.
void LiveStream::Finish() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bFinishing = true;
  }
  m_cv.notify_all();
  // The muxer may be touched below only after the join, since until then it belongs to the sending
  // thread.
  if (m_thread.joinable()) m_thread.join();
  if (m_pMuxer) {
    std::string ignored;
    m_pMuxer->Finish(&ignored);
    m_pMuxer.reset();
  }
}

}  // namespace host
