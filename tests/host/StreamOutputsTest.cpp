// What the stream maker writes besides one plain file: sound tracks of their
// own, split files, the replay ring's saves and live streams to a listener on
// the loopback interface; all of it read back with ffprobe and ffmpeg.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PulseServer.h"
#include "StreamListener.h"
#include "StreamMakerFixture.h"
#include "host/streammaker/StreamOutputs.h"

namespace {

using testsupport::Shell;

constexpr int kFps = 10;
constexpr int kRate = 48000;
constexpr double kTonePitch[] = {440.0, 1000.0};

class StreamOutputsTest : public StreamMakerTest {
 protected:
  static RawStreamFormat Format() {
    RawStreamFormat f = VideoFormat();
    f.wFrameRate = kFps;
    f.bHasAudio = 1;
    f.wfxAudio = {1, 1, kRate, kRate * 2, 2, 16, 0};
    return f;
  }
  ComPtr<IStreamMaker> Open(const std::string& out) {
    ComPtr<IStreamMaker> maker = Create(out);
    EXPECT_EQ(m_nameResult, S_OK);
    const RawStreamFormat format = Format();
    m_openResult = maker ? maker->OpenRaw(&format, nullptr, nullptr) : E_FAIL;
    return maker;
  }
  // Steps of 100 ms: a picture of its own at the step's time, then that
  // step's sound for every track (440 Hz, 1000 Hz). With bRealTime each step
  // waits for its time, as a recording does.
  void Feed(IStreamMaker* maker, int from, int to, bool bRealTime = false, bool bNoise = false) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<BYTE> picture(64 * 48 * 4);
    std::vector<int16_t> sound(kRate / kFps);
    for (int step = from; step < to; ++step) {
      if (bRealTime) std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (step - from)));
      for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = bNoise ? static_cast<BYTE>(m_noise()) : static_cast<BYTE>((i / 4 % 64) * 2 + step * 7);
      ASSERT_EQ(maker->WriteStreamSample(1, static_cast<ULONGLONG>(step) * 10'000'000 / kFps, picture.data(),
                                         static_cast<DWORD>(picture.size())),
                S_OK);
      const size_t tracks = std::max<size_t>(1, m_settings.audioTracks.size());
      for (size_t t = 0; t < tracks; ++t) {
        for (size_t i = 0; i < sound.size(); ++i) {
          const double n = static_cast<double>(step) * sound.size() + static_cast<double>(i);
          sound[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * kTonePitch[t % 2] * n / kRate));
        }
        const auto* p = reinterpret_cast<const BYTE*>(sound.data());
        const DWORD n = static_cast<DWORD>(sound.size() * 2);
        if (t == 0)
          ASSERT_EQ(maker->WriteStreamSample(0, 0, p, n), S_OK);
        else
          ASSERT_TRUE(m_report->control->WriteTrack(t, p, n));
      }
    }
  }
  // Where each stream's packets start and end, as played (a picture whose
  // duration the container does not keep lasts one slot).
  static std::map<int, std::pair<double, double>> Spans(const std::string& file) {
    std::istringstream lines(Shell("ffprobe -v error -show_entries packet=stream_index,pts_time,duration_time -of csv=p=0 '" +
                                   file + "'"));
    std::map<int, std::pair<double, double>> spans;
    std::string line;
    while (std::getline(lines, line)) {
      int index = 0;
      double pts = 0, duration = 1.0 / kFps;
      if (std::sscanf(line.c_str(), "%d,%lf,%lf", &index, &pts, &duration) < 2) continue;
      auto it = spans.find(index);
      if (it == spans.end()) it = spans.emplace(index, std::make_pair(pts, pts + duration)).first;
      it->second.first = std::min(it->second.first, pts);
      it->second.second = std::max(it->second.second, pts + duration);
    }
    return spans;
  }
  static std::string Decode(const std::string& file) {
    return Shell("ffmpeg -nostdin -v error -i '" + file + "' -map 0 -f null - 2>&1");
  }
  static bool FirstVideoPacketIsKey(const std::string& file) {
    return Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" + file + "' | head -1")
               .find('K') != std::string::npos;
  }
  static int VideoFrames(const std::string& file) {
    return std::atoi(Shell("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of "
                           "csv=p=0 '" + file + "'").c_str());
  }
  // An ordinary MP4: its index ahead of the media, no fragments.
  static bool IndexInFront(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t moov = bytes.find("moov"), mdat = bytes.find("mdat");
    return moov != std::string::npos && mdat != std::string::npos && moov < mdat &&
           bytes.find("moof") == std::string::npos;
  }
  // Every tenth of a second of the decoded track carries its tone.
  static void ExpectToneThroughout(const std::vector<int16_t>& pcm, double pitch, const std::string& what) {
    const size_t window = kRate / 10;
    ASSERT_GT(pcm.size(), 2 * window) << what;
    // The codec's first and last frames ramp; the middle is judged whole.
    for (size_t at = window / 2; at + window + window / 2 <= pcm.size(); at += window)
      EXPECT_GT(audiotest::ToneShare(pcm.data() + at, window, kRate, pitch), 0.8) << what << " at " << at / double(kRate);
  }

  HRESULT m_openResult = E_FAIL;
  std::mt19937 m_noise{3};
};

TEST_F(StreamOutputsTest, EachSoundTrackKeepsItsTitlePitchAndTheRecordingsTimeline) {
  const struct {
    const char* name;
    const char* preset;
  } cases[] = {{"tracks.mp4", "ultrafast"}, {"tracks.mov", "ultrafast"}, {"tracks.mkv", "ultrafast"},
               {"tracks.webm", "realtime"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_report = std::make_shared<host::StreamMakerReport>();
    m_settings.preset = c.preset;
    m_settings.audioTracks = {{"Microphone", 0, 0}, {"Desktop", kRate, 1}};
    const std::string out = Path(c.name);
    {
      ComPtr<IStreamMaker> maker = Open(out);
      ASSERT_EQ(m_openResult, S_OK);
      Feed(maker.Get(), 0, 30);
    }
    EXPECT_EQ(Decode(out), "");
    // MP4 names a track by its handler, as players show it.
    const bool bMp4 = std::string(c.name).ends_with(".mp4") || std::string(c.name).ends_with(".mov");
    EXPECT_EQ(Shell(std::string("ffprobe -v error -select_streams a -show_entries stream_tags=") +
                    (bMp4 ? "handler_name" : "title") + " -of csv=p=0 '" + out + "'"),
              "Microphone\nDesktop\n");
    const auto spans = Spans(out);
    ASSERT_EQ(spans.size(), 3u);
    const auto video = spans.at(0);
    EXPECT_NEAR(video.second - video.first, 3.0, 0.03);
    for (int track = 0; track < 2; ++track) {
      const auto sound = spans.at(track + 1);
      EXPECT_NEAR(sound.first, video.first, 0.05) << "track " << track;
      EXPECT_NEAR(sound.second, video.second, 0.05) << "track " << track;
      const std::vector<int16_t> pcm = audiotest::DecodeAudio(out, kRate, track);
      ExpectToneThroughout(pcm, kTonePitch[track], std::string(c.name) + " track " + std::to_string(track));
      // And not the other track's tone.
      EXPECT_LT(audiotest::ToneShare(pcm.data() + kRate, kRate / 2, kRate, kTonePitch[1 - track]), 0.05);
    }
    std::lock_guard<std::mutex> lock(m_report->mutex);
    ASSERT_EQ(m_report->tracks.size(), 2u);
    EXPECT_EQ(m_report->tracks[1].title, "Desktop");
    EXPECT_NEAR(m_report->tracks[1].seconds, 3.0, 1e-9);
  }
}

TEST_F(StreamOutputsTest, SplitFilesHoldTheWholeRecordingWithoutLossOrRepeat) {
  const struct {
    const char* name;
    double seconds;
    int64_t bytes;
    bool bNoise;
  } cases[] = {{"bytime.mp4", 2.0, 0, false}, {"bysize.mkv", 0.0, 120 * 1024, true}, {"bysize.mp4", 0.0, 120 * 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_report = std::make_shared<host::StreamMakerReport>();
    m_settings.segmentSeconds = c.seconds;
    m_settings.segmentBytes = c.bytes;
    m_settings.crf = c.bNoise ? 10 : -1;
    const std::string out = Path(c.name);
    {
      ComPtr<IStreamMaker> maker = Open(out);
      ASSERT_EQ(m_openResult, S_OK);
      Feed(maker.Get(), 0, 65, false, c.bNoise);
    }
    EXPECT_FALSE(fs::exists(out));
    std::vector<std::string> pieces;
    for (int i = 0; fs::exists(host::SegmentWriter::NameOf(out, i)); ++i) pieces.push_back(host::SegmentWriter::NameOf(out, i));
    ASSERT_GE(pieces.size(), 3u);
    if (c.seconds > 0) {
      EXPECT_EQ(pieces.size(), 4u);  // 2 + 2 + 2 + 0.5 s
    }
    double video = 0, sound = 0;
    int frames = 0;
    std::vector<int16_t> joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string& piece = pieces[i];
      SCOPED_TRACE(piece);
      EXPECT_EQ(Decode(piece), "");
      EXPECT_TRUE(FirstVideoPacketIsKey(piece));
      if (piece.ends_with(".mp4")) {
        EXPECT_TRUE(IndexInFront(piece));
      }
      if (c.seconds > 0 && i + 1 < pieces.size()) {
        const auto v = Spans(piece).at(0);
        EXPECT_NEAR(v.second - v.first, 2.0, 0.025);  // the first holds the sound's priming too
      }
      if (c.bytes > 0 && i + 1 < pieces.size()) {
        EXPECT_GE(static_cast<int64_t>(fs::file_size(piece)), c.bytes);
      }
      const auto spans = Spans(piece);
      // Each plays from its own start.
      EXPECT_NEAR(spans.at(0).first, 0.0, 0.05);
      video += spans.at(0).second - spans.at(0).first;
      sound += spans.at(1).second - std::max(0.0, spans.at(1).first);
      frames += VideoFrames(piece);
      const std::vector<int16_t> pcm = audiotest::DecodeAudio(piece, kRate);
      joined.insert(joined.end(), pcm.begin(), pcm.end());
    }
    // Every picture once, the durations adding up to the recording's.
    EXPECT_EQ(frames, 65);
    EXPECT_NEAR(video, 6.5, 1.0 / kFps);
    EXPECT_NEAR(sound, 6.5, 1.0 / kFps);
    // The sound goes on across the joins: the tone in every tenth of a second.
    EXPECT_NEAR(static_cast<double>(joined.size()) / kRate, 6.5, 0.05);
    ExpectToneThroughout(joined, kTonePitch[0], c.name);
    std::lock_guard<std::mutex> lock(m_report->mutex);
    EXPECT_EQ(m_report->segments, static_cast<int>(pieces.size()));
    EXPECT_TRUE(m_report->failure.empty()) << m_report->failure;
  }
}

TEST_F(StreamOutputsTest, ASplitFileThatExistsIsNotReplacedUnlessAskedTo) {
  m_settings.segmentSeconds = 1.0;
  const std::string out = Path("kept.mp4");
  const std::string second = host::SegmentWriter::NameOf(out, 1);
  std::ofstream(second) << "mine";
  {
    ComPtr<IStreamMaker> maker = Open(out);
    ASSERT_EQ(m_openResult, S_OK);
    std::vector<BYTE> picture(64 * 48 * 4, 0x40);
    HRESULT hr = S_OK;
    for (int step = 0; step < 30 && hr == S_OK; ++step)
      hr = maker->WriteStreamSample(1, static_cast<ULONGLONG>(step) * 1'000'000, picture.data(),
                                    static_cast<DWORD>(picture.size()));
    EXPECT_EQ(hr, E_FAIL);
  }
  EXPECT_EQ(Shell("cat '" + second + "'"), "mine");
  std::lock_guard<std::mutex> lock(m_report->mutex);
  EXPECT_EQ(m_report->failure, "'" + second + "' exists: -y (--overwrite) replaces it");
}

// What a crash would leave: the pieces finished so far, and the open one up
// to its last fragment.
TEST_F(StreamOutputsTest, TheOpenSplitFileIsCrashSafe) {
  m_settings.segmentSeconds = 2.0;
  const std::string out = Path("open.mp4");
  ComPtr<IStreamMaker> maker = Open(out);
  ASSERT_EQ(m_openResult, S_OK);
  Feed(maker.Get(), 0, 35);
  const std::string copy = Path("copy.mp4");
  fs::copy_file(host::SegmentWriter::NameOf(out, 1), copy);
  EXPECT_EQ(Decode(copy), "");
  const auto spans = Spans(copy);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_GE(spans.at(0).second - spans.at(0).first, 0.5);
  EXPECT_NEAR(spans.at(0).first, 0.0, 0.05);
  maker.Reset();
}

TEST_F(StreamOutputsTest, ReplaySavesTheLastSecondsFromAKeyFrameWhileTheRecordingGoesOn) {
  m_settings.replaySeconds = 3.0;
  m_settings.preset = "veryfast";  // look-ahead and B-frames: the pictures' packets come later than the sound's
  m_settings.audioTracks = {{"Microphone", 0, 0}, {"Desktop", kRate, 1}};
  const std::string out = Path("replay.mp4");
  ComPtr<IStreamMaker> maker = Open(out);
  ASSERT_EQ(m_openResult, S_OK);
  std::string error;
  EXPECT_FALSE(m_report->control->SaveReplay(Path("early.mp4"), &error));
  EXPECT_EQ(error, "nothing to save yet: the replay holds no key frame");
  // Saves at 1.5 s (less than asked: all the encoder has given out), at 6.5 s and twice at 10 s
  // (the second waits for the first), into MP4 and Matroska.
  const struct {
    int step;
    const char* name;
    double minSeconds, maxSeconds;
  } saves[] = {{15, "a.mp4", 0.5, 1.5}, {65, "b.mp4", 3.0, 5.0}, {100, "c.mkv", 3.0, 5.0}, {100, "d.mp4", 3.0, 5.0}};
  int fed = 0;
  for (const auto& save : saves) {
    Feed(maker.Get(), fed, save.step);
    fed = save.step;
    ASSERT_TRUE(m_report->control->SaveReplay(Path(save.name), &error)) << error;
  }
  // Memory held: about what the ring's seconds of packets take.
  EXPECT_LE(m_report->replayMilliseconds.load(), 5000);
  EXPECT_GE(m_report->replayMilliseconds.load(), 3000);
  EXPECT_GT(m_report->replayBytes.load(), 0);
  // A name that exists is refused.
  EXPECT_FALSE(m_report->control->SaveReplay(Path("a.mp4"), &error));
  EXPECT_EQ(error, "'" + Path("a.mp4") + "' exists: -y (--overwrite) replaces it");
  Feed(maker.Get(), fed, 110);
  maker.Reset();
  EXPECT_FALSE(fs::exists(out));  // the ring writes nothing of its own
  EXPECT_FALSE(m_report->control->SaveReplay(Path("late.mp4"), &error));
  for (const auto& save : saves) {
    const std::string file = Path(save.name);
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(Decode(file), "");
    EXPECT_TRUE(FirstVideoPacketIsKey(file));
    const auto spans = Spans(file);
    ASSERT_EQ(spans.size(), 3u);
    const double length = spans.at(0).second - spans.at(0).first;
    EXPECT_GE(length, save.minSeconds - 1e-3);
    EXPECT_LE(length, save.maxSeconds + 1e-3);
    // Whole: a picture in every slot, both tracks along the video.
    EXPECT_EQ(VideoFrames(file), static_cast<int>(std::lround(length * kFps)));
    for (int track = 0; track < 2; ++track) {
      EXPECT_NEAR(spans.at(track + 1).first, spans.at(0).first, 0.05) << track;
      EXPECT_NEAR(spans.at(track + 1).second, spans.at(0).second, 0.05) << track;
      ExpectToneThroughout(audiotest::DecodeAudio(file, kRate, track), kTonePitch[track], file);
    }
    if (std::string(save.name).ends_with(".mp4")) {
      EXPECT_TRUE(IndexInFront(file));
    }
  }
  // The two saves at 10 s hold the same pictures.
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + Path("c.mkv") + "' -map 0:v -f md5 -"),
            Shell("ffmpeg -nostdin -v error -i '" + Path("d.mp4") + "' -map 0:v -f md5 -"));
  std::lock_guard<std::mutex> lock(m_report->mutex);
  ASSERT_EQ(m_report->notes.size(), 4u);
  EXPECT_EQ(m_report->notes[1], "saved the replay to '" + Path("b.mp4") + "': " +
                                    Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + Path("b.mp4") +
                                          "' | xargs printf '%.1f'") + " s");
}

TEST_F(StreamOutputsTest, LiveStreamsReachAListenerBesideTheFile) {
  for (const char* scheme : {"rtmp", "srt", "udp"}) {
    SCOPED_TRACE(scheme);
    m_report = std::make_shared<host::StreamMakerReport>();
    testsupport::CStreamListener listener;
    const std::string received = Path(std::string("received_") + scheme + (std::string(scheme) == "rtmp" ? ".flv" : ".ts"));
    ASSERT_TRUE(listener.Start(scheme, received)) << listener.Error();
    m_settings.streamUrls = {listener.Url()};
    const std::string out = Path(std::string("tee_") + scheme + ".mp4");
    {
      ComPtr<IStreamMaker> maker = Open(out);
      ASSERT_EQ(m_openResult, S_OK);
      Feed(maker.Get(), 0, 30, true);
    }
    EXPECT_GE(listener.Wait(8000), 0);
    listener.Kill();
    // Both sides whole: the file, and what the far side received.
    EXPECT_EQ(Decode(out), "");
    EXPECT_EQ(Decode(received), "");
    const auto spans = Spans(received);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_NEAR(spans.at(0).second - spans.at(0).first, 3.0, 0.15);
    ExpectToneThroughout(audiotest::DecodeAudio(received, kRate), kTonePitch[0], received);
    // Key frames at most 2 s apart for viewers joining.
    EXPECT_EQ(Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 '" + received +
                    "' | awk -F, '/K/ { if (n && $1 - last > 2.001) bad = 1; last = $1; n++ } END { print (n > 1 && !bad) }'"),
              "1\n");
    std::lock_guard<std::mutex> lock(m_report->mutex);
    EXPECT_FALSE(m_report->bFailed) << m_report->failure;
  }
}

TEST_F(StreamOutputsTest, AServerThatGoesAwayEndsTheStreamOrIsCalledAgain) {
  for (const int reconnect : {0, 10}) {
    SCOPED_TRACE(reconnect);
    m_report = std::make_shared<host::StreamMakerReport>();
    testsupport::CStreamListener first, second;
    ASSERT_TRUE(first.Start("rtmp", Path("first.flv"))) << first.Error();
    // The URL as a user might give it, with a password that no message shows.
    const std::string url = "rtmp://user:secret@127.0.0.1:" + std::to_string(first.Port()) + "/live/test";
    m_settings.streamUrls = {url};
    m_settings.reconnectSeconds = reconnect;
    const std::string out = Path("file_side_" + std::to_string(reconnect) + ".mkv");
    {
      ComPtr<IStreamMaker> maker = Open(out);
      ASSERT_EQ(m_openResult, S_OK);
      Feed(maker.Get(), 0, 10, true);
      first.Kill();
      if (reconnect) {
        ASSERT_TRUE(second.Start("rtmp", Path("second.flv"), first.Port())) << second.Error();
      }
      // The recording goes on; without reconnecting, the stream's end is reported within seconds.
      for (int step = 10; step < 80 && !(reconnect == 0 && m_report->bFailed.load()); step += 10)
        Feed(maker.Get(), step, step + 10, true);
    }
    EXPECT_EQ(Decode(out), "");
    std::lock_guard<std::mutex> lock(m_report->mutex);
    if (reconnect == 0) {
      EXPECT_TRUE(m_report->bFailed);
      EXPECT_EQ(m_report->failure.rfind("the stream to rtmp://user:***@127.0.0.1:" + std::to_string(first.Port()) +
                                            "/live/*** ended: ", 0),
                0u)
          << m_report->failure;
      EXPECT_EQ(m_report->failure.find("secret"), std::string::npos);
    } else {
      EXPECT_FALSE(m_report->bFailed) << m_report->failure;
      EXPECT_GE(m_report->reconnects, 1u);
      EXPECT_GE(second.Wait(8000), 0);
      EXPECT_EQ(Decode(Path("second.flv")), "");
      EXPECT_TRUE(FirstVideoPacketIsKey(Path("second.flv")));
      const auto spans = Spans(Path("second.flv"));
      ASSERT_FALSE(spans.empty());
      EXPECT_GT(spans.at(0).second - spans.at(0).first, 2.0);
    }
  }
}

TEST(MaskedUrl, HidesPasswordsKeysAndSecretParameters) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      // RTMP: the key (everything after the application) goes, the host and the application stay.
      {"rtmp://user:secret@example.org:1935/live/key", "rtmp://user:***@example.org:1935/live/***"},
      {"rtmp://a.rtmp.youtube.com/live2/abcd-efgh-ijkl-mnop", "rtmp://a.rtmp.youtube.com/live2/***"},
      {"rtmps://live-api-s.facebook.com:443/rtmp/FB-1-0-Ab?s_bl=1&a=Zz", "rtmps://live-api-s.facebook.com:443/rtmp/***"},
      {"RTMP://Host/app/KEY", "RTMP://Host/app/***"},
      {"rtmp://host/app/instance/key", "rtmp://host/app/***"},
      {"rtmp://host/app?key=abc", "rtmp://host/app?***"},
      {"rtmp://host?key=abc", "rtmp://host?***"},
      {"rtmp://host/app", "rtmp://host/app"},
      {"rtmp://host/app/", "rtmp://host/app/"},
      {"rtmp://user@example.org/live", "rtmp://user@example.org/live"},
      {"rtmp://a:b@c/path@x", "rtmp://a:***@c/path@x"},
      // SRT: the stream id (which holds '#', ',' and '=') and the passphrase, each to the next '&'.
      {"srt://example.org:9000?passphrase=longsecret&latency=200", "srt://example.org:9000?passphrase=***&latency=200"},
      {"srt://h:1?mode=caller&password=x", "srt://h:1?mode=caller&password=***"},
      {"srt://h:1?streamid=#!::r=live/key,m=publish&passphrase=p#q&latency=20",
       "srt://h:1?streamid=***&passphrase=***&latency=20"},
      {"srt://h:1?StreamID=abc", "srt://h:1?StreamID=***"},
      {"srt://h:1?latency=20&streamid=", "srt://h:1?latency=20&streamid=***"},
      {"srt://h:1?mypassphrase=x&passphrase", "srt://h:1?mypassphrase=x&passphrase"},
      {"udp://239.0.0.1:1234", "udp://239.0.0.1:1234"},
      {"out.mp4", "out.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::MaskedUrl(c.url), c.shown) << c.url;
}

}  // namespace
