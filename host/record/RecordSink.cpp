#include "host/record/RecordSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/OutputFile.h"
#include "host/record/Mp4Index.h"
#include "host/record/RecordOutputs.h"
#include "host/record/RecordSession.h"
#include "host/streammaker/StreamOutputs.h"

namespace host {

bool RecordSink::Save(std::string* pError) {
  *pError = "this recording keeps nothing to save";
  return false;
}

bool RecordSink::WriteTrack(size_t, const uint8_t*, uint32_t) { return false; }

namespace {

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string AbsolutePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Whether the file system that holds `path` has run out of room for us.
bool DiskFull(const std::string& path) {
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  const uint64_t blocks = geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  return blocks * vfs.f_frsize < 64 * 1024;
}

// The file's own account of an MP4/MOV: where its tracks end as played, and
// the slots up to the video's end that no picture of its own filled. A file
// without one picture would not play: it is removed. False when the file
// holds no index.
bool ReadIndex(const std::string& path, int fps, RecordSummary* pSummary) {
  Mp4Contents contents;
  if (!ReadMp4Contents(path, &contents)) return false;
  if (!contents.bHasVideo) {
    unlink(path.c_str());
    pSummary->bNothingRecorded = true;
    pSummary->nothingReason = "no picture was captured";
    return true;
  }
  pSummary->bCounted = true;
  pSummary->bHasAudio = contents.bHasAudio;
  pSummary->width = contents.width;
  pSummary->height = contents.height;
  pSummary->videoSeconds = contents.videoEndSeconds;
  pSummary->audioSeconds = contents.audioEndSeconds;
  pSummary->videoFrames = contents.videoFrames;
  pSummary->slots = FrameSlots(contents.videoEndSeconds, fps);
  pSummary->dropped = DroppedPictures(pSummary->slots, contents.videoFrames);
  return true;
}

// What both sinks share: the claimed output and the checks before it.
class ClaimedSink : public RecordSink {
 public:
  ClaimedSink(const RecordSettings& settings, const RecordPlan& plan) : m_settings(settings), m_plan(plan) {}

  bool Claim(std::string* pError) override { return ClaimOutput(false, pError); }

 protected:
  bool ClaimOutput(bool bEmptyIsAbsent, std::string* pError) {
    // A regular file or none, and not one another recording is writing:
    // held (locked) until the end.
    if (!m_output.Claim(m_settings.output, pError)) return false;
    if (bEmptyIsAbsent) m_output.TakeOverEmpty();
    // Held, what killed recordings of it left can be looked at: a file of
    // theirs that plays is put where the user can find it.
    for (const std::string& path : RecoverLeftovers(m_settings.output, m_output.Existed()))
      m_claimNotes.push_back("a recording of '" + m_settings.output + "' that was cut off is kept as '" + path + "'");
    if (m_output.Existed() && !m_settings.bOverwrite) {
      *pError = "'" + m_settings.output + "' exists: -y (--overwrite) replaces it";
      return false;
    }
    return true;
  }

  // The lines of the claim, for TakeNote.
  std::string TakeClaimNote() {
    if (m_claimNotes.empty()) return "";
    std::string note = m_claimNotes.front();
    m_claimNotes.erase(m_claimNotes.begin());
    return note;
  }
  std::string TakeNote() override { return TakeClaimNote(); }

  const RecordSettings& m_settings;
  const RecordPlan& m_plan;
  OutputFile m_output;
  std::vector<std::string> m_claimNotes;
};

// The host's stream maker: writes the output in place (or to standard
// output), reports failed writes and its own account.
class StreamMakerSink final : public ClaimedSink {
 public:
  StreamMakerSink(const RecordSettings& settings, const RecordPlan& plan)
      : ClaimedSink(settings, plan), m_report(std::make_shared<StreamMakerReport>()) {}

  // One plain file (or standard output), not split files, a replay buffer or only a stream.
  bool OneFile() const {
    const StreamMakerSettings& e = m_settings.encode;
    media::Container c;
    return e.replaySeconds <= 0 && e.segmentSeconds <= 0 && e.segmentBytes <= 0 &&
           !media::ContainerFromUrl(m_settings.output, &c);
  }

  bool Claim(std::string* pError) override {
    // Split files and replay saves are refused one by one where they exist.
    if (!OneFile()) return true;
    if (!m_plan.bToStdout) return ClaimOutput(false, pError);
    // The recording keeps the real standard output; everything else that
    // prints there (the summary, stray diagnostics) lands on standard error.
    std::fflush(stdout);
    // A reader that goes away is a failed write, reported like a full disk.
    signal(SIGPIPE, SIG_IGN);
    m_stdoutFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (m_stdoutFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      *pError = std::string("cannot use standard output: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  bool Attach(ComponentManager& manager, std::string*) override {
    StreamMakerSettings settings = m_settings.encode;
    if (m_stdoutFd >= 0) settings.stdoutFd = m_stdoutFd;
    RegisterStreamMaker(manager, settings, m_report);
    return true;
  }
  bool UsesBuiltinMp4() const override { return false; }
  const std::string& RecordPath() const override { return m_settings.output; }
  AudioFormat AudioFormatFor(AudioFormat wanted) const override {
    // Opus takes the sound as it comes.
    return m_plan.AacAudio() ? Mp4SinkAudioFormat(wanted) : wanted;
  }
  std::string AbandonStart() override {
    m_output.Abandon();
    std::lock_guard<std::mutex> lock(m_report->mutex);
    return m_report->failure;
  }
  std::string WriteFailure() override {
    if (!m_report->bFailed.load()) return "";
    std::lock_guard<std::mutex> lock(m_report->mutex);
    return m_report->failure;
  }
  uint64_t Bytes() override { return m_report->bytes.load(); }
  uint64_t EncoderDropped() override { return m_report->encoderDropped.load(); }
  bool WriteTrack(size_t nTrack, const uint8_t* pData, uint32_t dwBytes) override {
    return m_report->control->WriteTrack(nTrack, pData, dwBytes);
  }
  bool Save(std::string* pError) override {
    if (m_settings.encode.replaySeconds <= 0) return RecordSink::Save(pError);
    // Two saves within one second of the pattern get names of their own.
    std::string name = ReplayName(m_settings.replayPattern, std::time(nullptr));
    if (name == m_lastSave) {
      const size_t dot = name.rfind('.');
      name = name.substr(0, dot) + "-" + std::to_string(++m_nSameName) + name.substr(dot);
    } else {
      m_lastSave = name;
      m_nSameName = 0;
    }
    if (m_report->control->SaveReplay(name, pError)) return true;
    *pError = "cannot save the replay: " + *pError;
    return false;
  }
  std::string TakeNote() override {
    if (std::string note = TakeClaimNote(); !note.empty()) return note;
    std::lock_guard<std::mutex> lock(m_report->mutex);
    if (m_report->notes.empty()) return "";
    std::string note = m_report->notes.front();
    m_report->notes.erase(m_report->notes.begin());
    return note;
  }
  void FillProgress(ProgressState* pState) override {
    if (m_settings.encode.replaySeconds <= 0) return;
    pState->replayBytes = m_report->replayBytes.load();
    pState->replaySeconds = static_cast<double>(m_report->replayMilliseconds.load()) / 1000.0;
  }
  void SetEnd(double seconds) override { m_report->control->SetEnd(seconds); }
  void SetLimit(double seconds) override { m_report->control->SetLimit(seconds); }
  bool CountsPictures() const override { return true; }
  uint64_t Pictures() override { return m_report->pictures.load(); }

  bool Finish(RecordSummary* pSummary, RecordListener* pListener, std::string* pError) override {
    m_output.Keep();  // what the file holds is judged below
    std::lock_guard<std::mutex> lock(m_report->mutex);
    if (m_report->bFailed) {
      *pError = m_report->failure;
      return false;
    }
    struct stat st {};
    if (OneFile() && !m_plan.bToStdout && stat(m_settings.output.c_str(), &st) != 0) {
      // Its folder was removed or renamed while recording: what was written
      // went with it.
      *pError = "cannot write '" + m_settings.output + "': it is no longer there (" + std::strerror(errno) + ")";
      return false;
    }
    pSummary->bStreamMaker = true;
    pSummary->tracks = m_report->tracks;
    for (const std::string& url : m_settings.encode.streamUrls) pSummary->streams.push_back(MaskedUrl(url));
    pSummary->reconnects = m_report->reconnects;
    pSummary->streamDropped = m_report->streamDropped;
    if (!OneFile()) {
      pSummary->bOneFile = false;
      const StreamMakerSettings& e = m_settings.encode;
      if (e.replaySeconds > 0) {
        pSummary->where = "the replay buffer (" + FormatSize(static_cast<uint64_t>(m_report->replayBytes.load())) + " held)";
      } else if (m_report->segments > 0) {
        pSummary->where = std::to_string(m_report->segments) + " files " +
                          AbsolutePath(SegmentWriter::NameOf(m_settings.output, 0)) +
                          (m_report->segments > 1
                               ? " to " + AbsolutePath(SegmentWriter::NameOf(m_settings.output, m_report->segments - 1))
                               : "");
        for (int i = 0; i < m_report->segments && pListener; ++i)
          pListener->OnFileFinished(SegmentWriter::NameOf(m_settings.output, i));
      } else {
        pSummary->where = MaskedUrl(m_settings.output);
      }
      pSummary->bytes = m_report->bytes.load();
      ReportInto(pSummary);
      return true;
    }
    pSummary->where = m_plan.bToStdout ? "standard output" : AbsolutePath(m_settings.output);
    pSummary->bytes = m_plan.bToStdout ? m_report->bytes.load() : FileSize(m_settings.output);
    ReportInto(pSummary);
    // An MP4/MOV file's own index has the last word where it can be read.
    const bool bMp4 = m_plan.container == media::Container::Mp4 || m_plan.container == media::Container::Mov;
    if (!m_plan.bToStdout && bMp4 && ReadIndex(m_settings.output, m_settings.fps, pSummary) && m_report->bVfr)
      pSummary->dropped = VfrDropped();  // fewer pictures than slots by design
    if (!bMp4 || m_plan.bToStdout) {
      // Matroska, WebM and a pipe say nothing of their pictures: the stream
      // maker's count does. Without one the file would not play.
      if (m_report->frames == 0) {
        if (!m_plan.bToStdout) unlink(m_settings.output.c_str());
        pSummary->bNothingRecorded = true;
        pSummary->nothingReason = "no picture was captured";
      }
    }
    if (!m_plan.bToStdout && !pSummary->bNothingRecorded && pListener) pListener->OnFileFinished(m_settings.output);
    return true;
  }

 private:
  // --vfr: slots that lost their own picture, the capture or the encoder behind.
  uint64_t VfrDropped() const { return m_report->missed + m_report->encoderDropped.load(); }

  // What the stream maker counted, in every kind of output alike; the
  // output's own account (read back from the file) is what the stream maker
  // sent out, until a file's index says otherwise.
  void ReportInto(RecordSummary* pSummary) const {
    pSummary->bCounted = m_report->frames > 0;
    pSummary->bHasAudio = !m_report->tracks.empty();
    pSummary->videoSeconds = m_report->videoSeconds;
    pSummary->audioSeconds = m_report->audioSeconds;
    pSummary->videoFrames = m_report->frames;
    pSummary->slots = FrameSlots(m_report->videoSeconds, m_settings.fps);
    pSummary->dropped = m_report->bVfr ? VfrDropped() : DroppedPictures(pSummary->slots, m_report->frames);
    pSummary->width = m_report->width;
    pSummary->height = m_report->height;
    pSummary->capturedWidth = m_report->captureWidth;
    pSummary->capturedHeight = m_report->captureHeight;
    pSummary->description = m_report->description;
    pSummary->sizeNote = m_report->sizeNote;
    pSummary->seconds = std::max(m_report->videoSeconds, m_report->audioSeconds);
    pSummary->frames = m_report->frames;
    pSummary->repeated = m_report->repeated;
    pSummary->repeatedForEncoder = m_report->repeatedForEncoder;
    pSummary->droppedIntoTaken = m_report->dropped;
    pSummary->droppedAtEncoder = m_report->encoderDropped.load();
    pSummary->unchanged = m_report->unchanged;
    pSummary->missed = m_report->missed;
    pSummary->bVfr = m_report->bVfr;
  }

  std::shared_ptr<StreamMakerReport> m_report;
  int m_stdoutFd = -1;
  std::string m_lastSave;
  int m_nSameName = 0;
};

// The module's MP4 sink. A new file is written in place, in fragments that
// play however the recording ends, as the stream maker writes. One that
// replaces an earlier file is written beside it and put in its place only once
// finished, so that a failure keeps the earlier file; what a kill leaves there
// is recovered by the next claim of the output. It reports no failed writes:
// a full disk is watched here.
class BuiltinMp4Sink final : public ClaimedSink {
 public:
  using ClaimedSink::ClaimedSink;

  bool Claim(std::string* pError) override {
    // A killed recording of the old kind left its claim empty at the output.
    if (!ClaimOutput(true, pError)) return false;
    if (!m_output.Existed()) return true;
    // The sink picks its container by the name: the extension stays last.
    m_bBeside = true;
    return m_beside.Create(m_output, BesideTemplate(m_output.Leaf()), pError);
  }
  bool Attach(ComponentManager&, std::string*) override { return true; }
  bool UsesBuiltinMp4() const override { return true; }
  const std::string& RecordPath() const override { return m_bBeside ? m_beside.Path() : m_settings.output; }
  AudioFormat AudioFormatFor(AudioFormat wanted) const override { return Mp4SinkAudioFormat(wanted); }
  std::string AbandonStart() override {
    m_beside.Remove();
    m_output.Abandon();
    return "";
  }
  std::string WriteFailure() override {
    const auto now = std::chrono::steady_clock::now();
    if (now >= m_nextSpaceCheck) {
      m_bDiskFull = m_bDiskFull || DiskFull(RecordPath());
      m_nextSpaceCheck = now + std::chrono::milliseconds(250);
    }
    return m_bDiskFull ? "cannot write '" + m_settings.output + "': No space left on device" : "";
  }
  uint64_t Bytes() override { return FileSize(RecordPath()); }

  bool Finish(RecordSummary* pSummary, RecordListener* pListener, std::string* pError) override {
    // A finished file is kept however little room is left: only a failed
    // write loses a recording.
    const std::string& path = RecordPath();
    const bool bFull = m_bDiskFull || DiskFull(path);
    Mp4Contents contents;
    // Fragments left at the end mean the sink could not make the ordinary file.
    const bool bIndexed = m_plan.container == media::Container::Matroska ||
                          (ReadMp4Contents(path, &contents) && !contents.bFragmented);
    if (!bIndexed) {
      // Beside, an unfinished file is of no use: the earlier one stays. In
      // place, fragments that play are what was recorded.
      const bool bKept = !m_bBeside && media::HoldsWholePacket(path, m_plan.container);
      if (bKept)
        m_output.Keep();
      else
        m_beside.Remove();
      *pError = "cannot write '" + m_settings.output + "': " +
                (bFull ? "No space left on device" : "the file could not be finished") +
                (m_output.Existed() ? " (the file that was there is kept)" : "") +
                (bKept ? "; what was recorded plays as it is ('radidido repair' finishes it)" : "");
      return false;
    }
    if (m_bBeside && !m_beside.PutInPlace(pError)) return false;
    m_output.Keep();
    if (bFull) pSummary->warning = "the disk holding '" + m_settings.output + "' is nearly full";
    pSummary->where = AbsolutePath(m_settings.output);
    pSummary->bytes = FileSize(m_settings.output);
    if (m_plan.container != media::Container::Matroska) ReadIndex(m_settings.output, m_settings.fps, pSummary);
    if (!pSummary->bNothingRecorded && pListener) pListener->OnFileFinished(m_settings.output);
    return true;
  }

 private:
  bool m_bBeside = false;  // an earlier file is replaced: m_beside is written
  BesideFile m_beside;
  bool m_bDiskFull = false;
  std::chrono::steady_clock::time_point m_nextSpaceCheck{};
};

}  // namespace

std::unique_ptr<RecordSink> MakeRecordSink(const RecordSettings& settings, const RecordPlan& plan) {
  if (plan.bBuiltinMp4) return std::make_unique<BuiltinMp4Sink>(settings, plan);
  return std::make_unique<StreamMakerSink>(settings, plan);
}

}  // namespace host
