/*
 * Checks which pixels of a captured frame are painted over as masked, and which lines count as
 * changed once masks are in place. `FillMaskRect` is first tried on hand-made buffers, and its
 * pictures then serve as the reference for `MaskedLines` in a randomised comparison. The
 * `MaskedCapture` tests run whole captures on the virtual desktop, advancing the clock tick by
 * tick and looking at the last frame delivered. Rectangles count rows from the top while frames
 * are stored bottom-up, so row y is line height - 1 - y throughout.
 */
#include <algorithm>
#include <climits>
#include <random>
#include <string>

#include "CaptureFixture.h"

namespace capturetest {
namespace {

// The image size has no row padding, so callers must pick widths whose rows are a multiple of four
// bytes. A width of 8 at 24 bits gives 24, and 24 pixels give 72.
BITMAPINFOHEADER Format(int w, int h, int bits) {
  BITMAPINFOHEADER f{};
  f.biSize = sizeof(f);
  f.biWidth = w;
  f.biHeight = h;
  f.biPlanes = 1;
  f.biBitCount = static_cast<WORD>(bits);
  f.biSizeImage = static_cast<DWORD>(w * h * bits / 8);
  return f;
}

// The pixel bytes are listed in memory order, blue first at 24 and 32 bits. At 32 bits the fourth
// byte is written as zero, not left as it was.
TEST(FillMaskRectTest, PaintsTheMaskColourAtEachDepthIntoTheBottomUpFrame) {
  struct Case {
    int bits;
    std::vector<uint8_t> pixel;
  };
  const Case cases[] = {
      {24, {0xA5, 0x6E, 0x3A}}, {32, {0xA5, 0x6E, 0x3A, 0x00}}, {8, {0x33}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const int w = 8, h = 4, bpp = c.bits / 8;
    BITMAPINFOHEADER f = Format(w, h, c.bits);
    // The 16 extra bytes are no part of the frame. They keep their 0xEE unless the painting runs
    // past the end.
    std::vector<uint8_t> frame(f.biSizeImage + 16, 0xEE);
    // Frame rows 1..2 (top-down), columns 2..4.
    CScrSource::FillMaskRect(frame.data(), RECT{2, 1, 5, 3}, &f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = frame.data() + (h - 1 - y) * w * bpp + x * bpp;
        // Right and bottom are exclusive: RECT{2, 1, 5, 3} covers columns 2, 3, 4 and rows 1, 2.
        // Its top left pixel at 24 bits is at byte (4 - 1 - 1) * 24 + 2 * 3 = 54.
        bool in = x >= 2 && x < 5 && y >= 1 && y < 3;
        for (int k = 0; k < bpp; ++k) EXPECT_EQ(p[k], in ? c.pixel[k] : 0xEE) << x << "," << y;
      }
    for (size_t k = f.biSizeImage; k < frame.size(); ++k) EXPECT_EQ(frame[k], 0xEE) << "past the frame";
  }
}

TEST(FillMaskRectTest, AHeaderWithAShortImageSizeBoundsThePainting) {
  // The image size ends three bytes into the third of four rows: rows that
  // don't fit whole stay as they are, other depths zero up to the last byte.
  struct Case {
    int bits;
    std::vector<uint8_t> pixel;
    bool wholeRows;
  };
  const Case cases[] = {{8, {0x33}, true}, {24, {0xA5, 0x6E, 0x3A}, true}, {32, {0xA5, 0x6E, 0x3A, 0x00}, true},
                        {16, {0x00, 0x00}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const int w = 8, h = 4, bpp = c.bits / 8;
    const size_t row = size_t(w * bpp);
    BITMAPINFOHEADER f = Format(w, h, c.bits);
    f.biSizeImage = DWORD(2 * row + 3);
    // Allocated for all four rows although the header admits fewer, so writing past the stated
    // size shows up as changed bytes and stays inside the buffer.
    std::vector<uint8_t> frame(row * h, 0xEE);
    CScrSource::FillMaskRect(frame.data(), RECT{0, 0, w, h}, &f);
    // At 24 bits a row is 24 bytes and the size 51, so painting ends at 48. At 16 bits a row is 16
    // and the size 35, and zeroing goes on to byte 35, in the middle of a row.
    const size_t end = c.wholeRows ? 2 * row : f.biSizeImage;
    for (size_t k = 0; k < frame.size(); ++k) EXPECT_EQ(frame[k], k < end ? c.pixel[k % bpp] : 0xEE) << k;
  }
}

// At 16 bits the rectangle's width plays no part. Its height gives the number of bytes, its top
// left corner only the place where they begin, so columns outside it are zeroed as well.
TEST(FillMaskRectTest, OtherDepthsZeroWholeRowsFromTheFirstByte) {
  BITMAPINFOHEADER f = Format(8, 4, 16);
  std::vector<uint8_t> frame(f.biSizeImage + 8, 0xEE);
  // Rows 1..2 from the top, from column 2: 2 rows x 16 bytes starting at
  // (4 - 3) rows + 2 pixels into the buffer.
  CScrSource::FillMaskRect(frame.data(), RECT{2, 1, 5, 3}, &f);
  // Byte 20, so the zeroed stretch is bytes 20 to 51: it begins at column 2 of one line and runs
  // through to column 1 two lines on.
  const size_t first = 16 * 1 + 2 * 2;
  for (size_t k = 0; k < frame.size(); ++k) EXPECT_EQ(frame[k], k >= first && k < first + 32 ? 0 : 0xEE) << k;
}

TEST(FillMaskRectTest, RectanglesOutsideTheFrameAreClippedOrIgnored) {
  BITMAPINFOHEADER f = Format(8, 4, 24);
  std::vector<uint8_t> guard(16, 0xEE), frame(f.biSizeImage, 0xEE);
  // Guard, frame and guard share one allocation, so a write just before or after the frame lands
  // on bytes the test can look at.
  std::vector<uint8_t> all(guard);
  all.insert(all.end(), frame.begin(), frame.end());
  all.insert(all.end(), guard.begin(), guard.end());
  uint8_t* buf = all.data() + 16;
  // In order: right and bottom before left and top, no width, no height, ending at the top left
  // corner, starting at the right edge, and starting below the last row.
  const RECT nothing[] = {{5, 5, 2, 2}, {0, 0, 0, 4}, {0, 0, 8, 0}, {-10, -10, 0, 0}, {8, 0, 20, 4}, {0, 4, 8, 9}};
  for (RECT r : nothing) CScrSource::FillMaskRect(buf, r, &f);
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xEE), static_cast<long>(all.size())) << "nothing painted";
  // Far too large: the whole frame, and not a byte around it.
  CScrSource::FillMaskRect(buf, RECT{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, &f);
  // The width of that rectangle doesn't fit in 32 bits, so it has to be clipped before any size is
  // worked out from it.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(all[i], 0xEE);
    EXPECT_EQ(all[all.size() - 1 - i], 0xEE);
  }
  const uint8_t mask[] = {0xA5, 0x6E, 0x3A};
  for (size_t k = 0; k < f.biSizeImage; ++k) EXPECT_EQ(buf[k], mask[k % 3]) << k;
  // A missing buffer or header has to be ignored. Nothing is compared afterwards; the test only
  // has to get past both calls.
  CScrSource::FillMaskRect(nullptr, RECT{0, 0, 4, 4}, &f);
  CScrSource::FillMaskRect(buf, RECT{0, 0, 4, 4}, nullptr);
}

// Writes the runs as half-open intervals, each followed by a space, which is why the expected
// strings below end in one.
std::string LinesText(const std::vector<SC_LINES>& lines) {
  std::string text;
  for (const SC_LINES& l : lines) text += "[" + std::to_string(l.nFirst) + "," + std::to_string(l.nEnd) + ") ";
  return text.empty() ? "none" : text;
}

// Frame 16 x 12, bottom-up: row y is line 11 - y.
TEST(MaskedLinesTest, ChangesUnderTheSameMaskAreNoChangeAndMovedMasksAre) {
  struct Case {
    const char* what;
    // First line, end line, left column, right column, with both ends exclusive. Lines count from
    // the bottom, while the masks are rectangles counted from the top.
    std::vector<winlayer::DibLines> read;  // lines with their columns
    std::vector<RECT> before, now;
    const char* expected;
  };
  const Case cases[] = {
      {"no masks: the read's lines as they are", {{2, 4, 0, 16}, {7, 8, 3, 5}}, {}, {}, "[2,4) [7,8) "},
      {"a change wholly under a mask that stays", {{5, 8, 4, 10}}, {{2, 3, 12, 8}}, {{2, 3, 12, 8}}, "none"},
      {"a change that reaches past the mask", {{5, 8, 4, 13}}, {{2, 3, 12, 8}}, {{2, 3, 12, 8}}, "[5,8) "},
      {"a change beside the mask, in the same rows", {{5, 8, 13, 15}}, {{2, 3, 12, 8}}, {{2, 3, 12, 8}}, "[5,8) "},
      // Rows 3..7 masked: lines 4..8; the change in lines 2..6 is covered only in 4..6.
      {"a change partly below the mask", {{2, 7, 4, 10}}, {{2, 3, 12, 8}}, {{2, 3, 12, 8}}, "[2,4) "},
      {"a mask that moves: its old and new rows", {}, {{0, 0, 16, 2}}, {{0, 10, 16, 12}}, "[0,2) [10,12) "},
      {"a mask that appears", {}, {}, {{4, 4, 8, 6}}, "[6,8) "},
      {"a mask that goes", {}, {{4, 4, 8, 6}}, {}, "[6,8) "},
      {"a mask that grows sideways: only its rows", {}, {{0, 4, 8, 6}}, {{0, 4, 10, 6}}, "[6,8) "},
      {"two masks side by side cover a change across both", {{6, 8, 2, 12}}, {{0, 4, 7, 6}, {7, 4, 16, 6}},
       {{0, 4, 7, 6}, {7, 4, 16, 6}}, "none"},
      {"masks reaching past the frame are clipped", {{0, 12, 0, 16}}, {{-5, -5, 30, 30}}, {{-5, -5, 30, 30}}, "none"},
      {"a run without its columns is changed", {{3, 4, 0, 0}}, {{0, 0, 16, 12}}, {{0, 0, 16, 12}}, "[3,4) "},
      // The read's lines 2..3 and the grown mask's 4..5.
      {"touching results are joined", {{2, 4, 0, 16}}, {{0, 0, 16, 6}}, {{0, 0, 16, 8}}, "[2,6) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a stale entry, so the test also shows that the call replaces the list and
    // doesn't add to it.
    std::vector<SC_LINES> out{{99, 100}};
    CScrSource::MaskedLines(c.read, c.before, c.now, 16, 12, out);
    EXPECT_EQ(LinesText(out), c.expected);
  }
}

// Against the pictures themselves: two reads, each painted with its masks.
// Every line whose painted pixels differ is listed, and nothing else is
// listed but lines the read or the masks changed.
TEST(MaskedLinesTest, ListsEveryLineThePaintedPicturesDifferIn) {
  const int w = 24, h = 16;
  const BITMAPINFOHEADER f = Format(w, h, 24);
  // The seed is fixed, so every run makes the same rounds and the number in a failure message can
  // be found again.
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<LONG>(random() % static_cast<unsigned>(n)); };
  auto rect = [&] {
    // The corner lies up to 4 before the frame and up to 3 past its far edge, and the size is at
    // least 1, so some masks hang over an edge or miss the frame altogether.
    const LONG l = pick(w + 8) - 4, t = pick(h + 8) - 4;
    return RECT{l, t, l + 1 + pick(w), t + 1 + pick(h)};
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> before(f.biSizeImage), now;
    // Values 0 to 2, and 0x80 to 0x82 where a byte is flipped below, never match the mask colour's
    // bytes. A pixel covered in only one picture is therefore sure to differ.
    for (uint8_t& b : before) b = static_cast<uint8_t>(random() % 3);
    now = before;
    // The read changes a few rectangles' pixels.
    for (int k = pick(3); k > 0; --k) {
      const RECT r = rect();
      for (LONG y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, h); ++y)
        for (LONG x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, w); ++x)
          if (random() % 2) now[size_t((h - 1 - y) * w + x) * 3] ^= 0x80;
    }
    // The layer's answer: the lines that differ, with their columns.
    std::vector<winlayer::DibLines> read;
    for (int32_t line = 0; line < h; ++line) {
      // An empty span: the first differing pixel pulls both ends in, and `right` still 0 means the
      // line is the same in both.
      int32_t left = w, right = 0;
      for (int32_t x = 0; x < w; ++x)
        if (std::memcmp(&before[size_t(line * w + x) * 3], &now[size_t(line * w + x) * 3], 3) != 0) {
          left = std::min(left, x);
          right = x + 1;
        }
      if (right == 0) continue;
      if (!read.empty() && read.back().end == line) {
        read.back().end = line + 1;
        read.back().left = std::min(read.back().left, left);
        read.back().right = std::max(read.back().right, right);
      } else {
        read.push_back({line, line + 1, left, right});
      }
    }
    std::vector<RECT> masksBefore, masksNow;
    for (int k = pick(4); k > 0; --k) masksBefore.push_back(rect());
    masksNow = masksBefore;
    // In half the rounds that have a mask the first one moves, and in a third a new one is added,
    // so unchanged, moved and added masks all meet the same reads.
    if (random() % 2 && !masksNow.empty()) masksNow[0] = rect();
    if (random() % 3 == 0) masksNow.push_back(rect());
    // Painted on copies, because the unpainted pictures are still needed below to tell a change of
    // the read from one of the masks.
    std::vector<uint8_t> paintedBefore = before, paintedNow = now;
    for (const RECT& r : masksBefore) CScrSource::FillMaskRect(paintedBefore.data(), r, &f);
    for (const RECT& r : masksNow) CScrSource::FillMaskRect(paintedNow.data(), r, &f);

    std::vector<SC_LINES> out;
    CScrSource::MaskedLines(read, masksBefore, masksNow, w, h, out);
    std::vector<bool> listed(h, false);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(out[i].nFirst < out[i].nEnd && out[i].nFirst >= 0 && out[i].nEnd <= h) << round;
      if (i) {
        // Strictly greater, so at least one unlisted line lies between two runs; touching runs
        // must have been joined.
        ASSERT_GT(out[i].nFirst, out[i - 1].nEnd) << round << ": ascending, not touching";
      }
      for (int32_t line = out[i].nFirst; line < out[i].nEnd; ++line) listed[size_t(line)] = true;
    }
    for (int32_t line = 0; line < h; ++line) {
      const size_t at = size_t(line * w) * 3;
      const bool differs = std::memcmp(&paintedBefore[at], &paintedNow[at], size_t(w) * 3) != 0;
      if (differs) {
        // The direction that matters to a client: a line left out here would keep old pixels on
        // its side.
        EXPECT_TRUE(listed[size_t(line)]) << round << ": line " << line << " differs, not listed";
      }
      const bool readChanged = std::memcmp(&before[at], &now[at], size_t(w) * 3) != 0;
      // Rows whose masks are the same on both: listed only for a change of the read.
      bool sameMasks = true;
      const LONG y = h - 1 - line;
      for (LONG x = 0; x < w; ++x) {
        auto covered = [&](const std::vector<RECT>& masks) {
          return std::any_of(masks.begin(), masks.end(),
                             [&](const RECT& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; });
        };
        sameMasks = sameMasks && covered(masksBefore) == covered(masksNow);
      }
      // Listing too much is tolerated where the read or the masks changed, as the wide column
      // spans above can cause it. Elsewhere it is an error.
      if (sameMasks && !readChanged) {
        EXPECT_FALSE(listed[size_t(line)]) << round << ": line " << line;
      }
    }
  }
}

class MaskedCapture : public CaptureTest {
 protected:
  void StartTicks(const SC_PARAM& p) {
    ASSERT_EQ(source.SetParam(&p), 1);
    ASSERT_EQ(source.StartCapture(&Frames::Callback, &frames), 1);
    source.Begin();
  }
  void OneFrame() {
    // Records that ask for 10 frames a second have a period of 100 ms, so 110 ms is enough for one
    // frame to come due.
    source.TickUntil(winlayer::control::ClockMs() + 110);
    ASSERT_GT(frames.count, 0);
  }
  void TearDown() override {
    // Stopped while the desktop is still there, and before `frames`, which is declared after
    // `source`, is destroyed.
    source.StopCapture();
    CaptureTest::TearDown();
  }
  // Counts by colour, so it equals the masked area only while nothing on the test's desktop has
  // the mask colour itself.
  int CountMasked(int w, int h) {
    int n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) n += IsMask(Pixel24(frames.last, w, h, x, y));
    return n;
  }
  TickSource source;
  Frames frames;
};

// The screen is 320 x 240. From (300, 220) only 20 columns and 20 rows are left on it, so painting
// begins at 20 in both directions.
TEST_F(MaskedCapture, PartsBeyondTheScreenEdgesArePainted) {
  StartTicks(Rect(300, 220, 32, 32));
  OneFrame();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      EXPECT_EQ(IsMask(Pixel24(frames.last, 32, 32, x, y)), x >= 20 || y >= 20) << x << "," << y;
}

// 288 + 32 = 320 and 208 + 32 = 240: the rectangle touches both edges without crossing them, where
// an off-by-one would paint a column or a row.
TEST_F(MaskedCapture, ARectangleOnTheScreenGetsNoPaint) {
  StartTicks(Rect(288, 208, 32, 32));
  OneFrame();
  EXPECT_EQ(CountMasked(32, 32), 0);
}

TEST_F(MaskedCapture, PartsLeftOfAndAboveTheScreenArePainted) {
  StartTicks(Rect(-8, -4, 32, 32));
  OneFrame();
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) EXPECT_EQ(IsMask(Pixel24(frames.last, 32, 32, x, y)), x < 8 || y < 4) << x << "," << y;
}

// Near INT32_MAX, left + width no longer fits in 32 bits. A rectangle that misses the screen
// entirely also differs from one that hangs over an edge: the frame stays zero and gets no mask
// colour.
TEST_F(MaskedCapture, ExtremePositionsGiveABlackFrameAndNoFault) {
  struct Pos {
    int32_t left, top;
  };
  for (Pos pos : {Pos{INT32_MAX - 4, INT32_MAX - 4}, Pos{INT32_MIN, INT32_MIN}, Pos{-100000, 5}, Pos{5, 900000}}) {
    SCOPED_TRACE(testing::Message() << pos.left << "," << pos.top);
    source.StopCapture();
    // Cleared so that the check in `OneFrame` can't be met by a frame from the position before.
    frames.count = 0;
    StartTicks(Rect(pos.left, pos.top, 16, 16));
    OneFrame();
    ASSERT_EQ(frames.last.size(), 768u);
    EXPECT_EQ(std::count(frames.last.begin(), frames.last.end(), 0), 768) << "nothing of the screen, nothing painted";
  }
}

TEST_F(MaskedCapture, ApplicationMaskingShowsOnlyTheOwnProcessLessWindowsAboveIt) {
  const COLORREF own = RGB(0, 200, 0), above = RGB(200, 0, 0), below = RGB(0, 0, 200);
  AddWindow(RECT{100, 40, 200, 70}, below, 3);                // another process, below the own window
  HWND second = AddWindow(RECT{0, 160, 40, 200}, own, 7);      // own, lower in Z-order
  HWND w = AddWindow(RECT{20, 20, 120, 120}, own, 7);
  AddWindow(RECT{80, 80, 160, 160}, above, 3);                  // above the own windows
  AddWindow(RECT{0, 0, 320, 240}, RGB(1, 1, 1), 3, u"Progman");  // on top, skipped by its class
  (void)second;
  // A 1 in the first field with a window in the second selects the application to show. The frame
  // is the whole screen, though only one of the application's two windows is named.
  SC_PARAM p{1, static_cast<int32_t>(reinterpret_cast<uintptr_t>(w)), 0, 0, 0, 0, 10};
  StartTicks(p);
  OneFrame();
  struct Probe {
    int x, y;
    bool masked;
    const char* what;
  };
  // (100, 100) lies in both the own window and the one above it and is masked, while (110, 50)
  // lies in the own window and the one below it and is not. Z-order decides, not mere overlap.
  for (Probe pr : {Probe{30, 30, false, "own window"}, Probe{10, 170, false, "second own window"},
                   Probe{100, 100, true, "other process above the own window"},
                   Probe{150, 150, true, "the window above, outside the own ones"},
                   Probe{150, 50, true, "other process below, outside the own window"},
                   Probe{110, 50, false, "own window over the one below"}, Probe{300, 230, true, "desktop"}}) {
    SCOPED_TRACE(pr.what);
    EXPECT_EQ(IsMask(Pixel24(frames.last, 320, 240, pr.x, pr.y)), pr.masked);
  }
  EXPECT_TRUE(IsColour(Pixel24(frames.last, 320, 240, 30, 30), RGB(1, 1, 1)))
      << "own pixels are the screen's (here the Progman window on top)";
}

TEST_F(MaskedCapture, AProcessWithNoVisibleWindowMasksEverything) {
  HWND w = AddWindow(RECT{20, 20, 120, 120}, RGB(0, 200, 0), 7);
  SC_PARAM p{1, static_cast<int32_t>(reinterpret_cast<uintptr_t>(w)), 0, 0, 0, 0, 10};
  StartTicks(p);
  // The source keeps running through both variants, so the second frame also shows that the masks
  // follow the window's state without a new start.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant ? "minimised" : "hidden");
    desk->ShowWindow(w, variant == 0 ? false : true);
    desk->MinimiseWindow(w, variant == 1);
    OneFrame();
    EXPECT_EQ(CountMasked(320, 240), 320 * 240);
  }
}

TEST_F(MaskedCapture, AScaledDesktopMasksInPhysicalPixels) {
  ASSERT_TRUE(desk->SetScaleFactor(2.0));
  HWND w = AddWindow(RECT{10, 10, 60, 60}, RGB(0, 200, 0), 7);  // physical (20, 20)-(120, 120)
  SC_PARAM p{1, static_cast<int32_t>(reinterpret_cast<uintptr_t>(w)), 0, 0, 0, 0, 10};
  StartTicks(p);
  OneFrame();
  // Both corners are tested from either side: 20 and 119 are the first and last pixels inside, 19
  // and 120 the nearest outside. Unscaled coordinates would put the window at 10 to 59 and fail.
  EXPECT_FALSE(IsMask(Pixel24(frames.last, 320, 240, 20, 20)));
  EXPECT_FALSE(IsMask(Pixel24(frames.last, 320, 240, 119, 119)));
  EXPECT_TRUE(IsMask(Pixel24(frames.last, 320, 240, 120, 120)));
  EXPECT_TRUE(IsMask(Pixel24(frames.last, 320, 240, 19, 19)));
}

TEST_F(MaskedCapture, AClosedApplicationWindowNeverUnmasksTheDesktop) {
  const COLORREF own = RGB(0, 200, 0);
  HWND second = AddWindow(RECT{0, 160, 40, 200}, own, 7);
  HWND w = AddWindow(RECT{20, 20, 120, 120}, own, 7);
  AddWindow(RECT{200, 20, 300, 120}, RGB(200, 0, 0), 3);
  SC_PARAM p{1, static_cast<int32_t>(reinterpret_cast<uintptr_t>(w)), 0, 0, 0, 0, 10};
  StartTicks(p);
  OneFrame();
  // Makes sure the window was shown at first; otherwise the masking after it closes would prove
  // nothing.
  ASSERT_FALSE(IsMask(Pixel24(frames.last, 320, 240, 30, 30)));
  ASSERT_TRUE(desk->DestroyWindow(w));
  OneFrame();
  EXPECT_FALSE(IsMask(Pixel24(frames.last, 320, 240, 10, 170))) << "the application's other window stays";
  // What stays visible is the second window, {0, 160, 40, 200}, or 1600 of the 76800 pixels.
  EXPECT_EQ(CountMasked(320, 240), 320 * 240 - 40 * 40) << "everything else, the old place included";
  ASSERT_TRUE(desk->DestroyWindow(second));
  OneFrame();
  EXPECT_EQ(CountMasked(320, 240), 320 * 240) << "no window of the application left";
}

TEST(MaskRectsTest, AWindowThatIsGoneMasksTheWholeRectangle) {
  winlayer::UseVirtualDesktop(64, 32, 32);
  // Filled beforehand to show that old entries don't survive the call.
  std::vector<RECT> list{{1, 2, 3, 4}};
  HWND dead = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFF0000));
  for (RECT rc : {RECT{0, 0, 64, 32}, RECT{48, 0, 80, 32}}) {
    CScrSource::GetMaskRects(dead, 1, rc, list);
    ASSERT_EQ(list.size(), 1u) << "application masking with no application: all of it";
    EXPECT_TRUE(list[0].left == rc.left && list[0].top == rc.top && list[0].right == rc.right &&
                list[0].bottom == rc.bottom);
  }
  CScrSource::GetMaskRects(dead, 0, RECT{0, 0, 64, 32}, list);
  EXPECT_TRUE(list.empty()) << "without application masking a rectangle on the screen needs no paint";
  // The overhang comes back in screen coordinates, 64 to 80, and not relative to the rectangle,
  // where it would be 16 to 32.
  CScrSource::GetMaskRects(dead, 0, RECT{48, 0, 80, 32}, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].left, 64);
  EXPECT_EQ(list[0].right, 80);
  RECT off{100, 100, 120, 120};
  EXPECT_FALSE(CScrSource::ClipToScreen(off));
  EXPECT_EQ(off.left, 100) << "unchanged when it misses the screen";
  RECT part{-5, -5, 10, 40};
  EXPECT_TRUE(CScrSource::ClipToScreen(part));
  EXPECT_EQ(part.left, 0);
  EXPECT_EQ(part.top, 0);
  EXPECT_EQ(part.bottom, 32);
  // This test has no fixture to clean up after it, so it lets go of the virtual desktop itself.
  winlayer::SetDisplayBackend(nullptr);
}

}  // namespace
}  // namespace capturetest
