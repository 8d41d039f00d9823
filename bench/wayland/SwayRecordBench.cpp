// `radidido record` against Debian's wf-recorder on one private sway
// (headless, pixman renderer), one after the other in the same run: a still
// client and one whose block moves at every compositor frame, both at the
// same encoder settings (libx264, ultrafast, crf 23, yuv420p; wf-recorder
// records on damage, so radidido records with --vfr).
//
//   sway_record_bench [--seconds S] [--size WxH] [--fps F]
//
// Per scene and program: its CPU (user+system, all threads) per second of
// recording, sway's CPU over the same time, the pictures in the file, and the
// distinct ones among them (ffmpeg's mpdecimate). One line of name=value
// pairs each.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ProgramText.h"
#include "WaylandStack.h"
#include "bench/CpuTime.h"

namespace {

using namespace waylandtest;

struct Run {
  double cpuSeconds = 0;
  double compositorSeconds = 0;
  bool ok = false;
};

// Starts the program, stops it with SIGINT after `seconds` (when `interrupt`),
// and takes its CPU from the kernel's account of the ended child.
Run Measure(CWaylandStack& stack, const std::vector<std::string>& args, double seconds, bool interrupt,
            const std::string& errFile) {
  Run run;
  const double sway0 = ProcessCpu(stack.CompositorPid());
  const pid_t pid = stack.SpawnAsUser(args, {}, "/dev/null", errFile);
  int status = 0;
  rusage usage{};
  bool reaped = false;
  if (interrupt) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kill(pid, SIGINT);
    // wf-recorder finishes its pending copy first, which a still screen never
    // answers: a change of the layout does.
    for (int i = 0; i < 50 && !(reaped = wait4(pid, &status, WNOHANG, &usage) == pid); ++i) {
      stack.Sway("fullscreen toggle");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!reaped && wait4(pid, &status, 0, &usage) != pid) return run;
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  run.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  run.compositorSeconds = ProcessCpu(stack.CompositorPid()) - sway0;
  run.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || (interrupt && WEXITSTATUS(status) == 130));
  if (!run.ok) std::fprintf(stderr, "%s failed:\n%s", args[0].c_str(), ReadAll(errFile).c_str());
  return run;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int width = 1920, height = 1080, fps = 25;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--fps")) fps = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--size")) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
  }
  if (!CWaylandStack::MissingSway().empty() || access("/usr/bin/wf-recorder", X_OK) != 0) {
    std::fprintf(stderr, "needs sway, swaybg and wf-recorder (scripts/setup installs them)\n");
    return 1;
  }
  const std::string radidido = std::string(RADIDIDO_PROGRAM_FILE);
  for (const bool moving : {false, true}) {
    CWaylandStack stack;
    CWaylandStack::Config config = CWaylandStack::Sway(1);
    config.width = width;
    config.height = height;
    if (!stack.Start(config)) {
      std::fprintf(stderr, "%s\n", stack.Error().c_str());
      return 1;
    }
    CColourClient client;
    if (!client.Start(stack, moving)) {
      std::fprintf(stderr, "%s\n", client.Error().c_str());
      return 1;
    }
    const std::string dir = stack.RuntimeDir();
    struct Program {
      const char* name;
      std::string file;
      std::vector<std::string> args;
      bool interrupt;
    };
    const std::string ours = dir + "/radidido.mkv", theirs = dir + "/wf-recorder.mkv";
    const Program programs[] = {
        {"radidido", ours,
         {radidido, "record", ours, "-y", "--display", "wayland", "--audio", "none", "--vfr", "--fps",
          std::to_string(fps), "--seconds", std::to_string(seconds), "--codec", "h264", "--preset", "ultrafast",
          "--crf", "23", "--pix-fmt", "yuv420p"},
         false},
        {"wf-recorder", theirs,
         {"/usr/bin/wf-recorder", "-y", "-f", theirs, "-c", "libx264", "-p", "preset=ultrafast", "-p", "crf=23",
          "-x", "yuv420p"},
         true},
    };
    for (const Program& p : programs) {
      const Run run = Measure(stack, p.args, seconds, p.interrupt, dir + "/" + p.name + ".err");
      if (!run.ok) return 1;
      const std::string packets = Trim(Shell("ffprobe -v error -select_streams v -count_packets -show_entries "
                                             "stream=nb_read_packets -of csv=p=0 '" + p.file + "'"));
      const std::string distinct = Trim(Shell("ffprobe -v error -f lavfi -i \"movie=" + p.file +
                                              ",mpdecimate\" -count_frames -show_entries stream=nb_read_frames "
                                              "-of csv=p=0"));
      std::printf("scene=%s program=%s size=%dx%d seconds=%.0f cpu_ms_per_s=%.1f sway_ms_per_s=%.1f pictures=%s "
                  "distinct=%s\n",
                  moving ? "moving" : "still", p.name, width, height, seconds, run.cpuSeconds * 1000 / seconds,
                  run.compositorSeconds * 1000 / seconds, packets.c_str(), distinct.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
