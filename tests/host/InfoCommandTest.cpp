/*
 * Runs the built program through the shell and checks what `info` and the help requests return:
 * exit code, stdout and stderr. The tests go through one helper that sends both streams to
 * temporary files, reads them back into a result and deletes them. Those two file names are the
 * same for each run in a process, so runs must follow one another and never overlap. The log file
 * test also compares two runs, since the lines written to a file must match in number those
 * another run sends to stderr.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "TextMatch.h"

namespace {

// exitCode is -1 when the shell itself did not exit normally, a value no test expects, so such a
// run fails the exit code check.
struct RunResult {
  int exitCode;
  std::string out;
  std::string err;
};

// A file that can't be opened reads as an empty string, so a log that was never written fails at
// the search for its text and not here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tests of this file run as parallel processes (and in several build flavours at
// once), so every file they write is unique to the process.
std::string UniqueTemp(const std::string& name) {
  return ::testing::TempDir() + "radidido_info_" + std::to_string(getpid()) + "_" + name;
}

// The argument goes unquoted behind `env`, so it may start with assignments such as
// RADIDIDO_LOG_LEVEL=3 and must quote its own paths. `env` removes the two variables before it
// applies assignments: the tester's environment can't leak in, yet a case can still set them.
RunResult RunProgram(const std::string& envAndArgs) {
  std::string out = UniqueTemp("out.txt");
  std::string err = UniqueTemp("err.txt");
  std::string cmd = "env -u RADIDIDO_MODULE -u RADIDIDO_LOG_LEVEL " + envAndArgs + " >'" + out + "' 2>'" + err + "'";
  int status = std::system(cmd.c_str());
  RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

TEST(InfoCommand, ShowsVersionClassesAndUnloadTest) {
  RunResult r = RunProgram(std::string("'") + RADIDIDO_PROGRAM_FILE + "' info");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // At the default level the user sees the answer only; asked for, the
  // module's diagnostics reach stderr as log lines.
  EXPECT_EQ(r.err, "");
  const RunResult logged = RunProgram(std::string("'") + RADIDIDO_PROGRAM_FILE + "' --log-level 2 info");
  EXPECT_EQ(logged.out, r.out);
  std::istringstream err(logged.err);
  for (std::string line; std::getline(err, line);)
    EXPECT_TRUE(GlobMatch(line, "####-##-## ##:##:##.### L2 RADidido WRecordFile\\*:#* *")) << line;
  EXPECT_NE(logged.err.find(" L2 RADidido WRecordFile\\ScreenRecorder:"), std::string::npos)
      << "no module diagnostics:\n" << logged.err;
  const char* expected[] = {
      "version  1.0.0.1 (0x01000001), 1, 0\n",
      "classes  3\n",
      "WRecordFileWriter  {561EA257-2FC0-4B6E-84D9-5BB7703F314A}",
      "WRecordFileReader  {0185B4F4-FE41-47C4-8C91-40748D67600D}\n",
      "ScreenRecorder     {16FA842A-CE2E-42A5-B581-AC71B4DD65FE}",
      "CanUnloadNow before: S_OK (0x00000000)\n",
      "create WRecordFileReader: S_OK (0x00000000), CanUnloadNow while alive: S_FALSE (0x00000001), released\n",
      "CanUnloadNow after: S_OK (0x00000000)\n",
  };
  // Each search starts where the last match began, so the texts must appear in this order, with
  // other output allowed between them. A text ending in a newline also fixes the end of its line.
  size_t at = 0;
  for (const char* e : expected) {
    size_t pos = r.out.find(e, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << e << "\n" << r.out;
    at = pos;
  }
  // rfind with position 0 can match only at the very start, which makes this a test for the first
  // line.
  EXPECT_EQ(r.out.rfind(std::string("module   ") + RADIDIDO_MODULE_FILE + "\n", 0), 0u) << r.out;
}

TEST(InfoCommand, LogOptionsReachTheModule) {
  std::string logFile = UniqueTemp("test.log");
  // A log left by an earlier process with the same id would otherwise mix with this run's result.
  std::remove(logFile.c_str());
  struct Case {
    std::string args;
    bool toFile;
  } cases[] = {
      {"'" RADIDIDO_PROGRAM_FILE "' --log-level 3 info", false},
      {"RADIDIDO_LOG_LEVEL=3 '" RADIDIDO_PROGRAM_FILE "' info", false},
      {"'" RADIDIDO_PROGRAM_FILE "' info --log '" + logFile + "'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = RunProgram(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "") << "the module's lines must go elsewhere or nowhere";
    EXPECT_NE(r.out.find("CanUnloadNow after: S_OK"), std::string::npos);
  }
  // The file holds what level 2 writes to stderr, one line each.
  RunResult plain = RunProgram("'" RADIDIDO_PROGRAM_FILE "' --log-level 2 info");
  // Only the last case names the log file, so it holds the lines of a single run and can be
  // compared with the single plain run above. The counts are compared and not the text, because
  // the lines carry the time.
  std::string logged = Slurp(logFile);
  EXPECT_NE(logged.find(" L2 RADidido WRecordFile\\ScreenRecorder:"), std::string::npos) << "no module diagnostics in the file";
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), std::count(plain.err.begin(), plain.err.end(), '\n'));
  std::istringstream in(logged);
  for (std::string line; std::getline(in, line);)
    EXPECT_NE(line.find(" L2 RADidido WRecordFile\\"), std::string::npos) << line;
  std::remove(logFile.c_str());
}

TEST(InfoCommand, FailuresAreOneLineAndNonZero) {
  // Exit code 1 stands for a module that can't be used, 2 for a command line that is refused. An
  // empty err leaves the wording open; the count of one newline still applies to that case.
  struct Case {
    std::string args;
    int exitCode;
    std::string err;
  } cases[] = {
      {"RADIDIDO_MODULE=/nonexistent/m.so '" RADIDIDO_PROGRAM_FILE "' info", 1,
       "radidido info: module not found: /nonexistent/m.so\n"},
      {"'" RADIDIDO_PROGRAM_FILE "' --module /nonexistent/a.so info", 1,
       "radidido info: module not found: /nonexistent/a.so\n"},
      {"'" RADIDIDO_PROGRAM_FILE "' --module '" WINLAYER_FILE "' info", 1, ""},
      {"'" RADIDIDO_PROGRAM_FILE "' --log-level x info", 2, "radidido: --log-level needs an integer, not 'x'\n"},
      {"'" RADIDIDO_PROGRAM_FILE "' info extra", 2, "radidido info: unexpected argument 'extra'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = RunProgram(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Commands, EveryCommandAnswersHelp) {
  for (const char* command : {"info", "record", "records"}) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(command) + " " + help);
      RunResult r = RunProgram("'" RADIDIDO_PROGRAM_FILE "' " + std::string(command) + " " + help);
      EXPECT_EQ(r.exitCode, 0);
      // Help that was asked for is an answer: it goes to stdout with exit code 0, starting with
      // the usage line.
      EXPECT_EQ(r.out.rfind(std::string("usage: radidido ") + command, 0), 0u) << r.out;
      EXPECT_NE(r.out.find("--log FILE"), std::string::npos) << "the shared options are listed too";
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
