// libFuzzer target of `radidido records write`: each input is the JSON lines
// on standard input of one in-process run of the command, through the loaded
// module's WRecordFileWriter into a file that is then removed.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "host/Commands.h"
#include "host/HostOptions.h"

namespace {

std::string g_dir;

// A few lines of every kind, for the mutations to start from.
const char kSeed[] =
    "{\"stream_type\": \"{11223344-5566-7788-99AA-BBCCDDEEFF00}\", "
    "\"stream_subtype\": \"{4E2DDA8A-A16D-4555-B363-9495BD56DF5D}\"}\n"
    "{\"room\": \"r\\u00e9union\"}\n"
    "{\"attribute\": \"Author\", \"value\": \"a\"}\n"
    "{\"type\": 1, \"time\": 1, \"value\": 2, \"flag\": 3, \"data\": \"AQID\"}\n"
    "{\"type\": 3, \"time\": 4, \"data\": \"\"}\n"
    "{\"type\": 4, \"time\": 5, \"values\": [1, 2, 3], \"text\": \"t\"}\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  host::GlobalOptions().programPath = (*argv)[0];  // the module lies next to it
  char tmpl[] = "/tmp/fuzz-records-XXXXXX";
  if (mkdtemp(tmpl)) g_dir = tmpl;
  for (int i = 1; i < *argc; ++i) {
    const std::string dir = (*argv)[i];
    if (dir.empty() || dir[0] == '-') continue;
    std::filesystem::create_directories(dir);
    if (!std::filesystem::is_empty(dir)) continue;
    if (FILE* f = std::fopen((dir + "/seed.jsonl").c_str(), "wb")) {
      std::fwrite(kSeed, 1, sizeof kSeed - 1, f);
      std::fclose(f);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int in = memfd_create("records-input", MFD_CLOEXEC);
  if (in < 0 || write(in, data, size) != ssize_t(size) || lseek(in, 0, SEEK_SET) != 0) abort();
  const int savedIn = dup(0), savedErr = dup(2), quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(in, 0);
  dup2(quiet, 2);  // one line per refused input would drown the fuzzer's own
  std::string out = g_dir + "/out.asf";
  char a0[] = "records", a1[] = "write";
  char* argv[] = {a0, a1, out.data(), nullptr};
  const int rc = host::CommandTable().at("records").run(3, argv);
  dup2(savedIn, 0);
  dup2(savedErr, 2);
  for (int fd : {in, savedIn, savedErr, quiet}) close(fd);
  if (rc != 0 && rc != 1) abort();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(g_dir, ec)) {
    // A refused input writes nothing, not even its .part file.
    if (rc != 0) abort();
    std::filesystem::remove(e.path(), ec);
  }
  return 0;
}
