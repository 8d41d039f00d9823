// The recorder's timestamps as the MP4 sink places them: pictures on the
// slots their recording time gives, on the manual clock, judged by ffprobe.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "RecorderSupport.h"
#include "tests/mp4/Mp4TestSupport.h"

namespace recordertest {
namespace {

using mp4test::Shell;
using wrecordfile::SCREEN_RECORD_PARAM_EX;

// One number per line of a command's output.
std::vector<double> Numbers(const std::string& command) {
  std::vector<double> values;
  const std::string text = Shell(command);
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    if (e > p) values.push_back(std::atof(text.substr(p, e - p).c_str()));
    p = e + 1;
  }
  return values;
}

class RecorderTimelineTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    m_path = (std::filesystem::temp_directory_path() /
              ("timeline_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".mp4"))
                 .string();
    m_name = std::u16string(m_path.begin(), m_path.end());
  }
  void TearDown() override {
    RecorderTest::TearDown();
    std::filesystem::remove(m_path);
  }
  HRESULT Start(bool bAudio) {
    SCREEN_RECORD_PARAM_EX p = Param(true, bAudio, true);  // 10 frames a second, the MP4 sink
    return m_recorder->StartRecordEx(&p, reinterpret_cast<const WCHAR*>(m_name.c_str()));
  }
  // The slots of the file's pictures, in presentation order.
  std::vector<long> Slots() const {
    std::vector<long> slots;
    for (double t : Numbers("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + m_path +
                            "' | sort -g"))
      slots.push_back(std::lround(t * 10));
    return slots;
  }
  // Where a stream ends on the file's timeline, in seconds.
  double End(const char* stream) const {
    const std::vector<double> v = Numbers(std::string("ffprobe -v error -select_streams ") + stream +
                                          " -show_entries stream=start_time,duration -of csv=p=0 '" + m_path +
                                          "' | tr ',' '\\n'");
    return v.size() == 2 ? v[0] + v[1] : -1.0;
  }

  std::string m_path;
  std::u16string m_name;
};

TEST_F(RecorderTimelineTest, WithAudioPicturesRideTheAudioClockAndEndWithIt) {
  ASSERT_EQ(Start(true), S_OK);
  FakeCapture& capture = FakeCapture::Get();
  // Before the first audio the clock stands at 0: one picture, the rest dropped.
  for (int i = 0; i < 3; ++i) capture.Deliver();
  // A picture per 0.1 s buffer, twice a picture for the same buffer, and
  // buffers that no picture follows (a busy machine).
  for (int i = 1; i <= 4; ++i) {
    Write(3200);
    capture.Deliver();
  }
  capture.Deliver();  // repeats slot 4
  for (int i = 5; i <= 9; ++i) Write(3200);
  capture.Deliver();  // slot 9
  // A pause drops audio and pictures and leaves no gap.
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  Write(3200);
  capture.Deliver();
  winlayer::control::AdvanceClock(3000);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  Write(3200);
  capture.Deliver();  // slot 10
  // The host pushes a burst of audio (or the capture stalled): a hold.
  for (int i = 0; i < 30; ++i) Write(3200);
  capture.Deliver();  // slot 40
  for (int i = 0; i < 5; ++i) Write(3200);  // the audio goes on to 4.5 s
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);

  EXPECT_EQ(Slots(), (std::vector<long>{0, 1, 2, 3, 4, 9, 10, 40, 44}));
  EXPECT_NEAR(End("a"), 4.5, 0.03);
  EXPECT_NEAR(End("v"), 4.5, 1e-3) << "the last picture lasts until the audio ends";
}

TEST_F(RecorderTimelineTest, WithoutAudioPicturesFollowTheWallClockLessPauses) {
  ASSERT_EQ(Start(false), S_OK);
  FakeCapture& capture = FakeCapture::Get();
  capture.Deliver();                         // slot 0
  winlayer::control::AdvanceClock(100);
  capture.Deliver();                         // slot 1
  winlayer::control::AdvanceClock(30);
  capture.Deliver();                         // 0.13 s: slot 1 again, dropped
  winlayer::control::AdvanceClock(40);
  capture.Deliver();                         // 0.17 s: slot 2
  winlayer::control::AdvanceClock(2000);     // the capture stalled
  capture.Deliver();                         // slot 22
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  winlayer::control::AdvanceClock(5000);
  capture.Deliver();                         // paused: dropped
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  winlayer::control::AdvanceClock(100);
  capture.Deliver();                         // slot 23: the pause left out
  winlayer::control::AdvanceClock(700);      // no picture until the stop at 2.97 s
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);

  // The last picture again in slot 29 holds it to the stop, rounded to a slot.
  EXPECT_EQ(Slots(), (std::vector<long>{0, 1, 2, 22, 23, 29}));
  EXPECT_NEAR(End("v"), 3.0, 1e-3);
  EXPECT_NE(Find("CMp4Record::Close,pictures dropped = 1."), -1);
}

TEST_F(RecorderTimelineTest, RecordTimeIsZeroBeforeAnyStart) {
  // The manual clock stands at 100 s: a start time of 0 would report that.
  EXPECT_EQ(m_recorder->GetRecordTime(), 0u);
  winlayer::control::AdvanceClock(5000);
  EXPECT_EQ(m_recorder->GetRecordTime(), 0u);
  ASSERT_EQ(Start(false), S_OK);
  winlayer::control::AdvanceClock(2500);
  EXPECT_EQ(m_recorder->GetRecordTime(), 2u);
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);
}

}  // namespace
}  // namespace recordertest
