// `radidido record` with live sound from a real PulseAudio server: every
// source's pitch through the whole file, sound and picture of one length,
// and the server's failures. Files are read back with ffprobe and ffmpeg.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "ProgramText.h"
#include "PulseServer.h"

namespace {

namespace fs = std::filesystem;

// Resumes one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Where a stream ends: its own duration, or (Matroska keeps none) its last
// packet's end.
double Duration(const std::string& path, const char* stream) {
  std::string out = Shell(std::string("ffprobe -v error -select_streams ") + stream +
                          " -show_entries stream=duration -of csv=p=0 '" + path + "' 2>/dev/null");
  if (out.rfind("N/A", 0) == 0)
    out = Shell(std::string("ffprobe -v error -select_streams ") + stream +
                " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + path +
                "' 2>/dev/null | awk -F, 'length($1) { end = $1 + $2 } END { print end }'");
  return out.empty() ? -1.0 : std::stod(out);
}

// Gives each test its own PulseAudio server with known tones, and runs the recorder as a child
// process whose output and files land in m_dir under the server's directory. Tests judge a run by
// its exit code, by its two text streams and by reading the recorded file back.
class LiveAudioRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.Start({"module-null-sink sink_name=speakers",
                                "module-sine-source source_name=voice frequency=440 rate=48000",
                                "module-sine-source source_name=other frequency=880 rate=44100"}))
        << m_server.Error();
    // Makes "mic" mean the 440 Hz source; the pitch checks and the "default: --audio mic" line of
    // the listing depend on it.
    m_server.Run("pactl set-default-source voice");
    m_dir = m_server.Dir() + "/out";
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    // waitpid then reaps the player so that no zombie is left behind.
    if (m_player > 0) {
      kill(m_player, SIGKILL);
      waitpid(m_player, nullptr, 0);
    }
  }
  // A 660 Hz tone playing into the speakers, in small buffers as a desktop
  // player would.
  void PlayTone() {
    // The tone lasts 60 seconds so that it outlives the several recordings one test makes.
    const std::string wav = m_dir + "/tone.wav";
    audiotest::WriteToneWav(wav, 44100, 2, 660, 60);
    // A player's usual buffer: with only 20 ms a busy machine starves it, and
    // the desktop then really plays gaps of silence.
    m_player = m_server.Spawn({"paplay", "-d", "speakers", "--latency-msec=250", wav});
    // The sink runs only once something plays into it; recording earlier could catch silence
    // before the tone.
    ASSERT_TRUE(m_server.WaitForState("sinks", "speakers", "RUNNING"));
  }
  // Launches the recorder without waiting, so a test can disturb the server meanwhile; the caller
  // must pass the pid to Wait. Runs share the stdout and stderr files, so read Out() and Err()
  // before the next Start.
  pid_t Start(const std::vector<std::string>& rest, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = m_server.Env();
    env.insert(env.end(), {"DISPLAY=", "RADIDIDO_DISPLAY=virtual"});
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> args{RADIDIDO_PROGRAM_FILE, "record"};
    args.insert(args.end(), rest.begin(), rest.end());
    return testsupport::SpawnProgram(args, env, m_dir + "/stdout", m_dir + "/stderr");
  }
  static int Wait(pid_t pid) { return testsupport::WaitProgram(pid); }
  int Record(const std::vector<std::string>& rest, const std::vector<std::string>& env = {}) {
    return Wait(Start(rest, env));
  }
  // Waits until the program has printed this many progress lines.
  bool WaitForProgress(size_t lines) const {
    // Counts the lines printed since the program started, not since this call, so a later wait
    // must ask for a higher total. Gives up with false after 30 seconds, which keeps a hung
    // recorder from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(Err(), " fps ") >= lines) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The output path comes first and the options follow, so a test can append further options to
  // the result.
  std::vector<std::string> Args(const std::string& out, const std::string& audio, const char* seconds = "2") const {
    return {out, "--seconds", seconds, "--virtual-screen", "320x240x32", "--fps", "10", "--audio", audio};
  }
  std::string Out() const { return ReadAll(m_dir + "/stdout"); }
  // Reads the file anew on each call, which lets WaitForProgress follow a recorder that is still
  // running.
  std::string Err() const { return ReadAll(m_dir + "/stderr"); }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

  audiotest::CPulseServer m_server;
  std::string m_dir;
  pid_t m_player = -1;
};

TEST_F(LiveAudioRecord, EachSourceKeepsItsPitchAndTheVideosLength) {
  PlayTone();
  struct Case {
    const char* audio;
    std::vector<double> pitches;
    const char* channels;
  } cases[] = {
      {"mic", {440}, "1"},
      {"desktop", {660}, "2"},  // stereo stays stereo
      {"mic+desktop", {440, 660}, "2"},
      {"pulse:other", {880}, "1"},
      {"pulse:speakers", {660}, "2"},  // a sink by name: its monitor
      {"pulse:other+desktop", {880, 660}, "2"},  // named sources mix as the defaults do
  };
  for (const Case& c : cases) {
    const std::string out = Path(std::string("rec-") + c.audio + ".mp4");
    ASSERT_EQ(Record(Args(out, c.audio)), 0) << c.audio << ": " << Err();
    EXPECT_EQ(Out().find("silence"), std::string::npos) << c.audio << ": " << Out();
    const double audio = Duration(out, "a"), video = Duration(out, "v");
    EXPECT_NEAR(audio, 2.0, 0.2) << c.audio;
    EXPECT_NEAR(audio, video, 0.2) << c.audio;
    EXPECT_EQ(Shell("ffprobe -v error -select_streams a -show_entries stream=channels -of csv=p=0 '" + out + "'"),
              std::string(c.channels) + "\n")
        << c.audio;
    const int rate = 48000;
    const std::vector<int16_t> pcm = audiotest::DecodeAudio(out, rate);
    ASSERT_GT(pcm.size(), static_cast<size_t>(rate)) << c.audio;
    // Every quarter second, each pitch holds its share of the sound.
    const size_t window = rate / 4;
    for (size_t at = 0; at + window <= pcm.size(); at += window)
      for (double pitch : c.pitches)
        EXPECT_GT(audiotest::ToneShare(pcm.data() + at, window, rate, pitch), 0.6 / c.pitches.size())
            << c.audio << " at " << static_cast<double>(at) / rate << " s, " << pitch << " Hz";
  }
}

// --audio twice: the microphone (a sine source) and the desktop (paplay's
// tone) each in a track of its own, named, as long as the video, in every
// container; the summary lists both.
TEST_F(LiveAudioRecord, MicrophoneAndDesktopAsTracksOfTheirOwn) {
  PlayTone();
  // The null sink's monitor carries the player's sound only once its first
  // buffers have gone through; before that it gives silence.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const char* name : {"tracks.mp4", "tracks.mkv"}) {
    SCOPED_TRACE(name);
    const std::string out = Path(name);
    std::vector<std::string> args{out, "--seconds", "2", "--virtual-screen", "320x240x32", "--audio", "mic", "--audio", "desktop"};
    ASSERT_EQ(Record(args), 0) << Err();
    const bool bMp4 = std::string(name).ends_with(".mp4");
    EXPECT_EQ(Shell(std::string("ffprobe -v error -select_streams a -show_entries stream_tags=") +
                    (bMp4 ? "handler_name" : "title") + " -of csv=p=0 '" + out + "'"),
              "Microphone\nDesktop\n");
    EXPECT_NE(Out().find("track 1 \"Microphone\": aac"), std::string::npos) << Out();
    EXPECT_NE(Out().find("track 2 \"Desktop\": aac"), std::string::npos) << Out();
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -map 0 -f null - 2>&1"), "");
    // Where each stream starts and ends, by its packets.
    std::map<int, std::pair<double, double>> spans;
    std::istringstream lines(Shell("ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 '" +
                                   out + "'"));
    for (std::string line; std::getline(lines, line);) {
      int index = 0;
      double pts = 0, duration = 0;
      if (std::sscanf(line.c_str(), "%d,%lf,%lf", &index, &pts, &duration) < 3) continue;
      auto it = spans.emplace(index, std::make_pair(pts, pts + duration)).first;
      it->second.first = std::min(it->second.first, pts);
      it->second.second = std::max(it->second.second, pts + duration);
    }
    ASSERT_EQ(spans.size(), 3u);
    // Starts as players go by them (an MP4's edit list leaves the encoder's priming out).
    std::istringstream starts(Shell("ffprobe -v error -show_entries stream=start_time -of csv=p=0 '" + out + "'"));
    double start[3] = {};
    for (double& t : start) starts >> t;
    const double pitches[] = {440, 660};
    for (int track = 0; track < 2; ++track) {
      EXPECT_NEAR(start[track + 1], start[0], 0.05) << "track " << track;
      EXPECT_NEAR(spans[track + 1].second, spans[0].second, 0.05) << "track " << track;
      const int rate = 48000;
      const std::vector<int16_t> pcm = audiotest::DecodeAudio(out, rate, track);
      ASSERT_GT(pcm.size(), static_cast<size_t>(rate)) << track;
      // The monitor delivers a player's latency late: the stop leaves that
      // much of its track to silence at the end.
      const size_t window = rate / 4, tail = rate * 3 / 10;
      for (size_t at = 0; at + window + tail <= pcm.size(); at += window) {
        EXPECT_GT(audiotest::ToneShare(pcm.data() + at, window, rate, pitches[track]), 0.6)
            << "track " << track << " at " << static_cast<double>(at) / rate << " s";
        EXPECT_LT(audiotest::ToneShare(pcm.data() + at, window, rate, pitches[1 - track]), 0.1)
            << "track " << track << " at " << static_cast<double>(at) / rate << " s";
      }
    }
  }
}

// Desktop sound that is already playing, from a player with its usual deep
// buffer, is in the file from its first tenth of a second to its last, on
// PulseAudio and on PipeWire's PulseAudio server.
TEST_F(LiveAudioRecord, DesktopSoundAlreadyPlayingIsWholeFromTheStart) {
  struct Case {
    const char* what;
    bool bPipeWire;
  } cases[] = {{"PulseAudio", false}, {"pipewire-pulse", true}};
  for (const Case& c : cases) {
    if (c.bPipeWire) {
      if (const std::string missing = audiotest::CPulseServer::MissingPipeWire(); !missing.empty())
        GTEST_SKIP() << "PipeWire's PulseAudio server needs " << missing << " (scripts/setup installs it)";
      kill(m_player, SIGKILL);
      waitpid(m_player, nullptr, 0);
      ASSERT_TRUE(m_server.StartPipeWire({"module-null-sink sink_name=speakers"})) << m_server.Error();
      m_server.Run("pactl set-default-sink speakers");
      m_dir = m_server.Dir() + "/out";
      fs::create_directories(m_dir);
    }
    // paplay's own buffer: two seconds.
    const std::string wav = m_dir + "/tone.wav";
    audiotest::WriteToneWav(wav, 44100, 2, 660, 60);
    m_player = m_server.Spawn({"paplay", "-d", "speakers", wav});
    ASSERT_TRUE(m_server.WaitForState("sinks", "speakers", "RUNNING")) << c.what;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string out = Path(std::string("desktop-") + (c.bPipeWire ? "pw" : "pa") + ".mp4");
    ASSERT_EQ(Record(Args(out, "desktop")), 0) << c.what << ": " << Err();
    EXPECT_EQ(Out().find("silence"), std::string::npos) << c.what << ": " << Out();
    const int rate = 48000;
    const std::vector<int16_t> pcm = audiotest::DecodeAudio(out, rate);
    ASSERT_GT(pcm.size(), static_cast<size_t>(rate) * 3 / 2) << c.what;
    const size_t window = rate / 10;
    for (size_t at = rate / 5; at + window <= pcm.size(); at += window)
      EXPECT_GT(audiotest::ToneShare(pcm.data() + at, window, rate, 660), 0.6)
          << c.what << " at " << static_cast<double>(at) / rate << " s";
  }
}

// The keywords stay keywords when a file of that name is in the current
// folder; "./mic" names the file.
TEST_F(LiveAudioRecord, AFileNamedLikeAKeywordIsReadThroughItsPath) {
  audiotest::WriteToneWav(Path("mic"), 48000, 1, 1320, 3);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
  const struct {
    const char* audio;
    double pitch;
  } cases[] = {{"./mic", 1320}, {"mic", 440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio);
    const std::string out = Path("named.mkv");
    EXPECT_EQ(Record({out, "-y", "--seconds", "1", "--virtual-screen", "320x240x32", "--fps", "10", "--audio", c.audio}),
              0)
        << Err();
    const std::vector<int16_t> pcm = audiotest::DecodeAudio(out, 48000);
    ASSERT_GT(pcm.size(), 24000u);
    EXPECT_GT(audiotest::ToneShare(pcm.data() + 4800, 19200, 48000, c.pitch), 0.6);
  }
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(LiveAudioRecord, AServerOrSourceThatIsNotThereGetsOneLineAndNoFile) {
  struct Case {
    std::vector<std::string> env;
    const char* audio;
    std::string line;
  } cases[] = {
      {{"PULSE_SERVER=unix:/nonexistent/native"}, "mic",
       "radidido record: cannot connect to the PulseAudio server unix:/nonexistent/native: Connection refused\n"},
      {{}, "pulse:nothing",
       "radidido record: the PulseAudio server " + m_server.Server() +
           " has no source or sink named 'nothing' (see --list-audio)\n"},
  };
  for (const Case& c : cases) {
    const std::string out = Path("missing.mp4");
    EXPECT_EQ(Record(Args(out, c.audio), c.env), 1) << c.audio;
    // Compares the whole of stderr, so an extra line fails as much as a wrong one.
    EXPECT_EQ(Err(), c.line);
    EXPECT_FALSE(fs::exists(out)) << c.audio;
  }
}

// A server that dies is filled with silence at once; one that stalls past
// its source's lateness gets silence for the stall, and the sound goes on at
// once when it comes back. A source that delivers two seconds at once and is
// held up for one is late, not gone: no silence.
TEST_F(LiveAudioRecord, AServerThatDiesOrStallsLeavesAWholeFileOnSilence) {
  PlayTone();
  struct Case {
    const char* what;
    const char* audio;
    bool bKill;
    size_t frozenLines;  // progress lines while frozen
    bool bSilence;
    double pitch;
    const char* ext;  // the silence line is in every container's summary
  } cases[] = {
      {"dies", "mic", true, 0, true, 440, ".mkv"},
      {"stalls", "desktop", false, 1, true, 660, ".mp4"},
      {"holds a block up", "mic", false, 1, false, 440, ".webm"},
  };
  for (const Case& c : cases) {
    const std::string out = Path(std::string(c.what) + c.ext);
    const pid_t pid = Start(Args(out, c.audio, "4"));
    ASSERT_TRUE(WaitForProgress(1)) << c.what << ": " << Err();
    if (c.bKill) {
      m_server.Kill();
    } else {
      m_server.Freeze();
      const bool bWaited = WaitForProgress(1 + c.frozenLines);
      m_server.Thaw();
      ASSERT_TRUE(bWaited) << Err();
    }
    ASSERT_EQ(Wait(pid), 0) << c.what << ": " << Err();
    EXPECT_EQ(Count(Err(), "warning: lost the PulseAudio server"), c.bKill ? 1u : 0u) << c.what << ": " << Err();
    EXPECT_EQ(Out().find("s of silence put in where the source delivered nothing") != std::string::npos, c.bSilence)
        << c.what << ": " << Out();
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "") << c.what;
    EXPECT_NEAR(Duration(out, "a"), 4.0, 0.25) << c.what;
    EXPECT_NEAR(Duration(out, "a"), Duration(out, "v"), 0.2) << c.what;
    if (!c.bKill) {
      // Whole in its first half second and its last.
      const int rate = 48000;
      const std::vector<int16_t> pcm = audiotest::DecodeAudio(out, rate);
      ASSERT_GT(pcm.size(), static_cast<size_t>(rate) * 3) << c.what;
      const size_t window = rate / 10;
      for (size_t at : {size_t{rate / 5}, size_t{rate / 2}, pcm.size() - rate / 2, pcm.size() - window - rate / 10})
        EXPECT_GT(audiotest::ToneShare(pcm.data() + at, window, rate, c.pitch), 0.6)
            << c.what << " at " << static_cast<double>(at) / rate << " s";
    }
    if (c.bKill) {
      ASSERT_TRUE(m_server.Start({"module-null-sink sink_name=speakers",
                                  "module-sine-source source_name=voice frequency=440 rate=48000"}))
          << m_server.Error();
      m_server.Run("pactl set-default-source voice");
      m_dir = m_server.Dir() + "/out";
      std::filesystem::create_directories(m_dir);
      kill(m_player, SIGKILL);
      waitpid(m_player, nullptr, 0);
      PlayTone();
    }
  }
}

// Listing needs no output path. The expected text ties back to SetUp: "voice" is the default
// source, and the 44100 Hz entry is "other".
TEST_F(LiveAudioRecord, ListsSourcesAndSinksWithTheirDescriptions) {
  ASSERT_EQ(Record({"--list-audio"}), 0) << Err();
  const std::string list = Out();
  EXPECT_NE(list.find("PulseAudio server " + m_server.Server() + "\n"), std::string::npos) << list;
  for (const char* what : {"  voice ", "Sine source at 440 Hz", "default: --audio mic", "  speakers.monitor ",
                           "monitor of speakers", "  speakers ", "default: --audio desktop", "(1 ch, 44100 Hz)"})
    EXPECT_NE(list.find(what), std::string::npos) << what << " in\n" << list;
}

}  // namespace

namespace {

// Sound the sink cannot take as it comes is converted on the way; a setting
// it cannot take at all is refused before anything is written.
TEST_F(LiveAudioRecord, TheSinksFormatsAreMetByConversion) {
  // At 192000 Hz this lies above the highest rate the sink takes, so the file is expected to come
  // out at 96000.
  const std::string wav192 = Path("192k.wav");
  audiotest::WriteToneWav(wav192, 192000, 2, 1000, 1.0);
  const std::string wav44 = Path("44k.wav");
  audiotest::WriteToneWav(wav44, 44100, 2, 1000, 1.0);
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::string audio;
    const char* rate;
    const char* channels;
  } cases[] = {
      {"a rate above AAC's", {}, wav192, "96000", "2"},
      {"mixed down", {"--audio-channels", "1"}, wav44, "44100", "1"},
      {"tone at a chosen rate, in stereo", {"--audio-rate", "22050", "--audio-channels", "2"}, "tone", "22050", "2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A number per case keeps the outputs apart, so no check can read an earlier case's file.
    const std::string out = Path("converted" + std::to_string(++n) + ".mp4");
    std::vector<std::string> args = Args(out, c.audio, "1");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(Record(args), 0) << c.what << ": " << Err();
    EXPECT_EQ(Shell("ffprobe -v error -select_streams a -show_entries stream=sample_rate,channels -of csv=p=0 '" +
                    out + "'"),
              std::string(c.rate) + "," + c.channels + "\n")
        << c.what;
    // Decoding at 48000 whatever the file's own rate lets one window serve all cases: samples 6000
    // to 18000, or 0.125 to 0.375 seconds. The size check before it keeps that window inside the
    // buffer.
    const std::vector<int16_t> pcm = audiotest::DecodeAudio(out, 48000);
    ASSERT_GT(pcm.size(), 24000u) << c.what;
    // The tone is 440 Hz, the files 1000 Hz.
    EXPECT_GT(audiotest::ToneShare(pcm.data() + 6000, 12000, 48000, c.audio == "tone" ? 440 : 1000), 0.8) << c.what;
  }
  const std::string refused = Path("refused.mp4");
  // A rate asked for explicitly is refused, not rounded: 44000 yields an error naming 44100, and
  // no file may be left behind.
  EXPECT_EQ(Record({refused, "--audio", "tone", "--audio-rate", "44000"}), 1);
  EXPECT_EQ(Err(), "radidido record: the recording's sink cannot take --audio-rate 44000 (the nearest it takes is "
                   "44100)\n");
  EXPECT_FALSE(fs::exists(refused));
}

}  // namespace
