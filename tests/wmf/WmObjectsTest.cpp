// The Windows Media writer objects: what each call accepts, refuses and hands back.
#include "WmfTestSupport.h"

using namespace wmftest;

namespace {

// The tests call the writer, profile, stream and buffer objects directly and mostly check result
// codes and returned values. Faults are cleared before and after each test, so one that a test did
// not use up cannot fail a later one.
class WmObjects : public ::testing::Test {
 protected:
  void SetUp() override { winlayer::control::ClearFaults(); }
  void TearDown() override { winlayer::control::ClearFaults(); }
  TempDir m_dir;
};

TEST_F(WmObjects, CreationFunctionsCheckTheirOutPointer) {
  EXPECT_EQ(WMCreateWriter(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(WMCreateProfileManager(nullptr), E_POINTER);
  // The fault strikes one call. Its error code 8 is not passed on: the caller gets the general
  // E_FAIL.
  winlayer::control::SetFault("WMCreateWriter", 8, 1);
  // A non-null value that is never followed. It shows that a failed creation sets the out pointer
  // to null, so callers may test the pointer alone.
  IWMWriter* writer = reinterpret_cast<IWMWriter*>(1);
  EXPECT_EQ(WMCreateWriter(nullptr, &writer), E_FAIL);
  EXPECT_EQ(writer, nullptr);
}

// Follows a profile into the writer: no inputs before SetProfile, one per stream after it, each
// with a copy of the stream's media type.
TEST_F(WmObjects, AppliedProfileGivesOneInputPerStream) {
  Ptr<IWMWriter> writer;
  ASSERT_EQ(WMCreateWriter(nullptr, &writer), S_OK);
  // Starts at 99 so that the 0 expected next must have been written by the call.
  DWORD inputs = 99;
  ASSERT_EQ(writer->GetInputCount(&inputs), S_OK);
  EXPECT_EQ(inputs, 0u);
  EXPECT_EQ(writer->GetInputCount(nullptr), E_POINTER);

  Ptr<IWMProfile> profile;
  ASSERT_EQ(MakeProfile({BinaryStream({7, 7, 7})}, &profile), S_OK);
  ASSERT_EQ(writer->SetProfile(profile.get()), S_OK);
  ASSERT_EQ(writer->GetInputCount(&inputs), S_OK);
  EXPECT_EQ(inputs, 1u);

  Ptr<IWMInputMediaProps> props;
  ASSERT_EQ(writer->GetInputProps(0, &props), S_OK);
  DWORD cb = 0;
  // Asked with a null buffer, the call succeeds and returns the size needed: the structure plus
  // the 3 format bytes behind it.
  ASSERT_EQ(props->GetMediaType(nullptr, &cb), S_OK);
  EXPECT_EQ(cb, sizeof(WM_MEDIA_TYPE) + 3);
  std::vector<uint8_t> storage(cb);
  auto* mt = reinterpret_cast<WM_MEDIA_TYPE*>(storage.data());
  // One byte too few must fail and set the size to what is needed, so a caller can allocate and
  // try again.
  DWORD small = cb - 1;
  EXPECT_EQ(props->GetMediaType(mt, &small), NS_E_SDK_BUFFERTOOSMALL);
  EXPECT_EQ(small, cb);
  ASSERT_EQ(props->GetMediaType(mt, &cb), S_OK);
  EXPECT_TRUE(mt->majortype == BinaryStream().majortype);
  ASSERT_EQ(mt->cbFormat, 3u);
  // The format is placed in the caller's own buffer right after the structure, and pbFormat points
  // there. The pointer is valid only as long as storage is, and a plain copy of the structure
  // would still point into the old buffer.
  EXPECT_EQ(mt->pbFormat, storage.data() + sizeof(WM_MEDIA_TYPE));
  EXPECT_EQ(mt->pbFormat[2], 7);

  Ptr<IWMInputMediaProps> none;
  // Inputs count from 0, so with one stream index 1 is already out of range.
  EXPECT_EQ(writer->GetInputProps(1, &none), NS_E_INVALID_INPUT_STREAM);
  EXPECT_EQ(writer->GetInputProps(0, nullptr), E_POINTER);
  EXPECT_EQ(writer->SetProfile(nullptr), E_POINTER);
}

// GetInputProps hands out a copy. Changes to it reach the writer only through SetInputProps, and
// the format's length, 1 byte before and 2 after, shows which version the writer holds.
TEST_F(WmObjects, InputPropsCopyIsIndependentUntilHandedBack) {
  Ptr<IWMWriter> writer;
  OpenWriter({BinaryStream({1})}, m_dir.File("x.asf"), writer);
  Ptr<IWMInputMediaProps> props;
  ASSERT_EQ(writer->GetInputProps(0, &props), S_OK);
  BYTE format[] = {9, 9};
  WM_MEDIA_TYPE mt{};
  mt.subtype = GUID{1, 2, 3, {}};
  mt.cbFormat = 2;
  mt.pbFormat = format;
  ASSERT_EQ(props->SetMediaType(&mt), S_OK);
  Ptr<IWMInputMediaProps> again;
  ASSERT_EQ(writer->GetInputProps(0, &again), S_OK);
  DWORD cb = 0;
  again->GetMediaType(nullptr, &cb);
  EXPECT_EQ(cb, sizeof(WM_MEDIA_TYPE) + 1) << "the writer keeps its own type until SetInputProps";
  ASSERT_EQ(writer->SetInputProps(0, props.get()), S_OK);
  Ptr<IWMInputMediaProps> third;
  ASSERT_EQ(writer->GetInputProps(0, &third), S_OK);
  third->GetMediaType(nullptr, &cb);
  EXPECT_EQ(cb, sizeof(WM_MEDIA_TYPE) + 2);
  EXPECT_EQ(writer->SetInputProps(1, props.get()), NS_E_INVALID_INPUT_STREAM);
}

// Takes one writer through its states: not configured, ready, writing, ended. Each call is tried
// where it does not belong, and the file at the end must hold only the one sample accepted in
// between.
TEST_F(WmObjects, CallsOutOfOrderFailWithTheWritersErrors) {
  const std::string path = m_dir.File("order.asf");
  Ptr<IWMWriter> writer;
  ASSERT_EQ(WMCreateWriter(nullptr, &writer), S_OK);
  // BeginWriting needs both a profile and a file name. They are added one at a time to show that
  // either one alone is not enough.
  EXPECT_EQ(writer->BeginWriting(), NS_E_INVALID_REQUEST) << "no profile";
  Ptr<IWMProfile> profile;
  ASSERT_EQ(MakeProfile({BinaryStream()}, &profile), S_OK);
  ASSERT_EQ(writer->SetProfile(profile.get()), S_OK);
  EXPECT_EQ(writer->BeginWriting(), NS_E_INVALID_REQUEST) << "no output file";
  EXPECT_EQ(WriteBytes(writer.get(), 0, 0, {1}), NS_E_INVALID_REQUEST) << "before BeginWriting";
  EXPECT_EQ(writer->EndWriting(), NS_E_INVALID_REQUEST);
  EXPECT_EQ(writer->Flush(), NS_E_INVALID_REQUEST);
  EXPECT_EQ(writer->SetOutputFilename(nullptr), E_POINTER);
  // An empty name is refused when it is set and not only when the file is opened.
  EXPECT_EQ(writer->SetOutputFilename(u""), NS_E_INVALID_NAME);
  ASSERT_EQ(writer->SetOutputFilename(Wide(path).c_str()), S_OK);
  ASSERT_EQ(writer->BeginWriting(), S_OK);

  // Once writing has begun the configuration is locked: neither the profile nor the name nor an
  // attribute can be changed.
  EXPECT_EQ(writer->BeginWriting(), NS_E_INVALID_REQUEST);
  EXPECT_EQ(writer->SetProfile(profile.get()), NS_E_INVALID_REQUEST);
  EXPECT_EQ(writer->SetOutputFilename(u"/tmp/other.asf"), NS_E_INVALID_REQUEST);
  Ptr<IWMHeaderInfo> info;
  ASSERT_EQ(Query(writer.get(), IID_IWMHeaderInfo, info), S_OK);
  EXPECT_EQ(info->SetAttribute(0, u"Title", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(u"x"), 4),
            NS_E_INVALID_REQUEST)
      << "the header is on disk";
  // A bad input number or a null sample is refused without ending the session; the valid sample
  // right after it is accepted.
  EXPECT_EQ(WriteBytes(writer.get(), 1, 0, {1}), NS_E_INVALID_INPUT_STREAM);
  EXPECT_EQ(writer->WriteSample(0, 0, 0, nullptr), E_POINTER);
  EXPECT_EQ(WriteBytes(writer.get(), 0, 0, {1, 2}), S_OK);
  // A 2-byte sample is far from filling a packet, so without Flush it would still be waiting in
  // memory when the snapshot is taken.
  EXPECT_EQ(writer->Flush(), S_OK);
  {
    // Flushed: the sample is in the file before the writer ends it.
    const auto snapshot = FileBytes(path);
    winlayer::AsfReader early;
    ASSERT_TRUE(early.OpenMemory(snapshot.data(), snapshot.size()));
    EXPECT_EQ(ReadAll(early).size(), 1u);
  }
  ASSERT_EQ(writer->EndWriting(), S_OK);

  // An ended writer takes no more samples, and ending it a second time is an error, not a silent
  // success.
  EXPECT_EQ(WriteBytes(writer.get(), 0, 0, {1}), NS_E_INVALID_REQUEST) << "after EndWriting";
  EXPECT_EQ(writer->EndWriting(), NS_E_INVALID_REQUEST);

  winlayer::AsfReader reader;
  ASSERT_TRUE(reader.Open(path));
  auto samples = ReadAll(reader);
  ASSERT_EQ(samples.size(), 1u) << "refused calls wrote nothing";
  EXPECT_EQ(samples[0].data, (std::vector<uint8_t>{1, 2}));
}

// Builds a profile step by step, with each wrong call made just before the right one, so that each
// refusal has a single cause.
TEST_F(WmObjects, ProfileChecksItsStreams) {
  Ptr<IWMProfileManager> manager;
  ASSERT_EQ(WMCreateProfileManager(&manager), S_OK);
  Ptr<IWMProfile> profile;
  EXPECT_EQ(manager->CreateEmptyProfile(WMT_VER_9_0, nullptr), E_POINTER);
  EXPECT_EQ(manager->CreateEmptyProfile(WMT_VERSION(0x12345), &profile), E_INVALIDARG);
  ASSERT_EQ(manager->CreateEmptyProfile(WMT_VER_9_0, &profile), S_OK);
  WMT_VERSION version{};
  ASSERT_EQ(profile->GetVersion(&version), S_OK);
  EXPECT_EQ(version, WMT_VER_9_0);

  Ptr<IWMStreamConfig> config;
  // An all-zero major type is refused at creation, so a stream always starts with a type.
  EXPECT_EQ(profile->CreateNewStream(GUID{}, &config), E_INVALIDARG);
  ASSERT_EQ(profile->CreateNewStream(BinaryStream().majortype, &config), S_OK);
  EXPECT_EQ(profile->AddStream(nullptr), E_POINTER);
  EXPECT_EQ(profile->AddStream(config.get()), NS_E_INVALID_STREAM) << "no stream number, no media type";
  EXPECT_EQ(config->SetStreamNumber(0), E_INVALIDARG);
  // Valid stream numbers run from 1 to 63; the two calls try the values just outside.
  EXPECT_EQ(config->SetStreamNumber(64), E_INVALIDARG);
  ASSERT_EQ(config->SetStreamNumber(1), S_OK);
  EXPECT_EQ(profile->AddStream(config.get()), NS_E_INVALID_STREAM) << "no media type";

  Ptr<IWMMediaProps> props;
  ASSERT_EQ(Query(config.get(), IID_IWMMediaProps, props), S_OK);
  DWORD cb = 0;
  // The major type given at creation does not count as a media type: until SetMediaType succeeds
  // there is nothing to return.
  EXPECT_EQ(props->GetMediaType(nullptr, &cb), NS_E_INVALID_REQUEST);
  WM_MEDIA_TYPE mt{};
  mt.majortype = WMMEDIATYPE_Audio;
  EXPECT_EQ(props->SetMediaType(&mt), E_INVALIDARG) << "major type differs from the stream's";
  EXPECT_EQ(props->SetMediaType(nullptr), E_POINTER);
  mt.majortype = BinaryStream().majortype;
  mt.cbFormat = 4;
  // pbFormat is still null from the initialisation, so a size of 4 has no bytes behind it. With
  // size 0 a null pointer is accepted.
  EXPECT_EQ(props->SetMediaType(&mt), E_POINTER) << "format size without format";
  mt.cbFormat = 0;
  ASSERT_EQ(props->SetMediaType(&mt), S_OK);
  ASSERT_EQ(profile->AddStream(config.get()), S_OK);
  // The same stream is added again, and its number 1 is already in the profile.
  EXPECT_EQ(profile->AddStream(config.get()), NS_E_INVALID_STREAM) << "stream number taken";

  DWORD count = 0;
  ASSERT_EQ(profile->GetStreamCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  Ptr<IWMStreamConfig> got;
  // GetStream takes an index from 0 and GetStreamByNumber takes the stream number, so with a
  // single stream numbered 1 the same argument fails in one and works in the other.
  EXPECT_EQ(profile->GetStream(1, &got), E_INVALIDARG);
  ASSERT_EQ(profile->GetStreamByNumber(1, &got), S_OK);
  WORD number = 0;
  got->GetStreamNumber(&number);
  EXPECT_EQ(number, 1);
  EXPECT_EQ(profile->RemoveStreamByNumber(2), NS_E_INVALID_STREAM);
  ASSERT_EQ(profile->RemoveStreamByNumber(1), S_OK);
  ASSERT_EQ(profile->GetStreamCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  Ptr<IWMPacketSize> packet;
  ASSERT_EQ(Query(profile.get(), IID_IWMPacketSize, packet), S_OK);
  // A packet of 39 bytes would be used up by its 14-byte header and one 25-byte payload header,
  // with no room for data. 65536 is the first size that no longer fits 16 bits.
  for (DWORD bad : {0u, 39u, 65536u}) EXPECT_EQ(packet->SetMaxPacketSize(bad), E_INVALIDARG) << bad;
  ASSERT_EQ(packet->SetMaxPacketSize(1400), S_OK);
  DWORD size = 0;
  ASSERT_EQ(packet->GetMaxPacketSize(&size), S_OK);
  EXPECT_EQ(size, 1400u);
}

// Checks the format block SetMediaType demands for each major type. A WAVEFORMATEX takes at least
// 18 bytes and a video header at least 88, so both are tried at that size and one byte short. The
// block with extra bytes states 4 in its size field at byte 16 but has only 2 after it. Script
// blocks are not examined.
TEST_F(WmObjects, AudioAndVideoTypesNeedTheirFormatBlocks) {
  struct Case {
    const char* name;
    GUID major;
    GUID formattype;
    std::vector<uint8_t> format;
    HRESULT expect;
  } cases[] = {
      {"audio, wave format", WMMEDIATYPE_Audio, WMFORMAT_WaveFormatEx, std::vector<uint8_t>(18), S_OK},
      {"audio, short block", WMMEDIATYPE_Audio, WMFORMAT_WaveFormatEx, std::vector<uint8_t>(17),
       NS_E_INVALID_INPUT_FORMAT},
      {"audio, extra bytes missing", WMMEDIATYPE_Audio, WMFORMAT_WaveFormatEx,
       {1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 2}, NS_E_INVALID_INPUT_FORMAT},
      {"audio, other format type", WMMEDIATYPE_Audio, WMFORMAT_VideoInfo, std::vector<uint8_t>(18),
       NS_E_INVALID_INPUT_FORMAT},
      {"video, video info", WMMEDIATYPE_Video, WMFORMAT_VideoInfo, std::vector<uint8_t>(88), S_OK},
      {"video, short block", WMMEDIATYPE_Video, WMFORMAT_VideoInfo, std::vector<uint8_t>(87),
       NS_E_INVALID_INPUT_FORMAT},
      {"script, anything", WMMEDIATYPE_Script, GUID{}, {1, 2, 3}, S_OK},
  };
  for (auto& c : cases) {
    // Each case builds its own manager, profile and stream, so a type accepted in one case cannot
    // influence the next.
    SCOPED_TRACE(c.name);
    Ptr<IWMProfileManager> manager;
    ASSERT_EQ(WMCreateProfileManager(&manager), S_OK);
    Ptr<IWMProfile> profile;
    ASSERT_EQ(manager->CreateEmptyProfile(WMT_VER_9_0, &profile), S_OK);
    Ptr<IWMStreamConfig> config;
    ASSERT_EQ(profile->CreateNewStream(c.major, &config), S_OK);
    Ptr<IWMMediaProps> props;
    ASSERT_EQ(Query(config.get(), IID_IWMMediaProps, props), S_OK);
    WM_MEDIA_TYPE mt{};
    mt.majortype = c.major;
    mt.formattype = c.formattype;
    mt.cbFormat = ULONG(c.format.size());
    mt.pbFormat = c.format.data();
    EXPECT_EQ(props->SetMediaType(&mt), c.expect);
  }
}

// Sets each property of a stream and reads it back, through the base interface and then through
// the other interfaces that the same object answers to.
TEST_F(WmObjects, StreamConfigurationKeepsWhatItIsGiven) {
  Ptr<IWMProfileManager> manager;
  ASSERT_EQ(WMCreateProfileManager(&manager), S_OK);
  Ptr<IWMProfile> profile;
  ASSERT_EQ(manager->CreateEmptyProfile(WMT_VER_9_0, &profile), S_OK);
  Ptr<IWMStreamConfig> config;
  ASSERT_EQ(profile->CreateNewStream(WMMEDIATYPE_Text, &config), S_OK);
  GUID type{};
  ASSERT_EQ(config->GetStreamType(&type), S_OK);
  EXPECT_TRUE(type == WMMEDIATYPE_Text);
  ASSERT_EQ(config->SetStreamName(u"WRecordStream"), S_OK);
  EXPECT_EQ(config->SetStreamName(nullptr), E_POINTER);
  WORD cch = 0;
  ASSERT_EQ(config->GetStreamName(nullptr, &cch), S_OK);
  // Name lengths count characters, not bytes, and include the terminator: 13 letters and 1.
  EXPECT_EQ(cch, 14);
  WCHAR small[4];
  // Four characters cannot hold the 14 needed. The call must report that and not return a
  // shortened name.
  cch = 4;
  EXPECT_EQ(config->GetStreamName(small, &cch), NS_E_SDK_BUFFERTOOSMALL);
  WCHAR name[32];
  cch = 32;
  ASSERT_EQ(config->GetStreamName(name, &cch), S_OK);
  EXPECT_EQ(std::u16string(name), u"WRecordStream");
  ASSERT_EQ(config->SetConnectionName(u"WRecordStream Connection"), S_OK);
  cch = 32;
  ASSERT_EQ(config->GetConnectionName(name, &cch), S_OK);
  EXPECT_EQ(std::u16string(name), u"WRecordStream Connection");
  config->SetBitrate(10000000);
  config->SetBufferWindow(5000);
  DWORD v = 0;
  config->GetBitrate(&v);
  EXPECT_EQ(v, 10000000u);
  config->GetBufferWindow(&v);
  EXPECT_EQ(v, 5000u);

  Ptr<IWMStreamConfig2> config2;
  ASSERT_EQ(Query(config.get(), IID_IWMStreamConfig2, config2), S_OK);
  ASSERT_EQ(config2->SetTransportType(WMT_Transport_Type_Reliable), S_OK);
  EXPECT_EQ(config2->SetTransportType(WMT_TRANSPORT_TYPE(7)), E_INVALIDARG);
  WMT_TRANSPORT_TYPE transport{};
  config2->GetTransportType(&transport);
  EXPECT_EQ(transport, WMT_Transport_Type_Reliable);

  Ptr<IWMPropertyVault> vault;
  ASSERT_EQ(Query(config.get(), IID_IWMPropertyVault, vault), S_OK);
  BOOL on = TRUE;
  DWORD quality = 90;
  ASSERT_EQ(vault->SetProperty(u"_VBRENABLED", WMT_TYPE_BOOL, reinterpret_cast<BYTE*>(&on), 4), S_OK);
  ASSERT_EQ(vault->SetProperty(u"_VBRQUALITY", WMT_TYPE_DWORD, reinterpret_cast<BYTE*>(&quality), 4), S_OK);
  quality = 0;
  // Setting a name that exists replaces its value, so the count stays at 2.
  ASSERT_EQ(vault->SetProperty(u"_VBRQUALITY", WMT_TYPE_DWORD, reinterpret_cast<BYTE*>(&quality), 4), S_OK);
  DWORD count = 0;
  vault->GetPropertyCount(&count);
  EXPECT_EQ(count, 2u);
  WMT_ATTR_DATATYPE t{};
  // got starts at 1 because the stored value is 0; a call that wrote nothing would otherwise pass.
  DWORD got = 1, size = 4;
  ASSERT_EQ(vault->GetPropertyByName(u"_VBRQUALITY", &t, reinterpret_cast<BYTE*>(&got), &size), S_OK);
  EXPECT_EQ(t, WMT_TYPE_DWORD);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(vault->GetPropertyByName(u"nothing", &t, nullptr, &size), E_INVALIDARG);
  EXPECT_EQ(vault->SetProperty(nullptr, WMT_TYPE_DWORD, nullptr, 0), E_POINTER);
}

// Runs a table of attributes against SetAttribute, then checks that only the accepted ones were
// stored.
TEST_F(WmObjects, HeaderInfoChecksTypesAndLengths) {
  Ptr<IWMWriter> writer;
  ASSERT_EQ(WMCreateWriter(nullptr, &writer), S_OK);
  Ptr<IWMHeaderInfo> info;
  ASSERT_EQ(Query(writer.get(), IID_IWMHeaderInfo, info), S_OK);
  // Eight zero bytes are enough for every length in the table, so the results depend on the type
  // and the length and not on the contents. Strings need an even number of bytes, and the
  // fixed-size types need exactly their own size.
  const BYTE eight[8] = {};
  struct Case {
    WORD stream;
    const WCHAR* name;
    WMT_ATTR_DATATYPE type;
    WORD length;
    HRESULT expect;
  } cases[] = {
      {0, u"Title", WMT_TYPE_STRING, 4, S_OK},   {0, u"Title", WMT_TYPE_STRING, 3, E_INVALIDARG},
      {0, nullptr, WMT_TYPE_STRING, 2, E_POINTER}, {0, u"", WMT_TYPE_STRING, 2, E_INVALIDARG},
      {1, u"Title", WMT_TYPE_STRING, 2, NS_E_INVALID_STREAM}, {0, u"D", WMT_TYPE_DWORD, 4, S_OK},
      {0, u"D", WMT_TYPE_DWORD, 2, E_INVALIDARG}, {0, u"Q", WMT_TYPE_QWORD, 4, E_INVALIDARG},
      {0, u"W", WMT_TYPE_WORD, 2, S_OK},          {0, u"B", WMT_TYPE_BOOL, 8, E_INVALIDARG},
      {0, u"G", WMT_TYPE_GUID, 8, E_INVALIDARG},  {0, u"X", WMT_TYPE_BINARY, 0, S_OK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(info->SetAttribute(c.stream, c.name, c.type, eight, c.length), c.expect)
        << (c.name ? std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) : "null") << " type "
        << c.type << " length " << c.length;
  EXPECT_EQ(info->SetAttribute(0, u"Title", WMT_TYPE_STRING, nullptr, 2), E_POINTER);

  WORD count = 0;
  ASSERT_EQ(info->GetAttributeCount(0, &count), S_OK);
  // Title, D, W and X were accepted. The refused Q, B and G must leave no trace, not even an empty
  // entry.
  EXPECT_EQ(count, 4);
  WORD stream = 0;
  WMT_ATTR_DATATYPE type{};
  WORD length = 0;
  ASSERT_EQ(info->GetAttributeByName(&stream, u"D", &type, nullptr, &length), S_OK);
  EXPECT_EQ(type, WMT_TYPE_DWORD);
  // D was set with 4 bytes and then refused with 2; the length shows that the refused call left
  // the stored value as it was.
  EXPECT_EQ(length, 4);
  EXPECT_EQ(info->GetAttributeByName(&stream, u"missing", &type, nullptr, &length), E_INVALIDARG);
  WCHAR name[8];
  WORD cch = 8;
  BYTE value[8];
  length = 8;
  ASSERT_EQ(info->GetAttributeByIndex(0, &stream, name, &cch, &type, value, &length), S_OK);
  EXPECT_EQ(std::u16string(name), u"Title");
  // Indexes follow the order in which attributes were first set, from 0, so with four of them
  // index 4 is one past the end.
  EXPECT_EQ(info->GetAttributeByIndex(4, &stream, name, &cch, &type, value, &length), NS_E_INVALID_INDEX);
}

TEST_F(WmObjects, SampleBuffersHonourTheirLengthAndAreRecycled) {
  Ptr<IWMWriter> writer;
  ASSERT_EQ(WMCreateWriter(nullptr, &writer), S_OK);
  EXPECT_EQ(writer->AllocateSample(10, nullptr), E_POINTER);
  // A raw pointer, because its address is needed for a comparison after the reference has been
  // given up.
  INSSBuffer* first = nullptr;
  ASSERT_EQ(writer->AllocateSample(100, &first), S_OK);
  DWORD length = 0, max = 0;
  ASSERT_EQ(first->GetLength(&length), S_OK);
  ASSERT_EQ(first->GetMaxLength(&max), S_OK);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(max, 100u);
  // The length may shrink or grow within the allocated size but not go beyond it.
  EXPECT_EQ(first->SetLength(101), E_INVALIDARG);
  ASSERT_EQ(first->SetLength(5), S_OK);
  BYTE* p = nullptr;
  ASSERT_EQ(first->GetBufferAndLength(&p, &length), S_OK);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(first->GetBuffer(nullptr), E_POINTER);
  Ptr<INSSBuffer> viaQuery;
  ASSERT_EQ(Query(first, IID_INSSBuffer, viaQuery), S_OK);
  // The extra reference has to go as well, or the buffer would still be in use and could not be
  // handed out again.
  viaQuery.reset();
  first->Release();

  // A released buffer comes back for the next sample that fits it.
  Ptr<INSSBuffer> second;
  ASSERT_EQ(writer->AllocateSample(64, &second), S_OK);
  // The 100-byte buffer serves the 64-byte request. From the Release on, first is only compared
  // and no longer followed.
  EXPECT_EQ(second.get(), first);
  second->GetLength(&length);
  // The new length is the 64 asked for, not the 5 set by the previous use.
  EXPECT_EQ(length, 64u);

  // A buffer may outlive its writer.
  writer.reset();
  BYTE* q = nullptr;
  ASSERT_EQ(second->GetBuffer(&q), S_OK);
  // Writes the last byte of the buffer after the writer is gone, so memory that went away with the
  // writer would be touched here.
  q[63] = 1;
}

}  // namespace
