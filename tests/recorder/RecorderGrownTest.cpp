// The grown start record: what the recorder refuses before anything starts,
// what it hands the capture library and the sink, and frames stamped with
// their capture instants, pauses taken out, whatever the audio clock says.
#include "RecorderSupport.h"
#include "winlayer/display_control.h"

namespace recordertest {
namespace {

using wrecordfile::SCREEN_RECORD_PARAM_EX;
using wrecordfile::SCREEN_RECORD_PARAM_EX2;

const WCHAR* kOut = u"out.bin";

class GrownRecordTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    m_desktop = winlayer::UseVirtualDesktop(640, 480, 32);
  }
  void TearDown() override {
    RecorderTest::TearDown();
    winlayer::SetDisplayBackend(nullptr);
  }
  static SCREEN_RECORD_PARAM_EX2 Grown(bool bAudio = false) {
    const SCREEN_RECORD_PARAM_EX old = Param(true, bAudio);
    SCREEN_RECORD_PARAM_EX2 p{};
    std::memcpy(&p, &old, sizeof(old));
    p.cbSize = sizeof(p);
    p.bFullScreen = 0;
    p.nLeft = 40;
    p.nTop = 40;
    p.nWidth = 591;
    p.nHeight = 421;
    p.nFrameRate = 60;
    return p;
  }
  HRESULT StartGrown(const SCREEN_RECORD_PARAM_EX2& p) {
    return m_recorder->StartRecordEx(reinterpret_cast<const SCREEN_RECORD_PARAM_EX*>(&p), kOut);
  }
  std::shared_ptr<winlayer::VirtualDesktop> m_desktop;
};

TEST_F(GrownRecordTest, RefusedBeforeAnythingStartsWithOneLine) {
  struct Case {
    const char* name;
    std::function<void(SCREEN_RECORD_PARAM_EX2&)> change;
    std::string line;
  };
  const std::string rect = "Refused capture parameters,left = ";
  const Case cases[] = {
      {"unknown grown size", [](auto& p) { p.cbSize = 84; }, "Failed to start screen recorder,unknown parameter size,cbSize = 84."},
      {"rate 0", [](auto& p) { p.nFrameRate = 0; }, "Refused capture parameters,framerate = 0/1."},
      {"rate 121", [](auto& p) { p.nFrameRate = 121; }, "Refused capture parameters,framerate = 121/1."},
      {"zero width", [](auto& p) { p.nWidth = 0; }, rect + "40,top = 40,width = 0,height = 421,screen width = 640,screen height = 480."},
      {"negative height", [](auto& p) { p.nHeight = -4; }, rect + "40,top = 40,width = 591,height = -4,screen width = 640,screen height = 480."},
      {"outside the screen", [](auto& p) { p.nLeft = 100; }, rect + "100,top = 40,width = 591,height = 421,screen width = 640,screen height = 480."},
      {"cursor flag 7", [](auto& p) { p.bHideCursor = 7; }, "Refused capture parameters,hidecursor = 7."},
      {"24 or 32 bits only", [](auto& p) { p.nBitCount = 8; }, "Refused capture parameters,bitcount = 8."},
  };
  // A running recording is left as it is by a start that is refused.
  SCREEN_RECORD_PARAM_EX running = Param(true, false);
  ASSERT_EQ(m_recorder->StartRecordEx(&running, kOut), S_OK);
  const std::vector<std::string> callsBefore = FakeCapture::Get().calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_sink->Clear();
    SCREEN_RECORD_PARAM_EX2 p = Grown();
    c.change(p);
    EXPECT_EQ(StartGrown(p), E_INVALIDARG);
    EXPECT_EQ(Messages(), std::vector<std::string>{c.line + "\n"});
    EXPECT_EQ(FakeCapture::Get().calls, callsBefore) << "nothing stopped or started";
    EXPECT_EQ(m_makers.size(), 1u);
    EXPECT_FALSE(m_makers[0]->bReleased);
  }
  // Today's record keeps refusing a wrong size without a word.
  m_sink->Clear();
  SCREEN_RECORD_PARAM_EX old = Param(true, false);
  old.cbSize = 60;
  EXPECT_EQ(m_recorder->StartRecordEx(&old, kOut), E_INVALIDARG);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(GrownRecordTest, HandsTheCaptureLibraryTheWholeRecordAndTheSinkTheNearestWholeRate) {
  struct Case {
    int32_t num, den, hide, bits;
    WORD sinkRate;
  };
  for (const Case c : {Case{60, 0, 0, 0, 60}, Case{120, 1, 1, 32, 120}, Case{30000, 1001, 0, 24, 30}}) {
    SCOPED_TRACE(testing::Message() << c.num << "/" << c.den);
    ASSERT_EQ(m_recorder->StopRecord(), S_OK);
    FakeCapture::Get().calls.clear();
    SCREEN_RECORD_PARAM_EX2 p = Grown();
    p.nFrameRate = c.num;
    p.nFrameRateDen = c.den;
    p.bHideCursor = c.hide;
    p.nBitCount = c.bits;
    ASSERT_EQ(StartGrown(p), S_OK);
    const FakeCapture& cap = FakeCapture::Get();
    EXPECT_EQ(cap.calls, (std::vector<std::string>{"SC_Create", "SC_SetParamEx", "SC_StartEx", "SC_GetFormat"}));
    EXPECT_EQ(cap.paramEx.cbSize, sizeof(screen_capture_lib::SC_PARAM_EX));
    EXPECT_EQ(cap.paramEx.param.nLeft, 40);
    EXPECT_EQ(cap.paramEx.param.nWidth, 591) << "the library cuts to even, the recorder hands it on";
    EXPECT_EQ(cap.paramEx.param.nHeight, 421);
    EXPECT_EQ(cap.paramEx.param.nFrameRate, c.num);
    EXPECT_EQ(cap.paramEx.nFrameRateDen, c.den);
    EXPECT_EQ(cap.paramEx.bHideCursor, c.hide);
    EXPECT_EQ(cap.paramEx.nBitCount, c.bits);
    EXPECT_EQ(m_makers.back()->format.wFrameRate, c.sinkRate);
    EXPECT_NE(Find("Starting screen recorder,left = 40,right = 40,width = 591,height = 421,"), -1);
  }
  // A capture table without the grown entry points fails the start as a refused parameter record does.
  static const wrecordfile::ScreenCaptureApi oldOnly = [] {
    wrecordfile::ScreenCaptureApi api = *FakeCapture::Api();
    api.pfnSetParamEx = nullptr;
    return api;
  }();
  wrecordfile::CScreenRecorder::SetScreenCaptureApi(&oldOnly);
  EXPECT_EQ(StartGrown(Grown()), E_FAIL);
  EXPECT_NE(Find("Failed to start screen recorder,SC_SetParam failed."), -1);
}

TEST_F(GrownRecordTest, FramesCarryTheirCaptureInstantLessThePauses) {
  ASSERT_EQ(StartGrown(Grown(false)), S_OK);
  const uint64_t start = screen_capture_lib::SC_GetCaptureClock();
  FakeCapture& cap = FakeCapture::Get();
  winlayer::control::AdvanceClock(600);
  cap.DeliverAt(start + 5000123);  // read at 0.5000123 s, delivered at 0.6 s
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  winlayer::control::AdvanceClock(3000);
  cap.DeliverAt(start + 20000000);  // read and delivered while paused
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  cap.DeliverAt(start + 35000000);  // read during the pause, delivered after it
  winlayer::control::AdvanceClock(250);
  cap.DeliverAt(start + 38000000);  // 0.2 s after the resume at 3.6 s
  const std::vector<Sample> video = m_makers[0]->Samples(1);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].timestamp, 5000123u) << "when it was read, not when it came";
  EXPECT_EQ(video[1].timestamp, 8000000u) << "0.6 s before the pause and 0.2 s after it";
}

TEST_F(GrownRecordTest, WithAudioFramesSitOnTheAudiosTimelineByTheirCaptureInstant) {
  ASSERT_EQ(StartGrown(Grown(true)), S_OK);
  const uint64_t start = screen_capture_lib::SC_GetCaptureClock();
  FakeCapture& cap = FakeCapture::Get();
  cap.DeliverAt(start + 1000000);  // before any sound: the timeline has not begun
  winlayer::control::AdvanceClock(200);  // the sound starts 0.2 s after the start
  Write(3200);  // ends at 0.1 s of sound, arriving at 0.2 s
  const uint64_t first = start + 2000000;
  cap.DeliverAt(first + 500123);  // 50 ms after that buffer came
  cap.DeliverAt(first - 100000);  // 10 ms before it
  winlayer::control::AdvanceClock(50);
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);  // at 0.25 s
  winlayer::control::AdvanceClock(3000);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);  // at 3.25 s
  cap.DeliverAt(start + 32000000);  // read during the pause
  cap.DeliverAt(start + 32800000);  // 80 ms of recording after that buffer, the pause left out
  winlayer::control::AdvanceClock(150);
  Write(3200);  // at 3.4 s: the sound's clock says 0.2 s
  cap.DeliverAt(start + 34100000);
  cap.DeliverAt(start + 44000000);  // the sound stopped 1 s ago: held at a buffer (0.1 s) past its end
  const std::vector<Sample> video = m_makers[0]->Samples(1);
  ASSERT_EQ(video.size(), 5u);
  EXPECT_EQ(video[0].timestamp, 1500123u) << "the buffer's end plus the time since it came";
  EXPECT_EQ(video[1].timestamp, 900000u);
  EXPECT_EQ(video[2].timestamp, 1800000u);
  EXPECT_EQ(video[3].timestamp, 2100000u) << "each buffer sets the timeline again: the sound's clock leads";
  EXPECT_EQ(video[4].timestamp, 3000000u);
}

// Buffers of 20 ms come when due, except one that comes late (it waited for
// the recorder's lock while the built-in sink encoded a picture) with the next
// one at once behind it: a picture read after them, or while the late one is
// still on its way, sits where its capture instant belongs on the sound's
// timeline, neither pulled back by the lateness nor held at the sound before.
TEST_F(GrownRecordTest, WithAudioABufferThatComesLateDoesNotPullThePicturesBack) {
  struct Case {
    int lateMs;
    int pictureMs;  // when the picture is read, after the start
  };
  const Case cases[] = {{0, 298}, {5, 298}, {15, 298}, {30, 313}, {30, 305}};
  for (const Case& c : cases) {
    SCOPED_TRACE("late by " + std::to_string(c.lateMs) + " ms");
    ASSERT_EQ(StartGrown(Grown(true)), S_OK);
    const uint64_t start = screen_capture_lib::SC_GetCaptureClock();
    int now = 0;
    auto at = [&](int ms) {
      winlayer::control::AdvanceClock(static_cast<DWORD>(ms - now));
      now = ms;
    };
    // Buffer i ends at 20 ms (i + 1) of sound and is due at 200 + 20 i ms.
    const int lateArrival = 280 + c.lateMs;
    for (int i = 0; i < 6; ++i) {
      const int due = 200 + 20 * i;
      const int arrival = i == 4 ? lateArrival : i == 5 ? std::max(due, lateArrival) : due;
      if (arrival > c.pictureMs) break;
      at(arrival);
      Write(640);
    }
    at(c.pictureMs);
    FakeCapture::Get().DeliverAt(start + static_cast<uint64_t>(c.pictureMs) * 10000);
    const std::vector<Sample> video = m_makers.back()->Samples(1);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].timestamp, static_cast<uint64_t>(c.pictureMs - 180) * 10000)
        << "sound's time 20 ms at 200 ms after the start: the picture 180 ms behind its instant";
    m_recorder->StopRecord();
  }
}

// What the capture says changed reaches a stream maker that asks for it
// with each picture; one that does not ask gets today's calls, and so does a
// picture whose record is of the first form.
TEST_F(GrownRecordTest, ChangedLinesReachAStreamMakerThatTakesThemWithThePicture) {
  for (const bool bOffers : {false, true}) {
    SCOPED_TRACE(bOffers ? "takes the changes" : "today's stream maker");
    m_makerResults.bFrameChanges = bOffers;
    ASSERT_EQ(StartGrown(Grown(false)), S_OK);
    const uint64_t start = screen_capture_lib::SC_GetCaptureClock();
    FakeCapture& cap = FakeCapture::Get();
    const screen_capture_lib::SC_LINES lines[] = {{3, 9}, {40, 41}};
    screen_capture_lib::SC_FRAME_INFO info{};
    info.dwChange = screen_capture_lib::SC_CHANGE_LINES;
    info.u64Serial = 12;
    info.u64Since = 11;
    info.nChangedLines = 2;
    info.pChangedLines = lines;
    cap.DeliverAt(start + 1000000, &info);
    cap.DeliverAt(start + 2000000);  // the record's first form: nothing known
    info.dwChange = screen_capture_lib::SC_CHANGE_ALL;
    info.u64Serial = 13;
    info.nChangedLines = 0;
    info.pChangedLines = nullptr;
    cap.DeliverAt(start + 3000000, &info);
    ASSERT_EQ(m_recorder->StopRecord(), S_OK);

    const std::vector<Sample> video = m_makers.back()->Samples(1);
    ASSERT_EQ(video.size(), 3u);
    for (const Sample& v : video) EXPECT_EQ(v.bWithChanges, bOffers);
    if (bOffers) {
      ASSERT_TRUE(video[0].bChangesKnown);
      EXPECT_EQ(video[0].changes.cbSize, sizeof(FRAMEWORKSDK::FRAME_CHANGES));
      EXPECT_EQ(video[0].changes.dwChange, FRAMEWORKSDK::FRAME_CHANGE_LINES);
      EXPECT_EQ(video[0].changes.u64Serial, 12u);
      EXPECT_EQ(video[0].changes.u64Since, 11u);
      ASSERT_EQ(video[0].lines.size(), 2u);
      EXPECT_EQ(video[0].lines[0].nFirst, 3);
      EXPECT_EQ(video[0].lines[0].nEnd, 9);
      EXPECT_EQ(video[0].lines[1].nFirst, 40);
      EXPECT_EQ(video[0].lines[1].nEnd, 41);
      EXPECT_FALSE(video[1].bChangesKnown);
      ASSERT_TRUE(video[2].bChangesKnown);
      EXPECT_EQ(video[2].changes.dwChange, FRAMEWORKSDK::FRAME_CHANGE_ALL);
      EXPECT_EQ(video[2].changes.u64Serial, 13u);
      EXPECT_TRUE(video[2].lines.empty());
    }
    EXPECT_EQ(video[1].timestamp, 2000000u);
    EXPECT_TRUE(m_makers.back()->bReleased) << "both references ended";
  }
}

TEST_F(GrownRecordTest, WithoutAudioTheRecordingTimeRunsOnTheCaptureClock) {
  ASSERT_EQ(StartGrown(Grown(false)), S_OK);
  winlayer::control::AdvanceClock(1500);
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  winlayer::control::AdvanceClock(5000);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  winlayer::control::AdvanceClock(700);
  EXPECT_EQ(m_recorder->GetRecordTime(), 2u) << "2.2 s recorded";
}

}  // namespace
}  // namespace recordertest
