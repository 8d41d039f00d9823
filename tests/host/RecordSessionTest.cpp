// A recording driven as a library, the way a host program other than the
// command line drives it: prepare, start, pause, resume, poll, stop, with
// the summary and the events as data. Files are read back with ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Probe.h"
#include "host/record/RecordSession.h"
#include "winlayer/display_control.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps what the session reports, in order of arrival, for the test to compare. The session is
// given its address, so each test declares it before the session and it is destroyed after it.
struct Recorded : host::RecordListener {
  std::vector<host::RecordEvent> events;
  std::vector<std::string> files;
  void OnEvent(const host::RecordEvent& event) override { events.push_back(event); }
  void OnFileFinished(const std::string& path) override { files.push_back(path); }
};

using testsupport::ProbedDuration;

class RecordSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setenv("RADIDIDO_MODULE", RADIDIDO_MODULE_FILE, 1);
    unsetenv("DISPLAY");
    unsetenv("RADIDIDO_DISPLAY");
    m_dir = fs::temp_directory_path() /
            ("record_session_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    // The name of a parameterised test holds a slash, as in
    // "AFailedPrepareOrStartLeavesNothing/BuiltinMp4", so m_dir is two levels deep and its parent
    // has to be made too.
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    // The backend is state of the whole process: left set, it would carry over into the next test.
    winlayer::SetDisplayBackend(nullptr);
    fs::remove_all(m_dir);
  }

  host::OpenedDisplay OpenDisplay(host::RecordSettings* pSettings) {
    host::DisplayChoice choice;
    choice.name = "virtual";
    choice.virtualScreen = "320x240x32";
    host::OpenedDisplay display;
    std::string error;
    // EXPECT, as gtest's ASSERT macros do not compile in a function that returns a value. After a
    // failure the test goes on with the display as it stands.
    EXPECT_TRUE(host::OpenSessionDisplay(choice, pSettings->mirror, pSettings->fps, &display, &error)) << error;
    return display;
  }
  host::RecordSettings Settings(const std::string& name) {
    host::RecordSettings settings;
    settings.output = (m_dir / name).string();
    settings.fps = 10;
    // The test parameter picks the writer: true the built-in MP4 one, false the stream maker.
    settings.bBuiltinMp4 = GetParam();
    return settings;
  }
  // Polls for `seconds`, or until the session asks to stop (false then).
  static bool PollFor(host::RecordSession& session, double seconds) {
    // A duration in double does not convert to the clock's whole ticks by itself, so the cast is
    // needed.
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
      if (!session.Poll()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path m_dir;
};

TEST_P(RecordSessionTest, PausedTimeIsLeftOutAndTheSummaryMatchesTheFile) {
  host::RecordSettings settings = Settings("paused.mp4");
  const std::string out = settings.output;
  host::OpenedDisplay display = OpenDisplay(&settings);
  Recorded listener;
  host::RecordSession session(settings, std::move(display), &listener);
  std::string error;
  ASSERT_TRUE(session.Prepare(&error)) << error;
  EXPECT_EQ(session.Plan().audioCodec, "aac");
  ASSERT_TRUE(session.Start(&error)) << error;
  EXPECT_TRUE(PollFor(session, 1.2));
  session.Pause();
  EXPECT_TRUE(session.Paused());
  EXPECT_TRUE(session.Progress().bPaused);
  EXPECT_TRUE(PollFor(session, 1.0));
  session.Resume();
  EXPECT_FALSE(session.Progress().bPaused);
  EXPECT_TRUE(PollFor(session, 1.2));
  host::RecordSummary summary;
  ASSERT_TRUE(session.Stop(&summary, &error)) << error;

  // canonical() fails on a path that does not exist, so the file must be there by now. The summary
  // gives the resolved path, the listener the path as it was set.
  EXPECT_EQ(summary.where, fs::canonical(out).string());
  EXPECT_EQ(summary.bBuiltinMp4, GetParam());
  EXPECT_EQ(summary.bStreamMaker, !GetParam());
  ASSERT_TRUE(summary.bCounted);
  EXPECT_TRUE(summary.bHasAudio);
  EXPECT_FALSE(summary.sourceEnd);
  // 2.4 s recorded of 3.4 s: the paused second is not in the file.
  const double probed = ProbedDuration(out);
  // The 2.4 s may come out 0.4 s short or 0.6 s long; with the pause left in, 3.4 s would break
  // the upper bound.
  EXPECT_GT(probed, 2.0);
  EXPECT_LT(probed, 3.0);
  EXPECT_NEAR(summary.videoSeconds, probed, 0.3);
  EXPECT_EQ(summary.bytes, fs::file_size(out));
  EXPECT_EQ(listener.files, std::vector<std::string>{out});
  EXPECT_TRUE(listener.events.empty());
  // Only the output is left in its folder.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"paused.mp4"});
}

TEST_P(RecordSessionTest, AClosedFollowedWindowEndsTheSessionOrIsOnlySaid) {
  for (const bool bKeep : {false, true}) {
    SCOPED_TRACE(bKeep ? "kept" : "stopped");
    host::RecordSettings settings = Settings(bKeep ? "kept.mp4" : "stopped.mp4");
    host::OpenedDisplay display = OpenDisplay(&settings);
    winlayer::VirtualWindow window;
    window.rect = {20, 20, 180, 140};
    window.processId = 4242;
    window.title = u"followed";
    const HWND hwnd = display.desktop->CreateWindow(window);
    settings.target = host::RecordSettings::Target::Window;
    settings.hwnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hwnd));
    settings.bKeepOnSourceLost = bKeep;
    settings.audio.choice = "none";
    // Taken before display is moved into the session: the test still needs the desktop to close
    // the window under the running recording.
    std::shared_ptr<winlayer::VirtualDesktop> desktop = display.desktop;
    Recorded listener;
    host::RecordSession session(settings, std::move(display), &listener);
    std::string error;
    ASSERT_TRUE(session.Prepare(&error)) << error;
    ASSERT_TRUE(session.Start(&error)) << error;
    EXPECT_TRUE(PollFor(session, 0.8));
    desktop->DestroyWindow(hwnd);
    // PollFor returns false as soon as the session asks to stop, so the lost window gives false
    // when bKeep is false; when it is true the whole 1.5 s must pass.
    EXPECT_EQ(PollFor(session, 1.5), bKeep);
    // One event in both cases: a session that is kept does not repeat the loss at later polls.
    // ASSERT, since events[0] is read next.
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(listener.events[0].kind, host::RecordEvent::Kind::SourceLost);
    EXPECT_NE(listener.events[0].text.find("window"), std::string::npos) << listener.events[0].text;
    host::RecordSummary summary;
    ASSERT_TRUE(session.Stop(&summary, &error)) << error;
    EXPECT_EQ(summary.sourceEnd.has_value(), !bKeep);
    // About 0.8 s was recorded before the window closed, so even the stopped file must hold more
    // than 0.5 s.
    EXPECT_GT(ProbedDuration(settings.output), 0.5);
  }
}

TEST_P(RecordSessionTest, AFailedPrepareOrStartLeavesNothing) {
  // A name the module's sink cannot take, and a region off the screen.
  host::RecordSettings settings = Settings("off.mp4");
  settings.target = host::RecordSettings::Target::Region;
  settings.x = 400;
  settings.y = 0;
  settings.w = settings.h = 50;
  {
    host::RecordSession session(settings, OpenDisplay(&settings));
    std::string error;
    EXPECT_FALSE(session.Prepare(&error));
    EXPECT_NE(error.find("lies outside the 320x240 screen"), std::string::npos) << error;
  }
  // Starting from new settings also drops the region, so the container's name is the reason left
  // to fail.
  settings = Settings("unknown.xyz");
  {
    host::RecordSession session(settings, OpenDisplay(&settings));
    std::string error;
    EXPECT_FALSE(session.Prepare(&error));
    EXPECT_NE(error.find("unknown container"), std::string::npos) << error;
  }
  // Looked at once both sessions are destroyed, so it covers what their destructors leave too.
  EXPECT_TRUE(Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Sinks, RecordSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // gtest takes only letters, digits and underscores here; the result
                           // becomes part of the test's name and so of m_dir.
                           return info.param ? "BuiltinMp4" : "StreamMaker";
                         });

}  // namespace
