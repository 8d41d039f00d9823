// Setup, naming, opening and closing of the MP4 sink, judged by ffprobe and by
// the messages that reach the host's logger.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Mp4TestSupport.h"

namespace mp4test {
namespace {

// googletest builds a new fixture for each test, so logger and folder start fresh. The sinks are
// locals of the test bodies and are gone before either of them. Tests that look for messages case
// by case clear the log each time, since Has would also find a line from an earlier case.
class Mp4RecordTest : public ::testing::Test {
 protected:
  // Opens a sink on `name` inside the temp folder; returns OpenRaw's result.
  HRESULT Open(CMp4Record& rec, const std::string& name, const RawStreamFormat& fmt) {
    const std::u16string wide = ToUtf16(dir.File(name));
    const HRESULT hrName = rec.SetOutputFileName(wide.c_str());
    // Compare with S_OK exactly: a name that does not convert is answered with 1, which SUCCEEDED
    // would accept.
    if (hrName != S_OK) return hrName;
    return rec.OpenRaw(&fmt, nullptr, nullptr);
  }
  // Sends the same picture count times to stream 1, the video stream, and moves only the time. A
  // failing ASSERT leaves this helper but not the calling test, which goes on with what follows.
  void WritePictures(CMp4Record& rec, const RawStreamFormat& fmt, int count, Layout l = Layout::BGRA) {
    const std::vector<uint8_t> pic = MakePicture(l, fmt.wWidth, fmt.wHeight);
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, fmt.wFrameRate), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
  }

  TestLogger log;
  TempDir dir;
};

TEST_F(Mp4RecordTest, OutputSizeFitsFullHdAndMultiplesOfEight) {
  struct Case {
    int w, h, outW, outH;
  };
  // A source beyond 1920 x 1080 is scaled down by the tighter limit, then both sides are cut to a
  // multiple of 8. 2048 x 1080 is too wide: 1080 * 1920 / 2048 is 1012.5, which becomes 1008. 1000
  // x 2000 is too tall: 1000 * 1080 / 2000 is 540, which becomes 536. 70 x 50 is not scaled, only
  // cut to 64 x 48.
  const Case cases[] = {
      {1920, 1080, 1920, 1080}, {1366, 768, 1360, 768},  {2048, 1080, 1920, 1008}, {1280, 1024, 1280, 1024},
      {2560, 1440, 1920, 1080}, {2560, 1600, 1728, 1080}, {3440, 1440, 1920, 800},  {1000, 2000, 536, 1080},
      {70, 50, 64, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    int w = 0, h = 0;
    CMp4Record::ComputeOutputSize(static_cast<WORD>(c.w), static_cast<WORD>(c.h), &w, &h);
    EXPECT_EQ(w, c.outW);
    EXPECT_EQ(h, c.outH);

    // And what a player sees in the file.
    CMp4Record rec;
    const RawStreamFormat fmt = VideoFormat(c.w, c.h, 10);
    const std::string name = "size" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".mp4";
    ASSERT_EQ(Open(rec, name, fmt), S_OK);
    // Four bytes per pixel at the source size, not the output size: the sink does the scaling. The
    // content does not matter here.
    std::vector<uint8_t> pic(static_cast<size_t>(c.w) * c.h * 4, 0x40);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
    // The file must be closed before it is probed, because an MP4 cannot be read without the index
    // that the trailer writes.
    rec.Close();
    auto probe = Probe(dir.File(name), false);
    EXPECT_EQ(probe[StreamKey(0, "width")], std::to_string(c.outW));
    EXPECT_EQ(probe[StreamKey(0, "height")], std::to_string(c.outH));
  }
  // Without rows the width-to-height ratio is infinite: a wide source keeps the full width.
  int w = -1, h = -1;
  // Both results start at -1, so the 1920 and the 0 must have been written by this call.
  CMp4Record::ComputeOutputSize(2048, 0, &w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 0);
}

TEST_F(Mp4RecordTest, StreamsComeInOrderWithTheirCodecsAndTheIndexInFront) {
  struct Case {
    const char* name;
    bool audio, video;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {"av.mp4", true, true, {"audio", "video"}},
      {"a.mp4", true, false, {"audio"}},
      {"v.mp4", false, true, {"video"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawStreamFormat fmt{};
    // The video part has to come first: it assigns the whole record, while AddAudio adds to what
    // is already there.
    if (c.video) fmt = VideoFormat(64, 48, 10);
    if (c.audio) AddAudio(&fmt, 44100, 1);
    CMp4Record rec;
    ASSERT_EQ(Open(rec, c.name, fmt), S_OK);
    // 4410 samples at 44100 Hz last 0.1 s, as long as one picture at 10 frames per second. As
    // 16-bit mono they take 8820 bytes.
    const std::vector<int16_t> pcm = Sine(4410, 1, 44100, 440);
    const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
    for (int i = 0; i < 10; ++i) {
      if (c.audio) {
        // The audio blocks all pass time 0; only the pictures carry a time that moves on.
        EXPECT_EQ(rec.WriteStreamSample(0, 0, reinterpret_cast<const BYTE*>(pcm.data()), 8820), S_OK);
      }
      if (c.video) {
        EXPECT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
      }
    }
    EXPECT_EQ(rec.Close(), S_OK);

    auto probe = Probe(dir.File(c.name));
    EXPECT_EQ(probe["format.nb_streams"], std::to_string(c.types.size()));
    // ffprobe reports a list of names for this container family, so only its start is compared;
    // rfind from position 0 can match nowhere else.
    EXPECT_EQ(probe["format.format_name"].rfind("mov,mp4", 0), 0u) << probe["format.format_name"];
    // The stream number in the file differs from the one passed to WriteStreamSample: a picture
    // goes in as stream 1, yet in v.mp4 the video is stream 0, as there is no audio in front of
    // it.
    for (size_t i = 0; i < c.types.size(); ++i) {
      EXPECT_EQ(probe[StreamKey(static_cast<int>(i), "codec_type")], c.types[i]);
      EXPECT_EQ(probe[StreamKey(static_cast<int>(i), "codec_name")], c.types[i] == "audio" ? "aac" : "h264");
    }
    // "faststart": the index (moov) ahead of the media data (mdat).
    const std::vector<std::string> boxes = TopLevelBoxes(dir.File(c.name));
    auto at = [&](const std::string& t) { return std::find(boxes.begin(), boxes.end(), t) - boxes.begin(); };
    // A box that is absent yields boxes.size(), so both must be found before their order means
    // anything.
    ASSERT_LT(at("moov"), static_cast<long>(boxes.size()));
    ASSERT_LT(at("mdat"), static_cast<long>(boxes.size()));
    EXPECT_LT(at("moov"), at("mdat"));
  }
}

TEST_F(Mp4RecordTest, NamesThatDoNotConvertAreRefusedWithTheNameInTheMessage) {
  // An unpaired high surrogate inside the name.
  std::u16string bad = ToUtf16(dir.File("bad"));
  bad += static_cast<char16_t>(0xD800);
  bad += u"name.mp4";
  // 511 characters of ASCII need 512 bytes with the terminator: one too many.
  const std::u16string tooLong(511, u'n');
  // One character fewer makes 511 bytes with the terminator, the longest name that passes. It is
  // only set and never opened, so the file system's own limit on names plays no part.
  const std::u16string longest(510, u'n');

  struct Case {
    const char* what;
    std::u16string name;
    HRESULT expected;
    std::string messageStart;
  };
  const Case cases[] = {
      {"unpaired surrogate", bad, 1,
       "CMp4Record::SetOutputFileName,ConvertUnicodeToUtf8 failed,wszFileName = " + dir.File("bad")},
      {"512 bytes", tooLong, 1, "CMp4Record::SetOutputFileName,ConvertUnicodeToUtf8 failed,wszFileName = nnnn"},
      {"511 bytes", longest, S_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    CMp4Record rec;
    EXPECT_EQ(rec.SetOutputFileName(c.name.c_str()), c.expected);
    if (c.expected == S_OK) {
      EXPECT_FALSE(log.HasContaining("ConvertUnicodeToUtf8 failed")) << log.Dump();
    } else {
      // The %S placeholder takes a narrow text: the readable part of the name shows.
      EXPECT_TRUE(log.HasContaining(c.messageStart)) << log.Dump();
      // Not named: opening fails for want of a context.
      const RawStreamFormat fmt = VideoFormat(64, 48, 10);
      EXPECT_EQ(rec.OpenRaw(&fmt, nullptr, nullptr), E_POINTER);
    }
    rec.Close();
  }

  char buf[8];
  EXPECT_EQ(CMp4Record::ConvertUnicodeToUtf8(u"abcdefg", buf, 8), 0) << "8 bytes with the terminator do not fit in 8";
  // The result counts bytes with the terminator: three for abc, two for the accented letter and
  // one for the zero make 6. A result of 0 means failure, as in the checks before and after.
  EXPECT_EQ(CMp4Record::ConvertUnicodeToUtf8(u"abc\u00e9", buf, 8), 6);
  EXPECT_STREQ(buf, "abc\xc3\xa9");
  EXPECT_EQ(CMp4Record::ConvertUnicodeToUtf8(nullptr, buf, 8), 0);
}

TEST_F(Mp4RecordTest, NullNameIsRefusedSilently) {
  CMp4Record rec;
  // A null pointer has its own code, E_POINTER, unlike the 1 for a name that does not convert, and
  // it leaves no line in the log.
  EXPECT_EQ(rec.SetOutputFileName(nullptr), E_POINTER);
  EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

TEST_F(Mp4RecordTest, NamesWithoutKnownExtensionOrWithColonsStillGiveMp4) {
  struct Case {
    const char* name;
    bool deduceMessage;
  };
  // An extension that is unknown or absent leads to mp4 with a message. A known one logs nothing,
  // even with a colon in the name. On this file system the backslash is an ordinary character, so
  // the last name is a plain file in the temp folder. Its .mov passes the format check below
  // because ffprobe reports the same name list for both.
  const Case cases[] = {{"rec.unknownext", true}, {"noextension", true}, {"rec12:30.mp4", false}, {"c:\\rec.mov", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    CMp4Record rec;
    const RawStreamFormat fmt = VideoFormat(64, 48, 10);
    ASSERT_EQ(Open(rec, c.name, fmt), S_OK) << log.Dump();
    WritePictures(rec, fmt, 3);
    rec.Close();
    // Compared as a truth value, so a message that appears without need fails the test as well.
    EXPECT_EQ(log.Has("CMp4Record::SetOutputFileName,Could not deduce output format from file extension: using mp4.\n"),
              c.deduceMessage);
    auto probe = Probe(dir.File(c.name));
    EXPECT_EQ(probe["format.format_name"].rfind("mov,mp4", 0), 0u) << probe["format.format_name"];
    EXPECT_EQ(probe[StreamKey(0, "nb_read_frames")], "3");
  }
}

TEST_F(Mp4RecordTest, OpenRawNeedsANameAndARecord) {
  const RawStreamFormat fmt = VideoFormat(64, 48, 10);
  {
    CMp4Record rec;
    EXPECT_EQ(rec.OpenRaw(&fmt, nullptr, nullptr), E_POINTER);
    EXPECT_TRUE(log.Has("CMp4Record::OpenRaw,m_pFormatContext is NULL.\n")) << log.Dump();
    // A sink that did not open answers 1 before the null data could matter.
    EXPECT_EQ(rec.WriteStreamSample(1, 0, nullptr, 0), 1);
    rec.Close();
  }
  log.Clear();
  {
    CMp4Record rec;
    const std::u16string name = ToUtf16(dir.File("null.mp4"));
    ASSERT_EQ(rec.SetOutputFileName(name.c_str()), S_OK);
    // A null record gets the same code and message as a sink without a name, although the context
    // exists here.
    EXPECT_EQ(rec.OpenRaw(nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_TRUE(log.Has("CMp4Record::OpenRaw,m_pFormatContext is NULL.\n")) << log.Dump();
    // The context survived: a proper record opens.
    EXPECT_EQ(rec.OpenRaw(&fmt, nullptr, nullptr), S_OK);
    rec.Close();
  }
}

TEST_F(Mp4RecordTest, RecordsTheSinkCannotReadAreRefusedAndTheContextSurvives) {
  struct Case {
    const char* what;
    RawStreamFormat fmt;
    std::string message;
  };
  // Starts from a record that opens and changes only the two layout fields, so nothing else can be
  // the reason for a refusal.
  auto layout = [](DWORD compression, WORD bits) {
    RawStreamFormat f = VideoFormat(64, 48, 10);
    f.dwCompression = compression;
    f.wBitCount = bits;
    return f;
  };
  RawStreamFormat none = VideoFormat(64, 48, 10);
  // VideoFormat describes no audio, so with this flag cleared the record has no stream at all.
  none.bHasVideo = 0;
  // The message prints the compression as a number with the first letter in the lowest byte: Y is
  // 59, U is 55, Y is 59 and 2 is 32, which reads 0x32595559.
  const Case cases[] = {
      {"no streams", none, "CMp4Record::OpenRaw,must have audio or video.\n"},
      {"8-bit palette", layout(BI_RGB, 8),
       "CMp4Record::OpenRaw,unsupported picture layout,compression = 0x00000000,bitcount = 8.\n"},
      {"4-bit", layout(BI_RGB, 4),
       "CMp4Record::OpenRaw,unsupported picture layout,compression = 0x00000000,bitcount = 4.\n"},
      {"bitfields 8", layout(BI_BITFIELDS, 8),
       "CMp4Record::OpenRaw,unsupported picture layout,compression = 0x00000003,bitcount = 8.\n"},
      {"YUY2", layout(MAKEFOURCC('Y', 'U', 'Y', '2'), 16),
       "CMp4Record::OpenRaw,unsupported picture layout,compression = 0x32595559,bitcount = 16.\n"},
      {"RGB5 at 24 bits", layout(MAKEFOURCC('R', 'G', 'B', '5'), 24),
       "CMp4Record::OpenRaw,unsupported picture layout,compression = 0x35424752,bitcount = 24.\n"},
      {"RLE8", layout(BI_RLE8, 8),
       "CMp4Record::OpenRaw,unsupported picture layout,compression = 0x00000001,bitcount = 8.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    CMp4Record rec;
    const std::string file = dir.File("refused.mp4");
    const std::u16string name = ToUtf16(file);
    ASSERT_EQ(rec.SetOutputFileName(name.c_str()), S_OK);
    // The record is judged before the output is touched, which is why there is neither a file nor
    // a closing message afterwards.
    EXPECT_EQ(rec.OpenRaw(&c.fmt, nullptr, nullptr), E_INVALIDARG);
    EXPECT_TRUE(log.Has(c.message)) << log.Dump();
    EXPECT_FALSE(log.Has("CMp4Record Closing.\n")) << "nothing is torn down";
    EXPECT_FALSE(std::filesystem::exists(file));
    const RawStreamFormat good = VideoFormat(64, 48, 10);
    // The sink opens under the name it already has; after a refusal with E_INVALIDARG it need not
    // be named again.
    EXPECT_EQ(rec.OpenRaw(&good, nullptr, nullptr), S_OK);
    rec.Close();
    // This open did create the file. Left in place, it would fail the check for a missing file in
    // the next case.
    std::filesystem::remove(file);
  }
}

// FFmpeg's own lines stay off the terminal, whichever encoding part of the
// process was made last: the failure reaches the caller as ours.
TEST_F(Mp4RecordTest, FfmpegKeepsItsOwnMessagesToItself) {
  CMp4Record rec;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Open(rec, "quiet.mp4", AudioFormat(12345, 1)), E_FAIL);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(log.Has("CMp4Record::OpenRaw,could not open audio codec.\n")) << log.Dump();
}

// Unlike a refused record, a failing encoder ends in E_FAIL and tears the sink down. Two messages
// tell of it: one for the codec, and one with the failed step and the full path.
TEST_F(Mp4RecordTest, EncoderFailuresCloseTheSinkAndNameTheFile) {
  struct Case {
    const char* what;
    RawStreamFormat fmt;
    const char* own;
    const char* step;
  };
  RawStreamFormat noChannels = AudioFormat(44100, 0);
  RawStreamFormat noRate = AudioFormat(0, 1);
  RawStreamFormat oddRate = AudioFormat(12345, 1);
  RawStreamFormat noFps = VideoFormat(64, 48, 0);
  RawStreamFormat tiny = VideoFormat(4, 4, 10);  // encoded size 0 x 0
  // Valid audio beside a video part without a frame rate: one usable stream does not save the
  // open.
  RawStreamFormat avBadVideo = VideoFormat(64, 48, 0);
  AddAudio(&avBadVideo, 44100, 1);
  const Case cases[] = {
      {"zero channels", noChannels, "CMp4Record::OpenRaw,could not open audio codec.\n", "OpenAudioEncoder"},
      {"zero rate", noRate, "CMp4Record::OpenRaw,could not open audio codec.\n", "OpenAudioEncoder"},
      {"rate AAC lacks", oddRate, "CMp4Record::OpenRaw,could not open audio codec.\n", "OpenAudioEncoder"},
      {"zero frame rate", noFps, "CMp4Record::OpenRaw,could not open video codec.\n", "OpenVideoEncoder"},
      {"nothing left to encode", tiny, "CMp4Record::OpenRaw,could not open video codec.\n", "OpenVideoEncoder"},
      {"audio fine, video not", avBadVideo, "CMp4Record::OpenRaw,could not open video codec.\n", "OpenVideoEncoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    CMp4Record rec;
    // The accented letter goes to the sink as UTF-16 and must come back unchanged in the UTF-8
    // path of the message.
    const std::string file = dir.File("fail é.mp4");
    EXPECT_EQ(Open(rec, "fail é.mp4", c.fmt), E_FAIL);
    EXPECT_TRUE(log.Has(c.own)) << log.Dump();
    EXPECT_TRUE(log.Has(std::string("dCMp4Record::OpenRaw Could not ") + c.step + " '" + file + "'\n")) << log.Dump();
    EXPECT_TRUE(log.Has("CMp4Record Closed.\n"));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Closed: writes are answered with 1, a second open finds no context.
    const BYTE sample[4] = {};
    EXPECT_EQ(rec.WriteStreamSample(0, 0, sample, 4), 1);
    // E_POINTER instead of a second E_FAIL shows that the failure dropped the context, and with it
    // the name given before.
    EXPECT_EQ(rec.OpenRaw(&c.fmt, nullptr, nullptr), E_POINTER);
    rec.Close();
  }
}

TEST_F(Mp4RecordTest, FilesThatCannotBeWrittenLeaveNothingBehind) {
  // A regular file where a folder should be.
  const std::string notAFolder = dir.File("plain");
  FILE* f = std::fopen(notAFolder.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  struct Case {
    const char* what;
    std::string file;
    const char* message;
  };
  const Case cases[] = {
      {"missing folder", dir.File("no/such/folder/out.mp4"), "dCMp4Record::OpenRaw Could not open '%s'\n"},
      {"file as folder", notAFolder + "/out.mp4", "dCMp4Record::OpenRaw Could not open '%s'\n"},
      // WAV holds no H.264: the header cannot be written, and the stub is removed.
      {"muxer refuses the streams", dir.File("out.wav"), "CMp4Record::OpenRaw,avformat_write_header failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    CMp4Record rec;
    RawStreamFormat fmt = VideoFormat(64, 48, 10);
    AddAudio(&fmt, 44100, 1);
    const std::u16string name = ToUtf16(c.file);
    // Naming succeeds even for a folder that does not exist; the trouble shows only when OpenRaw
    // opens the output.
    ASSERT_EQ(rec.SetOutputFileName(name.c_str()), S_OK);
    EXPECT_EQ(rec.OpenRaw(&fmt, nullptr, nullptr), E_FAIL);
    std::string expected = c.message;
    const size_t at = expected.find("%s");
    // Only the messages about opening carry a path; the one about the header is compared as it
    // stands.
    if (at != std::string::npos) expected.replace(at, 2, c.file);
    EXPECT_TRUE(log.Has(expected)) << log.Dump();
    EXPECT_TRUE(log.Has("CMp4Record Closing.\n"));
    EXPECT_TRUE(log.Has("CMp4Record Closed.\n"));
    EXPECT_FALSE(std::filesystem::exists(c.file));
    const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
    // After a failed open the sink counts as closed, so even a proper picture is answered with 1.
    EXPECT_EQ(rec.WriteStreamSample(1, 0, pic.data(), static_cast<DWORD>(pic.size())), 1);
    rec.Close();
  }
}

TEST_F(Mp4RecordTest, AFailedHeaderLeavesAnOutputThatIsNoFileAlone) {
  // WAV takes no H.264, so the header fails; the output named is a pipe with
  // a reader, not a stub the sink made, and must survive.
  const std::string pipe = dir.File("pipe.wav");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Without O_NONBLOCK this call would wait for a writer, and the sink opens the pipe only later
  // in this same thread, so the test would hang.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);  // lets the sink open it without waiting
  ASSERT_GE(reader, 0);
  CMp4Record rec;
  const RawStreamFormat fmt = VideoFormat(64, 48, 10);
  const std::u16string name = ToUtf16(pipe);
  ASSERT_EQ(rec.SetOutputFileName(name.c_str()), S_OK);
  EXPECT_EQ(rec.OpenRaw(&fmt, nullptr, nullptr), E_FAIL);
  EXPECT_TRUE(log.Has("CMp4Record::OpenRaw,avformat_write_header failed.\n")) << log.Dump();
  close(reader);
  struct stat st;
  ASSERT_EQ(stat(pipe.c_str(), &st), 0) << "the pipe was removed";
  // That something exists under the name is not enough: a regular file put in its place would pass
  // the stat check as well.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  rec.Close();
}

TEST_F(Mp4RecordTest, AFailedTrailerIsIgnoredSilently) {
  // "faststart" reopens the file by name to move the index to the front; with
  // the name gone the trailer fails, which Close passes over without a word.
  CMp4Record rec;
  RawStreamFormat fmt = VideoFormat(64, 48, 10);
  AddAudio(&fmt, 44100, 1);
  ASSERT_EQ(Open(rec, "gone.mp4", fmt), S_OK);
  const std::vector<int16_t> pcm = Sine(4410, 1, 44100, 440);
  const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
    ASSERT_EQ(rec.WriteStreamSample(0, 0, reinterpret_cast<const BYTE*>(pcm.data()), 8820), S_OK);
  }
  // On POSIX this removes only the name. The sink's open descriptor stays usable, so it is the
  // reopening by name that fails.
  ASSERT_EQ(unlink(dir.File("gone.mp4").c_str()), 0);
  // Drops the messages from opening, so the list compared below holds just what Close logs.
  log.Clear();
  EXPECT_EQ(rec.Close(), S_OK);
  std::vector<std::string> texts;
  for (const auto& l : log.Lines()) texts.push_back(l.text);
  // The whole list is compared, since a search for the two lines would miss an additional
  // complaint about the trailer.
  EXPECT_EQ(texts, (std::vector<std::string>{"CMp4Record Closing.\n", "CMp4Record Closed.\n"})) << log.Dump();
  // Closed all the same.
  EXPECT_EQ(rec.WriteStreamSample(1, 0, pic.data(), static_cast<DWORD>(pic.size())), 1);
}

TEST_F(Mp4RecordTest, CloseWorksFromEveryStateAndWritesAfterItAreRefused) {
  {
    // A sink that was neither named nor opened still closes with S_OK and logs both lines.
    CMp4Record never;
    EXPECT_EQ(never.Close(), S_OK);
    EXPECT_EQ(log.Count("CMp4Record Closing.\n"), 1u);
    EXPECT_EQ(log.Count("CMp4Record Closed.\n"), 1u);
  }
  log.Clear();
  CMp4Record rec;
  RawStreamFormat fmt = VideoFormat(64, 48, 10);
  AddAudio(&fmt, 44100, 1);
  const std::vector<uint8_t> pic = MakePicture(Layout::BGRA, 64, 48);
  // 2048 mono samples of 16 bits are the 4096 bytes passed below.
  const std::vector<int16_t> pcm = Sine(2048, 1, 44100, 440);
  EXPECT_EQ(rec.WriteStreamSample(1, 0, pic.data(), static_cast<DWORD>(pic.size())), 1) << "before OpenRaw";
  ASSERT_EQ(Open(rec, "close.mp4", fmt), S_OK);
  // This refusal and the next leave the open sink as it was: the writes in the loop still succeed.
  EXPECT_EQ(rec.OpenRaw(&fmt, nullptr, nullptr), E_UNEXPECTED) << "a second open would add streams";
  EXPECT_EQ(rec.SetOutputFileName(u"/tmp/other.mp4"), E_UNEXPECTED) << "renaming an open sink";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rec.WriteStreamSample(1, SlotTime(i, 10), pic.data(), static_cast<DWORD>(pic.size())), S_OK);
    EXPECT_EQ(rec.WriteStreamSample(0, 0, reinterpret_cast<const BYTE*>(pcm.data()), 4096), S_OK);
  }
  EXPECT_EQ(rec.Close(), S_OK);
  // Taken after the first Close and compared after two refused writes and a second Close, so a
  // late packet or a second trailer would change it.
  const auto size = std::filesystem::file_size(dir.File("close.mp4"));
  EXPECT_EQ(rec.WriteStreamSample(1, 0, pic.data(), static_cast<DWORD>(pic.size())), 1);
  EXPECT_EQ(rec.WriteStreamSample(0, 0, reinterpret_cast<const BYTE*>(pcm.data()), 4096), 1);
  log.Clear();
  // A second Close succeeds too and logs its two lines again, but nothing else.
  EXPECT_EQ(rec.Close(), S_OK);
  EXPECT_EQ(log.Count("CMp4Record Closing.\n"), 1u);
  EXPECT_EQ(log.Count("CMp4Record Closed.\n"), 1u);
  EXPECT_EQ(log.Lines().size(), 2u) << log.Dump();
  EXPECT_EQ(std::filesystem::file_size(dir.File("close.mp4")), size) << "nothing written after Close";
  auto probe = Probe(dir.File("close.mp4"));
  // The video is stream 1 behind the audio. Five pictures went in before Close; the ones offered
  // before opening and after closing must not be counted.
  EXPECT_EQ(probe[StreamKey(1, "nb_read_frames")], "5");
  // The log was cleared before the second Close, so this looks at the source of its two lines.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.source, "WRecordFile\\Mp4Record");
}

}  // namespace
}  // namespace mp4test
