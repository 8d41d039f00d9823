/*
 * Checks region arithmetic: rectangles become regions, CombineRgn merges them, and the result is
 * read back through GetRegionData and compared rectangle by rectangle. Rects does the reading and
 * checks the header as it goes, so the tests can work on a plain vector. Right and bottom edges
 * are exclusive, so rectangles that share an edge touch without overlapping. These tests run
 * without the desktop fixture, so they delete their regions by hand and the one that sets a fault
 * clears it itself.
 */
#include <climits>

#include "GdiFixture.h"

namespace gditest {
namespace {

// Reads a region in two calls: the first, with no buffer, returns the size needed, and the second
// fills a buffer of that size. An empty region has a header and no rectangles, and gives an empty
// vector.
std::vector<RECT> Rects(HRGN rgn) {
  DWORD size = GetRegionData(rgn, 0, nullptr);
  EXPECT_GE(size, sizeof(RGNDATAHEADER));
  std::vector<uint8_t> buf(size);
  RGNDATA* d = reinterpret_cast<RGNDATA*>(buf.data());
  EXPECT_EQ(GetRegionData(rgn, size, d), size);
  EXPECT_EQ(d->rdh.dwSize, sizeof(RGNDATAHEADER));
  EXPECT_EQ(d->rdh.iType, static_cast<DWORD>(RDH_RECTANGLES));
  // nRgnSize counts the rectangles alone, without the header: three of 16 bytes each give 48.
  EXPECT_EQ(d->rdh.nRgnSize, d->rdh.nCount * sizeof(RECT));
  EXPECT_EQ(size, sizeof(RGNDATAHEADER) + d->rdh.nCount * sizeof(RECT));
  std::vector<RECT> out(d->rdh.nCount);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), d->Buffer, out.size() * sizeof(RECT));
  return out;
}

// Lookup from inside GoogleTest's templates does not find an operator in this namespace, so the
// tests compare here and pass the result to EXPECT_TRUE.
bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// mode is the operation given to CombineRgn and kind the region type it must return; expected is
// in the order the region lists its rectangles.
struct Case {
  const char* name;
  RECT a, b;
  int mode;
  int kind;
  std::vector<RECT> expected;
};

// Each change in the horizontal spans starts a new band. In the first case the edges 0, 5, 10 and
// 15 give three bands, and the middle one runs from 0 to 15 because both squares cover it. A hole
// splits its band into two pieces, while stacked bands with equal spans join into one.
TEST(RegionTest, CombineGivesBandedRectanglesTopToBottomLeftToRight) {
  const Case cases[] = {
      {"or overlapping", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_OR, COMPLEXREGION,
       {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
      {"diff hole", {0, 0, 10, 10}, {3, 3, 6, 6}, RGN_DIFF, COMPLEXREGION,
       {{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}}},
      {"diff edge strip", {0, 0, 20, 10}, {0, 0, 16, 10}, RGN_DIFF, SIMPLEREGION, {{16, 0, 20, 10}}},
      {"and overlap", {0, 0, 10, 10}, {5, 5, 15, 15}, RGN_AND, SIMPLEREGION, {{5, 5, 10, 10}}},
      {"and disjoint", {0, 0, 10, 10}, {20, 20, 30, 30}, RGN_AND, NULLREGION, {}},
      {"or stacked equal widths merge", {0, 0, 10, 10}, {0, 10, 10, 20}, RGN_OR, SIMPLEREGION, {{0, 0, 10, 20}}},
      {"or side by side", {0, 0, 10, 10}, {20, 0, 30, 10}, RGN_OR, COMPLEXREGION, {{0, 0, 10, 10}, {20, 0, 30, 10}}},
      {"diff everything", {0, 0, 10, 10}, {-5, -5, 20, 20}, RGN_DIFF, NULLREGION, {}},
      {"xor cross", {0, 0, 10, 10}, {5, 0, 15, 10}, RGN_XOR, COMPLEXREGION, {{0, 0, 5, 10}, {10, 0, 15, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HRGN a = CreateRectRgnIndirect(&c.a);
    HRGN b = CreateRectRgnIndirect(&c.b);
    // The destination must exist beforehand; CombineRgn replaces its contents.
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.kind);
    std::vector<RECT> got = Rects(out);
    // Stops here on a wrong count, so the loop cannot index past the end of expected.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.expected[i]) << "rect " << i;
    DeleteObject(a);
    DeleteObject(b);
    DeleteObject(out);
  }
}

TEST(RegionTest, DestinationMayBeASource) {
  HRGN a = CreateRectRgn(0, 0, 10, 10);
  HRGN b = CreateRectRgn(5, 0, 20, 10);
  // The result overwrites a source, so the inputs must be used before they are replaced. 0 to 10
  // and 5 to 20 have the same height and join into 0 to 20.
  EXPECT_EQ(CombineRgn(a, a, b, RGN_OR), SIMPLEREGION);
  std::vector<RECT> got = Rects(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == (RECT{0, 0, 20, 10}));
  // a now spans 0 to 20, so taking away b, 5 to 20, leaves 0 to 5; this step depends on the one
  // before.
  EXPECT_EQ(CombineRgn(b, a, b, RGN_DIFF), SIMPLEREGION);
  got = Rects(b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == (RECT{0, 0, 5, 10}));
  DeleteObject(a);
  DeleteObject(b);
}

TEST(RegionTest, RegionDataBoundsAndShortBuffer) {
  HRGN a = CreateRectRgn(0, 0, 10, 10);
  HRGN b = CreateRectRgn(20, 5, 30, 25);
  CombineRgn(a, a, b, RGN_OR);
  DWORD size = GetRegionData(a, 0, nullptr);
  std::vector<uint8_t> buf(size, 0xCC);
  RGNDATA* d = reinterpret_cast<RGNDATA*>(buf.data());
  SetLastError(0);
  // One byte too few must fail outright, with no partial copy.
  EXPECT_EQ(GetRegionData(a, size - 1, d), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(buf[0], 0xCC) << "a short buffer is left untouched";
  ASSERT_EQ(GetRegionData(a, size, d), size);
  EXPECT_TRUE(d->rdh.rcBound == (RECT{0, 0, 30, 25}));
  RECT box;
  EXPECT_EQ(GetRgnBox(a, &box), COMPLEXREGION);
  EXPECT_TRUE(box == (RECT{0, 0, 30, 25}));
  DeleteObject(a);
  DeleteObject(b);
}

TEST(RegionTest, RectanglesAreNormalisedAndHugeOnesDoNotOverflow) {
  // The corners are given in the wrong order and must be sorted on each axis.
  HRGN swapped = CreateRectRgn(10, 20, 0, 5);
  std::vector<RECT> got = Rects(swapped);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == (RECT{0, 5, 10, 20}));

  HRGN empty = CreateRectRgn(5, 5, 5, 50);
  EXPECT_TRUE(Rects(empty).empty());
  // Starts as ones so that the zeros expected below prove the call wrote the box.
  RECT box{1, 1, 1, 1};
  EXPECT_EQ(GetRgnBox(empty, &box), NULLREGION);
  EXPECT_TRUE(box == (RECT{0, 0, 0, 0}));

  // The width of this rectangle is 2^32 - 1, too large for an int, so the result is right only if
  // edges are compared and widths are not computed in int.
  HRGN huge = CreateRectRgn(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
  ASSERT_NE(huge, nullptr);
  HRGN screen = CreateRectRgn(0, 0, 64, 32);
  EXPECT_EQ(CombineRgn(huge, huge, screen, RGN_AND), SIMPLEREGION);
  got = Rects(huge);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == (RECT{0, 0, 64, 32}));
  for (HRGN r : {swapped, empty, huge, screen}) DeleteObject(r);
}

TEST(RegionTest, BadHandlesAndModesFail) {
  HRGN a = CreateRectRgn(0, 0, 10, 10);
  HRGN bogus = reinterpret_cast<HRGN>(static_cast<uintptr_t>(0x5555));
  SetLastError(0);
  EXPECT_EQ(CombineRgn(a, a, bogus, RGN_OR), ERROR);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(CombineRgn(a, a, a, 99), ERROR);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetRegionData(bogus, 0, nullptr), 0u);
  // RGN_COPY ignores the second source.
  HRGN c = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(CombineRgn(c, a, nullptr, RGN_COPY), SIMPLEREGION);
  EXPECT_TRUE(EqualRgn(a, c));
  EXPECT_TRUE(DeleteObject(a));
  EXPECT_FALSE(DeleteObject(a)) << "a deleted region is a dead handle";
  DeleteObject(c);
}

TEST(RegionTest, CreateRectRgnFaultReturnsNull) {
  winlayer::control::SetFault("CreateRectRgn", ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(0);
  EXPECT_EQ(CreateRectRgn(0, 0, 1, 1), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  // No clearing comes between the two calls, so this shows that a fault is spent by the call it
  // fails.
  HRGN r = CreateRectRgn(0, 0, 1, 1);
  EXPECT_NE(r, nullptr);
  DeleteObject(r);
  winlayer::control::ClearFaults();
}

}  // namespace
}  // namespace gditest
