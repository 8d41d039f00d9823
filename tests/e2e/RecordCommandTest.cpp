// End to end: the real `radidido record` program on the virtual desktop and
// on a private Xvfb, its files read back with ffprobe and ffmpeg.
#include <sched.h>

#include "tests/e2e/RecordSupport.h"

namespace {

using namespace e2e;

// The video's pictures for a recording of `slots` frame slots. A picture the
// machine could not capture on time is not written (the one before it is
// held), so a loaded machine writes fewer; never more than one a slot, and
// the last one again where it is held to the end.
void ExpectPictures(const Stream& video, double slots) {
  const double n = Num(video, "nb_read_packets");
  EXPECT_LE(n, slots + 2);
  EXPECT_GE(n, slots / 2);
}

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
    ExpectPictures(v, 75);
    EXPECT_EQ(a.at("codec_name"), "aac");
    EXPECT_NEAR(Num(a, "duration"), 3.0, 0.2);
    EXPECT_EQ(DecodeErrors(out), "");
    // The summary names the file and the frames the file holds.
    const std::string summary = p.Out();
    EXPECT_NE(summary.find("recorded " + fs::canonical(out).string() + ": "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" " + v.at("nb_read_packets") + " frames"), std::string::npos) << summary;
    // Not a terminal: one plain progress line a second.
    EXPECT_NE(p.Err().find("frames "), std::string::npos) << p.Err();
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
  ExpectPictures(streams["video"], (3.0 - paused) * 25);
  // No gap across the pause: a hold where the machine was slow is far shorter.
  EXPECT_LT(LargestVideoGap(out), 0.5);
  EXPECT_NE(p.Err().find("paused"), std::string::npos) << p.Err();
}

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
      {{"--region", "200,100,100,100"}, "96", "96"},  // reaches past the edge: masked, not refused
      {{"--window", "0x00020002"}, "120", "72"},      // the editor window, 120 x 75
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
  ExpectPictures(streams["video"], 20);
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
      {{Path("e.mp4"), "--audio", wav8}, {}, 1, "is not 16-bit PCM", Path("e.mp4")},
      {{Path("f.mp4"), "--audio", Path("missing.wav")}, {}, 1, "cannot open '" + Path("missing.wav") + "'",
       Path("f.mp4")},
      {{Path("g.mp4"), "--fps", "30"}, {}, 2, "bad --fps '30'", Path("g.mp4")},
      {{Path("h.mp4"), "--display", "x11"}, {}, 1, "cannot reach the X server", Path("h.mp4")},
      {{Path("i.mp4"), "--window", "5", "--region", "1,1,20,20"}, {}, 2, "at most one of", Path("i.mp4")},
      {{kept, "--window", "0x7777777"}, {}, 1, "there is no window", ""},
      // Writable, but longer than the MP4 sink takes.
      {{LongPath(), "--builtin-mp4"}, {}, 1, "the recording did not start (E_POINTER (0x80004003)): CMp4Record::SetOutputFileName,ConvertUnicodeToUtf8 failed", LongPath()},
      {{m_dir}, {}, 1, "it is a directory", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> rest = c.args;
    if (std::find(rest.begin(), rest.end(), "--display") == rest.end()) {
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
  auto streams = Probe(out);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(Num(streams["video"], "duration"), 2.4, 0.4);
  EXPECT_NEAR(Num(streams["audio"], "duration"), Num(streams["video"], "duration"), 0.2);
  EXPECT_EQ(DecodeErrors(out), "");
}

// Processes that spin on one processor until they are destroyed.
class BusyLoops {
 public:
  BusyLoops(int cpu, int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof(set), &set);
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : m_pids) kill(pid, SIGKILL);
    for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> m_pids;
};

// The first processor this process may run on.
int FirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

// Where a stream ends on the file's timeline, seconds.
double StreamEnd(const std::string& path, const char* stream) {
  std::istringstream in(Shell(std::string("ffprobe -v error -select_streams ") + stream +
                              " -show_entries stream=start_time,duration -of csv=p=0 '" + path + "' 2>/dev/null"));
  double start = -1, duration = -1;
  char comma = 0;
  in >> start >> comma >> duration;
  return start + duration;
}

TEST_F(RecordCommand, VideoKeepsToTheAudioWhenTheMachineIsBusy) {
  // The recorder and two busy loops share one processor: far fewer pictures
  // than 25 a second get captured, and those that do keep their times.
  const std::string cpu = std::to_string(FirstCpu());
  BusyLoops busy(FirstCpu(), 2);
  for (const std::string sink : {"--preset=ultrafast", "--builtin-mp4"}) {
    SCOPED_TRACE(sink);
    const std::string out = Path("busy" + sink.substr(2, 7) + ".mp4");
    Program p({"/usr/bin/taskset", "-c", cpu, RADIDIDO_PROGRAM_FILE, "record", out, "--seconds", "3",
               "--virtual-screen", "1280x720x32", "--audio", "tone", sink},
              VirtualEnv(), m_dir);
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    const double video = StreamEnd(out, "v");
    const double audio = StreamEnd(out, "a");
    EXPECT_NEAR(audio, 3.0, 0.25);
    EXPECT_NEAR(video, audio, 0.25);
    EXPECT_EQ(DecodeErrors(out), "");
  }
}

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
  ExpectPictures(streams["video"], 75);
}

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

}  // namespace
