// Live sound capture as the record command runs it, against a private
// PulseAudio server that this program starts: the microphone (a sine
// source) and the desktop (a tone that paplay plays into a null sink)
// mixed into one track and pushed to a consumer that only counts.
//
//   live_audio_bench [--seconds S]   (measured after a settling time of 3 s)
//
// Reports, over S seconds, the process's CPU time (libpulse's thread, the pump, conversion
// and mixing; the server is another process) per recorded minute and as a
// share of one core, and the delay from the server to the consumer: the
// stream latency the server reports plus the time the sound waited here
// between its arrival and the consumer, over up to 5 seconds more. Output: one line of name=value pairs.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PulseServer.h"
#include "bench/CpuTime.h"
#include "host/audio/AudioMixer.h"
#include "host/audio/AudioPump.h"
#include "host/audio/PulseSource.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "live_audio_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[++i]);

  audiotest::CPulseServer server;
  if (!server.Start({"module-null-sink sink_name=speakers",
                     "module-sine-source source_name=voice frequency=440 rate=48000"}))
    return Fail(server.Error());
  server.Export();
  const std::string wav = server.Dir() + "/tone.wav";
  audiotest::WriteToneWav(wav, 44100, 2, 660, seconds + 5);
  const pid_t player = server.Spawn({"paplay", "-d", "speakers", "--latency-msec=20", wav});
  if (!server.WaitForState("sinks", "speakers", "RUNNING")) return Fail("paplay did not start playing");

  std::string error;
  auto connection = host::PulseServer::Connect(&error);
  if (!connection) return Fail(error);
  auto signal = std::make_shared<host::AudioSignal>();
  std::vector<std::unique_ptr<host::PulseSource>> inputs;
  for (const char* what : {"mic", "desktop"}) {
    host::PulseDevice device;
    if (!connection->Resolve(what, &device, &error)) return Fail(error);
    auto stream = connection->Record(device, device.format, signal, &error);
    if (!stream) return Fail(error);
    inputs.push_back(std::move(stream));
  }
  const host::AudioFormat format{48000, 2};
  host::AudioMixer mixer({inputs[0].get(), inputs[1].get()}, format, 4800);
  // The desktop delivers as it plays: its delay is the one a user hears.
  host::PulseSource* pDesktop = inputs[1].get();
  std::vector<double> delaysMs;
  delaysMs.reserve(static_cast<size_t>(seconds * 60));
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> bMeasuring{false};
  // Asking the server for its latency wakes its event thread: only in the
  // second phase, after the CPU time is taken.
  std::atomic<bool> bProbing{false};
  host::AudioPump::Options options;
  options.target = format;
  host::AudioPump pump(
      &mixer,
      [&](const uint8_t*, uint32_t n) {
        if (!bMeasuring.load()) return;
        bytes += n;
        if (!bProbing.load()) return;
        const long long serverUsec = pDesktop->LatencyUsec();
        const int64_t waitedNs = host::SteadyNowNs() - pDesktop->LastArrivalNs();
        if (serverUsec >= 0 && delaysMs.size() < delaysMs.capacity())
          delaysMs.push_back(static_cast<double>(serverUsec) / 1000.0 + static_cast<double>(waitedNs) / 1e6);
      },
      options);

  pump.Start();
  // A fresh null sink renders its first blocks at its longest latency: let it settle.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  bMeasuring.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuBefore;
  const uint64_t measuredBytes = bytes.load();
  bProbing.store(true);
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 5.0)));
  bMeasuring.store(false);
  pump.Stop();
  kill(player, SIGTERM);
  waitpid(player, nullptr, 0);

  std::sort(delaysMs.begin(), delaysMs.end());
  auto at = [&](double q) { return delaysMs.empty() ? -1.0 : delaysMs[static_cast<size_t>(q * (delaysMs.size() - 1))]; };
  std::printf("seconds=%.1f audio_seconds=%.2f cpu_seconds_per_minute=%.3f cpu_percent_of_core=%.3f "
              "delay_ms_median=%.1f delay_ms_p95=%.1f delay_ms_max=%.1f silence_frames=%llu\n",
              wall, static_cast<double>(measuredBytes) / (format.rate * format.channels * 2), cpu / wall * 60.0,
              cpu / wall * 100.0, at(0.5), at(0.95), at(1.0), static_cast<unsigned long long>(pump.SilenceFrames()));
  return 0;
}
