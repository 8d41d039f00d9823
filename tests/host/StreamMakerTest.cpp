// The host's stream maker as the recorder drives it: created through the
// component manager, opened with a stream format, fed timestamped samples,
// finished on its last release; its files read back with ffprobe.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "WRecordFile/RawStreamFormat.h"
#include "framework/ComPtr.h"
#include "host/ComponentManager.h"
#include "host/streammaker/StreamMaker.h"
#include "ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using FRAMEWORKSDK::ComPtr;
using FRAMEWORKSDK::IStreamMaker;
using FRAMEWORKSDK::RawStreamFormat;

using testsupport::Shell;

class RecordingCallback final : public FRAMEWORKSDK::IStreamCallback {
 public:
  HRESULT STDMETHODCALLTYPE OnStreamEvent(DWORD a, DWORD b, DWORD, DWORD, DWORD) override {
    events.push_back({a, b});
    return S_OK;
  }
  std::vector<std::pair<DWORD, DWORD>> events;
};

class StreamMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("streammaker_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_report = std::make_shared<host::StreamMakerReport>();
    m_settings.preset = "ultrafast";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  ComPtr<IStreamMaker> Create(const std::string& name) {
    host::RegisterStreamMaker(m_manager, m_settings, m_report);
    ComPtr<IStreamMaker> maker;
    EXPECT_EQ(m_manager.CreateComponent(FRAMEWORKSDK::CLSID_StreamMaker, FRAMEWORKSDK::IID_IStreamMaker, nullptr,
                                        maker.PutVoid()),
              S_OK);
    const std::u16string wide(name.begin(), name.end());
    m_nameResult = maker ? maker->SetOutputFileName(reinterpret_cast<const WCHAR*>(wide.c_str())) : E_FAIL;
    return maker;
  }

  // 64 x 48 pictures of 32-bit BGRA at 10 frames a second, no audio.
  static RawStreamFormat VideoFormat(WORD bits = 32) {
    RawStreamFormat f{};
    f.wWidth = 64;
    f.wHeight = 48;
    f.wFrameRate = 10;
    f.wBitCount = bits;
    f.bHasVideo = 1;
    return f;
  }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  fs::path m_dir;
  host::ComponentManager m_manager;
  host::StreamMakerSettings m_settings;
  std::shared_ptr<host::StreamMakerReport> m_report;
  HRESULT m_nameResult = E_FAIL;
};

TEST_F(StreamMakerTest, PicturesLandInTheirSlotsAndGapsRepeatThePictureBefore) {
  const std::string out = Path("slots.mp4");
  ComPtr<IStreamMaker> maker = Create(out);
  ASSERT_EQ(m_nameResult, S_OK);
  const RawStreamFormat format = VideoFormat();
  ASSERT_EQ(maker->OpenRaw(&format, nullptr, nullptr), S_OK);
  std::vector<BYTE> picture(64 * 48 * 4, 0x80);
  struct Step {
    ULONGLONG timestamp;  // 100 ns
    HRESULT result;
  } steps[] = {
      {0, S_OK},          // slot 0 starts the grid
      {1'040'000, S_OK},  // nearest slot 1
      {4'960'000, S_OK},  // slot 5: slots 2 to 4 repeat slot 1
      {5'200'000, S_OK},  // slot 5 again: dropped
      {6'000'000, S_OK},  // slot 6
  };
  for (const Step& step : steps) {
    picture[0]++;
    EXPECT_EQ(maker->WriteStreamSample(1, step.timestamp, picture.data(), static_cast<DWORD>(picture.size())),
              step.result);
  }
  // A picture shorter than the format says is refused, not read past its end.
  EXPECT_EQ(maker->WriteStreamSample(1, 7'000'000, picture.data(), 100), E_INVALIDARG);
  maker.Reset();

  EXPECT_EQ(Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + out +
                  "' | sort -n | tr '\\n' ' '"),
            "0.000000 0.100000 0.200000 0.300000 0.400000 0.500000 0.600000 ");
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
  std::lock_guard<std::mutex> lock(m_report->mutex);
  EXPECT_TRUE(m_report->bFinished);
  EXPECT_EQ(m_report->frames, 7u);
  EXPECT_EQ(m_report->repeated, 3u);
  EXPECT_EQ(m_report->dropped, 1u);
  EXPECT_NE(m_report->description.find("h264 (libx264) crf 23, preset ultrafast, yuv420p, 64x48 at 10 fps"),
            std::string::npos)
      << m_report->description;
}

TEST_F(StreamMakerTest, AFailedOpenLeavesNoFileAndSaysWhy) {
  struct Case {
    const char* name;
    RawStreamFormat format;
    HRESULT nameResult;
    HRESULT openResult;
    const char* failure;
  } cases[] = {
      {"palette.mkv", VideoFormat(8), S_OK, E_FAIL, "cannot encode 64x48 pictures of 8 bits"},
      {"nothing.mkv", RawStreamFormat{}, S_OK, E_INVALIDARG, "neither audio nor video"},
      {"notes.txt", VideoFormat(), E_INVALIDARG, E_UNEXPECTED, "unknown container for"},
  };
  for (const Case& c : cases) {
    m_report = std::make_shared<host::StreamMakerReport>();
    const std::string out = Path(c.name);
    ComPtr<IStreamMaker> maker = Create(out);
    EXPECT_EQ(m_nameResult, c.nameResult) << c.name;
    EXPECT_EQ(maker->OpenRaw(&c.format, nullptr, nullptr), c.openResult) << c.name;
    maker.Reset();
    EXPECT_FALSE(fs::exists(out)) << c.name;
    std::lock_guard<std::mutex> lock(m_report->mutex);
    EXPECT_NE(m_report->failure.find(c.failure), std::string::npos) << m_report->failure;
    EXPECT_FALSE(m_report->bFinished) << c.name;
  }
  // 8-bit audio is refused too.
  m_report = std::make_shared<host::StreamMakerReport>();
  ComPtr<IStreamMaker> maker = Create(Path("eight.mkv"));
  RawStreamFormat audio{};
  audio.bHasAudio = 1;
  audio.wfxAudio = {1, 1, 8000, 8000, 1, 8, 0};
  EXPECT_EQ(maker->OpenRaw(&audio, nullptr, nullptr), E_FAIL);
  maker.Reset();
  EXPECT_FALSE(fs::exists(Path("eight.mkv")));
}

TEST_F(StreamMakerTest, AFailedWriteReachesTheRecorderAndKeepsWhatWasWritten) {
  const std::string out = Path("limited.mkv");
  m_settings.crf = 0;  // large pictures reach the limit quickly
  ComPtr<IStreamMaker> maker = Create(out);
  const RawStreamFormat format = VideoFormat();
  RecordingCallback callback;
  ASSERT_EQ(maker->OpenRaw(&format, &callback, nullptr), S_OK);

  // The file may not grow past 64 kB: writes beyond fail with EFBIG.
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = 64 * 1024;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::mt19937 noise(7);
  std::vector<BYTE> picture(64 * 48 * 4);
  HRESULT hr = S_OK;
  int written = 0;
  for (; written < 400 && hr == S_OK; ++written) {
    for (BYTE& b : picture) b = static_cast<BYTE>(noise());
    hr = maker->WriteStreamSample(1, static_cast<ULONGLONG>(written) * 1'000'000, picture.data(),
                                  static_cast<DWORD>(picture.size()));
  }
  maker.Reset();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(hr, E_FAIL);
  ASSERT_EQ(callback.events.size(), 1u);
  EXPECT_EQ(callback.events[0].first, host::kStreamEventWriteFailed);
  EXPECT_EQ(callback.events[0].second, static_cast<DWORD>(EFBIG));
  {
    std::lock_guard<std::mutex> lock(m_report->mutex);
    EXPECT_TRUE(m_report->bFailed);
    EXPECT_NE(m_report->failure.find("cannot write '" + out + "': File too large"), std::string::npos)
        << m_report->failure;
  }
  // What reached the file whole still plays.
  EXPECT_LE(fs::file_size(out), 64u * 1024u);
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
  const std::string packets =
      Shell("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + out + "'");
  EXPECT_GT(std::atoi(packets.c_str()), 3) << packets;
}

}  // namespace
