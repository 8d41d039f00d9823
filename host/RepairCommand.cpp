// radidido repair: turns a recording left by a crash (fragmented MP4, or
// Matroska without its cues) into an ordinary file, in place.
#include <cstdio>
#include <string>
#include <vector>

#include "host/CommandOptions.h"
#include "host/Commands.h"
#include "host/HostOptions.h"
#include "media/Muxer.h"
#include "media/VideoEncoder.h"

namespace host {

namespace {

CommandOptions RepairOptionTable() {
  CommandOptions table = CommandOptionTable({"repair FILE"});
  table.Note("Rewrites a recording that was cut off (killed, power lost, disk full) as an ordinary file:");
  table.Note("MP4/MOV with its index at the front, Matroska/WebM with its cues. What was written whole is kept.");
  return table;
}

int RunRepair(int argc, char** argv) {
  const CommandOptions table = RepairOptionTable();
  std::vector<std::string> operands;
  if (const int rc = table.ParseFor("repair", argc, argv, &operands); rc >= 0) return rc;
  if (operands.size() != 1) {
    std::fprintf(stderr, "radidido repair: %s (see radidido repair --help)\n",
                 operands.empty() ? "no file given" : "one file at a time");
    return 2;
  }
  const std::string& path = operands[0];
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

RADIDIDO_COMMAND(repair, "rewrite a recording cut off by a crash as an ordinary file", RunRepair,
                 RepairOptionTable);

}  // namespace host
