// The output claim and the file written beside it: what a failure leaves,
// and what the file put in place looks like.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramText.h"
#include "host/OutputFile.h"

namespace {

namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("output_file_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_dir;
};

// An empty file at the output is a killed recording's claim: taken over, it
// counts as absent and goes when the claim is given up. A file with anything
// in it is never taken over.
TEST_F(OutputFileTest, OnlyAnEmptyFileIsTakenOver) {
  const struct {
    const char* what;
    const char* content;
    bool bExisted;  // after the take-over
  } cases[] = {{"empty", "", false}, {"one byte", "x", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("out.mp4");
    std::ofstream(path, std::ios::trunc) << c.content;
    {
      host::OutputFile output;
      std::string error;
      ASSERT_TRUE(output.Claim(path, &error)) << error;
      output.TakeOverEmpty();
      EXPECT_EQ(output.Existed(), c.bExisted);
    }
    EXPECT_EQ(fs::exists(path), c.bExisted) << "given up";
  }
}

// A claim given up removes what it made or what was written since, never a
// file that was there and is untouched.
TEST_F(OutputFileTest, AnAbandonedClaimLeavesOnlyAnUntouchedEarlierFile) {
  struct Case {
    const char* what;
    bool bExisted;
    bool bWritten;
    bool bKept;
    bool bStays;
  } cases[] = {
      {"made by the claim", false, false, false, false},
      {"made by the claim and written", false, true, false, false},
      {"there before, untouched", true, false, false, true},
      {"there before, then written", true, true, false, false},
      {"kept", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("out.mp4");
    fs::remove(path);
    if (c.bExisted) std::ofstream(path) << "earlier";
    {
      host::OutputFile output;
      std::string error;
      ASSERT_TRUE(output.Claim(path, &error)) << error;
      EXPECT_EQ(output.Existed(), c.bExisted);
      if (c.bWritten) {
        // A later modification time than the claim saw, whatever the clock's grain.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ofstream(path, std::ios::trunc) << "new";
      }
      if (c.bKept) output.Keep();
    }
    EXPECT_EQ(fs::exists(path), c.bStays);
    if (c.bStays && c.bExisted) {
      EXPECT_EQ(ReadAll(path), "earlier");
    }
  }
}

TEST_F(OutputFileTest, ABesideFileTakesTheOutputsPlaceOnlyWhenFinished) {
  const std::string path = Path("out.mp4");
  std::ofstream(path) << "earlier";
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  {
    host::OutputFile output;
    std::string error;
    ASSERT_TRUE(output.Claim(path, &error)) << error;
    host::BesideFile first, second;
    ASSERT_TRUE(first.Create(output, ".out.mp4.XXXXXX.mp4", &error)) << error;
    ASSERT_TRUE(second.Create(output, ".out.mp4.XXXXXX.mp4", &error)) << error;
    EXPECT_NE(first.Leaf(), second.Leaf());
    EXPECT_EQ(first.Leaf().rfind(".out.mp4.", 0), 0u) << first.Leaf();
    EXPECT_EQ(first.Path(), Path(first.Leaf()));
    struct stat st {};
    ASSERT_EQ(stat(first.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the output's permissions";
    // Written through the open folder, read through the path.
    std::ofstream(first.FolderPath()) << "finished";
    EXPECT_EQ(ReadAll(first.Path()), "finished");
    // A name taken already is refused, not written over.
    host::BesideFile taken;
    EXPECT_FALSE(taken.Create(output, first.Leaf(), &error));
    EXPECT_NE(error.find("cannot write beside '" + path + "'"), std::string::npos) << error;
    ASSERT_TRUE(first.PutInPlace(&error)) << error;
    output.Keep();
  }
  // The second, never put in place, is gone with its holder.
  EXPECT_EQ(Names(), std::vector<std::string>{"out.mp4"});
  EXPECT_EQ(ReadAll(path), "finished");
}

}  // namespace
