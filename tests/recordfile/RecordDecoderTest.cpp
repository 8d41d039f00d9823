// The record decoder against hand-laid bytes: each type's layout, and the
// samples that are no record.
#include <gtest/gtest.h>

#include <vector>

#include "WRecordFile/RecordDecoder.h"

using namespace wrecordfile;

namespace {

// The samples are laid out by hand, so the test fixes the byte format itself, apart from the
// writer that produces it.
TEST(RecordDecoder, ReadsEachTypesLayout) {
  // Type byte, a little-endian 32-bit value, a flag byte, then the data: 78 56 34 12 reads as
  // 0x12345678, the flag sits at offset 5 and the data starts at 6.
  const std::vector<BYTE> valueFlag = {2, 0x78, 0x56, 0x34, 0x12, 0x9A, 'a', 'b'};
  DecodedRecord r;
  ASSERT_TRUE(DecodeRecord(valueFlag.data(), valueFlag.size(), &r));
  EXPECT_EQ(r.type, 2);
  EXPECT_EQ(r.value, 0x12345678u);
  EXPECT_EQ(r.flag, 0x9A);
  EXPECT_EQ(std::vector<BYTE>(r.pData, r.pData + r.cbData), (std::vector<BYTE>{'a', 'b'}));

  const std::vector<BYTE> data = {6, 1, 2, 3};
  ASSERT_TRUE(DecodeRecord(data.data(), data.size(), &r));
  EXPECT_EQ(r.type, 6);
  EXPECT_EQ(std::vector<BYTE>(r.pData, r.pData + r.cbData), (std::vector<BYTE>{1, 2, 3}));

  const std::vector<BYTE> empty = {3};
  ASSERT_TRUE(DecodeRecord(empty.data(), empty.size(), &r));
  EXPECT_EQ(r.cbData, 0u);

  // Three little-endian words at offsets 1, 5 and 9, then UTF-16LE text from 13 with its
  // terminator: 2D 4E is U+4E2D, and 19 bytes is 15 + 2 * 2.
  const std::vector<BYTE> text = {4, 1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'h', 0, 0x2D, 0x4E, 0, 0};
  ASSERT_TRUE(DecodeRecord(text.data(), text.size(), &r));
  EXPECT_EQ(r.values[0], 1u);
  EXPECT_EQ(r.values[1], 2u);
  EXPECT_EQ(r.values[2], 0xFFFFFFFFu);
  EXPECT_EQ(r.text, u"h\u4e2d");
}

TEST(RecordDecoder, RefusesWhatIsNoRecord) {
  const std::vector<BYTE> cases[] = {
      {},
      {0, 1, 2},
      {7, 1, 2},
      {1, 0, 0, 0, 0},                                   // type 1 without its flag
      {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},        // no room for a terminator
      {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0},   // no terminator
      {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 0},  // odd length
      {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 0, 0},  // a 0 inside the text
  };
  for (const auto& c : cases) {
    DecodedRecord r;
    // 99 is no record type, so a decoder that wrote to its output before refusing the sample would
    // show.
    r.type = 99;
    EXPECT_FALSE(DecodeRecord(c.data(), c.size(), &r)) << c.size() << " bytes";
    EXPECT_EQ(r.type, 99) << "a refused sample leaves the record alone";
  }
}

TEST(RecordDecoder, RoomNameStopsAtItsTerminatorOrTheBlocksEnd) {
  // With nothing after the offset where the name starts, the name is empty.
  std::vector<BYTE> block(kFormatBlockRoomNameOffset, 0);
  EXPECT_EQ(FormatBlockRoomName(block.data(), block.size()), u"");
  for (BYTE b : {BYTE('R'), BYTE(0), BYTE('m'), BYTE(0)}) block.push_back(b);
  EXPECT_EQ(FormatBlockRoomName(block.data(), block.size()), u"Rm");
  block.push_back('x');  // half a character
  EXPECT_EQ(FormatBlockRoomName(block.data(), block.size()), u"Rm");
  // The first 0 completes the 'x', the next two are the terminator, and the 'z' behind it must not
  // be read.
  for (BYTE b : {BYTE(0), BYTE(0), BYTE(0), BYTE('z'), BYTE(0)}) block.push_back(b);
  EXPECT_EQ(FormatBlockRoomName(block.data(), block.size()), u"Rmx");
  EXPECT_EQ(FormatBlockRoomName(block.data(), 3), u"") << "a block too short to hold a name";
}

}  // namespace
