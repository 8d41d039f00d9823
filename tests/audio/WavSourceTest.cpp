// The WAV reader: files and pipes, and the headers it must refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/audio/WavSource.h"

namespace {

namespace fs = std::filesystem;

struct Chunk {
  std::string id;
  std::string body;
  int64_t declaredSize = -1;  // -1: the body's size
};

// Writes the low bytes of v, least significant first, as RIFF wants: Le(8000, 4) is 40 1F 00 00.
std::string Le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// blockAlign is a parameter of its own so that a header can contradict itself: Fmt(2, 8000, 6)
// claims 6 bytes a frame where two 16-bit channels take 4.
std::string Fmt(int channels, int rate, int blockAlign) {
  return Le(1, 2) + Le(static_cast<uint32_t>(channels), 2) + Le(static_cast<uint32_t>(rate), 4) +
         Le(static_cast<uint32_t>(rate * blockAlign), 4) + Le(static_cast<uint32_t>(blockAlign), 2) + Le(16, 2);
}

// Samples count up from 1, so their order can be checked and none of them looks like silence in
// these short files: Pcm(3, 2) holds 1 to 6.
std::string Pcm(int frames, int channels) {
  std::string s;
  for (int i = 0; i < frames * channels; ++i) s += Le(static_cast<uint32_t>(i + 1), 2);
  return s;
}

// Adds no pad byte after a chunk of odd length; the caller puts it in the body and declares the
// shorter size.
std::string Wav(const std::vector<Chunk>& chunks) {
  std::string body = "WAVE";
  for (const Chunk& c : chunks) {
    // declaredSize is 64 bits wide, so 0xFFFFFFFF stays positive and is not taken for the -1 that
    // asks for the real size.
    body += c.id + Le(static_cast<uint32_t>(c.declaredSize < 0 ? static_cast<int64_t>(c.body.size()) : c.declaredSize), 4);
    body += c.body;
  }
  return "RIFF" + Le(static_cast<uint32_t>(body.size()), 4) + body;
}

class WavSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = (fs::temp_directory_path() / ("wav_test_" + std::to_string(getpid()))).string();
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = m_dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is handed to Open().
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string m_dir;
};

// Each row must make Open() return null with an error that says why. The same file is overwritten
// from row to row.
TEST_F(WavSourceTest, RefusesHeadersThatWouldMisreadTheFile) {
  const std::string fmt = Fmt(2, 8000, 4);
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      // On i386 the size became a backward seek, and the reader went round for ever.
      {"chunk size that runs past the end", Wav({{"fmt ", fmt}, {"LIST", "abcd", 0xFFFFFFF0u}, {"data", Pcm(4, 2)}}),
       "is cut short"},
      {"second format chunk", Wav({{"fmt ", fmt}, {"fmt ", Fmt(1, 8000, 2)}, {"data", Pcm(4, 2)}}),
       "has two format chunks"},
      {"block size that is not channels x 2", Wav({{"fmt ", Fmt(2, 8000, 6)}, {"data", Pcm(4, 2)}}),
       "has a block size of 6 bytes for 2 channels of 16 bits"},
      {"data before format", Wav({{"data", Pcm(4, 2)}, {"fmt ", fmt}}), "has its data before its format"},
      {"no data", Wav({{"fmt ", fmt}}), "has no data chunk"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(host::WavSource::Open(Write("bad.wav", c.bytes), &error), nullptr) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
}

TEST_F(WavSourceTest, ReadsFramesAfterOtherChunksThenSilence) {
  // "odd" is three bytes: the chunk is padded to four.
  std::string bytes = Wav({{"fmt ", Fmt(2, 8000, 4)}, {"LIST", std::string("odd") + '\0', 3}, {"data", Pcm(3, 2)}});
  std::string error;
  auto source = host::WavSource::Open(Write("ok.wav", bytes), &error);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->Format(), (host::AudioFormat{8000, 2}));
  EXPECT_EQ(source->DataFrames(), 3u);
  // Left uninitialised: three frames of two samples fill the first six places, and Read() itself
  // has to write the four zeros of the two missing frames.
  int16_t out[10];
  source->Read(out, 5);
  const int16_t want[] = {1, 2, 3, 4, 5, 6, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(out, out + 10, want));
}

TEST_F(WavSourceTest, ReadsANamedPipeAsAStream) {
  const std::string fifo = m_dir + "/pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Written before its length was known, with a chunk to skip on the way.
  const std::string bytes =
      Wav({{"fmt ", Fmt(1, 8000, 2)}, {"junk", std::string(5000, 'j')}, {"data", Pcm(4000, 1), 0xFFFFFFFFu}});
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of its
  // own; on this thread it would wait for ever.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << bytes; });
  std::string error;
  auto source = host::WavSource::Open(fifo, &error);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->DataFrames(), 0u);  // open length
  // Filled with -1 so that a zero at 4000 and beyond shows that Read() wrote silence once the
  // pipe's 4000 frames had run out.
  std::vector<int16_t> out(4100, -1);
  source->Read(out.data(), out.size());
  writer.join();
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], i + 1) << i;
  EXPECT_EQ(out[4000], 0);
  EXPECT_EQ(out[4099], 0);
}

}  // namespace
