// Test support: a private PulseAudio server (Debian's pulseaudio, no default
// script) with its own runtime folder and socket, the modules a test asks
// for, and the environment a client needs to reach it; or PipeWire's
// PulseAudio server (pipewire, wireplumber and pipewire-pulse on a private
// session bus) reached the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace audiotest {

class CPulseServer {
 public:
  CPulseServer() = default;
  ~CPulseServer() { Stop(); }
  CPulseServer(const CPulseServer&) = delete;
  CPulseServer& operator=(const CPulseServer&) = delete;

  // Loads the native protocol on a private socket, then each module line
  // ("module-null-sink sink_name=spk"). Waits until it answers; on failure
  // the reason is in Error().
  bool Start(const std::vector<std::string>& modules);
  // The same through pipewire-pulse; the modules are loaded with pactl.
  bool StartPipeWire(const std::vector<std::string>& modules);
  // The PipeWire program that is not installed, or "".
  static std::string MissingPipeWire();
  void Stop();   // terminates it and waits
  void Kill();   // ends it abruptly, as a crash would
  void Freeze(); // stops it answering (SIGSTOP) until Thaw
  void Thaw();

  // "unix:/…/native"
  const std::string& Server() const { return m_server; }
  // NAME=VALUE lines that point a client at this server.
  std::vector<std::string> Env() const;
  // Sets them in this process.
  void Export() const;
  // Runs a pulseaudio-utils command (pactl, paplay) against the server;
  // returns its standard output.
  std::string Run(const std::string& command) const;
  // Starts a client program in the background (paplay of a file); its pid.
  pid_t Spawn(const std::vector<std::string>& args) const;
  // Waits until a sink (or source) is in the given state ("RUNNING").
  bool WaitForState(const std::string& what, const std::string& name, const std::string& state) const;
  const std::string& Error() const { return m_error; }
  const std::string& Dir() const { return m_dir; }

 private:
  bool MakeDir();
  bool WaitForSocket(const std::string& socketPath, const char* what);
  pid_t m_pid = -1;           // the server that answers
  std::vector<pid_t> m_helpers;  // what it needs (bus, PipeWire, session manager)
  std::string m_dir, m_server, m_error;
};

// Writes a 16-bit PCM WAV of a sine tone.
void WriteToneWav(const std::string& path, int rate, int channels, double frequency, double seconds);
// Decodes a file's audio track (the first, or the given one) with ffmpeg to
// mono 16-bit PCM at the rate.
std::vector<int16_t> DecodeAudio(const std::string& path, int rate, int track = 0);
// The share of a window's energy at the frequency (Goertzel), 0 to 1.
double ToneShare(const int16_t* pSamples, size_t n, int rate, double frequency);

}  // namespace audiotest
