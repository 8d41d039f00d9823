// Writes encoded streams into a container: an ordinary file with its index at
// the front, or a crash-safe one while recording (fragmented MP4, Matroska
// clusters), and the remux that turns the second into the first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/Codecs.h"

struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace media {

// What a muxer needs of an encoded stream, kept apart from its encoder so
// that files can be written from another thread or after the encoder is gone.
struct StreamInfo {
  std::shared_ptr<const AVCodecParameters> parameters;
  int timeBaseNum = 1, timeBaseDen = 1;  // the packets' time base
  std::string title;                     // the track's name in the container; empty: none
  // Null when out of memory.
  static StreamInfo FromEncoder(const AVCodecContext* pEncoder, const std::string& title = "");
  bool IsVideo() const;
};

enum class MuxMode {
  Ordinary,   // MP4/MOV: index at the front once finished
  CrashSafe,  // every piece complete as it is written; a kill loses at most the last one
  Stream,     // to a pipe: MP4 fragmented from the start, nothing seeks back
};

struct MuxSettings {
  Container container = Container::Mp4;
  MuxMode mode = MuxMode::Ordinary;
  int pieceMilliseconds = 500;  // fragment or cluster length in the crash-safe modes
  // Network outputs: a write that makes no progress for this long fails
  // instead of holding the recording (0: the protocol's own).
  int64_t ioTimeoutMicroseconds = 0;
  // The muxer is FFmpeg's choice for the file name's extension (any it
  // knows); false when it knows none. `container` is then not used.
  bool bByFileName = false;
  // Crash-safe MP4 keeps every stream's timestamps as given (its index waits
  // for the first fragment), where otherwise each stream starts at its first
  // decoding time. Remux with the same flag then keeps them too.
  bool bKeepTimes = false;
  // Sees every write that reaches a crash-safe MP4 file, in order, as
  // (offset, bytes): what a cut at any moment would leave can be rebuilt.
  std::function<void(int64_t, const uint8_t*, size_t)> writeObserver;
};

class FragmentFile;

class Muxer {
 public:
  Muxer();
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Sets up the container for a file ("file:PATH") or a descriptor ("pipe:N");
  // the output itself is opened by WriteHeader, once the streams are known.
  bool Open(const std::string& url, const MuxSettings& settings, std::string* pError);
  // Whether the container wants the encoders' headers out of band.
  bool WantsGlobalHeader() const;
  // A stream for an opened encoder; its index, or -1.
  int AddStream(const AVCodecContext* pEncoder, const std::string& title = "");
  int AddStream(const StreamInfo& info);
  // Opens the output (nothing for a muxer that needs no file).
  bool OpenOutput(std::string* pError);
  // Opens the output first when OpenOutput was not called.
  bool WriteHeader(std::string* pError);
  // pPacket in the encoder's time base of stream nStream. False when the
  // write failed; the error stays in LastError.
  bool Write(AVPacket* pPacket, int nStream);
  // Trailer and close. False when the end could not be written.
  bool Finish(std::string* pError);
  // Bytes that reached the output whole, up to the last write that succeeded.
  int64_t GoodBytes() const { return m_nGoodBytes; }
  int LastError() const { return m_nLastError; }
  bool HeaderWritten() const { return m_bHeaderWritten; }
  // What AddStream was given for stream n.
  const StreamInfo& Stream(int n) const { return m_streams[n]; }
  // Whether the muxer writes a file of its own (some write none, or many).
  bool WritesFile() const;
  // The container written, when it is one of ours.
  bool KnownContainer(Container* pContainer) const;

 private:
  void Free();

  // Closes the output; its error, or 0.
  int CloseOutput();

  AVFormatContext* m_pContext = nullptr;
  std::string m_url;
  int64_t m_nIoTimeout = 0;
  static constexpr int kMaxStreams = 8;
  StreamInfo m_streams[kMaxStreams];
  MuxSettings m_settings;
  std::unique_ptr<FragmentFile> m_pFile;  // a crash-safe MP4 file, written by our own hand
  bool m_bHeaderWritten = false;
  int64_t m_nGoodBytes = 0;
  int m_nLastError = 0;
};

struct RemuxStats {
  uint64_t packets = 0;
  double seconds = 0.0;  // the longest stream's end
};

// Rewrites src into dst as an ordinary file of the container (MP4/MOV with the
// index at the front; Matroska with its cues), copying every packet that is
// whole. False with a reason.
struct RemuxOptions {
  // Every timestamp stays where it was: a stream that starts late keeps its
  // late start (as an edit in MP4) instead of moving back to zero.
  bool bKeepTimes = false;
  // Where each input stream ends, in microseconds of the input's timeline
  // (by stream index; negative or missing: as the file says). Fragments keep
  // no length for a stream's last sample: its last packet is stretched or cut
  // to end there.
  std::vector<int64_t> streamEnds;
  // Called after every packet copied: a sign of progress.
  std::function<void()> onPacket;
  // A file with no whole packet is a failure (repair), not an empty result.
  bool bNeedPackets = false;
};

bool Remux(const std::string& src, const std::string& dst, Container container, RemuxStats* pStats,
           std::string* pError, const RemuxOptions& options = {});
// The same through a temporary file beside `path` (`path` + kRemuxTemporary
// and six letters) that then replaces it, keeping its permissions; `path`
// stays as it was when anything fails. Temporaries that a killed remux of
// `path` left are removed first. The caller holds `path` (no other remux of
// it runs).
bool RemuxInPlace(const std::string& path, Container container, RemuxStats* pStats, std::string* pError,
                  const RemuxOptions& options = {});

constexpr const char* kRemuxTemporary = ".remux-";

// Removes the temporaries that remuxes of `path` killed before their rename
// left beside it, while `path` is there: each holds a copy of part of it, no
// more. The caller holds `path`.
void RemoveRemuxLeftovers(const std::string& path);

// Whether the file holds one whole packet to play (a cut-off end left out).
bool HoldsWholePacket(const std::string& path, Container container);

// Which container a file holds, by its content. False when FFmpeg knows none
// of ours in it.
bool ProbeContainer(const std::string& path, Container* pContainer, std::string* pError);

}  // namespace media
