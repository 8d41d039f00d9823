// radidido record: records the screen (or a region, a window, one
// application's windows) with audio into a video file, through the module's
// ScreenRecorder exactly as a host application drives it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "host/CommandOptions.h"
#include "host/Commands.h"
#include "host/HostOptions.h"
#include "host/HostText.h"
#include "host/record/GrownStartRecord.h"
#include "host/record/RecordOutputs.h"
#include "host/record/RecordSession.h"
#include "host/record/RecordTerminal.h"
#include "host/streammaker/StreamOptions.h"
#include "host/streammaker/StreamOutputs.h"
#include "winlayer/kernel_control.h"

namespace host {

namespace {

// The options: the session's settings, and what the command resolves
// itself before the session (lists, a title, a click, a drag, a monitor).
struct RecordArgs {
  // Filled by the option setters, completed by ParseArgs and ResolveTarget, then moved into the
  // session by RunRecord.
  RecordSettings settings;
  using Target = RecordSettings::Target;
  // The title, click, drag and monitor options add to it as well. Each of them also overwrites
  // settings.target, so only this count lets ParseArgs notice that two were given.
  int targets = 0;  // how many of --region, --window and --app-window were given
  DisplayChoice display;
  bool bListWindows = false;
  bool bListAudio = false;
  // Empty means not given, which is why the setter refuses an empty text. The same holds for the
  // monitor below.
  std::string windowTitle;     // --window-name
  bool bSelectWindow = false;  // --select-window
  bool bSelectRegion = false;  // --select-region
  std::string monitor;         // --monitor
  bool bApp = false;           // --app: the chosen window's application, not the window
  bool bListMonitors = false;
  int delay = 0;               // seconds of countdown before the start
  EncodeOptions encode;        // the stream maker's choices, or --builtin-mp4
  OutputOptions outputs;       // replay, split files, streams
};

// Checks the numbers alone. Whether the rectangle fits the screen can't be known yet, as no
// display is open while options are parsed.
bool SetRegion(RecordArgs* pArgs, const std::string& value, std::string* pError) {
  // Exactly four numbers: "X,Y,W,H,junk" is refused, not cut short.
  long long v[4];
  // The INT_MIN to INT_MAX range makes the casts to int below lossless.
  if (!ParseList("--region", value, 4, INT_MIN, INT_MAX, "X,Y,W,H", v, pError)) return false;
  // 0,0,640,480 passes; a width of 0 or an X of -1 is refused.
  if (v[2] <= 0 || v[3] <= 0 || v[0] < 0 || v[1] < 0) {
    *pError = "bad --region '" + value + "': the position must not be negative and the size must be positive";
    return false;
  }
  RecordSettings& s = pArgs->settings;
  s.target = RecordArgs::Target::Region;
  s.x = static_cast<int>(v[0]);
  s.y = static_cast<int>(v[1]);
  s.w = static_cast<int>(v[2]);
  s.h = static_cast<int>(v[3]);
  ++pArgs->targets;
  return true;
}

// The returned setter keeps copies of both pointers, so pArgs must outlive the table and the
// option name must be a string that stays, as the literals passed here do.
CommandOptions::Setter WindowSetter(RecordArgs* pArgs, RecordArgs::Target target, const char* option) {
  return [=](const std::string& value, std::string* pError) {
    long long n = 0;
    // Starting at 1 leaves out 0, the value of no window, and the upper limit makes the cast to 32
    // bits exact.
    if (!ParseNumber(option, value, 1, 0xFFFFFFFFll, "a window id, decimal or 0x hex", &n, pError, true)) return false;
    pArgs->settings.target = target;
    pArgs->settings.hwnd = static_cast<uint32_t>(n);
    ++pArgs->targets;
    return true;
  };
}

// Builds the table whose setters write straight into pArgs, which therefore has to live as long as
// the table does. Setters run while the arguments are parsed, in whatever order the user gave
// them, so a rule that involves two options belongs in ParseArgs or RunRecord and not in a setter.
CommandOptions RecordOptionTable(RecordArgs* pArgs) {
  CommandOptions table = CommandOptionTable({"record [OUT.mp4|OUT.mov|OUT.mkv|OUT.webm|-] [URL] [options]"},
                                            "diagnostics (every command takes these)");
  // The headings in the order --help and the manual show them.
  for (const char* heading : {"what to record", "sound", "encoding", "output", "display"}) table.Group(heading);
  // A heading comes up again further down when more options belong to it; the loop above has
  // already settled the order of the headings.
  table.Group("what to record");
  table.Value("region", "X,Y,W,H", "record this rectangle (default: the whole screen)",
              [pArgs](const std::string& value, std::string* pError) { return SetRegion(pArgs, value, pError); });
  table.Value("window", "ID", "follow this window",
              WindowSetter(pArgs, RecordArgs::Target::Window, "--window"));
  table.Value("app-window", "ID", "record this window's application, everything else masked",
              WindowSetter(pArgs, RecordArgs::Target::AppWindow, "--app-window"));
  // The limit of 25 with the mirror driver is not enforced here, because that option may come
  // later on the command line. RunRecord checks the pair.
  table.Number("fps", "N", "frames per second, 1..120 (default 25; at most 25 with --mirror-driver)", 1, kMaxGrownFps,
               "1 to 120 frames per second", [pArgs](long long n) { pArgs->settings.fps = static_cast<int>(n); });
  table.Value("cursor", "on|off", "draw the mouse cursor into the pictures (default on)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value != "on" && value != "off") {
                  *pError = "bad --cursor '" + value + "' (on or off)";
                  return false;
                }
                // The choice is stored twice, for the session and for the opening of the display,
                // with opposite meaning. The two must be changed together.
                pArgs->settings.bCursor = value == "on";
                pArgs->display.bHideCursor = value == "off";
                return true;
              });
  table.Value("seconds", "N", "wall time including pauses (default: until stopped)",
              [pArgs](const std::string& value, std::string* pError) {
                // The limit of 365 days is given in seconds, and fractions are accepted: 1.5 is a
                // valid length.
                double s = 0.0;
                // Nine places at most: the smallest is a nanosecond.
                if (!ParseFixed("--seconds", value, 5e-10, 86400.0 * 365, "a positive number", &s, pError)) return false;
                pArgs->settings.seconds = s;
                return true;
              });
  table.Group("display");
  table.Value("display", "virtual|x11|wayland|auto",
              "the display to record (default: x11 when $DISPLAY is set, wayland when only $WAYLAND_DISPLAY is; auto: "
              "x11 when reachable, else the built-in test desktop, as virtual)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value != "virtual" && value != "x11" && value != "wayland" && value != "auto") {
                  *pError = "bad --display '" + value + "' (virtual, x11, wayland or auto)";
                  return false;
                }
                pArgs->display.name = value;
                return true;
              });
  // The text is kept as it was given; this setter refuses nothing.
  table.Value("virtual-screen", "WxHxBITS", "the virtual desktop's size and depth (default 1920x1080x32)",
              [pArgs](const std::string& value, std::string*) {
                pArgs->display.virtualScreen = value;
                return true;
              });
  table.Group("sound");
  table.Value("audio", "SOURCE",
              "none, tone, mic (the default source), desktop (what the default sink plays), mic+desktop, "
              "pulse:NAME (a source, or a sink's monitor), two of these joined by + to mix them, or FILE.wav "
              "(default tone on the virtual desktop, none on X11)",
              [pArgs](const std::string& value, std::string* pError) {
                // The first source goes to settings.audio and later ones to extraAudio: --audio
                // mic --audio desktop leaves mic as the main choice and one extra. The rate and
                // channel options below write to the main one only.
                if (!CheckAudioChoice(value, pError)) return false;
                // Given again: a track of its own.
                if (pArgs->settings.audio.choice.empty())
                  pArgs->settings.audio.choice = value;
                else
                  pArgs->settings.extraAudio.push_back(AudioRequest{value, 0, 0});
                return true;
              });
  table.Number("audio-rate", "HZ", "audio samples per second (default: the source's)", 8000, 192000,
               "8000 to 192000 samples per second", [pArgs](long long n) { pArgs->settings.audio.rate = static_cast<int>(n); });
  table.Number("audio-channels", "N", "audio channels (default: the source's)", 1, 8, "1 to 8",
               [pArgs](long long n) { pArgs->settings.audio.channels = static_cast<int>(n); });
  table.Flag("list-audio", "print the PulseAudio server's sources and sinks and exit",
             [pArgs] { pArgs->bListAudio = true; });
  table.Group("what to record");
  table.Value("window-name", "TEXT", "follow the one window whose title contains TEXT",
              [pArgs](const std::string& value, std::string* pError) {
                // An empty text is contained in every title, and ResolveTarget would take it for
                // an option that was not given.
                if (value.empty()) {
                  *pError = "--window-name needs a text";
                  return false;
                }
                pArgs->windowTitle = value;
                // Only the kind of target is known here. ResolveTarget searches for the title once
                // a display is open and fills in hwnd.
                pArgs->settings.target = RecordArgs::Target::Window;
                ++pArgs->targets;
                return true;
              });
  table.Flag("select-window", "follow the window you click", [pArgs] {
    pArgs->bSelectWindow = true;
    pArgs->settings.target = RecordArgs::Target::Window;
    ++pArgs->targets;
  });
  table.Flag("select-region", "record the rectangle you drag", [pArgs] {
    pArgs->bSelectRegion = true;
    // The rectangle is still empty at this point; ResolveTarget fills it from the drag.
    pArgs->settings.target = RecordArgs::Target::Region;
    ++pArgs->targets;
  });
  table.Value("monitor", "N|NAME", "record one monitor (see --list-monitors)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value.empty()) {
                  *pError = "--monitor needs a number or a name";
                  return false;
                }
                pArgs->monitor = value;
                // A monitor is recorded as a plain region: ResolveTarget replaces the name by the
                // monitor's rectangle.
                pArgs->settings.target = RecordArgs::Target::Region;
                ++pArgs->targets;
                return true;
              });
  table.Flag("app", "with --window, --window-name or --select-window: that window's application, everything else masked",
             [pArgs] { pArgs->bApp = true; });
  table.Value("on-source-lost", "stop|keep",
              "when the followed window or the application's windows are gone (default stop, exit 3)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value != "stop" && value != "keep") {
                  *pError = "bad --on-source-lost '" + value + "' (stop or keep)";
                  return false;
                }
                // RunRecord also hands this flag to the terminal listener, which reports a lost
                // source as it happens only when the recording goes on.
                pArgs->settings.bKeepOnSourceLost = value == "keep";
                return true;
              });
  table.Number("delay", "N", "count N seconds down on the terminal before the start", 0, 3600, "0 to 3600 seconds",
               [pArgs](long long n) { pArgs->delay = static_cast<int>(n); });
  table.Group("output");
  table.Flag("overwrite", "replace an existing output file", [pArgs] { pArgs->settings.bOverwrite = true; }).Short('y');
  table.Group("display");
  table.Value("wayland-capture", "portal|screencopy",
              "wayland: how to read the screen (default: the compositor's screencopy where it offers it, no dialog; "
              "else the desktop portal)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value != "portal" && value != "screencopy") {
                  *pError = "bad --wayland-capture '" + value + "' (portal or screencopy)";
                  return false;
                }
                pArgs->display.waylandCapture = value;
                return true;
              });
  table.Flag("portal-window", "wayland: record one window, picked in the portal's dialog",
             [pArgs] { pArgs->display.bPortalWindow = true; });
  table.Value("restore-token", "FILE", "wayland: keep the portal's permission in FILE so the next recording need not ask",
              [pArgs](const std::string& value, std::string*) {
                pArgs->display.restoreTokenFile = value;
                return true;
              });
  table.Group("what to record");
  table.Flag("list-windows", "print the display's windows and exit", [pArgs] { pArgs->bListWindows = true; });
  table.Flag("list-monitors", "print the display's monitors and exit", [pArgs] { pArgs->bListMonitors = true; });
  table.Group("encoding");
  AddEncodeOptions(table, &pArgs->encode);
  table.Group("output");
  AddOutputOptions(table, &pArgs->outputs);
  table.Group("display");
  AddMirrorOptions(table, &pArgs->settings.mirror);
  table.Note("--audio more than once: a track for each (--audio mic --audio desktop); mic+desktop is one mixed track");
  table.Note("URL: rtmp://HOST/APP/KEY (FLV), srt://HOST:PORT or udp://HOST:PORT (MPEG-TS), besides OUT or --tee FILE");
  table.Note("control: Ctrl-C or SIGTERM stops; on a terminal p pauses/resumes, s saves the replay, q stops; SIGUSR1 "
             "toggles pause, SIGUSR2 saves the replay");
  return table;
}

// -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, RecordArgs* pArgs) {
  // Parses in two stages: the setters fill pArgs, then the rules that involve several options are
  // checked and the results copied into the session's settings. The order of the copies matters,
  // since later ones take over what earlier ones wrote.
  const CommandOptions table = RecordOptionTable(pArgs);
  std::vector<std::string> operands;
  // A status of 0 or more means that parsing already settled the matter and the command should
  // exit with it.
  if (const int rc = table.ParseFor("record", argc, argv, &operands); rc >= 0) return rc;
  RecordSettings& s = pArgs->settings;
  std::string error;
  // A command that only lists something needs no valid output, so the output and codec checks are
  // skipped for it.
  const bool bListing = pArgs->bListWindows || pArgs->bListMonitors || pArgs->bListAudio;
  // The first rule broken is the one reported, and ResolveOutputs runs only when none was. The
  // surplus argument may be a stream URL with its key, hence the masking.
  if (operands.size() > 2)
    error = "unexpected argument '" + MaskedUrl(operands[2]) + "'";
  else if (pArgs->targets > 1)
    error = "choose at most one of --region, --window, --app-window, --window-name, --select-window, "
            "--select-region and --monitor";
  else if (pArgs->bApp && s.target != RecordArgs::Target::Window && s.target != RecordArgs::Target::AppWindow)
    error = "--app needs a window: --window, --window-name or --select-window";
  else if (!s.extraAudio.empty() && pArgs->encode.bBuiltinMp4)
    error = "--builtin-mp4 records one sound track: give --audio once";
  else if (!bListing)
    ResolveOutputs(operands, pArgs->encode.bBuiltinMp4, &pArgs->outputs, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "radidido record: %s (see radidido record --help)\n", error.c_str());
    return 2;
  }
  // Has to follow the check above, which looks at the target as the options set it. The window
  // itself is still found in the same way; only what is recorded around it changes.
  if (pArgs->bApp) s.target = RecordArgs::Target::AppWindow;
  // As screen recorders do: a dated name in the current folder (ResolveOutputs
  // gives it); the module is handed the file, a replay's first name or the stream.
  if (bListing) pArgs->outputs.file = DefaultOutputName(std::time(nullptr));
  // Writes to both the encoder's settings and the output name, so it must come before the codec
  // checks and before encode.settings is copied into the session's settings at the end.
  ApplyOutputOptions(pArgs->outputs, &pArgs->encode.settings, &s.output);
  s.replayPattern = pArgs->outputs.outputPattern;
  // The encoder's settings have an overwrite flag of their own, while the option sets only the
  // session's.
  pArgs->encode.settings.bOverwrite = s.bOverwrite;
  // Read after --app has had its effect. A region or the whole screen needs no window list from
  // the display.
  pArgs->display.bNeedsWindowList = s.target == RecordArgs::Target::Window || s.target == RecordArgs::Target::AppWindow;
  // A folder named as the output gets its own message when the file is checked.
  struct stat st {};
  const bool bFolder = stat(s.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The codecs must suit every output: the file (or the replay's saves) and each stream's container.
  std::vector<std::string> checked{s.output};
  // With out.mkv and one rtmp URL, two names are checked: the file first, then the URL with its
  // own container.
  for (const std::string& url : pArgs->encode.settings.streamUrls) checked.push_back(url);
  for (const std::string& name : checked) {
    if (bListing || bFolder) break;
    RecordPlan plan;
    // Kept so that it can be put back: a stream's container must not decide how the next name is
    // checked or how the file is written.
    const std::optional<media::Container> format = pArgs->encode.settings.format;
    media::Container urlContainer;
    const bool bUrl = media::ContainerFromUrl(name, &urlContainer);
    if (bUrl) pArgs->encode.settings.format = urlContainer;
    // A URL is checked under the name of standard output, with its container given through format,
    // so that the end of the URL is not read as a file's extension.
    const bool bOk = CheckEncodeOptions(bUrl ? std::string(kStdoutName) : name, &pArgs->encode, &plan, &error);
    // Put back before the result is looked at, so that neither way out leaves the stream's
    // container behind.
    pArgs->encode.settings.format = format;
    if (!bOk) {
      // Says which of several outputs the codecs don't suit, with the URL masked as it can hold a
      // key.
      if (bUrl) error += " (streaming to " + MaskedUrl(name) + ")";
      std::fprintf(stderr, "radidido record: %s (see radidido record --help)\n", error.c_str());
      return 2;
    }
  }
  // Copied last, when the checks have passed and may have completed the options they were given by
  // pointer.
  s.bBuiltinMp4 = pArgs->encode.bBuiltinMp4;
  s.encode = pArgs->encode.settings;
  return -1;
}

// Status 1 is for a recording that failed; wrong usage returns 2 from the places that find it.
int Fail(const std::string& error) {
  std::fprintf(stderr, "radidido record: %s\n", error.c_str());
  return 1;
}

// Turns a title, a click, a drag or a monitor into the window or rectangle
// it names.
bool ResolveTarget(RecordArgs* pArgs, winlayer::DisplayBackend& screen, std::string* pError) {
  // A target given by number, or the whole screen, passes through both tests below and returns
  // true with the settings untouched. Since ParseArgs allows one target only, at most one of the
  // searches runs.
  RecordSettings& s = pArgs->settings;
  winlayer::WindowId id = 0;
  if (!pArgs->windowTitle.empty() || pArgs->bSelectWindow) {
    RecordControl control;  // Ctrl-C ends a wait for the click
    const bool bOk = pArgs->bSelectWindow
                         ? SelectWindow(screen, [&control] { return control.StopRequested(); }, &id, pError)
                         : FindWindowByTitle(screen, pArgs->windowTitle, &id, pError);
    if (!bOk) return false;
    // The target stays as ParseArgs left it, so with --app the same id stands for the window's
    // application.
    s.hwnd = id;
  }
  RECT rc{0, 0, 0, 0};
  if (pArgs->bSelectRegion) {
    // Lives only for the wait, so that a stop ends the drag too; the countdown and the recording
    // make controls of their own.
    RecordControl control;
    if (!SelectRegion(screen, [&control] { return control.StopRequested(); }, &rc, pError)) return false;
  } else if (!pArgs->monitor.empty()) {
    winlayer::MonitorInfo monitor;
    if (!FindMonitor(screen, pArgs->monitor, &monitor, pError)) return false;
    rc = monitor.rect;
  } else {
    return true;
  }
  // The right and bottom edges lie just outside the rectangle: a second monitor from 1920 to 3840
  // gives x 1920 and width 1920.
  s.x = static_cast<int>(rc.left);
  s.y = static_cast<int>(rc.top);
  s.w = static_cast<int>(rc.right - rc.left);
  s.h = static_cast<int>(rc.bottom - rc.top);
  return true;
}

// Counts down on the terminal; false when stopped meanwhile.
bool CountDown(int seconds) {
  if (seconds <= 0) return true;
  // Exists during the countdown so that Ctrl-C is seen as a request to stop, which the caller can
  // report, and doesn't simply kill the process.
  RecordControl control;
  const bool bTty = isatty(STDERR_FILENO) != 0;
  for (int left = seconds; left > 0; --left) {
    // On a terminal the carriage return rewrites one line; in a log each second gets a line of its
    // own.
    std::fprintf(stderr, bTty ? "\rradidido record: starting in %d s\033[K" : "radidido record: starting in %d s\n", left);
    std::fflush(stderr);
    // One second is split into ten waits, so a stop is noticed after about a tenth of a second and
    // not only at the next number.
    for (int tick = 0; tick < 10 && !control.StopRequested(); ++tick) control.Wait(100);
    if (control.StopRequested()) break;
  }
  if (bTty) std::fputs("\r\033[K", stderr);
  // Asked once more after the loop, so that a stop in the last second counts as well.
  return !control.StopRequested();
}

// The session's events as lines on standard error, clearing the progress
// line first.
class TerminalListener final : public RecordListener {
 public:
  // Set by RunLoop when an unfinished progress line is on the terminal; a message then has to
  // clear that line before it prints.
  bool bProgressShown = false;
  bool bKeepOnSourceLost = false;
  void OnEvent(const RecordEvent& event) override {
    // Returns to the start of the line and erases it. In a log, where progress lines end normally,
    // nothing is put in front.
    const char* clear = bProgressShown ? "\r\033[K" : "";
    // A lost source that ends the recording prints nothing here: RunRecord reports it after the
    // summary, from sourceEnd. Kinds of event not named below are passed over.
    if (event.kind == RecordEvent::Kind::AudioWarning)
      std::fprintf(stderr, "%sradidido record: warning: %s; the recording goes on with silence\n", clear,
                   event.text.c_str());
    else if (event.kind == RecordEvent::Kind::Note)
      std::fprintf(stderr, "%sradidido record: %s\n", clear, event.text.c_str());
    else if (event.kind == RecordEvent::Kind::SourceLost && bKeepOnSourceLost)
      std::fprintf(stderr, "%sradidido record: %s; recording on (--on-source-lost keep)\n", clear, event.text.c_str());
  }
};

// Runs until a stop (signal, key, --seconds, the session's own end),
// pausing on request and reporting progress once a second.
void RunLoop(RecordControl& control, RecordSession& session, TerminalListener& listener) {
  // Decides between rewriting one progress line and printing a new line for each report, as in
  // CountDown.
  const bool bTty = isatty(STDERR_FILENO) != 0;
  using Clock = std::chrono::steady_clock;
  // The steady clock is used since a change of the system's time must not disturb the progress
  // reports. This time runs on during a pause.
  const Clock::time_point start = Clock::now();
  ProgressClock progressClock;
  for (;;) {
    // The wait also sets the pace of the loop: keys, signals and the session are looked at about
    // fifty times a second.
    const int key = control.Wait(20);
    // Tested before pauses and saves, so those requested together with a stop are not carried out.
    if (control.StopRequested() || key == 'q' || key == 'Q') break;
    // Signals are counted, not just noted: two SIGUSR1 between two passes pause and resume again,
    // and a p pressed meanwhile adds a third toggle.
    int toggles = control.TakePauseToggles() + (key == 'p' || key == 'P' ? 1 : 0);
    while (toggles-- > 0) session.Paused() ? session.Resume() : session.Pause();
    // Each request is served on its own, and a save that fails only prints its reason; the
    // recording continues.
    for (int saves = control.TakeSaveRequests() + (key == 's' || key == 'S' ? 1 : 0); saves > 0; --saves) {
      std::string why;
      if (!session.Save(&why))
        std::fprintf(stderr, "%sradidido record: %s\n", listener.bProgressShown ? "\r\033[K" : "", why.c_str());
    }
    // False means that the session has ended by itself, for example because --seconds ran out.
    // Without this call the loop would not learn of it.
    if (!session.Poll()) break;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (progressClock.Due(session.RecordedSeconds(), wall, session.Paused())) {
      ProgressState state = session.Progress();
      // Prints the time that the progress clock settled on instead of the session's raw value, so
      // the line agrees with the clock that decided it was due.
      state.recordSeconds = progressClock.Shown();
      const std::string line = FormatProgress(state);
      if (bTty) {
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        // Set on a terminal only, because only there the line is left without a newline.
        listener.bProgressShown = true;
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
      std::fflush(stderr);
    }
  }
  // The summary should start on an empty line.
  if (listener.bProgressShown) std::fputs("\r\033[K", stderr);
}

// The closing lines: what the file holds, or that nothing was written (1).
int PrintSummary(const RecordSummary& summary, int fps) {
  int rc = 0;
  // Needs a reason to print; without one the checks below go on and judge by the counts and bytes
  // they find.
  if (summary.bNothingRecorded && !summary.nothingReason.empty()) {
    // Not one picture reached the file (the screen could not be read, or
    // the stop came before the first frame): it would not play.
    std::fprintf(stderr, "radidido record: nothing was recorded to %s: %s\n", summary.where.c_str(),
                 summary.nothingReason.c_str());
    return 1;  // the error alone: there is no file for the lines below to describe
  }
  // First, a size other than the one asked for: the rest describes it.
  if (!summary.sizeLine.empty()) std::printf("%s\n", summary.sizeLine.c_str());
  // Three levels of knowledge: with counts, lengths and frames of the tracks; without them, the
  // stream maker's own totals; and for the built-in sink, the captured frames and the size. If
  // even the bytes are 0, the result is a failure.
  if (summary.bCounted) {
    // Stays empty for a recording without sound, which drops that part from the line printed
    // below.
    char audio[48] = "";
    if (summary.bHasAudio) std::snprintf(audio, sizeof(audio), "audio %.1f s, ", summary.audioSeconds);
    std::printf("recorded %s: video %.1f s, %s%llu frames, %llu dropped, %s\n", summary.where.c_str(),
                summary.videoSeconds, audio, static_cast<unsigned long long>(summary.videoFrames),
                static_cast<unsigned long long>(summary.dropped), FormatSize(summary.bytes).c_str());
    // The stream maker knows which fell behind; the built-in sink's file
    // tells only the slots without a picture.
    const std::string warning =
        summary.bStreamMaker
            ? BehindWarning((summary.bVfr ? summary.missed : summary.repeated) - summary.repeatedForEncoder,
                            summary.droppedAtEncoder + summary.repeatedForEncoder, summary.slots)
            : DropWarning(summary.dropped, summary.slots, fps);
    // For the stream maker, slots that were repeated because of the encoder are moved to the
    // encoder's share: 10 repeated, 4 of them for the encoder, and 3 dropped at its input give 6
    // and 7. With a variable rate, missed slots take the place of repeated ones. An empty text
    // means that nothing is worth a warning.
    if (!warning.empty()) std::fprintf(stderr, "radidido record: warning: %s\n", warning.c_str());
  } else if (summary.bStreamMaker) {
    std::printf("recorded %s: %.1f s, %llu frames, %s\n", summary.where.c_str(), summary.seconds,
                static_cast<unsigned long long>(summary.frames), FormatSize(summary.bytes).c_str());
  } else if (summary.bytes > 0) {
    std::printf("recorded %s: %llu frames captured, %s\n", summary.where.c_str(),
                static_cast<unsigned long long>(summary.capturedFrames), FormatSize(summary.bytes).c_str());
  } else {
    std::fprintf(stderr, "radidido record: nothing was written to %s\n", summary.where.c_str());
    // Status 1, so that a script doesn't take an empty result for a recording.
    return 1;
  }
  if (!summary.mirrorLine.empty()) std::printf("%s\n", summary.mirrorLine.c_str());
  if (summary.silenceSeconds > 0)
    std::printf("audio: %.1f s of silence put in where the source delivered nothing\n", summary.silenceSeconds);
  if (!summary.warning.empty()) std::fprintf(stderr, "radidido record: warning: %s\n", summary.warning.c_str());
  // The details from here on are known for the stream maker only.
  if (!summary.bStreamMaker) return rc;
  std::printf("  %s; %s\n", summary.description.c_str(), media::ContainerWord(summary.container));
  // A single track is already covered by the lines above; several are listed with numbers from 1.
  if (summary.tracks.size() > 1)
    for (size_t k = 0; k < summary.tracks.size(); ++k)
      std::printf("  track %zu \"%s\": %s, %.1f s\n", k + 1, summary.tracks[k].title.c_str(),
                  summary.tracks[k].description.c_str(), summary.tracks[k].seconds);
  for (const std::string& stream : summary.streams) std::printf("  streamed to %s\n", stream.c_str());
  if (summary.reconnects > 0 || summary.streamDropped > 0)
    std::printf("  streams: %llu reconnections, %llu packets the server could not take\n",
                static_cast<unsigned long long>(summary.reconnects),
                static_cast<unsigned long long>(summary.streamDropped));
  if (!summary.sizeNote.empty()) std::printf("  %s\n", summary.sizeNote.c_str());
  // The two modes treat a slot without a new picture differently: a constant rate fills it by
  // repeating the picture before, a variable rate leaves it out. So the first line speaks of
  // unencoded and missed slots, the second of repeats, and the second is left out when there is
  // nothing to tell.
  if (summary.bVfr)
    std::printf("  variable frame rate: %llu unchanged pictures not encoded, %llu slots no picture reached, "
                "%llu pictures fell into a taken slot\n",
                static_cast<unsigned long long>(summary.unchanged), static_cast<unsigned long long>(summary.missed),
                static_cast<unsigned long long>(summary.droppedIntoTaken));
  else if (summary.repeated > 0 || summary.droppedIntoTaken > 0)
    std::printf("  constant %d fps: %llu slots repeat the picture before them (none came in time%s), %llu pictures "
                "fell into a taken slot\n",
                fps, static_cast<unsigned long long>(summary.repeated),
                summary.repeatedForEncoder > 0
                    ? (", " + std::to_string(summary.repeatedForEncoder) + " of them while the capture waited for the encoder").c_str()
                    : "",
                static_cast<unsigned long long>(summary.droppedIntoTaken));
  if (summary.droppedAtEncoder > 0)
    std::printf("  %llu pictures dropped at the encoder's input: it could not keep up (try a faster --preset)\n",
                static_cast<unsigned long long>(summary.droppedAtEncoder));
  return rc;
}

// Works in a fixed order: parse, answer the lists, open the display, find the target, prepare the
// session, count down, record, report. What can fail without a recording comes early, so that
// mistakes show before the user waits through a countdown.
int RunRecord(int argc, char** argv) {
  RecordArgs args;
  if (const int rc = ParseArgs(argc, argv, &args); rc >= 0) return rc;
  // What was closed is /dev/null now: a recording there would be lost.
  if (args.settings.output == kStdoutName && winlayer::control::StandardDescriptorWasClosed(STDOUT_FILENO))
    return Fail("cannot write to standard output: it is closed");
  std::string error;
  // Needs the sound server alone, so it is answered before a display is looked for and works where
  // there is none.
  if (args.bListAudio) return PrintAudioDevices(stdout, &error) ? 0 : Fail(error);
  // Over ssh or from cron the built-in test desktop would be recorded as if
  // it were the screen: only when asked for.
  if (const std::string refusal = NoDisplayRefusal(args.display); !refusal.empty()) {
    // Exits with 2 like wrong usage, since naming a display on the command line is the way out.
    std::fprintf(stderr, "radidido record: %s\n", refusal.c_str());
    return 2;
  }
  // Answered without opening the display, with the reason in place of a list and a status of 0.
  if (args.bListWindows && ChosenDisplayName(args.display) == "wayland") {
    std::printf("display wayland: no windows listed. %s\n", kWaylandNoWindowList);
    return 0;
  }
  // The mirror driver is read through today's start record, which takes at
  // most 25 a second (its copy of the desktop never shows the cursor).
  if (args.settings.mirror.bMirrorDriver && args.settings.fps > kMaxTodaysFps)
    return Fail("--mirror-driver records at most " + std::to_string(kMaxTodaysFps) + " frames per second");
  OpenedDisplay display;
  if (!OpenSessionDisplay(args.display, args.settings.mirror, args.settings.fps, &display, &error)) return Fail(error);
  // Refers into what display holds; it is used for the lists and the target, and no longer after
  // display has been moved into the session.
  winlayer::DisplayBackend& screen = display.display->Inner();
  // Both lists can be asked for at once; either way nothing is recorded.
  if (args.bListWindows || args.bListMonitors) {
    if (args.bListWindows) PrintWindows(screen, stdout);
    if (args.bListMonitors) PrintMonitors(screen, stdout);
    return 0;
  }
  if (!ResolveTarget(&args, screen, &error)) return Fail(error);

  TerminalListener listener;
  listener.bKeepOnSourceLost = args.settings.bKeepOnSourceLost;
  // Copied out now, like the flag above, because args.settings is moved into the session below
  // while the summary and the file checks still need these values.
  const int fps = args.settings.fps;
  const std::string output = args.settings.output;
  struct stat before {};
  // Looked up before the session can create anything; afterwards a file of the user's could not be
  // told from a new one. Standard output has no file to look up.
  const bool bExisted = output != kStdoutName && stat(output.c_str(), &before) == 0;
  // The session keeps a pointer to the listener, which is declared earlier and so is destroyed
  // later.
  RecordSession session(std::move(args.settings), std::move(display), &listener);
  // Comes before the countdown, so that a bad target or output is reported at once.
  if (!session.Prepare(&error)) return Fail(error);
  if (!CountDown(args.delay)) return Fail("stopped before the start; nothing was written");
  RecordSummary summary;
  bool bOk = false;
  {
    // Signals and keys are ours from before the start, so that a stop
    // asked for meanwhile still finishes the file.
    RecordControl control;
    // The watchdog's signs of progress, and the empty files it must not leave.
    if (const std::string path = session.RecordPath(); !path.empty()) {
      control.WatchFile(path);
      // A file that was there before must not be removed, even if empty. When the recording goes
      // to another path than the output, that path may be removed in any case, and the output only
      // if it is new.
      if (!bExisted || path != output) control.RemoveIfEmpty(path);
      if (!bExisted && path != output) control.RemoveIfEmpty(output);
    }
    // Tells whether keys can be read; the hint about p and q is printed only then.
    const bool bKeys = control.EnableKeys();
    // A failure returns from inside the block, which also ends the control.
    if (!session.Start(&error)) return Fail(error);
    if (bKeys && isatty(STDERR_FILENO)) std::fputs("radidido record: recording; p pause, q stop\n", stderr);
    RunLoop(control, session, listener);
    // Still inside the block: a signal that arrives while the file is being finished meets the
    // control and not the default action, which would cut the file off.
    bOk = session.Stop(&summary, &error);
  }
  int rc = 0;
  if (!bOk) {
    // Without a name in the summary this line can't be formed, and the plain error at the end of
    // the block is printed.
    if (summary.bNothingRecorded && !summary.where.empty()) {
      // One line: what is missing, and why.
      std::string why = error;
      if (const size_t at = why.find("; the recording stopped there"); at != std::string::npos) why.erase(at);
      // With a reason and an error, both appear, the error in brackets; with the error alone it
      // stands for the reason. The phrase cut off above would speak of a recording that never came
      // to be.
      return Fail("nothing was recorded to " + summary.where + ": " +
                  (summary.nothingReason.empty() ? why : summary.nothingReason + " (" + why + ")"));
    }
    // A write failed: what was written is still printed where it is known.
    if (!summary.where.empty()) PrintSummary(summary, fps);
    // The result is 1 whatever the summary returned, since the recording is incomplete.
    return Fail(error);
  }
  rc = PrintSummary(summary, fps);
  // The source ended the recording: the file is good, and scripts can tell.
  if (summary.sourceEnd) {
    std::fprintf(stderr, "radidido record: %s; the recording ended there\n", summary.sourceEnd->text.c_str());
    // A failure found by the summary outranks the lost source: 1 stays 1, and only a status of 0
    // becomes 3.
    return rc ? rc : 3;
  }
  return rc;
}

CommandOptions RecordOptionRows() {
  // Static because the returned table's setters keep a pointer to it, and the table outlives this
  // call.
  static RecordArgs unused;
  return RecordOptionTable(&unused);
}

}  // namespace

// Makes the command known under the name record: main finds it in the command table and calls
// RunRecord, while the last argument supplies the option rows without running anything.
RADIDIDO_COMMAND(record, "record the screen with audio into a video file", RunRecord, RecordOptionRows);

}  // namespace host
