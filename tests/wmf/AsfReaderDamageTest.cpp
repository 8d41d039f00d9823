// The reader on cut and damaged files: it stops with an error and never reads
// past what it has (the sanitizer builds check the latter).
#include "WmfTestSupport.h"

using namespace wmftest;
using winlayer::AsfReader;
using winlayer::AsfSample;

namespace {

// Writes one small ASF file and then gives the reader damaged forms of it: cut at every length,
// with one bit flipped in each byte in turn, and with chosen fields overwritten. The file's bytes
// and the written samples are made once for the suite and kept in static members that the tests
// only read; damage goes into copies. Samples from a cut file must be an exact prefix of those
// written, while for flipped bits it is enough that reading ends.
class AsfReaderDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TempDir dir;
    const std::string path = dir.File("seed.asf");
    Ptr<IWMWriter> writer;
    // Small packets, so that a small file still has many packets and fragmented samples.
    OpenWriter({BinaryStream({0x20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 'R', 0, 0, 0})}, path, writer, 300);
    Ptr<IWMHeaderInfo> info;
    ASSERT_EQ(Query(writer.get(), IID_IWMHeaderInfo, info), S_OK);
    // The length is in bytes and includes the terminator: four UTF-16 characters and a zero make 5
    // * 2 = 10.
    info->SetAttribute(0, u"Title", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(u"room"), 10);
    info->SetAttribute(0, u"WM/Year", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(u"2026"), 10);
    ASSERT_EQ(writer->BeginWriting(), S_OK);
    for (int i = 0; i < 12; ++i) {
      // Sizes run from 1 to 661 bytes in steps of 60, so the larger samples cannot fit in one
      // 300-byte packet. Times are in 100 ns units, which puts the samples 1 ms apart.
      s_samples.push_back(Pattern(size_t(i) * 60 + 1, i));
      ASSERT_EQ(WriteBytes(writer.get(), 0, i * 10000ull, s_samples.back()), S_OK);
    }
    ASSERT_EQ(writer->EndWriting(), S_OK);
    // Read after EndWriting, when the file is complete, and kept in memory so that no test depends
    // on the temporary directory.
    s_file = FileBytes(path);
  }
  static std::vector<uint8_t> s_file;
  static std::vector<std::vector<uint8_t>> s_samples;

  // Reads everything; samples that come back must be the written ones, in order.
  static size_t ExpectPrefix(AsfReader& reader) {
    size_t count = 0;
    AsfSample s;
    while (reader.NextSample(s)) {
      EXPECT_LT(count, s_samples.size());
      // EXPECT does not stop the loop, so this break keeps a surplus sample from indexing past the
      // written ones.
      if (count >= s_samples.size()) break;
      EXPECT_EQ(s.data, s_samples[count]) << "sample " << count;
      ++count;
    }
    return count;
  }
};
std::vector<uint8_t> AsfReaderDamage::s_file;
std::vector<std::vector<uint8_t>> AsfReaderDamage::s_samples;

TEST_F(AsfReaderDamage, EveryCutGivesTheWholeSamplesBeforeIt) {
  ASSERT_FALSE(s_file.empty());
  AsfReader whole;
  ASSERT_TRUE(whole.OpenMemory(s_file.data(), s_file.size()));
  // The packets fill the end of the file, so whatever precedes them is header: 20 packets of 300
  // bytes would put the start 6000 bytes before the end.
  const uint64_t dataStart = s_file.size() - whole.File().packetCount * whole.File().maxPacketSize;
  size_t last = 0;
  for (size_t cut = 0; cut < s_file.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    AsfReader reader;
    const bool opened = reader.OpenMemory(s_file.data(), cut);
    // A cut exactly at dataStart still opens, with a full header and no packets; one byte less
    // must be refused.
    EXPECT_EQ(opened, cut >= dataStart);
    if (!opened) {
      EXPECT_NE(reader.Error(), "");
      continue;
    }
    size_t count = ExpectPrefix(reader);
    EXPECT_GE(count, last) << "a longer file never gives fewer samples";
    // The loop stops one byte short of the full file, and even that cut must cost at least one
    // sample.
    EXPECT_LT(count, s_samples.size());
    last = count;
    EXPECT_TRUE(reader.Truncated());
    EXPECT_NE(reader.Error(), "") << "a complete file cut short is an error";
  }
  AsfSample s;
  size_t all = 0;
  while (whole.NextSample(s)) ++all;
  // The uncut file gives all the samples, so the losses above are due to the cuts.
  EXPECT_EQ(all, s_samples.size());
}

TEST_F(AsfReaderDamage, BitFlipsNeverCrashTheReader) {
  // One bit of every byte, a different bit from byte to byte.
  std::vector<uint8_t> bytes = s_file;
  for (size_t pos = 0; pos < s_file.size(); ++pos) {
    // As 5 and 8 share no factor, the bit number runs 0, 5, 2, 7, 4, 1, 6, 3 and then repeats,
    // reaching every bit within eight bytes.
    const uint8_t mask = uint8_t(1u << (pos * 5 % 8));
    bytes[pos] ^= mask;
    AsfReader reader;
    if (reader.OpenMemory(bytes.data(), bytes.size())) {
      AsfSample s;
      // Twelve samples were written, so a count of 1000 means the reader goes round in circles;
      // the test then fails instead of hanging.
      size_t n = 0;
      while (reader.NextSample(s)) ASSERT_LT(++n, 1000u);
    }
    // A second XOR with the same mask restores the byte, so each round has exactly one flipped bit
    // without copying the file again.
    bytes[pos] ^= mask;
  }
}

// One row of the table: the bytes written over the file at `where`, and a part of the message that
// the reader must then give.
struct Damage {
  const char* name;
  // Offset of the byte to overwrite, found from the file itself.
  size_t (*where)(const std::vector<uint8_t>&);
  std::vector<uint8_t> bytes;
  const char* error;
};

// A miss gives the file's size, so that any offset from it lands past the file.
size_t Find(const std::vector<uint8_t>& f, const std::vector<uint8_t>& needle) {
  auto it = std::search(f.begin(), f.end(), needle.begin(), needle.end());
  if (it == f.end()) ADD_FAILURE() << "object not found in the seed file";
  return size_t(it - f.begin());
}

TEST_F(AsfReaderDamage, DamagedFieldsAreNamedInTheError) {
  // An ASF object starts with a 16-byte GUID followed by its size, so adding 16 to a found object
  // reaches the size field. Numbers are little-endian: FF FF FF 7F reads as 0x7FFFFFFF. The last
  // row counts back from the end, where the final 300-byte packet begins.
  const Damage cases[] = {
      {"header size past the file", [](const std::vector<uint8_t>&) { return size_t(16); }, {0xFF, 0xFF, 0xFF, 0x7F},
       "header object size"},
      {"stream properties size past the header",
       [](const std::vector<uint8_t>& f) { return Find(f, {0x91, 0x07, 0xDC, 0xB7}) + 16; }, {0xFF, 0xFF},
       "size that does not fit"},
      {"format block longer than its object",
       [](const std::vector<uint8_t>& f) { return Find(f, {0xE2, 0x65, 0xFB, 0x3A}) + 16 + 16 + 8 + 4 + 4 + 2 + 4 + 60; },
       {0xFF, 0x00, 0x00, 0x00}, "overruns"},
      {"packet count beyond the file",
       [](const std::vector<uint8_t>& f) { return Find(f, {0x36, 0x26, 0xB2, 0x75}) + 40; }, {0xFF},
       "packets short"},
      {"payload count of the first packet",
       [](const std::vector<uint8_t>& f) { return Find(f, {0x36, 0x26, 0xB2, 0x75}) + 50 + 13; }, {0xBF},
       "packet at"},
      {"padding length short of the last packet's padding",
       [](const std::vector<uint8_t>& f) { return f.size() - 300 + 5; }, {0x00, 0x00}, "the padding length puts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = s_file;
    size_t at = c.where(bytes);
    // Also catches an object that was not found, whose offset would make the copy below write past
    // the buffer.
    ASSERT_LE(at + c.bytes.size(), bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + std::ptrdiff_t(at));
    AsfReader reader;
    // Some damage is refused at open and some only shows in a packet, so the samples are read to
    // the end before the message is checked.
    if (reader.OpenMemory(bytes.data(), bytes.size())) {
      AsfSample s;
      while (reader.NextSample(s)) {
      }
    }
    EXPECT_NE(reader.Error().find(c.error), std::string::npos) << reader.Error();
  }
}

// A payload of the writer's layout: where its fragment offset and length sit.
struct Fragment {
  size_t at;  // the payload's first byte in the file
  uint32_t offset, length, objectSize;
};

// The fragments of the seed file, in file order, read from the writer's fixed
// layout: a 14-byte packet header whose last byte counts the payloads, and
// 25-byte payload headers (stream, object, offset, 16 bytes of replicated data
// with the object's size first, a word length).
std::vector<Fragment> Fragments(const std::vector<uint8_t>& f, uint64_t dataStart, uint32_t packetSize) {
  constexpr size_t kPacketHeader = 14, kPayloadHeader = 25;
  auto u32 = [&](size_t i) { return uint32_t(f[i]) | uint32_t(f[i + 1]) << 8 | uint32_t(f[i + 2]) << 16 | uint32_t(f[i + 3]) << 24; };
  std::vector<Fragment> out;
  for (size_t packet = dataStart; packet + packetSize <= f.size(); packet += packetSize) {
    size_t at = packet + kPacketHeader;
    for (unsigned n = f[packet + 13] & 0x3F; n > 0; --n) {
      const uint32_t length = uint32_t(f[at + 23]) | uint32_t(f[at + 24]) << 8;
      out.push_back({at, u32(at + 2), length, u32(at + 7)});
      at += kPayloadHeader + length;
    }
  }
  return out;
}

TEST_F(AsfReaderDamage, FragmentsOutOfSequenceAreRefused) {
  AsfReader whole;
  ASSERT_TRUE(whole.OpenMemory(s_file.data(), s_file.size()));
  const uint32_t P = whole.File().maxPacketSize;
  const uint64_t dataStart = s_file.size() - whole.File().packetCount * P;
  const std::vector<Fragment> frags = Fragments(s_file, dataStart, P);
  // The fixture's samples must really be split, three ways for some.
  const auto middle = std::find_if(frags.begin(), frags.end(), [](const Fragment& g) {
    return g.offset > 0 && g.offset + g.length < g.objectSize;
  });
  ASSERT_NE(middle, frags.end()) << "no sample spans three packets";
  const auto last = std::find_if(frags.begin(), frags.end(), [](const Fragment& g) {
    return g.offset > 0 && g.offset + g.length == g.objectSize;
  });
  ASSERT_NE(last, frags.end());
  struct Case {
    const char* name;
    const Fragment& frag;
    uint32_t offset;  // written in place of the fragment's own
  };
  const Case cases[] = {
      {"a later fragment that repeats the start", *middle, 0},
      {"a fragment that steps back one byte", *middle, middle->offset - 1},
      {"a fragment that leaps one byte", *middle, middle->offset + 1},
      {"the last fragment repeating bytes before it", *last, last->offset - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = s_file;
    for (int k = 0; k < 4; ++k) bytes[c.frag.at + 2 + k] = uint8_t(c.offset >> (8 * k));
    AsfReader reader;
    ASSERT_TRUE(reader.OpenMemory(bytes.data(), bytes.size()));
    const size_t count = ExpectPrefix(reader);
    EXPECT_LT(count, s_samples.size()) << "the damaged sample and those after it are not returned";
    EXPECT_NE(reader.Error().find("out of sequence (offset " + std::to_string(c.offset) + ")"), std::string::npos)
        << reader.Error();
  }
  // The untouched file reads whole, so the cases fail only by their damage.
  EXPECT_EQ(ExpectPrefix(whole), s_samples.size());
  EXPECT_EQ(whole.Error(), "");
}

TEST_F(AsfReaderDamage, OtherInputIsRefusedAtOpen) {
  // One reader takes all the attempts, so a failed open must leave it fit for the next.
  AsfReader reader;
  EXPECT_FALSE(reader.Open("/nonexistent/file.asf"));
  EXPECT_NE(reader.Error().find("cannot open"), std::string::npos);
  EXPECT_FALSE(reader.Open("/tmp"));
  EXPECT_FALSE(reader.OpenMemory(nullptr, 0));
  const uint8_t text[] = "this is not an ASF file at all, just some text";
  EXPECT_FALSE(reader.OpenMemory(text, sizeof text));
  EXPECT_NE(reader.Error().find("not an ASF file"), std::string::npos);
  AsfSample s;
  // After a failed open there is nothing to read, and asking for a sample must simply return
  // false.
  EXPECT_FALSE(reader.NextSample(s));
}

}  // namespace
