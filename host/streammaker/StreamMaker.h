// The host's stream maker: the sink a ScreenRecorder started with bUseMp4
// zero writes through. It places pictures on a constant frame-rate grid by
// their timestamps, encodes them at the captured size (or the size asked for)
// with the codec asked for, and writes a file that stays playable if the
// process dies: fragmented MP4 or Matroska clusters while recording, an
// ordinary MP4 with its index at the front once released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/ComponentBase.h"
#include "media/Codecs.h"

namespace host {

class ComponentManager;

// One sound track of the recording. The first is the one the recorder
// delivers (its format comes with the stream format); the host writes the
// others itself through StreamMakerControl, each in its own format.
struct AudioTrackSetting {
  std::string title;  // the track's name in the container; empty: none
  int rate = 0, channels = 0;
};

struct StreamMakerSettings {
  std::string videoCodec;    // empty: the container's default
  int crf = -1;              // -1: the codec's default (unless a bit rate is given)
  std::string preset;        // empty: the encoder's default
  int64_t videoBitrate = 0;  // bits per second, instead of crf
  std::string pixFmt = "yuv420p";
  std::string audioCodec;    // empty: the container's default
  int64_t audioBitrate = 0;  // 0: what the recorder's stream format says
  int scaleWidth = 0, scaleHeight = 0;  // --scale
  int maxWidth = 0, maxHeight = 0;      // --max-size
  std::optional<media::Container> format;  // overrides the file name's extension
  int stdoutFd = 1;          // where the output "-" goes
  bool bVfr = false;         // --vfr: a picture the same as the one before is not encoded
  std::vector<AudioTrackSetting> audioTracks;
  // Split files: NAME-000.ext, NAME-001.ext, ... at the first key frame this
  // long after a piece began, or once it holds this many bytes (0: no limit).
  double segmentSeconds = 0.0;
  int64_t segmentBytes = 0;
  // Keeps the last seconds encoded in memory and writes no file of its own;
  // StreamMakerControl::SaveReplay writes them (0: off).
  double replaySeconds = 0.0;
  // Live streams (rtmp://, srt://, udp://) besides the output; the output
  // name may be such a URL itself.
  std::vector<std::string> streamUrls;
  int reconnectSeconds = 0;  // how long a stream whose server went away is called again
  bool bOverwrite = false;   // pieces and saves may replace files that exist
};

// The host's hold on the running stream maker: the sound tracks it writes
// itself, and replay saves. Calls made while no stream maker runs fail.
class StreamMakerControl {
 public:
  struct Target {
    virtual bool WriteTrack(size_t nTrack, const uint8_t* pData, uint32_t dwBytes) = 0;
    virtual bool SaveReplay(const std::string& path, std::string* pError) = 0;
    virtual void SetEnd(double seconds) = 0;
    virtual void SetLimit(double seconds) = 0;

   protected:
    ~Target() = default;
  };
  // PCM of the recording's format for track nTrack (1: the first after the recorder's).
  bool WriteTrack(size_t nTrack, const uint8_t* pData, uint32_t dwBytes);
  // Queues a save of what the replay ring holds into `path` (its extension
  // picks the container); saves are written one after the other while the
  // recording goes on. False with one line when it cannot be queued.
  bool SaveReplay(const std::string& path, std::string* pError);
  // Where the recording ends on its timeline, told before the recorder
  // stops: without sound nothing else says so, and the last picture is held
  // until then (a capture that fell behind gave it earlier).
  void SetEnd(double seconds);
  // The latest the recording can end on its timeline (--seconds, less the
  // pauses so far): pictures past it, which a stop that comes late still
  // delivers, are left out.
  void SetLimit(double seconds);
  void Attach(Target* pTarget);
  void Detach();

 private:
  std::mutex m_mutex;
  Target* m_pTarget = nullptr;
};

struct TrackReport {
  std::string title;
  std::string description;  // codec, bit rate, channels, rate
  double seconds = 0.0;
};

// What a stream maker tells the command that registered it; written by the
// recording's threads, read by the command's.
struct StreamMakerReport {
  std::atomic<bool> bFailed{false};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> pictures{0};  // received from the recorder so far, kept or not
  std::mutex mutex;  // guards the fields below
  std::string failure;      // one line: why the recording cannot go on
  std::string description;  // codecs, settings and size used
  std::string sizeNote;     // how the captured size was changed, if it was
  int captureWidth = 0, captureHeight = 0;  // the pictures as they came
  int width = 0, height = 0;                // as encoded
  uint64_t frames = 0;      // video packets sent out (to the file, pieces, ring, streams), repeats included
  uint64_t repeated = 0;    // slots that repeat the picture before them
  // Of those (--vfr: of the missed), slots no picture reached because the
  // capture waited for the encoder's room: the encoder fell behind.
  uint64_t repeatedForEncoder = 0;
  uint64_t dropped = 0;     // pictures that fell into a slot already taken
  // Slots whose picture the encoder had no room for: it fell behind. Kept up
  // to date while recording; the last slot's drop counts only once a later
  // slot came, since the stop encodes that picture again, so the count never
  // goes down.
  std::atomic<uint64_t> encoderDropped{0};
  uint64_t unchanged = 0;   // --vfr: pictures the same as the one before, not encoded
  uint64_t missed = 0;      // --vfr: slots no picture reached (the capture fell behind)
  bool bVfr = false;
  // Where the video and the recorder's sound track end, by the packets sent out.
  double videoSeconds = 0.0;
  double audioSeconds = 0.0;
  bool bFinished = false;   // the file was finished (released after a successful open)
  std::vector<TrackReport> tracks;  // every sound track, in the file's order
  int segments = 0;                 // split files written
  uint64_t streamDropped = 0;       // packets a live stream could not take
  uint64_t reconnects = 0;
  std::vector<std::string> notes;   // lines for the user as they happen (a replay saved), taken by the command
  std::atomic<int64_t> replayBytes{0};
  std::atomic<int64_t> replayMilliseconds{0};
  std::atomic<int> savesPending{0};
  std::shared_ptr<StreamMakerControl> control = std::make_shared<StreamMakerControl>();
};

// The output name "-": standard output.
inline constexpr char kStdoutName[] = "-";

// Each creation of CLSID_StreamMaker through the manager makes a stream maker
// with these settings that reports into `report`.
void RegisterStreamMaker(ComponentManager& manager, const StreamMakerSettings& settings,
                         std::shared_ptr<StreamMakerReport> report);

// The container an output goes into: --format, else the file's extension,
// else (standard output) Matroska. False for an extension we do not know.
bool OutputContainer(const std::string& output, const std::optional<media::Container>& format,
                     media::Container* pContainer);

// OnStreamEvent's first word when a write failed; the second is the errno value.
inline constexpr DWORD kStreamEventWriteFailed = 1;

}  // namespace host
