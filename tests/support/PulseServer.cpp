/*
 * Runs a private sound server for a test, PulseAudio or PipeWire with its PulseAudio service, in a
 * temporary folder of its own. Start and StartPipeWire make the folder, spawn the programs and
 * wait until the server's socket takes a connection. m_server and m_dir then feed Env, through
 * which clients find that server. m_pid is the server itself and m_helpers the programs beneath
 * it; Stop ends them and deletes the folder. The free functions write a known tone, decode a file
 * to samples and measure how much of them is one frequency.
 */
#include "PulseServer.h"

#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace audiotest {

namespace {

// Connects instead of looking for the file, because a socket's file exists from bind on, while
// connections succeed only once the server listens.
bool Answers(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool CPulseServer::MakeDir() {
  // A restart first ends the earlier server and removes its folder, before m_dir is overwritten.
  Stop();
  char pattern[] = "/tmp/pulse-test-XXXXXX";
  if (!mkdtemp(pattern)) {
    m_error = "mkdtemp failed";
    return false;
  }
  m_dir = pattern;
  return true;
}

// Tries every 10 ms for up to 20 seconds, and gives up early if the process has exited. A failure
// puts the log's last error line into m_error; the folder stays until Stop.
bool CPulseServer::WaitForSocket(const std::string& socketPath, const char* what) {
  if (m_pid < 0) {
    m_error = "fork failed";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(socketPath)) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // waitpid has reaped it, so the number may pass to another process; forgetting it keeps Kill
      // from signalling that one.
      m_pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream log(m_dir + "/server.log");
  std::string line, last;
  while (std::getline(log, line))
    if (line.find("E: ") != std::string::npos || line.find("[E]") != std::string::npos) last = line;
  m_error = std::string(what) + " did not start (is it installed?) " + last;
  Kill();
  return false;
}

bool CPulseServer::Start(const std::vector<std::string>& modules) {
  if (!MakeDir()) return false;
  const std::string socketPath = m_dir + "/native";
  // Set before the spawn, because Env builds PULSE_SERVER from it.
  m_server = "unix:" + socketPath;
  // -n leaves out the default startup script, so just the modules given here are loaded. Without
  // daemonizing, the spawned pid stays the server's own, which m_pid relies on, and the idle time
  // of -1 keeps it running without clients.
  std::vector<std::string> args = {"pulseaudio", "--system=no", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                   "--use-pid-file=no", "--log-target=stderr", "-L",
                                   "module-native-protocol-unix auth-anonymous=1 socket=" + socketPath};
  for (const std::string& module : modules) {
    args.push_back("-L");
    args.push_back(module);
  }
  m_pid = testsupport::SpawnProgram(args, Env(), m_dir + "/server.log", m_dir + "/server.log");
  return WaitForSocket(socketPath, "pulseaudio");
}

namespace {
// StartPipeWire picks these by index, so their order matters.
const char* const kPipeWirePrograms[] = {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                                         "/usr/bin/pipewire-pulse"};
}  // namespace

std::string CPulseServer::MissingPipeWire() {
  for (const char* p : kPipeWirePrograms)
    if (access(p, X_OK) != 0) return p;
  return {};
}

bool CPulseServer::StartPipeWire(const std::vector<std::string>& modules) {
  if (!MakeDir()) return false;
  // The runtime folder is the test's own: PipeWire's sockets, then the
  // PulseAudio server's in pulse/.
  const std::string socketPath = m_dir + "/pulse/native";
  m_server = "unix:" + socketPath;
  const std::string busConfig = m_dir + "/bus.conf";
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(busConfig) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
                           << m_dir
                           << "/bus</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                              "    <allow user=\"*\"/>\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  std::vector<std::string> env;
  // The PULSE_ settings are meant for clients; here XDG_RUNTIME_DIR alone is to say where the
  // sockets go.
  for (const std::string& e : Env())
    if (e.rfind("PULSE_", 0) != 0) env.push_back(e);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + m_dir + "/bus");
  env.push_back("XDG_CONFIG_HOME=" + m_dir + "/config");
  env.push_back("XDG_STATE_HOME=" + m_dir + "/state");
  const std::string log = m_dir + "/server.log";
  // Waits up to about 20 seconds (2000 times 10 ms) for a path to appear.
  auto waitFor = [&](const std::string& path) {
    for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::filesystem::exists(path);
  };
  // Later programs connect to the sockets of earlier ones, so the bus must be there before
  // PipeWire starts, and pipewire-0 before the two that use it.
  m_helpers.push_back(testsupport::SpawnProgram({kPipeWirePrograms[0], "--config-file=" + busConfig, "--nofork"}, env, log, log));
  if (!waitFor(m_dir + "/bus")) {
    m_error = "dbus-daemon did not start";
    return false;
  }
  m_helpers.push_back(testsupport::SpawnProgram({kPipeWirePrograms[1]}, env, log, log));
  if (!waitFor(m_dir + "/pipewire-0")) {
    m_error = "pipewire did not start";
    return false;
  }
  m_helpers.push_back(testsupport::SpawnProgram({kPipeWirePrograms[2]}, env, log, log));
  // Kept in m_pid and not among the helpers, so Freeze, Thaw and Kill act on the server that
  // clients talk to.
  m_pid = testsupport::SpawnProgram({kPipeWirePrograms[3]}, env, log, log);
  if (!WaitForSocket(socketPath, "pipewire-pulse")) return false;
  for (const std::string& module : modules) Run("pactl load-module " + module);
  return true;
}

void CPulseServer::Stop() {
  if (m_pid > 0) {
    // A frozen server would leave SIGTERM pending, and the waitpid below would never return.
    kill(m_pid, SIGCONT);
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  // Last started, first stopped, so each goes before the programs it connects to.
  for (auto it = m_helpers.rbegin(); it != m_helpers.rend(); ++it) {
    // A failed spawn is stored as -1, and kill with -1 would signal every process the user may
    // signal.
    if (*it <= 0) continue;
    kill(*it, SIGTERM);
    waitpid(*it, nullptr, 0);
  }
  m_helpers.clear();
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  m_dir.clear();
}

// Ends the server at once, as in a crash, even when frozen. Helpers and folder stay until Stop.
void CPulseServer::Kill() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

// SIGSTOP cannot be caught: the server falls silent while its sockets stay open, so clients meet a
// hang and not a disconnect.
void CPulseServer::Freeze() {
  if (m_pid > 0) kill(m_pid, SIGSTOP);
}

void CPulseServer::Thaw() {
  if (m_pid > 0) kill(m_pid, SIGCONT);
}

std::vector<std::string> CPulseServer::Env() const {
  // Home, state and runtime paths all lie in the test's folder, which keeps the user's own sound
  // settings and session out of it.
  return {"PULSE_SERVER=" + m_server, "PULSE_RUNTIME_PATH=" + m_dir, "XDG_RUNTIME_DIR=" + m_dir, "HOME=" + m_dir,
          "PULSE_STATE_PATH=" + m_dir + "/state"};
}

void CPulseServer::Export() const {
  for (const std::string& e : Env()) {
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

std::string CPulseServer::Run(const std::string& command) const {
  // The assignments hold for the first simple command only: in "a | b", just a gets them. Error
  // output is joined to the result.
  return testsupport::Shell("PULSE_SERVER='" + m_server + "' HOME='" + m_dir + "' " + command + " 2>&1");
}

pid_t CPulseServer::Spawn(const std::vector<std::string>& args) const {
  return testsupport::SpawnProgram(args, Env());
}

bool CPulseServer::WaitForState(const std::string& what, const std::string& name, const std::string& state) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string list = Run("pactl list short " + what);
    size_t at = 0;
    while ((at = list.find(name, at)) != std::string::npos) {
      const size_t end = list.find('\n', at);
      const std::string line = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The tab rules out longer names that begin alike: "mic" is also found in "mic.monitor".
      // After such a hit the search goes on behind it.
      if (line.rfind(name + "\t", 0) == 0 && line.find(state) != std::string::npos) return true;
      at += name.size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Writes a 16-bit PCM file with the same sine in every channel. One second of stereo at 48000 Hz
// is 48000 frames and 192000 data bytes. Numbers go out as they lie in memory, which fits WAV's
// little-endian layout on a little-endian machine.
void WriteToneWav(const std::string& path, int rate, int channels, double frequency, double seconds) {
  const uint32_t frames = static_cast<uint32_t>(rate * seconds);
  const uint32_t dataBytes = frames * static_cast<uint32_t>(channels) * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36.
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (uint32_t i = 0; i < frames; ++i) {
    // At 0.3 of full scale the peak is 9830, well clear of clipping.
    const auto v = static_cast<int16_t>(std::lround(std::sin(2 * M_PI * frequency * i / rate) * 0.3 * 32767));
    for (int c = 0; c < channels; ++c) u16(static_cast<uint16_t>(v));
  }
}

std::vector<int16_t> DecodeAudio(const std::string& path, int rate, int track) {
  // Picks the audio track counted from 0, mixes it to mono and resamples it to the asked rate.
  const std::string raw = testsupport::Shell("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:" + std::to_string(track) +
                                             " -ac 1 -ar " + std::to_string(rate) + " -f s16le - 2>/dev/null");
  // Two bytes a sample; an odd last byte is dropped, and no output gives no samples.
  std::vector<int16_t> samples(raw.size() / 2);
  std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  return samples;
}

// Goertzel's method: a recurrence over the samples yields the power at one frequency without a
// whole Fourier transform. The result is near 1 for a pure tone at that frequency and near 0 when
// it is absent.
double ToneShare(const int16_t* pSamples, size_t n, int rate, double frequency) {
  const double w = 2 * M_PI * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = pSamples[i];
    energy += x * x;
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Silence and n = 0 both end here, before the division by the energy.
  if (energy <= 0) return 0;
  // For amplitude A over whole cycles this is (n * A / 2) squared and the energy is n * A * A / 2,
  // so the quotient below comes to 1.
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // A pure tone puts n/2 × its energy into its own bin.
  return power / (energy * static_cast<double>(n) / 2);
}

}  // namespace audiotest
