// `radidido record --display virtual --mirror-driver [--os-version M.N]`.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

namespace fs = std::filesystem;

// Runs the program as a child process through the shell and checks its exit status, output and
// log. The fixture gives each test a fresh temporary directory for the recording, the error text
// and the folder that stands in for drive c. Record builds the command line, blanks the settings
// it would inherit from the environment and returns the results for the tests to search.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class RecordMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test processes apart, the counter the tests within one
    // process.
    dir = fs::temp_directory_path() / ("radidido-record-mirror-" + std::to_string(getpid()) + "-" +
                                       std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir / "c");
  }
  void TearDown() override {
    // After a failure the directory stays, with the recording and the error text in it.
    if (!HasFailure()) fs::remove_all(dir);
  }

  // Runs the program on the virtual desktop with its own drive c:\.
  Outcome Record(const std::string& options) {
    // Standard error goes to a file because the shell helper returns only standard output. The
    // options are appended unquoted, so the shell splits them into words.
    const fs::path errFile = dir / "err.txt";
    const std::string cmd = "env -u DISPLAY RADIDIDO_DISPLAY= RADIDIDO_LOG_LEVEL= RADIDIDO_MIRROR_DRIVER= "
                            "RADIDIDO_OS_VERSION= RADIDIDO_DRIVE_C='" +
                            (dir / "c").string() + "' '" + RADIDIDO_PROGRAM_FILE + "' --log-level 2 record '" +
                            (dir / "out.mp4").string() +
                            "' -y --display virtual --virtual-screen 160x120x32 --seconds 1 --audio none " + options +
                            " 2>'" + errFile.string() + "'";
    Outcome run;
    run.out = testsupport::Shell(cmd, &run.status);
    std::ifstream in(errFile);
    std::stringstream ss;
    ss << in.rdbuf();
    run.err = ss.str();
    return run;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  fs::path dir;
};

TEST_F(RecordMirror, CapturesThroughTheDriverWhereItAttaches) {
  struct Case {
    const char* options;
    bool driver;        // the driver back-end captured
    bool tried;         // the source found the driver and tried it
    const char* summary;
  };
  const Case cases[] = {
      {"--mirror-driver --os-version 6.1", true, true, "mirror driver: attached for the recording"},
      {"--mirror-driver --os-version 5.1", true, true, "mirror driver: attached for the recording"},
      {"--mirror-driver --os-version 5.2", false, true, "mirror driver: never attached, GDI captured"},
      {"--os-version 6.1", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Outcome run = Record(c.options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Has(run.out, "recorded ")) << run.out;
    EXPECT_EQ(Has(run.err, "Succeed to CheckVideoDriver,so use driver screen capture."), c.tried) << run.err;
    EXPECT_EQ(Has(run.err, "Use GDI screen capture."), !c.driver) << run.err;
    if (c.summary) {
      EXPECT_TRUE(Has(run.out, c.summary)) << run.out;
    }
    if (!c.driver && c.tried) {
      EXPECT_TRUE(Has(run.err, "m_pVideoDriver->mypVideoMemory is null.")) << run.err;
    }
    // Checked in both directions: the line must appear in the 5.1 case and be absent from the
    // others.
    EXPECT_EQ(Has(run.out, "String:di zoruz odiv arazoz2"), std::string(c.options).find("5.1") != std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "c" / "video0.dat")) << "detached at the stop";
  }
}

TEST_F(RecordMirror, BadOsVersionIsAUsageError) {
  // No number, a missing minor part, one part too many, and a well-formed pair that is refused all
  // the same.
  for (const char* v : {"six", "6", "6.1.2", "300.1"}) {
    SCOPED_TRACE(v);
    const Outcome run = Record(std::string("--os-version ") + v);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(Has(run.err, "--os-version")) << run.err;
  }
}

}  // namespace
