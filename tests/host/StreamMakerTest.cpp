// The host's stream maker as the recorder drives it: created through the
// component manager, opened with a stream format, fed timestamped samples,
// finished on its last release; its files read back with ffprobe.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WRecordFile/RawStreamFormat.h"
#include "framework/ComPtr.h"
#include "host/ComponentManager.h"
#include "host/streammaker/StreamMaker.h"
#include "host/streammaker/StreamOutputs.h"
#include "ChildProcess.h"
#include "ScreenGrab.h"
#include "StreamMakerFixture.h"
#include "XvfbServer.h"
#include "winlayer/display_control.h"

namespace {

namespace fs = std::filesystem;
using FRAMEWORKSDK::ComPtr;
using FRAMEWORKSDK::IStreamMaker;
using FRAMEWORKSDK::RawStreamFormat;

using testsupport::Shell;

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
      {5'200'000, S_OK},  // nearest slot 5 is taken, but it is later: slot 6
      {6'000'000, S_OK},  // slot 6 is taken and it is no later: dropped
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

// The recording starts at 0 with its sound; a first picture that arrives
// later (a slow first capture) also fills the slots before it, so the video
// starts with the sound and nothing at the start is cut.
TEST_F(StreamMakerTest, AFirstPictureAfterTheStartFillsTheSlotsBeforeIt) {
  for (const char* name : {"late.mp4", "late.mkv"}) {
    SCOPED_TRACE(name);
    const std::string out = Path(name);
    {
      ComPtr<IStreamMaker> maker = Create(out);
      ASSERT_EQ(m_nameResult, S_OK);
      RawStreamFormat format = VideoFormat();
      format.bHasAudio = 1;
      format.wfxAudio = {1, 1, 48000, 96000, 2, 16, 0};
      ASSERT_EQ(maker->OpenRaw(&format, nullptr, nullptr), S_OK);
      std::vector<BYTE> sound(9600, 0);  // 0.1 s
      std::vector<BYTE> picture(64 * 48 * 4, 0x80);
      for (int tenth = 0; tenth < 20; ++tenth) {
        ASSERT_EQ(maker->WriteStreamSample(0, 0, sound.data(), static_cast<DWORD>(sound.size())), S_OK);
        if (tenth < 3) continue;  // the first picture comes at 0.3 s
        picture[0]++;
        ASSERT_EQ(maker->WriteStreamSample(1, static_cast<ULONGLONG>(tenth) * 1'000'000, picture.data(),
                                           static_cast<DWORD>(picture.size())),
                  S_OK);
      }
    }
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
    auto first = [&](const char* stream) {
      return std::atof(Shell(std::string("ffprobe -v error -select_streams ") + stream +
                             " -show_entries packet=pts_time -of csv=p=0 '" + out + "' | sort -n | head -1")
                           .c_str());
    };
    auto end = [&](const char* stream) {
      return std::atof(Shell(std::string("ffprobe -v error -select_streams ") + stream +
                             " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + out +
                             "' | awk -F, '{ e = $1 + $2; if (e > m) m = e } END { print m }'")
                           .c_str());
    };
    // The first picture shows from where the sound starts, 20 slots in all
    // (within the sound encoder's priming, which MP4 shifts the video by).
    EXPECT_NEAR(first("v"), first("a"), 0.025);
    EXPECT_NEAR(end("v") - first("v"), 2.0, 0.03);
    EXPECT_NEAR(end("a") - first("a"), 2.0, 0.03);
    EXPECT_EQ(Shell("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets -of csv=p=0 '" +
                    out + "'"),
              "20\n");
    m_report = std::make_shared<host::StreamMakerReport>();
  }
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

// --vfr: a still screen, a change at a known time, and the stop at 20 s.
class VfrTest : public StreamMakerTest {
 protected:
  static constexpr int kFps = 25;
  static constexpr int kWidth = 64, kHeight = 48;

  void SetUp() override {
    StreamMakerTest::SetUp();
    m_settings.bVfr = true;
  }
  static RawStreamFormat Format(bool bAudio) {
    RawStreamFormat f = VideoFormat();
    f.wFrameRate = kFps;
    if (bAudio) {
      f.bHasAudio = 1;
      f.wfxAudio = {1, 1, 48000, 96000, 2, 16, 0};
    }
    return f;
  }
  ComPtr<IStreamMaker> Open(const std::string& out, bool bAudio) {
    ComPtr<IStreamMaker> maker = Create(out);
    EXPECT_EQ(m_nameResult, S_OK);
    const RawStreamFormat format = Format(bAudio);
    EXPECT_EQ(maker ? maker->OpenRaw(&format, nullptr, nullptr) : E_FAIL, S_OK);
    return maker;
  }
  // A 32-bit picture of one colour.
  static std::vector<BYTE> Picture(BYTE r, BYTE g, BYTE b) {
    std::vector<BYTE> p(kWidth * kHeight * 4);
    for (size_t i = 0; i < p.size(); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 0xFF;
    return p;
  }
  // One picture a slot for slots [from, to).
  static void Feed(IStreamMaker* maker, const std::vector<BYTE>& picture, int from, int to) {
    for (int slot = from; slot < to; ++slot)
      ASSERT_EQ(maker->WriteStreamSample(1, static_cast<ULONGLONG>(slot) * 10'000'000 / kFps,
                                         const_cast<BYTE*>(picture.data()), static_cast<DWORD>(picture.size())),
                S_OK);
  }
  // The video as ffprobe sees it: packet times of key frames and of all.
  static void Packets(const std::string& file, std::vector<double>* pAll, std::vector<double>* pKeys) {
    std::istringstream lines(Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" +
                                   file + "' | sort -n"));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      const double t = std::stod(line.substr(0, comma));
      pAll->push_back(t);
      if (line.find('K', comma) != std::string::npos) pKeys->push_back(t);
    }
  }
  static double StreamEnd(const std::string& file, const char* stream) {
    // The end of the last packet: what players and the file's duration go by.
    const std::string text = Shell(std::string("ffprobe -v error -select_streams ") + stream +
                                   " -show_entries packet=pts_time,duration_time -of csv=p=0 '" + file +
                                   "' | awk -F, '{ e = $1 + $2; if (e > m) m = e } END { print m }'");
    return std::atof(text.c_str());
  }
  // The decoded video resampled to kFps, each frame (or the part a crop
  // filter leaves, "crop=W:H:X:Y,") averaged to one RGB colour.
  static std::vector<std::array<int, 3>> Colours(const std::string& file, const std::string& crop = "") {
    const std::string raw = Shell("ffmpeg -nostdin -v error -i '" + file + "' -vf " + crop +
                                  "fps=25,scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 - | od -An -v -tu1");
    std::istringstream in(raw);
    std::vector<std::array<int, 3>> colours;
    std::array<int, 3> c{};
    while (in >> c[0] >> c[1] >> c[2]) colours.push_back(c);
    return colours;
  }
  static bool Near(const std::array<int, 3>& c, int r, int g, int b) {
    return std::abs(c[0] - r) <= 12 && std::abs(c[1] - g) <= 12 && std::abs(c[2] - b) <= 12;
  }
};

TEST_F(VfrTest, AStillScreenKeepsItsTimesInEveryContainer) {
  const struct {
    const char* name;
    const char* preset;
  } cases[] = {{"still.mp4", "veryfast"}, {"still.mkv", "veryfast"}, {"still.webm", "realtime"}};  // with B-frames where the codec has them
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path(c.name);
    m_settings.preset = c.preset;
    {
      ComPtr<IStreamMaker> maker = Open(out, false);
      ASSERT_FALSE(HasFailure());
      // Grey for 8 s, red from 8 s, green from 8.6 s, still until the stop at 20 s.
      Feed(maker.Get(), Picture(0x80, 0x80, 0x80), 0, 200);
      Feed(maker.Get(), Picture(0xE0, 0x20, 0x20), 200, 215);
      Feed(maker.Get(), Picture(0x20, 0xD0, 0x20), 215, 500);
    }
    std::vector<double> all, keys;
    Packets(out, &all, &keys);
    // The first picture, the two changes, the key frames every 5 s and the last slot.
    EXPECT_GE(all.size(), 4u);
    EXPECT_LE(all.size(), 10u);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0.0);
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 5.0 + 1e-6) << keys[i];
    EXPECT_GE(20.0 - keys.back(), 0.0);
    EXPECT_LE(20.0 - keys.back(), 5.0 + 1e-6);
    EXPECT_NEAR(StreamEnd(out, "v"), 20.0, 1.0 / kFps + 1e-3);
    // The duration players show: an MP4 track's own, else the file's.
    std::string duration =
        Shell("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 '" + out + "'");
    if (duration.find("N/A") != std::string::npos)
      duration = Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'");
    EXPECT_NEAR(std::atof(duration.c_str()), 20.0, 1.0 / kFps + 1e-3);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");

    const auto colours = Colours(out);
    ASSERT_GE(colours.size(), 499u);
    EXPECT_TRUE(Near(colours[199], 0x80, 0x80, 0x80));
    EXPECT_TRUE(Near(colours[201], 0xE0, 0x20, 0x20));
    EXPECT_TRUE(Near(colours[214], 0xE0, 0x20, 0x20));
    EXPECT_TRUE(Near(colours[216], 0x20, 0xD0, 0x20));
    EXPECT_TRUE(Near(colours.back(), 0x20, 0xD0, 0x20));

    std::lock_guard<std::mutex> lock(m_report->mutex);
    EXPECT_TRUE(m_report->bVfr);
    EXPECT_EQ(m_report->frames, all.size());
    // Each of the 500 pictures is encoded or found unchanged; the stop adds the last slot.
    EXPECT_EQ(m_report->unchanged + m_report->frames, 501u);
    EXPECT_NEAR(m_report->videoSeconds, 20.0, 1e-9);
    m_report = std::make_shared<host::StreamMakerReport>();
  }
}

// Where the layer reads the screen whole every frame (no damage tracking, so
// it answers All), --vfr still finds a still screen still, by its bytes: with
// that answer handed in, and through today's call, which hands in nothing.
TEST_F(VfrTest, WholeReadsOfAStillScreenAreComparedByTheirBytes) {
  auto desktop = std::make_shared<winlayer::VirtualDesktop>(kWidth, kHeight, 32);
  winlayer::SetDisplayBackend(desktop);
  for (const bool bChanges : {true, false}) {
    SCOPED_TRACE(bChanges ? "with the layer's answer" : "today's call");
    const std::string out = Path(bChanges ? "whole_reads.mkv" : "whole_reads_today.mkv");
    {
      testsupport::CScreenGrab grab(kWidth, kHeight, 32);
      ASSERT_TRUE(grab.Ok());
      ComPtr<IStreamMaker> maker = Open(out, false);
      ASSERT_FALSE(HasFailure());
      ComPtr<FRAMEWORKSDK::IStreamMakerFrameChanges> withChanges;
      ASSERT_EQ(maker->QueryInterface(FRAMEWORKSDK::IID_IStreamMakerFrameChanges, withChanges.PutVoid()), S_OK);
      for (int slot = 0; slot < 150; ++slot) {
        ASSERT_TRUE(grab.Frame());
        const ULONGLONG time = static_cast<ULONGLONG>(slot) * 10'000'000 / kFps;
        const DWORD size = static_cast<DWORD>(grab.Bytes().size());
        const FRAMEWORKSDK::FRAME_CHANGES* pChanges = grab.FrameChanges();
        if (slot > 0) {
          ASSERT_EQ(pChanges->dwChange, FRAMEWORKSDK::FRAME_CHANGE_ALL);
        }
        ASSERT_EQ(bChanges ? withChanges->WriteVideoSample(time, grab.Bytes().data(), size, pChanges)
                           : maker->WriteStreamSample(1, time, grab.Bytes().data(), size),
                  S_OK);
      }
    }
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
    std::vector<double> all, keys;
    Packets(out, &all, &keys);
    EXPECT_LE(all.size(), 4u);  // 0, the key frame at 5 s, the last slot
    EXPECT_NEAR(StreamEnd(out, "v"), 6.0, 1.0 / kFps + 1e-3);
    m_report = std::make_shared<host::StreamMakerReport>();
  }
  winlayer::SetDisplayBackend(nullptr);
}

// What the capture says of a picture is taken as it says it: "no line
// changed" about the held picture keeps that picture, whatever the bytes; an
// answer about another picture, lines out of order or past the picture, or a
// record too short to read are not believed, and the picture is taken whole
// (or, with nothing known, compared).
TEST_F(VfrTest, TheCapturesAnswerIsBelievedOnlyAboutTheHeldPicture) {
  const std::string out = Path("answers.mkv");
  {
    ComPtr<IStreamMaker> maker = Open(out, false);
    ASSERT_FALSE(HasFailure());
    ComPtr<FRAMEWORKSDK::IStreamMakerFrameChanges> withChanges;
    ASSERT_EQ(maker->QueryInterface(FRAMEWORKSDK::IID_IStreamMakerFrameChanges, withChanges.PutVoid()), S_OK);
    using FRAMEWORKSDK::FRAME_LINES;
    const FRAME_LINES backwards[] = {{10, 5}}, beyond[] = {{40, 60}};
    struct Step {
      int slot;
      std::array<BYTE, 3> rgb;
      DWORD dwChange;
      ULONGLONG serial, since;
      const FRAME_LINES* pLines;
      DWORD nLines;
      DWORD cbSize = sizeof(FRAMEWORKSDK::FRAME_CHANGES);
    };
    const Step steps[] = {
        {0, {0x80, 0x80, 0x80}, FRAMEWORKSDK::FRAME_CHANGE_UNKNOWN, 1, 0, nullptr, 0},
        {5, {0xE0, 0x20, 0x20}, FRAMEWORKSDK::FRAME_CHANGE_LINES, 2, 1, nullptr, 0},    // "the same": kept grey
        {10, {0x20, 0xD0, 0x20}, FRAMEWORKSDK::FRAME_CHANGE_LINES, 3, 99, nullptr, 0},  // about another picture
        {15, {0x20, 0x20, 0xD0}, FRAMEWORKSDK::FRAME_CHANGE_LINES, 4, 3, backwards, 1},
        {20, {0x20, 0x20, 0xD0}, FRAMEWORKSDK::FRAME_CHANGE_ALL, 5, 4, nullptr, 0},     // the same bytes
        {25, {0xE0, 0xE0, 0xE0}, FRAMEWORKSDK::FRAME_CHANGE_LINES, 6, 5, beyond, 1},
        {30, {0x20, 0xD0, 0x20}, FRAMEWORKSDK::FRAME_CHANGE_LINES, 7, 6, nullptr, 0, 8},  // too short: unknown
        {35, {0xE0, 0xE0, 0xE0}, FRAMEWORKSDK::FRAME_CHANGE_LINES, 8, 7, nullptr, 1},  // lines without their array
        {40, {0xE0, 0xE0, 0xE0}, FRAMEWORKSDK::FRAME_CHANGE_ALL, 9, 8, nullptr, 0},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.slot);
      const std::vector<BYTE> picture = Picture(step.rgb[0], step.rgb[1], step.rgb[2]);
      FRAMEWORKSDK::FRAME_CHANGES changes{step.cbSize, step.dwChange, step.serial, step.since, step.nLines, step.pLines};
      ASSERT_EQ(withChanges->WriteVideoSample(static_cast<ULONGLONG>(step.slot) * 10'000'000 / kFps, picture.data(),
                                              static_cast<DWORD>(picture.size()), &changes),
                S_OK);
    }
  }
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
  const auto colours = Colours(out);
  ASSERT_GE(colours.size(), 41u);
  struct Expect {
    int slot, r, g, b;
  } expects[] = {{2, 0x80, 0x80, 0x80},  {7, 0x80, 0x80, 0x80}, {12, 0x20, 0xD0, 0x20}, {17, 0x20, 0x20, 0xD0},
                 {22, 0x20, 0x20, 0xD0}, {27, 0xE0, 0xE0, 0xE0}, {32, 0x20, 0xD0, 0x20}, {38, 0xE0, 0xE0, 0xE0}};
  for (const Expect& e : expects)
    EXPECT_TRUE(Near(colours[size_t(e.slot)], e.r, e.g, e.b))
        << "slot " << e.slot << ": " << colours[size_t(e.slot)][0] << "," << colours[size_t(e.slot)][1] << ","
        << colours[size_t(e.slot)][2];
  std::lock_guard<std::mutex> lock(m_report->mutex);
  EXPECT_EQ(m_report->unchanged, 3u) << "the pictures at 5, 20 and 40";
}

// On a real X server with damage tracking the layer answers which lines
// changed since the write before, and the capture hands that on with the
// picture. A picture dropped for a taken slot still moves that write on, so
// the next answer is about the dropped picture, not the one the encoder
// holds: a change that came with the dropped picture must still reach the
// file, at constant and at variable rate.
TEST_F(VfrTest, AChangeInADroppedPictureStillReachesTheFile) {
  x11test::CXvfb xvfb;
  ASSERT_TRUE(xvfb.Start({320, 240, 24, {}})) << xvfb.Error();
  x11test::CXClient client(xvfb.Name());
  ASSERT_TRUE(client.Ok());
  const Window window = client.CreateWindow(0, 0, kWidth, kHeight, 0x808080);
  client.Sync();
  const char* display = std::getenv("DISPLAY");
  const std::string savedDisplay = display ? display : "";
  setenv("DISPLAY", xvfb.Name().c_str(), 1);
  unsetenv("RADIDIDO_X11_DAMAGE");
  auto x11 = winlayer::MakeDisplayBackend("x11");
  ASSERT_TRUE(x11);
  winlayer::SetDisplayBackend(x11);
  // A small square: a change of most of the picture is answered as a whole read.
  auto fill = [&](uint32_t rgb) {
    GC gc = XCreateGC(client.Display(), window, 0, nullptr);
    XSetForeground(client.Display(), gc, client.Pixel(rgb));
    XFillRectangle(client.Display(), window, gc, 16, 12, 16, 12);
    XFreeGC(client.Display(), gc);
    client.Sync();
  };
  for (const bool bVfr : {false, true}) {
    SCOPED_TRACE(bVfr ? "variable rate" : "constant rate");
    fill(0x808080);
    m_settings.bVfr = bVfr;
    const std::string out = Path(bVfr ? "dropped_vfr.mkv" : "dropped.mkv");
    {
      testsupport::CScreenGrab grab(kWidth, kHeight, 24);
      ASSERT_TRUE(grab.Ok());
      // The first read is whole and the second builds the kept image; from
      // the third on the layer answers in lines.
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(grab.Frame());
      ComPtr<IStreamMaker> maker = Create(out);
      ASSERT_EQ(m_nameResult, S_OK);
      RawStreamFormat format = VideoFormat(24);
      format.wFrameRate = kFps;
      ASSERT_EQ(maker->OpenRaw(&format, nullptr, nullptr), S_OK);
      ComPtr<FRAMEWORKSDK::IStreamMakerFrameChanges> withChanges;
      ASSERT_EQ(maker->QueryInterface(FRAMEWORKSDK::IID_IStreamMakerFrameChanges, withChanges.PutVoid()), S_OK);
      auto write = [&](int slot) {
        return withChanges->WriteVideoSample(static_cast<ULONGLONG>(slot) * 10'000'000 / kFps, grab.Bytes().data(),
                                             static_cast<DWORD>(grab.Bytes().size()), grab.FrameChanges());
      };
      ASSERT_EQ(write(0), S_OK);
      ASSERT_EQ(grab.Changes().change, winlayer::DibChange::Lines);
      // A red square arrives with a picture whose slot is taken: dropped.
      fill(0xE02020);
      ASSERT_TRUE(grab.Frame());
      ASSERT_EQ(grab.Changes().change, winlayer::DibChange::Lines);
      ASSERT_FALSE(grab.Changes().lines.empty());
      ASSERT_EQ(write(0), S_OK);
      // The square stays: from here every answer is "no line changed".
      for (int slot = 1; slot < 25; ++slot) {
        ASSERT_TRUE(grab.Frame());
        ASSERT_EQ(write(slot), S_OK);
      }
      const winlayer::DibChangeInfo last = grab.Changes();
      EXPECT_EQ(last.change, winlayer::DibChange::Lines);
      EXPECT_TRUE(last.lines.empty());
    }
    {
      std::lock_guard<std::mutex> lock(m_report->mutex);
      EXPECT_EQ(m_report->dropped, 1u);
    }
    const auto colours = Colours(out, "crop=12:8:18:14,");
    ASSERT_GE(colours.size(), 20u);
    EXPECT_TRUE(Near(colours.front(), 0x80, 0x80, 0x80));
    EXPECT_TRUE(Near(colours.back(), 0xE0, 0x20, 0x20))
        << colours.back()[0] << "," << colours.back()[1] << "," << colours.back()[2];
    m_report = std::make_shared<host::StreamMakerReport>();
  }
  winlayer::SetDisplayBackend(nullptr);
  setenv("DISPLAY", savedDisplay.c_str(), 1);
  if (!display) unsetenv("DISPLAY");
}

// At constant rate a plain file spaces its key frames as x264 does (10 s at
// 25 fps), in every codec; where the video is cut (split files, a pipe's or a
// live stream's reader joining) one comes at least every 2 s.
class ConstantRateTest : public VfrTest {
 protected:
  void SetUp() override {
    VfrTest::SetUp();
    m_settings.bVfr = false;
  }
};

TEST_F(ConstantRateTest, KeyFramesComeAsOftenAsTheOutputNeeds) {
  const struct {
    const char* name;
    const char* codec;
    const char* preset;
    bool bSplit;
    double keySeconds;
  } cases[] = {{"key.mp4", "h264", "ultrafast", false, 10.0},
               {"key.mov", "h265", "ultrafast", false, 10.0},
               {"key.webm", "vp9", "realtime", false, 10.0},  // SVT-AV1 takes no picture under 64 lines
               {"split.mp4", "h264", "ultrafast", true, 2.0},
               {"split.webm", "vp9", "realtime", true, 2.0},
               {"-", "h264", "ultrafast", false, 2.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_settings.videoCodec = c.codec;
    m_settings.preset = c.preset;
    m_settings.segmentSeconds = c.bSplit ? 60.0 : 0.0;
    const bool bStdout = std::string(c.name) == host::kStdoutName;
    const std::string path = Path(bStdout ? "stdout.mkv" : c.name);
    FILE* pPipe = bStdout ? std::fopen(path.c_str(), "wb") : nullptr;
    if (pPipe) m_settings.stdoutFd = fileno(pPipe);
    {
      ComPtr<IStreamMaker> maker = Open(bStdout ? c.name : path, false);
      // 12 s of pictures that change every slot, so that no encoder sees a reason of its own for a key frame.
      std::vector<BYTE> picture = Picture(0x40, 0x80, 0xC0);
      bool bWritten = maker.Get() != nullptr;
      for (int slot = 0; bWritten && slot < 12 * kFps; ++slot) {
        for (size_t i = 0; i < picture.size(); i += 4) picture[i] = static_cast<BYTE>(slot * 3 + i / 64);
        bWritten = maker->WriteStreamSample(1, static_cast<ULONGLONG>(slot) * 10'000'000 / kFps, picture.data(),
                                            static_cast<DWORD>(picture.size())) == S_OK;
      }
      EXPECT_TRUE(bWritten);
    }
    if (pPipe) std::fclose(pPipe);
    const std::string out = c.bSplit ? host::SegmentWriter::NameOf(path, 0) : path;
    std::vector<double> all, keys;
    Packets(out, &all, &keys);
    // A machine too busy to run the encoder in time drops pictures at its
    // input (counted); the interval is the encoder's, in pictures it got.
    const double dropped = static_cast<double>(m_report->encoderDropped.load());
    EXPECT_EQ(all.size() + size_t(dropped), size_t(12 * kFps));
    m_report = std::make_shared<host::StreamMakerReport>();
    if (keys.empty() || all.empty()) {
      ADD_FAILURE() << "no key frame";
      continue;
    }
    EXPECT_EQ(keys.front(), all.front());
    const double bound = c.keySeconds + dropped / kFps + 1e-6;
    double longest = all.back() + 1.0 / kFps - keys.back();
    for (size_t i = 1; i < keys.size(); ++i) longest = std::max(longest, keys[i] - keys[i - 1]);
    EXPECT_LE(longest, bound);
    // No shorter than asked: a plain file's key frames are not the cut interval's.
    EXPECT_GE(longest, c.keySeconds - 1e-6);
  }
}

// x265 refuses a look-ahead no longer than its run of B-frames: the slow
// presets' run of 8 gives way to the crash window's short look-ahead (5
// pictures at 10 fps, 8 at 17), and is kept where the look-ahead is longer.
TEST_F(StreamMakerTest, SlowH265PresetsOpenWithTheShortLookahead) {
  const struct {
    const char* preset;
    WORD fps;
    const char* settings;  // as x265 writes them into the stream
  } cases[] = {{"veryslow", 10, "rc-lookahead=5 bframes=4 "},
               {"placebo", 17, "rc-lookahead=8 bframes=7 "},
               {"veryslow", 25, "rc-lookahead=12 bframes=8 "},
               {"ultrafast", 10, "rc-lookahead=5 bframes=3 "}};
  m_settings.videoCodec = "h265";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " at " + std::to_string(c.fps));
    m_settings.preset = c.preset;
    const std::string out = Path(std::string(c.preset) + std::to_string(c.fps) + ".mkv");
    {
      ComPtr<IStreamMaker> maker = Create(out);
      RawStreamFormat format = VideoFormat();
      format.wFrameRate = c.fps;
      ASSERT_EQ(maker->OpenRaw(&format, nullptr, nullptr), S_OK) << m_report->failure;
      std::vector<BYTE> picture(64 * 48 * 4, 0x80);
      for (int slot = 0; slot < 10; ++slot) {
        picture[slot * 4] = 0x20;
        ASSERT_EQ(maker->WriteStreamSample(1, static_cast<ULONGLONG>(slot) * 10'000'000 / c.fps, picture.data(),
                                           static_cast<DWORD>(picture.size())),
                  S_OK);
      }
    }
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
    const std::string data = Shell("tr -c '[:print:]' ' ' < '" + out + "'");
    const std::string settings = c.settings;
    for (size_t at = 0, end; at < settings.size(); at = end + 1) {
      end = settings.find(' ', at);
      EXPECT_NE(data.find(" " + settings.substr(at, end - at + 1)), std::string::npos) << settings.substr(at, end - at);
    }
  }
}

// One CPU while it lives, whatever the machine: the encoders' threads are
// made on this one and size themselves by it.
class OneCpu {
 public:
  OneCpu() {
    cpu_set_t one;
    if (sched_getaffinity(0, sizeof(m_saved), &m_saved) != 0) return;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &m_saved)) {
        CPU_SET(cpu, &one);
        break;
      }
    m_bOk = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~OneCpu() {
    if (m_bOk) sched_setaffinity(0, sizeof(m_saved), &m_saved);
  }
  bool Ok() const { return m_bOk; }

 private:
  cpu_set_t m_saved;
  bool m_bOk = false;
};

// Pictures that come faster than the encoder takes them wait for it only a
// little: past that they are dropped at its input and counted, so memory and
// the stop's wait stay bounded. Each slot is then either in the file or
// counted. SVT-AV1 takes 1920x1080 noise far slower than it comes; x264 at
// ultrafast takes 160x120 noise many times faster.
TEST_F(ConstantRateTest, PicturesTheEncoderHasNoRoomForAreDroppedAndCounted) {
  constexpr int kSlots = 50;
  const struct {
    const char* name;
    const char* codec;
    const char* preset;
    int width, height;
    bool bDrops;
  } cases[] = {{"slow.mkv", "av1", "8", 1920, 1080, true}, {"quick.mkv", "h264", "ultrafast", 160, 120, false}};
  OneCpu one;
  ASSERT_TRUE(one.Ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_settings.videoCodec = c.codec;
    m_settings.preset = c.preset;
    const std::string out = Path(c.name);
    const int kW = c.width, kH = c.height;
    uint64_t late = 0;
    {
      ComPtr<IStreamMaker> maker = Create(out);
      RawStreamFormat format = Format(false);
      format.wWidth = static_cast<WORD>(kW);
      format.wHeight = static_cast<WORD>(kH);
      ASSERT_EQ(maker->OpenRaw(&format, nullptr, nullptr), S_OK);
      // Noise that moves every slot: no picture is cheap to encode.
      std::vector<BYTE> noise(kW * kH * 4 * 2);
      std::mt19937 random(7);
      for (BYTE& b : noise) b = static_cast<BYTE>(random());
      const auto start = std::chrono::steady_clock::now();
      for (int slot = 0; slot < kSlots; ++slot) {
        const auto due = start + std::chrono::milliseconds(slot * 1000 / kFps);
        std::this_thread::sleep_until(due);
        // A picture this test itself sends a slot late (its one CPU taken
        // by others) may find the encoder behind through no fault of its.
        if (std::chrono::steady_clock::now() - due > std::chrono::milliseconds(1000 / kFps)) ++late;
        ASSERT_EQ(maker->WriteStreamSample(1, static_cast<ULONGLONG>(slot) * 10'000'000 / kFps,
                                           noise.data() + (slot * 4 * 97) % (kW * kH * 4),
                                           static_cast<DWORD>(kW * kH * 4)),
                  S_OK);
      }
    }
    std::vector<double> all, keys;
    Packets(out, &all, &keys);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
    std::lock_guard<std::mutex> lock(m_report->mutex);
    const uint64_t nDropped = m_report->encoderDropped;
    // The quick encoder drops only what came late: a stall of the CPU it
    // shares with the machine delays the pictures after it, at most three
    // of which wait.
    if (c.bDrops)
      EXPECT_GE(nDropped, uint64_t(kSlots / 5));
    else
      EXPECT_LE(nDropped, late) << late << " pictures were sent late";
    EXPECT_EQ(m_report->frames + nDropped, uint64_t(kSlots));
    EXPECT_EQ(all.size(), m_report->frames);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0.0);
    m_report = std::make_shared<host::StreamMakerReport>();
  }
}

// The encoder has no room for the last pictures (they come at once, their
// times long past): the stop encodes the last one again, waiting, in its own
// slot, so the video ends where the recording does. Every slot is then in the
// file or counted as dropped, and that last one is not counted: it is in the
// file. Both rates.
TEST_F(ConstantRateTest, TheLastPictureTheEncoderHadNoRoomForStillEndsTheVideo) {
  constexpr int kLast = 10;
  constexpr int kW = 640, kH = 360;
  OneCpu one;
  ASSERT_TRUE(one.Ok());
  std::vector<BYTE> noise(kW * kH * 4 * 2);
  std::mt19937 random(11);
  for (BYTE& b : noise) b = static_cast<BYTE>(random());
  for (const bool bVfr : {false, true}) {
    SCOPED_TRACE(bVfr ? "variable rate" : "constant rate");
    m_settings.bVfr = bVfr;
    m_settings.videoCodec = "av1";
    m_settings.preset = "8";
    const std::string out = Path(bVfr ? "last_vfr.mkv" : "last.mkv");
    {
      ComPtr<IStreamMaker> maker = Create(out);
      RawStreamFormat format = Format(false);
      format.wWidth = kW;
      format.wHeight = kH;
      ASSERT_EQ(maker->OpenRaw(&format, nullptr, nullptr), S_OK);
      auto write = [&](int slot) {
        return maker->WriteStreamSample(1, static_cast<ULONGLONG>(slot) * 10'000'000 / kFps,
                                        noise.data() + (slot * 4 * 97) % (kW * kH * 4), static_cast<DWORD>(kW * kH * 4));
      };
      ASSERT_EQ(write(0), S_OK);
      // Later than every slot of the burst: none may wait for room.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 * (kLast + 2) / kFps));
      for (int slot = 1; slot <= kLast; ++slot) ASSERT_EQ(write(slot), S_OK);
    }
    std::vector<double> all, keys;
    Packets(out, &all, &keys);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
    const uint64_t nDropped = m_report->encoderDropped.load();
    EXPECT_GT(nDropped, 0u) << "the burst found room: nothing tested";
    EXPECT_NEAR(all.back(), static_cast<double>(kLast) / kFps, 1e-3);
    EXPECT_EQ(all.size() + nDropped, size_t(kLast + 1));
    std::lock_guard<std::mutex> lock(m_report->mutex);
    EXPECT_EQ(m_report->frames, all.size());
    EXPECT_NEAR(m_report->videoSeconds, static_cast<double>(kLast + 1) / kFps, 1e-6);
    m_report = std::make_shared<host::StreamMakerReport>();
  }
}

// Without sound the host tells where the recording ended: the last picture
// (given early by a capture that fell behind) lasts until then, at either
// rate; untold, the video ends with it. Pictures past the limit the host
// sets while recording (--seconds, which a late stop overruns) are left out.
TEST_F(VfrTest, WithoutSoundTheVideoLastsUntilTheEndTheHostTells) {
  const struct {
    bool bVfr;
    double end, limit;  // told; < 0: not told
    double videoEnd;
  } cases[] = {{false, 2.0, -1, 2.0},  {true, 2.0, -1, 2.0},    {false, -1, -1, 1.0},  {true, -1, -1, 1.0},
               {false, 0.5, -1, 1.0},  {false, -1, 0.52, 0.52}, {true, -1, 0.52, 0.52}, {false, 0.52, 0.52, 0.52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bVfr ? "variable" : "constant") + " rate, told " + std::to_string(c.end) +
                 ", limit " + std::to_string(c.limit));
    m_settings.bVfr = c.bVfr;
    const std::string out = Path("told.mkv");
    fs::remove(out);
    {
      ComPtr<IStreamMaker> maker = Open(out, false);
      ASSERT_FALSE(HasFailure());
      if (c.limit >= 0) m_report->control->SetLimit(c.limit);
      Feed(maker.Get(), Picture(0x30, 0x60, 0x90), 0, kFps);
      if (c.end >= 0) m_report->control->SetEnd(c.end);
    }
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
    EXPECT_NEAR(StreamEnd(out, "v"), c.videoEnd, 1e-3);
    std::lock_guard<std::mutex> lock(m_report->mutex);
    EXPECT_NEAR(m_report->videoSeconds, c.videoEnd, 1e-6);
    if (!c.bVfr) {
      EXPECT_EQ(m_report->frames, static_cast<uint64_t>(c.videoEnd * kFps));
    }
    m_report = std::make_shared<host::StreamMakerReport>();
  }
}

TEST_F(VfrTest, VideoLastsUntilTheAudioEnds) {
  const std::string out = Path("audio.mkv");
  {
    ComPtr<IStreamMaker> maker = Open(out, true);
    ASSERT_FALSE(HasFailure());
    // Pictures for 6 s, sound for 9 s: the stop is the sound's end.
    Feed(maker.Get(), Picture(0x30, 0x60, 0x90), 0, 150);
    std::vector<BYTE> sound(96000, 0);
    for (int second = 0; second < 9; ++second)
      ASSERT_EQ(maker->WriteStreamSample(0, 0, sound.data(), static_cast<DWORD>(sound.size())), S_OK);
  }
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + out + "' -f null - 2>&1"), "");
  // Both streams start where the container puts them (after the sound's priming).
  std::vector<double> all, keys;
  Packets(out, &all, &keys);
  ASSERT_FALSE(all.empty());
  EXPECT_NEAR(StreamEnd(out, "a") - all.front(), 9.0, 0.05);
  EXPECT_NEAR(StreamEnd(out, "v") - all.front(), 9.0, 1.0 / kFps + 1e-3);
  EXPECT_LE(all.size(), 4u);  // 0, the key frame at 5 s, the last slot
}

TEST_F(VfrTest, FragmentsWrittenSoFarPlayBeforeTheStop) {
  const std::string out = Path("crash.mp4");
  ComPtr<IStreamMaker> maker = Open(out, false);
  ASSERT_FALSE(HasFailure());
  // Pictures at 0 s, 4 s (the change), 5 s and 10 s (key frames).
  Feed(maker.Get(), Picture(0x80, 0x80, 0x80), 0, 100);
  Feed(maker.Get(), Picture(0xE0, 0x20, 0x20), 100, 300);
  // What a crash would leave once the encoder's thread took the few pictures
  // waiting for it: the fragments so far. The encoder holds no picture back,
  // and the muxer at most the last one.
  const std::string copy = Path("copy.mp4");
  std::vector<double> all, keys;
  for (int tries = 0; tries < 100 && all.size() < 3; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    all.clear();
    fs::copy_file(out, copy, fs::copy_options::overwrite_existing);
    Packets(copy, &all, &keys);
  }
  ASSERT_GE(all.size(), 3u);
  EXPECT_GE(all.back(), 5.0);
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + copy + "' -f null - 2>&1"), "");
  maker.Reset();
}

}  // namespace
