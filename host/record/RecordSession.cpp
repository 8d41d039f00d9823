#include "host/record/RecordSession.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "WRecordFile/IScreenRecorder.h"
#include "framework/ComPtr.h"
#include "host/ComponentManager.h"
#include "host/HostLog.h"
#include "host/HostOptions.h"
#include "host/HostText.h"
#include "host/OutputFile.h"
#include "host/record/GrownStartRecord.h"
#include "host/record/RecordSink.h"
#include "host/record/StartFailure.h"
#include "winlayer/text.h"
#include "winlayer/wayland_control.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// The host: module loaded, diagnostics where the user wants them. Without
// --log or --log-level the terminal stays free for the progress line.
std::unique_ptr<ComponentManager> OpenRecordHost(std::shared_ptr<StartFailureLog>* pLogSink, std::string* pError) {
  HostOptions options = GlobalOptions();
  std::optional<LONG> userLevel = options.logLevel ? options.logLevel : LogLevelFromEnvironment();
  std::shared_ptr<LogSink> userSink;
  if (!options.logFile.empty()) {
    userSink = StreamLogSink::OpenFile(options.logFile);
    if (!userSink) {
      *pError = "cannot open log file " + options.logFile + ": " + std::strerror(errno);
      return nullptr;
    }
  } else {
    userSink = std::make_shared<StreamLogSink>(stderr);
  }
  const LONG effectiveLevel = userLevel ? *userLevel : (options.logFile.empty() ? kQuietLogLevel : kDefaultLogLevel);
  options.logFile.clear();
  std::unique_ptr<ComponentManager> manager = OpenHost(options, pError);
  if (!manager) return nullptr;
  *pLogSink = std::make_shared<StartFailureLog>(userSink, effectiveLevel);
  manager->LogService().SetSink(*pLogSink);
  // The module writes at level 2; the sink decides what the user sees.
  manager->LogService().SetDefaultLevel(effectiveLevel < kDefaultLogLevel ? effectiveLevel : kDefaultLogLevel);
  return manager;
}

// What to record, checked against the screen so that a mistake gets its own line.
bool BuildStartRecord(const RecordSettings& settings, winlayer::DisplayBackend& screen,
                      wrecordfile::SCREEN_RECORD_PARAM_EX* pParam, std::string* pError) {
  wrecordfile::SCREEN_RECORD_PARAM_EX& param = *pParam;
  param = {};
  param.cbSize = sizeof(param);
  param.bHasVideo = 1;
  param.nEncoderMode = 0;
  param.nFrameRate = settings.fps;
  param.nVideoBitrate = 2000000;
  param.bUseMp4 = settings.bBuiltinMp4 ? 1 : 0;
  using Target = RecordSettings::Target;
  switch (settings.target) {
    case Target::Screen:
      param.bFullScreen = 1;
      break;
    case Target::Region: {
      const RECT vs = screen.VirtualScreen();
      const long sw = vs.right - vs.left, sh = vs.bottom - vs.top;
      if (settings.x >= sw || settings.y >= sh) {
        char text[160];
        std::snprintf(text, sizeof text, "the region %d,%d,%d,%d lies outside the %ldx%ld screen", settings.x,
                      settings.y, settings.w, settings.h, sw, sh);
        *pError = text;
        return false;
      }
      // A region partly off the screen would be recorded at its size with the
      // mask colour where there is no screen: refused, as x11grab does.
      if (!RegionOnScreen(settings.x, settings.y, settings.w, settings.h, sw, sh, pError)) return false;
      param.nLeft = settings.x;
      param.nTop = settings.y;
      param.nWidth = settings.w;
      param.nHeight = settings.h;
      break;
    }
    case Target::Window:
    case Target::AppWindow: {
      winlayer::WindowInfo info;
      if (!screen.GetWindowInfo(settings.hwnd, info) || settings.hwnd == screen.DesktopWindow()) {
        char text[160];
        std::snprintf(text, sizeof text, "there is no window 0x%x on the %s display (see --list-windows)",
                      settings.hwnd, screen.Name());
        *pError = text;
        return false;
      }
      if (settings.target == Target::Window && info.minimised) {
        // Followed while minimised it would show some other part of the desktop.
        char text[200];
        std::snprintf(text, sizeof text, "the window 0x%x \"%s\" is minimised: restore it first", settings.hwnd,
                      ToUtf8(info.title).c_str());
        *pError = text;
        return false;
      }
      param.hWnd = static_cast<int32_t>(settings.hwnd);
      param.bFullScreen = settings.target == Target::AppWindow ? 1 : 0;
      break;
    }
  }
  return true;
}

// The picture size the settings ask for: the region's, the window's or the
// screen's, or --scale's; 0x0 where --max-size leaves it to the encoder.
void AskedSize(const RecordSettings& settings, winlayer::DisplayBackend& screen, int* pW, int* pH) {
  *pW = *pH = 0;
  const StreamMakerSettings& e = settings.encode;
  if (!settings.bBuiltinMp4 && e.scaleWidth > 0) {
    *pW = e.scaleWidth;
    *pH = e.scaleHeight;
    return;
  }
  if (!settings.bBuiltinMp4 && (e.maxWidth > 0 || e.maxHeight > 0)) return;
  using Target = RecordSettings::Target;
  const RECT vs = screen.VirtualScreen();
  winlayer::WindowInfo info;
  switch (settings.target) {
    case Target::Region:
      *pW = settings.w, *pH = settings.h;
      break;
    case Target::Window:
      if (screen.GetWindowInfo(settings.hwnd, info))
        *pW = info.rect.right - info.rect.left, *pH = info.rect.bottom - info.rect.top;
      break;
    case Target::Screen:
    case Target::AppWindow:
      *pW = vs.right - vs.left, *pH = vs.bottom - vs.top;
      break;
  }
}

}  // namespace

bool OpenSessionDisplay(const DisplayChoice& choice, const MirrorOptions& mirror, int fps, OpenedDisplay* pDisplay,
                        std::string* pError) {
  return OpenRecordDisplay(choice, pDisplay, pError) &&
         ApplyMirrorOptions(mirror, pDisplay->desktop != nullptr, fps, pError);
}

// What exists only while the module is loaded and recording.
struct RecordSession::Running {
  std::unique_ptr<ComponentManager> manager;
  std::shared_ptr<StartFailureLog> logSink;
  FRAMEWORKSDK::ComPtr<wrecordfile::IScreenRecorder> recorder;
  std::unique_ptr<CSourceWatch> watch;
  Clock::time_point startCalled, start, secondsFrom;
  Clock::duration paused{0};
  Clock::time_point pausedAt;
  Clock::time_point lastProgress;
  uint64_t lastFrames = 0;
  // The capture's signs of life: screen reads, and pictures the sink got.
  uint64_t lastReads = 0, lastPictures = 0;
  Clock::time_point lastReadAt, lastPictureAt;
  bool bSourceWarned = false;
  bool bAudioStarted = false;
  std::optional<RecordEvent> end;  // why Poll asked to stop, if not a stop from outside
};

RecordSession::RecordSession(RecordSettings settings, OpenedDisplay display, RecordListener* pListener)
    : m_settings(std::move(settings)), m_display(std::move(display)), m_pListener(pListener) {}

RecordSession::~RecordSession() {
  if (m_running) {
    RecordSummary summary;
    std::string error;
    Stop(&summary, &error);
  }
}

void RecordSession::Emit(const RecordEvent& event) {
  if (m_pListener) m_pListener->OnEvent(event);
}

bool RecordSession::Prepare(std::string* pError) {
  if (!ResolvePlan(m_settings.output, m_settings.bBuiltinMp4, &m_settings.encode, &m_plan, pError)) {
    // A folder named as the output has no extension to speak of: the claim
    // says what it is instead.
    struct stat st {};
    OutputFile folder;
    if (stat(m_settings.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folder.Claim(m_settings.output, pError);
    return false;
  }
  winlayer::DisplayBackend& screen = m_display.display->Inner();
  wrecordfile::SCREEN_RECORD_PARAM_EX param;
  if (!BuildStartRecord(m_settings, screen, &param, pError)) return false;
  m_sink = MakeRecordSink(m_settings, m_plan);
  AskedSize(m_settings, screen, &m_askedWidth, &m_askedHeight);
  // Today's start record (the mirror driver's) takes sizes in multiples of
  // 8; the grown one only cuts an odd size to even. Scaled pictures are
  // encoded at the size asked, made even.
  const bool bScaled = !m_settings.bBuiltinMp4 && m_settings.encode.scaleWidth > 0;
  m_captureStep = m_settings.mirror.bMirrorDriver && !bScaled ? 8 : 2;

  AudioRequest request = m_settings.audio;
  if (request.choice.empty()) request.choice = m_display.desktop ? "tone" : "none";
  RecordSink* pSink = m_sink.get();
  if (!RecordAudio::Open(request, [pSink](AudioFormat wanted) { return pSink->AudioFormatFor(wanted); }, &m_audio,
                         pError))
    return false;
  // Each further source is a track of its own, written by the host beside
  // the recorder's, in the same format.
  if (!m_settings.extraAudio.empty()) {
    if (!m_audio) {
      *pError = "--audio none cannot come with other sound tracks";
      return false;
    }
    const AudioFormat format = m_audio->Format();
    m_settings.encode.audioTracks = {{m_audio->Title(), format.rate, format.channels}};
    for (AudioRequest extra : m_settings.extraAudio) {
      extra.rate = format.rate;
      extra.channels = format.channels;
      std::unique_ptr<RecordAudio> track;
      if (!RecordAudio::Open(extra, [](AudioFormat wanted) { return wanted; }, &track, pError)) return false;
      if (!track) {
        *pError = "--audio none cannot come with other sound tracks";
        return false;
      }
      m_settings.encode.audioTracks.push_back({track->Title(), format.rate, format.channels});
      m_extraAudio.push_back(std::move(track));
    }
  }
  // The module takes the name as UTF-16; a name that is not UTF-8 would be
  // written under another name than the one given.
  std::u16string wide;
  if (!winlayer::Utf8ToUtf16(m_settings.output, wide)) {
    *pError = "cannot write '" + m_settings.output + "': the name is not UTF-8";
    return false;
  }
  const bool bClaimed = m_sink->Claim(pError);
  // What the claim found of a recording killed before: where it is now.
  for (std::string note = m_sink->TakeNote(); !note.empty(); note = m_sink->TakeNote())
    Emit({RecordEvent::Kind::Note, note});
  return bClaimed;
}

bool RecordSession::Start(std::string* pError) {
  if (!m_sink || m_running) {
    *pError = "the recording is not prepared";
    return false;
  }
  auto running = std::make_unique<Running>();
  running->manager = OpenRecordHost(&running->logSink, pError);
  if (!running->manager || !m_sink->Attach(*running->manager, pError)) {
    m_sink->AbandonStart();
    return false;
  }
  winlayer::DisplayBackend& screen = m_display.display->Inner();
  wrecordfile::SCREEN_RECORD_PARAM_EX param;
  BuildStartRecord(m_settings, screen, &param, pError);
  if (m_audio) {
    const AudioFormat format = m_audio->Format();
    param.bHasAudio = 1;
    param.nSampleRate = format.rate;
    param.nAudioChannels = format.channels;
    param.nBitsPerSample = 16;
    param.nAudioBitrate = 64000 * format.channels;
  }
  const char* displayName = std::getenv("DISPLAY");
  const bool bWayland = std::string(screen.Name()) == "wayland";
  running->watch = std::make_unique<CSourceWatch>(
      *m_display.display, m_display.desktop ? "virtual" : (displayName && !bWayland) ? displayName : screen.Name());
  if (m_settings.target == RecordSettings::Target::Window) running->watch->FollowWindow(m_settings.hwnd);
  if (m_settings.target == RecordSettings::Target::AppWindow) running->watch->FollowApplication(m_settings.hwnd);

  HRESULT hr = running->manager->CreateInstance(wrecordfile::CLSID_ScreenRecorder, wrecordfile::IID_IScreenRecorder,
                                                nullptr, running->recorder.PutVoid());
  if (FAILED(hr) || !running->recorder) {
    m_sink->AbandonStart();
    *pError = "cannot create the ScreenRecorder component: " + DescribeHResult(hr);
    return false;
  }
  m_display.display->SetCounting(true);
  std::u16string wideName;
  winlayer::Utf8ToUtf16(m_sink->RecordPath(), wideName);
  running->startCalled = Clock::now();
  // Everything but the mirror driver records through the grown record.
  const wrecordfile::SCREEN_RECORD_PARAM_EX2 grown = GrowStartRecord(param, m_settings.bCursor);
  const wrecordfile::SCREEN_RECORD_PARAM_EX* pStart =
      m_settings.mirror.bMirrorDriver ? &param : reinterpret_cast<const wrecordfile::SCREEN_RECORD_PARAM_EX*>(&grown);
  hr = running->recorder->StartRecordEx(pStart, reinterpret_cast<const WCHAR*>(wideName.c_str()));
  if (FAILED(hr)) {
    m_display.display->SetCounting(false);
    running->recorder.Reset();
    std::string cause = m_sink->AbandonStart();
    if (cause.empty()) cause = running->logSink->FirstCause();
    *pError = "the recording did not start (" + DescribeHResult(hr) + ")" + (cause.empty() ? "" : ": ") + cause;
    return false;
  }
  if (m_audio) {
    const uint64_t maxFrames =
        m_settings.seconds > 0 ? static_cast<uint64_t>(std::llround(m_settings.seconds * m_audio->Format().rate)) : 0;
    wrecordfile::IScreenRecorder* pRecorder = running->recorder.Get();
    m_audio->Start([pRecorder](const uint8_t* p, uint32_t n) { pRecorder->WriteAudioData(p, n); }, maxFrames);
    running->bAudioStarted = true;
  }
  for (size_t k = 0; k < m_extraAudio.size(); ++k) {
    RecordAudio& track = *m_extraAudio[k];
    const uint64_t maxFrames =
        m_settings.seconds > 0 ? static_cast<uint64_t>(std::llround(m_settings.seconds * track.Format().rate)) : 0;
    RecordSink* pSink = m_sink.get();
    m_pTracksPaused->store(false);
    track.Start([pSink, pPaused = m_pTracksPaused, k](const uint8_t* p, uint32_t n) {
      // The recorder leaves out its own track's sound while paused; so do these.
      if (!pPaused->load()) pSink->WriteTrack(k + 1, p, n);
    }, maxFrames);
  }
  running->start = Clock::now();
  if (m_settings.seconds > 0) m_sink->SetLimit(m_settings.seconds);
  // Without audio the recorder's clock starts inside StartRecordEx (an
  // encoder's set-up can take a while), so --seconds counts from the call;
  // with audio the recording is as long as the audio pushed from here on.
  running->secondsFrom = m_audio ? running->start : running->startCalled;
  running->pausedAt = running->start;
  running->lastProgress = running->start;
  running->lastReadAt = running->lastPictureAt = running->start;
  m_running = std::move(running);
  m_bPaused = false;
  return true;
}

void RecordSession::Pause() {
  if (!m_running || m_bPaused) return;
  m_bPaused = true;
  m_pTracksPaused->store(true);
  m_display.display->SetCounting(false);
  m_running->recorder->PauseRecord(1);
  m_running->pausedAt = Clock::now();
}

void RecordSession::Resume() {
  if (!m_running || !m_bPaused) return;
  m_bPaused = false;
  m_pTracksPaused->store(false);
  m_display.display->SetCounting(true);
  m_running->recorder->PauseRecord(0);
  m_running->paused += Clock::now() - m_running->pausedAt;
  if (m_settings.seconds > 0)
    m_sink->SetLimit(m_settings.seconds - std::chrono::duration<double>(m_running->paused).count());
}

std::string RecordSession::CaptureFailure(Running& r) {
  const Clock::time_point now = Clock::now();
  const uint64_t reads = m_display.display->Reads(), pictures = m_sink->Pictures();
  // A pause keeps the capture running, but its time is not the capture's to
  // account for.
  if (m_bPaused || reads != r.lastReads) r.lastReadAt = now;
  if (m_bPaused || pictures != r.lastPictures) r.lastPictureAt = now;
  r.lastReads = reads;
  r.lastPictures = pictures;
  // Every frame failing for a second, or no frame read for two before the
  // first picture or ten after it (the capture thread gone, or a wait that
  // never ends; on a busy machine one read can take a few seconds): the
  // recording is over.
  // A followed window that is gone and kept recording reads nothing by design.
  if (const std::string cause = r.logSink->FailingSince(r.lastPictureAt, std::chrono::seconds(1)); !cause.empty())
    return cause + " for over a second; the recording stopped there";
  const std::chrono::seconds quiet(pictures == 0 ? 2 : 10);
  if (!r.bSourceWarned && now - r.lastReadAt > quiet)
    return "the screen has not been read for over " + std::string(pictures == 0 ? "two" : "ten") +
           " seconds; the recording stopped there";
  return "";
}

bool RecordSession::Poll() {
  if (!m_running) return false;
  Running& r = *m_running;
  if (r.end) return false;
  if (const std::string failure = m_sink->WriteFailure(); !failure.empty()) {
    r.end = RecordEvent{RecordEvent::Kind::WriteFailed, failure};
    Emit(*r.end);
    return false;
  }
  if (const std::string failure = CaptureFailure(r); !failure.empty()) {
    r.end = RecordEvent{RecordEvent::Kind::CaptureFailed, failure};
    Emit(*r.end);
    return false;
  }
  if (const std::string warning = m_audio ? m_audio->TakeWarning() : std::string(); !warning.empty())
    Emit({RecordEvent::Kind::AudioWarning, warning});
  for (const auto& track : m_extraAudio)
    if (const std::string warning = track->TakeWarning(); !warning.empty()) Emit({RecordEvent::Kind::AudioWarning, warning});
  for (std::string note = m_sink->TakeNote(); !note.empty(); note = m_sink->TakeNote())
    Emit({RecordEvent::Kind::Note, note});
  if (const CSourceWatch::End end = r.watch->Check(); end != CSourceWatch::End::None && !r.bSourceWarned) {
    const bool bDisplay = end == CSourceWatch::End::DisplayLost;
    RecordEvent event{bDisplay ? RecordEvent::Kind::DisplayLost : RecordEvent::Kind::SourceLost,
                      r.watch->Describe()};
    if (bDisplay || !m_settings.bKeepOnSourceLost) {
      const std::string why = winlayer::WaylandStreamEnded(m_display.display->Inner());
      if (!why.empty()) event.text += " (" + why + ")";
      r.end = event;
      Emit(event);
      return false;
    }
    r.bSourceWarned = true;
    Emit(event);
  }
  if (m_settings.seconds > 0 &&
      Clock::now() - r.secondsFrom >= std::chrono::duration<double>(m_settings.seconds))
    return false;
  return true;
}

double RecordSession::RecordedSeconds() const {
  if (!m_running) return 0.0;
  const Running& r = *m_running;
  return std::chrono::duration<double>((m_bPaused ? r.pausedAt : Clock::now()) - r.start - r.paused).count();
}

std::string RecordSession::RecordPath() const {
  if (!m_sink || m_plan.bToStdout) return "";
  return m_sink->RecordPath();
}

ProgressState RecordSession::Progress() {
  ProgressState state;
  if (!m_running) return state;
  Running& r = *m_running;
  const Clock::time_point now = Clock::now();
  // The recording's own time, not the recorder's clock: that follows the
  // sound as it arrives, in steps, and would show a second twice or skip one.
  const double recorded = RecordedSeconds();
  state.recordSeconds = static_cast<uint64_t>(recorded);
  if (m_sink->CountsPictures()) {
    // The stream maker counts what it receives, and its drops only once they
    // are final: each slot so far is in the file or counted there.
    state.frames = m_sink->Pictures();
  } else {
    // Only the screen's reads can be seen: the slot being read now, and the
    // one whose time is just up, are not counted as missed yet.
    state.frames = m_display.display->Reads();
    const double due = std::floor(recorded * m_settings.fps) - 1.0;
    state.dropped = due > 0 ? DroppedPictures(static_cast<uint64_t>(due), state.frames) : 0;
  }
  const double interval = std::chrono::duration<double>(now - r.lastProgress).count();
  state.fps = interval > 0 ? static_cast<double>(state.frames - r.lastFrames) / interval : 0.0;
  state.fileBytes = m_sink->Bytes();
  state.droppedAtEncoder = m_sink->EncoderDropped();
  m_sink->FillProgress(&state);
  state.bPaused = m_bPaused;
  r.lastFrames = state.frames;
  r.lastProgress = now;
  return state;
}

bool RecordSession::Stop(RecordSummary* pSummary, std::string* pError) {
  if (!m_running) {
    *pError = "the recording is not running";
    return false;
  }
  std::unique_ptr<Running> running = std::move(m_running);
  const bool bFailed = running->end && (running->end->kind == RecordEvent::Kind::WriteFailed ||
                                        running->end->kind == RecordEvent::Kind::CaptureFailed);
  if (!m_audio && !running->end) {
    // The recorder's clock runs from the start call, pauses left out; a
    // capture that fell behind gave its last picture before now. A recording
    // that ended of itself (a failure, a lost source) ends where that came.
    // --seconds is the end even when this stop comes late (a busy machine).
    const Running& r = *running;
    Clock::time_point endAt = m_bPaused ? r.pausedAt : Clock::now();
    if (m_settings.seconds > 0)
      endAt = std::min(endAt, r.secondsFrom + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(m_settings.seconds)));
    m_sink->SetEnd(std::chrono::duration<double>(endAt - r.startCalled - r.paused).count());
  }
  if (m_audio && running->bAudioStarted) m_audio->Stop();
  for (const auto& track : m_extraAudio) track->Stop();
  m_display.display->SetCounting(false);
  running->recorder->StopRecord();
  running->recorder.Reset();
  *pSummary = RecordSummary{};
  pSummary->container = m_plan.container;
  pSummary->bBuiltinMp4 = m_plan.bBuiltinMp4;
  pSummary->capturedFrames = m_display.display->Reads();
  running->manager->CanUnloadNow();
  running->manager->UnloadModule();
  pSummary->mirrorLine = MirrorSummary(m_settings.mirror);
  pSummary->silenceSeconds = m_audio ? m_audio->SilenceSeconds() : 0.0;
  if (running->end && !bFailed) pSummary->sourceEnd = running->end;
  const bool bFinished = m_sink->Finish(pSummary, m_pListener, pError);
  // Saves that ended while the recording did.
  for (std::string note = m_sink->TakeNote(); !note.empty(); note = m_sink->TakeNote())
    Emit({RecordEvent::Kind::Note, note});
  if (!bFinished) return false;
  if (pSummary->capturedWidth == 0) {
    // The capture's size as its rule makes it; a scaled size is the encoder's.
    pSummary->capturedWidth = m_askedWidth / m_captureStep * m_captureStep;
    pSummary->capturedHeight = m_askedHeight / m_captureStep * m_captureStep;
  }
  if (m_settings.encode.scaleWidth > 0 && !m_plan.bBuiltinMp4) {
    pSummary->capturedWidth = m_askedWidth;
    pSummary->capturedHeight = m_askedHeight;
  }
  pSummary->sizeLine = RecordedSizeLine(
      m_askedWidth, m_askedHeight, m_captureStep, pSummary->capturedWidth, pSummary->capturedHeight, pSummary->width,
      pSummary->height,
      m_plan.bBuiltinMp4 ? "the built-in MP4 sink records at most 1920x1080, in multiples of 8" : "");
  // A file judged by its index but holding none, and empty: nothing was written.
  const bool bMp4 = m_plan.container == media::Container::Mp4 || m_plan.container == media::Container::Mov;
  const bool bJudged = pSummary->bOneFile && (m_plan.bBuiltinMp4 || (bMp4 && !m_plan.bToStdout));
  if (bJudged && !pSummary->bCounted && !pSummary->bNothingRecorded && pSummary->bytes == 0) {
    pSummary->bNothingRecorded = true;
    pSummary->nothingReason.clear();
  }
  if (bFailed) {
    *pError = running->end->text;
    return false;
  }
  return true;
}

bool RecordSession::Save(std::string* pError) {
  if (!m_sink) {
    *pError = "the recording is not prepared";
    return false;
  }
  return m_sink->Save(pError);
}

}  // namespace host
