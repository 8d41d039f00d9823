// End to end: the real `radidido record` (and `radidido repair`) program on the virtual desktop and
// on a private Xvfb, its files read back with ffprobe and ffmpeg.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Needs.h"
#include "Probe.h"
#include "ProgramText.h"
#include "StreamListener.h"
#include "XvfbServer.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A child process with its own environment and captured output.
class Program {
 public:
  // env: NAME=VALUE to set, NAME= alone to remove; closed: descriptors of
  // 0, 1 and 2 that the program starts without.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir,
          const std::vector<int>& closed = {})
      : m_out(dir + "/stdout.txt"), m_err(dir + "/stderr.txt") {
    // Emptied before the child runs, so a reader never sees an earlier run's words.
    std::ofstream(m_out, std::ios::trunc);
    std::ofstream(m_err, std::ios::trunc);
    const pid_t pid = fork();
    if (pid == 0) {
      for (const std::string& e : env) {
        const size_t eq = e.find('=');
        if (eq == e.size() - 1)
          unsetenv(e.substr(0, eq).c_str());
        else
          setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      // The test's folder is the program's current one: relative names land there.
      if (chdir(dir.c_str()) != 0) _exit(126);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      for (int fd : {in, out, err})
        if (fd > 2) close(fd);
      for (int fd : closed) close(fd);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    m_child = std::make_unique<testsupport::ChildProcess>(pid);
  }
  void Signal(int sig) { m_child->Signal(sig); }
  int Wait() { return m_child->Wait(); }
  pid_t Pid() const { return m_child->Pid(); }
  // Its exit status, or -1 when it had not ended within `seconds` (it is
  // killed then).
  int WaitWithin(double seconds) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
      siginfo_t info{};
      if (waitid(P_PID, m_child->Pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Signal(SIGKILL);
    Wait();
    return -1;
  }
  std::string Out() const { return ReadAll(m_out); }
  std::string Err() const { return ReadAll(m_err); }

 private:
  std::unique_ptr<testsupport::ChildProcess> m_child;
  std::string m_out, m_err;
};

using Stream = testsupport::ProbedStream;
using testsupport::PacketTimes;

// The file's streams by codec type ("video", "audio").
std::map<std::string, Stream> Probe(const std::string& path) { return testsupport::ProbeStreams(path); }

double Num(const Stream& s, const std::string& key) { return testsupport::ProbedNumber(s, key); }

// Largest gap between consecutive video packet times, seconds.
double LargestVideoGap(const std::string& path) {
  std::vector<double> times = PacketTimes(path, "v");
  std::sort(times.begin(), times.end());
  double gap = 0;
  for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return times.size() < 2 ? -1.0 : gap;
}

// The video's pictures against its own length at `fps`. The stream maker
// writes every slot at constant rate (a slot no picture reached repeats the
// one before), so a packet a slot, the last one held to the end. The built-in
// sink writes no packet where the machine could not capture on time (players
// hold the one before), so a loaded machine writes fewer; never more than one
// a slot.
void ExpectPictures(const Stream& video, int fps, bool bEverySlot = true) {
  const double n = Num(video, "nb_read_packets");
  const double slots = Num(video, "duration") * fps;
  ASSERT_GT(slots, 0) << "no duration";
  EXPECT_LE(n, slots + 2);
  EXPECT_GE(n, bEverySlot ? slots - 2 : slots / 2);
}

// Where a stream ends on the file's timeline, seconds.
double StreamEnd(const std::string& path, const char* stream) {
  std::istringstream in(Shell(std::string("ffprobe -v error -select_streams ") + stream +
                              " -show_entries stream=start_time,duration -of csv=p=0 '" + path + "' 2>/dev/null"));
  // With no output from ffprobe both keep -1 and the result is -2, which lies outside the ranges
  // the callers accept. The start is added because a stream need not begin at zero.
  double start = -1, duration = -1;
  char comma = 0;
  in >> start >> comma >> duration;
  return start + duration;
}

// The summary's account of the file: "recorded PATH: video V s, [audio A s, ]
// N frames, D dropped, SIZE".
struct Summary {
  bool bFound = false;
  double video = -1, audio = -1;
  long frames = -1, dropped = -1;
};
// Reads the summary from ": video " on, so the path in front of it does not matter. The form with
// audio is tried first; without audio that attempt stops after the video time, and the second form
// reads the line again from the same place.
Summary ParseSummary(const std::string& out) {
  Summary s;
  const size_t at = out.find(": video ");
  if (at == std::string::npos) return s;
  const char* p = out.c_str() + at;
  // %n is not counted in sscanf's result, hence 4 and 3 for the two forms. It is stored only when
  // the comma before it has matched, so a value above zero shows that the text was followed to
  // that point.
  int used = 0;
  if (std::sscanf(p, ": video %lf s, audio %lf s, %ld frames, %ld dropped,%n", &s.video, &s.audio, &s.frames,
                  &s.dropped, &used) == 4 ||
      std::sscanf(p, ": video %lf s, %ld frames, %ld dropped,%n", &s.video, &s.frames, &s.dropped, &used) == 3)
    s.bFound = used > 0;
  return s;
}

// The number the summary gives just before `words` ("12 slots repeat"), 0
// where no line says it.
long SummaryCount(const std::string& text, const std::string& words) {
  size_t at = text.find(" " + words);
  if (at == std::string::npos) return 0;
  size_t from = at;
  while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1]))) --from;
  return from == at ? -1 : std::atol(text.c_str() + from);
}

// The largest drop count any progress line showed ("  drop N  "), -1 without one.
long MostProgressDrops(const std::string& err) {
  long most = -1;
  for (size_t at = err.find("  drop "); at != std::string::npos; at = err.find("  drop ", at + 1))
    most = std::max(most, std::atol(err.c_str() + at + 7));
  return most;
}

// ffmpeg's complaints while decoding the whole file. The pictures keep the
// file's own time base: at the frame rate ffmpeg guesses for a file whose
// frames were dropped, two of them can share a tick, which its null output
// reports as a muxer error of its own.
std::string DecodeErrors(const std::string& path) {
  // Errors are the only output at this level and the decoded pictures are thrown away, so an empty
  // result means that the whole file was decoded without complaint.
  return Shell("ffmpeg -nostdin -v error -i '" + path + "' -enc_time_base -1 -f null - 2>&1");
}

// The time of the last video packet, seconds (defined with the stream maker's tests).
double LastVideoTime(const std::string& path);

// Writes a plain PCM file with a sine tone of 330 Hz. One second at 44100 Hz, two channels and 16
// bits is 44100 frames and 176400 data bytes.
void WriteWav(const std::string& path, int rate, int channels, int bits, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(rate * seconds);
  const uint32_t dataBytes = frames * channels * (bits / 8);
  std::ofstream out(path, std::ios::binary);
  // Numbers are written as they lie in memory, which matches the format on a little-endian
  // machine.
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 44 bytes of header less 8 gives the 36.
  u32(36 + dataBytes);
  out.write("WAVE", 4);
  out.write("fmt ", 4);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * bits / 8));
  u16(static_cast<uint16_t>(channels * bits / 8));
  u16(static_cast<uint16_t>(bits));
  out.write("data", 4);
  u32(dataBytes);
  for (uint32_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      // A quarter of full scale. WAV stores 16-bit samples signed but 8-bit samples unsigned
      // around 128, so the 8-bit values run from 97 to 159.
      const double v = std::sin(2 * M_PI * 330.0 * i / rate) * 0.25;
      if (bits == 16)
        u16(static_cast<uint16_t>(static_cast<int16_t>(v * 32767)));
      else
        out.put(static_cast<char>(128 + static_cast<int>(v * 127)));
    }
}

class RecordCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = (fs::temp_directory_path() / ("record_e2e_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    // A failed run keeps its folder, and process ids are reused, so an old one of the same name is
    // cleared away first.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // After a failure the recordings and captured output stay behind to be looked at.
    if (!HasFailure()) fs::remove_all(m_dir);
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // A file 600 characters deep whose folders exist.
  std::string LongPath() const {
    // Built from names of 100 characters because a file system limits the length of a single name;
    // the depth has to come from many folders.
    std::string dir = m_dir;
    while (dir.size() < 600) dir += "/" + std::string(100, 'd');
    fs::create_directories(dir);
    return dir + "/long.mp4";
  }

  // The virtual desktop, whatever the machine offers.
  // The built-in desktop, asked for as a user without a display must ask for it.
  std::vector<std::string> VirtualEnv() const {
    return {"DISPLAY=", "RADIDIDO_DISPLAY=virtual", "RADIDIDO_LOG_LEVEL="};
  }

  std::vector<std::string> Args(std::vector<std::string> rest) const {
    std::vector<std::string> args{RADIDIDO_PROGRAM_FILE, "record"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  // A choice refused before anything starts: exit 2, one line naming it,
  // nothing on standard output. Its standard error, for more checks.
  std::string ExpectRefused(const std::vector<std::string>& args, const std::string& message) const {
    std::vector<std::string> rest = args;
    rest.insert(rest.end(), {"--virtual-screen", "320x240x32", "--seconds", "1"});
    Program p(Args(rest), VirtualEnv(), m_dir);
    EXPECT_EQ(p.Wait(), 2) << message;
    const std::string err = p.Err();
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(p.Out(), "") << message;
    return err;
  }

  // Waits until the output exists: the recording has started and its
  // signal handlers are in place.
  static bool WaitForFile(const std::string& path) {
    // The limit turns a recorder that does not start into a failed assertion. The file alone is
    // looked for, so the path must not exist before the program runs.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits until the program's stderr holds `text`.
  static bool WaitForText(const Program& p, const std::string& text) {
    // Reads the whole captured file again each time, since the program goes on writing to it.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (p.Err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string m_dir;
};

TEST_F(RecordCommand, ThreeSecondsOfScreenAndTone) {
  // The host's stream maker (the default) and the module's own MP4 sink.
  for (const std::string sink : {"", "--builtin-mp4"}) {
    SCOPED_TRACE(sink);
    const std::string out = Path("three" + sink + ".mp4");
    std::vector<std::string> rest{out, "--seconds", "3", "--virtual-screen", "320x240x32"};
    if (!sink.empty()) rest.push_back(sink);
    Program p(Args(rest), VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    auto streams = Probe(out);
    ASSERT_EQ(streams.size(), 2u);
    const Stream& v = streams["video"];
    const Stream& a = streams["audio"];
    EXPECT_EQ(v.at("codec_name"), "h264");
    EXPECT_EQ(v.at("width"), "320");
    EXPECT_EQ(v.at("height"), "240");
    EXPECT_EQ(v.at("pix_fmt"), "yuv420p");
    EXPECT_NEAR(Num(v, "duration"), 3.0, 0.2);
    ExpectPictures(v, 25, sink.empty());
    EXPECT_EQ(a.at("codec_name"), "aac");
    EXPECT_NEAR(Num(a, "duration"), 3.0, 0.2);
    EXPECT_EQ(DecodeErrors(out), "");
    // The summary names the file and the frames the file holds.
    const std::string summary = p.Out();
    EXPECT_NE(summary.find("recorded " + fs::canonical(out).string() + ": "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" " + v.at("nb_read_packets") + " frames"), std::string::npos) << summary;
    // Both durations as the file has them, and the slots up to the video's end
    // that no picture filled.
    const Summary s = ParseSummary(summary);
    ASSERT_TRUE(s.bFound) << summary;
    EXPECT_NEAR(s.video, StreamEnd(out, "v"), 0.051) << summary;
    EXPECT_NEAR(s.audio, StreamEnd(out, "a"), 0.051) << summary;
    EXPECT_EQ(s.dropped, std::max(0L, std::lround(StreamEnd(out, "v") * 25) - std::lround(Num(v, "nb_read_packets"))))
        << summary;
    // Not a terminal: one plain progress line a second, with the slots missed so far.
    EXPECT_NE(p.Err().find("frames "), std::string::npos) << p.Err();
    EXPECT_NE(p.Err().find("  drop "), std::string::npos) << p.Err();
  }
}

TEST_F(RecordCommand, PausedSecondIsLeftOutWithoutAGap) {
  const std::string out = Path("paused.mp4");
  Program p(Args({out, "--seconds", "3", "--virtual-screen", "320x240x32"}), VirtualEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const Clock::time_point pausedAt = Clock::now();
  p.Signal(SIGUSR1);
  // Longer than the one second between progress lines, so one of them always
  // falls inside the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  p.Signal(SIGUSR1);
  const double paused = std::chrono::duration<double>(Clock::now() - pausedAt).count();
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(Num(streams["video"], "duration"), 3.0 - paused, 0.25);
  EXPECT_NEAR(Num(streams["audio"], "duration"), 3.0 - paused, 0.25);
  ExpectPictures(streams["video"], 25);
  // No gap across the pause: a hold where the machine was slow is far shorter.
  EXPECT_LT(LargestVideoGap(out), 0.5);
  EXPECT_NE(p.Err().find("paused"), std::string::npos) << p.Err();
}

// The first or the last processor this process may use: tests that load
// one processor keep to the first, so a test that loads another takes the last.
int OneOfOurCpus(bool bLast) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  int found = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      found = cpu;
      if (!bLast) break;
    }
  return found;
}
int FirstCpu() { return OneOfOurCpus(false); }

// --seconds is the recording's length, however long the encoder takes to set
// up (SVT-AV1 at 1920x1080: about half a second): with sound the recording is
// the sound pushed from the start, without it the recorder's own clock, which
// starts inside the start call; a capture that fell behind has its last
// picture held until the stop, and a stop that came late (the program's own
// loop starved of the processor) leaves out what came past --seconds.
TEST_F(RecordCommand, SecondsIsTheLengthWhateverTheSetUpTakes) {
  for (const std::string audio : {"tone", "none"}) {
    SCOPED_TRACE(audio);
    const std::string out = Path("slow_" + audio + ".mkv");
    // SVT-AV1 at 1920x1080 takes every processor it may use: one, so that
    // the tests beside it keep the others.
    std::vector<std::string> args = Args({out, "--seconds", "2", "--virtual-screen", "1920x1080x24", "--codec", "av1",
                                          "--preset", "12", "--audio", audio});
    args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(OneOfOurCpus(true))});
    Program p(args, VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_NEAR(testsupport::ProbedDuration(out), 2.0, 0.15);
    EXPECT_EQ(Probe(out).size(), audio == "none" ? 1u : 2u);
  }
}

// --delay counts down before anything starts; a stop during it writes nothing.
TEST_F(RecordCommand, DelayCountsDownFirstAndAStopDuringItWritesNothing) {
  const std::string out = Path("delayed.mp4");
  const Clock::time_point started = Clock::now();
  Program p(Args({out, "--delay", "1", "--seconds", "1", "--virtual-screen", "320x240x32"}), VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - started).count(), 2.0);
  EXPECT_NE(p.Err().find("radidido record: starting in 1 s\n"), std::string::npos) << p.Err();
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(Num(streams["audio"], "duration"), 1.0, 0.15);

  const std::string never = Path("never.mkv");
  Program q(Args({never, "--delay", "30", "--virtual-screen", "320x240x32"}), VirtualEnv(), m_dir);
  ASSERT_TRUE(WaitForText(q, "starting in 30 s"));
  const Clock::time_point stopped = Clock::now();
  q.Signal(SIGINT);
  EXPECT_EQ(q.Wait(), 1);
  // The stop ends the countdown, not its 30 s.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - stopped).count(), 10.0);
  EXPECT_NE(q.Err().find("stopped before the start; nothing was written"), std::string::npos) << q.Err();
  EXPECT_FALSE(fs::exists(never));
}

// No --seconds is given, so the signal alone ends the recording. It has to count as a normal end,
// with exit code 0 and both streams finished at about the same time.
TEST_F(RecordCommand, InterruptFinishesTheFile) {
  const std::string out = Path("interrupted.mp4");
  Program p(Args({out, "--virtual-screen", "320x240x16"}), VirtualEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  p.Signal(SIGINT);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(Num(streams["video"], "duration"), 1.5, 0.5);
  EXPECT_NEAR(Num(streams["audio"], "duration"), Num(streams["video"], "duration"), 0.2);
  EXPECT_EQ(DecodeErrors(out), "");
}

// A stop before the first picture: the error alone, no summary or codec line.
TEST_F(RecordCommand, AStopBeforeTheFirstPictureIsTheErrorAlone) {
  const std::string out = Path("early.mp4");
  // Every read of the screen after the start's first one fails: no picture ever reaches the file.
  std::vector<std::string> env = VirtualEnv();
  env.push_back("RADIDIDO_FAULTS=GetDIBits=8,-1,1");
  Program p(Args({out, "--virtual-screen", "320x240x32", "--audio", "none"}), env, m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Out(), "");
  EXPECT_EQ(p.Err(), "radidido record: nothing was recorded to " + out + ": no picture was captured\n");
  EXPECT_FALSE(fs::exists(out));
}

// Nothing names a display (ssh, cron): the built-in desktop only when asked for.
TEST_F(RecordCommand, WithoutADisplayTheVirtualDesktopIsRecordedOnlyWhenAskedFor) {
  const std::vector<std::string> none{"DISPLAY=", "WAYLAND_DISPLAY=", "RADIDIDO_DISPLAY=", "RADIDIDO_LOG_LEVEL="};
  struct Case {
    std::vector<std::string> args, env;
    int rc;
  } cases[] = {
      {{"-y", "--seconds", "1"}, {}, 2},
      {{"-y", "--seconds", "1", "--audio", "none"}, {}, 2},
      {{"-y", "--seconds", "1", "--display", "virtual"}, {}, 0},
      {{"-y", "--seconds", "1", "--display", "auto"}, {}, 0},
      {{"-y", "--seconds", "1"}, {"RADIDIDO_DISPLAY=virtual"}, 0},
      {{"-y", "--seconds", "1", "--virtual-screen", "160x120x32"}, {}, 0},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += " " + a;
    for (const std::string& e : c.env) trace += " " + e;
    SCOPED_TRACE(trace);
    const std::string out = Path("nodisplay.mp4");
    fs::remove(out);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), out);
    std::vector<std::string> env = none;
    env.insert(env.end(), c.env.begin(), c.env.end());
    Program p(Args(args), env, m_dir);
    EXPECT_EQ(p.Wait(), c.rc) << p.Err();
    if (c.rc == 2) {
      EXPECT_EQ(p.Err(), "radidido record: no display: $DISPLAY and $WAYLAND_DISPLAY are unset; use --display "
                         "virtual for the built-in test desktop\n");
      EXPECT_EQ(p.Out(), "");
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(Probe(out).count("video"), 1u);
    }
  }
}

// record --help: the options under headings, from what to record to diagnostics.
TEST_F(RecordCommand, HelpGroupsTheOptions) {
  Program p({RADIDIDO_PROGRAM_FILE, "record", "--help"}, VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0);
  const std::string help = p.Out();
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"what to record:", {"--region", "--window", "--window-name", "--select-window", "--select-region", "--monitor",
                           "--app-window", "--fps", "--seconds"}},
      {"sound:", {"--audio", "--audio-rate", "--list-audio"}},
      {"encoding:", {"--codec", "--crf", "--audio-codec", "--vfr", "--builtin-mp4"}},
      {"output:", {"--overwrite", "--format"}},
      {"display:", {"--display", "--virtual-screen", "--portal-window", "--mirror-driver"}},
      {"diagnostics", {"--log", "--log-level"}},
  };
  size_t previous = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& [heading, options] = groups[g];
    const size_t at = help.find("\n" + heading);
    ASSERT_NE(at, std::string::npos) << heading << "\n" << help;
    EXPECT_GT(at, previous) << heading << " out of order";
    const size_t end = g + 1 < groups.size() ? help.find("\n" + groups[g + 1].first) : help.size();
    for (const std::string& option : options) {
      const size_t row = help.find(option + " ", at);
      EXPECT_TRUE(row != std::string::npos && row < end) << option << " is not under " << heading;
    }
    previous = at;
  }
  // Every option stands under a heading: none before the first but --help.
  const std::string before = help.substr(0, help.find("\nwhat to record:"));
  EXPECT_EQ(before.find("  --region"), std::string::npos);
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1) << before;  // the usage line, then --help
}

// The same for SIGTERM, here with Matroska and no audio, so the file holds a single stream. The
// summary has to name the default encoder and quality.
TEST_F(RecordCommand, TerminateFinishesTheFileToo) {
  const std::string out = Path("terminated.mkv");
  Program p(Args({out, "--virtual-screen", "320x240x24", "--audio", "none"}), VirtualEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams["video"]["codec_name"], "h264");
  EXPECT_EQ(DecodeErrors(out), "");
  EXPECT_NE(p.Out().find(" frames, "), std::string::npos) << p.Out();
  EXPECT_NE(p.Out().find("h264 (libx264) crf 23"), std::string::npos) << p.Out();
}

TEST_F(RecordCommand, RegionAndFollowedWindow) {
  struct Case {
    std::vector<std::string> what;
    const char* width;
    const char* height;
  } cases[] = {
      {{"--region", "8,8,160,120"}, "160", "120"},
      {{"--region", "200,100,100,100"}, "100", "100"},  // exact: not cut to a multiple of 8
      {{"--window", "0x00020002"}, "120", "74"},        // the editor window, 120 x 75: cut to even
      {{"--app-window", "0x00020004"}, "320", "240"},
  };
  const std::string list = Shell(std::string("env -u DISPLAY ") + RADIDIDO_PROGRAM_FILE +
                               " record --list-windows --virtual-screen 320x240x32");
  ASSERT_NE(list.find("0x00020002"), std::string::npos) << list;
  int i = 0;
  for (const Case& c : cases) {
    const std::string out = Path("what" + std::to_string(i++) + ".mp4");
    std::vector<std::string> rest{out, "--seconds", "1", "--virtual-screen", "320x240x32", "--audio", "none"};
    rest.insert(rest.end(), c.what.begin(), c.what.end());
    Program p(Args(rest), VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << c.what[1] << ": " << p.Err();
    auto streams = Probe(out);
    ASSERT_EQ(streams.size(), 1u) << c.what[1];
    EXPECT_EQ(streams["video"]["width"], c.width) << c.what[1];
    EXPECT_EQ(streams["video"]["height"], c.height) << c.what[1];
    SCOPED_TRACE(c.what[1]);
    ExpectPictures(streams["video"], 25);
  }
}

TEST_F(RecordCommand, WavFileAudio) {
  const std::string wav = Path("in.wav");
  WriteWav(wav, 44100, 2, 16, 1.0);  // shorter than the recording: silence after it
  const std::string out = Path("wav.mp4");
  Program p(Args({out, "--seconds", "2", "--virtual-screen", "320x240x32", "--audio", wav, "--fps", "10"}),
            VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams["audio"]["channels"], "2");
  EXPECT_EQ(streams["audio"]["sample_rate"], "44100");
  EXPECT_NEAR(Num(streams["audio"], "duration"), 2.0, 0.2);
  ExpectPictures(streams["video"], 10);
}

TEST_F(RecordCommand, MistakesGetOneLineAndLeaveNoFile) {
  const std::string wav8 = Path("eight.wav");
  WriteWav(wav8, 8000, 1, 8, 0.2);
  const std::string kept = Path("kept.mp4");
  {
    std::ofstream(kept) << "an older file";
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int rc;
    std::string message;
    std::string output;
  } cases[] = {
      {{"/nonexistent_dir_for_radidido/out.mp4"}, {}, 1, "cannot write '/nonexistent_dir_for_radidido/out.mp4'",
       "/nonexistent_dir_for_radidido/out.mp4"},
      {{Path("a.mp4"), "--window", "0x7777777"}, {}, 1, "there is no window 0x7777777", Path("a.mp4")},
      {{Path("b.mp4"), "--region", "10,10,0,5"}, {}, 2, "bad --region '10,10,0,5'", Path("b.mp4")},
      {{Path("c.mp4"), "--region", "10,10,5"}, {}, 2, "bad --region '10,10,5'", Path("c.mp4")},
      {{Path("d.mp4"), "--region", "400,10,50,50"}, {}, 1, "lies outside the 320x240 screen", Path("d.mp4")},
      {{Path("d2.mp4"), "--region", "300,200,40,80"}, {}, 1, "the region 300,200,40,80 reaches past the 320x240 screen",
       Path("d2.mp4")},
      {{Path("e.mp4"), "--audio", wav8}, {}, 1, "is not 16-bit PCM", Path("e.mp4")},
      {{Path("f.mp4"), "--audio", Path("missing.wav")}, {}, 1, "cannot open '" + Path("missing.wav") + "'",
       Path("f.mp4")},
      // A word that is no keyword and no file: the keywords, not "no such file".
      {{Path("f.mp4"), "--audio", "mics"}, {}, 2,
       "--audio 'mics' is no file; use none, tone, mic, desktop, mic+desktop, pulse:NAME or a WAV file", Path("f.mp4")},
      {{Path("g.mp4"), "--fps", "121"}, {}, 2, "bad --fps '121'", Path("g.mp4")},
      {{Path("g.mp4"), "--cursor", "maybe"}, {}, 2, "bad --cursor 'maybe' (on or off)", Path("g.mp4")},
      {{Path("g.mp4"), "--region", "300,10,50,50"}, {}, 1, "reaches past the 320x240 screen (at most 20x230 from 300,10)",
       Path("g.mp4")},
      // The mirror driver is read through today's start record.
      {{Path("g.mp4"), "--display", "virtual", "--mirror-driver", "--fps", "30"}, {}, 1,
       "--mirror-driver records at most 25 frames per second", Path("g.mp4")},
      // Numbers are decimal and whole: no octal, hex, exponent or trailing text.
      {{Path("g.mp4"), "--fps", "010"}, {}, 2, "bad --fps '010'", Path("g.mp4")},
      {{Path("g.mp4"), "--seconds", "0x10"}, {}, 2, "bad --seconds '0x10'", Path("g.mp4")},
      {{Path("g.mp4"), "--seconds", "1e1"}, {}, 2, "bad --seconds '1e1'", Path("g.mp4")},
      {{Path("g.mp4"), "--seconds", " 1"}, {}, 2, "bad --seconds ' 1'", Path("g.mp4")},
      {{Path("g.mp4"), "--seconds", "1."}, {}, 2, "bad --seconds '1.'", Path("g.mp4")},
      // Every option reads its numbers the same way: no leading zero, sign or space.
      {{Path("g.mp4"), "--crf", "023"}, {}, 2, "bad --crf '023'", Path("g.mp4")},
      {{Path("g.mp4"), "--crf", "+20"}, {}, 2, "bad --crf '+20'", Path("g.mp4")},
      {{Path("g.mp4"), "--crf", " 20"}, {}, 2, "bad --crf ' 20'", Path("g.mp4")},
      {{Path("g.mp4"), "--bitrate", "0x1p20"}, {}, 2, "bad --bitrate '0x1p20'", Path("g.mp4")},
      {{Path("g.mp4"), "--scale", "0640x480"}, {}, 2, "bad --scale '0640x480'", Path("g.mp4")},
      {{Path("g.mp4"), "--region", "010,10,100,100"}, {}, 2, "bad --region '010,10,100,100'", Path("g.mp4")},
      {{Path("g.mp4"), "--region", "10,10,100,100,junk"}, {}, 2, "bad --region '10,10,100,100,junk'", Path("g.mp4")},
      {{Path("g.mp4"), "--region", "10,10,100,100,"}, {}, 2, "bad --region '10,10,100,100,'", Path("g.mp4")},
      {{Path("g.mp4"), "--virtual-screen", "4294967616x240x32"}, {}, 1, "bad --virtual-screen '4294967616x240x32'",
       Path("g.mp4")},
      {{Path("h.mp4"), "--display", "x11"}, {}, 1, "cannot reach the X server", Path("h.mp4")},
      {{Path("i.mp4"), "--window", "5", "--region", "1,1,20,20"}, {}, 2, "at most one of", Path("i.mp4")},
      {{kept, "--window", "0x7777777"}, {}, 1, "there is no window", ""},
      // Writable, but longer than the MP4 sink takes.
      {{LongPath(), "--builtin-mp4"}, {}, 1, "the recording did not start (E_POINTER (0x80004003)): the name is too long for the built-in MP4 sink", LongPath()},
      {{m_dir}, {}, 1, "it is a directory", ""},
      // The module takes the name as UTF-16: any other would be written elsewhere.
      {{Path("bad\xff.mp4")}, {}, 1, "the name is not UTF-8", Path("bad\xff.mp4")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rest = c.args;
    if (std::find(rest.begin(), rest.end(), "--display") == rest.end() &&
        std::find(rest.begin(), rest.end(), "--virtual-screen") == rest.end()) {
      rest.push_back("--virtual-screen");
      rest.push_back("320x240x32");
    }
    std::vector<std::string> env = VirtualEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    Program p(Args(rest), env, m_dir);
    EXPECT_EQ(p.Wait(), c.rc) << c.message;
    const std::string err = p.Err();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("radidido record: ", 0), 0u) << err;
    if (!c.output.empty()) {
      EXPECT_FALSE(fs::exists(c.output)) << c.output;
    }
  }
  EXPECT_EQ(ReadAll(kept), "an older file");
}

TEST_F(RecordCommand, OutputsThatAreNoRegularFilesOrBeingRecordedAreRefused) {
  const std::string fifo = Path("fifo.mp4"), link = Path("link.mp4"), target = Path("target.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(target) << "the link's target";
  fs::create_symlink(target, link);
  // A second recording to the file a first one is writing.
  const std::string busy = Path("busy.mp4");
  // The programs below write their stdout.txt and stderr.txt into the test's folder. The first one
  // runs at the same time and would have its captured text overwritten there.
  fs::create_directory(Path("first"));  // its own output files
  Program first(Args({busy, "--seconds", "2", "--virtual-screen", "320x240x32", "--audio", "none"}), VirtualEnv(),
                Path("first"));
  // The busy row depends on the first recording having its file open and still running, so its two
  // seconds have to outlast the three refusals before that row.
  ASSERT_TRUE(WaitForFile(busy));
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {fifo, "it is a FIFO"},  // used to hang in the sink's open
      {link, "it is a symbolic link"},
      {"/dev/null", "it is a device"},
      {busy, "another recording is writing it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // --format: a name without an extension names no container, which is refused first.
    Program p(Args({c.path, "--format", "mp4", "--seconds", "1", "--virtual-screen", "320x240x32"}), VirtualEnv(), m_dir);
    EXPECT_EQ(p.Wait(), 1);
    // The whole of stderr is compared, so a second line or a progress line fails the row as well.
    EXPECT_EQ(p.Err(), "radidido record: cannot write '" + c.path + "': " + c.why + "\n");
  }
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  // The refused attempt must leave the recording in progress unharmed, so the first file is
  // checked after its program has ended.
  EXPECT_EQ(Probe(busy).count("video"), 1u);
  EXPECT_EQ(DecodeErrors(busy), "");
  struct stat st {};
  // lstat() looks at the path itself. Together with the checks below it shows that the refused
  // outputs were neither replaced by a file nor written through.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(target), "the link's target");
}

TEST_F(RecordCommand, DiagnosticsGoWhereAsked) {
  const std::string out = Path("logged.mp4");
  const std::string log = Path("module.log");
  Program p(Args({out, "--seconds", "1", "--virtual-screen", "320x240x32", "--log", log, "--log-level", "2"}),
            VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("RADidido WRecordFile\\ScreenRecorder:"), std::string::npos) << text;
  EXPECT_NE(text.find("Succeed to start screen recorder,video width = 320,height = 240,framerate = 25"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Stopped stream maker."), std::string::npos) << text;
  EXPECT_EQ(p.Err().find("Starting screen recorder"), std::string::npos) << p.Err();

  // Level 3 keeps every module message back.
  const std::string quiet = Path("quiet.log");
  Program q(Args({Path("quiet.mp4"), "--seconds", "1", "--virtual-screen", "320x240x32", "--log", quiet,
                  "--log-level", "3"}),
            VirtualEnv(), m_dir);
  ASSERT_EQ(q.Wait(), 0) << q.Err();
  EXPECT_EQ(ReadAll(quiet).find("ScreenRecorder"), std::string::npos);

  // A failed start names its cause in words; the module's own text is in the log.
  const std::string failed = Path("failed.log");
  Program f(Args({LongPath(), "--builtin-mp4", "--virtual-screen", "320x240x32", "--log", failed}), VirtualEnv(),
            m_dir);
  ASSERT_EQ(f.Wait(), 1) << f.Err();
  EXPECT_NE(f.Err().find("the name is too long for the built-in MP4 sink"), std::string::npos) << f.Err();
  EXPECT_EQ(f.Err().find("CMp4Record"), std::string::npos) << f.Err();
  EXPECT_NE(ReadAll(failed).find("CMp4Record::SetOutputFileName,ConvertUnicodeToUtf8 failed"), std::string::npos)
      << ReadAll(failed);
}

TEST_F(RecordCommand, KeysAndProgressOnATerminal) {
  const std::string out = Path("keys.mp4");
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("DISPLAY");
    unsetenv("RADIDIDO_DISPLAY");
    execl(RADIDIDO_PROGRAM_FILE, RADIDIDO_PROGRAM_FILE, "record", out.c_str(), "--virtual-screen", "320x240x32",
          nullptr);
    _exit(127);
  }
  std::string screen;
  auto pump = [&](int ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      struct pollfd fd {master, POLLIN, 0};
      if (poll(&fd, 1, 10) > 0) {
        char buf[512];
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0) screen.append(buf, static_cast<size_t>(n));
      }
    }
  };
  ASSERT_TRUE(WaitForFile(out));
  pump(1200);
  ASSERT_EQ(write(master, "p", 1), 1);  // pause
  pump(1500);
  ASSERT_EQ(write(master, "p", 1), 1);  // resume
  pump(1200);
  ASSERT_EQ(write(master, "q", 1), 1);  // stop
  int status = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < end) pump(50);
  pump(100);
  close(master);
  ASSERT_TRUE(WIFEXITED(status)) << screen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  // One line, rewritten in place, that says when the recording is paused.
  EXPECT_NE(screen.find("\r"), std::string::npos) << screen;
  EXPECT_NE(screen.find("paused"), std::string::npos) << screen;
  EXPECT_NE(screen.find("recorded "), std::string::npos) << screen;
  // The keys are told once, at the start.
  const size_t keys = screen.find("p pause, q stop");
  EXPECT_NE(keys, std::string::npos) << screen;
  EXPECT_EQ(screen.find("p pause, q stop", keys + 1), std::string::npos) << screen;
  // Its clock counts the recorded seconds one by one; paused, it stands.
  std::vector<std::pair<int, bool>> clock;  // seconds, paused
  for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
    int minutes = 0, seconds = 0;
    // A digit right after the return: sscanf would skip the "\r\n" a terminal ends other lines with.
    if (!std::isdigit(static_cast<unsigned char>(screen[at + 1])) ||
        std::sscanf(screen.c_str() + at + 1, "%2d:%2d  frames", &minutes, &seconds) != 2)
      continue;
    const size_t end = screen.find_first_of("\r\n", at + 1);
    clock.emplace_back(minutes * 60 + seconds, screen.substr(at, end - at).find("paused") != std::string::npos);
  }
  ASSERT_GE(clock.size(), 3u) << screen;
  int last = 0;
  for (size_t i = 0; i < clock.size(); ++i) {
    EXPECT_EQ(clock[i].first, clock[i].second ? last : last + 1) << "line " << i << "\n" << screen;
    last = clock[i].first;
  }
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(Num(streams["video"], "duration"), 2.4, 0.4);
  EXPECT_NEAR(Num(streams["audio"], "duration"), Num(streams["video"], "duration"), 0.2);
  EXPECT_EQ(DecodeErrors(out), "");
}

// Processes that spin on one processor until they are destroyed.
class BusyLoops {
 public:
  // Each child ties itself to the given processor and then counts for ever, so it competes there
  // with whatever else is bound to that processor.
  BusyLoops(int cpu, int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof(set), &set);
        // volatile obliges the compiler to carry out each step, so the loop really uses the
        // processor.
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      // A failed fork() returns -1, and kill(-1) would reach every process the user may signal, so
      // such a result must not enter the list.
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~BusyLoops() {
    // Signals the children before waiting for them, so none goes on spinning while another is
    // reaped. The wait leaves no zombies behind.
    for (pid_t pid : m_pids) kill(pid, SIGKILL);
    for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> m_pids;
};

// The first processor this process may run on.
TEST_F(RecordCommand, VideoKeepsToTheAudioWhenTheMachineIsBusy) {
  // The recorder and two busy loops share one processor: far fewer pictures
  // than 25 a second get captured, and those that do keep their times.
  const std::string out = Path("busy.mp4");
  const std::string cpu = std::to_string(FirstCpu());
  BusyLoops busy(FirstCpu(), 2);
  Program p({"/usr/bin/taskset", "-c", cpu, RADIDIDO_PROGRAM_FILE, "record", out, "--seconds", "3",
             "--virtual-screen", "1280x720x32", "--audio", "tone"},
            VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  // Where the last picture ends as played: with holes and B-frames the
  // track's own duration (decode order) can fall a slot or two short of it.
  const double video = testsupport::PacketsEnd(out, "v");
  const double audio = StreamEnd(out, "a");
  EXPECT_NEAR(audio, 3.0, 0.25);
  EXPECT_NEAR(video, audio, 0.25);
  EXPECT_EQ(DecodeErrors(out), "");
  // The summary tells how many slots went without a picture of their own,
  // exactly as the file has them, and past a few percent of slots that
  // repeat the picture before them (the capture or the encoder behind)
  // what to do about it.
  const Summary s = ParseSummary(p.Out());
  ASSERT_TRUE(s.bFound) << p.Out();
  const long slots = std::lround(video * 25);
  EXPECT_EQ(s.dropped, std::max(0L, slots - std::lround(Num(Probe(out)["video"], "nb_read_packets")))) << p.Out();
  const long behind = SummaryCount(p.Out(), "slots repeat the picture before them") +
                      SummaryCount(p.Out(), "pictures dropped at the encoder's input");
  const bool bWarned = p.Err().find(" repeat the picture before them: the ") != std::string::npos;
  EXPECT_EQ(bWarned, behind * 20 > slots) << p.Out() << p.Err();
  EXPECT_LE(MostProgressDrops(p.Err()), s.dropped) << p.Err();
}

// Without --preset each codec gets defaults that keep up in real time, and
// threads within the CPUs the process may use (here one): x264 and x265 write
// the settings they got into the stream, libvpx and SVT-AV1 are named in the
// summary.
TEST_F(RecordCommand, EachCodecGetsItsRealTimeDefaults) {
  const struct {
    const char* codec;
    const char* file;
    const char* preset;                  // as the summary names it
    std::vector<std::string> settings;   // in the encoder's own words in the stream
  } cases[] = {
      {"h264", "d.mp4", "preset medium", {" subme=7 ", " rc_lookahead=12 ", " crf=23.0 "}},
      {"h265", "d.mp4", "preset ultrafast", {" numa-pools=1 ", " ctu=32 ", " subme=0 ", " rc-lookahead=12 "}},
      {"vp9", "d.webm", "preset realtime", {}},
      {"av1", "d.mkv", "preset 10", {}},
  };
  const std::string cpu = std::to_string(FirstCpu());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string out = Path(std::string(c.codec) + "_" + c.file);
    Program p({"/usr/bin/taskset", "-c", cpu, RADIDIDO_PROGRAM_FILE, "record", out, "--seconds", "1", "--codec",
               c.codec, "--virtual-screen", "320x240x32", "--audio", "none"},
              VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_NE(p.Out().find(std::string(c.codec) + " ("), std::string::npos) << p.Out();
    EXPECT_NE(p.Out().find(c.preset), std::string::npos) << p.Out();
    const std::string written = Shell("grep -a -o 'options: .*' '" + out + "' | head -c 4000");
    for (const std::string& setting : c.settings) EXPECT_NE(written.find(setting), std::string::npos) << setting;
    EXPECT_EQ(DecodeErrors(out), "");
  }
}

// ---------------------------------------------------------------------------
// Faults on the recording path (the layer's RADIDIDO_FAULTS): every one ends
// in a clear failure that leaves no file, or in a file that plays.

struct FaultCase {
  // The text goes unchanged into RADIDIDO_FAULTS. It also labels the row when a check fails.
  const char* faults;
  bool bFails;          // the recording cannot be made at all
  // Compared only when bFails is set, so the rows that expect a playable file leave it empty.
  const char* message;  // in the one line of a failure
};

// What every faulted recording must come to, whichever way it goes.
void ExpectFailedCleanlyOrPlayable(const FaultCase& c, int rc, const std::string& err, const std::string& out) {
  SCOPED_TRACE(c.faults);
  ASSERT_LT(rc, 128) << "died of a signal: " << err;
  if (c.bFails) {
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The cause in the user's words; the module's own text only with --log.
    EXPECT_EQ(err.find("Error ="), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(out));
    return;
  }
  ASSERT_EQ(rc, 0) << err;
  auto streams = Probe(out);
  ASSERT_EQ(streams.count("video"), 1u) << "exit 0 with no picture in the file";
  EXPECT_GT(Num(streams["video"], "nb_read_packets"), 0);
  EXPECT_EQ(DecodeErrors(out), "");
}

// A stop signal ends the program even when the layer's waits never return
// (here: the capture thread's start handshake, whose event signal fails).
TEST_F(RecordCommand, AStopSignalEndsARecordingWhoseWaitsHang) {
  const std::string out = Path("hung.mkv");
  std::vector<std::string> env = VirtualEnv();
  env.push_back("RADIDIDO_FAULTS=SetEvent=8,-1");
  Program p(Args({out, "--seconds", "60", "--virtual-screen", "160x120x32"}), env, m_dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  p.Signal(SIGTERM);
  const int rc = p.WaitWithin(12);
  ASSERT_NE(rc, -1) << "still running 12 s after SIGTERM";
  EXPECT_EQ(rc, 1);
  EXPECT_NE(p.Err().find("radidido record: the recording did not stop within 5 s of the signal"), std::string::npos)
      << p.Err();
  // Nothing had been written: no empty file stays to block the next run.
  EXPECT_FALSE(fs::exists(out));
}

// A recording that goes wrong on its way is a failure, whatever the
// container: a capture that keeps failing ends it (what was written stays
// finished), a recording with no picture leaves no file, and a file whose
// folder went away is not reported as recorded.
TEST_F(RecordCommand, FailuresOnTheWayAreFailuresInEveryContainer) {
  struct Case {
    const char* faults;
    const char* file;
    std::vector<std::string> args;
    const char* message;
    bool bFileStays;
  } cases[] = {
      // Every screen read fails after the first 10 frames.
      {"GetDIBits=8,-1,10", "reads.mkv", {}, "radidido record: the screen could not be read for over a second", true},
      {"GetDIBits=8,-1,10", "reads.mp4", {}, "radidido record: the screen could not be read for over a second", true},
      {"GetDIBits=8,-1,10", "builtin.mp4", {"--builtin-mp4"}, "the screen could not be read for over a second", true},
      // The capture thread's wait fails at once: not one picture.
      {"WaitForSingleObject=6,-1,3", "none.webm", {"--preset", "realtime"}, "nothing was recorded to ", false},
      {"WaitForSingleObject=6,-1,3", "none.mkv", {}, "nothing was recorded to ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = Path(c.file);
    std::vector<std::string> env = VirtualEnv();
    env.push_back(std::string("RADIDIDO_FAULTS=") + c.faults);
    std::vector<std::string> rest{out, "--seconds", "6", "--virtual-screen", "160x120x32"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), env, m_dir);
    ASSERT_EQ(p.WaitWithin(30), 1) << p.Err();
    EXPECT_NE(p.Err().find(c.message), std::string::npos) << p.Err();
    EXPECT_EQ(fs::exists(out), c.bFileStays);
    if (!c.bFileStays) continue;
    // Finished, and short of the six seconds asked for.
    EXPECT_EQ(DecodeErrors(out), "");
    EXPECT_GT(LastVideoTime(out), 0.2);
    EXPECT_LT(LastVideoTime(out), 4.0);
  }
  // The output's folder removed while recording.
  const std::string folder = Path("gone"), out = folder + "/x.mkv";
  fs::create_directory(folder);
  Program p(Args({out, "--seconds", "3", "--virtual-screen", "160x120x32"}), VirtualEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::remove_all(folder);
  ASSERT_EQ(p.WaitWithin(30), 1) << p.Err();
  EXPECT_NE(p.Err().find("radidido record: cannot write '" + out + "': it is no longer there"), std::string::npos)
      << p.Err();
  EXPECT_EQ(p.Out().find("recorded"), std::string::npos) << p.Out();
}

class FaultSweep : public RecordCommand {
 protected:
  void Run(const FaultCase& c, const std::vector<std::string>& env) {
    const std::string out = Path("faulted.mp4");
    std::vector<std::string> e = env;
    e.push_back(std::string("RADIDIDO_FAULTS=") + c.faults);
    Program p(Args({out, "--seconds", "1", "--audio", "none"}), e, m_dir);
    const int rc = p.Wait();
    ExpectFailedCleanlyOrPlayable(c, rc, p.Err(), out);
    // The next fault writes to the same name, and an existing output would be refused.
    fs::remove(out);
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      const std::string name = entry.path().filename().string();
      // With the output gone, only the two captured streams may be left. This catches temporary
      // files that an aborted start forgot.
      EXPECT_TRUE(name == "stdout.txt" || name == "stderr.txt") << "left behind: " << name;
    }
  }
};

// error 8 is ERROR_NOT_ENOUGH_MEMORY, 5 ERROR_ACCESS_DENIED.
constexpr FaultCase kFaults[] = {
    {"GetDIBits=8,-1", true, "the screen could not be read (not enough memory)"},  // every screen read
    {"GetDIBits=8,3,5", false, ""},                                 // three frames lost on the way
    {"BitBlt=5,-1", true, "nothing was recorded to"},  // the screen cannot be read at all: no picture, or the capture watch ends it first
    {"BitBlt=5,3,5", false, ""},
    {"_beginthreadex=8", true, "the capture thread could not start (not enough memory)"},
    {"CreateCompatibleBitmap=8", true, "a copy of the screen could not be made (not enough memory)"},  // allocation
    {"CreateDCW=8", true, "the screen could not be opened (not enough memory)"},
    // Every event signal after the capture thread's start fails: the stop
    // still reaches the capture thread.
    {"SetEvent=8,-1,1", false, ""},
    // Entries that do not parse set no fault at all.
    {"GetDIBits=8,-1,0,9", false, ""},
    {"GetDIBits=08,-1", false, ""},
    {"GetDIBits=8,0x10", false, ""},
};

TEST_F(FaultSweep, EveryFaultFailsCleanlyOrLeavesAPlayableFile) {
  std::vector<std::string> env = VirtualEnv();
  // Run() has a fixed list of arguments, so the size of the virtual screen is handed over through
  // the environment.
  env.push_back("RADIDIDO_VIRTUAL_SCREEN=320x240x32");
  for (const FaultCase& c : kFaults) Run(c, env);
}

// ---------------------------------------------------------------------------
// A real X server

class XvfbRecord : public RecordCommand {
 protected:
  void SetUp() override {
    RecordCommand::SetUp();
    // ServerConfig() is virtual, so a derived fixture changes the server's size without repeating
    // this set-up.
    ASSERT_TRUE(m_xvfb.Start(ServerConfig())) << m_xvfb.Error();
  }
  void TearDown() override {
    // The server goes first; the folder is removed once nothing uses the display any more.
    m_xvfb.Stop();
    RecordCommand::TearDown();
  }
  virtual x11test::CXvfb::Config ServerConfig() const { return {}; }
  std::vector<std::string> XEnv() const {
    // Names the test's private server, and removes the program's own display setting so that it
    // cannot override that name.
    return {"DISPLAY=" + m_xvfb.Name(), "RADIDIDO_DISPLAY=", "RADIDIDO_LOG_LEVEL="};
  }

  x11test::CXvfb m_xvfb;
};

TEST_F(XvfbRecord, DefaultsToTheXServerWithoutAudio) {
  const std::string out = Path("x11.mp4");
  Program p(Args({out, "--seconds", "3"}), XEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams["video"]["codec_name"], "h264");
  EXPECT_EQ(streams["video"]["width"], "640");
  EXPECT_EQ(streams["video"]["height"], "480");
  EXPECT_NEAR(Num(streams["video"], "duration"), 3.0, 0.2);
  ExpectPictures(streams["video"], 25);
}

// Started without some of its standard descriptors: the display's socket and
// the output never take their numbers, and a closed standard output is no
// place for a recording.
TEST_F(XvfbRecord, ClosedStandardDescriptorsAreNeitherTheDisplayNorTheFile) {
  struct Case {
    std::vector<int> closed;
    const char* output;
  } cases[] = {{{2}, "x.mkv"}, {{0, 1, 2}, "all.mp4"}, {{1}, "-"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string out = c.output == std::string("-") ? "-" : Path(c.output);
    Program p(Args({out, "--seconds", "2", "--fps", "10"}), XEnv(), m_dir, c.closed);
    const int rc = p.WaitWithin(30);
    ASSERT_NE(rc, -1) << "hung";
    if (out == "-") {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(p.Err(), "radidido record: cannot write to standard output: it is closed\n");
      continue;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_NEAR(LastVideoTime(out), 1.9, 0.3);
    EXPECT_EQ(DecodeErrors(out), "");
  }
}

// Audio has to be asked for here. One of the three seconds is spent paused, which leaves two in
// both streams and no hole in the video where the pause was.
TEST_F(XvfbRecord, ToneAndPauseOnTheXServer) {
  const std::string out = Path("x11tone.mp4");
  Program p(Args({out, "--seconds", "3", "--audio", "tone", "--display", "x11"}), XEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  p.Signal(SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  p.Signal(SIGUSR1);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(Num(streams["video"], "duration"), 2.0, 0.25);
  EXPECT_NEAR(Num(streams["audio"], "duration"), 2.0, 0.25);
  EXPECT_LT(LargestVideoGap(out), 0.5);
  EXPECT_EQ(DecodeErrors(out), "");
}

TEST_F(XvfbRecord, FaultsOnTheXServerFailCleanlyOrLeaveAPlayableFile) {
  // Picks the two BitBlt rows by their place in kFaults, one where every call fails and one with a
  // passing fault, so the order of that table matters here.
  for (const FaultCase& c : {kFaults[2], kFaults[3]}) {
    SCOPED_TRACE(c.faults);
    const std::string out = Path("faulted.mp4");
    std::vector<std::string> env = XEnv();
    env.push_back(std::string("RADIDIDO_FAULTS=") + c.faults);
    Program p(Args({out, "--seconds", "1"}), env, m_dir);
    const int rc = p.Wait();
    ExpectFailedCleanlyOrPlayable(c, rc, p.Err(), out);
    fs::remove(out);
  }
}

// The RGB pixels of the last picture of a recording, read back by ffmpeg.
struct Picture {
  // Set by the caller, not read from the file. A wrong size would shift the rows and make Is()
  // look at other pixels.
  int width = 0, height = 0;
  std::string rgb;
  // Close to a colour: the encoder is lossy.
  bool Is(int x, int y, uint32_t colour) const {
    // Three bytes a pixel, row after row: (100, 100) in a picture 640 wide starts at byte (100 *
    // 640 + 100) * 3 = 192300.
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    // Without this pixel the answer is false, so a picture that could not be read fails the checks
    // and is not read past its end.
    if (i + 2 >= rgb.size()) return false;
    const int want[3] = {int(colour >> 16 & 0xFF), int(colour >> 8 & 0xFF), int(colour & 0xFF)};
    for (int k = 0; k < 3; ++k)
      if (std::abs(int(static_cast<unsigned char>(rgb[i + size_t(k)])) - want[k]) > 24) return false;
    return true;
  }
};

Picture LastPicture(const std::string& path, int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  // Starts 0.3 s before the end, which may still cover several pictures. They come out one after
  // the other as raw bytes.
  p.rgb = Shell("ffmpeg -nostdin -v error -sseof -0.3 -i '" + path + "' -update 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  // Keeps the last picture's bytes, 921600 for 640x480. A shorter result is left as it is, and the
  // tests check the size before looking at pixels.
  if (p.rgb.size() > size_t(width) * size_t(height) * 3)
    p.rgb = p.rgb.substr(p.rgb.size() - size_t(width) * size_t(height) * 3);
  return p;
}

constexpr uint32_t kMaskColour = 0x3A6EA5;  // red 58, green 110, blue 165

// Records a screen that changes once. The file has to hold fewer than 25 pictures, a quarter of
// the 100 slots in 4 s, and yet last the full time with the change where it happened.
TEST_F(XvfbRecord, VfrOfAStillScreenHoldsItsPicturesAndShowsAChangeInTime) {
  x11test::CXClient client(m_xvfb.Name());
  ASSERT_TRUE(client.Ok());
  client.CreateWindow(100, 100, 200, 150, 0x3050D0);
  client.Sync();
  // Both convert only the lines that changed, into pictures with and without chroma subsampling.
  for (const char* pixFmt : {"yuv420p", "yuv444p"}) {
    SCOPED_TRACE(pixFmt);
    const std::string out = Path(std::string("vfr_") + pixFmt + ".mp4");
    Program p(Args({out, "--vfr", "--seconds", "4", "--pix-fmt", pixFmt}), XEnv(), m_dir);
    ASSERT_TRUE(WaitForFile(out));
    // Time is counted from the moment the file appears, the nearest the test can get to the
    // recording's own start.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The window turns orange: a new one of that colour over it.
    const Window orange = client.CreateWindow(100, 100, 200, 150, 0xD05030);
    client.Sync();
    const double changedAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_NE(p.Out().find("(vfr); mp4"), std::string::npos) << p.Out();
    EXPECT_NE(p.Out().find("variable frame rate: "), std::string::npos) << p.Out();
    // The summary counts the pictures in the file.
    const Summary summary = ParseSummary(p.Out());
    ASSERT_TRUE(summary.bFound) << p.Out();
    auto streams = Probe(out);
    ASSERT_EQ(streams.count("video"), 1u);
    // Few pictures must not mean a short file: the last one is held to the end of the recording.
    EXPECT_NEAR(StreamEnd(out, "v"), 4.0, 0.3);
    EXPECT_EQ(DecodeErrors(out), "");
    // A still screen: the first picture, the change, a key frame, the last slot.
    EXPECT_LT(Num(streams["video"], "nb_read_packets"), 4 * 25 / 4);
    EXPECT_EQ(summary.frames, static_cast<long>(Num(streams["video"], "nb_read_packets")));
    // The window's middle, frame by frame at 25 a second.
    std::istringstream in(Shell("ffmpeg -nostdin -v error -i '" + out +
                                "' -vf fps=25,crop=40:40:180:155,scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 - "
                                "| od -An -v -tu1"));
    // ffmpeg fills the held times up to 25 pictures a second, cuts out 40 x 40 pixels around the
    // window's centre at (200, 175) and averages them to one pixel. od then prints three numbers
    // for each picture.
    std::vector<std::array<int, 3>> colours;
    std::array<int, 3> c{};
    while (in >> c[0] >> c[1] >> c[2]) colours.push_back(c);
    auto near = [](const std::array<int, 3>& v, uint32_t rgb) {
      return std::abs(v[0] - int(rgb >> 16 & 0xFF)) <= 24 && std::abs(v[1] - int(rgb >> 8 & 0xFF)) <= 24 &&
             std::abs(v[2] - int(rgb & 0xFF)) <= 24;
    };
    // Four seconds give about 100 pictures. The 90 leave some room at the ends and keep the loops
    // below from passing on hardly any data.
    ASSERT_GE(colours.size(), 90u);
    // Looks for the first orange picture; before it everything must be blue and from it on
    // everything orange, so a flicker back to the old colour fails.
    size_t first = 0;
    while (first < colours.size() && !near(colours[first], 0xD05030)) ++first;
    ASSERT_LT(first, colours.size()) << "the change never shows";
    for (size_t i = 0; i < first; ++i) EXPECT_TRUE(near(colours[i], 0x3050D0)) << i;
    for (size_t i = first; i < colours.size(); ++i) EXPECT_TRUE(near(colours[i], 0xD05030)) << i;
    // The file starts about when it appears; the change shows about when it happened.
    EXPECT_NEAR(static_cast<double>(first) / 25.0, changedAt, 0.6);
    // Uncovers the blue window again for the second pixel format, which expects to start from it.
    client.Destroy(orange);
    client.Sync();
  }
}

// Packet times of the video, sorted, in seconds.
std::vector<double> VideoTimes(const std::string& path) {
  std::istringstream in(
      Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path + "' 2>/dev/null"));
  std::vector<double> times;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  return times;
}

// A window that moves a pixel every 3 ms, faster than any rate asked for, so
// that every captured picture differs from the one before.
class MovingWindow {
 public:
  explicit MovingWindow(const std::string& display) : m_thread([this, display] { Run(display); }) {}
  ~MovingWindow() {
    m_bStop = true;
    m_thread.join();
  }

 private:
  void Run(const std::string& display) {
    x11test::CXClient client(display);
    if (!client.Ok()) return;
    const Window w = client.CreateWindow(0, 100, 60, 60, 0xE0E0E0);
    for (int x = 0; !m_bStop; x = (x + 1) % 500) {
      client.Move(w, x, 100);
      client.Sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

TEST_F(XvfbRecord, ThirtyAndSixtyFramesASecondOfAnOddRegionOnTheGrid) {
  MovingWindow moving(m_xvfb.Name());
  for (const int fps : {30, 60}) {
    SCOPED_TRACE(testing::Message() << fps << " fps");
    const std::string out = Path("rate" + std::to_string(fps) + ".mp4");
    Program p(Args({out, "--seconds", "2", "--fps", std::to_string(fps), "--region", "0,50,607,301", "--preset",
                    "ultrafast"}),
              XEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_EQ(p.Out().rfind("recorded 606x300 (asked 607x301: 4:2:0 video needs an even width and height)\n", 0), 0u)
        << p.Out();
    auto streams = Probe(out);
    EXPECT_EQ(streams["video"]["width"], "606") << "exact, not cut to a multiple of 8";
    EXPECT_EQ(streams["video"]["height"], "300");
    const std::vector<double> times = VideoTimes(out);
    ASSERT_GE(times.size(), size_t(2 * fps * 3 / 4)) << "most slots got a picture of their own";
    EXPECT_LE(times.size(), size_t(2 * fps + 2));
    for (double t : times) EXPECT_NEAR(t * fps, std::round(t * fps), fps * 0.001) << t << " off the grid by > 1 ms";
    // Every picture differs from the one before: captured at the rate asked
    // for, not at today's 25 (which would repeat more than half of them at 60).
    const long distinct = std::atol(Shell("ffprobe -v error -f lavfi -i 'movie=" + out +
                                          ",mpdecimate=hi=64:lo=32:frac=0.001' -count_frames -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 2>/dev/null")
                                        .c_str());
    EXPECT_GE(distinct, static_cast<long>(times.size() * 3 / 4)) << "of " << times.size();
    EXPECT_EQ(DecodeErrors(out), "");
  }
}

// Every container gets the same summary, and it is what the file holds:
// MP4 and MOV are read back, Matroska, WebM and a pipe are told by what the
// stream maker sent out; ffprobe judges both the same way. No progress line
// shows more drops than the summary then counts.
TEST_F(XvfbRecord, TheSummaryIsWhatTheFileHoldsInEveryContainer) {
  MovingWindow moving(m_xvfb.Name());
  const struct {
    const char* name;
    bool bPipe;  // `-` through a pipe into the file: the summary goes to standard error
  } cases[] = {{"s.mp4", false}, {"s.mov", false}, {"s.mkv", false}, {"s.webm", false}, {"pipe.mkv", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path(c.name);
    const std::vector<std::string> rest{"--seconds", "1", "--audio", "tone", "--region", "0,0,320,240"};
    std::vector<std::string> args = Args(rest);
    if (c.bPipe) {
      std::string line = "'" + std::string(RADIDIDO_PROGRAM_FILE) + "' record -";
      for (const std::string& a : rest) line += " " + a;
      args = {"/bin/sh", "-c", line + " | cat > '" + out + "'"};
    } else {
      args.insert(args.begin() + 2, out);
    }
    Program p(args, XEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const std::string summary = c.bPipe ? p.Err() : p.Out();
    const Summary s = ParseSummary(summary);
    ASSERT_TRUE(s.bFound) << summary;
    EXPECT_NE(summary.find(c.bPipe ? "recorded standard output: " : "recorded " + fs::canonical(out).string() + ": "),
              std::string::npos)
        << summary;
    auto streams = Probe(out);
    ASSERT_EQ(streams.size(), 2u);
    const long packets = std::lround(Num(streams["video"], "nb_read_packets"));
    // Both lengths from the video's start: Matroska moves it by the sound's
    // priming (which MP4 leaves out by its edit list).
    const std::vector<double> times = PacketTimes(out, "v");
    ASSERT_FALSE(times.empty());
    const double start = *std::min_element(times.begin(), times.end());
    const double video = testsupport::PacketsEnd(out, "v", 1.0 / 25) - start;
    const double audio = testsupport::PacketsEnd(out, "a") - start;
    EXPECT_NEAR(video, 1.0, 0.25);
    EXPECT_NEAR(audio, 1.0, 0.25);
    // One decimal in the summary.
    EXPECT_NEAR(s.video, video, 0.051) << summary;
    EXPECT_NEAR(s.audio, audio, 0.051) << summary;
    EXPECT_EQ(s.frames, packets) << summary;
    EXPECT_EQ(s.dropped, std::max(0L, std::lround(video * 25) - packets)) << summary;
    EXPECT_LE(MostProgressDrops(p.Err()), s.dropped) << p.Err();
    EXPECT_EQ(DecodeErrors(out), "");
  }
}

// An encoder far too slow for the screen (VP9 at its best on one processor,
// the virtual desktop moving everywhere): pictures are dropped at its input,
// the file has holes where they were, the summary counts exactly those, and
// its warning names the encoder and its cure.
TEST_F(RecordCommand, AnEncoderThatFallsBehindIsNamedInTheWarning) {
  const std::string out = Path("slow.webm");
  const std::string cpu = std::to_string(FirstCpu());
  Program p({"/usr/bin/taskset", "-c", cpu, RADIDIDO_PROGRAM_FILE, "record", out, "--seconds", "2", "--codec", "vp9",
             "--preset", "best", "--virtual-screen", "640x480x32", "--audio", "tone"},
            VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  const Summary s = ParseSummary(p.Out());
  ASSERT_TRUE(s.bFound) << p.Out();
  const long packets = std::lround(Num(Probe(out)["video"], "nb_read_packets"));
  const std::vector<double> times = PacketTimes(out, "v");
  ASSERT_FALSE(times.empty());
  const double start = *std::min_element(times.begin(), times.end());
  const double video = testsupport::PacketsEnd(out, "v", 1.0 / 25) - start;
  // The video still reaches the recording's end: the last picture is encoded at the stop.
  EXPECT_NEAR(video, testsupport::PacketsEnd(out, "a") - start, 0.1);
  const long slots = std::lround(video * 25);
  EXPECT_EQ(s.dropped, slots - packets) << p.Out();
  EXPECT_EQ(SummaryCount(p.Out(), "pictures dropped at the encoder's input"), s.dropped) << p.Out();
  ASSERT_GT(s.dropped, slots / 20) << p.Out();
  // The encoder's share: its drops, and the slots the capture missed while it waited for the encoder.
  const std::string err = p.Err();
  const std::string named = " repeat the picture before them: the encoder could not keep up (";
  const size_t at = err.find(named);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GE(std::atol(err.c_str() + at + named.size()), s.dropped) << err;
  EXPECT_NE(err.find(" of them; try a faster --preset or a lower --fps)", at), std::string::npos) << err;
  EXPECT_LE(MostProgressDrops(err), s.dropped) << err;
  EXPECT_EQ(DecodeErrors(out), "");
}

// A size other than the one asked for is the summary's first line, with
// why; the size asked for gets none.
TEST_F(XvfbRecord, TheFirstLineSaysASizeOtherThanTheOneAsked) {
  const struct {
    const char* name;
    const char* region;
    std::vector<std::string> extra;
    const char* line;  // "" when the size is the one asked for
  } cases[] = {
      {"odd.mkv", "40,40,401,301", {}, "recorded 400x300 (asked 401x301: 4:2:0 video needs an even width and height)"},
      {"exact.mp4", "40,40,400,300", {}, ""},
      {"builtin.mp4", "40,40,401,301", {"--builtin-mp4"},
       "recorded 400x296 (asked 401x301: 4:2:0 video needs an even width and height; the built-in MP4 sink records "
       "at most 1920x1080, in multiples of 8)"},
      {"scaled.mkv", "0,0,640,480", {"--scale", "321x241"},
       "recorded 320x240 (asked 321x241: 4:2:0 video needs an even width and height)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path(c.name);
    std::vector<std::string> rest{out, "--seconds", "1", "--region", c.region};
    rest.insert(rest.end(), c.extra.begin(), c.extra.end());
    Program p(Args(rest), XEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const std::string first = p.Out().substr(0, p.Out().find('\n'));
    auto streams = Probe(out);
    const std::string size = streams["video"]["width"] + "x" + streams["video"]["height"];
    if (*c.line) {
      EXPECT_EQ(first, c.line);
      EXPECT_EQ(first.rfind("recorded " + size + " (", 0), 0u) << "the file is " << size;
    } else {
      EXPECT_EQ(first.rfind("recorded " + fs::canonical(out).string() + ": ", 0), 0u) << first;
      EXPECT_EQ(size, "400x300");
    }
  }
}

// The stream maker asks for the display's own 32-bit pixels (the module's
// log names the capture format), the built-in sink keeps its 24-bit ones;
// either way the file shows each colour at its place, up to its edges.
TEST_F(XvfbRecord, TheStreamMakerTakesTheDisplaysOwn32BitPixels) {
  x11test::CXClient client(m_xvfb.Name());
  ASSERT_TRUE(client.Ok());
  const uint32_t colours[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0F0F0};
  for (int i = 0; i < 4; ++i) client.CreateWindow((i % 2) * 320, (i / 2) * 240, 320, 240, colours[i]);
  client.Sync();
  struct Case {
    std::vector<std::string> options;
    const char* bitcount;
  };
  const Case cases[] = {
      {{"--crf", "0"}, "bitcount = 32"},
      {{"--crf", "0", "--pix-fmt", "yuv444p"}, "bitcount = 32"},
      {{"--builtin-mp4"}, "bitcount = 24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    const std::string out = Path("colours.mp4"), log = Path("colours.log");
    std::vector<std::string> rest = {out, "-y", "--seconds", "1", "--fps", "10", "--cursor", "off",
                                     "--log", log, "--log-level", "2"};
    rest.insert(rest.end(), c.options.begin(), c.options.end());
    Program p(Args(rest), XEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find(std::string("Get screen capture format,width = 640,height = 480,") + c.bitcount), std::string::npos)
        << text;
    EXPECT_EQ(DecodeErrors(out), "");
    const Picture last = LastPicture(out, 640, 480);
    ASSERT_EQ(last.rgb.size(), 640u * 480u * 3u);
    for (int i = 0; i < 4; ++i) {
      const int x0 = (i % 2) * 320, y0 = (i / 2) * 240;
      for (auto [x, y] : {std::pair{x0 + 2, y0 + 2}, {x0 + 317, y0 + 237}, {x0 + 160, y0 + 120}})
        EXPECT_TRUE(last.Is(x, y, colours[i])) << x << "," << y;
    }
  }
}

TEST_F(XvfbRecord, CursorOffLeavesTheCursorOutOfEveryPicture) {
  x11test::CXClient client(m_xvfb.Name());
  ASSERT_TRUE(client.Ok());
  // A 16x16 cursor of pure red over a grey window in the middle of the screen.
  const Window w = client.CreateWindow(200, 150, 240, 180, 0x404040);
  const std::vector<std::string> shape(16, std::string(16, '#'));
  client.DefineCursor(w, client.MakeCursor(shape, 0, 0, 0xFF0000, 0xFF0000));
  client.WarpPointer(300, 220);
  client.Sync();
  for (const char* cursor : {"on", "off"}) {
    SCOPED_TRACE(cursor);
    const std::string out = Path(std::string("cursor_") + cursor + ".mp4");
    Program p(Args({out, "--seconds", "1", "--fps", "30", "--region", "200,150,240,180", "--cursor", cursor}), XEnv(),
              m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    // Every picture's pixels: the frames that show red where the cursor is.
    const std::string rgb = Shell("ffmpeg -nostdin -v error -i '" + out + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    const size_t frameBytes = 240 * 180 * 3;
    ASSERT_GE(rgb.size() / frameBytes, 20u);
    size_t withCursor = 0;
    for (size_t f = 0; f + frameBytes <= rgb.size(); f += frameBytes) {
      size_t red = 0;
      for (size_t i = f; i < f + frameBytes; i += 3)
        red += static_cast<unsigned char>(rgb[i]) > 200 && static_cast<unsigned char>(rgb[i + 1]) < 60;
      withCursor += red > 100;
    }
    if (std::string(cursor) == "on")
      EXPECT_EQ(withCursor, rgb.size() / frameBytes) << "the cursor in every picture";
    else
      EXPECT_EQ(withCursor, 0u) << "no picture shows the cursor";
  }
}

// Two clients on one server play two programs, so a test can tell the recorded application's
// windows from those of another.
class XvfbSources : public XvfbRecord {
 protected:
  void SetUp() override {
    XvfbRecord::SetUp();
    m_app = std::make_unique<x11test::CXClient>(m_xvfb.Name());
    m_other = std::make_unique<x11test::CXClient>(m_xvfb.Name());
    ASSERT_TRUE(m_app->Ok() && m_other->Ok());
  }
  void TearDown() override {
    // The clients close their connections while the server is still running.
    m_app.reset();
    m_other.reset();
    XvfbRecord::TearDown();
  }
  // The default pid of 0 makes a window that does not say which process it belongs to.
  static Window Make(x11test::CXClient& client, int x, int y, int w, int h, uint32_t colour, uint32_t pid = 0,
                     const std::string& title = "") {
    return client.CreateWindow(x, y, w, h, colour, pid, title);
  }
  // Formats the id for the command line, padded to eight digits, in the form that the program's
  // own window list has to show as well.
  static std::string Id(Window w) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(w));
    return text;
  }
  std::unique_ptr<x11test::CXClient> m_app, m_other;
};

TEST_F(XvfbSources, AnApplicationThatIsGoneLeavesOnlyTheMask) {
  // Neither program names its process: each is an application of its own.
  const Window app = Make(*m_app, 40, 40, 200, 160, 0xD03030);
  Make(*m_other, 360, 40, 200, 160, 0x30D030);
  for (bool bKeep : {true, false}) {
    SCOPED_TRACE(bKeep ? "keep" : "stop");
    const std::string out = Path(bKeep ? "keep.mp4" : "stop.mp4");
    // The first round destroyed its window, so the second needs a new one of the same size and
    // place.
    const Window w = bKeep ? app : Make(*m_app, 40, 40, 200, 160, 0xD03030);
    // The stopping round asks for 20 s so that an early end can only come from the lost window.
    // The keeping round runs its 3 s out.
    std::vector<std::string> rest{out, "--app-window", Id(w), "--seconds", bKeep ? "3" : "20"};
    if (bKeep) rest.insert(rest.end(), {"--on-source-lost", "keep"});
    Program p(Args(rest), XEnv(), m_dir);
    ASSERT_TRUE(WaitForFile(out));
    if (bKeep) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      // While it runs the other program is masked and the application shows.
      m_app->Destroy(w);
      // With keep the recording goes on to its normal end and exit code 0, and stderr reports the
      // loss.
      ASSERT_EQ(p.Wait(), 0) << p.Err();
      EXPECT_NE(p.Err().find("the application's windows are gone"), std::string::npos) << p.Err();
      const Picture last = LastPicture(out, 640, 480);
      ASSERT_EQ(last.rgb.size(), 640u * 480u * 3u);
      // The points are the place of the vanished window, the other client's window, and two spots
      // on the bare desktop. All four have to show the mask.
      for (auto [x, y] : {std::pair{100, 100}, {450, 100}, {320, 400}, {5, 5}})
        EXPECT_TRUE(last.Is(x, y, kMaskColour)) << x << "," << y << ": nothing may show once the application is gone";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      m_app->Destroy(w);
      // 3 is the code for a recording that its source ended; the file is finished and playable all
      // the same.
      EXPECT_EQ(p.Wait(), 3) << p.Err();
      EXPECT_NE(p.Err().find("the application's windows are gone; the recording ended there"), std::string::npos)
          << p.Err();
      auto streams = Probe(out);
      ASSERT_EQ(streams.count("video"), 1u);
      EXPECT_LT(Num(streams["video"], "duration"), 10.0) << "ended by the source, not by --seconds";
      EXPECT_EQ(DecodeErrors(out), "");
    }
  }
}

// With --vfr only a picture that differs is encoded; the capture says what
// changed, masks included. The other program's window keeps changing while
// the recording runs; then the recorded window changes, and it is covered or
// moved so that the masks change.
class ChangingWindows : public XvfbSources {
 protected:
  // The other program's small window shows and hides inside its big one, 15
  // times in about a second (hidden, not closed: a window that closes while
  // the capture walks the windows is another matter).
  void Flicker() {
    const Window w = Make(*m_other, 400, 80, 60, 40, 0xE0E020);
    for (int i = 0; i < 15; ++i) {
      if (i % 2)
        m_other->Map(w);
      else
        m_other->Unmap(w);
      m_other->Sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(70));
    }
  }
  // The pictures in the file: the first, the recorded window's change, the
  // masks' change, the last slot, and spares for changes caught in two reads.
  void ExpectFewPictures(const std::string& out) {
    const std::vector<double> times = VideoTimes(out);
    std::string text;
    for (double t : times) text += std::to_string(t).substr(0, 5) + " ";
    EXPECT_GE(times.size(), 3u) << text;
    EXPECT_LE(times.size(), 6u) << "changes under the masks or off the recording made pictures: " << text;
    EXPECT_EQ(DecodeErrors(out), "");
  }
};

TEST_F(ChangingWindows, AnApplicationsVfrRecordingShowsItsChangesAndItsMasksOnly) {
  const Window app = Make(*m_app, 40, 40, 200, 160, 0xD03030);
  const Window other = Make(*m_other, 360, 40, 200, 160, 0x30D030);
  const std::string out = Path("app_vfr.mkv");
  Program p(Args({out, "--app-window", Id(app), "--vfr", "--seconds", "3"}), XEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Flicker();
  // The application's window turns blue (a window of its own over it), then
  // the other program's window comes over a corner of it: masked there.
  Make(*m_app, 40, 40, 200, 160, 0x3050D0);
  m_app->Sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m_other->Move(other, 140, 100);
  m_other->Raise(other);
  m_other->Sync();
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  ExpectFewPictures(out);
  const Picture last = LastPicture(out, 640, 480);
  ASSERT_EQ(last.rgb.size(), 640u * 480u * 3u);
  EXPECT_TRUE(last.Is(80, 80, 0x3050D0)) << "the application's change";
  for (auto [x, y] : {std::pair{200, 150}, {450, 100}, {5, 5}})
    EXPECT_TRUE(last.Is(x, y, kMaskColour)) << x << "," << y << ": the other program's window, where it is now and was";
}

TEST_F(ChangingWindows, AFollowedWindowsVfrRecordingShowsItsChangesAndTheMaskOffTheScreen) {
  const Window w = Make(*m_app, 40, 40, 200, 160, 0xD03030);
  Make(*m_other, 360, 40, 200, 160, 0x30D030);
  const std::string out = Path("followed_vfr.mkv");
  Program p(Args({out, "--window", Id(w), "--vfr", "--seconds", "3"}), XEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Flicker();  // beside the followed window
  // A blue stripe over its left half, then it moves half off the right edge.
  const Window stripe = Make(*m_app, 40, 40, 100, 160, 0x3050D0);
  m_app->Sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m_app->Destroy(stripe);
  m_app->Move(w, 540, 40);
  m_app->Sync();
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  ExpectFewPictures(out);
  const Picture last = LastPicture(out, 200, 160);
  ASSERT_EQ(last.rgb.size(), 200u * 160u * 3u);
  EXPECT_TRUE(last.Is(50, 80, 0xD03030)) << "the part on the screen";
  EXPECT_TRUE(last.Is(150, 80, kMaskColour)) << "the part off the screen";
  // The stripe showed while it was there.
  const std::string rgb = Shell("ffmpeg -nostdin -v error -i '" + out +
                                "' -vf crop=20:20:40:70,scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  bool bStripe = false;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3)
    bStripe |= std::abs(int(static_cast<unsigned char>(rgb[i])) - 0x30) < 24 &&
               std::abs(int(static_cast<unsigned char>(rgb[i + 2])) - 0xD0) < 24;
  EXPECT_TRUE(bStripe) << "the followed window's change";
}

// A followed window that closes, kept recording: nothing is read from then
// on by design, which is not a capture that has stopped.
TEST_F(XvfbSources, AFollowedWindowThatIsGoneIsKeptWhenAsked) {
  const Window w = Make(*m_app, 40, 40, 200, 160, 0xD03030);
  const std::string out = Path("kept.mkv");
  Program p(Args({out, "--window", Id(w), "--seconds", "4", "--on-source-lost", "keep"}), XEnv(), m_dir);
  ASSERT_TRUE(WaitForFile(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m_app->Destroy(w);
  EXPECT_EQ(p.WaitWithin(30), 0) << p.Err();
  EXPECT_NE(p.Err().find("recording on (--on-source-lost keep)"), std::string::npos) << p.Err();
  EXPECT_EQ(DecodeErrors(out), "");
}

// Windows without a process id are grouped by the client that made them. The recorded client's
// second window belongs to the picture; the other client's are masked, whether they carry a
// process id or not.
TEST_F(XvfbSources, AProgramWithoutAProcessIdNeverShowsAnother) {
  const Window mine = Make(*m_app, 40, 40, 200, 160, 0xD03030);
  Make(*m_app, 40, 260, 120, 100, 0xD0D030);    // the same client: the same application
  Make(*m_other, 360, 40, 200, 160, 0x30D030);  // another client, no process id either
  Make(*m_other, 360, 260, 200, 160, 0x3030D0, 4242);
  const std::string out = Path("mine.mp4");
  Program p(Args({out, "--app-window", Id(mine), "--seconds", "1"}), XEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  const Picture last = LastPicture(out, 640, 480);
  ASSERT_EQ(last.rgb.size(), 640u * 480u * 3u);
  // The points are the middles of the windows: 200 x 160 at (40, 40) has its middle at (140, 120).
  EXPECT_TRUE(last.Is(140, 120, 0xD03030));
  EXPECT_TRUE(last.Is(100, 310, 0xD0D030)) << "its second window";
  EXPECT_TRUE(last.Is(460, 120, kMaskColour)) << "another client's window";
  EXPECT_TRUE(last.Is(460, 340, kMaskColour)) << "a window with a process id";
  EXPECT_TRUE(last.Is(620, 10, kMaskColour)) << "the desktop";
}

// First the recorded window is closed, then the whole server is killed. The second part has to
// come last, since nothing can use the display after it.
TEST_F(XvfbSources, SourcesThatEndFinishTheFileAndExitThree) {
  {
    const Window w = Make(*m_app, 100, 100, 160, 120, 0xD03030);
    const std::string out = Path("closed.mp4");
    Program p(Args({out, "--window", Id(w), "--seconds", "20"}), XEnv(), m_dir);
    ASSERT_TRUE(WaitForFile(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    m_app->Destroy(w);
    EXPECT_EQ(p.Wait(), 3) << p.Err();
    EXPECT_NE(p.Err().find("the window " + std::string("0x")), std::string::npos) << p.Err();
    EXPECT_NE(p.Err().find(" was closed; the recording ended there"), std::string::npos) << p.Err();
    auto streams = Probe(out);
    EXPECT_EQ(streams["video"]["width"], "160");
    // Far less than the 20 s asked for, so the window's end stopped the recording.
    EXPECT_LT(Num(streams["video"], "duration"), 10.0);
    EXPECT_EQ(DecodeErrors(out), "");
  }
  {
    const std::string out = Path("lost.mp4");
    Program p(Args({out, "--seconds", "20"}), XEnv(), m_dir);
    ASSERT_TRUE(WaitForFile(out));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The test's own connections are closed before the server is killed, so that only the recorder
    // loses one.
    m_app.reset();
    m_other.reset();
    m_xvfb.Kill();
    EXPECT_EQ(p.Wait(), 3) << p.Err();
    EXPECT_NE(p.Err().find("the display " + m_xvfb.Name() + " went away"), std::string::npos) << p.Err();
    auto streams = Probe(out);
    EXPECT_LT(Num(streams["video"], "duration"), 10.0);
    EXPECT_EQ(DecodeErrors(out), "");
  }
}

TEST_F(XvfbSources, ChoosingTheSourceByTitleClickDragAndMonitor) {
  // The title holds a dash encoded in UTF-8, and the search below is for a part of the title
  // behind it.
  const Window editor = Make(*m_app, 40, 40, 200, 160, 0xD03030, 0, "notes.txt \xE2\x80\x94 editor");
  Make(*m_other, 300, 200, 160, 120, 0x30D030, 0, "terminal one");
  Make(*m_other, 300, 40, 120, 80, 0x3030D0, 0, "terminal two");
  // Two monitors of 320 x 480 side by side divide the 640 x 480 screen, so a recording 320 wide is
  // one monitor and not the whole.
  m_app->AddMonitor("LEFT-1", 0, 0, 320, 480, false);
  m_app->AddMonitor("RIGHT-1", 320, 0, 320, 480, false);

  const std::string list = Shell("DISPLAY=" + m_xvfb.Name() + " " + RADIDIDO_PROGRAM_FILE + " record --list-windows --list-monitors");
  EXPECT_NE(list.find("TITLE"), std::string::npos) << list;
  EXPECT_NE(list.find(Id(editor)), std::string::npos) << list;
  EXPECT_NE(list.find("terminal two"), std::string::npos) << list;
  EXPECT_NE(list.find("RIGHT-1"), std::string::npos) << list;

  struct Case {
    std::vector<std::string> args;
    // Empty where the arguments alone settle the choice. The click at (380, 260) falls into the
    // window at (300, 200), and the drag from (100, 100) to (260, 220) marks 160 x 120.
    std::vector<std::string> gesture;  // xdotool, once the program asks
    const char* width;
    const char* height;
  } cases[] = {
      {{"--window-name", "editor"}, {}, "200", "160"},
      {{"--monitor", "RIGHT-1"}, {}, "320", "480"},
      {{"--monitor", "1"}, {}, "320", "480"},
      {{"--select-window"}, {"mousemove", "380", "260", "click", "1"}, "160", "120"},
      {{"--select-region"}, {"mousemove", "100", "100", "mousedown", "1", "mousemove", "200", "150", "mousemove", "260",
                             "220", "mouseup", "1"}, "160", "120"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string out = Path("choice" + std::to_string(i++) + ".mp4");
    std::vector<std::string> rest{out, "--seconds", "1"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), XEnv(), m_dir);
    if (!c.gesture.empty()) {
      // The prompt shows that the program is waiting for the mouse; a gesture made earlier could
      // be missed.
      ASSERT_TRUE(WaitForText(p, "(Esc cancels)")) << p.Err();
      std::string cmd = "DISPLAY=" + m_xvfb.Name() + " xdotool";
      for (const std::string& g : c.gesture) cmd += " " + g;
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    auto streams = Probe(out);
    EXPECT_EQ(streams["video"]["width"], c.width);
    EXPECT_EQ(streams["video"]["height"], c.height);
  }

  // Mistakes name what went wrong.
  struct Bad {
    std::vector<std::string> args;
    std::string message;
  } bad[] = {
      {{"--window-name", "terminal"}, "2 windows' titles contain 'terminal':"},
      {{"--window-name", "nothing like it"}, "no window's title contains 'nothing like it'"},
      {{"--monitor", "7"}, "there is no monitor '7'"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    const std::string out = Path("bad.mp4");
    std::vector<std::string> rest{out, "--seconds", "1"};
    rest.insert(rest.end(), b.args.begin(), b.args.end());
    Program p(Args(rest), XEnv(), m_dir);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find(b.message), std::string::npos) << p.Err();
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(XvfbSources, AMinimisedWindowIsRefusedAtTheStart) {
  const Window w = Make(*m_app, 40, 40, 200, 160, 0xD03030, 0, "asleep");
  // The test does a window manager's part here: it takes the window off the screen and marks its
  // state, which is how the program can tell it from a closed one.
  m_app->Unmap(w);
  m_app->SetWmState(w, 3);  // iconic
  const std::string out = Path("min.mp4");
  Program p(Args({out, "--window", Id(w), "--seconds", "1"}), XEnv(), m_dir);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("\"asleep\" is minimised"), std::string::npos) << p.Err();
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(RecordCommand, DisplayChoiceOutputNamesAndOverwriting) {
  // A $DISPLAY that cannot be opened is never swapped for the built-in desktop.
  {
    const std::string out = Path("typo.mp4");
    // The test expects that no X server listens on display 999.
    Program p(Args({out, "--seconds", "1"}), {"DISPLAY=:999", "RADIDIDO_DISPLAY=", "RADIDIDO_LOG_LEVEL="}, m_dir);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find("cannot open the X display ':999'"), std::string::npos) << p.Err();
    EXPECT_FALSE(fs::exists(out));
    // Asked for explicitly, the fallback still works.
    Program q(Args({out, "--seconds", "1", "--display", "auto", "--virtual-screen", "160x120x32"}),
              {"DISPLAY=:999", "RADIDIDO_DISPLAY=", "RADIDIDO_LOG_LEVEL="}, m_dir);
    // The same unreachable display, but with --display auto, which permits the virtual desktop.
    EXPECT_EQ(q.Wait(), 0) << q.Err();
  }
  // Without a name, a dated one in the current folder.
  {
    Program p({RADIDIDO_PROGRAM_FILE, "record", "--seconds", "1", "--virtual-screen", "160x120x32"}, VirtualEnv(), m_dir);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    std::vector<std::string> named;
    // The name depends on the time, so the folder is searched for the prefix. One match is
    // expected beside the captured output.
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("recording-", 0) == 0) named.push_back(name);
    }
    ASSERT_EQ(named.size(), 1u);
    // recording-YYYY-MM-DD_HH-MM-SS.mp4
    EXPECT_EQ(named[0].size(), std::string("recording-2026-12-22_18-30-00.mp4").size()) << named[0];
    EXPECT_EQ(named[0].substr(named[0].size() - 4), ".mp4");
    EXPECT_EQ(Probe(m_dir + "/" + named[0]).count("video"), 1u);
  }
  // An existing output is kept unless -y says otherwise.
  const std::string out = Path("again.mp4");
  // The same file is used twice: without -y the older text must survive, with -y a video must take
  // its place.
  std::ofstream(out) << "an older file";
  Program no(Args({out, "--seconds", "1", "--virtual-screen", "160x120x32"}), VirtualEnv(), m_dir);
  EXPECT_EQ(no.Wait(), 1);
  EXPECT_NE(no.Err().find("exists: -y (--overwrite) replaces it"), std::string::npos) << no.Err();
  EXPECT_EQ(ReadAll(out), "an older file");
  Program yes(Args({out, "-y", "--seconds", "1", "--virtual-screen", "160x120x32"}), VirtualEnv(), m_dir);
  EXPECT_EQ(yes.Wait(), 0) << yes.Err();
  EXPECT_EQ(Probe(out).count("video"), 1u);
}

// ---------------------------------------------------------------------------
// The host's stream maker (the default sink) and radidido repair

// Where the top-level boxes of an MP4 file start (-1: absent).
struct Boxes {
  long long moov = -1, mdat = -1, moof = -1;
};

// Walks from box to box without looking inside: each starts with its size in four bytes, highest
// first, and a type of four letters, and the size leads to the next.
Boxes TopLevelBoxes(const std::string& path) {
  Boxes boxes;
  const std::string data = ReadAll(path);
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    uint64_t size = 0;
    // The cast keeps bytes from 0x80 up from turning negative and spoiling the upper bits of the
    // size.
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(data[pos + i]);
    const std::string type = data.substr(pos + 4, 4);
    // A size of 1 means that the real one follows the type as eight bytes, as a media box too long
    // for 32 bits needs.
    if (size == 1 && pos + 16 <= data.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(data[pos + i]);
    }
    long long* slot = type == "moov" ? &boxes.moov : type == "mdat" ? &boxes.mdat : type == "moof" ? &boxes.moof : nullptr;
    // Only the first box of each type is noted; a fragmented file has many moof and mdat boxes.
    if (slot && *slot < 0) *slot = static_cast<long long>(pos);
    // A box is at least as long as its 8-byte head. Stopping here also covers a size of 0, with
    // which the walk would stay where it is for ever.
    if (size < 8) break;
    pos += size;
  }
  return boxes;
}

// An ordinary MP4: the index first, then the media, and no fragments.
void ExpectOrdinaryMp4(const std::string& path) {
  const Boxes b = TopLevelBoxes(path);
  EXPECT_GE(b.moov, 0) << path;
  // With the index in front a player can start before it has the whole file. A missing mdat is -1
  // and fails this check too.
  EXPECT_LT(b.moov, b.mdat) << path;
  EXPECT_EQ(b.moof, -1) << path;
}

// The end of the last video packet, seconds.
double LastVideoTime(const std::string& path) {
  double last = -1;
  for (double t : PacketTimes(path, "v")) last = std::max(last, t);
  return last;
}

using StreamMaker = RecordCommand;

TEST_F(StreamMaker, EveryCodecAndContainerDecodesCleanly) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    const char* video;
    const char* audio;
    const char* pixFmt;
    std::vector<std::string> said;  // in the summary: the settings used, the defaults where none was asked
  } cases[] = {
      {"default.mp4", {}, "h264", "aac", "yuv420p", {"h264 (libx264) crf 23,", "aac 64 kb/s, 1 ch"}},
      {"h265.mov", {"--codec", "h265", "--preset", "ultrafast"}, "hevc", "aac", "yuv420p", {"h265 (libx265) crf 28,"}},
      {"vp9.mkv", {"--codec", "vp9", "--preset", "realtime", "--audio-codec", "opus", "--audio-channels", "2"}, "vp9",
       "opus", "yuv420p", {"vp9 (libvpx-vp9) crf 31,", "opus 128 kb/s, 2 ch"}},
      {"default.webm", {"--preset", "realtime"}, "vp9", "opus", "yuv420p", {"opus 64 kb/s"}},
      {"av1.webm", {"--codec", "av1", "--preset", "12"}, "av1", "opus", "yuv420p", {"av1 (libsvtav1) crf 35,"}},
      {"av1.mp4", {"--codec", "av1", "--preset", "12", "--audio-codec", "opus"}, "av1", "opus", "yuv420p", {}},
      {"vp9.mp4", {"--codec", "vp9", "--preset", "realtime"}, "vp9", "aac", "yuv420p", {}},
      {"444.mkv", {"--pix-fmt", "yuv444p", "--preset", "ultrafast"}, "h264", "aac", "yuv444p", {}},
      {"rate.mp4", {"--bitrate", "300k", "--preset", "veryfast", "--audio-bitrate", "96k"}, "h264", "aac", "yuv420p",
       {"300 kb/s", "aac 96 kb/s"}},
  };
  for (const Case& c : cases) {
    const std::string out = Path(c.file);
    std::vector<std::string> rest{out, "--seconds", "1", "--fps", "10", "--virtual-screen", "320x240x32"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << c.file << ": " << p.Err();
    auto streams = Probe(out);
    ASSERT_EQ(streams.size(), 2u) << c.file;
    EXPECT_EQ(streams["video"]["codec_name"], c.video) << c.file;
    EXPECT_EQ(streams["audio"]["codec_name"], c.audio) << c.file;
    EXPECT_EQ(streams["video"]["pix_fmt"], c.pixFmt) << c.file;
    EXPECT_EQ(streams["video"]["width"], "320") << c.file;
    EXPECT_NEAR(Num(streams["video"], "nb_read_packets"), 10, 2) << c.file;
    EXPECT_EQ(DecodeErrors(out), "") << c.file;
    const std::string file = c.file;
    if (file.ends_with(".mp4") || file.ends_with(".mov")) ExpectOrdinaryMp4(out);
    // The summary says what was used.
    const std::string codecWord = std::string(c.video) == "hevc" ? "h265" : c.video;
    EXPECT_NE(p.Out().find("  " + codecWord + " ("), std::string::npos) << p.Out();
    for (const std::string& words : c.said) EXPECT_NE(p.Out().find(words), std::string::npos) << c.file << ": " << p.Out();
    EXPECT_EQ(p.Err().find("Svt["), std::string::npos) << p.Err();
  }
}

TEST_F(StreamMaker, CrfAndPresetReachTheEncoder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> settings;  // as x264 writes them into the stream
  } cases[] = {
      // Half a second of look-ahead keeps what a crash loses under 1.5 s.
      {{}, {"crf=23.0", "rc_lookahead=12"}},
      {{"--crf", "31", "--preset", "veryfast"}, {"crf=31.0"}},
      {{"--crf", "0", "--preset", "ultrafast"}, {"qp=0"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string out = Path("crf" + std::to_string(i++) + ".mkv");
    std::vector<std::string> rest{out, "--seconds", "0.5", "--virtual-screen", "320x240x32", "--audio", "none"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const std::string data = ReadAll(out);
    for (const std::string& setting : c.settings) EXPECT_NE(data.find(setting), std::string::npos) << setting;
  }
}

TEST_F(StreamMaker, KilledRecordingStaysPlayableAndRepairs) {
  for (const std::string ext : {".mp4", ".mkv"}) {
    const std::string out = Path("killed" + ext);
    Program p(Args({out, "--virtual-screen", "320x240x32", "--preset", "veryfast"}), VirtualEnv(), m_dir);
    ASSERT_TRUE(WaitForFile(out));
    const Clock::time_point started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    p.Signal(SIGKILL);
    const double killedAt = std::chrono::duration<double>(Clock::now() - started).count();
    p.Wait();
    // The kill may land inside the write of a piece: decoders then report the
    // cut-off end (which repair removes), and everything before it plays: at
    // most the encoder's half second of look-ahead and a piece are lost.
    EXPECT_GE(LastVideoTime(out), killedAt - 1.5) << ext;
    auto before = Probe(out);
    ASSERT_EQ(before.size(), 2u) << ext;

    const std::string repair = Shell(std::string(RADIDIDO_PROGRAM_FILE) + " repair '" + out + "' 2>&1; echo rc=$?");
    EXPECT_NE(repair.find("repaired " + out + ": "), std::string::npos) << repair;
    EXPECT_NE(repair.find("rc=0"), std::string::npos) << repair;
    EXPECT_EQ(DecodeErrors(out), "") << ext;
    auto after = Probe(out);
    ASSERT_EQ(after.size(), 2u) << ext;
    EXPECT_EQ(after["video"]["nb_read_packets"], before["video"]["nb_read_packets"]) << ext;
    if (ext == ".mp4") ExpectOrdinaryMp4(out);
  }
  // Nothing to repair in a file that is no recording.
  {
    std::ofstream(Path("notes.mp4")) << "not a video";
  }
  const std::string bad = Shell(std::string(RADIDIDO_PROGRAM_FILE) + " repair '" + Path("notes.mp4") + "' 2>&1; echo rc=$?");
  EXPECT_NE(bad.find("radidido repair: cannot read"), std::string::npos) << bad;
  EXPECT_NE(bad.find("rc=1"), std::string::npos) << bad;
  EXPECT_EQ(ReadAll(Path("notes.mp4")), "not a video");
  // A file that is not there, or no file: one line that says which.
  fs::create_directory(Path("folder.mp4"));
  const std::pair<std::string, std::string> absent[] = {
      {Path("nosuch.mp4"), "radidido repair: '" + Path("nosuch.mp4") + "' does not exist\nrc=1\n"},
      {Path("folder.mp4"), "radidido repair: '" + Path("folder.mp4") + "' is not a regular file\nrc=1\n"},
  };
  for (const auto& [file, expected] : absent)
    EXPECT_EQ(Shell(std::string(RADIDIDO_PROGRAM_FILE) + " repair '" + file + "' 2>&1; echo rc=$?"), expected);
  EXPECT_FALSE(fs::exists(Path("nosuch.mp4")));
}

std::string Repair(const std::string& path);

// Names in the test's folder that begin with `prefix`, sorted.
std::vector<std::string> NamesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

// The built-in sink. A new file is written where asked, in fragments: a kill
// leaves it playing there. One that replaces an earlier file (-y) is written
// beside it, so that the earlier file stays until the new one is finished:
// the next claim of the output (a recording or a repair) puts what a kill
// left there under a name of its own and says so; what does not play is
// cleared.
TEST_F(StreamMaker, KilledBuiltinRecordingIsWhereTheUserLooks) {
  // Started, killed once it has recorded for about two seconds; the seconds
  // it ran from when `started` said so.
  auto killed = [&](const std::vector<std::string>& args, const std::function<bool()>& started) {
    Program p(Args(args), VirtualEnv(), m_dir);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (!started() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    p.Signal(SIGKILL);
    const double ran = std::chrono::duration<double>(Clock::now() - from).count();
    p.Wait();
    return ran;
  };
  const std::string out = Path("new.mp4");
  {
    const double ran = killed({out, "--builtin-mp4", "--virtual-screen", "320x240x32"}, [&] { return fs::exists(out); });
    EXPECT_GE(LastVideoTime(out), ran - 1.0);
    EXPECT_EQ(Probe(out).size(), 2u) << "pictures and sound";
    EXPECT_EQ(NamesStartingWith(m_dir, ".new.mp4."), std::vector<std::string>{}) << "nothing hidden beside it";
    const std::string repair = Repair(out);
    EXPECT_NE(repair.find("repaired " + out + ": "), std::string::npos) << repair;
    ExpectOrdinaryMp4(out);
  }
  // Over an earlier file: it stays as it was; the killed recording is
  // recovered beside it, numbered when the first name is taken.
  const std::string kept = Path("kept.mp4");
  std::ofstream(kept) << "an older file";
  std::ofstream(Path("kept.recovered.mp4")) << "someone else's";
  const std::vector<std::string> replace{kept, "-y", "--builtin-mp4", "--virtual-screen", "320x240x32"};
  const double ran = killed(replace, [&] { return NamesStartingWith(m_dir, ".kept.mp4.").size() == 1; });
  EXPECT_EQ(ReadAll(kept), "an older file");
  const std::string recovered = Path("kept.recovered-2.mp4");
  {
    // The next start puts it where it can be found, and says so; killed
    // before its first fragment, nothing of its own plays.
    Program p(Args(replace), VirtualEnv(), m_dir);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (!(fs::exists(recovered) && NamesStartingWith(m_dir, ".kept.mp4.").size() == 1) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    p.Signal(SIGKILL);
    p.Wait();
    EXPECT_NE(p.Err().find("radidido record: a recording of '" + kept + "' that was cut off is kept as '" + recovered +
                           "'\n"),
              std::string::npos)
        << p.Err();
    ASSERT_EQ(NamesStartingWith(m_dir, ".kept.mp4.").size(), 1u) << p.Err();
  }
  EXPECT_GE(LastVideoTime(recovered), ran - 1.0);
  EXPECT_EQ(Probe(recovered).size(), 2u) << "pictures and sound";
  EXPECT_EQ(ReadAll(Path("kept.recovered.mp4")), "someone else's");
  EXPECT_EQ(ReadAll(kept), "an older file");
  std::vector<std::string> once = replace;
  once.insert(once.end(), {"--seconds", "1"});
  Program p(Args(once), VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(p.Err().find("cut off"), std::string::npos) << p.Err();
  EXPECT_NEAR(LastVideoTime(kept), 1.0, 0.3) << "the new recording";
  EXPECT_EQ(NamesStartingWith(m_dir, ".kept.mp4."), std::vector<std::string>{}) << "what does not play is cleared";
  EXPECT_EQ(NamesStartingWith(m_dir, "kept.recovered").size(), 2u);

  // A repair of the output finds a killed recording beside it too, and repairs it where it puts it.
  killed(replace, [&] { return NamesStartingWith(m_dir, ".kept.mp4.").size() == 1; });
  const std::string repair = Repair(kept);
  const std::string third = Path("kept.recovered-3.mp4");
  EXPECT_NE(repair.find("a recording of " + kept + " that was cut off is kept as " + third + "\nrepaired " + third),
            std::string::npos)
      << repair;
  EXPECT_NE(repair.find("nothing to repair in " + kept), std::string::npos) << repair;
  EXPECT_NE(repair.find("rc=0"), std::string::npos) << repair;
  ExpectOrdinaryMp4(third);
  EXPECT_EQ(DecodeErrors(third), "");
  EXPECT_EQ(NamesStartingWith(m_dir, ".kept.mp4."), std::vector<std::string>{});
}

std::string Repair(const std::string& path) {
  return Shell(std::string(RADIDIDO_PROGRAM_FILE) + " repair '" + path + "' 2>&1; echo rc=$?");
}

// Follows the program's main thread (the one that finishes the file) from one
// system call to the next and holds it stopped at the rename of a remux's
// temporary: on its way in (the temporary is whole, the file it came from
// untouched) or once it returned. False when the program ended first.
bool StopAtRemuxRename(pid_t pid, bool bAfter) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0) return false;
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || waitpid(pid, &status, __WALL) != pid) return false;
  // The path the call renames from, read out of the program's memory.
  auto textAt = [&](unsigned long address) {
    std::string text;
    for (size_t i = 0; i < 4096; i += sizeof(long)) {
      errno = 0;
      const long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address + i), nullptr);
      if (errno != 0) break;
      const char* bytes = reinterpret_cast<const char*>(&word);
      for (size_t k = 0; k < sizeof(long); ++k) {
        if (!bytes[k]) return text;
        text += bytes[k];
      }
    }
    return text;
  };
  bool bInRename = false;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) != 0) return false;
    signal = 0;
    if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return false;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal on its way to the program: it gets it; a stop of ours, no.
      if (status >> 16 == 0 && WSTOPSIG(status) != SIGTRAP) signal = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) return false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const long nr = static_cast<long>(info.entry.nr);
      const unsigned long from = static_cast<unsigned long>(nr == SYS_rename ? info.entry.args[0] : info.entry.args[1]);
      bInRename = (nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2) &&
                  textAt(from).find(".remux-") != std::string::npos;
      if (bInRename && !bAfter) return true;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && bInRename) {
      return true;
    }
  }
}

// A kill during the close's remux leaves its temporary beside the file it
// was being made from: the next claim of the output (a recording, a repair)
// removes it while that file is there, as it holds all the temporary does,
// and leaves any other file alone. A kill just after the remux's rename
// loses nothing either: the finished file is recovered. The recorder is held
// at that rename (traced) and killed there.
TEST_F(StreamMaker, KilledDuringTheRemuxAtTheCloseLosesNothing) {
  struct Case {
    const char* name;
    bool bReplacing;   // -y over an earlier file: the sink writes beside it
    bool bAfter;       // killed just before the temporary's rename, or just after
    bool bRepair;      // what comes next: a repair, or a recording
  } cases[] = {
      {"during", true, false, false},
      {"after", true, true, false},
      {"inplace", false, false, true},
      {"again", false, false, false},
  };
  // Not ours: a temporary whose file is gone, and names that only look like one.
  const std::vector<std::string> others{".during.mp4.Q1w2E3.mp4.remux-abc123", "during.mp4.backup",
                                        "inplace.mp4.remux-abc"};
  for (const std::string& other : others) std::ofstream(Path(other)) << "not ours";
  auto ours = [&](const std::string& prefix) {
    std::vector<std::string> found = NamesStartingWith(m_dir, prefix);
    std::erase_if(found, [&](const std::string& name) { return std::count(others.begin(), others.end(), name) > 0; });
    return found;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path(std::string(c.name) + ".mp4");
    const std::string hidden = "." + std::string(c.name) + ".mp4.";
    if (c.bReplacing) std::ofstream(out) << "an older file";
    std::vector<std::string> args{out, "--builtin-mp4", "--seconds", "1.5", "--virtual-screen", "320x240x32"};
    if (c.bReplacing) args.push_back("-y");
    Program p(Args(args), VirtualEnv(), m_dir);
    ASSERT_TRUE(WaitForFile(out));
    const bool bStopped = StopAtRemuxRename(p.Pid(), c.bAfter);
    p.Signal(SIGKILL);
    p.Wait();
    ASSERT_TRUE(bStopped);
    if (c.bReplacing) {
      EXPECT_EQ(ReadAll(out), "an older file");
    }
    const std::vector<std::string> left = ours(c.bReplacing ? hidden : std::string(c.name) + ".mp4.remux-");
    const std::string fragments = c.bReplacing ? Path(left.at(0)) : out;
    if (!c.bAfter) {
      // The file it came from, and the temporary.
      ASSERT_EQ(left.size(), c.bReplacing ? 2u : 1u);
      EXPECT_NE(left.back().find(".remux-"), std::string::npos) << left.back();
      EXPECT_GE(LastVideoTime(fragments), 1.0);
    } else {
      // Renamed: the finished file alone, not yet in the earlier one's place.
      ASSERT_EQ(left.size(), 1u);
      ExpectOrdinaryMp4(fragments);
    }
    if (c.bRepair) {
      const std::string repair = Repair(out);
      EXPECT_NE(repair.find("repaired " + out + ": "), std::string::npos) << repair;
      ExpectOrdinaryMp4(out);
      EXPECT_GE(LastVideoTime(out), 1.0);
    } else {
      Program next(Args({out, "-y", "--builtin-mp4", "--seconds", "1", "--virtual-screen", "320x240x32"}), VirtualEnv(),
                   m_dir);
      ASSERT_EQ(next.Wait(), 0) << next.Err();
      const size_t at = next.Err().find("' that was cut off is kept as '");
      if (c.bReplacing) {
        ASSERT_NE(at, std::string::npos) << next.Err();
        const std::string recovered = next.Err().substr(at + 31, next.Err().find('\'', at + 31) - at - 31);
        EXPECT_EQ(DecodeErrors(recovered), "");
        EXPECT_GE(LastVideoTime(recovered), 1.0);
        if (c.bAfter) ExpectOrdinaryMp4(recovered);
      } else {
        // Written in place: the fragments were the file, which -y replaced.
        EXPECT_EQ(at, std::string::npos) << next.Err();
        EXPECT_NEAR(LastVideoTime(out), 1.0, 0.3);
      }
    }
    EXPECT_EQ(ours(hidden), std::vector<std::string>{}) << "nothing hidden is left of " << c.name;
    EXPECT_EQ(ours(std::string(c.name) + ".mp4.remux-"), std::vector<std::string>{});
  }
  for (const std::string& other : others) EXPECT_EQ(ReadAll(Path(other)), "not ours") << other;
}

TEST_F(StreamMaker, RepairLeavesAFileThatARecordingWritesAlone) {
  const std::string out = Path("live.mp4");
  Program p(Args({out, "--seconds", "4", "--virtual-screen", "160x120x32", "--preset", "ultrafast"}), VirtualEnv(),
            m_dir);
  ASSERT_TRUE(WaitForText(p, "frames")) << p.Err();
  const std::string repair = Repair(out);
  EXPECT_NE(repair.find("radidido repair: cannot repair '" + out + "': a recording is writing it\nrc=1"),
            std::string::npos)
      << repair;
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  // The recording's own file, whole: the length it was asked for.
  EXPECT_NEAR(LastVideoTime(out), 4.0, 0.5);
  ExpectOrdinaryMp4(out);
  EXPECT_EQ(DecodeErrors(out), "");
}

TEST_F(StreamMaker, RepairKeepsWhatItDoesNotKnowAndLeavesFinishedFilesAsTheyAre) {
  // A file of another program: subtitles, a title, languages.
  {
    std::ofstream(Path("talk.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n\n2\n00:00:01,000 --> 00:00:01,900\nbye\n";
  }
  const std::string other = Path("other.mkv");
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine -i '" +
                  Path("talk.srt") + "' -t 2 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac -c:s srt "
                  "-metadata title=Talk -metadata:s:a language=fre -metadata:s:s language=eng '" + other +
                  "' && echo ok"),
            "ok\n");
  const std::string ours = Path("ours.webm");
  Program p(Args({ours, "--seconds", "1", "--virtual-screen", "160x120x32", "--preset", "realtime"}), VirtualEnv(),
            m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  // Finished files: nothing to do, however often asked.
  for (const std::string& file : {other, ours}) {
    const std::string before = ReadAll(file);
    for (int i = 0; i < 2; ++i) {
      const std::string repair = Repair(file);
      EXPECT_NE(repair.find("nothing to repair in " + file), std::string::npos) << repair;
      EXPECT_NE(repair.find("rc=0"), std::string::npos) << repair;
      EXPECT_TRUE(ReadAll(file) == before) << file;
    }
  }
  // Cut off, and repaired through a symbolic link: the link stays, its
  // target is repaired with every stream and tag.
  const std::string cut = Path("cut.mkv"), link = Path("link.mkv");
  const std::string whole = ReadAll(other);
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() * 2 / 3);
  fs::create_symlink(cut, link);
  const std::string repair = Repair(link);
  EXPECT_NE(repair.find("repaired " + link + ": "), std::string::npos) << repair;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type:stream_tags=language:format_tags=title -of "
                  "compact=p=0 '" + cut + "'"),
            "codec_type=video\ncodec_type=audio|tag:language=fre\ncodec_type=subtitle|tag:language=eng\n"
            "tag:title=Talk\n");
  EXPECT_EQ(DecodeErrors(cut), "");
  EXPECT_NE(Repair(link).find("nothing to repair"), std::string::npos);
}

// Where each of an MP4's boxes of this type starts.
std::vector<size_t> BoxesOf(const std::string& data, const std::string& type) {
  std::vector<size_t> at;
  for (size_t pos = data.find(type); pos != std::string::npos; pos = data.find(type, pos + 1))
    if (pos >= 4) at.push_back(pos - 4);
  return at;
}

TEST_F(StreamMaker, RepairOfDamagedFilesKeepsWhatIsWholeOrFailsInOneLine) {
  // A fragmented MP4 as a crash leaves it, and Matroska with a second
  // picture track that starts late.
  const std::string frag = Path("frag.mp4"), two = Path("two.mkv");
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine -t 2 "
                  "-c:v libx264 -preset ultrafast -c:a aac -movflags empty_moov+default_base_moof "
                  "-frag_duration 250000 '" + frag + "' && ffmpeg -nostdin -v error -f lavfi -i "
                  "testsrc=size=160x120:rate=25 -f lavfi -i sine -itsoffset 1 -f lavfi -i testsrc2=size=160x120:rate=25 "
                  "-t 2 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac '" + two + "' && echo ok"),
            "ok\n");
  const std::string fragBytes = ReadAll(frag), twoBytes = ReadAll(two);
  const std::vector<size_t> moofs = BoxesOf(fragBytes, "moof"), tfdts = BoxesOf(fragBytes, "tfdt"),
                            truns = BoxesOf(fragBytes, "trun");
  ASSERT_GE(moofs.size(), 4u);
  ASSERT_GE(tfdts.size(), 4u);
  ASSERT_GE(truns.size(), 4u);
  // A fragment's decode time, crafted: 64 bits (version 1), from byte 12.
  auto withTime = [&](size_t tfdt, uint64_t time) {
    std::string bytes = fragBytes;
    for (int i = 0; i < 8; ++i) bytes[tfdt + 12 + i] = static_cast<char>(time >> (56 - 8 * i));
    return bytes;
  };
  // Crafted times are left out; one FFmpeg refuses to read at all.
  enum Outcome { kFails, kRepairs, kEither };
  // A run that claims more samples than its box holds.
  std::string manyRuns = fragBytes;
  for (int i = 0; i < 4; ++i) manyRuns[truns[3] + 12 + i] = '\xFF';
  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
    const char* message;  // of a failure
  } cases[] = {
      {"header.mp4", fragBytes.substr(0, moofs[0]), kFails, "holds no whole packet"},
      {"first-media-cut.mp4", fragBytes.substr(0, moofs[1] - 3), kFails, "holds no whole packet"},
      {"second-moof-cut.mp4", fragBytes.substr(0, moofs[1] + 40), kRepairs, ""},
      {"two.mkv", twoBytes.substr(0, twoBytes.size() * 3 / 4), kRepairs, ""},
      {"far-time.mp4", withTime(tfdts[2], 0x7FFFFFFFFFFFFFF0ull), kEither, "cannot read '"},
      {"first-far.mp4", withTime(tfdts[0], 0x7FFFFFFFFFFF0000ull), kRepairs, ""},
      {"first-negative.mp4", withTime(tfdts[0], 0x8000000000000001ull), kRepairs, ""},
      {"negative.mp4", withTime(tfdts[3], 0x8000000000000001ull), kRepairs, ""},
      {"years.mp4", withTime(tfdts[4], 0x0000100000000000ull), kRepairs, ""},
      {"runs.mp4", manyRuns, kRepairs, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    std::ofstream(path, std::ios::binary) << c.bytes;
    const std::string repair = Repair(path);
    EXPECT_EQ(repair.find("runtime error"), std::string::npos) << repair;
    const bool bFailed = repair.find("\nrc=1") != std::string::npos;
    if (c.outcome == kFails || (c.outcome == kEither && bFailed)) {
      EXPECT_EQ(repair.find("radidido repair: "), 0u) << repair;
      EXPECT_NE(repair.find(c.message), std::string::npos) << repair;
      EXPECT_TRUE(bFailed) << repair;
      EXPECT_EQ(std::count(repair.begin(), repair.end(), '\n'), 2) << repair;
      EXPECT_TRUE(ReadAll(path) == c.bytes);
      continue;
    }
    ASSERT_NE(repair.find("rc=0"), std::string::npos) << repair;
    double seconds = -1;
    ASSERT_EQ(std::sscanf(repair.c_str() + repair.find(": ") + 2, "%lf s", &seconds), 1) << repair;
    // Never more than the clip (damage is left out, not stretched over years).
    EXPECT_GT(seconds, 0.2) << repair;
    EXPECT_LE(seconds, 2.1) << repair;
    const std::string streams = Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "'");
    EXPECT_EQ(streams, std::string(c.name) == "two.mkv" ? "video\naudio\nvideo\n" : "video\naudio\n");
    EXPECT_GT(Num(Probe(path)["video"], "nb_read_packets"), 0);
    EXPECT_EQ(DecodeErrors(path), "");
  }
}

// With - as the output the recording itself goes to standard output, so the summary and other
// words have to go to stderr. A stray line among the video data would upset the reader at the
// other end.
TEST_F(StreamMaker, StandardOutputCarriesOnlyTheRecording) {
  const std::string program = std::string("env -u DISPLAY -u RADIDIDO_DISPLAY ") + RADIDIDO_PROGRAM_FILE +
                              " record - --seconds 1 --virtual-screen 320x240x32 --preset veryfast";
  // Matroska by default, read as it streams.
  const std::string probed = Shell(program + " 2>'" + Path("err.txt") +
                                   "' | ffprobe -v error -show_entries stream=codec_name -of csv=p=0 -");
  // Exactly two streams, video first.
  EXPECT_EQ(probed, "h264\naac\n");
  const std::string err = ReadAll(Path("err.txt"));
  EXPECT_NE(err.find("recorded standard output: "), std::string::npos) << err;
  EXPECT_NE(err.find("; mkv"), std::string::npos) << err;
  // MP4 on a pipe is fragmented and still whole.
  const std::string mp4 = Path("piped.mp4");
  Shell(program + " --format mp4 2>/dev/null >'" + mp4 + "'");
  EXPECT_EQ(DecodeErrors(mp4), "");
  // A pipe cannot be wound back to put the index in front, so the file comes in fragments, each of
  // them a moof box.
  EXPECT_GE(TopLevelBoxes(mp4).moof, 0);
  EXPECT_EQ(Probe(mp4).size(), 2u);
  // A reader that stops reading ends the recording like any failed write.
  Shell("(" + program + " --seconds 30 2>'" + Path("gone.txt") + "'; echo $? >'" + Path("rc.txt") +
        "') | head -c 1000 >/dev/null");
  // The recorder's exit code is saved inside the brackets, as the pipeline itself would give the
  // one of head.
  EXPECT_EQ(ReadAll(Path("rc.txt")), "1\n");
  EXPECT_NE(ReadAll(Path("gone.txt")).find("radidido record: cannot write standard output: Broken pipe"),
            std::string::npos)
      << ReadAll(Path("gone.txt"));
}

TEST_F(StreamMaker, BadChoicesGetOneLineExitTwoAndNoFile) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{Path("a.mp4"), "--codec", "mpeg2"}, "bad --codec 'mpeg2' (h264, h265, vp9 or av1)"},
      {{Path("b.mp4"), "--preset", "speedy"}, "unknown --preset 'speedy' for h264"},
      {{Path("c.webm"), "--preset", "medium"}, "unknown --preset 'medium' for vp9 (realtime, good or best)"},
      {{Path("d.mp4"), "--crf", "52"}, "bad --crf '52' (0 to 51 for h264)"},
      {{Path("e.mkv"), "--codec", "vp9", "--crf", "-1"}, "bad --crf '-1' (0 to 63 for vp9)"},
      {{Path("f.mp4"), "--crf", "20", "--bitrate", "2M"}, "choose --crf or --bitrate, not both"},
      {{Path("g.webm"), "--codec", "h265"}, "h265 cannot go into a webm file"},
      {{Path("h.webm"), "--audio-codec", "aac"}, "aac cannot go into a webm file"},
      {{Path("i.mp4"), "--codec", "av1", "--pix-fmt", "yuv444p"}, "av1 (libsvtav1) cannot encode yuv444p"},
      {{Path("o.txt")}, "unknown container for '" + Path("o.txt") + "' (use .mp4, .mov, .mkv or .webm)"},
      {{Path("o.txt"), "--builtin-mp4"}, "unknown container for '" + Path("o.txt") + "'"},
      {{Path("j.mp4"), "--builtin-mp4", "--crf", "20"}, "--crf cannot be used with --builtin-mp4"},
      {{"-", "--builtin-mp4"}, "--builtin-mp4 cannot write to standard output"},
      {{Path("n.mp4"), "--vfr", "--builtin-mp4"}, "--vfr cannot be used with --builtin-mp4 (it keeps a constant frame rate)"},
      {{Path("k.mp4"), "--scale", "640"}, "bad --scale '640' (WxH"},
      {{Path("l.mp4"), "--format", "avi"}, "bad --format 'avi' (mp4, mov, mkv or webm)"},
      {{Path("m.mp4"), "--bitrate", "fast"}, "bad --bitrate 'fast'"},
  };
  for (const Case& c : cases) {
    ExpectRefused(c.args, c.message);
    if (c.args[0] != "-") {
      EXPECT_FALSE(fs::exists(c.args[0])) << c.args[0];
    }
  }
}

// The options are well formed, so this is not the exit code 2 of a bad command line. The failure
// comes when the encoder is opened, and it still must leave no file behind.
TEST_F(StreamMaker, AnEncoderThatWillNotOpenStopsTheStartWithOneLine) {
  // SVT-AV1 takes nothing smaller than 64 x 64.
  const std::string out = Path("tiny.mkv");
  Program p(Args({out, "--codec", "av1", "--scale", "16x16", "--seconds", "1", "--virtual-screen", "320x240x32"}),
            VirtualEnv(), m_dir);
  EXPECT_EQ(p.Wait(), 1);
  const std::string err = p.Err();
  EXPECT_EQ(err.rfind("radidido record: the recording did not start (E_FAIL (0x80004005)): cannot open libsvtav1 at 16x16", 0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(fs::exists(out));
}

// A small file system that fills up while recording, in a mount namespace of
// our own (unprivileged where the kernel allows it).
class FullDisk : public RecordCommand {
 protected:
  // Runs `script` with $SMALL a tmpfs of `size` and the program as $RADIDIDO;
  // false when no namespace can be had here.
  bool RunOnSmallDisk(const std::string& size, const std::string& script) {
    const std::string small = Path("small");
    fs::create_directories(small);
    // A trial in a namespace of its own, which vanishes with its shell. Error output is included,
    // so any answer but a plain ok means that mounting is not allowed here.
    const std::string probe = Shell("unshare -rm sh -c 'mount -t tmpfs -o size=16k tmpfs " + small + " && echo ok' 2>&1");
    if (probe != "ok\n") return false;
    // The mount comes first and set -u stops the script at an unset variable. The file is closed
    // at the end of this statement, before the shell below reads it.
    std::ofstream(Path("script.sh")) << "set -u\nmount -t tmpfs -o size=" << size << " tmpfs \"$SMALL\"\n" << script;
    // The small disk exists only inside the namespace and is gone when the script ends. Whatever a
    // test wants to see has to be copied to $OUT, the test's folder, by the script.
    Shell("env -u DISPLAY -u RADIDIDO_DISPLAY SMALL='" + small + "' RADIDIDO='" + RADIDIDO_PROGRAM_FILE +
          "' OUT='" + m_dir + "' unshare -rm sh '" + Path("script.sh") + "' >/dev/null 2>&1");
    return true;
  }
};

TEST_F(FullDisk, EndsWithAnErrorAndLeavesAPlayableFile) {
  const bool bRan = RunOnSmallDisk("256k",
      "for ext in mp4 mkv; do\n"
      "  date +%s.%N >\"$OUT/start.$ext.txt\"\n"
      "  timeout 60 \"$RADIDIDO\" record \"$SMALL/full.$ext\" --virtual-screen 320x240x32 --preset ultrafast --crf 0 "
      "    >\"$OUT/out.$ext.txt\" 2>\"$OUT/err.$ext.txt\"\n"
      "  echo $? >\"$OUT/rc.$ext.txt\"\n"
      "  date +%s.%N >\"$OUT/end.$ext.txt\"\n"
      "  cp \"$SMALL/full.$ext\" \"$OUT/full.$ext\"; rm -f \"$SMALL\"/*\n"
      "done\n");
  RADIDIDO_NEED(std::string(bRan ? "" : "user and mount namespaces (for a small tmpfs)"));
  for (const std::string ext : {"mp4", "mkv"}) {
    EXPECT_EQ(ReadAll(Path("rc." + ext + ".txt")), "1\n") << ext;
    const std::string err = ReadAll(Path("err." + ext + ".txt"));
    EXPECT_NE(err.find("radidido record: cannot write '" + Path("small/full." + ext) + "': No space left on device"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadAll(Path("out." + ext + ".txt")), "");
    const std::string file = Path("full." + ext);
    EXPECT_EQ(DecodeErrors(file), "") << ext;
    EXPECT_GT(Num(Probe(file)["video"], "nb_read_packets"), 5) << ext;
    // The failed write ends the recording (nothing else would: no --seconds)
    // within about a second: the run lasts the file's length, its start-up
    // and that second.
    const double ran = std::atof(ReadAll(Path("end." + ext + ".txt")).c_str()) -
                       std::atof(ReadAll(Path("start." + ext + ".txt")).c_str());
    // A Matroska file cut by the full disk has no duration: its last packet says how far it got.
    const double held = std::atof(Shell("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + file +
                                        "' | sort -n | tail -1").c_str());
    EXPECT_GT(held, 0) << ext;
    EXPECT_LT(ran - held, 3.0) << ext << ": ran " << ran << " s for " << held << " s in the file";
  }
}

TEST_F(FullDisk, BuiltinSinkKeepsTheEarlierFile) {
  const bool bRan = RunOnSmallDisk("160k",
      "head -c 60000 /dev/zero >\"$SMALL/kept.mp4\"\n"
      "\"$RADIDIDO\" record \"$SMALL/kept.mp4\" -y --builtin-mp4 --virtual-screen 320x240x32 2>\"$OUT/err.txt\"\n"
      "echo $? >\"$OUT/rc.txt\"\n"
      "ls -A \"$SMALL\" >\"$OUT/left.txt\"; cp \"$SMALL/kept.mp4\" \"$OUT/kept.mp4\"\n");
  RADIDIDO_NEED(std::string(bRan ? "" : "user and mount namespaces (for a small tmpfs)"));
  EXPECT_EQ(ReadAll(Path("rc.txt")), "1\n");
  const std::string err = ReadAll(Path("err.txt"));
  EXPECT_NE(err.find("No space left on device (the file that was there is kept)"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(Path("kept.mp4")), std::string(60000, '\0'));
  EXPECT_EQ(ReadAll(Path("left.txt")), "kept.mp4\n");
}

// A new file of the built-in sink is written in place, in fragments: when the
// disk fills, what was recorded stays and plays although it cannot be finished.
TEST_F(FullDisk, BuiltinSinkKeepsWhatANewFileRecorded) {
  const bool bRan = RunOnSmallDisk("160k",
      "timeout 60 \"$RADIDIDO\" record \"$SMALL/fresh.mp4\" --builtin-mp4 --virtual-screen 320x240x32 "
      "  2>\"$OUT/err.txt\"\n"
      "echo $? >\"$OUT/rc.txt\"\n"
      "ls -A \"$SMALL\" >\"$OUT/left.txt\"; cp \"$SMALL/fresh.mp4\" \"$OUT/fresh.mp4\"\n");
  RADIDIDO_NEED(std::string(bRan ? "" : "user and mount namespaces (for a small tmpfs)"));
  EXPECT_EQ(ReadAll(Path("rc.txt")), "1\n");
  const std::string err = ReadAll(Path("err.txt"));
  EXPECT_NE(err.find("radidido record: cannot write '" + Path("small/fresh.mp4") +
                     "': No space left on device; what was recorded plays as it is"),
            std::string::npos)
      << err;
  EXPECT_EQ(ReadAll(Path("left.txt")), "fresh.mp4\n");
  const std::string file = Path("fresh.mp4");
  EXPECT_EQ(DecodeErrors(file), "");
  EXPECT_GT(Num(Probe(file)["video"], "nb_read_packets"), 25);
}

TEST_F(FullDisk, BuiltinSinkKeepsAFinishedRecordingWhateverRoomIsLeft) {
  // About 55 kB are left once the second is written: little room, but the
  // file is whole, so it is kept and the user warned.
  const bool bRan = RunOnSmallDisk("256k",
      "head -c $((256 * 1024 - 90 * 1024)) /dev/zero >\"$SMALL/fill\"\n"
      "\"$RADIDIDO\" record \"$SMALL/tight.mp4\" --builtin-mp4 --seconds 1 --virtual-screen 320x240x32 "
      "  2>\"$OUT/err.txt\"\n"
      "echo $? >\"$OUT/rc.txt\"\n"
      "cp \"$SMALL/tight.mp4\" \"$OUT/tight.mp4\"\n");
  RADIDIDO_NEED(std::string(bRan ? "" : "user and mount namespaces (for a small tmpfs)"));
  const std::string err = ReadAll(Path("err.txt"));
  EXPECT_EQ(ReadAll(Path("rc.txt")), "0\n") << err;
  EXPECT_NE(err.find("is nearly full"), std::string::npos) << err;
  const std::string file = Path("tight.mp4");
  EXPECT_EQ(DecodeErrors(file), "");
  EXPECT_GT(Num(Probe(file)["video"], "nb_read_packets"), 15);
}

class LargeScreen : public XvfbRecord {
 protected:
  // Called from XvfbRecord::SetUp(), so the size is in force before the server starts.
  x11test::CXvfb::Config ServerConfig() const override {
    x11test::CXvfb::Config config;
    config.width = 2560;
    config.height = 1440;
    return config;
  }
};

// Without an option the recording has the size of the screen. --max-size shrinks it in proportion,
// 2560x1440 by three quarters to 1920x1080, and an odd --scale width of 641 becomes 640.
TEST_F(LargeScreen, RecordsAtTheScreensOwnSizeUnlessAskedOtherwise) {
  struct Case {
    std::vector<std::string> args;
    const char* width;
    const char* height;
    // Null where no scaling takes place and the summary is not searched for a note.
    const char* note;
  } cases[] = {
      {{}, "2560", "1440", nullptr},
      {{"--max-size", "1920x1080"}, "1920", "1080", "the 2560x1440 capture is scaled to 1920x1080"},
      {{"--scale", "641x360"}, "640", "360", "scaled to 640x360"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string out = Path("large" + std::to_string(i++) + ".mp4");
    std::vector<std::string> rest{out, "--seconds", "1", "--fps", "5", "--preset", "ultrafast"};
    rest.insert(rest.end(), c.args.begin(), c.args.end());
    Program p(Args(rest), XEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    auto streams = Probe(out);
    EXPECT_EQ(streams["video"]["width"], c.width);
    EXPECT_EQ(streams["video"]["height"], c.height);
    EXPECT_EQ(DecodeErrors(out), "");
    if (c.note) {
      EXPECT_NE(p.Out().find(c.note), std::string::npos) << p.Out();
    }
  }
}

TEST_F(StreamMaker, OutputChoicesThatCannotWorkGetOneLineAndNoFile) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--replay", "0"}, "bad --replay '0' (1 to 3600 seconds)"},
      {{"--replay", "-5"}, "bad --replay '-5' (1 to 3600 seconds)"},
      {{"--replay", "86400"}, "bad --replay '86400' (1 to 3600 seconds)"},
      {{Path("a.mp4"), "--segment-time", "0"}, "bad --segment-time '0' (1 s to 24 h"},
      {{Path("a.mp4"), "--segment-time", "5x"}, "bad --segment-time '5x'"},
      {{Path("a.mp4"), "--segment-time", "100h"}, "bad --segment-time '100h'"},
      {{Path("a.mp4"), "--segment-size", "-1M"}, "bad --segment-size '-1M' (64k to 1000G"},
      {{Path("a.mp4"), "--segment-size", "10"}, "bad --segment-size '10'"},
      {{"ftp://user:hunter2@example.org/x"}, "unknown URL scheme in 'ftp://user:***@example.org/x' (rtmp://, srt:// or udp://)"},
      {{Path("a.mp4"), "--tee", Path("b.mp4")}, "--tee needs a stream output (rtmp://, srt:// or udp://)"},
      {{Path("a.mp4"), "--reconnect", "5"}, "--reconnect needs a stream output"},
      {{"--output-pattern", "x-%H.mp4"}, "--output-pattern names replay saves: it needs --replay"},
      {{"--replay", "5", "--output-pattern", "x.txt"}, "bad --output-pattern 'x.txt'"},
      {{"--replay", "5", Path("a.mp4")}, "--replay writes only its saves, named by --output-pattern"},
      {{"--replay", "5", "--segment-time", "10"}, "choose --replay or --segment-time/--segment-size, not both"},
      {{"-", "--segment-time", "10"}, "--segment-time and --segment-size need an output file"},
      {{Path("a.mp4"), "--segment-time", "10", "--builtin-mp4"}, "--builtin-mp4 writes one file only"},
      {{Path("a.mp4"), "--audio", "tone", "--audio", "tone", "--builtin-mp4"},
       "--builtin-mp4 records one sound track: give --audio once"},
      {{Path("a.mp4"), Path("b.mp4")}, "one output file at most"},
  };
  for (const Case& c : cases) {
    const std::string err = ExpectRefused(c.args, c.message);
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  }
  EXPECT_EQ(Shell("ls '" + m_dir + "' | grep -v -x -e stdout.txt -e stderr.txt"), "");
}

TEST_F(StreamMaker, SplitFilesByTimeHoldTheWholeRecording) {
  const std::string out = Path("split.mp4");
  Program p(Args({out, "--seconds", "3.5", "--segment-time", "1", "--virtual-screen", "320x240x32"}), VirtualEnv(), m_dir);
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_NE(p.Out().find("recorded 4 files " + Path("split-000.mp4") + " to " + Path("split-003.mp4") + ": video 3."),
            std::string::npos)
      << p.Out();
  double video = 0, audio = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string piece = Path("split-00" + std::to_string(i) + ".mp4");
    SCOPED_TRACE(piece);
    ExpectOrdinaryMp4(piece);
    EXPECT_EQ(DecodeErrors(piece), "");
    auto streams = Probe(piece);
    video += Num(streams["video"], "duration");
    audio += Num(streams["audio"], "duration");
  }
  EXPECT_NEAR(video, 3.5, 0.1);
  EXPECT_NEAR(audio, 3.5, 0.1);
}

// --replay: nothing written until SIGUSR2; a save whose name is taken is
// refused with a line and the recording goes on; the next gets a name of its own.
TEST_F(StreamMaker, ReplaySavesOnSignalWhileTheRecordingGoesOn) {
  std::ofstream(Path("replay.mp4")) << "mine";
  Program p(Args({"--replay", "2", "--output-pattern", "replay.mp4", "--seconds", "6", "--virtual-screen", "320x240x32"}),
            VirtualEnv(), m_dir);
  ASSERT_TRUE(WaitForText(p, "replay "));  // the progress line shows the ring
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  p.Signal(SIGUSR2);
  ASSERT_TRUE(WaitForText(p, "cannot save the replay: 'replay.mp4' exists: -y (--overwrite) replaces it"));
  p.Signal(SIGUSR2);
  ASSERT_TRUE(WaitForText(p, "saved the replay to 'replay-1.mp4'"));
  ASSERT_EQ(p.Wait(), 0) << p.Err();
  EXPECT_EQ(Shell("cat '" + Path("replay.mp4") + "'"), "mine");
  const std::string save = Path("replay-1.mp4");
  ExpectOrdinaryMp4(save);
  EXPECT_EQ(DecodeErrors(save), "");
  auto streams = Probe(save);
  EXPECT_GE(Num(streams["video"], "duration"), 2.0);
  EXPECT_LE(Num(streams["video"], "duration"), 4.1);
  EXPECT_NEAR(Num(streams["audio"], "duration"), Num(streams["video"], "duration"), 0.1);
  EXPECT_EQ(Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" + save + "' | head -1")
                .rfind('K', 0),
            0u);
  EXPECT_NE(p.Out().find("recorded the replay buffer"), std::string::npos) << p.Out();
}

// The stream key and the password are secrets: no line on the terminal, in the
// summary or in the log shows them, whether the stream works, ends or never starts.
TEST_F(StreamMaker, StreamsToAListenerAndAServerThatGoesAwayEndsWithOneLine) {
  testsupport::CStreamListener listener;
  ASSERT_TRUE(listener.Start("rtmp", Path("received.flv"))) << listener.Error();
  const std::string server = "127.0.0.1:" + std::to_string(listener.Port());
  const std::string url = "rtmp://user:hunter2@" + server + "/live/sk-0123-Secret";
  const std::string shown = "rtmp://user:***@" + server + "/live/***";
  auto expectNoSecret = [&](const Program& p, const std::string& log) {
    for (const std::string& text : {p.Out(), p.Err(), ReadAll(log)})
      for (const char* secret : {"hunter2", "sk-0123", "Secret"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  };
  const std::vector<std::string> logged{"--log", Path("stream.log"), "--log-level", "1"};
  {
    std::vector<std::string> rest{url, "--tee", Path("tee.mkv"), "--seconds", "2", "--virtual-screen", "320x240x32"};
    rest.insert(rest.end(), logged.begin(), logged.end());
    Program p(Args(rest), VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_NE(p.Out().find("  streamed to " + shown), std::string::npos) << p.Out();
    EXPECT_NE(p.Err().find(" fps "), std::string::npos) << "a progress line: " << p.Err();
    EXPECT_NE(ReadAll(Path("stream.log")).find("ScreenRecorder"), std::string::npos) << "the module's log";
    expectNoSecret(p, Path("stream.log"));
    EXPECT_GE(listener.Wait(8000), 0);
    EXPECT_EQ(DecodeErrors(Path("received.flv")), "");
    EXPECT_NEAR(LastVideoTime(Path("received.flv")), 2.0, 0.3);
    EXPECT_EQ(DecodeErrors(Path("tee.mkv")), "");
  }
  {
    // Nothing listens: the stream never starts.
    const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort(SOCK_STREAM));
    std::vector<std::string> rest{"rtmp://" + nowhere + "/live/sk-0123-Secret", "--tee", Path("tee1.mkv"),
                                  "--virtual-screen", "320x240x32"};
    rest.insert(rest.end(), logged.begin(), logged.end());
    Program p(Args(rest), VirtualEnv(), m_dir);
    EXPECT_EQ(p.WaitWithin(30), 1);
    EXPECT_NE(p.Err().find("rtmp://" + nowhere + "/live/***"), std::string::npos) << p.Err();
    expectNoSecret(p, Path("stream.log"));
  }
  testsupport::CStreamListener second;
  ASSERT_TRUE(second.Start("rtmp", Path("gone.flv"), listener.Port())) << second.Error();
  std::vector<std::string> rest{url, "--tee", Path("tee2.mkv"), "--virtual-screen", "320x240x32"};
  rest.insert(rest.end(), logged.begin(), logged.end());
  Program p(Args(rest), VirtualEnv(), m_dir);
  ASSERT_TRUE(WaitForText(p, " fps "));
  second.Kill();
  const int rc = p.Wait();  // no --seconds: only the stream's end stops it
  const std::string err = p.Err();
  EXPECT_EQ(rc, 1) << err;
  EXPECT_NE(err.find("radidido record: the stream to " + shown + " ended: "), std::string::npos) << err;
  expectNoSecret(p, Path("stream.log"));
  EXPECT_EQ(DecodeErrors(Path("tee2.mkv")), "");
}

}  // namespace
