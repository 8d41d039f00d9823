// Files written through the Windows Media writer objects, read back with the
// layer's ASF reader and checked by ffprobe.
#include <sys/wait.h>

#include <cstdlib>

#include "ChildProcess.h"
#include "WmfTestSupport.h"

using namespace wmftest;
using winlayer::AsfReader;
using winlayer::AsfSample;

namespace {

// Drives the writer through sample sizes, times, stream types, attributes and failures, then
// compares what the reader returns with what was put in. Most tests open a writer on a path in the
// fixture's temporary directory, bracket the samples with BeginWriting and EndWriting, and
// regenerate or keep the Pattern bytes for the comparison. Some leave out EndWriting or make
// writes fail, to pin down what a half-written file still yields. Outside tools cover both
// directions: ffprobe reads the writer's files and the reader takes ffmpeg's. The packet size here
// must match the one OpenWriter uses when it is given none.
constexpr DWORD kPacket = 1400;
// Payload room of one packet: packet header 14 bytes, payload header 25 bytes.
constexpr size_t kOnePacketPayload = kPacket - 14 - 25;

// Walks the packets as laid out by hand (14-byte header; per payload 7 bytes,
// the replicated data and a WORD length): each packet's padding length must be
// the bytes its payloads leave, and the padding zeros.
void ExpectPaddingFitsThePayloads(const std::vector<uint8_t>& file, uint64_t dataStart, uint64_t packets) {
  // The walk below indexes straight into the buffer, so the size has to be settled first. It also
  // means nothing may follow the last packet.
  ASSERT_EQ(file.size(), dataStart + packets * kPacket);
  auto u16 = [](const uint8_t* p) { return size_t(p[0] | (p[1] << 8)); };
  for (uint64_t n = 0; n < packets; ++n) {
    SCOPED_TRACE("packet " + std::to_string(n));
    const uint8_t* p = file.data() + dataStart + n * kPacket;
    ASSERT_EQ(p[3], 0x11) << "multiple payloads, WORD padding length";
    ASSERT_EQ(p[4], 0x5D);
    // Counts bytes taken so far from the packet's start. A lone 65-byte payload with 16 bytes of
    // replicated data moves it from 14 to 14 + 7 + 16 + 2 + 65 = 104, so the padding length must
    // be 1296.
    size_t used = 14;
    // The low six bits of the last header byte count the payloads; the mask drops the two above
    // them, which are not part of the count.
    for (unsigned i = 0; i < (p[13] & 0x3Fu); ++i) {
      // Each bound is checked before the bytes behind it are read: first the fixed 7, whose last
      // byte gives the replicated data's length, then the length word, then the payload itself.
      ASSERT_LE(used + 7, size_t(kPacket));
      const size_t lengthAt = used + 7 + p[used + 6];
      ASSERT_LE(lengthAt + 2, size_t(kPacket));
      used = lengthAt + 2 + u16(p + lengthAt);
      ASSERT_LE(used, size_t(kPacket)) << "payload " << i;
    }
    EXPECT_EQ(u16(p + 5), kPacket - used);
    EXPECT_EQ(std::count(p + used, p + kPacket, 0), std::ptrdiff_t(kPacket - used)) << "padding is zeros";
  }
}

class AsfRoundTrip : public ::testing::Test {
 protected:
  // Injected faults outlive the writer they were meant for. Clearing on both sides keeps them out
  // of the next test even when an ASSERT leaves a test early.
  void SetUp() override { winlayer::control::ClearFaults(); }
  void TearDown() override { winlayer::control::ClearFaults(); }
  TempDir m_dir;
};

TEST_F(AsfRoundTrip, SamplesOfEverySizeComeBackWhole) {
  // The edges of packet filling: an empty sample, one byte, 1361 bytes that fill a packet alone,
  // 1362 that cannot fit in one, 4217 that need at least four, and a mebibyte spread over
  // hundreds.
  const size_t sizes[] = {0, 1, kOnePacketPayload, kOnePacketPayload + 1, 3 * kPacket + 17, 1u << 20};
  const std::string path = m_dir.File("sizes.asf");
  Ptr<IWMWriter> writer;
  OpenWriter({BinaryStream()}, path, writer);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  std::vector<std::vector<uint8_t>> written;
  // Neither the start nor the step of 10001 is a whole number of milliseconds (10000 units), so a
  // time rounded to milliseconds anywhere on the way would show.
  QWORD time = 12345678;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    written.push_back(Pattern(sizes[i], uint32_t(i)));
    ASSERT_EQ(WriteBytes(writer.get(), 0, time + i * 10001, written.back()), S_OK) << "size " << sizes[i];
  }
  ASSERT_EQ(writer->EndWriting(), S_OK);

  AsfReader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.Error();
  EXPECT_TRUE(reader.File().Complete());
  auto samples = ReadAll(reader);
  EXPECT_EQ(reader.Error(), "");
  EXPECT_FALSE(reader.Truncated());
  ASSERT_EQ(samples.size(), written.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    EXPECT_EQ(samples[i].stream, 1);
    EXPECT_EQ(samples[i].data, written[i]);
    EXPECT_TRUE(samples[i].exactTime);
    EXPECT_EQ(samples[i].time, time + i * 10001);
    // The packet format's own time is in whole milliseconds with the 5000 ms preroll added:
    // 12345678 becomes 1234 + 5000 = 6234. The exact time checked above has to travel separately.
    EXPECT_EQ(samples[i].presentationMs, (time + i * 10001) / 10000 + 5000);
  }

  // Fixed-size packets fill the data object exactly, and the header's figures match the file.
  const auto bytes = FileBytes(path);
  const auto& f = reader.File();
  EXPECT_EQ(f.fileSize, bytes.size());
  EXPECT_EQ(f.minPacketSize, kPacket);
  EXPECT_EQ(f.maxPacketSize, kPacket);
  EXPECT_EQ(f.preroll, 5000u);
  EXPECT_EQ(f.maxBitrate, 10000000u);
  // The duration follows the last sample's presentation time, preroll included, and is cut to
  // milliseconds before going back to 100 ns units: 12395683 gives 1239 + 5000 = 6239 ms, so
  // 62390000.
  EXPECT_EQ(f.playDuration, ((time + 5 * 10001) / 10000 + 5000) * 10000);
  ASSERT_GT(f.packetCount, 0u);
  // Counting back from the end works only because the writer puts nothing after the packets. The
  // data object's header is the 50 bytes before them and starts with its GUID, whose first four
  // bytes are compared.
  const uint64_t dataStart = bytes.size() - f.packetCount * kPacket;
  EXPECT_EQ(std::memcmp(&bytes[dataStart - 50], "\x36\x26\xb2\x75", 4), 0) << "data object header before the packets";
  ExpectPaddingFitsThePayloads(bytes, dataStart, f.packetCount);
}

TEST_F(AsfRoundTrip, SmallSamplesShareAPacket) {
  const std::string path = m_dir.File("small.asf");
  Ptr<IWMWriter> writer;
  OpenWriter({BinaryStream()}, path, writer);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  // 65-byte samples take 90 bytes of a packet with their payload header: 15 to a packet.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(WriteBytes(writer.get(), 0, QWORD(i) * 10000, Pattern(65, i)), S_OK);
  ASSERT_EQ(writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.Error();
  // Six packets take 90 samples and the last ten go into a seventh. One packet per sample would
  // give 100.
  EXPECT_EQ(reader.File().packetCount, 7u);
  const auto bytes = FileBytes(path);
  ExpectPaddingFitsThePayloads(bytes, bytes.size() - 7 * kPacket, 7);
  auto samples = ReadAll(reader);
  ASSERT_EQ(samples.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(samples[i].data, Pattern(65, i));
}

TEST_F(AsfRoundTrip, TimesSurviveExactlyWhateverTheirOrderAndSize) {
  // Times run backwards (5 after a large one), share a millisecond (0, 1 and 9999) and reach the
  // top of 64 bits. The writer must neither sort, round nor refuse them.
  const QWORD times[] = {0, 1, 9999, 10000, 123456789012345ull, 5, 0xFFFFFFFFFFFFFFFFull, 42ull << 40};
  const std::string path = m_dir.File("times.asf");
  Ptr<IWMWriter> writer;
  OpenWriter({BinaryStream()}, path, writer);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  for (QWORD t : times) ASSERT_EQ(WriteBytes(writer.get(), 0, t, {1, 2, 3}), S_OK);
  ASSERT_EQ(writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.Error();
  auto samples = ReadAll(reader);
  ASSERT_EQ(samples.size(), std::size(times));
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].time, times[i]);
    // The millisecond field has 32 bits, so large times wrap in it: 123456789012345 gives
    // 12345683901 ms, which is stored as 3755749309. The 64-bit time above must not be rebuilt
    // from this field.
    EXPECT_EQ(samples[i].presentationMs, uint32_t(times[i] / 10000 + 5000));
  }
}

// Stereo 16-bit PCM: a block is 2 channels of 2 bytes, hence 4 bytes and 44100 * 4 bytes a second.
// The fields add up to 18 bytes, and the extra size of 0 says that nothing follows them.
std::vector<uint8_t> PcmFormat() {
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
  std::vector<uint8_t> v(18);
  std::memcpy(v.data(), &wf, 18);
  return v;
}

std::vector<uint8_t> RgbVideoFormat() {
  // Zeroed first, so that the fields not set below compare equal each time the block is built.
  WMVIDEOINFOHEADER vih{};
  vih.rcSource = {0, 0, 320, 240};
  vih.rcTarget = vih.rcSource;
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = 320;
  vih.bmiHeader.biHeight = 240;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 24;
  // A row is 320 * 3 = 960 bytes, already a multiple of four, so the image needs no row padding.
  vih.bmiHeader.biSizeImage = 320 * 240 * 3;
  std::vector<uint8_t> v(sizeof vih);
  std::memcpy(v.data(), &vih, sizeof vih);
  return v;
}

TEST_F(AsfRoundTrip, StreamTypesAreRecordedAsTheSdkRecordsThem) {
  const GUID scriptFormat = WMFORMAT_Script;
  StreamSetup audio{WMMEDIATYPE_Audio, WMMEDIASUBTYPE_PCM, WMFORMAT_WaveFormatEx, PcmFormat(), u"audio", 1};
  GUID rgb24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
  StreamSetup video{WMMEDIATYPE_Video, rgb24, WMFORMAT_VideoInfo, RgbVideoFormat(), u"video", 2};
  StreamSetup script{WMMEDIATYPE_Script, GUID{}, scriptFormat, {}, u"script", 3};
  StreamSetup text{WMMEDIATYPE_Text, GUID{}, GUID{}, {9, 8, 7}, u"text", 4};
  StreamSetup record = BinaryStream({0x20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 'R', 0, 0, 0});
  record.number = 5;
  const std::string path = m_dir.File("types.asf");
  Ptr<IWMWriter> writer;
  // The order of this list matters twice: input n is expected to feed the n-th stream, and the
  // stream numbers 1 to 5 follow the same order, so the checks at the end can use input + 1.
  OpenWriter({audio, video, script, text, record}, path, writer);
  DWORD inputs = 0;
  ASSERT_EQ(writer->GetInputCount(&inputs), S_OK);
  ASSERT_EQ(inputs, 5u);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  // At 3000 bytes and up, no sample fits in one packet, so fragments of five streams must be put
  // together separately. Length and pattern differ by input, which exposes a swapped stream.
  for (DWORD input = 0; input < 5; ++input)
    ASSERT_EQ(WriteBytes(writer.get(), input, 10000 * input, Pattern(3000 + input, input)), S_OK);
  ASSERT_EQ(writer->EndWriting(), S_OK);

  AsfReader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.Error();
  ASSERT_EQ(reader.Streams().size(), 5u);
  const GUID audioMedia = {0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
  const GUID videoMedia = {0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
  const GUID commandMedia = {0x59DACFC0, 0x59E6, 0x11D0, {0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}};
  const GUID binaryMedia = {0x3AFB65E2, 0x47EF, 0x40F2, {0xAC, 0x2C, 0x70, 0xA9, 0x0D, 0x71, 0xD3, 0x43}};

  const auto* a = reader.FindStream(1);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->streamType == audioMedia);
  EXPECT_TRUE(a->mediaType.majortype == WMMEDIATYPE_Audio);
  EXPECT_TRUE(a->mediaType.subtype == WMMEDIASUBTYPE_PCM);
  EXPECT_EQ(a->mediaType.format, PcmFormat());
  EXPECT_EQ(a->name, u"audio");

  const auto* v = reader.FindStream(2);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->streamType == videoMedia);
  EXPECT_TRUE(v->mediaType.formattype == WMFORMAT_VideoInfo);
  ASSERT_EQ(v->mediaType.format.size(), sizeof(WMVIDEOINFOHEADER));
  // Only the 40-byte bitmap header is compared. The 48 bytes before it (two rectangles, two rates
  // and the frame time) are left out, so this test does not notice a change in them.
  EXPECT_EQ(std::memcmp(v->mediaType.format.data() + 48, RgbVideoFormat().data() + 48, 40), 0);

  EXPECT_TRUE(reader.FindStream(3)->streamType == commandMedia);
  EXPECT_TRUE(reader.FindStream(3)->mediaType.majortype == WMMEDIATYPE_Script);

  // Every other major type is binary media that carries the whole media type.
  for (WORD n : {4, 5}) {
    const auto* s = reader.FindStream(n);
    ASSERT_NE(s, nullptr);
    // Streams 4 and 5 differ in what they leave empty: the text stream has null subtype and format
    // GUIDs, and these must come back null rather than replaced.
    const StreamSetup& setup = n == 4 ? text : record;
    EXPECT_TRUE(s->streamType == binaryMedia);
    EXPECT_TRUE(s->mediaType.majortype == setup.majortype);
    EXPECT_TRUE(s->mediaType.subtype == setup.subtype);
    EXPECT_TRUE(s->mediaType.formattype == setup.formattype);
    EXPECT_EQ(s->mediaType.format, setup.format);
    EXPECT_EQ(s->name, setup.name);
    EXPECT_EQ(s->bitrate, 10000000u);
    EXPECT_EQ(s->bufferWindow, 5000u);
  }

  auto samples = ReadAll(reader);
  ASSERT_EQ(samples.size(), 5u);
  for (DWORD i = 0; i < 5; ++i) {
    EXPECT_EQ(samples[i].stream, i + 1) << "input " << i << " feeds the profile's stream " << i + 1;
    EXPECT_EQ(samples[i].data, Pattern(3000 + i, i));
  }
}

TEST_F(AsfRoundTrip, AttributesGoToTheContentDescriptions) {
  const std::string path = m_dir.File("attrs.asf");
  Ptr<IWMWriter> writer;
  OpenWriter({BinaryStream()}, path, writer);
  Ptr<IWMHeaderInfo> info;
  ASSERT_EQ(Query(writer.get(), IID_IWMHeaderInfo, info), S_OK);
  // The reader is asked by name alone, so the test proves that each value returns with its type,
  // not which header object carried it.
  const std::u16string names[] = {u"Title",        u"Author",      u"Copyright",    u"Description",
                                  u"CopyrightURL", u"WM/Provider", u"WM/Publisher", u"WM/ProtectionType",
                                  u"WM/Year"};
  for (const auto& n : names) {
    std::u16string value = u"value of " + n;
    // The length is in bytes and counts the terminating null: "second title" has 12 characters and
    // is passed as 26 bytes. Text() is later compared with the string without that null.
    ASSERT_EQ(info->SetAttribute(0, n.c_str(), WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(value.c_str()),
                                 WORD((value.size() + 1) * 2)),
              S_OK);
  }
  // Each number has distinct bytes, so a wrong byte order or a shortened value cannot pass the raw
  // comparison below.
  DWORD dw = 0x12345678;
  QWORD qw = 0x1122334455667788ull;
  WORD w = 0xBEEF;
  BOOL b = TRUE;
  const BYTE blob[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(info->SetAttribute(0, u"Dword", WMT_TYPE_DWORD, reinterpret_cast<BYTE*>(&dw), 4), S_OK);
  ASSERT_EQ(info->SetAttribute(0, u"Qword", WMT_TYPE_QWORD, reinterpret_cast<BYTE*>(&qw), 8), S_OK);
  ASSERT_EQ(info->SetAttribute(0, u"Word", WMT_TYPE_WORD, reinterpret_cast<BYTE*>(&w), 2), S_OK);
  ASSERT_EQ(info->SetAttribute(0, u"Bool", WMT_TYPE_BOOL, reinterpret_cast<BYTE*>(&b), 4), S_OK);
  ASSERT_EQ(info->SetAttribute(0, u"Blob", WMT_TYPE_BINARY, blob, 4), S_OK);
  // Setting again replaces.
  std::u16string title = u"second title";
  ASSERT_EQ(info->SetAttribute(0, u"Title", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(title.c_str()),
                               WORD((title.size() + 1) * 2)),
            S_OK);
  // No sample is written: the attributes are set before this call, and a file without any media
  // must still open and show them.
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  ASSERT_EQ(writer->EndWriting(), S_OK);

  AsfReader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.Error();
  for (const auto& n : names) {
    const auto* a = reader.FindAttribute(n);
    ASSERT_NE(a, nullptr) << std::string(n.begin(), n.end());
    EXPECT_EQ(a->type, WMT_TYPE_STRING);
    EXPECT_EQ(a->Text(), n == u"Title" ? title : u"value of " + n);
  }
  // The expected bytes are the stored form, least significant byte first, at the full width of
  // each type. A BOOL takes four bytes here, not one or two.
  struct Expect {
    const char16_t* name;
    WMT_ATTR_DATATYPE type;
    std::vector<uint8_t> bytes;
  } expects[] = {
      {u"Dword", WMT_TYPE_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {u"Qword", WMT_TYPE_QWORD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {u"Word", WMT_TYPE_WORD, {0xEF, 0xBE}},
      {u"Bool", WMT_TYPE_BOOL, {1, 0, 0, 0}},
      {u"Blob", WMT_TYPE_BINARY, {0, 1, 2, 0xFF}},
  };
  for (const auto& e : expects) {
    const auto* a = reader.FindAttribute(e.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, e.type);
    EXPECT_EQ(a->value, e.bytes);
  }
}

TEST_F(AsfRoundTrip, WriterReleasedWithoutEndingLeavesAReadableIncompleteFile) {
  // The inner block exists to release the writer: its pointer goes out of scope there, before the
  // reader opens the file, and nothing has called EndWriting.
  const std::string path = m_dir.File("released.asf");
  {
    Ptr<IWMWriter> writer;
    OpenWriter({BinaryStream()}, path, writer);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(WriteBytes(writer.get(), 0, i * 10000ull, Pattern(100 + i * 37, i)), S_OK);
  }
  AsfReader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.Error();
  EXPECT_FALSE(reader.File().Complete());
  // The header still says zero packets, yet all 50 samples must come back. For an incomplete file
  // the reader therefore has to go by the data present, and releasing the writer has to put out
  // the last, partly filled packet.
  EXPECT_EQ(reader.File().packetCount, 0u);
  auto samples = ReadAll(reader);
  EXPECT_EQ(reader.Error(), "");
  ASSERT_EQ(samples.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(samples[i].data, Pattern(100 + i * 37, i));
}

TEST_F(AsfRoundTrip, FullPacketsReachTheFileAsTheyFill) {
  const std::string path = m_dir.File("crash.asf");
  Ptr<IWMWriter> writer;
  OpenWriter({BinaryStream()}, path, writer);
  ASSERT_EQ(writer->BeginWriting(), S_OK);
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(WriteBytes(writer.get(), 0, i * 10000ull, Pattern(50 + i, i)), S_OK);
  // What a crash right now would leave: the file as it stands.
  const auto snapshot = FileBytes(path);
  AsfReader reader;
  ASSERT_TRUE(reader.OpenMemory(snapshot.data(), snapshot.size())) << reader.Error();
  EXPECT_FALSE(reader.File().Complete());
  auto samples = ReadAll(reader);
  // A sample whose remaining fragments never reached the file is dropped quietly here, because the
  // header marks the file as incomplete. The same cut in a finished file is an error.
  EXPECT_EQ(reader.Error(), "");
  // At most the packet being filled is missing (it holds fewer than 30 such samples).
  ASSERT_GE(samples.size(), size_t(kCount - 30));
  // Fewer than all must be there, or the snapshot would not show a writer caught with a packet
  // still in memory.
  ASSERT_LT(samples.size(), size_t(kCount));
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].data, Pattern(50 + i, int(i)));
  // The writer goes on after the snapshot, so the missing tail must still be written and the
  // finished file must hold all the samples.
  ASSERT_EQ(writer->EndWriting(), S_OK);
  AsfReader whole;
  ASSERT_TRUE(whole.Open(path));
  EXPECT_EQ(ReadAll(whole).size(), size_t(kCount));
}

TEST_F(AsfRoundTrip, FullDiskFailsTheWriteAndKeepsWhatWasWritten) {
  // -1 keeps the fault in force until it is cleared, 1 lets it strike a single time. The runs
  // differ in whether the file can still be completed at the end.
  for (int times : {-1, 1}) {
    SCOPED_TRACE(times < 0 ? "disk stays full" : "disk full once");
    const std::string path = m_dir.File("full" + std::to_string(times) + ".asf");
    Ptr<IWMWriter> writer;
    OpenWriter({BinaryStream()}, path, writer);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    // One sample fills one packet exactly; it reaches the file when the next sample begins.
    winlayer::control::SetFault("WriteFile", 112 /* ERROR_DISK_FULL */, times, 5);
    HRESULT hr = S_OK;
    int written = 0;
    // Sample n pushes out packet n - 1. Samples 1 to 5 write packets 0 to 4, then sample 6 meets
    // the failure on packet 5. The loop counts that failed attempt too, hence 7. The limit of 20
    // ends the loop if no fault strikes.
    for (; written < 20 && SUCCEEDED(hr); ++written)
      hr = WriteBytes(writer.get(), 0, written * 10000ull, Pattern(kOnePacketPayload, written));
    EXPECT_EQ(hr, NS_E_FILE_WRITE);
    EXPECT_EQ(written, 7);
    // The writer stays failed: later samples are refused rather than written after a gap.
    winlayer::control::ClearFault("WriteFile");
    EXPECT_EQ(WriteBytes(writer.get(), 0, 0, {1}), NS_E_FILE_WRITE);
    // The fault was lifted to show that the writer itself stays failed. A disk that is still full
    // needs it back, this time with no calls let through, so that EndWriting meets it too.
    if (times < 0) winlayer::control::SetFault("WriteFile", 112, -1);
    EXPECT_EQ(writer->EndWriting(), NS_E_FILE_WRITE);
    winlayer::control::ClearFaults();

    AsfReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    // EndWriting reports the earlier failure in both runs, but with the disk working again it
    // still finishes the header. Only then is the file marked complete.
    EXPECT_EQ(reader.File().Complete(), times > 0);
    auto samples = ReadAll(reader);
    EXPECT_EQ(reader.Error(), "");
    // Five packets of one sample each were written. The packet that failed is not tried again,
    // even when the disk has recovered.
    ASSERT_EQ(samples.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(samples[i].data, Pattern(kOnePacketPayload, i));
  }
}

TEST_F(AsfRoundTrip, DeviceWithNoSpaceFailsBeginWriting) {
  Ptr<IWMWriter> writer;
  // On Linux this device opens normally and refuses every write for lack of space, so the failure
  // comes from writing the header, not from opening the file.
  OpenWriter({BinaryStream()}, "/dev/full", writer);
  EXPECT_EQ(writer->BeginWriting(), NS_E_FILE_WRITE);
  // Writing never began, so these calls are invalid requests. A writer that fails after a good
  // start answers NS_E_FILE_WRITE instead.
  EXPECT_EQ(WriteBytes(writer.get(), 0, 0, {1}), NS_E_INVALID_REQUEST);
  EXPECT_EQ(writer->EndWriting(), NS_E_INVALID_REQUEST);
}

TEST_F(AsfRoundTrip, UnwritableFileFailsBeginWriting) {
  Ptr<IWMWriter> writer;
  // The directory does not exist, so the file cannot be created and the error is the one for
  // opening.
  OpenWriter({BinaryStream()}, m_dir.File("no/such/dir/x.asf"), writer);
  EXPECT_EQ(writer->BeginWriting(), NS_E_FILE_OPEN_FAILED);
  // A good name afterwards works: the failure left the writer configured.
  ASSERT_EQ(writer->SetOutputFilename(Wide(m_dir.File("ok.asf")).c_str()), S_OK);
  EXPECT_EQ(writer->BeginWriting(), S_OK);
  EXPECT_EQ(writer->EndWriting(), S_OK);
}

// ffprobe has an ASF demuxer of its own: it must open our files and list their streams.
int RunFfprobe(const std::string& path, std::string* out) {
  // Errors are folded into the same output so the caller can search it. The path stands between
  // single quotes and must not contain one.
  std::string cmd = "ffprobe -v error -count_packets -show_entries stream=index,codec_type,nb_read_packets -of compact '" + path + "' 2>&1";
  int status = -1;
  *out += testsupport::Shell(cmd, &status);
  return status;
}

TEST_F(AsfRoundTrip, FfprobeOpensTheFilesAndListsTheirStreams) {
  // A missing tool fails the test instead of skipping it, so the check cannot drop out unnoticed.
  ASSERT_EQ(std::system("command -v ffprobe >/dev/null 2>&1"), 0) << "ffprobe is missing: scripts/setup installs it";
  struct Case {
    const char* name;
    std::vector<StreamSetup> streams;
    // ffprobe numbers streams from 0, so stream 1 appears as index 0. It counts a reassembled
    // sample as one packet, which is why the figure is the 300 samples and not the file's own
    // packets.
    const char* expect;
  } cases[] = {
      {"record", {BinaryStream()}, "stream|index=0|codec_type=unknown|nb_read_packets=300"},
      {"audio", {{WMMEDIATYPE_Audio, WMMEDIASUBTYPE_PCM, WMFORMAT_WaveFormatEx, PcmFormat(), u"a", 1}},
       "stream|index=0|codec_type=audio|nb_read_packets=300"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.File(std::string(c.name) + ".asf");
    Ptr<IWMWriter> writer;
    OpenWriter(c.streams, path, writer);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    // Sizes climb from 64 to 3951 bytes and pass the 1361 that fit in one packet at i = 100, so
    // ffprobe has to join fragments for the later ones.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(WriteBytes(writer.get(), 0, i * 100000ull, Pattern(64 + i * 13, i)), S_OK);
    ASSERT_EQ(writer->EndWriting(), S_OK);
    std::string out;
    EXPECT_EQ(RunFfprobe(path, &out), 0) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    // Leaving out the first letter matches both "Error" and "error". Complaints count even when
    // ffprobe exits with 0.
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  }
}

}  // namespace

namespace {

// The reader is not tied to our own packet layout: ffmpeg's ASF muxer writes
// other length types and a simple index after the data.
TEST_F(AsfRoundTrip, ReaderReadsWhatFfmpegsMuxerWrites) {
  ASSERT_EQ(std::system("command -v ffmpeg >/dev/null 2>&1"), 0) << "ffmpeg is missing: scripts/setup installs it";
  const std::string path = m_dir.File("ffmpeg.asf");
  std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=duration=2:sample_rate=44100 -c:a pcm_s16le -f asf '" + path +
                    "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.Error();
  ASSERT_EQ(reader.Streams().size(), 1u);
  EXPECT_TRUE(reader.Streams()[0].mediaType.majortype == WMMEDIATYPE_Audio);
  auto samples = ReadAll(reader);
  EXPECT_EQ(reader.Error(), "");
  size_t bytes = 0;
  for (const auto& s : samples) bytes += s.data.size();
  // Comparing the total makes the test independent of how ffmpeg cuts the sound into samples.
  EXPECT_EQ(bytes, 2u * 44100 * 2) << "two seconds of mono 16-bit samples";
  ASSERT_FALSE(samples.empty());
  // This file lacks the exact times our writer stores, so the reader falls back on milliseconds
  // and has to say so.
  EXPECT_FALSE(samples.back().exactTime);
  // The last sample must start within the final tenth of the two seconds, in 100 ns units. A
  // preroll of seconds left in the time would break the upper bound.
  EXPECT_GT(samples.back().time, 19000000u);
  EXPECT_LT(samples.back().time, 20000000u);

  // A video and an audio stream in one file.
  const std::string av = m_dir.File("ffmpeg-av.asf");
  cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine -t 1 -f asf '" + av + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  AsfReader both;
  ASSERT_TRUE(both.Open(av)) << both.Error();
  ASSERT_EQ(both.Streams().size(), 2u);
  samples = ReadAll(both);
  EXPECT_EQ(both.Error(), "");
  // Finds the video stream by its media type, so the test does not depend on the order in which
  // ffmpeg lists the two.
  const uint16_t video = both.Streams()[0].mediaType.majortype == WMMEDIATYPE_Video ? both.Streams()[0].number
                                                                                    : both.Streams()[1].number;
  // One second at 25 frames a second. The count holds only if each frame comes back as one sample
  // and the audio between them stays apart.
  EXPECT_EQ(std::count_if(samples.begin(), samples.end(), [&](const AsfSample& s) { return s.stream == video; }), 25);
  EXPECT_GT(std::count_if(samples.begin(), samples.end(), [&](const AsfSample& s) { return s.stream != video; }), 0);
}

}  // namespace
