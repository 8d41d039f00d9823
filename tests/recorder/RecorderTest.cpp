// The screen recorder inside the host framework: start records, the stream
// format it hands a sink, the sink choice, the failure paths, the audio clock
// and the timestamps of every sample, pauses, stops, and the rate statistics.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "Probe.h"
#include "RecorderSupport.h"
#include "winlayer/display_control.h"

namespace recordertest {
namespace {

using wrecordfile::SCREEN_RECORD_PARAM;
using wrecordfile::SCREEN_RECORD_PARAM_EX;

// The recording stream maker only notes this name, so no such file is written.
const WCHAR* kOut = u"out.bin";

using testsupport::ProbeStreams;

// The process id keeps test runs that share a temporary directory from meeting in one file.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("recorder_" + std::to_string(getpid()) + "_" + name)).string();
}

// Widens byte by byte, which is right only for ASCII names.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Start records and arguments

TEST(ScreenRecordParam, RecordsKeepTheirLayouts) {
  // The old record is the new one without size and video flag.
  SCREEN_RECORD_PARAM_EX ex{};
  SCREEN_RECORD_PARAM old{};
  old.nEncoderMode = 1;
  old.bUseMp4 = 7;
  // Copies the old record over the new one from `nEncoderMode` on. The values 1 and 7 come out in
  // their own fields only if both records lay out the shared part alike.
  std::memcpy(&ex.nEncoderMode, &old, sizeof(old));
  EXPECT_EQ(ex.nEncoderMode, 1);
  EXPECT_EQ(ex.bUseMp4, 7);
}

// Nothing is cleared between the cases, so the emptiness checks also cover all calls made before.
TEST_F(RecorderTest, BadArgumentsChangeNothingAndLogNothing) {
  SCREEN_RECORD_PARAM_EX param = Param(true, true);
  SCREEN_RECORD_PARAM_EX wrongSize = param;
  wrongSize.cbSize = 60;
  SCREEN_RECORD_PARAM_EX zeroSize = param;
  zeroSize.cbSize = 0;
  SCREEN_RECORD_PARAM old{};
  struct Case {
    const char* name;
    // The lambdas hold the records above by reference, so those must outlive the loop.
    std::function<HRESULT()> call;
    HRESULT expected;
  } cases[] = {
      {"null param", [&] { return m_recorder->StartRecordEx(nullptr, kOut); }, E_POINTER},
      {"null file name", [&] { return m_recorder->StartRecordEx(&param, nullptr); }, E_POINTER},
      {"cbSize 60", [&] { return m_recorder->StartRecordEx(&wrongSize, kOut); }, E_INVALIDARG},
      {"cbSize 0", [&] { return m_recorder->StartRecordEx(&zeroSize, kOut); }, E_INVALIDARG},
      {"old record, null param", [&] { return m_recorder->StartRecord(nullptr, kOut); }, E_POINTER},
      {"old record, null file name", [&] { return m_recorder->StartRecord(&old, nullptr); }, E_POINTER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.name;
    EXPECT_TRUE(Messages().empty()) << c.name;
    EXPECT_TRUE(FakeCapture::Get().calls.empty()) << c.name;
    EXPECT_TRUE(m_makers.empty()) << c.name;
  }
}

// The old record has no video flag, so the recorder must supply it: the format and the message
// both have to say 1. The fields get different values so that a mix-up between them would show.
TEST_F(RecorderTest, OldStartRecordAlwaysRecordsVideo) {
  SCREEN_RECORD_PARAM old{};
  old.bFullScreen = 0;
  old.hWnd = 0x42;
  old.nLeft = 10;
  old.nTop = 20;
  old.nWidth = 300;
  old.nHeight = 200;
  old.nFrameRate = 12;
  old.bHasAudio = 0;
  ASSERT_EQ(m_recorder->StartRecord(&old, kOut), S_OK);
  const FakeCapture& cap = FakeCapture::Get();
  // An old record goes through the older parameter and start calls, and the format is asked for
  // only once the capture runs.
  EXPECT_EQ(cap.calls, (std::vector<std::string>{"SC_Create", "SC_SetParam", "SC_Start", "SC_GetFormat"}));
  EXPECT_EQ(cap.param.bFullScreen, 0);
  EXPECT_EQ(cap.param.hWnd, 0x42);
  EXPECT_EQ(cap.param.nLeft, 10);
  EXPECT_EQ(cap.param.nTop, 20);
  EXPECT_EQ(cap.param.nWidth, 300);
  EXPECT_EQ(cap.param.nHeight, 200);
  EXPECT_EQ(cap.param.nFrameRate, 12);
  ASSERT_EQ(m_makers.size(), 1u);
  EXPECT_EQ(m_makers[0]->format.bHasVideo, 1);
  EXPECT_EQ(m_makers[0]->format.bHasAudio, 0);
  EXPECT_EQ(m_makers[0]->fileName, std::u16string(kOut));
  // The window handle 0x42 is logged in decimal, as 66.
  EXPECT_NE(Find("Starting screen recorder,left = 10,right = 20,width = 300,height = 200,hasaudio = 0,hasvideo = 1,"
                 "hwnd = 66,framerate = 12,video bitrate = 0,audio bitrate = 0."),
            -1);
}

// ---------------------------------------------------------------------------
// The stream format description

TEST_F(RecorderTest, AudioFormatIsFilledByteForByte) {
  // Block align is channels × bits / 8, and bytes per second is that times the rate: 6 × 16 / 8 =
  // 12, and 12 × 48000 = 576000. The division truncates, so 3 × 12 / 8 gives 4. Where the block
  // align comes out as 0, as for 1 × 4 / 8, the rate is 32000 bytes per second instead.
  struct Case {
    int channels, bits, rate;
    WORD blockAlign;
    DWORD bytesPerSec;
  } cases[] = {
      {1, 16, 16000, 2, 32000}, {2, 16, 44100, 4, 176400}, {1, 4, 8000, 0, 32000},
      {0, 16, 48000, 0, 32000}, {6, 16, 48000, 12, 576000},
      // -12 / 8 truncates toward zero to -1, whose low 16 bits are 0xFFFF.
      {-1, 12, 8000, 0xFFFF, 0xFFFFu * 8000}, {3, 12, 8000, 4, 32000},
  };
  // No stop between the rounds: each start ends the recording before it and creates a new maker,
  // which is why the check reads `back()`.
  for (const Case& c : cases) {
    SCREEN_RECORD_PARAM_EX p = Param(false, true);
    p.nAudioChannels = c.channels;
    p.nBitsPerSample = c.bits;
    p.nSampleRate = c.rate;
    p.nAudioBitrate = 96000;
    ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
    RawStreamFormat expected;
    // The comparison covers every byte, padding and the unused video fields included, so the
    // expected structure is cleared as a whole before it is filled.
    std::memset(&expected, 0, sizeof(expected));
    expected.dwAudioBitrate = 96000;
    expected.dwAudioParamC = 80;
    expected.wfxAudio.wFormatTag = 1;
    expected.wfxAudio.nChannels = static_cast<WORD>(c.channels);
    expected.wfxAudio.nSamplesPerSec = static_cast<DWORD>(c.rate);
    expected.wfxAudio.nAvgBytesPerSec = c.bytesPerSec;
    expected.wfxAudio.nBlockAlign = c.blockAlign;
    expected.wfxAudio.wBitsPerSample = static_cast<WORD>(c.bits);
    expected.bHasAudio = 1;
    const RawStreamFormat& got = m_makers.back()->format;
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof(expected)), 0)
        << c.channels << " channels, " << c.bits << " bits: block align " << got.wfxAudio.nBlockAlign
        << ", bytes per second " << got.wfxAudio.nAvgBytesPerSec;
  }
  // The last start reports its audio in the success message.
  EXPECT_NE(Find("Succeed to start screen recorder,video width = 0,height = 0,framerate = 0,bitrate = 0,encoder = 0,"
                 "Audio Samplerate = 8000,channels = 3,bits = 12,bytesrate = 32000,bitrate = 96000."),
            -1);
  // No capture for audio-only recordings.
  EXPECT_TRUE(FakeCapture::Get().calls.empty());
  // A message from any of the starts would be found here, since the log is not cleared in the
  // loop.
  EXPECT_EQ(Find("Get screen capture format"), -1);
}

TEST_F(RecorderTest, VideoFormatAndEncoderChoice) {
  // Mode 1 gives 0x00020002 on major version 6 and 4 on version 5, while modes 0 and 2 give 2 on
  // the versions tried. The success message shows 0x00020002 as 2, its low 16 bits.
  struct Case {
    int encoderMode;
    DWORD osMajor;
    LONG width;
    DWORD expectedEncoder;
    int reportedEncoder;
    WORD expectedWidth;
    bool bVersionUnreadable = false;
  } cases[] = {
      {1, 6, 320, 0x00020002, 2, 320},
      {1, 5, 320, 4, 4, 320},
      {0, 6, 320, 2, 2, 320},
      {2, 5, 320, 2, 2, 320},
      {0, 6, 70000, 2, 2, static_cast<WORD>(70000 & 0xFFFF)},  // only the low 16 bits travel
      {1, 6, 320, 4, 4, 320, true},                           // no version: not Vista
  };
  // The simulated version outlives a single test, so it is put back at the end.
  const winlayer::control::OsVersion saved = winlayer::control::GetOsVersion();
  for (const Case& c : cases) {
    winlayer::control::OsVersion v = saved;
    v.major = c.osMajor;
    winlayer::control::SetOsVersion(v);
    // Version 6 is set but cannot be read, so the encoder falls back to 4, the choice for version
    // 5.
    if (c.bVersionUnreadable) winlayer::control::SetFault("GetVersionExW", ERROR_INVALID_PARAMETER, -1);
    // The recorder reads the capture format during the start, so it must be changed before that.
    FakeCapture::Get().format.biWidth = c.width;
    FakeCapture::Get().format.biBitCount = 32;
    FakeCapture::Get().format.biCompression = 3;
    SCREEN_RECORD_PARAM_EX p = Param(true, false);
    p.nEncoderMode = c.encoderMode;
    p.nFrameRate = 40;  // passed on as asked, whatever the capture makes of it
    p.nVideoBitrate = 1234567;
    // Keeps the searches below from finding the messages of an earlier case.
    m_sink->Clear();
    ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
    if (c.bVersionUnreadable) {
      EXPECT_EQ(winlayer::control::FaultHits("GetVersionExW"), 2) << "the extended query, then the basic one";
      winlayer::control::ClearFault("GetVersionExW");
    }
    RawStreamFormat expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.wWidth = c.expectedWidth;
    expected.wHeight = 240;
    expected.wFrameRate = 40;
    expected.wBitCount = 32;
    expected.dwCompression = 3;
    expected.dwVideoEncoder = c.expectedEncoder;
    expected.dwVideoParamA = 0x0050000F;
    expected.wVideoParamB = 75;
    expected.dwVideoBitrate = 1234567;
    expected.bHasVideo = 1;
    EXPECT_EQ(std::memcmp(&m_makers.back()->format, &expected, sizeof(expected)), 0)
        << "mode " << c.encoderMode << ", NT " << c.osMajor << ": encoder 0x" << std::hex
        << m_makers.back()->format.dwVideoEncoder;
    // The capture message gives the width as the capture reported it, 70000, while the success
    // message below gives what went into the 16-bit field, 70000 - 65536 = 4464.
    EXPECT_NE(Find("Get screen capture format,width = " + std::to_string(c.width) +
                   ",height = 240,bitcount = 32,compression = 3."),
              -1);
    EXPECT_NE(Find("Succeed to start screen recorder,video width = " + std::to_string(c.expectedWidth) +
                   ",height = 240,framerate = 40,bitrate = 1234567,encoder = " + std::to_string(c.reportedEncoder) +
                   ",Audio Samplerate = 0,"),
              -1)
        << "mode " << c.encoderMode;
  }
  winlayer::control::SetOsVersion(saved);
}

TEST_F(RecorderTest, SinkReceivesTheRecorderAsCallbackAndContext) {
  SCREEN_RECORD_PARAM_EX p = Param(false, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  ASSERT_EQ(m_makers.size(), 1u);
  StreamMakerLog& log = *m_makers[0];
  // The name has to be set before the sink is opened, and this pins that order.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"SetOutputFileName", "OpenRaw"}));
  EXPECT_EQ(log.pContext, static_cast<void*>(m_recorder.Get()));
  ASSERT_NE(log.pCallback, nullptr);
  // The arguments are arbitrary numbers; the callback must simply accept the event.
  EXPECT_EQ(log.pCallback->OnStreamEvent(1, 2, 3, 4, 5), S_OK);
  // The callback is never handed out by a query.
  void* pv = reinterpret_cast<void*>(1);
  // `pv` starts as a non-null value, so the null check that follows proves that the failed query
  // cleared it.
  EXPECT_EQ(m_recorder->QueryInterface(FRAMEWORKSDK::IID_IStreamMaker, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
}

TEST_F(RecorderTest, NullComponentManagerMakesNoRecorder) {
  DWORD count = 0;
  // Goes to the class table directly, because creating through the fixture's manager could not
  // produce a null manager.
  const FRAMEWORKSDK::ComponentClassEntry* rows = wrecordfile::ClassTable(&count);
  const FRAMEWORKSDK::ComponentClassEntry* row = nullptr;
  for (DWORD i = 0; i < count; ++i)
    if (IsEqualGUID(*rows[i].pClsid, wrecordfile::CLSID_ScreenRecorder)) row = &rows[i];
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->pfnCreate, nullptr);
  // The fixture's own recorder is already alive, so the count is compared with its earlier value
  // and not with zero.
  const LONG before = FRAMEWORKSDK::GetLiveObjectCount();
  // Starts as success, so E_FAIL can only come from the creation function.
  HRESULT hr = S_OK;
  EXPECT_EQ(row->pfnCreate(nullptr, nullptr, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), before);
}

// ---------------------------------------------------------------------------
// Failures: every step's code and message, and an idle recorder afterwards

TEST_F(RecorderTest, EveryFailedStepStopsAndReportsItself) {
  // Capture failures are reported as E_FAIL, while a failure of the sink or of its creation
  // returns that step's own code. The case that unregisters the stream maker class must stay last,
  // because nothing registers it again for a later one.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    SCREEN_RECORD_PARAM_EX param;
    HRESULT expected;
    std::string message;
  } cases[] = {
      {"no capture source", [] { FakeCapture::Get().bFailCreate = true; }, Param(true, true), E_FAIL,
       "Failed to start screen recorder,SC_Create failed."},
      {"capture parameters refused", [] { FakeCapture::Get().bFailSetParam = true; }, Param(true, true), E_FAIL,
       "Failed to start screen recorder,SC_SetParam failed."},
      {"capture did not start", [] { FakeCapture::Get().bFailStart = true; }, Param(true, true), E_FAIL,
       "Failed to start screen recorder,SC_Start failed."},
      {"no capture format", [] { FakeCapture::Get().bFailGetFormat = true; }, Param(true, true), E_FAIL,
       "Failed to start screen recorder,SC_GetFormat failed."},
      {"output file refused", [this] { m_makerResults.setOutputFileName = static_cast<HRESULT>(0x80070005); },
       Param(true, true), static_cast<HRESULT>(0x80070005), "Failed to SetOutputFileName,wszFileName = out.bin."},
      {"sink did not open", [this] { m_makerResults.openRaw = E_UNEXPECTED; }, Param(true, true), E_UNEXPECTED,
       "Failed to start screen recorder,OpenRaw failed."},
      {"neither audio nor video", [this] { m_makerResults.openRaw = E_INVALIDARG; }, Param(false, false),
       E_INVALIDARG, "Failed to start screen recorder,OpenRaw failed."},
      {"stream maker not created", [this] { m_manager->UnregisterClass(FRAMEWORKSDK::CLSID_StreamMaker); },
       Param(true, true), REGDB_E_CLASSNOTREG, "Failed to start screen recorder,create streammaker component failed."},
  };
  for (Case& c : cases) {
    // Undoes what the case before arranged. Only then may `arrange` run, or its flag would be
    // wiped.
    FakeCapture::Reset();
    m_makerResults = RecordingStreamMaker::Results();
    m_sink->Clear();
    c.arrange();
    // The same recorder is used throughout, so each case also shows that the failure before it did
    // not block a new start.
    EXPECT_EQ(m_recorder->StartRecordEx(&c.param, kOut), c.expected) << c.name;
    // The position matters: the search for the stop message begins here, so a stop logged before
    // the failure does not count as the clean-up.
    const int failure = Find(c.message);
    EXPECT_NE(failure, -1) << c.name;
    // The stop ran after the failure and left nothing behind.
    EXPECT_GT(Find("Stopped stream maker.", failure), failure) << c.name;
    EXPECT_EQ(Find("Succeed to start"), -1) << c.name;
    EXPECT_EQ(FakeCapture::Get().live, 0) << c.name;
    for (auto& maker : m_makers) EXPECT_TRUE(maker->bReleased) << c.name;
    // Idle: audio goes nowhere.
    const size_t makers = m_makers.size();
    // The recorder must answer S_OK and drop the buffer; the record time below stays at zero
    // because no audio clock runs.
    Write(3200);
    EXPECT_EQ(m_makers.size(), makers) << c.name;
    EXPECT_EQ(m_recorder->GetRecordTime(), 0u) << c.name;
  }
}

TEST_F(RecorderTest, ANamingResultThatIsNoFailureCarriesOn) {
  // The stream maker's S_FALSE is no failure: the recording starts.
  m_makerResults.setOutputFileName = S_FALSE;
  // A check for anything other than S_OK would end this start; only a negative result counts as a
  // failure.
  SCREEN_RECORD_PARAM_EX p = Param(false, true);
  EXPECT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  EXPECT_EQ(Find("Failed to SetOutputFileName"), -1);
  ASSERT_EQ(m_makers.size(), 1u);
  EXPECT_EQ(m_makers[0]->calls, (std::vector<std::string>{"SetOutputFileName", "OpenRaw"}));
  EXPECT_NE(Find("Succeed to start screen recorder"), -1);
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);

  // The MP4 sink answers a name it cannot convert with 1, which is not
  // negative either: the start goes on and fails at OpenRaw for want of a muxer.
  m_sink->Clear();
  // 600 characters are more than the sink's name conversion takes, which makes the naming step
  // answer 1.
  const std::u16string tooLong(600, u'n');
  SCREEN_RECORD_PARAM_EX mp4 = Param(false, true, true);
  EXPECT_EQ(m_recorder->StartRecordEx(&mp4, tooLong.c_str()), E_POINTER);
  EXPECT_EQ(Find("Failed to SetOutputFileName"), -1);
  const int refused = Find("CMp4Record::SetOutputFileName,ConvertUnicodeToUtf8 failed,wszFileName = nnn");
  const int noContext = Find("CMp4Record::OpenRaw,m_pFormatContext is NULL.");
  const int failed = Find("Failed to start screen recorder,OpenRaw failed.");
  // Checked against -1 first, because the order checks after it would also hold for a message that
  // was not found.
  EXPECT_NE(refused, -1);
  EXPECT_GT(noContext, refused);
  EXPECT_GT(failed, noContext);
  EXPECT_GT(Find("Stopped stream maker.", failed), failed);
  EXPECT_EQ(Find("Succeed to start"), -1);
}

TEST_F(RecorderTest, Mp4SinkRefusesARecordingWithoutStreams) {
  const std::string path = TempPath("empty.mp4");
  SCREEN_RECORD_PARAM_EX p = Param(false, false, true);
  const std::u16string name = Wide(path);
  EXPECT_EQ(m_recorder->StartRecordEx(&p, reinterpret_cast<const WCHAR*>(name.c_str())), E_INVALIDARG);
  EXPECT_NE(Find("CMp4Record::OpenRaw,must have audio or video."), -1);
  EXPECT_NE(Find("Failed to start screen recorder,OpenRaw failed."), -1);
  // The refusal has to come before the output file is created, so no empty file stays behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---------------------------------------------------------------------------
// The audio clock and the timestamps of samples

TEST_F(RecorderTest, AudioBuffersCarryTheirEndAndFramesFollowTheAudioClock) {
  SCREEN_RECORD_PARAM_EX p = Param(true, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  for (int i = 0; i < 5; ++i) Write(3200);  // 0.1 s each at 32000 bytes per second
  // The clock has not moved since the last buffer, so the picture gets exactly that buffer's end.
  FakeCapture::Get().Deliver();
  std::vector<Sample> audio = m_makers[0]->Samples(0);
  ASSERT_EQ(audio.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    // Timestamps count units of 100 ns: 3200 bytes at 32000 bytes per second are 0.1 s, or 1000000
    // units, and each buffer carries the time of its end.
    EXPECT_EQ(audio[i].timestamp, 1000000ull * (i + 1));
    EXPECT_EQ(audio[i].length, 3200u);
  }
  std::vector<Sample> video = m_makers[0]->Samples(1);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].timestamp, 5000000u);
  EXPECT_EQ(video[0].length, FakeCapture::Get().format.biSizeImage);
  // The record time is in whole seconds, rounded down: 0.5 s gives 0, and the five buffers after
  // it make it 1.
  EXPECT_EQ(m_recorder->GetRecordTime(), 0u);
  for (int i = 0; i < 5; ++i) Write(3200);
  EXPECT_EQ(m_recorder->GetRecordTime(), 1u);
}

// Pictures between two audio buffers are stamped by the audio clock plus the
// time since a recent buffer, the one that came least late (at most 3 s past
// the audio's end), never before the picture before.
TEST_F(RecorderTest, PicturesBetweenAudioBuffersCountOnFromTheLast) {
  SCREEN_RECORD_PARAM_EX p = Param(true, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // The late buffer in numbers: the second buffer ended at 200 ms of audio when 110 ms had passed,
  // so audio led the clock by 90 ms. The next one ends at 220 ms but comes at 135 ms, a lead of
  // only 85. The larger lead still counts, and the picture gets 135 + 90 = 225 ms.
  struct Step {
    DWORD advanceMs;
    DWORD audioBytes;  // a buffer written after the advance (0: none; 3200 is 0.1 s)
    ULONGLONG picture;  // the timestamp of a picture delivered then
  } steps[] = {
      {30, 0, 300000},             // before any audio: the time since the start
      {0, 3200, 1000000},          // right after a buffer: its end
      {40, 0, 1400000},            // 40 ms on
      {40, 0, 1800000},
      {0, 3200, 2000000},
      {25, 640, 2250000},          // a buffer 5 ms late: the one before still times
      {15, 640, 2400000},          // on time again
      {7777, 0, 32400000},         // the host stopped pushing: 3 s at most
      {0, 3200, 32400000},         // a buffer at 3 s: not before the picture before
      {20, 0, 32400000},
      {20000, 0, 33400000},        // capped again, past the held one
  };
  std::vector<ULONGLONG> want;
  for (const Step& step : steps) {
    // The order within a step matters: time passes, then the buffer arrives, then the picture is
    // taken.
    winlayer::control::AdvanceClock(step.advanceMs);
    if (step.audioBytes) Write(step.audioBytes);
    FakeCapture::Get().Deliver();
    want.push_back(step.picture);
  }
  // A pause leaves the clock where it stood: pictures count on from the resume.
  for (int i = 0; i < 40; ++i) Write(3200);  // the audio clock at 4.34 s
  // The paused 5 s must not count as time since the last buffer. If they did, the 3 s limit would
  // apply and the picture would be stamped 73400000.
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  winlayer::control::AdvanceClock(5000);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  winlayer::control::AdvanceClock(60);
  FakeCapture::Get().Deliver();
  // 4.34 s of audio plus the 60 ms since the resume.
  want.push_back(44000000);
  std::vector<ULONGLONG> got;
  for (const Sample& sample : m_makers[0]->Samples(1)) got.push_back(sample.timestamp);
  EXPECT_EQ(got, want);
}

TEST_F(RecorderTest, EachBufferIsTruncatedOnItsOwn) {
  SCREEN_RECORD_PARAM_EX p = Param(false, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // One byte lasts 10000000 / 32000 = 312.5 units, cut to 312 for every buffer, so a thousand of
  // them add up to 312000.
  for (int i = 0; i < 1000; ++i) Write(1);
  std::vector<Sample> audio = m_makers[0]->Samples(0);
  ASSERT_EQ(audio.size(), 1000u);
  EXPECT_EQ(audio[0].timestamp, 312u);
  EXPECT_EQ(audio.back().timestamp, 312000u);  // not 312500
}

TEST_F(RecorderTest, PauseWithAudioDropsEverythingAndLeavesNoGap) {
  SCREEN_RECORD_PARAM_EX p = Param(true, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  Write(3200);
  Write(3200);
  // 0.2 s of audio are in by now. The three buffers written during the pause neither reach the
  // sink nor move the audio clock, so the next one ends at 0.3 s.
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  for (int i = 0; i < 3; ++i) Write(3200);
  FakeCapture::Get().Deliver();
  winlayer::control::AdvanceClock(5000);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  Write(3200);
  FakeCapture::Get().Deliver();
  std::vector<Sample> audio = m_makers[0]->Samples(0);
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[2].timestamp, 3000000u);
  std::vector<Sample> video = m_makers[0]->Samples(1);
  ASSERT_EQ(video.size(), 1u);
  // The picture delivered during the pause is missing, and this one takes the end of the buffer
  // just written.
  EXPECT_EQ(video[0].timestamp, 3000000u);

  // A second recording's audio clock starts again from zero.
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // Half of a usual buffer, 0.05 s or 500000 units. A clock carried over from the first recording
  // would give a larger time.
  Write(1600);
  audio = m_makers[1]->Samples(0);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].timestamp, 500000u) << "the end of its own first buffer";
}

TEST_F(RecorderTest, AudioOutsideAnAudioRecordingIsDropped) {
  // Must return S_OK although there is neither a recording nor a sink.
  Write(3200);  // before any start
  EXPECT_TRUE(m_makers.empty());

  SCREEN_RECORD_PARAM_EX videoOnly = Param(true, false);
  ASSERT_EQ(m_recorder->StartRecordEx(&videoOnly, kOut), S_OK);
  Write(3200);
  EXPECT_TRUE(m_makers[0]->Samples(0).empty());

  SCREEN_RECORD_PARAM_EX withAudio = Param(true, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&withAudio, kOut), S_OK);
  // One full second, which the record time check at the end relies on.
  Write(32000);
  EXPECT_EQ(m_recorder->WriteAudioData(nullptr, 3200), S_OK);  // nothing to write, clock stays
  EXPECT_EQ(m_makers[1]->Samples(0).size(), 1u);
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);
  Write(3200);
  EXPECT_EQ(m_makers[1]->Samples(0).size(), 1u);
  // The length outlives the stop, and the buffer dropped after it adds nothing.
  EXPECT_EQ(m_recorder->GetRecordTime(), 1u);  // the length of the audio written
}

// Without audio the timeline is the clock since the start less the time spent paused.
TEST_F(RecorderTest, VideoOnlyTimelineLeavesPausesOut) {
  SCREEN_RECORD_PARAM_EX p = Param(true, false);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  winlayer::control::AdvanceClock(500);
  FakeCapture::Get().Deliver();
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  // If a repeated pause took a new starting point or logged again, the total or the message count
  // below would be off.
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);  // already paused: nothing
  winlayer::control::AdvanceClock(3000);
  FakeCapture::Get().Deliver();  // dropped
  // The time stands still during the pause: 500 ms were recorded, which is 0 whole seconds,
  // although 3500 ms have passed.
  EXPECT_EQ(m_recorder->GetRecordTime(), 0u);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);  // not paused: nothing
  winlayer::control::AdvanceClock(100);
  FakeCapture::Get().Deliver();
  winlayer::control::AdvanceClock(1000);
  // 500 + 100 + 1000 = 1600 ms recorded, rounded down to 1 s.
  EXPECT_EQ(m_recorder->GetRecordTime(), 1u);

  std::vector<Sample> video = m_makers[0]->Samples(1);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[0].timestamp, 5000000u);
  // 3600 ms have passed since the start and 3000 of them were paused, which leaves 600 ms or
  // 6000000 units.
  EXPECT_EQ(video[1].timestamp, 6000000u);
  EXPECT_EQ(Count("PauseRecord,"), 2);
  EXPECT_NE(Find("PauseRecord,Pause = 1,TotalPauseTime = 0."), -1);
  EXPECT_NE(Find("PauseRecord,Pause = 0,TotalPauseTime = 3000."), -1);

  // A second pause adds to the total: 1600 ms recorded, 2000 paused, 400 recorded.
  ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
  winlayer::control::AdvanceClock(2000);
  ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
  winlayer::control::AdvanceClock(400);
  FakeCapture::Get().Deliver();
  video = m_makers[0]->Samples(1);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[2].timestamp, 20000000u);
  EXPECT_NE(Find("PauseRecord,Pause = 0,TotalPauseTime = 5000."), -1);

  // A new recording starts its timeline and pause total from zero.
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // 200 ms are 2000000 units. The paused 5000 ms of the recording before must not be taken off
  // here.
  winlayer::control::AdvanceClock(200);
  FakeCapture::Get().Deliver();
  ASSERT_EQ(m_makers[1]->Samples(1).size(), 1u);
  EXPECT_EQ(m_makers[1]->Samples(1)[0].timestamp, 2000000u);
}

// ---------------------------------------------------------------------------
// Stops, second starts, destruction

TEST_F(RecorderTest, StopIsHarmlessAndAlwaysReportsTheSinks) {
  // The second round shows that a stop on a recorder that has just been stopped behaves the same.
  // No capture message appears, because no capture was running.
  for (int i = 0; i < 2; ++i) {
    m_sink->Clear();
    EXPECT_EQ(m_recorder->StopRecord(), S_OK);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"Stopping stream maker.\n", "Stopping m_pMp4Record .\n", "Stopped stream maker.\n"}));
  }
}

TEST_F(RecorderTest, SecondStartFinishesTheFirstRecording) {
  SCREEN_RECORD_PARAM_EX p = Param(true, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // Together with clearing the calls, this leaves only what the second start does, including the
  // stop it performs itself.
  m_sink->Clear();
  FakeCapture::Get().calls.clear();
  ASSERT_EQ(m_recorder->StartRecordEx(&p, u"second.bin"), S_OK);
  ASSERT_EQ(m_makers.size(), 2u);
  EXPECT_TRUE(m_makers[0]->bReleased);
  // Both numbers come from the one global counter: the first sink is let go, and so its file can
  // be finished, before the second is given its name.
  EXPECT_LT(m_makers[0]->sequenceReleased, m_makers[1]->sequenceNamed);
  // The old capture is stopped and destroyed before the new one is created, so two never run at
  // once.
  EXPECT_EQ(FakeCapture::Get().calls, (std::vector<std::string>{"SC_Stop", "SC_Destroy", "SC_Create", "SC_SetParam",
                                                                "SC_Start", "SC_GetFormat"}));
  const int stopped = Find("Stopped stream maker.");
  EXPECT_NE(Find("Stopping screen capture."), -1);
  // The search begins at the stop message, which proves that the old recording was ended before
  // the new one was announced.
  EXPECT_GT(Find("Starting screen recorder", stopped), stopped);
  EXPECT_EQ(FakeCapture::Get().live, 1);
}

TEST_F(RecorderTest, SecondStartFinishesAnMp4File) {
  const std::string first = TempPath("first.mp4");
  SCREEN_RECORD_PARAM_EX p = Param(false, true, true);
  const std::u16string name = Wide(first);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, reinterpret_cast<const WCHAR*>(name.c_str())), S_OK);
  // Ten buffers of 0.1 s make the 1.0 s that the probed duration is compared with.
  for (int i = 0; i < 10; ++i) Write(3200);
  SCREEN_RECORD_PARAM_EX next = Param(true, false);
  ASSERT_EQ(m_recorder->StartRecordEx(&next, kOut), S_OK);
  // Probed while the second recording still runs: the first file must be complete as soon as that
  // start returns.
  auto streams = ProbeStreams(first);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams["audio"]["codec_name"], "aac");
  // The tolerance leaves room for whole AAC frames, which hold 1024 samples or 64 ms at 16 kHz.
  EXPECT_NEAR(testsupport::ProbedNumber(streams["audio"], "duration"), 1.0, 0.1);
  std::filesystem::remove(first);
}

TEST_F(RecorderTest, ReleasingARecordingRecorderFinishesItsFile) {
  const std::string path = TempPath("released.mp4");
  SCREEN_RECORD_PARAM_EX p = Param(true, true, true);
  const std::u16string name = Wide(path);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, reinterpret_cast<const WCHAR*>(name.c_str())), S_OK);
  for (int i = 0; i < 10; ++i) {
    // A buffer before every picture puts the pictures 0.1 s apart, so each has a time of its own
    // and all ten must come out as packets.
    Write(3200);
    FakeCapture::Get().Deliver();
  }
  // Drops the recorder without a StopRecord, so its destruction alone has to stop the capture and
  // finish the file. The Reset in TearDown then finds nothing to release.
  m_recorder.Reset();
  EXPECT_EQ(FakeCapture::Get().live, 0);
  auto streams = ProbeStreams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams["video"]["codec_name"], "h264");
  EXPECT_EQ(streams["video"]["width"], "320");
  EXPECT_EQ(streams["video"]["nb_read_packets"], "10");
  EXPECT_EQ(streams["audio"]["codec_name"], "aac");
  std::filesystem::remove(path);
}

TEST_F(RecorderTest, CaptureIsStoppedWithoutHoldingTheRecorderLock) {
  // A frame sits in the sink, under the recorder's lock, until the capture
  // stop has begun; a stop that took the lock first would never get there.
  SCREEN_RECORD_PARAM_EX p = Param(true, false);
  std::mutex m;
  std::condition_variable cv;
  bool bInSink = false, bStopBegun = false, bSawStop = false;
  // Set before the start, since the stream maker copies the hook when it is created. The frame
  // then waits inside the sink until the stop is seen or 20 s are over, so a recorder that stops
  // under its lock fails the test instead of hanging it.
  m_onSample = [&](DWORD) {
    std::unique_lock<std::mutex> lock(m);
    bInSink = true;
    cv.notify_all();
    bSawStop = cv.wait_for(lock, std::chrono::seconds(20), [&] { return bStopBegun; });
  };
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  std::thread captureThread([&] { FakeCapture::Get().Deliver(); });
  {
    std::unique_lock<std::mutex> lock(m);
    // Only once the frame is known to sit in the sink does the stop begin; otherwise the two might
    // never overlap.
    cv.wait(lock, [&] { return bInSink; });
  }
  // Stands in for the library's stop and runs on the test's thread inside StopRecord.
  FakeCapture::Get().onStop = [&] {
    {
      // Held only for the flag. The hook needs this mutex to wake up, so joining the thread with
      // it locked would never end.
      std::lock_guard<std::mutex> lock(m);
      bStopBegun = true;
    }
    cv.notify_all();
    captureThread.join();  // as SC_Stop waits for its thread
  };
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);
  // The capture thread was joined during the stop, so its result can be read here without the
  // lock.
  EXPECT_TRUE(bSawStop);
}

// ---------------------------------------------------------------------------
// Rate statistics (module-wide windows of 15 s on GetTickCount)

class RateStatisticsTest : public RecorderTest {
 protected:
  // Brings a window to a known state: reported and restarted now with 0 counted.
  void Flush(const std::function<void()>& count) {
    // The windows belong to the module and may hold counts from earlier tests. The first count
    // settles such a window, and the second closes one that is 20 s old, so a new window begins at
    // a known time.
    winlayer::control::AdvanceClock(20000);
    count();
    winlayer::control::AdvanceClock(20000);
    count();
    // Removes the reports that the two counts caused.
    m_sink->Clear();
  }
};

TEST_F(RateStatisticsTest, FrameRateIsReportedEveryFifteenSeconds) {
  SCREEN_RECORD_PARAM_EX p = Param(true, false);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  Flush([] { FakeCapture::Get().Deliver(); });
  // 149 frames bring the window to 14900 ms, just short of a report.
  for (int i = 1; i <= 149; ++i) {
    winlayer::control::AdvanceClock(100);
    FakeCapture::Get().Deliver();
    if (i == 70) {
      // Frames dropped while paused are not counted.
      ASSERT_EQ(m_recorder->PauseRecord(1), S_OK);
      // No time passes during this pause. If the 50 frames counted, the report would be 200 frames
      // in 15 s, or 13 fps.
      for (int k = 0; k < 50; ++k) FakeCapture::Get().Deliver();
      ASSERT_EQ(m_recorder->PauseRecord(0), S_OK);
    }
  }
  EXPECT_EQ(Count("ScreenCapDataCallBack FrameRate"), 0);
  winlayer::control::AdvanceClock(100);
  FakeCapture::Get().Deliver();  // 150 frames in 15000 ms
  ASSERT_EQ(Count("ScreenCapDataCallBack FrameRate"), 1);
  const std::vector<Sample> video = m_makers[0]->Samples(1);
  // The report carries the timestamp of the frame that closed the window.
  EXPECT_NE(Find("ScreenCapDataCallBack FrameRate: 10 fps,TimeStamp = " + std::to_string(video.back().timestamp) +
                 "."),
            -1);

  // Ten minutes later a new recording's first frame closes the old window.
  for (int i = 0; i < 29; ++i) {
    // 29 frames over 2900 ms go into the new window, and the stop below does not close it.
    winlayer::control::AdvanceClock(100);
    FakeCapture::Get().Deliver();
  }
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);
  winlayer::control::AdvanceClock(600000);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // Removes the 10 fps report, so that the checks below see only the new one.
  m_sink->Clear();
  FakeCapture::Get().Deliver();
  // 30 frames over 602900 ms.
  EXPECT_NE(Find("ScreenCapDataCallBack FrameRate: 0 fps,TimeStamp = 0."), -1);
  // One millisecond short of a full window, so a second report here would mean that the window had
  // not restarted at the frame before.
  winlayer::control::AdvanceClock(14999);
  FakeCapture::Get().Deliver();
  EXPECT_EQ(Count("ScreenCapDataCallBack FrameRate"), 1);  // a fresh window
}

TEST_F(RateStatisticsTest, AudioBitRateIsReportedEveryFifteenSeconds) {
  SCREEN_RECORD_PARAM_EX p = Param(false, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  Flush([this] { Write(3200); });
  // The audio written by Flush has moved the clock already, so the expected timestamp builds on
  // the last one.
  const ULONGLONG base = m_makers[0]->Samples(0).back().timestamp;
  for (int i = 1; i <= 150; ++i) {
    winlayer::control::AdvanceClock(100);
    Write(3200);
    // At this point 14900 ms have passed; the next buffer completes the 15000.
    if (i == 149) {
      EXPECT_EQ(Count("WriteAudioData br"), 0);
    }
  }
  // 150 × 3200 bytes × 8 bits in 15000 ms: 256 bits per millisecond.
  EXPECT_NE(Find("WriteAudioData br[256 kbps] ts[" + std::to_string(base + 150 * 1000000ull) + "]."), -1);
  EXPECT_EQ(Count("WriteAudioData br"), 1);
}

TEST_F(RateStatisticsTest, AFrameBeforeTheSinkIsOpenIsCountedButGoesNowhere) {
  SCREEN_RECORD_PARAM_EX p = Param(true, false);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // Done while a recording is open, since the statistics count only then or during a start. The
  // clock is not moved again before the early frame, so the window's start and that frame share
  // one time.
  Flush([] { FakeCapture::Get().Deliver(); });
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);

  // The first frame arrives while the start is still between SC_Start and
  // the opening of the sink.
  FakeCapture::Get().onStart = [] { FakeCapture::Get().Deliver(); };
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // Taken away again so that it would not fire in a later start.
  FakeCapture::Get().onStart = nullptr;
  ASSERT_EQ(m_makers.size(), 2u);
  EXPECT_TRUE(m_makers[1]->Samples(1).empty());
  // The window holds the early frame, these 148 and one more, 150 in all. The last step of 200 ms
  // brings the time to exactly 15000 ms without an extra frame.
  for (int i = 1; i <= 148; ++i) {
    winlayer::control::AdvanceClock(100);
    FakeCapture::Get().Deliver();
  }
  winlayer::control::AdvanceClock(200);
  FakeCapture::Get().Deliver();
  // The early frame is missing from the sink, although the rate below includes it.
  EXPECT_EQ(m_makers[1]->Samples(1).size(), 149u);
  // 150 frames in 15000 ms with the early one, 149 (9 fps) without it.
  EXPECT_NE(Find("ScreenCapDataCallBack FrameRate: 10 fps,"), -1) << ::testing::PrintToString(Messages());
}

TEST_F(RateStatisticsTest, WindowsRestartAlsoWhenTheLoggerHoldsTheirMessage) {
  SCREEN_RECORD_PARAM_EX p = Param(true, true);
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  // Each counter has a window of its own, so the same steps are run for both, each after its own
  // Flush.
  struct Counter {
    const char* prefix;
    std::function<void()> count;
  } counters[] = {
      {"ScreenCapDataCallBack FrameRate", [] { FakeCapture::Get().Deliver(); }},
      {"WriteAudioData br", [this] { Write(3200); }},
  };
  for (const Counter& c : counters) {
    Flush(c.count);
    m_manager->LogService().SetModuleLevel("RADidido", 3);  // level-2 messages held back
    // Exactly one window length since Flush, so the next count is the one that reports.
    winlayer::control::AdvanceClock(15000);
    c.count();  // the window has run its length: it reports unseen and restarts
    // Lowered again before the check, so that the reports from here on can be seen.
    m_manager->LogService().SetModuleLevel("RADidido", 2);
    EXPECT_EQ(Count(c.prefix), 0) << c.prefix;
    // Had the held-back report not restarted the window, it would now be 29999 ms old and would
    // report at this count.
    winlayer::control::AdvanceClock(14999);
    c.count();
    EXPECT_EQ(Count(c.prefix), 0) << c.prefix << ": the window went on past its report";
    // Completes the 15000 ms since the hidden report, so exactly one message must appear.
    winlayer::control::AdvanceClock(1);
    c.count();
    EXPECT_EQ(Count(c.prefix), 1) << c.prefix;
  }
}

// ---------------------------------------------------------------------------
// The real capture library on the virtual desktop

class RealCaptureTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    winlayer::control::UseRealClock();
    wrecordfile::CScreenRecorder::SetScreenCaptureApi(nullptr);
    m_desktop = winlayer::UseVirtualDesktop(320, 240, 32);
    m_desktop->SetAnimation(true);
    m_desktop->AddDemoWindows(777);
  }
  void TearDown() override {
    // The base class releases the recorder, and with it any running capture, before the display it
    // reads from is taken away.
    RecorderTest::TearDown();
    winlayer::SetDisplayBackend(nullptr);
  }
  std::shared_ptr<winlayer::VirtualDesktop> m_desktop;
};

// Four pictures to a 0.1 s buffer: each gets a time of its own after the
// buffer's end, none before the picture before.
TEST_F(RealCaptureTest, FramesFromTheCaptureThreadRideTheAudioClock) {
  SCREEN_RECORD_PARAM_EX p = Param(true, true);
  // One picture every 40 ms, while audio arrives about every 100 ms, so several pictures fall
  // between two buffers.
  p.nFrameRate = 25;
  ASSERT_EQ(m_recorder->StartRecordEx(&p, kOut), S_OK);
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Write(3200);
  }
  ASSERT_EQ(m_recorder->StopRecord(), S_OK);
  StreamMakerLog& log = *m_makers[0];
  EXPECT_EQ(log.format.wWidth, 320);
  EXPECT_EQ(log.format.wHeight, 240);
  EXPECT_EQ(log.format.wBitCount, 24);
  EXPECT_EQ(log.format.dwCompression, 0u);
  std::vector<Sample> video = log.Samples(1);
  // Some 20 pictures are possible in 800 ms; asking for 5 leaves room for a slow machine.
  ASSERT_GE(video.size(), 5u);
  ULONGLONG last = 0;
  std::set<ULONGLONG> distinct;
  for (const Sample& s : video) {
    EXPECT_EQ(s.length, 320u * 3 * 240);
    EXPECT_GE(s.timestamp, last);
    // Eight buffers end at 8000000 units, and the extra 200 ms allow for a late wake-up between
    // buffers.
    EXPECT_LE(s.timestamp, 8000000u + 2000000u) << "within a loaded machine's wait of the last buffer";
    last = s.timestamp;
    distinct.insert(s.timestamp);
  }
  // At least three quarters of the times must differ. If pictures only took the end of the last
  // buffer, 20 of them would share about 8 or 9 times, and 9 × 4 is far below 20 × 3.
  EXPECT_GE(distinct.size() * 4, video.size() * 3) << "pictures between buffers do not share a time";
  // Nothing arrives after the stop.
  const size_t n = log.Samples(1).size();
  // Longer than two picture intervals, so a capture thread that still ran would have delivered
  // something by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log.Samples(1).size(), n);
}

}  // namespace
}  // namespace recordertest
