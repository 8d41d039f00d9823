// libFuzzer target of `radidido repair`: each input is a file, repaired by one
// in-process run of the command. Whatever the bytes, the command ends with 0
// (repaired, or nothing to repair) or 1 (one line), leaves no temporary file
// and, when it fails, the input exactly as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ChildProcess.h"
#include "host/Commands.h"

namespace {

namespace fs = std::filesystem;

std::string g_dir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets the 64-bit value at `at` (big-endian), where it fits.
std::string WithValue(std::string bytes, size_t at, uint64_t value, int width) {
  if (at + width > bytes.size()) return bytes;
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
  return bytes;
}

// Our own kinds of file and FFmpeg's, whole and cut, and fragments with
// crafted decode times and run lengths, for the mutations to start from.
void Seed(const std::string& dir) {
  const std::string src = "-f lavfi -i testsrc=size=32x32:rate=10 -f lavfi -i sine=r=8000 -t 0.8 ";
  const std::string frag = dir + "/frag.mp4";
  testsupport::Shell("cd '" + dir + "' && ffmpeg -nostdin -v quiet -y " + src +
                     "-c:v libx264 -preset ultrafast -c:a aac -b:a 16k -movflags empty_moov+default_base_moof "
                     "-frag_duration 250000 frag.mp4; ffmpeg -nostdin -v quiet -y " + src +
                     "-c:v libx264 -preset ultrafast -c:a aac -b:a 16k -movflags faststart plain.mp4; "
                     "ffmpeg -nostdin -v quiet -y " + src + "-itsoffset 0.4 -f lavfi -i testsrc2=size=32x32:rate=10 "
                     "-t 0.8 -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a aac -b:a 16k two.mkv; "
                     "ffmpeg -nostdin -v quiet -y " + src + "-c:v libvpx-vp9 -deadline realtime -c:a libopus out.webm");
  const std::string bytes = ReadFile(frag);
  if (bytes.empty()) return;
  size_t n = 0;
  for (size_t at = bytes.find("tfdt"); at != std::string::npos && n < 3; at = bytes.find("tfdt", at + 1), ++n)
    WriteFile(dir + "/tfdt" + std::to_string(n) + ".mp4", WithValue(bytes, at + 8, 0x8000000000000001ull, 8));
  n = 0;
  for (size_t at = bytes.find("trun"); at != std::string::npos && n < 2; at = bytes.find("trun", at + 1), ++n)
    WriteFile(dir + "/trun" + std::to_string(n) + ".mp4", WithValue(bytes, at + 8, 0xFFFFFFFFull, 4));
  WriteFile(dir + "/cut.mp4", bytes.substr(0, bytes.size() * 2 / 3));
  const std::string two = ReadFile(dir + "/two.mkv");
  WriteFile(dir + "/twocut.mkv", two.substr(0, two.size() / 2));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  char tmpl[] = "/tmp/fuzz-repair-XXXXXX";
  if (mkdtemp(tmpl)) g_dir = tmpl;
  for (int i = 1; i < *argc; ++i) {
    const std::string dir = (*argv)[i];
    if (dir.empty() || dir[0] == '-' || (fs::exists(dir) && !fs::is_directory(dir))) continue;  // an input to rerun
    fs::create_directories(dir);
    if (fs::is_empty(dir)) Seed(dir);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No extension: the content decides the container, as for a renamed file.
  std::string path = g_dir + "/input";
  const std::string input(reinterpret_cast<const char*>(data), size);
  WriteFile(path, input);
  const int savedOut = dup(1), savedErr = dup(2), quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::fflush(stdout);
  dup2(quiet, 1);
  dup2(quiet, 2);  // one line per refused input would drown the fuzzer's own
  char a0[] = "repair";
  char* argv[] = {a0, path.data(), nullptr};
  const int rc = host::CommandTable().at("repair").run(2, argv);
  std::fflush(stdout);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {savedOut, savedErr, quiet}) close(fd);
  if (rc != 0 && rc != 1) abort();
  if (rc == 1 && ReadFile(path) != input) abort();  // a failed repair changes nothing
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_dir, ec)) {
    if (e.path().filename() != "input") abort();  // a temporary file left behind
  }
  fs::remove(path, ec);
  return 0;
}
