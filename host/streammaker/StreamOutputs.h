// Where the stream maker's encoded packets go besides one plain file: split
// files, a replay ring in memory, live streams to a server. Each takes the
// packets in their encoders' time bases, as the encoders hand them out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/Codecs.h"
#include "media/Muxer.h"

struct AVPacket;

namespace host {

// A URL as messages and logs may show it: the password of user:password@,
// an RTMP stream key (all after the application) and the value of a secret
// parameter (passphrase, streamid, password, key, token...) become "***".
std::string MaskedUrl(const std::string& url);

// Work that must not hold up the recording (turning a finished piece into an
// ordinary file, saving the replay), done one job after the other on one thread.
class OutputJobs {
 public:
  OutputJobs();
  ~OutputJobs();  // runs what is queued
  OutputJobs(const OutputJobs&) = delete;
  OutputJobs& operator=(const OutputJobs&) = delete;
  void Add(std::function<void()> job);
  // Until every job added so far has run.
  void Wait();
  size_t Pending();

 private:
  void Run();
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  bool m_bBusy = false;
  bool m_bStop = false;
  std::thread m_thread;
};

// A clone of an encoded packet and its stream.
struct HeldPacket {
  AVPacket* pPacket = nullptr;
  int nStream = 0;
};
void FreePackets(std::vector<HeldPacket>* pPackets);

// Writes held packets (moved back by startUs) into an ordinary file of the
// container: written beside `path` and renamed once whole. False with a reason.
bool WriteOrdinaryFile(const std::string& path, media::Container container,
                       const std::vector<media::StreamInfo>& streams, std::vector<HeldPacket>* pPackets,
                       int64_t startUs, double* pSeconds, std::string* pError);

// `base-000.ext`, `base-001.ext`, ...: each piece starts on a key frame and is
// an ordinary file once the next begins; the open one is crash-safe.
class SegmentWriter {
 public:
  struct Settings {
    std::string path;       // NAME.ext; the pieces are NAME-NNN.ext
    media::Container container = media::Container::Mp4;
    double seconds = 0.0;   // a new piece at the first key frame this long after the last began (0: no limit)
    int64_t bytes = 0;      // or once a piece holds this many bytes (0: no limit)
    int pieceMilliseconds = 250;
    bool bOverwrite = false;
  };
  SegmentWriter(std::vector<media::StreamInfo> streams, Settings settings, OutputJobs* pJobs);
  ~SegmentWriter();
  static std::string NameOf(const std::string& path, int index);

  bool Start(std::string* pError);
  // Whether the picture at usTime should be a key frame, so that a piece can begin with it.
  bool WantsKeyAt(int64_t usTime);
  bool Write(const AVPacket* pPacket, int nStream, std::string* pError);
  // Writes what waits, ends the open piece; the pieces' final rewrites are queued on the jobs.
  bool Finish(std::string* pError);
  int64_t Bytes() const { return m_nClosedBytes + (m_current.pMuxer ? m_current.pMuxer->GoodBytes() : 0); }
  int Count() const { return m_nNext; }
  // The first failure of a queued rewrite, if any.
  std::string JobFailure();

 private:
  struct Piece {
    std::unique_ptr<media::Muxer> pMuxer;
    std::string path;
    int64_t startUs = 0;
  };
  bool Open(int64_t startUs, Piece* pPiece, std::string* pError);
  bool Route(AVPacket* pPacket, int nStream, std::string* pError);
  bool Put(Piece& piece, AVPacket* pPacket, int nStream, std::string* pError);
  bool Close(Piece& piece, std::string* pError);
  int64_t Us(int64_t ts, int nStream) const;

  std::vector<media::StreamInfo> m_streams;
  Settings m_settings;
  OutputJobs* m_pJobs;
  int m_nVideo = -1;
  int m_nNext = 0;
  Piece m_current, m_previous;
  int64_t m_nNextCutUs = 0;
  bool m_bKeyAsked = false;
  int64_t m_nVideoDtsUs = INT64_MIN;
  std::vector<bool> m_crossed;  // per stream: a packet past the current piece's start was routed
  std::deque<HeldPacket> m_held;  // sound waiting until the video has passed it
  int64_t m_nClosedBytes = 0;
  std::shared_ptr<std::mutex> m_pFailureMutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> m_pJobFailure = std::make_shared<std::string>();
};

// The last seconds of the recording in memory, in pieces that each begin
// with a video key frame: a save starts on a key frame and holds at least
// the seconds asked for (once the recording is that long).
class ReplayRing {
 public:
  ReplayRing(std::vector<media::StreamInfo> streams, double seconds);
  ~ReplayRing();
  ReplayRing(const ReplayRing&) = delete;
  ReplayRing& operator=(const ReplayRing&) = delete;

  void Add(const AVPacket* pPacket, int nStream);
  // Clones of what the ring holds, in the order written, and where its first
  // piece starts; sound past the last picture is left for the next save.
  std::vector<HeldPacket> Snapshot(int64_t* pStartUs) const;
  int64_t Bytes() const { return m_nBytes; }
  double Seconds() const;
  const std::vector<media::StreamInfo>& Streams() const { return m_streams; }

 private:
  struct Piece {
    int64_t startUs = 0;
    std::vector<HeldPacket> packets;
    int64_t bytes = 0;
  };
  int64_t Us(int64_t ts, int nStream) const;
  std::vector<media::StreamInfo> m_streams;
  int64_t m_nKeepUs;
  int m_nVideo = -1;
  std::deque<Piece> m_pieces;
  std::vector<HeldPacket> m_lead;  // sound before the first key frame came out of the encoder
  int64_t m_nBytes = 0;
  int64_t m_nLastUs = 0;
};

// One live stream to a server (rtmp as FLV, srt and udp as MPEG-TS), written
// from its own thread through a bounded queue, so a slow or gone server never
// holds the recording up. A server that goes away ends the stream, or with
// reconnectSeconds it is called again for that long, picking up at the next
// key frame.
class LiveStream {
 public:
  struct Settings {
    std::string url;
    int reconnectSeconds = 0;
    int64_t queueBytes = 8 << 20;   // beyond this, packets are dropped up to the next key frame
    int64_t ioTimeoutUs = 5'000'000;
  };
  // onEnd gets one line when the stream has ended for good.
  LiveStream(std::vector<media::StreamInfo> streams, Settings settings, std::function<void(const std::string&)> onEnd);
  ~LiveStream();
  // The first connection, before the recording starts. False with a reason.
  bool Connect(std::string* pError);
  void Add(const AVPacket* pPacket, int nStream);
  // Sends what waits (for at most a few seconds) and closes.
  void Finish();
  uint64_t DroppedPackets() const { return m_dropped.load(); }
  uint64_t Reconnects() const { return m_reconnects.load(); }

 private:
  bool Open(std::string* pError);
  void Run();

  std::vector<media::StreamInfo> m_streams;
  Settings m_settings;
  std::function<void(const std::string&)> m_onEnd;
  media::Container m_container = media::Container::Flv;
  std::unique_ptr<media::Muxer> m_pMuxer;
  int m_nVideo = -1;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<HeldPacket> m_queue;
  int64_t m_nQueued = 0;
  bool m_bSkipToKey = false;  // the queue overflowed: wait for a key frame
  bool m_bFinishing = false;
  bool m_bEnded = false;
  std::atomic<uint64_t> m_dropped{0};
  std::atomic<uint64_t> m_reconnects{0};
  std::thread m_thread;
};

}  // namespace host
