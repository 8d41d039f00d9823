// `radidido record` on a real headless Wayland desktop; its files are read
// back with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ProgramText.h"
#include "Needs.h"
#include "WaylandStack.h"

namespace {

using namespace waylandtest;
using Clock = std::chrono::steady_clock;

// Exit status, waiting at most `seconds`; -1 (and killed) when it overruns.
int WaitExit(pid_t pid, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One decoded frame at `seconds` as RGB24.
std::string FrameAt(const std::string& file, double seconds) {
  return Shell("ffmpeg -nostdin -v error -ss " + std::to_string(seconds) + " -i '" + file +
               "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

bool Near(const std::string& rgb, int width, int x, int y, uint32_t colour) {
  const size_t at = (size_t(y) * width + x) * 3;
  if (rgb.size() < at + 3) return false;
  const int want[3] = {int(colour >> 16) & 255, int(colour >> 8) & 255, int(colour) & 255};
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(uint8_t(rgb[at + i])) - want[i]) > 40) return false;
  return true;
}

class WaylandRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    RADIDIDO_NEED(CWaylandStack::MissingProgram());
    ASSERT_TRUE(m_stack.Start()) << m_stack.Error();
    ASSERT_TRUE(m_client.Start(m_stack)) << m_client.Error();
    m_out = m_stack.RuntimeDir() + "/out.mp4";
    m_stdout = m_stack.RuntimeDir() + "/stdout.txt";
    m_stderr = m_stack.RuntimeDir() + "/stderr.txt";
  }

  pid_t Record(const std::vector<std::string>& options) {
    std::vector<std::string> args = {RADIDIDO_PROGRAM_FILE, "record", m_out, "--display", "wayland", "--audio", "none",
                                     "--restore-token", m_stack.RuntimeDir() + "/token"};
    args.insert(args.end(), options.begin(), options.end());
    return m_stack.SpawnAsUser(args, {}, m_stdout, m_stderr);
  }

  CWaylandStack m_stack;
  CColourClient m_client;
  std::string m_out, m_stdout, m_stderr;
};

TEST_F(WaylandRecord, TheFileShowsTheOutputAndTheCursor) {
  ASSERT_TRUE(m_stack.MovePointer(100, 50));
  const pid_t answer = m_stack.AnswerDialog(true, 20000);
  const pid_t recorder = Record({"--seconds", "3", "--fps", "10"});
  EXPECT_TRUE(CWaylandStack::AnswerResult(answer));
  ASSERT_EQ(WaitExit(recorder, 60), 0) << ReadAll(m_stderr) << m_stack.Logs();
  const std::string size = Shell("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" +
                                 m_out + "'");
  EXPECT_EQ(size, "640,480\n");
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
  const std::string rgb = FrameAt(m_out, 2.0);
  ASSERT_EQ(rgb.size(), size_t(640) * 480 * 3);
  struct Spot {
    int x, y;
    uint32_t colour;
  };
  const Spot spots[] = {{300, 220, kTopLeft},    {340, 220, kTopRight},    {300, 260, kBottomLeft},
                        {340, 260, kBottomRight}, {20, 460, kBottomLeft},   {620, 20, kTopRight},
                        // the client's cursor square, its hotspot at (100, 50)
                        {100 - kCursorHotX + kCursorSize / 2, 50 - kCursorHotY + kCursorSize / 2, kCursorColour},
                        {100 + kCursorSize + 8, 50, kTopLeft}};
  for (const Spot& s : spots) EXPECT_TRUE(Near(rgb, 640, s.x, s.y, s.colour)) << s.x << "," << s.y;

  // The permission was kept: a second recording needs nobody to answer.
  const pid_t second = Record({"--seconds", "1", "--fps", "10", "-y"});
  EXPECT_EQ(WaitExit(second, 60), 0) << ReadAll(m_stderr);
}

TEST_F(WaylandRecord, AStreamThatEndsFinishesTheFileAndExits3) {
  const pid_t answer = m_stack.AnswerDialog(true, 20000);
  const pid_t recorder = Record({"--seconds", "60", "--fps", "10"});
  EXPECT_TRUE(CWaylandStack::AnswerResult(answer));
  // The progress lines say the recording runs.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ReadAll(m_stderr).find("frames") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_client.Stop();
  m_stack.KillCompositor();
  EXPECT_EQ(WaitExit(recorder, 30), 3) << ReadAll(m_stderr);
  const std::string err = ReadAll(m_stderr);
  const size_t line = err.find("radidido record: ");
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find("the display wayland went away (the screen cast stream", line), std::string::npos) << err;
  EXPECT_NE(err.find("; the recording ended there", line), std::string::npos) << err;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
  EXPECT_NE(Shell("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                  m_out + "'"),
            "0\n");
}

TEST(WaylandRecordOptions, WhatWaylandCannotDoIsSaid) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"--list-windows"}, 0, "Wayland gives applications no window list"},
      {{"--app-window", "5"}, 1, "a window id means nothing on Wayland"},
      {{"--window", "0x10"}, 1, "--portal-window"},
      {{"--display", "virtual", "--portal-window"}, 1, "--portal-window needs the Wayland display"},
      {{"--display", "x11", "--restore-token", "t"}, 1, "--restore-token needs the Wayland display"},
  };
  for (const Case& c : cases) {
    std::string cmd = "env -u DISPLAY WAYLAND_DISPLAY=none DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent '" +
                      std::string(RADIDIDO_PROGRAM_FILE) + "' record '" + dir + "/x.mp4'";
    for (const std::string& a : c.args) cmd += " '" + a + "'";
    const std::string out = Shell(cmd + " 2>&1; echo \"status $?\"");
    EXPECT_NE(out.find(c.says), std::string::npos) << cmd << "\n" << out;
    EXPECT_NE(out.find("status " + std::to_string(c.status)), std::string::npos) << cmd << "\n" << out;
    EXPECT_FALSE(std::ifstream(dir + "/x.mp4").good());
  }
}

}  // namespace
