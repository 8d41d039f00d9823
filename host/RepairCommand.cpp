// radidido repair: turns a recording left by a crash (fragmented MP4, or
// Matroska without its cues) into an ordinary file, in place.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/Commands.h"
#include "media/Muxer.h"
#include "media/VideoEncoder.h"

namespace host {

namespace {

constexpr char kUsage[] =
    "usage: radidido repair FILE\n"
    "  Rewrites a recording that was cut off (killed, power lost, disk full) as an ordinary file:\n"
    "  MP4/MOV with its index at the front, Matroska/WebM with its cues. What was written whole is kept.\n";

int RunRepair(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "radidido repair: %s (see radidido repair --help)\n",
                 argc < 2 ? "no file given" : argc > 2 ? "one file at a time" : "unknown option");
    return 2;
  }
  const std::string path = argv[1];
  media::QuietFfmpegLog();
  std::string error;
  media::Container container;
  if (!media::ContainerFromFileName(path, &container) && !media::ProbeContainer(path, &container, &error)) {
    std::fprintf(stderr, "radidido repair: %s\n", error.c_str());
    return 1;
  }
  media::RemuxStats stats;
  if (!media::RemuxInPlace(path, container, &stats, &error)) {
    std::fprintf(stderr, "radidido repair: %s\n", error.c_str());
    return 1;
  }
  std::printf("repaired %s: %.1f s, %llu packets\n", path.c_str(), stats.seconds,
              static_cast<unsigned long long>(stats.packets));
  return 0;
}

}  // namespace

RADIDIDO_COMMAND(repair, "rewrite a recording cut off by a crash as an ordinary file", RunRepair);

}  // namespace host
