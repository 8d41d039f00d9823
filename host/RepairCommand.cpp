// radidido repair: turns a recording left by a crash (fragmented MP4, or
// Matroska without its cues) into an ordinary file, in place.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/CommandOptions.h"
#include "host/Commands.h"
#include "host/HostOptions.h"
#include "host/OutputFile.h"
#include "media/FileLayout.h"
#include "media/Muxer.h"
#include "media/VideoEncoder.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace host {

namespace {

constexpr size_t kLargestAllocation = size_t{1} << 30;

struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};

CommandOptions RepairOptionTable() {
  CommandOptions table = CommandOptionTable({"repair FILE"});
  table.Note("Rewrites a recording that was cut off (killed, power lost, disk full) as an ordinary file:");
  table.Note("MP4/MOV with its index at the front, Matroska/WebM with its cues. What was written whole is kept.");
  table.Note("Beside FILE: a --builtin-mp4 recording killed while it was to replace FILE is kept as");
  table.Note("NAME.recovered.EXT (numbered when taken) and repaired there; a killed remux's temporary is removed.");
  return table;
}

int RepairFile(const std::string& path, bool bRecoverBeside);

// What killed recordings of `path` left beside it, while its lock is held: a
// remux's temporaries go, and the built-in sink's file of a recording that was
// to replace it is put under a name of its own and repaired there. 1 when
// one of those could not be repaired, else 0.
int RecoverBeside(const std::string& path) {
  char* pReal = realpath(path.c_str(), nullptr);
  if (pReal) media::RemoveRemuxLeftovers(pReal);
  std::free(pReal);
  int rc = 0;
  for (const std::string& recovered : RecoverLeftovers(path, false)) {
    std::printf("a recording of %s that was cut off is kept as %s\n", path.c_str(), recovered.c_str());
    rc |= RepairFile(recovered, false);
  }
  return rc;
}

int RepairFile(const std::string& path, bool bRecoverBeside) {
  std::string error;
  // The lock every recording holds on its output: a file being written is
  // not touched. Held until the repaired file has replaced it.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (errno == ENOENT)
      std::fprintf(stderr, "radidido repair: '%s' does not exist\n", path.c_str());
    else
      std::fprintf(stderr, "radidido repair: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  const FdCloser closer{fd};
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "radidido repair: '%s' is not a regular file\n", path.c_str());
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "radidido repair: cannot repair '%s': %s\n", path.c_str(),
                 errno == EWOULDBLOCK ? "a recording is writing it" : std::strerror(errno));
    return 1;
  }
  const int rcBeside = bRecoverBeside ? RecoverBeside(path) : 0;
  media::Container container;
  if (!media::ContainerFromFileName(path, &container) && !media::ProbeContainer(path, &container, &error)) {
    std::fprintf(stderr, "radidido repair: %s\n", error.c_str());
    return 1;
  }
  // A finished file is left exactly as it is: rewriting it would gain nothing
  // and could only lose what this program does not know of.
  media::FileLayout layout;
  if (media::ReadFileLayout(fd, container, &layout) && layout.bComplete) {
    std::printf("nothing to repair in %s: it is a finished file\n", path.c_str());
    return rcBeside;
  }
  media::RemuxStats stats;
  media::RemuxOptions options;
  options.bNeedPackets = true;
  if (!media::RemuxInPlace(path, container, &stats, &error, options)) {
    std::fprintf(stderr, "radidido repair: %s\n", error.c_str());
    return 1;
  }
  std::printf("repaired %s: %.1f s, %llu packets\n", path.c_str(), stats.seconds,
              static_cast<unsigned long long>(stats.packets));
  return rcBeside;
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
  media::QuietFfmpegLog();
  // No packet or index of a recording needs more in one piece; a damaged
  // length field must not make FFmpeg reserve gigabytes.
  av_max_alloc(kLargestAllocation);
  return RepairFile(operands[0], true);
}

}  // namespace

RADIDIDO_COMMAND(repair, "rewrite a recording cut off by a crash as an ordinary file", RunRepair,
                 RepairOptionTable);

}  // namespace host
