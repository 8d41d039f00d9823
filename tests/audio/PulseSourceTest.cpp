// The PulseAudio source against a real server: names, listing, delivery, and
// a server that goes away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "PulseServer.h"
#include "host/audio/PulseSource.h"

namespace {

// Runs a server of its own for each test, loaded with a null sink and a 440 Hz sine source, so the
// names and the signal are known and no sound hardware takes part.
class PulseSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.Start({"module-null-sink sink_name=speakers",
                                "module-sine-source source_name=voice frequency=440 rate=48000"}))
        << m_server.Error();
    // Connect() is given no address, so the server has to be exported before a test calls it.
    m_server.Export();
  }
  audiotest::CPulseServer m_server;
};

// Resolve() takes the words mic and desktop as well as real names. A sink's name yields its
// monitor, because recording is done from sources.
TEST_F(PulseSourceTest, ResolvesTheChoicesToSources) {
  std::string error;
  auto server = host::PulseServer::Connect(&error);
  ASSERT_NE(server, nullptr) << error;
  struct Case {
    const char* what;
    const char* source;  // "" : refused
    const char* error;
  } cases[] = {
      {"mic", "voice", ""},
      {"desktop", "speakers.monitor", ""},
      {"speakers", "speakers.monitor", ""},  // a sink: its monitor
      {"voice", "voice", ""},
      {"nothing", "", "has no source or sink named 'nothing' (see --list-audio)"},
  };
  for (const Case& c : cases) {
    host::PulseDevice device;
    error.clear();
    const bool ok = server->Resolve(c.what, &device, &error);
    // The row with an empty source expects a refusal, the others success.
    EXPECT_EQ(ok, *c.source != 0) << c.what << ": " << error;
    if (ok) {
      EXPECT_EQ(device.name, c.source) << c.what;
    } else {
      EXPECT_NE(error.find(m_server.Server() + " " + c.error), std::string::npos) << error;
    }
  }
  std::vector<host::PulseDevice> sources, sinks;
  ASSERT_TRUE(server->List(&sources, &sinks, &error)) << error;
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0].monitorSource, "speakers.monitor");
  EXPECT_TRUE(sinks[0].bDefault);
  // The sink's monitor counts as a source, so speakers.monitor and voice make two.
  EXPECT_EQ(sources.size(), 2u);
}

// The stream delivers from its opening, each frame with its capture instant;
// Begin keeps only what was captured within the source's lateness before it.
TEST_F(PulseSourceTest, TimesItsSoundKeepsWhatBelongsToTheStartAndReportsTheServerGone) {
  std::string error;
  auto server = host::PulseServer::Connect(&error);
  ASSERT_NE(server, nullptr) << error;
  struct Case {
    const char* what;
    int64_t lateness;  // at least, ns
  } cases[] = {{"desktop", 0}, {"mic", 1'000'000'000}};  // the sine source delivers two seconds at once
  std::vector<std::unique_ptr<host::PulseSource>> sources;
  auto signal = std::make_shared<host::AudioSignal>();
  for (const Case& c : cases) {
    host::PulseDevice device;
    ASSERT_TRUE(server->Resolve(c.what, &device, &error)) << error;
    auto source = server->Record(device, {48000, 2}, signal, &error);
    ASSERT_NE(source, nullptr) << error;
    // Opened once it delivers; a loaded machine may need longer than the
    // opening waits (2 s), but the sound must come.
    const auto first = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (source->Available() == 0 && std::chrono::steady_clock::now() < first)
      signal->Wait(std::chrono::milliseconds(50));
    EXPECT_GT(source->Available(), 0u) << c.what << ": delivers";
    sources.push_back(std::move(source));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (size_t i = 0; i < sources.size(); ++i) {
    host::PulseSource& source = *sources[i];
    const int64_t now = host::SteadyNowNs();
    const int64_t front = source.FrontCaptureNs();
    ASSERT_NE(front, host::kNoCaptureTime) << cases[i].what;
    EXPECT_LT(front, now - 1'000'000'000) << cases[i].what << ": a second and more queued";
    const int64_t lateness = source.LatenessNs();
    EXPECT_GE(lateness, cases[i].lateness) << cases[i].what;
    EXPECT_LT(lateness, 3'000'000'000) << cases[i].what;
    source.Begin(now);
    if (source.Available() > 0) {
      EXPECT_GE(source.FrontCaptureNs(), now - lateness) << cases[i].what;
      EXPECT_LT(source.FrontCaptureNs(), now - lateness + 25'000'000) << cases[i].what;
    }
  }
  host::PulseSource& desktop = *sources[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (desktop.Available() < 4800 && std::chrono::steady_clock::now() < deadline) signal->Wait(std::chrono::milliseconds(50));
  EXPECT_GE(desktop.Available(), 4800u);
  EXPECT_EQ(desktop.Failure(), "");
  m_server.Kill();
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (desktop.Failure().empty() && std::chrono::steady_clock::now() < gone) signal->Wait(std::chrono::milliseconds(50));
  EXPECT_NE(desktop.Failure().find("lost the PulseAudio server " + m_server.Server()), std::string::npos)
      << desktop.Failure();
}

// Needs no fixture: the socket path does not exist, and the error has to name it as given.
TEST(PulseServerMissing, NamesTheServerItCannotReach) {
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  std::string error;
  EXPECT_EQ(host::PulseServer::Connect(&error), nullptr);
  EXPECT_EQ(error, "cannot connect to the PulseAudio server unix:/nonexistent/pulse/native: Connection refused");
  // The environment is shared by the whole process, so the setting is taken back for the tests
  // that follow.
  unsetenv("PULSE_SERVER");
}

}  // namespace
