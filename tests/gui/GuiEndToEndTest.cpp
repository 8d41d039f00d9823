// End to end: the real radidido-gui on a private Xvfb with a real window and a
// private PulseAudio, driven by keyboard through xdotool as a user would: a
// window chosen from the list, recorded with the microphone, paused, resumed,
// stopped; the file read back with ffprobe and ffmpeg (lengths, the tone's
// pitch, the window's colour in a frame). The run leaves the screenshot of the
// main window that the README shows.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Needs.h"
#include "ProgramText.h"
#include "PulseServer.h"
#include "XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The line of the program's standard error that starts so, once it is there.
std::string WaitForLine(const std::string& path, const std::string& start, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(start, 0) == 0) return line;
    Sleep(50);
  }
  return {};
}

double Probe(const std::string& path, const char* stream, const char* entry) {
  std::istringstream in(Shell(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries stream=" +
                              entry + " -of csv=p=0 '" + path + "' 2>/dev/null"));
  double value = -1;
  in >> value;
  return value;
}

class GuiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    RADIDIDO_NEED(testsupport::MissingPrograms({"xdotool", "import", "ffprobe", "ffmpeg", "pulseaudio"}));
    x11test::CXvfb::Config config;
    config.width = 1280;
    config.height = 800;
    ASSERT_TRUE(m_xvfb.Start(config)) << m_xvfb.Error();
    ASSERT_TRUE(m_pulse.Start({"module-null-sink sink_name=speakers",
                               "module-sine-source source_name=voice frequency=440 rate=48000"}))
        << m_pulse.Error();
    m_dir = m_pulse.Dir() + "/gui";
    fs::create_directories(m_dir + "/home/.config/radidido");
    fs::create_directories(m_dir + "/videos");
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = m_pulse.Env();
    env.insert(env.end(), {"DISPLAY=" + m_xvfb.Name(), "WAYLAND_DISPLAY=", "HOME=" + m_dir + "/home",
                           "XDG_CONFIG_HOME=" + m_dir + "/home/.config", "XDG_RUNTIME_DIR=" + m_pulse.Dir(),
                           "QT_QPA_PLATFORM=xcb", "RADIDIDO_DISPLAY=", "LANG=C.UTF-8",
                           "LSAN_OPTIONS=suppressions=" RADIDIDO_GUI_LSAN,
                           "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0"});
    return env;
  }
  // xdotool on the test's display.
  std::string X(const std::string& args) const { return Shell("DISPLAY=" + m_xvfb.Name() + " xdotool " + args); }
  // Keys to the window, which has the focus for them (no window manager gives it).
  void Keys(const std::string& window, const std::string& keys) const {
    X("windowfocus --sync " + window + " key --delay 60 " + keys);
  }

  x11test::CXvfb m_xvfb;
  audiotest::CPulseServer m_pulse;
  std::string m_dir;
};

TEST_F(GuiEndToEnd, RecordsAWindowChosenFromTheListPausesAndStops) {
  x11test::CXClient client(m_xvfb.Name());
  ASSERT_TRUE(client.Ok());
  x11test::CXClient::WindowDesc desc = x11test::CXClient::Desc(900, 120, 320, 240, 0x2060C0);
  desc.title = "Colour test";
  desc.className = "ColourApp";
  const Window colourWindow = client.CreateWindow(desc);
  client.Sync();
  auto paint = [&](x11test::Rgb colour) {
    XSetWindowBackground(client.Display(), colourWindow, client.Pixel(colour));
    XClearWindow(client.Display(), colourWindow);
    client.Sync();
  };
  // What a user chose before: where recordings go, with the microphone.
  std::ofstream(m_dir + "/home/.config/radidido/radidido-gui.conf")
      << "[output]\nfolder=" << m_dir << "/videos\npattern=talk\n[sound]\nmic=true\n";

  const std::string err = m_dir + "/stderr.txt";
  testsupport::ChildProcess gui(testsupport::SpawnProgram({RADIDIDO_GUI_FILE}, Env(), "", err));
  const std::string window = X("search --sync --name 'RADidido recorder' | head -1");
  ASSERT_FALSE(window.empty()) << ReadAll(err);
  const std::string id = window.substr(0, window.find('\n'));
  X("mousemove --window " + id + " 20 20");
  // Alt+W: the window choice, its list next; typing picks from the list.
  Keys(id, "alt+w C o l o u r");
  Sleep(1200);  // the preview and the meter show what is chosen
  const std::string shot = std::string(RADIDIDO_DOCS_DIR) + "/radidido-gui.png";
  fs::create_directories(RADIDIDO_DOCS_DIR);
  Shell("DISPLAY=" + m_xvfb.Name() + " import -window " + id + " '" + shot + "' 2>&1");
  EXPECT_TRUE(fs::exists(shot));

  Keys(id, "ctrl+r");
  const std::string started = WaitForLine(err, "radidido-gui: recording ", 10000);
  ASSERT_FALSE(started.empty()) << ReadAll(err);
  const std::string path = started.substr(std::string("radidido-gui: recording ").size());
  EXPECT_EQ(path, m_dir + "/videos/talk.mp4");
  Sleep(2000);
  // Painted while paused, a colour never reaches the file; the one after does.
  Keys(id, "ctrl+p");
  ASSERT_FALSE(WaitForLine(err, "radidido-gui: paused", 3000).empty()) << ReadAll(err);
  Sleep(300);
  paint(0xE0E020);
  Sleep(1200);
  paint(0x20C040);
  Sleep(300);
  Keys(id, "ctrl+p");
  ASSERT_FALSE(WaitForLine(err, "radidido-gui: resumed", 3000).empty()) << ReadAll(err);
  Sleep(1000);
  Keys(id, "ctrl+r");
  const std::string recorded = WaitForLine(err, "radidido-gui: recorded ", 15000);
  ASSERT_EQ(recorded.rfind("radidido-gui: recorded " + path + ": ", 0), 0u) << ReadAll(err);

  // About 3 s recorded, the pause left out of the pictures. Live sound
  // keeps the paused time in the file today (the command line's too): the
  // pause is judged by the pictures, the length within what the two allow.
  const double video = Probe(path, "v", "duration"), audio = Probe(path, "a", "duration");
  EXPECT_GT(video, 2.5);
  EXPECT_LT(video, 5.0);
  EXPECT_NEAR(audio, video, 0.3);
  EXPECT_EQ(Probe(path, "v", "width"), 320);
  EXPECT_EQ(Probe(path, "v", "height"), 240);
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");
  // Each picture's colour, one pixel each: blue before the pause, green after, never yellow.
  const std::string pixels =
      Shell("ffmpeg -nostdin -v error -i '" + path + "' -vf scale=1:1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  ASSERT_GE(pixels.size(), 3u * 20);
  int blue = 0, green = 0, yellow = 0, other = 0;
  for (size_t i = 0; i + 3 <= pixels.size(); i += 3) {
    auto near = [&](x11test::Rgb rgb) {
      return std::abs(static_cast<unsigned char>(pixels[i]) - static_cast<int>(rgb >> 16)) < 24 &&
             std::abs(static_cast<unsigned char>(pixels[i + 1]) - static_cast<int>((rgb >> 8) & 0xFF)) < 24 &&
             std::abs(static_cast<unsigned char>(pixels[i + 2]) - static_cast<int>(rgb & 0xFF)) < 24;
    };
    (near(0x2060C0) ? blue : near(0x20C040) ? green : near(0xE0E020) ? yellow : other)++;
  }
  EXPECT_GE(blue, 10);
  EXPECT_GE(green, 5);
  EXPECT_EQ(yellow, 0);
  EXPECT_LE(other, 2);  // a picture caught mid-repaint
  // The microphone's 440 Hz in the recorded quarter seconds.
  const int rate = 48000;
  const std::vector<int16_t> pcm = audiotest::DecodeAudio(path, rate);
  ASSERT_GT(pcm.size(), static_cast<size_t>(rate * 2));
  int toned = 0;
  for (size_t at = 0; at + rate / 4 <= pcm.size(); at += rate / 4)
    toned += audiotest::ToneShare(pcm.data() + at, rate / 4, rate, 440) > 0.6;
  EXPECT_GE(toned, 10);  // of the 12 recorded, not paused

  // Ctrl+Q ends the program, which keeps the choice for the next run.
  Keys(id, "ctrl+q");
  EXPECT_EQ(gui.Wait(), 0) << ReadAll(err);
  const std::string kept = ReadAll(m_dir + "/home/.config/radidido/radidido-gui.conf");
  EXPECT_NE(kept.find("window=Colour test"), std::string::npos) << kept;
  EXPECT_NE(kept.find("target=2"), std::string::npos) << kept;
}

TEST_F(GuiEndToEnd, AClickedWindowAndADraggedAreaAreWhatIsRecorded) {
  x11test::CXClient client(m_xvfb.Name());
  ASSERT_TRUE(client.Ok());
  x11test::CXClient::WindowDesc desc = x11test::CXClient::Desc(900, 120, 320, 240, 0x2060C0);
  desc.title = "Colour test";
  client.CreateWindow(desc);
  client.Sync();
  std::ofstream(m_dir + "/home/.config/radidido/radidido-gui.conf")
      << "[output]\nfolder=" << m_dir << "/videos\npattern=pick\n";
  const std::string err = m_dir + "/stderr.txt";
  testsupport::ChildProcess gui(testsupport::SpawnProgram({RADIDIDO_GUI_FILE}, Env(), "", err));
  const std::string window = X("search --sync --name 'RADidido recorder' | head -1");
  ASSERT_FALSE(window.empty()) << ReadAll(err);
  const std::string id = window.substr(0, window.find('\n'));
  struct Case {
    const char* keys;
    const char* prompt;
    const char* gesture;  // once the pointer is taken
    const char* file;     // the second gets "-2": nothing is replaced
    int width, height;
  } cases[] = {
      {"alt+k", "radidido-gui: click the window to record", "mousemove 1000 200 click 1", "pick.mp4", 320, 240},
      {"alt+d", "radidido-gui: drag the area to record",
       "mousemove 100 100 mousedown 1 mousemove 200 150 mousemove 300 260 mouseup 1", "pick-2.mp4", 200, 160},
  };
  size_t lines = 0;
  // The n-th line of standard error that starts so.
  auto next = [&](const std::string& start) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      std::istringstream in(ReadAll(err));
      size_t n = 0;
      for (std::string line; std::getline(in, line); ++n)
        if (n >= lines && line.rfind(start, 0) == 0) {
          lines = n + 1;
          return line;
        }
      Sleep(50);
    }
    return std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    X("mousemove --window " + id + " 20 20");
    Keys(id, c.keys);
    ASSERT_FALSE(next(c.prompt).empty()) << ReadAll(err);
    Sleep(200);
    X(c.gesture);
    // The window comes back with the choice.
    X("search --sync --onlyvisible --name 'RADidido recorder'");
    Keys(id, "ctrl+r");
    ASSERT_FALSE(next("radidido-gui: recording ").empty()) << ReadAll(err);
    Sleep(1000);
    Keys(id, "ctrl+r");
    const std::string path = m_dir + "/videos/" + c.file;
    ASSERT_EQ(next("radidido-gui: recorded ").rfind("radidido-gui: recorded " + path + ": ", 0), 0u) << ReadAll(err);
    EXPECT_EQ(Probe(path, "v", "width"), c.width);
    EXPECT_EQ(Probe(path, "v", "height"), c.height);
  }
  Keys(id, "ctrl+q");
  EXPECT_EQ(gui.Wait(), 0) << ReadAll(err);
}

TEST(GuiWithoutDisplay, SaysSoInOneLineAndExitsTwo) {
  struct Case {
    const char* display;
    const char* wayland;
    const char* line;
  } cases[] = {
      {"", "", "radidido-gui: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n"},
      {":9999", "", "radidido-gui: cannot open the display :9999\n"},
      {"", "wayland-0", "radidido-gui: no X11 display: DISPLAY is not set (on Wayland, XWayland's is needed)\n"},
  };
  const std::string err = ::testing::TempDir() + "/gui-no-display.txt";
  for (const Case& c : cases) {
    const pid_t pid = testsupport::SpawnProgram(
        {RADIDIDO_GUI_FILE}, {std::string("DISPLAY=") + c.display, std::string("WAYLAND_DISPLAY=") + c.wayland}, "", err);
    EXPECT_EQ(testsupport::WaitProgram(pid), 2) << c.display;
    EXPECT_EQ(ReadAll(err), c.line);
  }
}

}  // namespace
