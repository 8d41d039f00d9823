// One recording as a library: the display, what to record, the sound, one
// sink and the run loop, driven the same way by every host program. The
// record command is a thin front on it: parse, settings, session, run,
// summary.
//
// Every call comes from one thread (the host's own); the listener is called
// on that thread from inside Poll and Stop, never from the recording's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/RecordAudio.h"
#include "host/record/RecordDisplay.h"
#include "host/record/RecordMirror.h"
#include "host/record/RecordPlan.h"
#include "host/record/RecordProgress.h"
#include "host/record/RecordTarget.h"
#include "host/streammaker/StreamMaker.h"

namespace host {

class RecordSink;

// What to record, as data. A host fills it from its own controls (the
// command from its options); nothing here is interactive.
struct RecordSettings {
  std::string output;       // a file, or kStdoutName
  bool bOverwrite = false;  // replace an existing file
  enum class Target { Screen, Region, Window, AppWindow } target = Target::Screen;
  int x = 0, y = 0, w = 0, h = 0;  // Region
  uint32_t hwnd = 0;               // Window, AppWindow
  bool bKeepOnSourceLost = false;  // a followed window gone: record on
  int fps = 25;                    // 1..120; at most 25 with the mirror driver
  bool bCursor = true;             // the mouse cursor drawn into the pictures
  double seconds = 0.0;            // wall time including pauses; 0: until stopped
  AudioRequest audio;              // choice "": tone on the virtual desktop, else none
  // Further sources, each a track of its own in the first one's format (the stream maker only).
  std::vector<AudioRequest> extraAudio;
  // Names of replay saves (strftime fields), with encode.replaySeconds.
  std::string replayPattern;
  bool bBuiltinMp4 = false;        // the module's own MP4 sink instead of the stream maker
  StreamMakerSettings encode;      // the stream maker's choices (plan fields resolved by ResolvePlan)
  MirrorOptions mirror;
};

// Something the host should know while recording.
struct RecordEvent {
  enum class Kind {
    SourceLost,    // the followed window or the application is gone (the session stops unless kept)
    DisplayLost,   // the display itself went away: the session stops
    WriteFailed,   // the sink cannot write (disk full, device or reader gone): the session stops
    AudioWarning,  // a live sound source failed; the recording goes on with silence
    Note,          // a line about the recording as it goes: a replay saved, or why not
    CaptureFailed, // the screen could not be read for over a second: the session stops
  } kind;
  std::string text;  // one line for the user
};

class RecordListener {
 public:
  virtual ~RecordListener() = default;
  virtual void OnEvent(const RecordEvent& event) { (void)event; }
  // A file the sink finished and put in place (one per file: a sink that
  // splits or saves a replay finishes several).
  virtual void OnFileFinished(const std::string& path) { (void)path; }
};

// The closing account, as data: what the file holds and how the recording
// went. Fields a sink or container cannot know stay at their defaults.
struct RecordSummary {
  std::string where;        // the output's absolute path, or "standard output"
  media::Container container = media::Container::Mp4;
  bool bBuiltinMp4 = false;
  bool bNothingRecorded = false;  // the file was removed (or never written): nothing plays
  std::string nothingReason;      // "no picture was captured", ...
  uint64_t bytes = 0;
  uint64_t capturedFrames = 0;    // screen reads while recording
  // What the output holds: read back from the file's index (MP4/MOV files),
  // else what the stream maker sent out (Matroska, WebM, a pipe, pieces, a
  // replay, a stream).
  bool bCounted = false;
  bool bHasAudio = false;
  double videoSeconds = 0.0, audioSeconds = 0.0;  // where the tracks end as played
  uint64_t videoFrames = 0;
  // Frame slots up to the video's end, and those that lost their own picture:
  // at constant rate the slots no picture of the file's covers, with --vfr
  // the slots no picture reached or the encoder had no room for.
  uint64_t slots = 0, dropped = 0;
  // The size recorded, when it is not the one asked for, and why: the
  // summary's first line ("" when it is the one asked for).
  int width = 0, height = 0;
  int capturedWidth = 0, capturedHeight = 0;  // as the capture gave it; 0: not known
  std::string sizeLine;
  // The stream maker's own account (empty/zero for the built-in sink).
  bool bStreamMaker = false;
  std::string description;  // codecs, settings and size used
  std::string sizeNote;
  double seconds = 0.0;     // longer of video and audio as the stream maker wrote them
  uint64_t frames = 0, repeated = 0, droppedIntoTaken = 0, unchanged = 0, missed = 0;
  uint64_t droppedAtEncoder = 0;  // slots the encoder had no room for (it fell behind)
  uint64_t repeatedForEncoder = 0;  // of repeated (--vfr: missed), those the encoder held the capture back for
  bool bVfr = false;
  // Warnings the sink raised at its close (for example low free space).
  std::string warning;
  // The session's own.
  std::string mirrorLine;
  double silenceSeconds = 0.0;
  std::optional<RecordEvent> sourceEnd;  // the source ended the recording
  // Besides one file: the sound tracks, and outputs that are not one file
  // (split files, a replay buffer, a stream: `where` names them).
  std::vector<TrackReport> tracks;
  bool bOneFile = true;
  std::vector<std::string> streams;  // as shown: passwords masked
  uint64_t reconnects = 0, streamDropped = 0;
};

// Opens the display the choice names and applies the mirror options to it.
bool OpenSessionDisplay(const DisplayChoice& choice, const MirrorOptions& mirror, int fps, OpenedDisplay* pDisplay,
                        std::string* pError);

class RecordSession {
 public:
  RecordSession(RecordSettings settings, OpenedDisplay display, RecordListener* pListener = nullptr);
  ~RecordSession();  // stops a running recording and finishes its file
  RecordSession(const RecordSession&) = delete;
  RecordSession& operator=(const RecordSession&) = delete;

  // Checks the target against the screen, opens the sound and claims the
  // output; nothing is recorded yet (a host may count down now). False with
  // one line for the user.
  bool Prepare(std::string* pError);
  // Loads the module and starts recording. False with one line naming the
  // cause in the user's words; what the start left is removed.
  bool Start(std::string* pError);
  void Pause();
  void Resume();
  bool Paused() const { return m_bPaused; }
  // One look at the recording (call every few tens of milliseconds): events,
  // --seconds, a failed write. False once the recording must end; Stop then.
  bool Poll();
  // As the progress line shows it; fps over the time since the last call.
  ProgressState Progress();
  // Seconds recorded so far, pauses left out.
  double RecordedSeconds() const;
  // Ends the recording and finishes the file. False with one line when the
  // file could not be finished (the summary still says what is known).
  bool Stop(RecordSummary* pSummary, std::string* pError);
  // Asks the sink to save what it holds now (a replay buffer); false with a
  // line when the sink keeps nothing to save.
  bool Save(std::string* pError);

  const RecordSettings& Settings() const { return m_settings; }
  const RecordPlan& Plan() const { return m_plan; }
  // The file the sink writes (after Prepare; "" for standard output).
  std::string RecordPath() const;

 private:
  struct Running;
  // Why the capture has stopped delivering, "" while it works.
  std::string CaptureFailure(Running& r);
  void Emit(const RecordEvent& event);

  RecordSettings m_settings;
  OpenedDisplay m_display;
  RecordListener* m_pListener = nullptr;
  RecordPlan m_plan;
  std::unique_ptr<RecordAudio> m_audio;
  std::vector<std::unique_ptr<RecordAudio>> m_extraAudio;
  std::shared_ptr<std::atomic<bool>> m_pTracksPaused = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<RecordSink> m_sink;
  std::unique_ptr<Running> m_running;
  bool m_bPaused = false;
  // The picture size asked for, and the capture's rule for it (its size in
  // steps of this many pixels), known at Prepare; 0 where no size is asked.
  int m_askedWidth = 0, m_askedHeight = 0, m_captureStep = 2;
};

}  // namespace host
