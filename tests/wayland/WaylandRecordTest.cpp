// `radidido record` on a real headless Wayland desktop; its files are read
// back with ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
  // The steady clock keeps the limit right even if the system's time is set meanwhile.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child is still reaped, so no zombie stays behind. The -1 returned cannot be
      // mistaken for an exit status, which is 0 to 255, or for a signal's 128 and up.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Death by a signal is told as a shell tells it: SIGSEGV, 11, gives 139. A crash therefore fails
  // a check for 0, 1 or 3.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One decoded frame at `seconds` as RGB24.
std::string FrameAt(const std::string& file, double seconds) {
  // With -ss before -i ffmpeg seeks in the input before decoding. Its messages are dropped, so a
  // failure shows as a string of the wrong size, which callers check before they look at pixels.
  return Shell("ffmpeg -nostdin -v error -ss " + std::to_string(seconds) + " -i '" + file +
               "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// Compares one pixel of tightly packed RGB24 with 0xRRGGBB. For (340,260) in a picture 640 wide
// the bytes start at (260 * 640 + 340) * 3 = 500220. Each channel may be off by 40, since encoding
// and the way to YUV and back shift colours. A pixel beyond the data is simply not near.
bool Near(const std::string& rgb, int width, int x, int y, uint32_t colour) {
  const size_t at = (size_t(y) * width + x) * 3;
  if (rgb.size() < at + 3) return false;
  const int want[3] = {int(colour >> 16) & 255, int(colour >> 8) & 255, int(colour) & 255};
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(uint8_t(rgb[at + i])) - want[i]) > 40) return false;
  return true;
}

// Once the progress lines say the recording runs, the client goes and the
// compositor is killed: the recorder's exit status.
int KillTheCompositorWhileRecording(CWaylandStack& stack, CColourClient& client, pid_t recorder,
                                    const std::string& stderrFile) {
  // Killing before any frame is recorded would test a failed start instead. If the word has not
  // come after 20 seconds the kill goes ahead, and the caller's checks of status and file decide.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ReadAll(stderrFile).find("frames") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Stop();
  stack.KillCompositor();
  // Both callers ask for 60 seconds of recording, while at most about 20 + 30 pass here. A
  // recorder that overlooked the loss would still be running, be killed and give -1.
  return WaitExit(recorder, 30);
}

// Recordings through the portal on mutter. Record only starts the program and gives its pid,
// because the test has to collect the dialog's answer while the recorder waits for it; WaitExit
// then takes the status. Output, token and logs keep the same paths within a test, so a second
// recording finds the first one's token and file.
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
  // Declared after the stack and so destroyed before it: the client goes while its compositor is
  // still there.
  CColourClient m_client;
  std::string m_out, m_stdout, m_stderr;
};

TEST_F(WaylandRecord, TheFileShowsTheOutputAndTheCursor) {
  ASSERT_TRUE(m_stack.MovePointer(100, 50));
  // A link where a careless writer would put its temporary file: the file it
  // names must stay as it is.
  const std::string token = m_stack.RuntimeDir() + "/token", victim = m_stack.RuntimeDir() + "/victim";
  std::ofstream(victim) << "mine\n";
  ASSERT_EQ(symlink(victim.c_str(), (token + ".tmp").c_str()), 0);
  // Started before the recorder, so that somebody is ready when the dialog appears.
  const pid_t answer = m_stack.AnswerDialog(true, 20000);
  const pid_t recorder = Record({"--seconds", "3", "--fps", "10"});
  EXPECT_TRUE(CWaylandStack::AnswerResult(answer));
  ASSERT_EQ(WaitExit(recorder, 60), 0) << ReadAll(m_stderr) << m_stack.Logs();
  const std::string size = Shell("ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" +
                                 m_out + "'");
  EXPECT_EQ(size, "640,480\n");
  // At this level ffmpeg prints errors only, and 2>&1 brings them into the string. An empty result
  // means that the whole file decoded without one.
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
  const std::string rgb = FrameAt(m_out, 2.0);
  ASSERT_EQ(rgb.size(), size_t(640) * 480 * 3);
  struct Spot {
    int x, y;
    uint32_t colour;
  };
  // Most spots keep 20 pixels or so from the quadrants' edges, where the encoder's blur cannot
  // reach them: (300,220) is 20 left of and 20 above the middle. The seventh, the centre of the
  // cursor's square, is used again below as spots[6].
  const Spot spots[] = {{300, 220, kTopLeft},    {340, 220, kTopRight},    {300, 260, kBottomLeft},
                        {340, 260, kBottomRight}, {20, 460, kBottomLeft},   {620, 20, kTopRight},
                        // the client's cursor square, its hotspot at (100, 50)
                        {100 - kCursorHotX + kCursorSize / 2, 50 - kCursorHotY + kCursorSize / 2, kCursorColour},
                        {100 + kCursorSize + 8, 50, kTopLeft}};
  for (const Spot& s : spots) EXPECT_TRUE(Near(rgb, 640, s.x, s.y, s.colour)) << s.x << "," << s.y;

  // The permission was kept, readable by its owner alone: a second recording
  // needs nobody to answer. At 30 a second and without the cursor, the
  // window shows where it was.
  struct stat st {};
  // lstat does not follow links, so a token that had become a link would fail the regular file
  // check instead of showing its target's mode.
  ASSERT_EQ(lstat(token.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(victim), "mine\n");
  // No helper is started here, so a dialog would stay unanswered and the recording could not
  // succeed. The output exists from the first run, hence -y.
  const pid_t second = Record({"--seconds", "1", "--fps", "30", "--cursor", "off", "-y"});
  ASSERT_EQ(WaitExit(second, 60), 0) << ReadAll(m_stderr);
  const std::string fps = Shell("ffprobe -v error -select_streams v -show_entries stream=r_frame_rate -of csv=p=0 '" +
                                m_out + "'");
  EXPECT_EQ(fps, "30/1\n");
  const std::string without = FrameAt(m_out, 0.5);
  ASSERT_EQ(without.size(), size_t(640) * 480 * 3);
  // The pointer has not moved since the first recording, so the colour under it shows only because
  // the cursor was turned off.
  EXPECT_TRUE(Near(without, 640, spots[6].x, spots[6].y, kTopLeft)) << "no cursor where it stands";
  // Checked again because the second recording may have written the token anew.
  ASSERT_EQ(lstat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WaylandRecord, AStreamThatEndsFinishesTheFileAndExits3) {
  const pid_t answer = m_stack.AnswerDialog(true, 20000);
  const pid_t recorder = Record({"--seconds", "60", "--fps", "10"});
  EXPECT_TRUE(CWaylandStack::AnswerResult(answer));
  // Status 3 sets a recording that was cut short but finished its file apart from success, 0, and
  // from a refusal to start, 1.
  EXPECT_EQ(KillTheCompositorWhileRecording(m_stack, m_client, recorder, m_stderr), 3) << ReadAll(m_stderr);
  const std::string err = ReadAll(m_stderr);
  // Progress text comes first in the same file. The searches below start from this position, so
  // they match the final message and not something before it.
  const size_t line = err.find("radidido record: ");
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find("the display wayland went away (the screen cast stream", line), std::string::npos) << err;
  EXPECT_NE(err.find("; the recording ended there", line), std::string::npos) << err;
  // An MP4 cannot be read without its index, so a clean decode shows that the file was closed
  // properly after the stream was lost.
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
  EXPECT_NE(Shell("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                  m_out + "'"),
            "0\n");
}

// `radidido record --display wayland` on sway: screencopy, with no dialog.
class ScreencopyRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    RADIDIDO_NEED(CWaylandStack::MissingSway());
    // Two outputs side by side. The client is not started here, because the tests differ in
    // whether it is still, moving or needed at all.
    ASSERT_TRUE(m_stack.Start(CWaylandStack::Sway(2))) << m_stack.Error();
    m_out = m_stack.RuntimeDir() + "/out.mp4";
    m_stdout = m_stack.RuntimeDir() + "/stdout.txt";
    m_stderr = m_stack.RuntimeDir() + "/stderr.txt";
  }

  // Can wait at once, unlike the portal's Record, since no dialog has to be answered in the
  // meantime.
  int Record(const std::vector<std::string>& options, int seconds = 30) {
    return WaitExit(Start(options), seconds);
  }
  // For a test that must act while the recorder runs; the caller has to pass the pid to WaitExit.
  // The -y lets one test record to the same file several times.
  pid_t Start(const std::vector<std::string>& options) {
    std::vector<std::string> args = {RADIDIDO_PROGRAM_FILE, "record", m_out, "-y", "--display", "wayland",
                                     "--audio", "none"};
    args.insert(args.end(), options.begin(), options.end());
    return m_stack.SpawnAsUser(args, {}, m_stdout, m_stderr);
  }
  // Gives the bare values and a newline, such as "640,480\n". Packets are counted on every call,
  // which nb_read_packets needs and the other entries do not mind.
  std::string Probe(const std::string& entries) {
    return Shell("ffprobe -v error -select_streams v -count_packets -show_entries stream=" + entries +
                 " -of csv=p=0 '" + m_out + "'");
  }

  CWaylandStack m_stack;
  CColourClient m_client;
  std::string m_out, m_stdout, m_stderr;
};

TEST_F(ScreencopyRecord, MonitorsAndRegionsAtTheirPlacesAndSizes) {
  ASSERT_TRUE(m_client.Start(m_stack)) << m_client.Error();
  std::vector<std::string> list = {RADIDIDO_PROGRAM_FILE, "record", "--display", "wayland", "--list-monitors"};
  ASSERT_EQ(WaitExit(m_stack.SpawnAsUser(list, {}, m_stdout, m_stderr), 30), 0) << ReadAll(m_stderr);
  const std::string monitors = ReadAll(m_stdout);
  EXPECT_NE(monitors.find("HEADLESS-1        640x480+0+0  (primary)"), std::string::npos) << monitors;
  // The second output starts where the first ends, at x 640. The newline right after the geometry
  // shows that it is not marked primary.
  EXPECT_NE(monitors.find("HEADLESS-2        320x240+640+0\n"), std::string::npos) << monitors;

  struct Spot {
    int x, y;
    uint32_t colour;
  };
  struct Case {
    std::vector<std::string> what;
    int width, height;
    std::vector<Spot> spots;
  };
  const uint32_t cyan = CWaylandStack::kSecondColour;
  // Spots are in the recorded picture's own coordinates. The region covers columns 300 to 339 and
  // rows 220 to 259, so (4,4) is (304,224) on the screen and (35,35) is (335,255), on opposite
  // sides of the middle. In the whole layout, 640 + 320 = 960 wide, (700,400) lies below the
  // second output's 240 rows.
  const Case cases[] = {
      {{"--monitor", "HEADLESS-1"}, 640, 480,
       {{20, 20, kTopLeft}, {619, 20, kTopRight}, {20, 459, kBottomLeft}, {619, 459, kBottomRight},
        {316, 236, kTopLeft}, {323, 243, kBottomRight}}},
      {{"--monitor", "HEADLESS-2"}, 320, 240, {{4, 4, cyan}, {315, 235, cyan}}},
      // Across the middle of the first output: its four colours, a quarter each.
      {{"--region", "300,220,40,40"}, 40, 40, {{4, 4, kTopLeft}, {35, 4, kTopRight}, {4, 35, kBottomLeft}, {35, 35, kBottomRight}}},
      // The whole layout: both outputs side by side, black below the second.
      {{}, 960, 480, {{20, 20, kTopLeft}, {619, 459, kBottomRight}, {700, 100, cyan}, {700, 400, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = c.what;
    options.insert(options.end(), {"--seconds", "1", "--fps", "10"});
    ASSERT_EQ(Record(options), 0) << c.what.size() << ReadAll(m_stderr);
    // The size must be exact: a picture scaled or padded to another one would fail even if its
    // colours matched.
    EXPECT_EQ(Probe("width,height"), std::to_string(c.width) + "," + std::to_string(c.height) + "\n");
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
    const std::string rgb = FrameAt(m_out, 0.5);
    ASSERT_EQ(rgb.size(), size_t(c.width) * c.height * 3);
    for (const Spot& s : c.spots)
      EXPECT_TRUE(Near(rgb, c.width, s.x, s.y, s.colour)) << c.width << "x" << c.height << " at " << s.x << "," << s.y;
  }
}

// The compositor's own 32-bit pixels reach the stream maker unpacked (the
// module's log names the capture format), in 4:2:0 and 4:4:4, each colour at
// its place up to the quadrants' edges.
TEST_F(ScreencopyRecord, TheDisplaysOwn32BitPixelsAtTheirPlaces) {
  ASSERT_TRUE(m_client.Start(m_stack)) << m_client.Error();
  const std::string log = m_stack.RuntimeDir() + "/module.log";
  for (const char* pixFmt : {"yuv420p", "yuv444p"}) {
    SCOPED_TRACE(pixFmt);
    // The quality is set to lose the least, because the spots below stand much nearer to the
    // quadrants' edges than in the other tests.
    ASSERT_EQ(Record({"--monitor", "HEADLESS-1", "--seconds", "1", "--fps", "10", "--crf", "0", "--pix-fmt", pixFmt,
                      "--log", log, "--log-level", "2"}),
              0)
        << ReadAll(m_stderr);
    const std::string text = ReadAll(log);
    EXPECT_NE(text.find("Get screen capture format,width = 640,height = 480,bitcount = 32"), std::string::npos) << text;
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
    const std::string rgb = FrameAt(m_out, 0.5);
    ASSERT_EQ(rgb.size(), size_t(640) * 480 * 3);
    struct Spot {
      int x, y;
      uint32_t colour;
    };
    // In 4:2:0 a colour sample is shared by 2 x 2 pixels and may be blended with its neighbours on
    // the way back to RGB. The spots therefore stay one pixel off the edges, at 318 and 321
    // instead of 319 and 320, while the picture's outer corners are taken exactly.
    for (const Spot& s : {Spot{0, 0, kTopLeft}, {318, 238, kTopLeft}, {321, 0, kTopRight}, {639, 238, kTopRight},
                          {0, 241, kBottomLeft}, {318, 479, kBottomLeft}, {321, 241, kBottomRight}, {639, 479, kBottomRight}})
      EXPECT_TRUE(Near(rgb, 640, s.x, s.y, s.colour)) << s.x << "," << s.y;
  }
}

TEST_F(ScreencopyRecord, AStillScreenIsLeftOutAndAMovingOneKept) {
  struct Case {
    bool animate;
    int minPackets, maxPackets;
  };
  // 2 s at 10 fps: the still screen is its first picture and the key frames
  // every 5 s; the moving block is somewhere new in every slot.
  for (const Case c : {Case{false, 1, 3}, Case{true, 15, 25}}) {
    ASSERT_TRUE(m_client.Start(m_stack, c.animate)) << m_client.Error();
    // With --vfr a slot whose picture did not change gets no packet. That is what tells the two
    // cases apart: about 20 slots either way, but at most 3 packets for the still one.
    ASSERT_EQ(Record({"--monitor", "HEADLESS-1", "--seconds", "2", "--fps", "10", "--vfr"}), 0) << ReadAll(m_stderr);
    const std::string packets = Probe("nb_read_packets");
    // atoi stops at the newline. Empty output gives 0, which is below both minimums and fails.
    const int n = std::atoi(packets.c_str());
    EXPECT_GE(n, c.minPackets) << (c.animate ? "moving: " : "still: ") << ReadAll(m_stdout);
    EXPECT_LE(n, c.maxPackets) << (c.animate ? "moving: " : "still: ") << ReadAll(m_stdout);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
    if (c.animate) {
      // The block is on the middle rows, white, at its size.
      const std::string rgb = FrameAt(m_out, 1.0);
      ASSERT_EQ(rgb.size(), size_t(640) * 480 * 3);
      int run = 0, longest = 0;
      for (int x = 0; x < 640; ++x) {
        // Measures the longest white stretch on the middle row, starting again at each pixel that
        // is not white. Two pixels either way are allowed for blurred edges.
        run = Near(rgb, 640, x, 240, 0xffffff) ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      EXPECT_GE(longest, kBlockSize - 2);
      EXPECT_LE(longest, kBlockSize + 2);
      // The block reaches only half its size above row 240, so a whole size above it there must be
      // no white.
      EXPECT_FALSE(Near(rgb, 640, 320, 240 - kBlockSize, 0xffffff));
    }
    // Each case needs its own client, as the animation is chosen when it starts.
    m_client.Stop();
  }
}

TEST_F(ScreencopyRecord, TheCompositorKilledFinishesTheFileAndExits3) {
  // The moving block gives the recorder new pictures right up to the kill.
  ASSERT_TRUE(m_client.Start(m_stack, true)) << m_client.Error();
  const pid_t recorder = Start({"--seconds", "60", "--fps", "10"});
  EXPECT_EQ(KillTheCompositorWhileRecording(m_stack, m_client, recorder, m_stderr), 3) << ReadAll(m_stderr);
  const std::string err = ReadAll(m_stderr);
  // The reason in brackets is the one the screencopy desktop gives as its EndReason when the
  // compositor dies.
  EXPECT_NE(err.find("radidido record: the display wayland went away (the compositor closed the connection); the "
                     "recording ended there"),
            std::string::npos)
      << err;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + m_out + "' -f null - 2>&1"), "");
  EXPECT_NE(Probe("nb_read_packets"), "0\n");
}

TEST_F(ScreencopyRecord, ThePortalCanBeForced) {
  // No session bus here: the portal cannot be reached, and says so.
  EXPECT_EQ(Record({"--wayland-capture", "portal", "--seconds", "1"}), 1);
  // Getting as far as the bus shows that the option was obeyed: left to choose, the recorder uses
  // screencopy on this compositor, as the other tests here do.
  EXPECT_NE(ReadAll(m_stderr).find("cannot record the Wayland desktop: cannot reach the session D-Bus"),
            std::string::npos)
      << ReadAll(m_stderr);
}

TEST(WaylandRecordOptions, WhatWaylandCannotDoIsSaid) {
  // A folder of its own: a file left in the shared temporary folder would fail it.
  std::string dir = ::testing::TempDir() + "wayland_options_XXXXXX";
  // mkdtemp writes the final name over the X's in the string itself, so dir holds the real path
  // afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // Status 2 is for a value that cannot be parsed and 1 for a request that is understood but
  // cannot be met. Listing windows succeeds with 0, though all it has to say is that there is no
  // list.
  const Case cases[] = {
      {{"--list-windows"}, 0, "Wayland gives applications no window list"},
      {{"--app-window", "5"}, 1, "a window id means nothing on Wayland"},
      {{"--window", "0x10"}, 1, "--portal-window"},
      {{"--display", "virtual", "--portal-window"}, 1, "--portal-window needs the Wayland display"},
      {{"--display", "x11", "--restore-token", "t"}, 1, "--restore-token needs the Wayland display"},
      {{"--display", "x11", "--wayland-capture", "portal"}, 1, "--wayland-capture needs the Wayland display"},
      {{"--wayland-capture", "dmabuf"}, 2, "bad --wayland-capture 'dmabuf' (portal or screencopy)"},
      {{"--wayland-capture", "screencopy"}, 1, "cannot record the Wayland desktop: cannot connect to the Wayland compositor 'none'"},
      {{"--wayland-capture", "screencopy", "--portal-window"}, 1, "screencopy copies outputs, not windows"},
      // With $WAYLAND_DISPLAY set and $DISPLAY not, the default and auto are the
      // Wayland desktop (never the virtual one), whose bus is not there.
      {{"--display", "wayland", "--seconds", "1"}, 1, "cannot record the Wayland desktop: cannot reach the session D-Bus"},
      {{"--display", "auto", "--seconds", "1"}, 1, "cannot record the Wayland desktop: cannot reach the session D-Bus"},
      {{"--seconds", "1"}, 1, "cannot record the Wayland desktop: cannot reach the session D-Bus"},
  };
  for (const Case& c : cases) {
    // The environment is fixed for each command, so that the outcome is the same on a machine with
    // a desktop of its own: no X display, a Wayland name with no compositor behind it and a bus
    // path that does not exist.
    std::string cmd = "env -u DISPLAY WAYLAND_DISPLAY=none DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent '" +
                      std::string(RADIDIDO_PROGRAM_FILE) + "' record '" + dir + "/x.mp4'";
    for (const std::string& a : c.args) cmd += " '" + a + "'";
    // The echo adds the program's exit status as a last line, so one string carries both the
    // message and the status.
    const std::string out = Shell(cmd + " 2>&1; echo \"status $?\"");
    EXPECT_NE(out.find(c.says), std::string::npos) << cmd << "\n" << out;
    EXPECT_NE(out.find("status " + std::to_string(c.status)), std::string::npos) << cmd << "\n" << out;
    if (c.status != 0) {
      // Two newlines are the one line of the message and the status line from echo. The successful
      // listing is not held to this.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << "one line: " << out;
    }
    EXPECT_FALSE(std::ifstream(dir + "/x.mp4").good());
  }
  std::filesystem::remove_all(dir);
}

// A refused dialog and a desktop without the ScreenCast portal: one line,
// exit 1, no file.
TEST(WaylandRecordRefusals, ARefusalOrAMissingPortalIsOneLine) {
  RADIDIDO_NEED(CWaylandStack::MissingProgram());
  for (const bool bPortal : {true, false}) {
    SCOPED_TRACE(bPortal ? "the user says no" : "no portal");
    CWaylandStack stack;
    CWaylandStack::Config config;
    config.portal = bPortal;
    ASSERT_TRUE(stack.Start(config)) << stack.Error();
    const std::string out = stack.RuntimeDir() + "/refused.mp4", err = stack.RuntimeDir() + "/stderr.txt";
    // Without a portal no dialog can come, so no helper is started, and the -1 is not handed to
    // AnswerResult.
    const pid_t answer = bPortal ? stack.AnswerDialog(false, 20000) : -1;
    const pid_t recorder = stack.SpawnAsUser(
        {RADIDIDO_PROGRAM_FILE, "record", out, "--display", "wayland", "--audio", "none", "--seconds", "1"}, {},
        stack.RuntimeDir() + "/stdout.txt", err);
    if (bPortal) {
      EXPECT_TRUE(CWaylandStack::AnswerResult(answer));
    }
    EXPECT_EQ(WaitExit(recorder, 60), 1);
    const std::string text = ReadAll(err);
    EXPECT_NE(text.find(bPortal ? "refused" : "no ScreenCast portal"), std::string::npos) << text;
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the text begins with the program's prefix.
    EXPECT_EQ(text.rfind("radidido record: ", 0), 0u) << text;
    // With the check above, this makes the message the whole of the error output: no progress, no
    // second line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_FALSE(std::ifstream(out).good());
  }
}

}  // namespace
