// Shared by the end-to-end tests: the real `radidido` program run as a child
// with its own environment, and its files read back with ffprobe and ffmpeg.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/RunShell.h"
#include "tests/x11/XvfbServer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the bytes unchanged because of binary mode. A file that can't be opened gives an empty
// string, the same as an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its own environment and captured output.
class Program {
 public:
  // env: NAME=VALUE to set, NAME= alone to remove.
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& dir)
      : m_out(dir + "/stdout.txt"), m_err(dir + "/stderr.txt") {
    // From here the child runs its own copy of the test process. It must end in execv or _exit,
    // never return, or two processes would carry on with the test run.
    m_pid = fork();
    if (m_pid == 0) {
      for (const std::string& e : env) {
        const size_t eq = e.find('=');
        // The value is empty when '=' is the last character: "DISPLAY=" has eq 7 and size 8, so
        // DISPLAY is removed, while "DISPLAY=:5" sets it to ":5".
        if (eq == e.size() - 1)
          unsetenv(e.substr(0, eq).c_str());
        else
          setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
      const int in = open("/dev/null", O_RDONLY);
      // Truncation means a second Program given the same dir replaces the first one's output.
      const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // The pointers borrow from args, which outlives the exec. execv needs the closing null and
      // does no PATH search, so args[0] must be a path.
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
      // from the test process; Wait then reports 127.
      _exit(127);
    }
  }
  // Kills and reaps a child the test left running, for example after a failed assertion, so no
  // process or zombie outlives the object.
  ~Program() {
    if (m_pid > 0 && !m_bDone) {
      kill(m_pid, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) { kill(m_pid, sig); }
  // Blocks until the child ends. A normal exit gives its own code; death by a signal gives 128
  // plus the number, so SIGKILL (9) gives 137. Call it once, and send signals before it, since the
  // pid is released here.
  int Wait() {
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_bDone = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Reads the file anew on each call, so the text is complete only after Wait.
  std::string Out() const { return ReadAll(m_out); }
  std::string Err() const { return ReadAll(m_err); }

 private:
  pid_t m_pid = -1;
  bool m_bDone = false;
  std::string m_out, m_err;
};

inline std::string Shell(const std::string& cmd) { return testsupport::RunShell(cmd); }

using Stream = std::map<std::string, std::string>;

// The file's streams by codec type ("video", "audio").
inline std::map<std::string, Stream> Probe(const std::string& path) {
  std::map<std::string, Stream> streams;
  // Counting packets makes ffprobe read the whole file to fill nb_read_packets. nw=0 keeps the
  // [STREAM] and [/STREAM] lines that the loop uses as boundaries.
  std::istringstream in(Shell("ffprobe -v error -count_packets -show_entries stream=codec_type,codec_name,duration,"
                            "nb_read_packets,width,height,channels,sample_rate,pix_fmt -of default=nw=0 '" +
                            path + "' 2>/dev/null"));
  std::string line;
  Stream current;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") {
      current.clear();
    } else if (line == "[/STREAM]") {
      // Streams are keyed by type, so of two audio streams the later one replaces the earlier.
      streams[current["codec_type"]] = current;
    } else if (line.find('=') != std::string::npos) {
      current[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return streams;
}

// Gives -1 for a value that is absent, empty or "N/A", so a missing field can be told from a real
// zero.
inline double Num(const Stream& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() || it->second.empty() || it->second == "N/A" ? -1.0 : std::stod(it->second);
}

// Largest gap between consecutive video packet times, seconds.
inline double LargestVideoGap(const std::string& path) {
  std::istringstream in(
      Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path + "' 2>/dev/null"));
  std::vector<double> times;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) times.push_back(std::stod(line));
  // Packets arrive in decoding order, which differs from presentation order when there are
  // B-frames. Sorted times 0, 0.04 and 0.12 give a gap of 0.08; fewer than two packets give -1.
  std::sort(times.begin(), times.end());
  double gap = 0;
  for (size_t i = 1; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return times.size() < 2 ? -1.0 : gap;
}

// ffmpeg's complaints while decoding the whole file.
inline std::string DecodeErrors(const std::string& path) {
  // Errors go to stderr, so it is merged into the returned text; an empty result means ffmpeg
  // reported none. The null muxer discards the decoded frames.
  return Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

// Writes a 330 Hz sine at quarter amplitude, the same in every channel, as PCM with a 44-byte
// header. Integers are written in host byte order, which matches WAV on little-endian machines.
inline void WriteWav(const std::string& path, int rate, int channels, int bits, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(rate * seconds);
  const uint32_t dataBytes = frames * channels * (bits / 8);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36. Half a second of 48000 Hz 16-bit stereo has 96000 data bytes, so this
  // writes 96036.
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
    // The pid and test name keep tests running in parallel apart; the removal below clears
    // leftovers from an earlier process with the same pid.
    m_dir = (fs::temp_directory_path() / ("record_e2e_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // A failed test keeps its folder, so its recordings and captured output can be inspected.
    if (!HasFailure()) fs::remove_all(m_dir);
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // A file 600 characters deep whose folders exist.
  std::string LongPath() const {
    std::string dir = m_dir;
    while (dir.size() < 600) dir += "/" + std::string(100, 'd');
    fs::create_directories(dir);
    return dir + "/long.mp4";
  }

  // The virtual desktop, whatever the machine offers.
  std::vector<std::string> VirtualEnv() const { return {"DISPLAY=", "RADIDIDO_DISPLAY=", "RADIDIDO_LOG_LEVEL="}; }

  std::vector<std::string> Args(std::vector<std::string> rest) const {
    std::vector<std::string> args{RADIDIDO_PROGRAM_FILE, "record"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  // Waits until the output exists: the recording has started and its
  // signal handlers are in place.
  static bool WaitForFile(const std::string& path) {
    // A steady clock keeps the 20-second limit unaffected by changes to the system time.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string m_dir;
};

// ---------------------------------------------------------------------------
// A real X server

class XvfbRecord : public RecordCommand {
 protected:
  void SetUp() override {
    RecordCommand::SetUp();
    // A failed assertion in SetUp makes GoogleTest skip the test body, though TearDown still runs.
    ASSERT_TRUE(m_xvfb.Start(ServerConfig())) << m_xvfb.Error();
  }
  void TearDown() override {
    m_xvfb.Stop();
    RecordCommand::TearDown();
  }
  // Override to start the server with other settings; SetUp calls it before the test body runs.
  virtual x11test::CXvfb::Config ServerConfig() const { return {}; }
  std::vector<std::string> XEnv() const {
    // Valid once SetUp has started the server, as the display name comes from it.
    return {"DISPLAY=" + m_xvfb.Name(), "RADIDIDO_DISPLAY=", "RADIDIDO_LOG_LEVEL="};
  }

  x11test::CXvfb m_xvfb;
};

}  // namespace e2e
