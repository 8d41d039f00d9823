// radidido record: records the screen (or a region, a window, one
// application's windows) with audio into a video file, through the module's
// ScreenRecorder exactly as a host application drives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "WRecordFile/IScreenRecorder.h"
#include "framework/ComPtr.h"
#include "host/Commands.h"
#include "host/HostOptions.h"
#include "host/HostText.h"
#include "host/record_audio.h"
#include "host/record_display.h"
#include "host/record_mirror.h"
#include "host/record_progress.h"
#include "host/record_terminal.h"
#include "host/streammaker/StreamMaker.h"
#include "host/streammaker/StreamOptions.h"

namespace host {

namespace {

// The limits and defaults named here repeat those in RecordArgs, ParseArgs and RunRecord, so a
// change there has to be made here too.
constexpr char kUsage[] =
    "usage: radidido record OUT.mp4|OUT.mkv|OUT.webm|- [options]\n"
    "  what:     (whole screen)  --region X,Y,W,H  --window ID  --app-window ID\n"
    "  rate:     --fps N (1..25, default 25)  --seconds N (default: until stopped)\n"
    "  screen:   --display virtual|x11  --virtual-screen WxHxBITS (default 1920x1080x32)\n"
    "  audio:    --audio none|tone|FILE.wav (default tone on the virtual desktop, none on X11)\n"
    "  other:    --list-windows (print the display's windows and exit)\n"
    "  control:  Ctrl-C or SIGTERM stops; on a terminal p pauses/resumes, q stops; SIGUSR1 toggles pause\n";

// The parsed command line. The target decides which fields count: x, y, w and h belong to Region,
// hwnd to Window and AppWindow, and Screen uses neither.
struct RecordArgs {
  std::string output;
  enum class Target { Screen, Region, Window, AppWindow } target = Target::Screen;
  int x = 0, y = 0, w = 0, h = 0;
  uint32_t hwnd = 0;
  int fps = 25;
  double seconds = 0.0;  // 0: until stopped
  DisplayChoice display;
  std::string audio;  // "" default, "none", "tone" or a file
  bool bListWindows = false;
  MirrorOptions mirror;
  EncodeOptions encode;
};

// Accepts the text only if all of it is one number within lo..hi, and leaves *pValue alone
// otherwise. Base 0 lets strtoll read 0x1f as hexadecimal, and also 010 as octal, that is 8.
bool ParseInt(const std::string& text, long long lo, long long hi, long long* pValue) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *pValue = v;
  return true;
}

// false with a message (exit status 2)
bool ParseArgs(int argc, char** argv, RecordArgs* pArgs, std::string* pError) {
  // Counts the target options as they are met, since a later one overwrites target; the check
  // after the loop then refuses two of them, even the same one given twice.
  int targets = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    const size_t eq = arg.find('=');
    const bool bOption = arg.rfind("--", 0) == 0;
    // Splits --fps=10 into --fps and 10 at the first equals sign. Arguments without the leading
    // dashes stay whole, so an output named a=b.mp4 keeps its name.
    if (bOption && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Puts the option's value into `value`: the part after the equals sign if there was one, even
    // an empty one, otherwise the next argument, which is consumed by advancing i. It must run
    // before `value` is looked at, and at most once for an option.
    auto needValue = [&]() -> bool {
      if (eq != std::string::npos) return true;
      if (i + 1 >= argc) {
        *pError = arg + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    long long n = 0;
    if (arg == "--list-windows") {
      pArgs->bListWindows = true;
    } else if (arg == "--region") {
      if (!needValue()) return false;
      long long v[4];
      size_t start = 0;
      int k = 0;
      for (; k < 4; ++k) {
        const size_t comma = value.find(',', start);
        const std::string part = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!ParseInt(part, INT_MIN, INT_MAX, &v[k])) break;
        if (comma == std::string::npos) {
          // Counts the last part before leaving, so k is the number of parts read: 1,2,3 ends with
          // 3 and is refused below.
          ++k;
          break;
        }
        start = comma + 1;
      }
      if (k != 4 || value.find(',', start) != std::string::npos) {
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
      ++targets;
    } else if (arg == "--window" || arg == "--app-window") {
      if (!needValue()) return false;
      if (!ParseInt(value, 1, 0xFFFFFFFFll, &n)) {
        *pError = "bad " + arg + " '" + value + "' (a window id, decimal or 0x hex)";
        return false;
      }
      pArgs->target = arg == "--window" ? RecordArgs::Target::Window : RecordArgs::Target::AppWindow;
      pArgs->hwnd = static_cast<uint32_t>(n);
      ++targets;
    } else if (arg == "--fps") {
      if (!needValue()) return false;
      if (!ParseInt(value, 1, 25, &n)) {
        *pError = "bad --fps '" + value + "' (1 to 25 frames per second)";
        return false;
      }
      pArgs->fps = static_cast<int>(n);
    } else if (arg == "--seconds") {
      if (!needValue()) return false;
      char* end = nullptr;
      const double s = std::strtod(value.c_str(), &end);
      // Written as !(s > 0.0) so that NaN, which strtod accepts as text, is refused too; the upper
      // limit of 365 days also keeps out infinity.
      if (value.empty() || *end != '\0' || !(s > 0.0) || s > 86400.0 * 365) {
        *pError = "bad --seconds '" + value + "' (a positive number)";
        return false;
      }
      pArgs->seconds = s;
    } else if (arg == "--display") {
      if (!needValue()) return false;
      if (value != "virtual" && value != "x11") {
        *pError = "bad --display '" + value + "' (virtual or x11)";
        return false;
      }
      pArgs->display.name = value;
    } else if (arg == "--virtual-screen") {
      if (!needValue()) return false;
      pArgs->display.virtualScreen = value;
    } else if (arg == "--audio") {
      if (!needValue()) return false;
      if (value.empty()) {
        *pError = "--audio needs none, tone or a WAV file";
        return false;
      }
      pArgs->audio = value;
    } else if (const int taken = ParseMirrorOption(arg, needValue, value, &pArgs->mirror, pError); taken != 0) {
      // Zero from the option parser means the option is not one of its own and the chain goes on;
      // a negative result is an error that ends the parsing.
      if (taken < 0) return false;
    } else if (const int taken = ParseEncodeOption(arg, needValue, value, &pArgs->encode, pError); taken != 0) {
      if (taken < 0) return false;
    } else if (bOption || (arg.size() > 1 && arg[0] == '-')) {
      *pError = "unknown option '" + arg + "'";
      return false;
    } else if (pArgs->output.empty()) {
      // A lone dash also gets here, because the test for unknown options wants at least one
      // character after it.
      pArgs->output = arg;
    } else {
      *pError = "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (targets > 1) {
    *pError = "choose at most one of --region, --window and --app-window";
    return false;
  }
  // Listing the windows writes no file, so it is the one use that needs no output name.
  if (pArgs->output.empty() && !pArgs->bListWindows) {
    *pError = "no output file given";
    return false;
  }
  // A folder named as the output gets its own message when the file is checked.
  struct stat st {};
  const bool bFolder = stat(pArgs->output.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!pArgs->bListWindows && !bFolder && !CheckEncodeOptions(pArgs->output, &pArgs->encode, pError)) return false;
  return true;
}

// Converts UTF-8 to the UTF-16 name that StartRecordEx takes. The lead byte picks the length of
// the sequence; a byte that starts none, or whose sequence would run past the end of the text,
// becomes U+FFFD and only that byte is passed over, so the loop always advances.
std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      len = 4;
    }
    // Code points above 0xFFFF need two units: for U+1F600 the rest is 0xF600, which gives 0xD83D
    // and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Passes the module's messages on as the user asked, and keeps the first
// failure of a start so that the error line can name its cause.
class RecordLogSink final : public LogSink {
 public:
  RecordLogSink(std::shared_ptr<LogSink> inner, LONG userLevel) : m_inner(std::move(inner)), m_userLevel(userLevel) {}
  void Write(const LogRecord& record, const std::string& line) override {
    if (record.level >= m_userLevel) m_inner->Write(record, line);
    // Messages below the user's level are searched as well, so the cause of a failed start can be
    // named even when nothing of it was printed. The lock guards m_firstFailure against
    // FirstFailure being called from another thread.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_firstFailure.empty() && NamesAFailure(record.text)) m_firstFailure = ToUtf8(record.text);
  }
  // Looks for the words in a lower-case copy, so Failed and COULD NOT match too. Only A to Z are
  // folded, which is enough for the two phrases searched.
  static bool NamesAFailure(const std::u16string& text) {
    std::u16string lower;
    for (char16_t c : text) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
    return lower.find(u"fail") != std::u16string::npos || lower.find(u"could not") != std::u16string::npos;
  }
  std::string FirstFailure() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Trims a copy, because the text goes into the middle of a one-line message where a closing
    // full stop or line break would be out of place.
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

// Enough about a file to tell later whether the same one is still there: device and inode identify
// it whatever its name, and the modification time shows whether it was written to.
struct FileState {
  bool bExists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
};

// A path that cannot be examined for whatever reason counts as not existing, and the other fields
// keep their zeros.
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

// Returns 0 both for an empty file and for one that cannot be examined, which suits its uses in
// the progress line and the summary.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Removes what a failed start left at the output path, never a file that was
// there before and is untouched.
void RemoveLeftover(const std::string& path, const FileState& before) {
  const FileState now = StatFile(path);
  if (!now.bExists) return;
  // If there was no file before, whatever is there now counts as a leftover. An earlier file
  // counts as untouched only if identity and modification time all agree, down to the nanosecond;
  // one that was rewritten in place is removed.
  const bool bSame = before.bExists && before.dev == now.dev && before.ino == now.ino &&
                     before.mtime.tv_sec == now.mtime.tv_sec && before.mtime.tv_nsec == now.mtime.tv_nsec;
  if (!bSame) unlink(path.c_str());
}

// Whether the output can be written, without leaving anything behind.
bool CheckWritable(const std::string& path, const FileState& before, std::string* pError) {
  struct stat st {};
  if (before.bExists && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *pError = "cannot write '" + path + "': it is a directory";
    return false;
  }
  // Append mode neither truncates nor writes, so an existing file keeps its content and its
  // modification time, and RemoveLeftover can still compare it with `before`.
  FILE* pFile = std::fopen(path.c_str(), "ab");
  if (!pFile) {
    *pError = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::fclose(pFile);
  // The open above created the file if there was none, so the trial is undone here.
  if (!before.bExists) unlink(path.c_str());
  return true;
}

// An empty file beside `path` with the same extension, for a sink that picks
// its container by the name; it gets the permissions a new file at `path`
// (or the file already there) would have.
bool MakeSiblingFile(const std::string& path, const FileState& before, std::string* pTemp, std::string* pError) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A dot counts only after the last slash: v1.2/clip has no extension, while out/clip.mp4 has
  // .mp4 and leads to the pattern out/.clip.mp4.XXXXXX.mp4.
  const std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(dot) : "";
  std::string temp = dir + "." + base + ".XXXXXX" + ext;
  // mkstemps fills in the six X in place and needs the length of what follows them. The file lies
  // in the output's own folder so that the later rename stays within one file system.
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
    // The mask can only be read by setting another one, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // mkstemps creates the file for its owner alone, hence the explicit mode: with a mask of 022 a
    // new file gets 0644, as fopen would have given it.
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
  // If the file system cannot be asked, it counts as having room, so a recording is not stopped by
  // a failed query.
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  // Root may also use the blocks held in reserve, which f_bavail leaves out for everyone else.
  const uint64_t blocks = geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  // The limit lies above zero so that the shortage is noticed just before the last block is gone:
  // with blocks of 4096 bytes, 15 free ones count as full and 16 do not.
  return blocks * vfs.f_frsize < 64 * 1024;
}

// realpath resolves only what exists, so for other paths the text comes back as given. The buffer
// it allocates belongs to the caller and is freed here.
std::string AbsolutePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return path;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Runs the whole command and returns its exit status: 0 for success, 2 for a wrong command line, 1
// for whatever fails after that. The checks on window, region, audio and output come before the
// module is loaded, so that simple mistakes are reported without starting a recording.
int RunRecord(int argc, char** argv) {
  RecordArgs args;
  std::string error;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kEncodeUsage, stdout);
    std::fputs(kMirrorUsage, stdout);
    return 0;
  }
  if (!ParseArgs(argc, argv, &args, &error)) {
    std::fprintf(stderr, "radidido record: %s (see radidido record --help)\n", error.c_str());
    return 2;
  }

  OpenedDisplay display;
  if (!OpenRecordDisplay(args.display, &display, &error)) {
    std::fprintf(stderr, "radidido record: %s\n", error.c_str());
    return 1;
  }
  if (!ApplyMirrorOptions(args.mirror, display.desktop != nullptr, args.fps, &error)) {
    std::fprintf(stderr, "radidido record: %s\n", error.c_str());
    return 1;
  }
  winlayer::DisplayBackend& screen = display.display->Inner();
  if (args.bListWindows) {
    PrintWindows(screen, stdout);
    return 0;
  }

  // What to record, checked here so that a mistake gets its own line.
  wrecordfile::SCREEN_RECORD_PARAM_EX param{};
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
      // Only the region's corner must lie on the screen; the size is passed on as given. On a
      // screen 1920 wide, x may be 1919 but not 1920.
      if (args.x >= sw || args.y >= sh) {
        std::fprintf(stderr, "radidido record: the region %d,%d,%d,%d lies outside the %ldx%ld screen\n", args.x,
                     args.y, args.w, args.h, sw, sh);
        return 1;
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
      // The desktop window is refused along with unknown ids, since recording all of it is what
      // the default target does.
      if (!screen.GetWindowInfo(args.hwnd, info) || args.hwnd == screen.DesktopWindow()) {
        std::fprintf(stderr, "radidido record: there is no window 0x%x on the %s display (see --list-windows)\n",
                     args.hwnd, screen.Name());
        return 1;
      }
      param.hWnd = static_cast<int32_t>(args.hwnd);
      // With a window handle set, this flag is what separates the two targets: 1 for --app-window,
      // 0 for --window.
      param.bFullScreen = args.target == RecordArgs::Target::AppWindow ? 1 : 0;
      break;
    }
  }

  // Audio.
  const bool bVirtual = display.desktop != nullptr;
  std::string audioChoice = args.audio.empty() ? (bVirtual ? "tone" : "none") : args.audio;
  std::unique_ptr<AudioSource> audio;
  if (audioChoice == "tone") {
    audio = std::make_unique<ToneSource>();
  } else if (audioChoice != "none") {
    audio = WavSource::Open(audioChoice, &error);
    if (!audio) {
      std::fprintf(stderr, "radidido record: %s\n", error.c_str());
      return 1;
    }
  }
  // The recorder is told the source's own rate and channels, since the samples are pushed
  // unconverted. Without audio these fields stay zero from the initialisation of param.
  if (audio) {
    param.bHasAudio = 1;
    param.nSampleRate = audio->SampleRate();
    param.nAudioChannels = audio->Channels();
    param.nBitsPerSample = 16;
    // The bit rate grows with the channels: 64000 for mono, 128000 for stereo.
    param.nAudioBitrate = 64000 * audio->Channels();
  }

  const bool bToStdout = args.output == kStdoutName;
  // Taken before CheckWritable, which may create the file for a moment, so that it describes what
  // the user had there.
  const FileState before = bToStdout ? FileState{} : StatFile(args.output);
  if (!bToStdout && !CheckWritable(args.output, before, &error)) {
    std::fprintf(stderr, "radidido record: %s\n", error.c_str());
    return 1;
  }
  // The built-in sink's file is only playable once finished: it is written
  // beside the output and replaces it then, so a failure keeps an earlier file.
  std::string recordPath = args.output;
  if (args.encode.bBuiltinMp4 && !MakeSiblingFile(args.output, before, &recordPath, &error)) {
    std::fprintf(stderr, "radidido record: %s\n", error.c_str());
    return 1;
  }
  if (bToStdout) {
    // The recording keeps the real standard output; everything else that
    // prints there (the summary, stray diagnostics) lands on standard error.
    std::fflush(stdout);
    // A reader that goes away is a failed write, reported like a full disk.
    signal(SIGPIPE, SIG_IGN);
    // The real output has to be duplicated first, because dup2 then replaces descriptor 1 with
    // standard error. The minimum of 3 keeps the copy clear of the three standard descriptors, and
    // close-on-exec keeps it out of programs started later.
    args.encode.settings.stdoutFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (args.encode.settings.stdoutFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "radidido record: cannot use standard output: %s\n", std::strerror(errno));
      return 1;
    }
  }

  // The host: module loaded, diagnostics where the user wants them. Without
  // --log or --log-level the terminal stays free for the progress line.
  HostOptions options = GlobalOptions();
  std::optional<LONG> userLevel = options.logLevel ? options.logLevel : LogLevelFromEnvironment();
  std::shared_ptr<LogSink> userSink;
  if (!options.logFile.empty()) {
    userSink = StreamLogSink::OpenFile(options.logFile);
    if (!userSink) {
      std::fprintf(stderr, "radidido record: cannot open log file %s: %s\n", options.logFile.c_str(),
                   std::strerror(errno));
      return 1;
    }
  } else {
    userSink = std::make_shared<StreamLogSink>(stderr);
  }
  // A level the user named wins. Otherwise the terminal gets level 3 and up, and a log file the
  // default level.
  const LONG effectiveLevel = userLevel ? *userLevel : (options.logFile.empty() ? 3 : kDefaultLogLevel);
  // The log file is already open as userSink, which the log service receives below through
  // logSink, so OpenHost is given options without it.
  options.logFile.clear();
  std::unique_ptr<ComponentManager> manager = OpenHost(options, &error);
  if (!manager) {
    std::fprintf(stderr, "radidido record: %s\n", error.c_str());
    return 1;
  }
  auto report = std::make_shared<StreamMakerReport>();
  // The report is shared: the loop below polls its failure flag and byte count during the
  // recording, and the summary reads its totals afterwards. With the built-in sink nobody fills
  // it, so the file itself is examined instead.
  if (!args.encode.bBuiltinMp4) RegisterStreamMaker(*manager, args.encode.settings, report);
  auto logSink = std::make_shared<RecordLogSink>(userSink, effectiveLevel);
  manager->LogService().SetSink(logSink);
  // The module writes at level 2; the sink decides what the user sees.
  manager->LogService().SetDefaultLevel(effectiveLevel < kDefaultLogLevel ? effectiveLevel : kDefaultLogLevel);

  int rc = 0;
  bool bDiskFull = false;
  {
    FRAMEWORKSDK::ComPtr<wrecordfile::IScreenRecorder> recorder;
    HRESULT hr = manager->CreateInstance(wrecordfile::CLSID_ScreenRecorder, wrecordfile::IID_IScreenRecorder, nullptr,
                                         recorder.PutVoid());
    if (FAILED(hr) || !recorder) {
      std::fprintf(stderr, "radidido record: cannot create the ScreenRecorder component: %s\n",
                   DescribeHResult(hr).c_str());
      return 1;
    }

    RecordControl control;
    const bool bKeys = control.EnableKeys();
    const bool bTty = isatty(STDERR_FILENO) != 0;

    const std::u16string wideName = FromUtf8(recordPath);
    // Switched on before the start, so that screen reads made inside StartRecordEx are counted as
    // well.
    display.display->SetCounting(true);
    // Without audio the recorder's clock starts inside StartRecordEx (an
    // encoder's set-up can take a while), so --seconds counts from the call;
    // with audio the recording is as long as the audio pushed from here on.
    const std::chrono::steady_clock::time_point startCalled = std::chrono::steady_clock::now();
    hr = recorder->StartRecordEx(&param, reinterpret_cast<const WCHAR*>(wideName.c_str()));
    if (FAILED(hr)) {
      display.display->SetCounting(false);
      recorder.Reset();
      // The built-in sink was given our own temporary file, which can go without a check. The
      // other one was given the output path itself, so what lies there is compared with the
      // earlier state first. Standard output leaves no file to remove.
      if (args.encode.bBuiltinMp4) unlink(recordPath.c_str());
      else if (!bToStdout) RemoveLeftover(args.output, before);
      std::string cause;
      {
        std::lock_guard<std::mutex> lock(report->mutex);
        cause = report->failure;
      }
      // The sink's own account of the failure comes first, then the first failure seen in the log;
      // if both are empty, the line shows the HRESULT alone.
      if (cause.empty()) cause = logSink->FirstFailure();
      std::fprintf(stderr, "radidido record: the recording did not start (%s)%s%s\n", DescribeHResult(hr).c_str(),
                   cause.empty() ? "" : ": ", cause.c_str());
      return 1;
    }

    std::unique_ptr<AudioPusher> pusher;
    if (audio) {
      // Turns the duration into an exact number of frames: 2.5 s at 48000 Hz is 120000. Without
      // --seconds it is 0, which sets no limit.
      const uint64_t maxFrames =
          args.seconds > 0 ? static_cast<uint64_t>(std::llround(args.seconds * audio->SampleRate())) : 0;
      // The callback holds a plain pointer and takes no reference, so the pusher has to be stopped
      // before the recorder is released.
      wrecordfile::IScreenRecorder* pRecorder = recorder.Get();
      pusher = std::make_unique<AudioPusher>(
          audio.get(), [pRecorder](const uint8_t* p, uint32_t n) { pRecorder->WriteAudioData(p, n); }, maxFrames);
      pusher->Start();
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextReport = start + std::chrono::seconds(1);
    uint64_t lastFrames = 0;
    Clock::time_point lastReport = start;
    bool bPaused = false;
    bool bProgressShown = false;
    Clock::time_point nextSpaceCheck = start;
    for (;;) {
      const int key = control.Wait(20);
      // bDiskFull is set further down in the loop and takes effect here on the next pass.
      if (control.StopRequested() || key == 'q' || key == 'Q' || report->bFailed || bDiskFull) break;
      int toggles = control.TakePauseToggles() + (key == 'p' || key == 'P' ? 1 : 0);
      // Signals and the key are added up and each toggle is passed on in turn, so two at once
      // pause and resume again. Counting follows the pause, which keeps screen reads made
      // meanwhile out of the frame count.
      while (toggles-- > 0) {
        bPaused = !bPaused;
        display.display->SetCounting(!bPaused);
        recorder->PauseRecord(bPaused ? 1 : 0);
      }
      const Clock::time_point now = Clock::now();
      // The built-in sink does not report failed writes; a full disk is seen here.
      if (args.encode.bBuiltinMp4 && now >= nextSpaceCheck) {
        bDiskFull = DiskFull(recordPath);
        nextSpaceCheck = now + std::chrono::milliseconds(250);
      }
      // This is elapsed time, so pauses count towards --seconds as well.
      if (args.seconds > 0 && now - (audio ? start : startCalled) >= std::chrono::duration<double>(args.seconds)) break;
      if (now >= nextReport) {
        ProgressState state;
        state.recordSeconds = recorder->GetRecordTime();
        state.frames = display.display->Reads();
        const double interval = std::chrono::duration<double>(now - lastReport).count();
        // Divides by the time that really passed since the last report: 25 frames in 1.25 s show
        // as 20 a second.
        state.fps = interval > 0 ? static_cast<double>(state.frames - lastFrames) / interval : 0.0;
        state.fileBytes = args.encode.bBuiltinMp4 ? FileSize(recordPath) : report->bytes.load();
        state.bPaused = bPaused;
        const std::string line = FormatProgress(state);
        if (bTty) {
          // Goes back to the start of the line and clears what a longer earlier text would leave
          // behind; when standard error is not a terminal, each report gets a line of its own.
          std::fprintf(stderr, "\r%s\033[K", line.c_str());
          bProgressShown = true;
        } else {
          std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
        lastFrames = state.frames;
        lastReport = now;
        nextReport += std::chrono::seconds(1);
        // Adding whole seconds keeps the reports from drifting: one made at 1.02 s is followed by
        // the next at 2.0 s. After a stall until 5.3 s the missed ones are dropped and the next is
        // due at 6.3 s.
        if (nextReport <= now) nextReport = now + std::chrono::seconds(1);
      }
    }
    if (bProgressShown) std::fputs("\r\033[K", stderr);
    (void)bKeys;

    // The order matters: the pusher stops first, because its callback still calls the recorder,
    // then the recording is ended, and only then is the recorder released.
    if (pusher) pusher->Stop();
    display.display->SetCounting(false);
    recorder->StopRecord();
    // The recorder's code belongs to the module, so this reference has to be gone before
    // UnloadModule below.
    recorder.Reset();
  }
  // Read after the recorder has stopped, so the number is final; it serves the summary when the
  // file itself gives no frame count.
  const uint64_t capturedFrames = display.display->Reads();
  manager->CanUnloadNow();
  manager->UnloadModule();

  // With the built-in sink a new output does not exist yet, so this may be the path as typed; it
  // is resolved again after the rename.
  std::string where = bToStdout ? std::string("standard output") : AbsolutePath(args.output);
  if (!args.encode.bBuiltinMp4) {
    std::lock_guard<std::mutex> lock(report->mutex);
    if (report->bFailed) {
      std::fprintf(stderr, "radidido record: %s\n", report->failure.c_str());
      return 1;
    }
    // The longer of the two tracks gives the length, as sound and picture need not end together.
    const double seconds = report->videoSeconds > report->audioSeconds ? report->videoSeconds : report->audioSeconds;
    std::printf("recorded %s: %.1f s, %llu frames, %s\n", where.c_str(), seconds,
                static_cast<unsigned long long>(report->frames), FormatSize(report->bytes.load()).c_str());
    media::Container container = media::Container::Matroska;
    OutputContainer(args.output, args.encode.settings.format, &container);
    std::printf("  %s; %s\n", report->description.c_str(), media::ContainerWord(container));
    if (!report->sizeNote.empty()) std::printf("  %s\n", report->sizeNote.c_str());
    if (report->repeated > 0 || report->dropped > 0)
      std::printf("  constant %d fps: %llu slots repeat the picture before them, %llu pictures fell into a taken slot\n",
                  args.fps, static_cast<unsigned long long>(report->repeated),
                  static_cast<unsigned long long>(report->dropped));
    if (const std::string line = MirrorSummary(args.mirror); !line.empty()) std::printf("%s\n", line.c_str());
    return 0;
  }
  // A file the sink could not finish is of no use; an earlier one stays.
  Mp4Contents contents;
  media::Container container = media::Container::Mp4;
  OutputContainer(args.output, std::nullopt, &container);
  // A Matroska file is not examined, so contents stays as it was initialised; for MP4, contents
  // that cannot be read mean the file was not finished.
  const bool bIndexed = container == media::Container::Matroska || ReadMp4Contents(recordPath, &contents);
  // The disk is asked about once more because it may have filled up since the last check in the
  // loop, or while the recording was being finished.
  if (bDiskFull || DiskFull(recordPath) || !bIndexed) {
    unlink(recordPath.c_str());
    std::fprintf(stderr, "radidido record: cannot write '%s': %s%s\n", args.output.c_str(),
                 bDiskFull || DiskFull(recordPath) ? "No space left on device" : "the file could not be finished",
                 before.bExists ? " (the file that was there is kept)" : "");
    return 1;
  }
  // rename puts the finished file in place in one step, so the path holds either the earlier file
  // or the complete new one. If it fails, the reason is printed before unlink can change errno.
  if (rename(recordPath.c_str(), args.output.c_str()) != 0) {
    std::fprintf(stderr, "radidido record: cannot write '%s': %s\n", args.output.c_str(), std::strerror(errno));
    unlink(recordPath.c_str());
    return 1;
  }
  where = AbsolutePath(args.output);
  const uint64_t size = FileSize(args.output);
  if (contents.bHasVideo) {
    const double seconds = contents.videoSeconds > contents.audioSeconds ? contents.videoSeconds : contents.audioSeconds;
    std::printf("recorded %s: %.1f s, %llu frames, %s\n", where.c_str(), seconds,
                static_cast<unsigned long long>(contents.videoFrames), FormatSize(size).c_str());
  } else if (size > 0) {
    std::printf("recorded %s: %llu frames captured, %s\n", where.c_str(), static_cast<unsigned long long>(capturedFrames),
                FormatSize(size).c_str());
  } else {
    std::fprintf(stderr, "radidido record: nothing was written to %s\n", where.c_str());
    // An empty result counts as a failure although every step before it went through.
    rc = 1;
  }
  if (const std::string line = MirrorSummary(args.mirror); !line.empty()) std::printf("%s\n", line.c_str());
  return rc;
}

}  // namespace

RADIDIDO_COMMAND(record, "record the screen with audio into a video file", RunRecord);

}  // namespace host
