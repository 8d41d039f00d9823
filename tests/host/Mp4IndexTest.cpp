// The summary's reading of an MP4 index, against files ffmpeg writes and
// what ffprobe says they hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ChildProcess.h"
#include "host/record/Mp4Index.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Shell;

class Mp4Index : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mp4-index-XXXXXX";
    m_dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  // A one-second clip of 10 frames with a tone, moov at the end or the front.
  std::string Encode(const std::string& name, const std::string& extra, bool bAudio = true) {
    const std::string path = m_dir + "/" + name;
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 " +
                            std::string(bAudio ? "-f lavfi -i sine=duration=1.5 -c:a aac " : "") +
                            "-c:v libx264 -pix_fmt yuv420p " + extra + " '" + path + "' 2>&1";
    EXPECT_EQ(Shell(cmd), "") << cmd;
    return path;
  }
  static double Probe(const std::string& path, const char* stream, const char* entry) {
    return std::atof(Shell(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries stream=" +
                           entry + " -of csv=p=0 '" + path + "'")
                         .c_str());
  }
  std::string m_dir;
};

TEST_F(Mp4Index, AgreesWithFfprobeWhereverTheIndexStands) {
  for (const char* extra : {"", "-movflags +faststart"}) {
    SCOPED_TRACE(extra);
    const std::string path = Encode("clip.mp4", extra);
    host::Mp4Contents c;
    ASSERT_TRUE(host::ReadMp4Contents(path, &c));
    EXPECT_TRUE(c.bHasVideo);
    EXPECT_TRUE(c.bHasAudio);
    EXPECT_EQ(double(c.videoFrames), Probe(path, "v", "nb_frames"));
    EXPECT_NEAR(c.videoSeconds, Probe(path, "v", "duration"), 0.001);
    // The media header counts AAC's 1024 priming samples, which ffprobe's
    // duration leaves out through the edit list.
    EXPECT_NEAR(c.audioSeconds, Probe(path, "a", "duration") + 1024.0 / 44100, 0.001);
    EXPECT_GT(c.audioSeconds, c.videoSeconds) << "each track's own duration";
    // Where the tracks end as played: ffprobe's start plus duration.
    EXPECT_NEAR(c.videoEndSeconds, Probe(path, "v", "start_time") + Probe(path, "v", "duration"), 0.001);
    EXPECT_NEAR(c.audioEndSeconds, Probe(path, "a", "start_time") + Probe(path, "a", "duration"), 0.001);
  }
  host::Mp4Contents c;
  ASSERT_TRUE(host::ReadMp4Contents(Encode("silent.mp4", "", false), &c));
  EXPECT_TRUE(c.bHasVideo);
  EXPECT_FALSE(c.bHasAudio);
  EXPECT_EQ(c.videoFrames, 10u);
}

TEST_F(Mp4Index, NoIndexNoContents) {
  const std::string cut = Encode("cut.mp4", "");
  fs::resize_file(cut, fs::file_size(cut) / 2);  // the index was at the end
  const std::string text = m_dir + "/text.mp4";
  std::ofstream(text) << "not a video file at all";
  for (const std::string& path : {cut, text, m_dir + "/missing.mp4", m_dir}) {
    SCOPED_TRACE(path);
    host::Mp4Contents c;
    c.videoFrames = 99;
    EXPECT_FALSE(host::ReadMp4Contents(path, &c));
    EXPECT_EQ(c.videoFrames, 99u);
  }
}

}  // namespace
