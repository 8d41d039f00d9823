// Sample writing of the MP4 sink: every picture and every audio sample reaches
// the file, pictures the right way up in every source layout, and bad samples
// are refused without reading past them. Judged by ffprobe and ffmpeg.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Mp4TestSupport.h"

namespace mp4test {
namespace {

class Mp4SampleTest : public ::testing::Test {
 protected:
  HRESULT Open(CMp4Record& rec, const std::string& name, const RawStreamFormat& fmt) {
    const std::u16string wide = ToUtf16(dir.File(name));
    const HRESULT hr = rec.SetOutputFileName(wide.c_str());
    if (hr != S_OK) return hr;
    return rec.OpenRaw(&fmt, nullptr, nullptr);
  }
  static HRESULT WritePcm(CMp4Record& rec, const int16_t* pcm, size_t bytes) {
    return rec.WriteStreamSample(0, 0, reinterpret_cast<const BYTE*>(pcm), static_cast<DWORD>(bytes));
  }

  TestLogger log;
  TempDir dir;
};

TEST_F(Mp4SampleTest, EveryPictureReachesTheFileThroughTheDrain) {
  CMp4Record rec;
  const RawStreamFormat fmt = VideoFormat(64, 48, 10);
  ASSERT_EQ(Open(rec, "frames.mp4", fmt), S_OK);
  std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
  for (int i = 0; i < 37; ++i) {
    pic[0] = static_cast<uint8_t>(i * 7);  // pictures that differ
    ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
  }
  rec.Close();
  auto probe = Probe(dir.File("frames.mp4"));
  EXPECT_EQ(probe[StreamKey(0, "nb_read_frames")], "37");
  EXPECT_EQ(probe[StreamKey(0, "nb_frames")], "37");
  EXPECT_EQ(probe[StreamKey(0, "r_frame_rate")], "10/1");
  EXPECT_NEAR(std::atof(probe[StreamKey(0, "duration")].c_str()), 3.7, 1e-6);

  // The tenth picture is presented at 0.9 s.
  const std::string times = Shell("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 " +
                                       ShellQuote(dir.File("frames.mp4")));
  std::vector<double> pts;
  for (size_t p = 0; p < times.size();) {
    size_t e = times.find('\n', p);
    if (e == std::string::npos) e = times.size();
    if (e > p) pts.push_back(std::atof(times.substr(p, e - p).c_str()));
    p = e + 1;
  }
  ASSERT_EQ(pts.size(), 37u);
  EXPECT_NEAR(pts[9] - pts[0], 0.9, 1e-6);
  // Key frames every 5 seconds at most: with 3.7 s only the first.
  const std::string keys = Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " +
                                      ShellQuote(dir.File("frames.mp4")));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 'K'), 1) << keys;
}

TEST_F(Mp4SampleTest, PicturesAreEncodedAtConstantQuality) {
  // libx264 writes the settings it ran with into the stream: constant quality
  // 23 (without it the encoder aims at a bit rate, "rc=abr"), and a key-frame
  // interval of five seconds' worth of pictures.
  CMp4Record rec;
  RawStreamFormat fmt = VideoFormat(64, 48, 12);
  fmt.dwVideoBitrate = 50000;  // for the stream maker only
  ASSERT_EQ(Open(rec, "crf.mp4", fmt), S_OK);
  const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, 12), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
  rec.Close();
  const std::string bytes = Shell("cat " + ShellQuote(dir.File("crf.mp4")));
  const size_t at = bytes.find("x264 - core");
  ASSERT_NE(at, std::string::npos) << "no encoder settings in the stream";
  const std::string settings = bytes.substr(at, bytes.find('\0', at) - at);
  EXPECT_NE(settings.find(" rc=crf "), std::string::npos) << settings;
  EXPECT_NE(settings.find(" crf=23.0 "), std::string::npos) << settings;
  EXPECT_NE(settings.find(" keyint=60 "), std::string::npos) << settings;
}

TEST_F(Mp4SampleTest, KeyFramesComeEveryFiveSecondsOfPictures) {
  CMp4Record rec;
  const RawStreamFormat fmt = VideoFormat(64, 48, 4);
  ASSERT_EQ(Open(rec, "gop.mp4", fmt), S_OK);
  std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
  for (int i = 0; i < 45; ++i) {
    for (size_t k = 0; k < pic.size(); k += 97) pic[k] = static_cast<uint8_t>(pic[k] + 31 * i);
    ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, 4), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
  }
  rec.Close();
  const std::string flags = Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " +
                                       ShellQuote(dir.File("gop.mp4")));
  // 45 pictures at 4 per second with a 20-picture interval: key frames at
  // least 3 times, never more than 20 pictures apart.
  int keys = 0, sinceKey = 0, longestRun = 0;
  for (size_t p = 0; p < flags.size();) {
    size_t e = flags.find('\n', p);
    if (e == std::string::npos) e = flags.size();
    if (e > p) {
      if (flags.compare(p, 1, "K") == 0) {
        ++keys;
        sinceKey = 0;
      }
      longestRun = std::max(longestRun, ++sinceKey);
    }
    p = e + 1;
  }
  EXPECT_GE(keys, 3) << flags;
  EXPECT_LE(longestRun, 20) << flags;
}

TEST_F(Mp4SampleTest, AudioDurationEqualsTheSamplesWritten) {
  struct Case {
    const char* what;
    int rate, channels;
    std::vector<size_t> chunkBytes;  // as handed to WriteStreamSample
  };
  const Case cases[] = {
      {"one frame", 44100, 1, {2048}},
      {"two frames", 44100, 1, {2048, 2048}},
      {"three calls of 500 samples", 44100, 1, {1000, 1000, 1000}},
      {"odd lengths drop the last byte", 48000, 1, {1001, 1001, 3}},
      {"one buffer far larger than the accumulation room", 48000, 1, {400000}},
      {"large after small", 44100, 1, {1000, 65536 + 6, 30000}},
      {"stereo", 48000, 2, {4096, 4096, 999, 100000}},
      {"a tail shorter than one frame", 22050, 1, {1400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMp4Record rec;
    const RawStreamFormat fmt = AudioFormat(c.rate, c.channels);
    const std::string name = "audio.m4a";
    ASSERT_EQ(Open(rec, name, fmt), S_OK) << log.Dump();
    size_t totalBytes = 0;
    for (size_t b : c.chunkBytes) totalBytes += b;
    const int frameBytes = 2 * c.channels;
    const std::vector<int16_t> pcm = Sine(static_cast<int>(totalBytes / frameBytes) + 2, c.channels, c.rate, 500);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data());
    std::vector<int16_t> written;  // what the sink takes: whole samples of each call
    for (size_t b : c.chunkBytes) {
      // Each call's buffer is an exact allocation, so reading past it is caught.
      std::vector<uint8_t> chunk(p, p + b);
      ASSERT_EQ(rec.WriteStreamSample(0x100, 0, chunk.data(), static_cast<DWORD>(b)), S_OK);
      const size_t whole = b / frameBytes * frameBytes;
      const int16_t* s = reinterpret_cast<const int16_t*>(chunk.data());
      written.insert(written.end(), s, s + whole / 2);
      p += whole;
    }
    rec.Close();
    const size_t samples = written.size() / c.channels;

    auto probe = Probe(dir.File(name));
    EXPECT_EQ(probe[StreamKey(0, "codec_name")], "aac");
    EXPECT_EQ(probe[StreamKey(0, "channels")], std::to_string(c.channels));
    EXPECT_EQ(probe[StreamKey(0, "sample_rate")], std::to_string(c.rate));
    // The MP4 edit list that trims the encoder's priming and padding counts in
    // milliseconds, so the duration read back is the samples written, rounded
    // to a whole millisecond.
    const long long durationTs = std::atoll(probe[StreamKey(0, "duration_ts")].c_str());
    EXPECT_NEAR(static_cast<double>(durationTs), static_cast<double>(samples), c.rate / 1000.0 + 1)
        << "samples written: " << samples;

    // Decoded, the signal is the one written, in order (slices and the padded
    // tail included): a high correlation at zero lag.
    const std::vector<int16_t> decoded = DecodeAudio(dir.File(name));
    // The decoder hands out whole frames: at most one frame more than written.
    EXPECT_GE(decoded.size(), written.size());
    EXPECT_LT(decoded.size(), written.size() + 1024u * c.channels);
    const size_t n = std::min(decoded.size(), written.size());
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < n; ++i) {
      sxy += static_cast<double>(decoded[i]) * written[i];
      sxx += static_cast<double>(written[i]) * written[i];
      syy += static_cast<double>(decoded[i]) * decoded[i];
    }
    ASSERT_GT(sxx * syy, 0.0);
    EXPECT_GT(sxy / std::sqrt(sxx * syy), 0.9);
    std::filesystem::remove(dir.File(name));
  }
}

TEST_F(Mp4SampleTest, PicturesDecodeUprightInEverySourceLayout) {
  struct Case {
    Layout layout;
    int w, h;
  };
  const Case cases[] = {
      {Layout::BGR24, 64, 48}, {Layout::BGRA, 64, 48}, {Layout::RGB555, 64, 48}, {Layout::I420, 64, 48},
      {Layout::NV12, 64, 48},  {Layout::NV21, 64, 48},
      // Rows of 70 * 3 = 210 bytes are stored as 212 in a bitmap.
      {Layout::BGR24, 70, 48}, {Layout::RGB555, 66, 48},
      // Odd sizes: the chroma planes have a row more than height / 2.
      {Layout::I420, 66, 49},  {Layout::NV12, 66, 49},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(LayoutName(c.layout)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(label);
    CMp4Record rec;
    const RawStreamFormat fmt = VideoFormat(c.w, c.h, 10, c.layout);
    ASSERT_EQ(Open(rec, "layout.mp4", fmt), S_OK) << log.Dump();
    const std::vector<uint8_t> pic = MakePicture(c.layout, c.w, c.h);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
    rec.Close();

    int outW = 0, outH = 0;
    CMp4Record::ComputeOutputSize(static_cast<WORD>(c.w), static_cast<WORD>(c.h), &outW, &outH);
    const std::string rgb = DecodeRgb(dir.File("layout.mp4"));
    ASSERT_EQ(rgb.size(), static_cast<size_t>(outW) * outH * 3);
    // Every pixel holds its quadrant's colour within 40 per channel (H.264 at
    // crf 23 and 4:2:0 sampling of flat colours stay far closer), except 6
    // pixels either side of the lines where the quadrants meet. The picture's
    // outer rows and columns count: a chroma plane read from the wrong row
    // shows there.
    const int margin = 6;
    int worst[4] = {};
    for (int y = 0; y < outH; ++y) {
      if (std::abs(y - outH / 2) < margin) continue;
      for (int x = 0; x < outW; ++x) {
        if (std::abs(x - outW / 2) < margin) continue;
        const bool top = y < outH / 2, left = x < outW / 2;
        const Rgb want = QuadrantColour(top, left);
        const unsigned char* px =
            reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<size_t>(y) * outW + x) * 3;
        int& w = worst[(top ? 0 : 2) + (left ? 0 : 1)];
        w = std::max({w, std::abs(px[0] - want.r), std::abs(px[1] - want.g), std::abs(px[2] - want.b)});
      }
    }
    EXPECT_LE(worst[0], 40) << "top-left";
    EXPECT_LE(worst[1], 40) << "top-right";
    EXPECT_LE(worst[2], 40) << "bottom-left";
    EXPECT_LE(worst[3], 40) << "bottom-right";
    std::filesystem::remove(dir.File("layout.mp4"));
  }
}

TEST_F(Mp4SampleTest, SamplesForAStreamThatWasNotOpenedAreUnexpected) {
  const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
  const std::vector<int16_t> pcm = Sine(1024, 1, 44100, 440);
  {
    CMp4Record rec;
    ASSERT_EQ(Open(rec, "a.mp4", AudioFormat(44100, 1)), S_OK);
    EXPECT_EQ(rec.WriteStreamSample(1, 0, pic.data(), static_cast<DWORD>(pic.size())), E_UNEXPECTED);
    EXPECT_EQ(rec.WriteStreamSample(0x201, 0, pic.data(), static_cast<DWORD>(pic.size())), E_UNEXPECTED)
        << "only the low 8 bits name the stream";
    EXPECT_EQ(rec.WriteStreamSample(2, 0, pic.data(), 1), S_OK) << "other kinds are ignored";
    EXPECT_EQ(WritePcm(rec, pcm.data(), 2048), S_OK);
    rec.Close();
  }
  {
    CMp4Record rec;
    ASSERT_EQ(Open(rec, "v.mp4", VideoFormat(64, 48, 10)), S_OK);
    EXPECT_EQ(WritePcm(rec, pcm.data(), 2048), E_UNEXPECTED);
    EXPECT_EQ(rec.WriteStreamSample(7, 0, nullptr, 0), S_OK);
    EXPECT_EQ(rec.WriteStreamSample(1, 0, pic.data(), static_cast<DWORD>(pic.size())), S_OK);
    rec.Close();
  }
  EXPECT_EQ(Probe(dir.File("a.mp4"))["format.nb_streams"], "1");
  EXPECT_EQ(Probe(dir.File("v.mp4"))[StreamKey(0, "nb_read_frames")], "1");
}

TEST_F(Mp4SampleTest, BadSamplesAreRefusedAndTheRecordingGoesOn) {
  RawStreamFormat fmt = VideoFormat(70, 48, 10, Layout::BGR24);
  AddAudio(&fmt, 44100, 1);
  CMp4Record rec;
  ASSERT_EQ(Open(rec, "bad.mp4", fmt), S_OK);
  const std::vector<uint8_t> pic = MakePicture(Layout::BGR24, 70, 48);
  ASSERT_EQ(pic.size(), 212u * 48u);

  // A picture one byte short, in a buffer of exactly that size.
  std::vector<uint8_t> shortPic(pic.begin(), pic.end() - 1);
  EXPECT_EQ(rec.WriteStreamSample(1, 0, shortPic.data(), static_cast<DWORD>(shortPic.size())), E_INVALIDARG);
  EXPECT_TRUE(log.Has("CMp4Record::WriteStreamSample,picture too short,length = 10175,needed = 10176.\n")) << log.Dump();
  // Rows without the bitmap padding (70 * 3 * 48) are short as well.
  std::vector<uint8_t> tight(70 * 3 * 48);
  EXPECT_EQ(rec.WriteStreamSample(1, 0, tight.data(), static_cast<DWORD>(tight.size())), E_INVALIDARG);
  EXPECT_EQ(rec.WriteStreamSample(1, 0, nullptr, static_cast<DWORD>(pic.size())), E_POINTER);
  EXPECT_TRUE(log.Has("CMp4Record::WriteStreamSample,picture data is NULL,length = 10176.\n")) << log.Dump();
  EXPECT_EQ(rec.WriteStreamSample(1, 0, pic.data(), 0), E_INVALIDARG);

  log.Clear();
  EXPECT_EQ(rec.WriteStreamSample(0, 0, nullptr, 2048), E_POINTER);
  EXPECT_TRUE(log.Has("CMp4Record::WriteStreamSample,audio data is NULL,length = 2048.\n")) << log.Dump();
  const BYTE one = 0;
  EXPECT_EQ(rec.WriteStreamSample(0, 0, &one, 1), S_OK) << "less than one sample: nothing to do";
  EXPECT_EQ(rec.WriteStreamSample(0, 0, &one, 0), S_OK);

  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
  const std::vector<int16_t> pcm = Sine(4410, 1, 44100, 440);
  EXPECT_EQ(WritePcm(rec, pcm.data(), pcm.size() * 2), S_OK);
  rec.Close();

  auto probe = Probe(dir.File("bad.mp4"));
  EXPECT_NEAR(std::atof(probe[StreamKey(0, "duration")].c_str()), 0.1, 0.0011);
  EXPECT_EQ(probe[StreamKey(1, "nb_read_frames")], "4") << "refused pictures take no frame time";
}

// The packets' presentation times of a file's video stream, in its own
// time base, in presentation order.
std::vector<long long> VideoPts(const std::string& file) {
  const std::string text = Shell("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " +
                                      ShellQuote(file));
  std::vector<long long> pts;
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    if (e > p) pts.push_back(std::atoll(text.substr(p, e - p).c_str()));
    p = e + 1;
  }
  std::sort(pts.begin(), pts.end());
  return pts;
}

// Where each stream ends on the file's timeline, in seconds: its start plus
// its duration, as ffprobe reads them.
double StreamEnd(std::map<std::string, std::string>& probe, int index) {
  return std::atof(probe[StreamKey(index, "start_time")].c_str()) +
         std::atof(probe[StreamKey(index, "duration")].c_str());
}

TEST_F(Mp4SampleTest, PicturesArePlacedByTheirTimestamps) {
  // 10 pictures a second; timestamps in 100-ns units, so a slot is 1,000,000.
  struct Case {
    const char* what;
    std::vector<LONGLONG> stamps;  // the pictures' timestamps
    std::vector<long long> slots;  // the slots in the file, in order
    uint64_t dropped;
    LONGLONG end;                  // the recording's end (SetEndTime), -1 for none
  };
  const Case cases[] = {
      {"one picture per slot", {0, 1000000, 2000000, 3000000}, {0, 1, 2, 3}, 0, -1},
      {"slots skipped by a busy machine hold the picture before", {0, 1000000, 4000000, 5000000, 9000000},
       {0, 1, 4, 5, 9}, 0, -1},
      {"a repeated slot is encoded once", {0, 1000000, 1000000, 1400000, 2000000}, {0, 1, 2}, 2, -1},
      {"rounded to the nearest slot", {0, 1499999, 1500000, 2600000}, {0, 1, 2, 3}, 0, -1},
      // Capture jitter about half a slot off the grid loses no picture.
      {"a picture just after a taken slot goes into the next one", {0, 600000, 1450000, 3000000}, {0, 1, 2, 3}, 0, -1},
      {"a timestamp that goes back is dropped", {0, 3000000, 2000000, 1000000, 4000000}, {0, 3, 4}, 2, -1},
      {"negative timestamps come before the first slot", {-5000000, -400000, 0, 1000000}, {0, 1}, 2, -1},
      {"a jump after a stall: a hold, then the true times", {0, 1000000, 600000000, 601000000}, {0, 1, 600, 601},
       0, -1},
      {"a video that starts late", {3000000, 4000000, 7000000}, {3, 4, 7}, 0, -1},
      // The picture in slot 49 is the last one again: it ends the hold at 5 s.
      {"the last picture is held until the end", {0, 1000000}, {0, 1, 49}, 0, 50000000},
      {"an end inside the last picture's slot changes nothing", {0, 1000000}, {0, 1}, 0, 1500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMp4Record rec;
    ASSERT_EQ(Open(rec, "slots.mp4", VideoFormat(64, 48, 10)), S_OK);
    std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      pic[0] = static_cast<uint8_t>(i * 13);
      ASSERT_EQ(rec.WriteStreamSample(1, c.stamps[i], pic.data(), static_cast<DWORD>(pic.size())), S_OK);
    }
    EXPECT_EQ(rec.GetDroppedPictures(), c.dropped);
    if (c.end >= 0) rec.SetEndTime(c.end);
    rec.Close();
    auto probe = Probe(dir.File("slots.mp4"), false);
    // The stream's time base is a multiple of the slot.
    const std::string tb = probe[StreamKey(0, "time_base")];
    ASSERT_EQ(tb.rfind("1/", 0), 0u) << tb;
    const long long ticksPerSlot = std::atoll(tb.c_str() + 2) / 10;
    std::vector<long long> slots;
    for (long long p : VideoPts(dir.File("slots.mp4"))) {
      EXPECT_EQ(p % ticksPerSlot, 0) << "a picture between slots";
      slots.push_back(p / ticksPerSlot);
    }
    EXPECT_EQ(slots, c.slots);
    // Every picture is shown for its whole time: the video ends with its last
    // slot, as its samples run and as the track's edit list presents it.
    EXPECT_NEAR(StreamEnd(probe, 0), (c.slots.back() + 1) / 10.0, 1e-3);
    EXPECT_NEAR(std::atof(probe["format.duration"].c_str()), (c.slots.back() + 1) / 10.0, 1e-3);
    std::filesystem::remove(dir.File("slots.mp4"));
  }
}

TEST_F(Mp4SampleTest, TheLastPictureLastsUntilTheLaterOfTheEndAndTheAudio) {
  struct Case {
    const char* what;
    LONGLONG end;  // SetEndTime, -1 for none
    double videoEnd;
  };
  const Case cases[] = {
      {"no end given: the audio's end", -1, 1.0},
      {"an end before the audio's: the audio's", 5000000, 1.0},
      {"an end after the audio's", 15000000, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawStreamFormat fmt = VideoFormat(64, 48, 10);
    AddAudio(&fmt, 16000, 1);
    CMp4Record rec;
    ASSERT_EQ(Open(rec, "end.mp4", fmt), S_OK);
    const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
    const std::vector<int16_t> pcm = Sine(1600, 1, 16000, 440);  // 0.1 s
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(WritePcm(rec, pcm.data(), pcm.size() * 2), S_OK);
      if (i < 3) {
        ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
      }
    }
    if (c.end >= 0) rec.SetEndTime(c.end);
    rec.Close();
    auto probe = Probe(dir.File("end.mp4"), false);
    EXPECT_NEAR(StreamEnd(probe, 0), 1.0, 0.03) << "audio";
    EXPECT_NEAR(StreamEnd(probe, 1), c.videoEnd, 1e-3) << "video";
    EXPECT_EQ(VideoPts(dir.File("end.mp4")).size(), 4u) << "three pictures and the last one again";
    std::filesystem::remove(dir.File("end.mp4"));
  }
}


// A recording killed while it is written plays up to its last fragment, and
// a finished one is an ordinary file again (its index in front). The child
// writes `seconds` of pictures and sound, says so through a pipe and waits
// for the kill.
TEST_F(Mp4SampleTest, AKilledRecordingPlaysToWithinASecondOfTheKill) {
  struct Case {
    const char* what;
    int pictures;      // at 30 a second, sound alongside
    double minVideo;   // what must survive
  };
  const Case cases[] = {
      {"eight seconds in", 240, 6.0},
      {"one and a half seconds in", 45, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir.File("killed.mp4");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RawStreamFormat fmt = VideoFormat(64, 48, 30);
      AddAudio(&fmt, 44100, 1);
      CMp4Record rec;
      if (Open(rec, "killed.mp4", fmt) != S_OK) _exit(1);
      const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
      for (int i = 0; i < c.pictures; ++i) {
        const std::vector<int16_t> pcm = Sine(1470, 1, 44100, 440, i * 1470);
        rec.WriteStreamSample(1, SlotTime(i, 30), pic.data(), static_cast<DWORD>(pic.size()));
        WritePcm(rec, pcm.data(), pcm.size() * 2);
      }
      const char done = 1;
      if (write(fds[1], &done, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(fds[1]);
    char done = 0;
    EXPECT_EQ(read(fds[0], &done, 1), 1) << "the child could not record";
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    int nStatus = 0;
    const std::string errors = testsupport::Shell("ffmpeg -v error -i " + ShellQuote(file) + " -f null - 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(errors, "") << "decoding the killed recording";
    auto probe = Probe(file);
    const double video = std::atof(probe[StreamKey(1, "duration")].c_str());
    const double wanted = c.pictures / 30.0;
    EXPECT_GE(video, c.minVideo);
    EXPECT_GE(video, wanted - 1.0) << "more than a second lost";
    EXPECT_LE(video, wanted + 0.001);
    EXPECT_GT(std::atof(probe[StreamKey(0, "duration")].c_str()), 0.0) << "the sound survives too";
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace mp4test
