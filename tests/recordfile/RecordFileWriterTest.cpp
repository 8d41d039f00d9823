// The record file writer component, created through the module as a host
// creates it, writing files that the layer's ASF reader reads back.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ModuleFixture.h"
#include "WRecordFile/IRecordFileWriter.h"
#include "WRecordFile/RecordDecoder.h"
#include "WRecordFile/RecordFileWriter.h"
#include "winlayer/asf_reader.h"
#include "winlayer/kernel_control.h"

using namespace wrecordfile;
using winlayer::AsfReader;
using winlayer::AsfSample;

namespace {

// 1361 bytes, the longest record that fits one packet of the 1400 bytes that the profile asks for.
// The tests place record lengths on either side of it.
constexpr size_t kOnePacketPayload = 1400 - 14 - 25;

// Builds the block SetStreamFormat takes: a 32-bit length, eight filler bytes, the room name in
// UTF-16LE from offset 12 with its terminator, then the tail. "Room 1" without a tail gives 12 +
// 12 + 2 = 26 bytes.
std::vector<uint8_t> FormatBlock(const std::u16string& room, std::vector<uint8_t> tail = {}) {
  std::vector<uint8_t> b(12);
  for (int i = 4; i < 12; ++i) b[i] = uint8_t(0xA0 + i);
  for (char16_t c : room) {
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  b.insert(b.end(), tail.begin(), tail.end());
  // The length counts the whole block, itself and the tail included, so it can be filled in only
  // after everything is appended. SetStreamFormat gets a bare pointer and has no other way to know
  // the size.
  uint32_t n = uint32_t(b.size());
  std::memcpy(b.data(), &n, 4);
  return b;
}

// Repeatable bytes: the same length and seed give the same result, so a test can compute the
// expected data again instead of keeping it. A longer run with the same seed begins with the
// shorter one.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    b = uint8_t(x >> 16);
  }
  return v;
}

// A record that owns its data, used both for what was written and for what was read back. Fields
// that a type does not carry stay zero, so two records can be compared field by field whatever
// their type.
struct Record {
  BYTE type;
  DWORD value;
  BYTE flag;
  DWORD values[3];
  std::vector<uint8_t> data;
  std::u16string text;
};

// Decodes one sample; fails the test when its layout is not that of its type.
Record Decode(const std::vector<uint8_t>& s) {
  Record r{};
  DecodedRecord d;
  if (!DecodeRecord(s.data(), s.size(), &d)) {
    // ADD_FAILURE marks the test failed without returning, which lets this non-void function hand
    // back an empty record. The type is printed as -1 for an empty sample, which has no first byte
    // to read.
    ADD_FAILURE() << "sample of " << s.size() << " bytes is no record of type " << (s.empty() ? -1 : int(s[0]));
    return r;
  }
  r.type = d.type;
  r.value = d.value;
  r.flag = d.flag;
  for (int i = 0; i < 3; ++i) r.values[i] = d.values[i];
  r.data.assign(d.pData, d.pData + d.cbData);
  r.text = d.text;
  return r;
}

// Gives each test its own temporary directory and a clean set of faults. m_writer and m_path serve
// tests with one writer and one file; tests that loop over cases keep a local writer and path and
// release the writer themselves.
class RecordFileWriterTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Also zeroes the fault hit counts, which the tests read.
    winlayer::control::Reset();
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    char tmpl[] = "/tmp/recordfile-XXXXXX";
    m_dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    // The writer goes first, while its directory and the base fixture still exist. Tests that
    // release it themselves set m_writer to null, or it would be released twice here.
    if (m_writer) m_writer->Release();
    m_writer = nullptr;
    winlayer::control::ClearFaults();
    std::filesystem::remove_all(m_dir);
    ModuleTest::TearDown();
  }
  // The caller owns the returned reference. EXPECT is used because ASSERT cannot return from a
  // non-void function, so a failed creation reaches the caller as the null pointer set here.
  IRecordFileWriter* NewWriter() {
    IRecordFileWriter* w = nullptr;
    EXPECT_EQ(Create(CLSID_WRecordFileWriter, IID_IRecordFileWriter, nullptr, &m_manager, reinterpret_cast<void**>(&w)),
              S_OK);
    return w;
  }
  // A writer with the profile built from a block holding `room` and the output file named.
  void Configure(const std::string& name, const std::u16string& room = u"Room 1") {
    // Overwrites m_writer without releasing it, so a test that already holds a writer there must
    // release it first.
    m_writer = NewWriter();
    // The ASSERT macros return from Configure alone, not from the test that called it.
    ASSERT_NE(m_writer, nullptr);
    auto block = FormatBlock(room);
    ASSERT_EQ(m_writer->SetStreamFormat(block.data()), S_OK);
    m_path = Path(name);
    ASSERT_EQ(m_writer->SetOutputFileName(Wide(m_path).c_str()), S_OK);
  }
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }
  // Widens byte by byte, which is right for ASCII names such as the ones these tests use.
  static std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
  // Returns what has been logged since the entries were last cleared, so messages add up over
  // several calls within a test. It also checks the source and level of each entry on the way.
  std::vector<std::u16string> Messages() const {
    std::vector<std::u16string> out;
    for (const auto& e : m_service.logger.entries) {
      EXPECT_EQ(e.source, "WRecordFile\\RecordFileWriter");
      EXPECT_EQ(e.level, 2);
      out.push_back(e.text);
    }
    return out;
  }
  // Reads back the samples of m_path. The caller passes the reader in so that it can still ask for
  // file properties and attributes afterwards.
  std::vector<AsfSample> ReadFile(AsfReader& reader) {
    std::vector<AsfSample> out;
    EXPECT_TRUE(reader.Open(m_path)) << reader.Error();
    AsfSample s;
    while (reader.NextSample(s)) out.push_back(std::move(s));
    // NextSample ends the loop at the end of the file and on a read error alike; the empty error
    // text tells the two apart.
    EXPECT_EQ(reader.Error(), "");
    return out;
  }

  std::string m_dir;
  std::string m_path;
  // An owned reference, or null while the test holds no writer here.
  IRecordFileWriter* m_writer = nullptr;
};

TEST_F(RecordFileWriterTest, AnswersItsInterfaceAndIUnknownOnly) {
  m_writer = NewWriter();
  ASSERT_NE(m_writer, nullptr);
  IUnknown* unk = nullptr;
  ASSERT_EQ(m_writer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  unk->Release();
  // Preset to something other than null, so the check below proves that a refused query clears the
  // pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_writer->QueryInterface(IID_IRecordFileReader, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // Calls the class directly, past the module: without a place for the result code, no object is
  // made.
  EXPECT_EQ(CRecordFileWriter::Create(nullptr, &m_manager, nullptr), nullptr);
}

// COM aggregation: the inner object's own IUnknown goes to the outer object, while its other
// interfaces forward reference counting to the outer one.
TEST_F(RecordFileWriterTest, AggregatesUnderAnOuterUnknown) {
  struct Outer : IUnknown {
    IUnknown* inner = nullptr;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { return inner->QueryInterface(riid, ppv); }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // The outer object lives on the stack, so reaching zero deletes nothing.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
  } outer;
  // COM allows an aggregated object to be created only through IID_IUnknown; the writer interface
  // is queried afterwards.
  ASSERT_EQ(Create(CLSID_WRecordFileWriter, IID_IUnknown, &outer, &m_manager, reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  IRecordFileWriter* w = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IRecordFileWriter, reinterpret_cast<void**>(&w)), S_OK);
  // The count began at 1 and the query added one to the outer object, not to the inner one.
  EXPECT_EQ(outer.refs, 2u) << "the interface counts on the outer unknown";
  EXPECT_EQ(w->SetStreamFormat(nullptr), E_POINTER);
  // The interface goes before the inner unknown, since releasing that one ends the object that w
  // points into.
  w->Release();
  outer.inner->Release();
}

// Runs the same failure twice, through the module and through the class itself, which also hands
// out the exact result code.
TEST_F(RecordFileWriterTest, FailingWriterCreationYieldsNoObject) {
  winlayer::control::SetFault("WMCreateWriter", 8, 1);
  void* pv = nullptr;
  EXPECT_TRUE(FAILED(Create(CLSID_WRecordFileWriter, IID_IRecordFileWriter, nullptr, &m_manager, &pv)));
  EXPECT_EQ(pv, nullptr);
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The code is logged as a signed decimal: -2147467259 is 0x80004005, E_FAIL.
  EXPECT_EQ(messages[0], u"Create WMWriter Failed,hr = -2147467259.\n");
  HRESULT hr = S_OK;
  // A count of 1 makes the fault strike once, and the creation above used it up, so it is set
  // again.
  winlayer::control::SetFault("WMCreateWriter", 8, 1);
  EXPECT_EQ(CRecordFileWriter::Create(nullptr, &m_manager, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
}

TEST_F(RecordFileWriterTest, NullPointersAndBadIndexesAreRefused) {
  m_writer = NewWriter();
  const GUID g = GUID_RecordStreamType;
  const BYTE data[1] = {0};
  // A count of -1 keeps the fault armed for any number of calls, so zero hits below means that the
  // writer was not asked at all.
  winlayer::control::SetFault("IWMWriter::GetInputCount", 1, -1);
  EXPECT_EQ(m_writer->SetStreamFormat(nullptr), E_POINTER);
  EXPECT_EQ(winlayer::control::FaultHits("IWMWriter::GetInputCount"), 0) << "a null block is refused before the writer is asked";
  winlayer::control::ClearFaults();
  EXPECT_EQ(m_writer->SetStreamType(nullptr, &g), E_POINTER);
  EXPECT_EQ(m_writer->SetStreamType(&g, nullptr), E_POINTER);
  EXPECT_EQ(m_writer->SetAttribute(0, nullptr), E_POINTER);
  EXPECT_EQ(m_writer->SetAttribute(99, nullptr), E_POINTER) << "the value is checked before the index";
  // Nine attributes exist, with indexes 0 to 8, so 9 and -1 are the nearest values outside the
  // range.
  EXPECT_EQ(m_writer->SetAttribute(9, u"x"), E_INVALIDARG);
  EXPECT_EQ(m_writer->SetAttribute(-1, u"x"), E_INVALIDARG);
  EXPECT_EQ(m_writer->SetOutputFileName(nullptr), E_POINTER) << "the writer's verdict on a null name";
  // A null pointer is refused even with length 0. A caller with no data must still pass some
  // non-null address.
  for (DWORD len : {0u, 5u}) {
    EXPECT_EQ(m_writer->WriteSampleType1(0, 1, 1, nullptr, len), E_POINTER);
    EXPECT_EQ(m_writer->WriteSampleType2(0, 1, 1, nullptr, len), E_POINTER);
    EXPECT_EQ(m_writer->WriteSampleType3(0, nullptr, len), E_POINTER);
    EXPECT_EQ(m_writer->WriteSampleType5(0, nullptr, len), E_POINTER);
    EXPECT_EQ(m_writer->WriteSampleType6(0, nullptr, len), E_POINTER);
  }
  EXPECT_EQ(m_writer->WriteSampleType4(0, 1, 2, 3, nullptr), E_POINTER);
  // A length whose record would not fit 32 bits is refused before anything is read.
  EXPECT_EQ(m_writer->WriteSampleType1(0, 1, 1, data, 0xFFFFFFFAu), E_INVALIDARG);
  // Types 1 and 2 put six bytes before the data and type 3 puts one, so 0xFFFFFFFA + 6 and
  // 0xFFFFFFFF + 1 both come to 2^32, which wraps to 0. These are the smallest lengths refused for
  // that reason.
  EXPECT_EQ(m_writer->WriteSampleType3(0, data, 0xFFFFFFFFu), E_INVALIDARG);
}

// Walks one writer without a profile and then a configured one through calls made too early, twice
// or too late. Each must return the writer's own error and leave the rest of the sequence working.
TEST_F(RecordFileWriterTest, CallsOutOfOrderPassTheWritersErrorsOn) {
  m_writer = NewWriter();
  const BYTE data[4] = {1, 2, 3, 4};
  EXPECT_EQ(m_writer->BeginWriting(), NS_E_INVALID_REQUEST) << "no profile yet";
  EXPECT_EQ(m_writer->WriteSampleType3(0, data, 4), NS_E_INVALID_REQUEST);
  EXPECT_EQ(m_writer->EndWriting(), NS_E_INVALID_REQUEST);
  // Released here because Configure puts a new writer into m_writer.
  m_writer->Release();
  m_writer = nullptr;

  Configure("order.asf");
  EXPECT_EQ(m_writer->WriteSampleType3(0, data, 4), NS_E_INVALID_REQUEST) << "before BeginWriting";
  EXPECT_EQ(m_writer->WriteSampleType4(0, 1, 2, 3, u"x"), NS_E_INVALID_REQUEST);
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  EXPECT_EQ(m_writer->BeginWriting(), NS_E_INVALID_REQUEST);
  EXPECT_EQ(m_writer->SetAttribute(4, u"late"), NS_E_INVALID_REQUEST) << "the header is written";
  ASSERT_EQ(m_writer->WriteSampleType3(7, data, 4), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  EXPECT_EQ(m_writer->WriteSampleType3(8, data, 4), NS_E_INVALID_REQUEST) << "after EndWriting";
  EXPECT_EQ(m_writer->EndWriting(), NS_E_INVALID_REQUEST);
  AsfReader reader;
  auto samples = ReadFile(reader);
  // Just the accepted sample is in the file; the refused ones before and after it left no trace.
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].time, 7u);
  // Errors of order are returned to the caller and not logged.
  EXPECT_TRUE(Messages().empty());
}

// Writes 36 records, six types at six lengths, then checks the raw length, the fields, the time
// and the stream number of each one read back.
TEST_F(RecordFileWriterTest, AllSixRecordTypesRoundTripAtEveryLength) {
  Configure("records.asf");
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  // Lengths of the data part: empty, one byte, a record that fills one packet
  // exactly, one over, several packets, 1 MiB.
  struct Len {
    // One length per layout, because the bytes around the data differ: 6 for types 1 and 2, 1 for
    // types 3, 5 and 6, and 15 for type 4 with its terminator. For text, (1361 - 15) / 2 = 673
    // characters fill the packet exactly and 674 give 1363 bytes, two over, since text grows by
    // two.
    size_t valueFlag, data, textChars;
  } lens[] = {{0, 0, 0},
              {1, 1, 1},
              {kOnePacketPayload - 6, kOnePacketPayload - 1, (kOnePacketPayload - 15) / 2},
              {kOnePacketPayload - 5, kOnePacketPayload, (kOnePacketPayload - 13) / 2},
              {5000, 5000, 2500},
              {1u << 20, 1u << 20, 1u << 19}};
  std::vector<Record> expected;
  std::vector<QWORD> times;
  // Starts far above 32 bits, so a time cut to its lower half or rounded on the way would show.
  QWORD t = 0x0123456789ABCDEFull;
  uint32_t seed = 1;
  for (const auto& l : lens) {
    for (BYTE type = 1; type <= 6; ++type) {
      Record r{};
      r.type = type;
      // A new seed for each record makes its contents its own, so swapped records would not
      // compare equal.
      ++seed;
      HRESULT hr;
      if (type == 1 || type == 2) {
        r.value = 0xCAFE0000u + seed;
        r.flag = BYTE(seed);
        r.data = Pattern(l.valueFlag, seed);
        auto fn = type == 1 ? &IRecordFileWriter::WriteSampleType1 : &IRecordFileWriter::WriteSampleType2;
        // data() of an empty vector may be null, which the writer refuses with E_POINTER even at
        // length 0.
        const BYTE* p = r.data.empty() ? reinterpret_cast<const BYTE*>("") : r.data.data();
        hr = (m_writer->*fn)(t, r.value, r.flag, p, DWORD(r.data.size()));
      } else if (type == 4) {
        r.values[0] = seed;
        r.values[1] = 0xFFFFFFFFu;
        r.values[2] = 0x01020304u;
        // Characters run from 0x41 to 0xD040: never 0, which would end the string early, and below
        // the surrogates at 0xD800.
        for (size_t i = 0; i < l.textChars; ++i) r.text.push_back(char16_t(0x41 + (i + seed) % 0xD000));
        hr = m_writer->WriteSampleType4(t, r.values[0], r.values[1], r.values[2], r.text.c_str());
      } else {
        r.data = Pattern(l.data, seed);
        auto fn = type == 3   ? &IRecordFileWriter::WriteSampleType3
                  : type == 5 ? &IRecordFileWriter::WriteSampleType5
                              : &IRecordFileWriter::WriteSampleType6;
        // Non-null even when empty: a record of the type byte alone.
        const BYTE* p = r.data.empty() ? reinterpret_cast<const BYTE*>("") : r.data.data();
        hr = (m_writer->*fn)(t, p, DWORD(r.data.size()));
      }
      ASSERT_EQ(hr, S_OK) << "type " << int(type) << " seed " << seed;
      expected.push_back(r);
      times.push_back(t);
      t += 333333;
    }
  }
  ASSERT_EQ(m_writer->EndWriting(), S_OK);

  AsfReader reader;
  auto samples = ReadFile(reader);
  ASSERT_EQ(samples.size(), expected.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const Record& e = expected[i];
    // For type 4 the 15 bytes are the type, three 32-bit values and the terminator. Types 1 and 2
    // add 6 bytes to the data, the others 1.
    size_t wantLength = e.type == 4 ? 15 + 2 * e.text.size() : (e.type <= 2 ? 6 : 1) + e.data.size();
    EXPECT_EQ(samples[i].data.size(), wantLength);
    Record got = Decode(samples[i].data);
    EXPECT_EQ(got.type, e.type);
    EXPECT_EQ(got.value, e.value);
    EXPECT_EQ(got.flag, e.flag);
    EXPECT_EQ(got.data, e.data);
    EXPECT_EQ(got.text, e.text);
    EXPECT_EQ(std::memcmp(got.values, e.values, sizeof got.values), 0);
    EXPECT_EQ(samples[i].time, times[i]) << "the record's 64-bit time survives exactly";
    EXPECT_EQ(samples[i].stream, 1);
  }
  EXPECT_TRUE(Messages().empty());
}

// Checks the stream's properties as the file holds them, with a tail after the room name to show
// that the block is not cut at the terminator.
TEST_F(RecordFileWriterTest, TheStreamCarriesItsNameTypesAndFormatBlock) {
  // The bytes in the last part of the two GUIDs run in opposite directions, so types that were
  // swapped or had their bytes reordered would not match.
  const GUID type = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  const GUID subtype = {0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
  m_writer = NewWriter();
  ASSERT_EQ(m_writer->SetStreamType(&type, &subtype), S_OK);
  auto block = FormatBlock(u"Blue room", {0xDE, 0xAD, 0xBE, 0xEF});
  ASSERT_EQ(m_writer->SetStreamFormat(block.data()), S_OK);
  // Read only while a profile is built: later calls change nothing in the file.
  const GUID other = {0x99999999, 0, 0, {}};
  ASSERT_EQ(m_writer->SetStreamType(&other, &other), S_OK);
  m_path = Path("stream.asf");
  ASSERT_EQ(m_writer->SetOutputFileName(Wide(m_path).c_str()), S_OK);
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);

  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path)) << reader.Error();
  ASSERT_EQ(reader.Streams().size(), 1u);
  const auto& s = reader.Streams()[0];
  EXPECT_EQ(s.number, 1);
  EXPECT_EQ(s.name, u"WRecordStream");
  EXPECT_TRUE(s.mediaType.majortype == type);
  EXPECT_TRUE(s.mediaType.subtype == subtype);
  EXPECT_TRUE(s.mediaType.formattype == GUID{});
  EXPECT_FALSE(s.mediaType.bFixedSizeSamples);
  EXPECT_FALSE(s.mediaType.bTemporalCompression);
  EXPECT_EQ(s.mediaType.format, block) << "the whole block travels as the format";
  EXPECT_EQ(s.bitrate, 10000000u);
  EXPECT_EQ(s.bufferWindow, 5000u);
  EXPECT_FALSE(s.reliable);
  // This is the packet size from which kOnePacketPayload is worked out; if the profile's size
  // changes, that constant must follow.
  EXPECT_EQ(reader.File().maxPacketSize, 1400u);
  ASSERT_NE(reader.FindAttribute(u"Title"), nullptr);
  EXPECT_EQ(reader.FindAttribute(u"Title")->Text(), u"Blue room");
}

// Configure never calls SetStreamType, so the types found in the file are the ones the writer
// starts with.
TEST_F(RecordFileWriterTest, DefaultStreamTypesAreTheRecordStreamsOwn) {
  Configure("default.asf");
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path));
  EXPECT_TRUE(reader.Streams()[0].mediaType.majortype == GUID_RecordStreamType);
  EXPECT_TRUE(reader.Streams()[0].mediaType.subtype == GUID_RecordStreamSubtype);
}

// Title is already set from the room name when the loop begins, so index 0 also tests replacing a
// value.
TEST_F(RecordFileWriterTest, EveryAttributeReachesTheFile) {
  Configure("attributes.asf");
  for (int i = 0; i < kAttributeCount; ++i) {
    std::u16string v = u"value " + std::u16string(1, char16_t(u'0' + i));
    ASSERT_EQ(m_writer->SetAttribute(i, v.c_str()), S_OK) << i;
  }
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path));
  // The order is the contract of SetAttribute: a name's place in this table is the index that
  // callers pass, from 0 for Title to 8 for WM/Year.
  const char16_t* names[] = {u"Title",       u"Copyright",    u"CopyrightURL",      u"Description", u"Author",
                             u"WM/Provider", u"WM/Publisher", u"WM/ProtectionType", u"WM/Year"};
  for (int i = 0; i < kAttributeCount; ++i) {
    const auto* a = reader.FindAttribute(names[i]);
    ASSERT_NE(a, nullptr) << i;
    EXPECT_EQ(a->type, WMT_TYPE_STRING);
    EXPECT_EQ(a->Text(), u"value " + std::u16string(1, char16_t(u'0' + i))) << "index 0 replaces the room name";
    // "value 0" has 7 characters; with the terminator that is 8 * 2 = 16 bytes.
    EXPECT_EQ(a->value.size(), 16u) << "terminator included";
  }
}

TEST_F(RecordFileWriterTest, AttributeWithoutHeaderInfoReturnsTheQueryResult) {
  Configure("noheader.asf");
  // Set after Configure, because SetStreamFormat queries the same interface for the title and
  // would use up the single hit.
  winlayer::control::SetFault("IWMWriter::QueryInterface(IWMHeaderInfo)", 1, 1);
  EXPECT_EQ(m_writer->SetAttribute(4, u"Nobody"), E_NOINTERFACE);
  EXPECT_EQ(winlayer::control::FaultHits("IWMWriter::QueryInterface(IWMHeaderInfo)"), 1);
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path)) << reader.Error();
  // The attribute is missing, but the failed call did not keep the file from being written.
  EXPECT_EQ(reader.FindAttribute(u"Author"), nullptr);
  EXPECT_TRUE(Messages().empty());
}

// The length in bytes, terminator included, must fit 16 bits: (32766 + 1) * 2 = 65534 does, while
// one more character makes 65536, which wraps to 0.
TEST_F(RecordFileWriterTest, AttributeValuesUpTo32766CharactersFit) {
  Configure("long.asf");
  std::u16string longest(kMaxAttributeChars, u'x');
  std::u16string tooLong(kMaxAttributeChars + 1, u'y');
  EXPECT_EQ(m_writer->SetAttribute(3, tooLong.c_str()), E_INVALIDARG) << "its length would wrap 16 bits";
  ASSERT_EQ(m_writer->SetAttribute(3, longest.c_str()), S_OK);
  // Skipping the first character leaves exactly the greatest length allowed, so the refusal above
  // was about length alone.
  ASSERT_EQ(m_writer->SetAttribute(8, tooLong.c_str() + 1), S_OK);
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path)) << reader.Error();
  EXPECT_EQ(reader.FindAttribute(u"Description")->Text(), longest);
  EXPECT_EQ(reader.FindAttribute(u"WM/Year")->Text().size(), kMaxAttributeChars);
}

TEST_F(RecordFileWriterTest, RoomNameIsReadInsideTheFormatBlockOnly) {
  // Each block sits at the end of an exact-size allocation, so a read past it
  // is caught by the sanitizer builds; the bytes after it are never zero.
  struct Case {
    // Each block starts with its own length, and the name may use only what that length covers: 18
    // - 12 leaves three characters, 17 - 12 leaves two and a half, of which the half is dropped.
    const char* name;
    std::vector<uint8_t> block;
    std::u16string title;
  } cases[] = {
      {"empty name", FormatBlock(u""), u""},
      {"name with text after it", FormatBlock(u"Room 7", {1, 2, 3}), u"Room 7"},
      {"no terminator before the end", {18, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 0, 'b', 0, 'c', 0}, u"abc"},
      {"odd length cuts the last character", {17, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 0, 'b', 0, 'c'}, u"ab"},
      {"block shorter than 12 bytes", {8, 0, 0, 0, 1, 2, 3, 4}, u""},
      {"length word alone", {4, 0, 0, 0}, u""},
      {"block of exactly 12 bytes", {12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, u""},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* w = NewWriter();
    auto* exact = new BYTE[c.block.size()];
    std::memcpy(exact, c.block.data(), c.block.size());
    EXPECT_EQ(w->SetStreamFormat(exact), S_OK);
    // Freed before the file is written, so the writer must have taken its own copy of the block by
    // now.
    delete[] exact;
    std::string path = Path("room" + std::to_string(n++) + ".asf");
    ASSERT_EQ(w->SetOutputFileName(Wide(path).c_str()), S_OK);
    ASSERT_EQ(w->BeginWriting(), S_OK);
    ASSERT_EQ(w->EndWriting(), S_OK);
    w->Release();
    AsfReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    const auto* title = reader.FindAttribute(u"Title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->Text(), c.title);
    // An empty name still gives a Title attribute, holding the two bytes of its terminator.
    EXPECT_EQ(title->value.size(), (c.title.size() + 1) * 2);
    // The format keeps the block byte for byte, also where the name in it is cut off or absent.
    EXPECT_EQ(reader.Streams()[0].mediaType.format, c.block);
  }
  EXPECT_TRUE(Messages().empty());
}

// Unlike a failing step of the profile build, a name that is too long is returned as an error, and
// the writer stays usable for a block that fits.
TEST_F(RecordFileWriterTest, RoomNameTooLongForTheTitleIsRefused) {
  m_writer = NewWriter();
  auto block = FormatBlock(std::u16string(kMaxAttributeChars + 1, u'r'));
  EXPECT_EQ(m_writer->SetStreamFormat(block.data()), E_INVALIDARG);
  EXPECT_EQ(m_writer->BeginWriting(), NS_E_INVALID_REQUEST) << "no profile was applied";
  auto fits = FormatBlock(std::u16string(kMaxAttributeChars, u'r'));
  ASSERT_EQ(m_writer->SetStreamFormat(fits.data()), S_OK);
  m_path = Path("room.asf");
  ASSERT_EQ(m_writer->SetOutputFileName(Wide(m_path).c_str()), S_OK);
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path));
  EXPECT_EQ(reader.FindAttribute(u"Title")->Text().size(), kMaxAttributeChars);
}

// Fails one step of the profile build per case, then calls SetStreamFormat again with another
// room. Which room the file shows tells whether the first call had left a usable profile.
TEST_F(RecordFileWriterTest, FailingProfileStepsAreLoggedNotReturned) {
  struct Case {
    const char* fault;
    const char16_t* message;  // null: none
    bool applied;             // whether the profile reached the writer
    bool title;
  } cases[] = {
      {"WMCreateProfileManager", u"Create Profile Manager Failed.\n", false, false},
      {"IWMProfileManager::CreateEmptyProfile", u"Create Profile Failed.\n", false, false},
      {"IWMProfile::CreateNewStream", u"Create Stream Config Failed.\n", false, false},
      {"IWMStreamConfig::QueryInterface(IWMMediaProps)", u"Query MediaProps Interface Failed,hr = -2147467262.\n", false,
       false},
      // The build goes on after a failed AddStream: the empty profile is applied, with no input.
      {"IWMProfile::AddStream", u"Add Stream Failed.\n", false, false},
      {"IWMWriter::SetProfile", u"Set Profile Failed.\n", false, false},
      {"IWMWriter::QueryInterface(IWMHeaderInfo)", nullptr, true, false},
      {"IWMHeaderInfo::SetAttribute", u"Set RoomName Attribute Failed.\n", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Messages returns what has piled up in the log, so each case starts with an empty one.
    m_service.logger.entries.clear();
    auto* w = NewWriter();
    ASSERT_NE(w, nullptr);
    auto block = FormatBlock(u"Room");
    winlayer::control::SetFault(c.fault, 1, 1);
    EXPECT_EQ(w->SetStreamFormat(block.data()), S_OK) << "the input-count result";
    // One hit proves that the build got as far as the step under test.
    EXPECT_EQ(winlayer::control::FaultHits(c.fault), 1);
    // Cleared before the second call, which has to run without faults.
    winlayer::control::ClearFaults();
    auto messages = Messages();
    if (c.message) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], c.message);
    } else {
      EXPECT_TRUE(messages.empty());
    }
    // Without an applied profile the next call builds again; with one it only reconfigures input 0.
    auto second = FormatBlock(u"Second");
    EXPECT_EQ(w->SetStreamFormat(second.data()), S_OK);
    std::string path = Path("profile" + std::to_string(n++) + ".asf");
    ASSERT_EQ(w->SetOutputFileName(Wide(path).c_str()), S_OK);
    ASSERT_EQ(w->BeginWriting(), S_OK);
    ASSERT_EQ(w->EndWriting(), S_OK);
    w->Release();
    AsfReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    const auto* title = reader.FindAttribute(u"Title");
    if (c.applied) {
      // The first call lost its title to the fault, and the second did not set one because it
      // found an input and built nothing.
      EXPECT_EQ(title, nullptr);
      // Reconfiguring the input with the second block leaves the stream's format in the file as
      // the profile set it.
      EXPECT_EQ(reader.Streams()[0].mediaType.format, block);
    } else {
      ASSERT_NE(title, nullptr);
      EXPECT_EQ(title->Text(), u"Second");
      EXPECT_EQ(reader.Streams()[0].mediaType.format, second);
    }
  }
}

// Follows the failed AddStream case further: the steps after it still run, and the title they set
// stays on the writer when the next call replaces the profile.
TEST_F(RecordFileWriterTest, FailedAddStreamStillAppliesTheProfileAndTitle) {
  m_writer = NewWriter();
  auto block = FormatBlock(u"Room");
  winlayer::control::SetFault("IWMProfile::AddStream", 1, 1);
  // Seen, not refused: the packet-size step must still be reached.
  winlayer::control::SetFault("IWMProfile::QueryInterface(IWMPacketSize)", 1, 1);
  EXPECT_EQ(m_writer->SetStreamFormat(block.data()), S_OK);
  EXPECT_EQ(winlayer::control::FaultHits("IWMProfile::AddStream"), 1);
  EXPECT_EQ(winlayer::control::FaultHits("IWMProfile::QueryInterface(IWMPacketSize)"), 1);
  winlayer::control::ClearFaults();
  EXPECT_EQ(Messages(), std::vector<std::u16string>{u"Add Stream Failed.\n"});
  // The stream-less profile gave no input, so the next call builds again; its
  // own title fails, which leaves the one the first build set.
  auto second = FormatBlock(u"Second");
  winlayer::control::SetFault("IWMHeaderInfo::SetAttribute", 1, 1);
  EXPECT_EQ(m_writer->SetStreamFormat(second.data()), S_OK);
  winlayer::control::ClearFaults();
  EXPECT_EQ(Messages(),
            (std::vector<std::u16string>{u"Add Stream Failed.\n", u"Set RoomName Attribute Failed.\n"}));
  m_path = Path("addstream.asf");
  ASSERT_EQ(m_writer->SetOutputFileName(Wide(m_path).c_str()), S_OK);
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path)) << reader.Error();
  ASSERT_NE(reader.FindAttribute(u"Title"), nullptr);
  // The title comes from the first block and the format from the second, which only two builds on
  // the same writer can give.
  EXPECT_EQ(reader.FindAttribute(u"Title")->Text(), u"Room");
  EXPECT_EQ(reader.Streams()[0].mediaType.format, second);
}

// These interfaces only refine the profile. Without one of them the build goes on, logs nothing
// and still sets the title.
TEST_F(RecordFileWriterTest, OptionalInterfacesMissingDoNotStopTheBuild) {
  struct Case {
    const char* fault;
    // The packet size expected in the file: 1400 where the profile could still set it.
    DWORD packetSize;
  } cases[] = {
      {"IWMStreamConfig::QueryInterface(IWMStreamConfig2)", 1400},
      {"IWMStreamConfig::QueryInterface(IWMPropertyVault)", 1400},
      {"IWMProfile::QueryInterface(IWMPacketSize)", 3200},  // the writer's own packet size
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto* w = NewWriter();
    auto block = FormatBlock(u"Room");
    winlayer::control::SetFault(c.fault, 1, 1);
    EXPECT_EQ(w->SetStreamFormat(block.data()), S_OK);
    EXPECT_EQ(winlayer::control::FaultHits(c.fault), 1);
    winlayer::control::ClearFaults();
    std::string path = Path("optional" + std::to_string(n++) + ".asf");
    ASSERT_EQ(w->SetOutputFileName(Wide(path).c_str()), S_OK);
    ASSERT_EQ(w->BeginWriting(), S_OK);
    ASSERT_EQ(w->EndWriting(), S_OK);
    w->Release();
    AsfReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    EXPECT_EQ(reader.File().maxPacketSize, c.packetSize);
    EXPECT_EQ(reader.FindAttribute(u"Title")->Text(), u"Room");
  }
  EXPECT_TRUE(Messages().empty());
}

TEST_F(RecordFileWriterTest, FailedInputCountCountsAsNoInputsAndIsReturned) {
  Configure("count.asf");
  // A profile is applied; a failed count makes the next call build again, and its result is the count's.
  auto second = FormatBlock(u"Rebuilt");
  winlayer::control::SetFault("IWMWriter::GetInputCount", 1, 1);
  // The rebuild itself succeeds, as the file shows below; the error is only the count's result
  // passed on.
  EXPECT_EQ(m_writer->SetStreamFormat(second.data()), E_FAIL);
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path));
  // Both title and format are the new ones, so the profile that Configure applied was replaced,
  // not reconfigured.
  EXPECT_EQ(reader.FindAttribute(u"Title")->Text(), u"Rebuilt");
  EXPECT_EQ(reader.Streams()[0].mediaType.format, second);
}

// The type given to SetStreamType is not judged there but when SetStreamFormat builds the stream
// with it.
TEST_F(RecordFileWriterTest, MediaTypeTheWriterRefusesEndsTheBuild) {
  m_writer = NewWriter();
  // An audio stream needs a wave format, which a room block is not.
  const GUID audio = WMMEDIATYPE_Audio;
  ASSERT_EQ(m_writer->SetStreamType(&audio, &audio), S_OK);
  auto block = FormatBlock(u"Room");
  // The refusal appears in the log alone; a caller meets it when BeginWriting finds no profile.
  EXPECT_EQ(m_writer->SetStreamFormat(block.data()), S_OK);
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], u"Set Media Type Failed.\n");
  EXPECT_EQ(m_writer->BeginWriting(), NS_E_INVALID_REQUEST);
}

TEST_F(RecordFileWriterTest, LaterFormatCallsReconfigureInputZeroOnly) {
  Configure("later.asf");
  auto later = FormatBlock(u"Later");
  // Succeeds, yet neither the title nor the format in the file changes, as the checks at the end
  // show.
  EXPECT_EQ(m_writer->SetStreamFormat(later.data()), S_OK);
  winlayer::control::SetFault("IWMWriter::GetInputProps", 1, 1);
  EXPECT_EQ(m_writer->SetStreamFormat(later.data()), E_FAIL);
  // The fault before this one was used up, so this call gets past GetInputProps and fails at the
  // next step. Both errors are returned as well as logged, unlike those of the profile build.
  winlayer::control::SetFault("IWMInputMediaProps::SetMediaType", 1, 1);
  EXPECT_EQ(m_writer->SetStreamFormat(later.data()), E_FAIL);
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], u"GetInputProps Failed.\n");
  EXPECT_EQ(messages[1], u"SetMediaType Failed.\n");
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);
  AsfReader reader;
  ASSERT_TRUE(reader.Open(m_path));
  EXPECT_EQ(reader.FindAttribute(u"Title")->Text(), u"Room 1");
  EXPECT_EQ(reader.Streams()[0].mediaType.format, FormatBlock(u"Room 1"));
}

// Writers share one object without a lock of their own. Each record names its thread and sequence
// number, so the reader can tell lost, torn and reordered records apart.
TEST_F(RecordFileWriterTest, EightThreadsWriteWholeRecordsNoneLost) {
  Configure("threads.asf");
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  constexpr int kThreads = 8, kPerThread = 400;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives them thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Record: thread, sequence, then a body whose bytes depend on both; some span packets.
        size_t len = 8 + (i % 7 == 0 ? 3000 : size_t(i % 90));
        // Sequence numbers stay below 400, so t * 100000 + i is a different seed for each record.
        // The shortest body has 8 bytes, room for the two numbers copied over its start.
        std::vector<uint8_t> body = Pattern(len, uint32_t(t * 100000 + i));
        std::memcpy(body.data(), &t, 4);
        std::memcpy(body.data() + 4, &i, 4);
        HRESULT hr = (i % 2) ? m_writer->WriteSampleType5(QWORD(t) << 32 | QWORD(i), body.data(), DWORD(len))
                             : m_writer->WriteSampleType1(QWORD(t) << 32 | QWORD(i), DWORD(t), BYTE(i), body.data(),
                                                          DWORD(len));
        if (FAILED(hr)) ++failures;
      }
    });
  }
  // Joined before EndWriting, after which further samples would be refused.
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(m_writer->EndWriting(), S_OK);

  AsfReader reader;
  auto samples = ReadFile(reader);
  ASSERT_EQ(samples.size(), size_t(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& s : samples) {
    Record r = Decode(s.data);
    // Fatal, because the two copies below read eight bytes.
    ASSERT_GE(r.data.size(), 8u);
    int t, i;
    std::memcpy(&t, r.data.data(), 4);
    std::memcpy(&i, r.data.data() + 4, 4);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // The expected number is kept per thread, since the order between threads is left open.
    EXPECT_EQ(i, next[t]++) << "each thread's records arrive in its order";
    EXPECT_EQ(r.type, (i % 2) ? 5 : 1);
    std::vector<uint8_t> body = Pattern(r.data.size(), uint32_t(t * 100000 + i));
    // The first eight bytes are skipped: the thread and sequence numbers replaced the pattern
    // there.
    EXPECT_TRUE(std::equal(body.begin() + 8, body.end(), r.data.begin() + 8)) << "thread " << t << " record " << i;
    EXPECT_EQ(s.time, QWORD(t) << 32 | QWORD(i));
  }
  // Together with the order check, a final count of 400 per thread means no gap and no duplicate.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// Releasing the last reference must write out what is still pending, even though the file was
// never ended.
TEST_F(RecordFileWriterTest, ReleasedWithoutEndWritingKeepsEveryRecord) {
  Configure("released.asf");
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  for (int i = 0; i < 77; ++i) {
    // Lengths run from 0 to 76 * 31 = 2356 bytes, from an empty record to ones longer than a
    // packet holds.
    auto d = Pattern(size_t(i) * 31, i);
    ASSERT_EQ(m_writer->WriteSampleType3(QWORD(i) * 1000, d.data() ? d.data() : reinterpret_cast<const BYTE*>(""),
                                         DWORD(d.size())),
              S_OK);
  }
  m_writer->Release();
  m_writer = nullptr;
  AsfReader reader;
  auto samples = ReadFile(reader);
  EXPECT_FALSE(reader.File().Complete()) << "the header says the file was not ended";
  ASSERT_EQ(samples.size(), 77u);
  for (int i = 0; i < 77; ++i) EXPECT_EQ(Decode(samples[i].data).data, Pattern(size_t(i) * 31, i));
}

TEST_F(RecordFileWriterTest, FullDiskIsReportedAndEarlierRecordsStayReadable) {
  Configure("full.asf");
  ASSERT_EQ(m_writer->BeginWriting(), S_OK);
  // With the type byte, 1360 bytes of data make a record of 1361.
  auto d = Pattern(kOnePacketPayload - 1, 3);  // one record fills one packet
  // Set after BeginWriting, so the header is already written. Three more writes succeed, then each
  // one fails: with one packet per record, three records reach the file.
  winlayer::control::SetFault("WriteFile", 112, -1, 3);
  HRESULT hr = S_OK;
  int i = 0;
  // Stops at the first failure; the limit of 10 only keeps the loop finite if none comes.
  for (; i < 10 && SUCCEEDED(hr); ++i) hr = m_writer->WriteSampleType3(QWORD(i), d.data(), DWORD(d.size()));
  EXPECT_EQ(hr, NS_E_FILE_WRITE);
  // The failure stays with the writer: later samples, and EndWriting too, return the same error.
  EXPECT_EQ(m_writer->WriteSampleType4(0, 1, 2, 3, u"after"), NS_E_FILE_WRITE);
  EXPECT_EQ(m_writer->EndWriting(), NS_E_FILE_WRITE);
  winlayer::control::ClearFaults();
  AsfReader reader;
  auto samples = ReadFile(reader);
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& s : samples) EXPECT_EQ(Decode(s.data).data, d);
}

}  // namespace
