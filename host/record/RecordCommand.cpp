// radidido record: records the screen (or a region, a window, one
// application's windows) with audio into a video file, through the module's
// ScreenRecorder exactly as a host application drives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "WRecordFile/IScreenRecorder.h"
#include "framework/ComPtr.h"
#include "host/CommandOptions.h"
#include "host/Commands.h"
#include "host/HostOptions.h"
#include "host/HostText.h"
#include "host/OutputFile.h"
#include "host/audio/RecordAudio.h"
#include "host/record/RecordDisplay.h"
#include "host/record/Mp4Index.h"
#include "host/record/RecordMirror.h"
#include "host/record/RecordOutputs.h"
#include "host/record/RecordProgress.h"
#include "host/record/RecordTarget.h"
#include "host/record/RecordTerminal.h"
#include "host/streammaker/StreamMaker.h"
#include "host/streammaker/StreamOptions.h"
#include "host/streammaker/StreamOutputs.h"
#include "winlayer/text.h"
#include "winlayer/wayland_control.h"

namespace host {

namespace {

struct RecordArgs {
  std::string output;
  enum class Target { Screen, Region, Window, AppWindow } target = Target::Screen;
  int targets = 0;  // how many of --region, --window and --app-window were given
  int x = 0, y = 0, w = 0, h = 0;
  uint32_t hwnd = 0;
  int fps = 25;
  double seconds = 0.0;  // 0: until stopped
  DisplayChoice display;
  std::string audio;  // "" default, else an --audio choice
  std::vector<std::string> extraAudio;  // --audio again: each its own track
  int audioRate = 0, audioChannels = 0;  // 0: the source's
  bool bListWindows = false;
  bool bListAudio = false;
  MirrorOptions mirror;
  // Other ways to name what to record, resolved against the display.
  std::string windowTitle;     // --window-name
  bool bSelectWindow = false;  // --select-window
  bool bSelectRegion = false;  // --select-region
  std::string monitor;         // --monitor
  bool bApp = false;           // --app: the chosen window's application, not the window
  bool bListMonitors = false;
  int delay = 0;               // seconds of countdown before the start
  bool bOverwrite = false;     // -y
  bool bKeepOnSourceLost = false;
  EncodeOptions encode;        // the stream maker's choices, or --builtin-mp4
  OutputOptions outputs;       // replay, split files, streams
};

bool SetRegion(RecordArgs* pArgs, const std::string& value, std::string* pError) {
  // Exactly four numbers: "X,Y,W,H,junk" is refused, not cut short.
  long long v[4];
  size_t start = 0;
  int k = 0;
  bool bWhole = false;
  for (; k < 4; ++k) {
    const size_t comma = value.find(',', start);
    const std::string part = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!ParseNumber("--region", part, INT_MIN, INT_MAX, "", &v[k], nullptr)) break;
    if (comma == std::string::npos) {
      bWhole = k == 3;
      break;
    }
    start = comma + 1;
  }
  if (!bWhole) {
    *pError = "bad --region '" + value + "' (X,Y,W,H)";
    return false;
  }
  if (v[2] <= 0 || v[3] <= 0 || v[0] < 0 || v[1] < 0) {
    *pError = "bad --region '" + value + "': the position must not be negative and the size must be positive";
    return false;
  }
  pArgs->target = RecordArgs::Target::Region;
  pArgs->x = static_cast<int>(v[0]);
  pArgs->y = static_cast<int>(v[1]);
  pArgs->w = static_cast<int>(v[2]);
  pArgs->h = static_cast<int>(v[3]);
  ++pArgs->targets;
  return true;
}

CommandOptions::Setter WindowSetter(RecordArgs* pArgs, RecordArgs::Target target, const char* option) {
  return [=](const std::string& value, std::string* pError) {
    long long n = 0;
    if (!ParseNumber(option, value, 1, 0xFFFFFFFFll, "a window id, decimal or 0x hex", &n, pError, true)) return false;
    pArgs->target = target;
    pArgs->hwnd = static_cast<uint32_t>(n);
    ++pArgs->targets;
    return true;
  };
}

CommandOptions RecordOptionTable(RecordArgs* pArgs) {
  CommandOptions table = CommandOptionTable({"record [OUT.mp4|OUT.mov|OUT.mkv|OUT.webm|-] [URL] [options]"});
  table.Value("region", "X,Y,W,H", "record this rectangle (default: the whole screen)",
              [pArgs](const std::string& value, std::string* pError) { return SetRegion(pArgs, value, pError); });
  table.Value("window", "ID", "follow this window",
              WindowSetter(pArgs, RecordArgs::Target::Window, "--window"));
  table.Value("app-window", "ID", "record this window's application, everything else masked",
              WindowSetter(pArgs, RecordArgs::Target::AppWindow, "--app-window"));
  table.Number("fps", "N", "frames per second, 1..25 (default 25)", 1, 25, "1 to 25 frames per second",
               [pArgs](long long n) { pArgs->fps = static_cast<int>(n); });
  table.Value("seconds", "N", "wall time including pauses (default: until stopped)",
              [pArgs](const std::string& value, std::string* pError) {
                // Decimal with an optional fraction: strtod would also take
                // hex ("0x10" is 16 s), exponents, "inf" and leading spaces.
                const size_t dot = value.find('.');
                const std::string whole = value.substr(0, dot);
                const std::string fraction = dot == std::string::npos ? "" : value.substr(dot + 1);
                long long n = 0;
                const bool bDigits = (dot == std::string::npos || !fraction.empty()) && fraction.size() <= 9 &&
                                     fraction.find_first_not_of("0123456789") == std::string::npos;
                const double s = bDigits && ParseNumber("--seconds", whole, 0, 86400LL * 365, "", &n, nullptr)
                                     ? static_cast<double>(n) + (fraction.empty() ? 0.0 : std::stod("0." + fraction))
                                     : 0.0;
                if (!(s > 0.0) || s > 86400.0 * 365) {
                  *pError = "bad --seconds '" + value + "' (a positive number)";
                  return false;
                }
                pArgs->seconds = s;
                return true;
              });
  table.Value("display", "virtual|x11|wayland|auto",
              "the display to record (default: x11 when $DISPLAY is set, wayland when only $WAYLAND_DISPLAY is, else "
              "virtual; auto: x11 when reachable)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value != "virtual" && value != "x11" && value != "wayland" && value != "auto") {
                  *pError = "bad --display '" + value + "' (virtual, x11, wayland or auto)";
                  return false;
                }
                pArgs->display.name = value;
                return true;
              });
  table.Value("virtual-screen", "WxHxBITS", "the virtual desktop's size and depth (default 1920x1080x32)",
              [pArgs](const std::string& value, std::string*) {
                pArgs->display.virtualScreen = value;
                return true;
              });
  table.Value("audio", "SOURCE",
              "none, tone, mic (the default source), desktop (what the default sink plays), mic+desktop, "
              "pulse:NAME (a source, or a sink's monitor) or FILE.wav (default tone on the virtual desktop, none on "
              "X11)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value.empty()) {
                  *pError = "--audio needs none, tone, mic, desktop, mic+desktop, pulse:NAME or a WAV file";
                  return false;
                }
                if (pArgs->audio.empty())
                  pArgs->audio = value;
                else
                  pArgs->extraAudio.push_back(value);
                return true;
              });
  table.Number("audio-rate", "HZ", "audio samples per second (default: the source's)", 8000, 192000,
               "8000 to 192000 samples per second", [pArgs](long long n) { pArgs->audioRate = static_cast<int>(n); });
  table.Number("audio-channels", "N", "audio channels (default: the source's)", 1, 8, "1 to 8",
               [pArgs](long long n) { pArgs->audioChannels = static_cast<int>(n); });
  table.Flag("list-audio", "print the PulseAudio server's sources and sinks and exit",
             [pArgs] { pArgs->bListAudio = true; });
  table.Value("window-name", "TEXT", "follow the one window whose title contains TEXT",
              [pArgs](const std::string& value, std::string* pError) {
                if (value.empty()) {
                  *pError = "--window-name needs a text";
                  return false;
                }
                pArgs->windowTitle = value;
                pArgs->target = RecordArgs::Target::Window;
                ++pArgs->targets;
                return true;
              });
  table.Flag("select-window", "follow the window you click", [pArgs] {
    pArgs->bSelectWindow = true;
    pArgs->target = RecordArgs::Target::Window;
    ++pArgs->targets;
  });
  table.Flag("select-region", "record the rectangle you drag", [pArgs] {
    pArgs->bSelectRegion = true;
    pArgs->target = RecordArgs::Target::Region;
    ++pArgs->targets;
  });
  table.Value("monitor", "N|NAME", "record one monitor (see --list-monitors)",
              [pArgs](const std::string& value, std::string* pError) {
                if (value.empty()) {
                  *pError = "--monitor needs a number or a name";
                  return false;
                }
                pArgs->monitor = value;
                pArgs->target = RecordArgs::Target::Region;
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
                pArgs->bKeepOnSourceLost = value == "keep";
                return true;
              });
  table.Number("delay", "N", "count N seconds down on the terminal before the start", 0, 3600, "0 to 3600 seconds",
               [pArgs](long long n) { pArgs->delay = static_cast<int>(n); });
  table.Flag("overwrite", "replace an existing output file", [pArgs] { pArgs->bOverwrite = true; }).Short('y');
  table.Flag("portal-window", "wayland: record one window, picked in the portal's dialog",
             [pArgs] { pArgs->display.bPortalWindow = true; });
  table.Value("restore-token", "FILE", "wayland: keep the portal's permission in FILE so the next recording need not ask",
              [pArgs](const std::string& value, std::string*) {
                pArgs->display.restoreTokenFile = value;
                return true;
              });
  table.Flag("list-windows", "print the display's windows and exit", [pArgs] { pArgs->bListWindows = true; });
  table.Flag("list-monitors", "print the display's monitors and exit", [pArgs] { pArgs->bListMonitors = true; });
  AddEncodeOptions(table, &pArgs->encode);
  AddOutputOptions(table, &pArgs->outputs);
  AddMirrorOptions(table, &pArgs->mirror);
  table.Note("--audio more than once: a track for each (--audio mic --audio desktop); mic+desktop is one mixed track");
  table.Note("URL: rtmp://HOST/APP/KEY (FLV), srt://HOST:PORT or udp://HOST:PORT (MPEG-TS), besides OUT or --tee FILE");
  table.Note("control: Ctrl-C or SIGTERM stops; on a terminal p pauses/resumes, s saves the replay, q stops; SIGUSR1 "
             "toggles pause, SIGUSR2 saves the replay");
  return table;
}

// -1 to go on, else the exit status.
int ParseArgs(int argc, char** argv, RecordArgs* pArgs) {
  const CommandOptions table = RecordOptionTable(pArgs);
  std::vector<std::string> operands;
  if (const int rc = table.ParseFor("record", argc, argv, &operands); rc >= 0) return rc;
  std::string error;
  if (operands.size() > 2)
    error = "unexpected argument '" + MaskedUrl(operands[2]) + "'";
  else if (!pArgs->extraAudio.empty() && pArgs->encode.bBuiltinMp4)
    error = "--builtin-mp4 records one sound track: give --audio once";
  else if (pArgs->targets > 1)
    error = "choose at most one of --region, --window, --app-window, --window-name, --select-window, "
            "--select-region and --monitor";
  else if (pArgs->bApp && pArgs->target != RecordArgs::Target::Window && pArgs->target != RecordArgs::Target::AppWindow)
    error = "--app needs a window: --window, --window-name or --select-window";
  if (!error.empty()) {
    std::fprintf(stderr, "radidido record: %s (see radidido record --help)\n", error.c_str());
    return 2;
  }
  if (pArgs->bApp) pArgs->target = RecordArgs::Target::AppWindow;
  const bool bListing = pArgs->bListWindows || pArgs->bListMonitors || pArgs->bListAudio;
  if (!bListing && !ResolveOutputs(operands, pArgs->encode.bBuiltinMp4, &pArgs->outputs, &error)) {
    std::fprintf(stderr, "radidido record: %s (see radidido record --help)\n", error.c_str());
    return 2;
  }
  // As screen recorders do: a dated name in the current folder (ResolveOutputs
  // gives it); the module is handed the file, a replay's first name or the stream.
  if (bListing) pArgs->outputs.file = DefaultOutputName(std::time(nullptr));
  ApplyOutputOptions(pArgs->outputs, &pArgs->encode.settings, &pArgs->output);
  pArgs->encode.settings.bOverwrite = pArgs->bOverwrite;
  pArgs->display.bNeedsWindowList =
      pArgs->target == RecordArgs::Target::Window || pArgs->target == RecordArgs::Target::AppWindow;
  // A folder named as the output gets its own message when the file is checked.
  struct stat st {};
  const bool bFolder = stat(pArgs->output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The codecs must suit every output: the file (or replay saves) and each stream's container.
  std::vector<std::string> checked;
  if (!pArgs->outputs.file.empty() || pArgs->outputs.replaySeconds > 0) checked.push_back(pArgs->output);
  for (const std::string& url : pArgs->outputs.urls) checked.push_back(url);
  for (const std::string& name : checked) {
    if (bListing || bFolder) break;
    const std::optional<media::Container> format = pArgs->encode.settings.format;
    media::Container urlContainer;
    const bool bUrl = media::ContainerFromUrl(name, &urlContainer);
    if (bUrl) pArgs->encode.settings.format = urlContainer;
    const bool bOk = CheckEncodeOptions(bUrl ? std::string(kStdoutName) : name, &pArgs->encode, &error);
    pArgs->encode.settings.format = format;
    if (!bOk) {
      if (bUrl) error += " (streaming to " + MaskedUrl(name) + ")";
      std::fprintf(stderr, "radidido record: %s (see radidido record --help)\n", error.c_str());
      return 2;
    }
  }
  return -1;
}

// Passes the module's messages on as the user asked, and keeps the first
// failure of a start so that the error line can name its cause. The module
// logs its progress and its failures alike, at one level and from the same
// sources, so the words of a message are all that tells a failure apart.
class RecordLogSink final : public LogSink {
 public:
  RecordLogSink(std::shared_ptr<LogSink> inner, LONG userLevel) : m_inner(std::move(inner)), m_userLevel(userLevel) {}
  void Write(const LogRecord& record, const std::string& line) override {
    if (record.level >= m_userLevel) m_inner->Write(record, line);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_firstFailure.empty() && NamesAFailure(record.text)) m_firstFailure = ToUtf8(record.text);
  }
  static bool NamesAFailure(const std::u16string& text) {
    std::u16string lower;
    for (char16_t c : text) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
    return lower.find(u"fail") != std::u16string::npos || lower.find(u"could not") != std::u16string::npos;
  }
  std::string FirstFailure() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = m_firstFailure;
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
    return text;
  }

 private:
  std::shared_ptr<LogSink> m_inner;
  LONG m_userLevel;
  std::mutex m_mutex;
  std::string m_firstFailure;
};

struct FileState {
  bool bExists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
};

FileState StatFile(const std::string& path) {
  FileState state;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    state.bExists = true;
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    state.mtime = st.st_mtim;
  }
  return state;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Removes what a failed start left at the output path, never a file that was
// there before and is untouched.
void RemoveLeftover(const std::string& path, const FileState& before) {
  const FileState now = StatFile(path);
  if (!now.bExists) return;
  const bool bSame = before.bExists && before.dev == now.dev && before.ino == now.ino &&
                     before.mtime.tv_sec == now.mtime.tv_sec && before.mtime.tv_nsec == now.mtime.tv_nsec;
  if (!bSame) unlink(path.c_str());
}

// An empty file beside `path` with the same extension, for a sink that picks
// its container by the name; it gets the permissions a new file at `path`
// (or the file already there) would have.
bool MakeSiblingFile(const std::string& path, const FileState& before, std::string* pTemp, std::string* pError) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot) : "";
  std::string temp = dir + "." + base + ".XXXXXX" + ext;
  const int fd = mkstemps(temp.data(), static_cast<int>(ext.size()));
  if (fd < 0) {
    *pError = "cannot write beside '" + path + "': " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  mode_t mode = 0;
  if (before.bExists && stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);
  close(fd);
  *pTemp = temp;
  return true;
}

// Whether the file system that holds `path` has run out of room for us.
bool DiskFull(const std::string& path) {
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  const uint64_t blocks = geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  return blocks * vfs.f_frsize < 64 * 1024;
}

std::string AbsolutePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "radidido record: %s\n", error.c_str());
  return 1;
}

// Turns a title, a click, a drag or a monitor into the window or rectangle
// it names.
bool ResolveTarget(RecordArgs* pArgs, winlayer::DisplayBackend& screen, std::string* pError) {
  winlayer::WindowId id = 0;
  if (!pArgs->windowTitle.empty() || pArgs->bSelectWindow) {
    RecordControl control;  // Ctrl-C ends a wait for the click
    const bool bOk = pArgs->bSelectWindow
                         ? SelectWindow(screen, [&control] { return control.StopRequested(); }, &id, pError)
                         : FindWindowByTitle(screen, pArgs->windowTitle, &id, pError);
    if (!bOk) return false;
    pArgs->hwnd = id;
  }
  RECT rc{0, 0, 0, 0};
  if (pArgs->bSelectRegion) {
    RecordControl control;
    if (!SelectRegion(screen, [&control] { return control.StopRequested(); }, &rc, pError)) return false;
  } else if (!pArgs->monitor.empty()) {
    winlayer::MonitorInfo monitor;
    if (!FindMonitor(screen, pArgs->monitor, &monitor, pError)) return false;
    rc = monitor.rect;
  } else {
    return true;
  }
  pArgs->x = static_cast<int>(rc.left);
  pArgs->y = static_cast<int>(rc.top);
  pArgs->w = static_cast<int>(rc.right - rc.left);
  pArgs->h = static_cast<int>(rc.bottom - rc.top);
  return true;
}

// Counts down on the terminal; false when stopped meanwhile.
bool CountDown(int seconds) {
  if (seconds <= 0) return true;
  RecordControl control;
  const bool bTty = isatty(STDERR_FILENO) != 0;
  for (int left = seconds; left > 0; --left) {
    std::fprintf(stderr, bTty ? "\rradidido record: starting in %d s\033[K" : "radidido record: starting in %d s\n", left);
    std::fflush(stderr);
    for (int tick = 0; tick < 10 && !control.StopRequested(); ++tick) control.Wait(100);
    if (control.StopRequested()) break;
  }
  if (bTty) std::fputs("\r\033[K", stderr);
  return !control.StopRequested();
}

// What to record, checked against the screen so that a mistake gets its own line.
bool BuildStartRecord(const RecordArgs& args, winlayer::DisplayBackend& screen,
                      wrecordfile::SCREEN_RECORD_PARAM_EX* pParam, std::string* pError) {
  wrecordfile::SCREEN_RECORD_PARAM_EX& param = *pParam;
  param = {};
  param.cbSize = sizeof(param);
  param.bHasVideo = 1;
  param.nEncoderMode = 0;
  param.nFrameRate = args.fps;
  param.nVideoBitrate = 2000000;
  param.bUseMp4 = args.encode.bBuiltinMp4 ? 1 : 0;
  switch (args.target) {
    case RecordArgs::Target::Screen:
      param.bFullScreen = 1;
      break;
    case RecordArgs::Target::Region: {
      const RECT vs = screen.VirtualScreen();
      const long sw = vs.right - vs.left, sh = vs.bottom - vs.top;
      if (args.x >= sw || args.y >= sh) {
        char text[160];
        std::snprintf(text, sizeof text, "the region %d,%d,%d,%d lies outside the %ldx%ld screen", args.x, args.y,
                      args.w, args.h, sw, sh);
        *pError = text;
        return false;
      }
      param.nLeft = args.x;
      param.nTop = args.y;
      param.nWidth = args.w;
      param.nHeight = args.h;
      break;
    }
    case RecordArgs::Target::Window:
    case RecordArgs::Target::AppWindow: {
      winlayer::WindowInfo info;
      if (!screen.GetWindowInfo(args.hwnd, info) || args.hwnd == screen.DesktopWindow()) {
        char text[160];
        std::snprintf(text, sizeof text, "there is no window 0x%x on the %s display (see --list-windows)", args.hwnd,
                      screen.Name());
        *pError = text;
        return false;
      }
      if (args.target == RecordArgs::Target::Window && info.minimised) {
        // Followed while minimised it would show some other part of the desktop.
        char text[200];
        std::snprintf(text, sizeof text, "the window 0x%x \"%s\" is minimised: restore it first", args.hwnd,
                      ToUtf8(info.title).c_str());
        *pError = text;
        return false;
      }
      param.hWnd = static_cast<int32_t>(args.hwnd);
      param.bFullScreen = args.target == RecordArgs::Target::AppWindow ? 1 : 0;
      break;
    }
  }
  return true;
}

// The sound the user chose (none: null), converted for the module's MP4
// sink, with the start record's audio fields.
bool OpenAudio(const RecordArgs& args, bool bVirtual, std::unique_ptr<RecordAudio>* pAudio,
               wrecordfile::SCREEN_RECORD_PARAM_EX* pParam, std::string* pError) {
  AudioRequest request;
  request.choice = args.audio.empty() ? (bVirtual ? "tone" : "none") : args.audio;
  request.rate = args.audioRate;
  request.channels = args.audioChannels;
  // AAC takes only some rates and channel counts, which the host converts
  // to; the stream maker's Opus encoder takes the sound as it comes.
  media::Container container = media::Container::Mp4;
  OutputContainer(args.output, args.encode.settings.format, &container);
  const std::string codec = args.encode.settings.audioCodec.empty()
                                ? std::string(media::DefaultAudioCodec(container))
                                : args.encode.settings.audioCodec;
  const SinkAudioFormat asItComes = [](AudioFormat wanted) { return wanted; };
  const bool bAac = args.encode.bBuiltinMp4 || codec == "aac";
  if (!RecordAudio::Open(request, bAac ? SinkAudioFormat(Mp4SinkAudioFormat) : asItComes, pAudio, pError))
    return false;
  if (const RecordAudio* audio = pAudio->get()) {
    const AudioFormat format = audio->Format();
    pParam->bHasAudio = 1;
    pParam->nSampleRate = format.rate;
    pParam->nAudioChannels = format.channels;
    pParam->nBitsPerSample = 16;
    pParam->nAudioBitrate = 64000 * format.channels;
  }
  return true;
}

struct RecordHost {
  std::unique_ptr<ComponentManager> manager;
  std::shared_ptr<RecordLogSink> logSink;
};

// The host: module loaded, diagnostics where the user wants them. Without
// --log or --log-level the terminal stays free for the progress line.
bool OpenRecordHost(RecordHost* pHost, std::string* pError) {
  HostOptions options = GlobalOptions();
  std::optional<LONG> userLevel = options.logLevel ? options.logLevel : LogLevelFromEnvironment();
  std::shared_ptr<LogSink> userSink;
  if (!options.logFile.empty()) {
    userSink = StreamLogSink::OpenFile(options.logFile);
    if (!userSink) {
      *pError = "cannot open log file " + options.logFile + ": " + std::strerror(errno);
      return false;
    }
  } else {
    userSink = std::make_shared<StreamLogSink>(stderr);
  }
  const LONG effectiveLevel = userLevel ? *userLevel : (options.logFile.empty() ? 3 : kDefaultLogLevel);
  options.logFile.clear();
  pHost->manager = OpenHost(options, pError);
  if (!pHost->manager) return false;
  pHost->logSink = std::make_shared<RecordLogSink>(userSink, effectiveLevel);
  pHost->manager->LogService().SetSink(pHost->logSink);
  // The module writes at level 2; the sink decides what the user sees.
  pHost->manager->LogService().SetDefaultLevel(effectiveLevel < kDefaultLogLevel ? effectiveLevel : kDefaultLogLevel);
  return true;
}

// Runs until a stop (signal, key, --seconds), pausing on request and
// reporting progress once a second.
// The sink's side of the loop: whether it cannot go on, and the bytes written.
struct SinkWatch {
  std::function<bool()> failed;
  std::function<uint64_t()> bytes;
  std::function<void(bool)> paused;         // the host's own sound tracks follow the pause
  std::function<void()> save;               // s, SIGUSR2: save the replay
  std::function<std::string()> takeNote;    // a line for the user (a replay saved), or empty
  std::function<void(ProgressState*)> fill;  // the replay's memory
};

void RunLoop(RecordControl& control, wrecordfile::IScreenRecorder* pRecorder, CountingDisplay& display,
             RecordAudio* pAudio, const RecordArgs& args, CSourceWatch& watch, const SinkWatch& sink,
             std::chrono::steady_clock::time_point startCalled) {
  const bool bTty = isatty(STDERR_FILENO) != 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Without audio the recorder's clock starts inside StartRecordEx (an
  // encoder's set-up can take a while), so --seconds counts from the call;
  // with audio the recording is as long as the audio pushed from here on.
  const Clock::time_point secondsFrom = pAudio ? start : startCalled;
  Clock::time_point nextReport = start + std::chrono::seconds(1);
  uint64_t lastFrames = 0;
  Clock::time_point lastReport = start;
  bool bPaused = false;
  bool bProgressShown = false;
  bool bSourceWarned = false;
  // Time spent paused, so that the slots counted are the recorded ones.
  Clock::duration paused{0};
  Clock::time_point pausedAt = start;
  for (;;) {
    const int key = control.Wait(20);
    if (control.StopRequested() || key == 'q' || key == 'Q' || sink.failed()) break;
    for (int saves = control.TakeSaveRequests() + (key == 's' || key == 'S' ? 1 : 0); saves > 0 && sink.save; --saves)
      sink.save();
    for (std::string note = sink.takeNote ? sink.takeNote() : ""; !note.empty(); note = sink.takeNote())
      std::fprintf(stderr, "%sradidido record: %s\n", bProgressShown ? "\r\033[K" : "", note.c_str());
    int toggles = control.TakePauseToggles() + (key == 'p' || key == 'P' ? 1 : 0);
    while (toggles-- > 0) {
      bPaused = !bPaused;
      display.SetCounting(!bPaused);
      if (sink.paused) sink.paused(bPaused);
      pRecorder->PauseRecord(bPaused ? 1 : 0);
      if (bPaused)
        pausedAt = Clock::now();
      else
        paused += Clock::now() - pausedAt;
    }
    if (const std::string warning = pAudio ? pAudio->TakeWarning() : std::string(); !warning.empty()) {
      std::fprintf(stderr, "%sradidido record: warning: %s; the recording goes on with silence\n",
                   bProgressShown ? "\r\033[K" : "", warning.c_str());
    }
    if (const CSourceWatch::End end = watch.Check(); end != CSourceWatch::End::None && !bSourceWarned) {
      if (end == CSourceWatch::End::DisplayLost || !args.bKeepOnSourceLost) break;
      bSourceWarned = true;
      std::fprintf(stderr, "%sradidido record: %s; recording on (--on-source-lost keep)\n", bProgressShown ? "\r\033[K" : "",
                   watch.Describe().c_str());
    }
    const Clock::time_point now = Clock::now();
    if (args.seconds > 0 && now - secondsFrom >= std::chrono::duration<double>(args.seconds)) break;
    if (now >= nextReport) {
      ProgressState state;
      state.recordSeconds = pRecorder->GetRecordTime();
      state.frames = display.Reads();
      const Clock::duration recorded = (bPaused ? pausedAt : now) - start - paused;
      state.dropped =
          DroppedPictures(FrameSlots(std::chrono::duration<double>(recorded).count(), args.fps), state.frames);
      const double interval = std::chrono::duration<double>(now - lastReport).count();
      state.fps = interval > 0 ? static_cast<double>(state.frames - lastFrames) / interval : 0.0;
      state.fileBytes = sink.bytes();
      if (sink.fill) sink.fill(&state);
      state.bPaused = bPaused;
      const std::string line = FormatProgress(state);
      if (bTty) {
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        bProgressShown = true;
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
      std::fflush(stderr);
      lastFrames = state.frames;
      lastReport = now;
      nextReport += std::chrono::seconds(1);
      if (nextReport <= now) nextReport = now + std::chrono::seconds(1);
    }
  }
  if (bProgressShown) std::fputs("\r\033[K", stderr);
}

// The closing lines: what the file holds, or that nothing was written (1).
int PrintSummary(const RecordArgs& args, uint64_t capturedFrames, const RecordAudio* pAudio,
                 const StreamMakerReport* pVfr = nullptr) {
  int rc = 0;
  const std::string where = AbsolutePath(args.output);
  const uint64_t size = FileSize(args.output);
  Mp4Contents contents;
  const bool bMp4 = ReadMp4Contents(args.output, &contents);
  if (bMp4 && !contents.bHasVideo) {
    // Not one picture reached the file (the screen could not be read, or the
    // stop came before the first frame): it would not play.
    unlink(args.output.c_str());
    std::fprintf(stderr, "radidido record: nothing was recorded to %s: no picture was captured\n", where.c_str());
    rc = 1;
  } else if (bMp4) {
    // The file's own account: where its tracks end as played, and the slots
    // up to the video's end that no picture of its own filled.
    // With --vfr the file holds fewer pictures than slots by design: the
    // stream maker counts the slots the capture missed.
    const uint64_t slots = FrameSlots(contents.videoEndSeconds, args.fps);
    const uint64_t dropped = pVfr ? pVfr->missed : DroppedPictures(slots, contents.videoFrames);
    char audio[48] = "";
    if (contents.bHasAudio) std::snprintf(audio, sizeof(audio), "audio %.1f s, ", contents.audioEndSeconds);
    std::printf("recorded %s: video %.1f s, %s%llu frames, %llu dropped, %s\n", where.c_str(),
                contents.videoEndSeconds, audio, static_cast<unsigned long long>(contents.videoFrames),
                static_cast<unsigned long long>(dropped), FormatSize(size).c_str());
    if (const std::string warning = DropWarning(dropped, slots, args.fps); !warning.empty())
      std::fprintf(stderr, "radidido record: %s\n", warning.c_str());
  } else if (size > 0) {
    std::printf("recorded %s: %llu frames captured, %s\n", where.c_str(), static_cast<unsigned long long>(capturedFrames),
                FormatSize(size).c_str());
  } else {
    std::fprintf(stderr, "radidido record: nothing was written to %s\n", where.c_str());
    rc = 1;
  }
  if (const std::string line = MirrorSummary(args.mirror); !line.empty()) std::printf("%s\n", line.c_str());
  if (pAudio && pAudio->SilenceSeconds() > 0)
    std::printf("audio: %.1f s of silence put in where the source delivered nothing\n", pAudio->SilenceSeconds());
  return rc;
}

int RunRecord(int argc, char** argv) {
  RecordArgs args;
  if (const int rc = ParseArgs(argc, argv, &args); rc >= 0) return rc;
  std::string error;
  if (args.bListAudio) return PrintAudioDevices(stdout, &error) ? 0 : Fail(error);
  if (args.bListWindows && ChosenDisplayName(args.display) == "wayland") {
    std::printf("display wayland: no windows listed. %s\n", kWaylandNoWindowList);
    return 0;
  }
  OpenedDisplay display;
  if (!OpenRecordDisplay(args.display, &display, &error)) return Fail(error);
  const bool bVirtual = display.desktop != nullptr;
  if (!ApplyMirrorOptions(args.mirror, bVirtual, args.fps, &error)) return Fail(error);
  winlayer::DisplayBackend& screen = display.display->Inner();
  if (args.bListWindows || args.bListMonitors) {
    if (args.bListWindows) PrintWindows(screen, stdout);
    if (args.bListMonitors) PrintMonitors(screen, stdout);
    return 0;
  }
  if (!ResolveTarget(&args, screen, &error)) return Fail(error);

  wrecordfile::SCREEN_RECORD_PARAM_EX param;
  if (!BuildStartRecord(args, screen, &param, &error)) return Fail(error);
  std::unique_ptr<RecordAudio> audio;
  if (!OpenAudio(args, bVirtual, &audio, &param, &error)) return Fail(error);
  // Each further --audio is a track of its own, written by the host beside
  // the recorder's, in the same format.
  std::vector<std::unique_ptr<RecordAudio>> extraAudio;
  if (!args.extraAudio.empty()) {
    if (!audio) return Fail("--audio none cannot come with other sound tracks");
    const AudioFormat format = audio->Format();
    args.encode.settings.audioTracks = {{audio->Title(), format.rate, format.channels}};
    for (const std::string& choice : args.extraAudio) {
      AudioRequest request{choice, format.rate, format.channels};
      std::unique_ptr<RecordAudio> track;
      if (!RecordAudio::Open(request, [](AudioFormat wanted) { return wanted; }, &track, &error)) return Fail(error);
      if (!track) return Fail("--audio none cannot come with other sound tracks");
      args.encode.settings.audioTracks.push_back({track->Title(), format.rate, format.channels});
      extraAudio.push_back(std::move(track));
    }
  }
  const bool bPlainFile = !args.outputs.file.empty() && args.outputs.replaySeconds <= 0 &&
                          args.outputs.segmentSeconds <= 0 && args.outputs.segmentBytes <= 0;
  // The module takes the name as UTF-16; a name that is not UTF-8 would be
  // written under another name than the one given.
  std::u16string wideName;
  if (!winlayer::Utf8ToUtf16(args.output, wideName)) return Fail("cannot write '" + args.output + "': the name is not UTF-8");
  const bool bToStdout = args.output == kStdoutName;
  const bool bBuiltin = args.encode.bBuiltinMp4;
  const FileState before = bToStdout ? FileState{} : StatFile(args.output);
  // A regular file or none, and not one another recording is writing: held
  // (locked) until the end.
  OutputFile output;
  if (bPlainFile && !bToStdout && !output.Claim(args.output, &error)) return Fail(error);
  if (bPlainFile && before.bExists && !args.bOverwrite)
    return Fail("'" + args.output + "' exists: -y (--overwrite) replaces it");
  // The built-in sink's file is only playable once finished: it is written
  // beside the output and replaces it then, so a failure keeps an earlier file.
  std::string recordPath = args.output;
  if (bBuiltin) {
    if (!MakeSiblingFile(args.output, before, &recordPath, &error)) return Fail(error);
    winlayer::Utf8ToUtf16(recordPath, wideName);
  }
  if (bToStdout) {
    // The recording keeps the real standard output; everything else that
    // prints there (the summary, stray diagnostics) lands on standard error.
    std::fflush(stdout);
    // A reader that goes away is a failed write, reported like a full disk.
    signal(SIGPIPE, SIG_IGN);
    args.encode.settings.stdoutFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (args.encode.settings.stdoutFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
      return Fail(std::string("cannot use standard output: ") + std::strerror(errno));
  }
  if (!CountDown(args.delay)) {
    if (bBuiltin) unlink(recordPath.c_str());
    return Fail("stopped before the start; nothing was written");
  }
  RecordHost host;
  if (!OpenRecordHost(&host, &error)) {
    if (bBuiltin) unlink(recordPath.c_str());
    return Fail(error);
  }
  auto report = std::make_shared<StreamMakerReport>();
  // Recording an application masks the others' windows as they move, which
  // the layer's changed lines do not see.
  args.encode.settings.bMaskedCapture = param.bFullScreen && param.hWnd;
  if (!bBuiltin) RegisterStreamMaker(*host.manager, args.encode.settings, report);
  bool bDiskFull = false;
  const char* displayName = std::getenv("DISPLAY");
  const bool bWayland = std::string(screen.Name()) == "wayland";
  CSourceWatch watch(*display.display,
                     bVirtual ? "virtual" : (displayName && !bWayland) ? displayName : screen.Name());

  {
    FRAMEWORKSDK::ComPtr<wrecordfile::IScreenRecorder> recorder;
    HRESULT hr = host.manager->CreateInstance(wrecordfile::CLSID_ScreenRecorder, wrecordfile::IID_IScreenRecorder,
                                              nullptr, recorder.PutVoid());
    if (FAILED(hr) || !recorder) return Fail("cannot create the ScreenRecorder component: " + DescribeHResult(hr));

    // Signals and keys are ours from before the start, so that a stop
    // asked for meanwhile still finishes the file.
    RecordControl control;
    if (args.target == RecordArgs::Target::Window) watch.FollowWindow(args.hwnd);
    if (args.target == RecordArgs::Target::AppWindow) watch.FollowApplication(args.hwnd);
    control.EnableKeys();
    display.display->SetCounting(true);
    const std::chrono::steady_clock::time_point startCalled = std::chrono::steady_clock::now();
    hr = recorder->StartRecordEx(&param, reinterpret_cast<const WCHAR*>(wideName.c_str()));
    if (FAILED(hr)) {
      display.display->SetCounting(false);
      recorder.Reset();
      if (bBuiltin)
        unlink(recordPath.c_str());
      else if (!bToStdout)
        RemoveLeftover(args.output, before);
      std::string cause;
      {
        std::lock_guard<std::mutex> lock(report->mutex);
        cause = report->failure;
      }
      if (cause.empty()) cause = host.logSink->FirstFailure();
      return Fail("the recording did not start (" + DescribeHResult(hr) + ")" + (cause.empty() ? "" : ": ") + cause);
    }

    if (audio) {
      const uint64_t maxFrames =
          args.seconds > 0 ? static_cast<uint64_t>(std::llround(args.seconds * audio->Format().rate)) : 0;
      wrecordfile::IScreenRecorder* pRecorder = recorder.Get();
      audio->Start([pRecorder](const uint8_t* p, uint32_t n) { pRecorder->WriteAudioData(p, n); }, maxFrames);
    }
    auto pTracksPaused = std::make_shared<std::atomic<bool>>(false);
    for (size_t k = 0; k < extraAudio.size(); ++k) {
      const uint64_t maxFrames =
          args.seconds > 0 ? static_cast<uint64_t>(std::llround(args.seconds * extraAudio[k]->Format().rate)) : 0;
      auto control = report->control;
      extraAudio[k]->Start(
          [control, pTracksPaused, k](const uint8_t* p, uint32_t n) {
            if (!pTracksPaused->load()) control->WriteTrack(k + 1, p, n);
          },
          maxFrames);
    }
    // The built-in sink does not report failed writes; a full disk is seen here.
    std::chrono::steady_clock::time_point nextSpaceCheck = startCalled;
    SinkWatch sink;
    sink.failed = [&]() {
      if (!bBuiltin) return report->bFailed.load();
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextSpaceCheck) {
        bDiskFull = DiskFull(recordPath);
        nextSpaceCheck = now + std::chrono::milliseconds(250);
      }
      return bDiskFull;
    };
    sink.bytes = [&]() { return bBuiltin ? FileSize(recordPath) : report->bytes.load(); };
    sink.paused = [pTracksPaused](bool bPaused) { pTracksPaused->store(bPaused); };
    std::string lastSave;
    int sameName = 0;
    if (args.outputs.replaySeconds > 0) {
      sink.save = [&]() {
        // Two saves within a second get names of their own.
        std::string name = ReplayName(args.outputs.outputPattern, std::time(nullptr));
        if (name == lastSave) {
          const size_t dot = name.rfind('.');
          name = name.substr(0, dot) + "-" + std::to_string(++sameName) + name.substr(dot);
        } else {
          lastSave = name;
          sameName = 0;
        }
        std::string why;
        if (!report->control->SaveReplay(name, &why))
          std::fprintf(stderr, "\r\033[Kradidido record: cannot save the replay: %s\n", why.c_str());
      };
      sink.fill = [&](ProgressState* pState) {
        pState->replayBytes = report->replayBytes.load();
        pState->replaySeconds = static_cast<double>(report->replayMilliseconds.load()) / 1000.0;
      };
    }
    sink.takeNote = [&]() {
      std::lock_guard<std::mutex> lock(report->mutex);
      if (report->notes.empty()) return std::string();
      std::string note = report->notes.front();
      report->notes.erase(report->notes.begin());
      return note;
    };
    RunLoop(control, recorder.Get(), *display.display, audio.get(), args, watch, sink, startCalled);
    if (audio) audio->Stop();
    for (auto& track : extraAudio) track->Stop();
    display.display->SetCounting(false);
    recorder->StopRecord();
    recorder.Reset();
    if (!bBuiltin) output.Keep();  // the summary judges what the file holds
  }
  const uint64_t capturedFrames = display.display->Reads();
  host.manager->CanUnloadNow();
  host.manager->UnloadModule();
  int rc = 0;
  if (bBuiltin) {
    // A file the sink could not finish is of no use; an earlier one stays.
    Mp4Contents contents;
    media::Container container = media::Container::Mp4;
    OutputContainer(args.output, std::nullopt, &container);
    const bool bFull = bDiskFull || DiskFull(recordPath);
    const bool bIndexed = container == media::Container::Matroska || ReadMp4Contents(recordPath, &contents);
    if (bFull || !bIndexed) {
      unlink(recordPath.c_str());
      return Fail("cannot write '" + args.output + "': " +
                  (bFull ? "No space left on device" : "the file could not be finished") +
                  (before.bExists ? " (the file that was there is kept)" : ""));
    }
    if (rename(recordPath.c_str(), args.output.c_str()) != 0) {
      unlink(recordPath.c_str());
      return Fail("cannot write '" + args.output + "': " + std::strerror(errno));
    }
    output.Keep();
    rc = PrintSummary(args, capturedFrames, audio.get());
  } else {
    std::lock_guard<std::mutex> lock(report->mutex);
    // Saves that finished while the recording ended.
    for (const std::string& note : report->notes) std::fprintf(stderr, "radidido record: %s\n", note.c_str());
    if (report->bFailed) return Fail(report->failure);
    media::Container container = media::Container::Matroska;
    OutputContainer(args.output, args.encode.settings.format, &container);
    media::ContainerFromUrl(args.output, &container);
    const double seconds = std::max(report->videoSeconds, report->audioSeconds);
    if (!bPlainFile) {
      std::string where;
      if (args.outputs.replaySeconds > 0) {
        where = "the replay buffer (" + FormatSize(static_cast<uint64_t>(report->replayBytes.load())) + " held)";
      } else if (report->segments > 0) {
        where = std::to_string(report->segments) + " files " + AbsolutePath(SegmentWriter::NameOf(args.output, 0)) +
                (report->segments > 1 ? " to " + AbsolutePath(SegmentWriter::NameOf(args.output, report->segments - 1)) : "");
      } else {
        where = MaskedUrl(args.output);
      }
      std::printf("recorded %s: %.1f s, %llu frames, %s\n", where.c_str(), seconds,
                  static_cast<unsigned long long>(report->frames), FormatSize(report->bytes.load()).c_str());
    } else if (!bToStdout && (container == media::Container::Mp4 || container == media::Container::Mov)) {
      rc = PrintSummary(args, capturedFrames, audio.get(), report->bVfr ? report.get() : nullptr);
    } else {
      std::printf("recorded %s: %.1f s, %llu frames, %s\n",
                  bToStdout ? "standard output" : AbsolutePath(args.output).c_str(), seconds,
                  static_cast<unsigned long long>(report->frames), FormatSize(report->bytes.load()).c_str());
      if (const std::string line = MirrorSummary(args.mirror); !line.empty()) std::printf("%s\n", line.c_str());
    }
    std::printf("  %s; %s\n", report->description.c_str(), media::ContainerWord(container));
    if (report->tracks.size() > 1)
      for (size_t k = 0; k < report->tracks.size(); ++k)
        std::printf("  track %zu \"%s\": %s, %.1f s\n", k + 1, report->tracks[k].title.c_str(),
                    report->tracks[k].description.c_str(), report->tracks[k].seconds);
    for (const std::string& url : args.encode.settings.streamUrls)
      std::printf("  streamed to %s\n", MaskedUrl(url).c_str());
    if (report->reconnects > 0 || report->streamDropped > 0)
      std::printf("  streams: %llu reconnections, %llu packets the server could not take\n",
                  static_cast<unsigned long long>(report->reconnects),
                  static_cast<unsigned long long>(report->streamDropped));
    if (!report->sizeNote.empty()) std::printf("  %s\n", report->sizeNote.c_str());
    if (report->bVfr)
      std::printf("  variable frame rate: %llu unchanged pictures not encoded, %llu slots no picture reached, "
                  "%llu pictures fell into a taken slot\n",
                  static_cast<unsigned long long>(report->unchanged), static_cast<unsigned long long>(report->missed),
                  static_cast<unsigned long long>(report->dropped));
    else if (report->repeated > 0 || report->dropped > 0)
      std::printf("  constant %d fps: %llu slots repeat the picture before them, %llu pictures fell into a taken slot\n",
                  args.fps, static_cast<unsigned long long>(report->repeated),
                  static_cast<unsigned long long>(report->dropped));
  }
  // The source ended the recording: the file is good, and scripts can tell.
  if (watch.Seen() != CSourceWatch::End::None &&
      (watch.Seen() == CSourceWatch::End::DisplayLost || !args.bKeepOnSourceLost)) {
    const std::string why = winlayer::WaylandStreamEnded(screen);
    std::fprintf(stderr, "radidido record: %s%s; the recording ended there\n", watch.Describe().c_str(),
                 why.empty() ? "" : (" (" + why + ")").c_str());
    return rc ? rc : 3;
  }
  return rc;
}

}  // namespace

RADIDIDO_COMMAND(record, "record the screen with audio into a video file", RunRecord);

}  // namespace host
