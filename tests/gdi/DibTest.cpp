#include <climits>

#include "GdiFixture.h"

namespace gditest {
namespace {

using DibTest = GdiTest;

// A 5 x 3 capture of a screen whose rows differ: row y of the copy is the
// screen row y, coloured by a window one pixel high per row.
TEST_F(DibTest, ReadsAt24And32BitsBottomUpAndTopDownWithZeroPadding) {
  // The nine channel values all differ, so a swapped channel or a swapped row cannot match by
  // chance.
  const COLORREF rows[3] = {RGB(1, 2, 3), RGB(4, 5, 6), RGB(7, 8, 9)};
  for (int y = 0; y < 3; ++y) AddWindow(RECT{0, y, 64, y + 1}, rows[y]);
  Capture c;
  MakeCapture(c, 5, 3);
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 5, 3, c.screen, 0, 0, SRCCOPY));

  struct Layout {
    int bits;
    bool topDown;
    // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes at 24 bits, hence 16,
    // and 20 bytes at 32 bits, which need no padding.
    int stride;
  };
  for (Layout l : {Layout{24, false, 16}, Layout{24, true, 16}, Layout{32, false, 20}, Layout{32, true, 20}}) {
    SCOPED_TRACE(testing::Message() << l.bits << (l.topDown ? " top-down" : " bottom-up"));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 5;
    // A negative height asks for top-down rows, so the buffer starts with the top row; a positive
    // one puts the bottom row first.
    bi.bmiHeader.biHeight = l.topDown ? -3 : 3;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = static_cast<WORD>(l.bits);
    // Eight guard bytes follow the image. The fill value 0xEE is neither zero nor one of the
    // channels used, so skipped pixels, skipped padding and overruns all show.
    std::vector<uint8_t> buf(l.stride * 3 + 8, 0xEE);
    ASSERT_EQ(GetDIBits(c.mem, c.bmp, 0, 3, buf.data(), &bi, DIB_RGB_COLORS), 3);
    // The header is also an output: the size starts at zero here and must come back as 48 at 24
    // bits and 60 at 32.
    EXPECT_EQ(bi.bmiHeader.biSizeImage, static_cast<DWORD>(l.stride * 3));
    for (int i = 0; i < 3; ++i) {
      // Bottom-up, buffer row 0 holds screen row 2 and buffer row 2 holds screen row 0.
      int screenRow = l.topDown ? i : 2 - i;
      const uint8_t* row = buf.data() + i * l.stride;
      COLORREF want = rows[screenRow];
      for (int x = 0; x < 5; ++x) {
        const uint8_t* p = row + x * (l.bits / 8);
        // In memory the bytes run blue, green, red, the reverse of the argument order of RGB.
        EXPECT_EQ(p[0], GetBValue(want));
        EXPECT_EQ(p[1], GetGValue(want));
        EXPECT_EQ(p[2], GetRValue(want));
        if (l.bits == 32) {
          // The unused fourth byte must be written as zero, not left at the fill value.
          EXPECT_EQ(p[3], 0);
        }
      }
      // At 24 bits this checks byte 15 alone; at 32 bits it starts at 20, equal to the stride, and
      // does not run.
      for (int pad = 5 * (l.bits / 8); pad < l.stride; ++pad) EXPECT_EQ(row[pad], 0) << "padding byte " << pad;
    }
    for (int k = l.stride * 3; k < l.stride * 3 + 8; ++k) EXPECT_EQ(buf[k], 0xEE) << "written past the image";
  }
}

TEST_F(DibTest, WideRowsAt24BitsMatchThe32BitRead) {
  // Windows one pixel wide give every pixel of a row its own channels. 37:
  // two runs of sixteen and a tail of five (24 bits), one of thirty-two and
  // five (32 bits); 53: thirty-two, sixteen and five.
  for (int x = 0; x < 54; ++x)
    AddWindow(RECT{x, 0, x + 1, 32}, RGB(x * 7, 255 - x * 5, x * 3 + 1));
  for (const int w : {37, 53}) {
    SCOPED_TRACE(w);
    Capture c;
    MakeCapture(c, w, 3);
    ASSERT_TRUE(BitBlt(c.mem, 0, 0, w, 3, c.screen, 1, 0, SRCCOPY));
    std::vector<uint32_t> px = Read32(c.mem, c.bmp, w, 3);
    for (int x = 0; x < w; ++x) ASSERT_EQ(px[x], uint32_t(RGB((x + 1) * 3 + 1, 255 - (x + 1) * 5, (x + 1) * 7))) << x;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -3;
    bi.bmiHeader.biBitCount = 24;
    const int stride = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> buf(stride * 3, 0xEE);
    ASSERT_EQ(GetDIBits(c.mem, c.bmp, 0, 3, buf.data(), &bi, DIB_RGB_COLORS), 3);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &buf[y * stride + x * 3];
        EXPECT_EQ(uint32_t(p[0] | p[1] << 8 | p[2] << 16), px[y * w + x]) << x << "," << y;
      }
      for (int pad = w * 3; pad < stride; ++pad) EXPECT_EQ(buf[y * stride + pad], 0);
    }
  }
}

TEST_F(DibTest, ImagesLargerThanTheCachesAt24BitsMatchThe32BitRead) {
  // Over 4 MiB of output, which is written past the cache; an odd width puts
  // each row's start at a different alignment, and the buffer itself starts
  // at every offset within a word.
  constexpr int w = 1283, h = 1091, stride = 3852;  // 3849 bytes padded to 4
  // The fixture's 64 x 32 screen is too small, so a larger one replaces it and the cursor and
  // background are set again. The 16 spare pixels keep the copy from (5, 3) on the screen: its
  // right edge is 5 + 1283 = 1288 of 1299.
  desk = winlayer::UseVirtualDesktop(w + 16, h + 16, 32);
  desk->ShowCursor(false);
  desk->SetBackground(RGB(0x10, 0x20, 0x30));
  for (int i = 0; i < 97; ++i) {
    // The multipliers and remainders scatter the windows in a repeatable pattern: window 10 starts
    // at x = 1310 % 1243 = 67 and y = 710, and is 71 wide and 131 high.
    const int x = (i * 131) % (w - 40), y = (i * 71) % (h - 30);
    AddWindow(RECT{x, y, x + 1 + (i * 37) % 300, y + 1 + (i * 53) % 200}, RGB(i * 29, 255 - i * 13, i * 7 + 3));
  }
  // One-pixel stripes on every third column from 0 to 189 make neighbouring pixels differ near the
  // left edge.
  for (int x = 0; x < 64; ++x) AddWindow(RECT{x * 3, 0, x * 3 + 1, h}, RGB(x * 4, x, 255 - x * 2));
  Capture c;
  MakeCapture(c, w, h);
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, w, h, c.screen, 5, 3, SRCCOPY));
  const std::vector<uint32_t> px = Read32(c.mem, c.bmp, w, h);
  for (bool topDown : {false, true})
    for (size_t offset : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << (topDown ? "top-down" : "bottom-up") << ", offset " << offset);
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      bi.bmiHeader.biWidth = w;
      bi.bmiHeader.biHeight = topDown ? -h : h;
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 24;
      // The image takes 3852 x 1091 = 4,202,532 bytes, only just over 4 MiB, so a smaller w or h
      // would lose the case under test. The bytes before and after it keep the fill value and
      // reveal writes outside either end.
      std::vector<uint8_t> storage(size_t(stride) * h + offset + 16, 0xEE);
      uint8_t* buf = storage.data() + offset;
      ASSERT_EQ(GetDIBits(c.mem, c.bmp, 0, h, buf, &bi, DIB_RGB_COLORS), h);
      size_t wrong = 0;
      for (int line = 0; line < h; ++line) {
        const int y = topDown ? line : h - 1 - line;
        const uint8_t* row = buf + size_t(line) * stride;
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = row + x * 3;
          // The counter goes up only on a mismatch, and only the first one adds a message;
          // reporting each of about 1.4 million pixels would swamp the output.
          if (uint32_t(p[0] | p[1] << 8 | p[2] << 16) != px[size_t(y) * w + x] && !wrong++)
            ADD_FAILURE() << "first wrong pixel (" << x << ", " << y << ")";
        }
        // Bytes 3849 to 3851 are the padding; a nonzero one adds to the same total, checked after
        // the loop.
        if (row[stride - 3] != 0 || row[stride - 2] != 0 || row[stride - 1] != 0) ++wrong;
      }
      EXPECT_EQ(wrong, 0u);
      for (size_t k = 0; k < offset; ++k) EXPECT_EQ(storage[k], 0xEE) << "written before the image";
      for (size_t k = offset + size_t(stride) * h; k < storage.size(); ++k)
        EXPECT_EQ(storage[k], 0xEE) << "written past the image";
    }
}

TEST_F(DibTest, PartialScanRangesAndHeaderQueries) {
  AddWindow(RECT{0, 0, 64, 2}, RGB(200, 0, 0));
  Capture c;
  MakeCapture(c, 8, 4);
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 8, 4, c.screen, 0, 0, SRCCOPY));

  // Attribute query: biBitCount 0 and no bits buffer.
  BITMAPINFO q{};
  q.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  EXPECT_NE(GetDIBits(c.mem, c.bmp, 0, 1, nullptr, &q, DIB_RGB_COLORS), 0);
  EXPECT_EQ(q.bmiHeader.biWidth, 8);
  EXPECT_EQ(q.bmiHeader.biHeight, 4);
  // The bitmap was made compatible with the 32-bit screen, so it reports that depth.
  EXPECT_EQ(q.bmiHeader.biBitCount, 32);

  // Format query at 24 bits fills the image size, writes no bits.
  BITMAPINFO f{};
  f.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  f.bmiHeader.biWidth = 8;
  f.bmiHeader.biHeight = 4;
  f.bmiHeader.biPlanes = 1;
  f.bmiHeader.biBitCount = 24;
  EXPECT_NE(GetDIBits(c.mem, c.bmp, 0, 1, nullptr, &f, DIB_RGB_COLORS), 0);
  // 8 pixels x 3 bytes make 24, already a multiple of four, times 4 rows. The size covers the
  // whole image although the call names one line.
  EXPECT_EQ(f.bmiHeader.biSizeImage, 96u);

  // Bottom-up lines 2..3 are the top two screen rows (the red window).
  std::vector<uint8_t> two(48, 0xEE);
  EXPECT_EQ(GetDIBits(c.mem, c.bmp, 2, 5, two.data(), &f, DIB_RGB_COLORS), 2) << "clamped to the image";
  // Offset 2 is the red byte of a line's first pixel; the second line starts 24 bytes on.
  EXPECT_EQ(two[2], 200);
  EXPECT_EQ(two[24 + 2], 200);
  EXPECT_EQ(GetDIBits(c.mem, c.bmp, 4, 1, two.data(), &f, DIB_RGB_COLORS), 0) << "start past the end";
}

TEST_F(DibTest, BadHandlesAndHeadersFailWithTheirErrors) {
  Capture c;
  MakeCapture(c, 8, 4);
  // This header is usable as it stands, so each failure below comes from the one argument that was
  // changed.
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = 8;
  bi.bmiHeader.biHeight = 4;
  bi.bmiHeader.biBitCount = 24;
  std::vector<uint8_t> buf(96);
  HBITMAP deadBmp = reinterpret_cast<HBITMAP>(static_cast<uintptr_t>(0x7770));
  HDC deadDc = reinterpret_cast<HDC>(static_cast<uintptr_t>(0x7774));

  // Clearing the last error first keeps a code left by an earlier call from satisfying the check.
  SetLastError(0);
  EXPECT_EQ(GetDIBits(c.mem, deadBmp, 0, 4, buf.data(), &bi, DIB_RGB_COLORS), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetDIBits(deadDc, c.bmp, 0, 4, buf.data(), &bi, DIB_RGB_COLORS), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  struct Bad {
    const char* name;
    DWORD size;
    WORD bits;
    LONG width;
    DWORD compression;
  };
  // Each case breaks one rule and keeps the other fields acceptable, so a failure points to that
  // rule. The header size of a BITMAPINFOHEADER is 40, and 32 bits in the last case is a supported
  // depth, which leaves the compression as the cause.
  for (Bad b : {Bad{"small header", 12, 24, 8, BI_RGB}, Bad{"8 bits", 40, 8, 8, BI_RGB},
                Bad{"zero width", 40, 24, 0, BI_RGB}, Bad{"negative width", 40, 24, -8, BI_RGB},
                Bad{"bitfields", 40, 32, 8, BI_BITFIELDS}}) {
    SCOPED_TRACE(b.name);
    BITMAPINFO h{};
    h.bmiHeader.biSize = b.size;
    h.bmiHeader.biWidth = b.width;
    h.bmiHeader.biHeight = 4;
    h.bmiHeader.biBitCount = b.bits;
    h.bmiHeader.biCompression = b.compression;
    SetLastError(0);
    EXPECT_EQ(GetDIBits(c.mem, c.bmp, 0, 4, buf.data(), &h, DIB_RGB_COLORS), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(GetDIBits(c.mem, c.bmp, 0, 4, buf.data(), nullptr, DIB_RGB_COLORS), 0);

  // The arguments of the next call are all valid, so both the failure and its code can come only
  // from the injected fault.
  winlayer::control::SetFault("GetDIBits", 1234);
  SetLastError(0);
  EXPECT_EQ(GetDIBits(c.mem, c.bmp, 0, 4, buf.data(), &bi, DIB_RGB_COLORS), 0);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(DibTest, BitBltCopiesClipsAndBlackensWhatLiesOffScreen) {
  desk->SetBackground(RGB(50, 60, 70));
  AddWindow(RECT{60, 28, 64, 32}, RGB(255, 0, 0));  // bottom-right corner
  Capture c;
  MakeCapture(c, 8, 8);
  // Source reaches 4 pixels past the right and bottom edges.
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 8, 8, c.screen, 60, 28, SRCCOPY));
  std::vector<uint32_t> px = Read32(c.mem, c.bmp, 8, 8);
  // Only the first 4 x 4 pixels of the copy lie on the 64 x 32 screen, and the window fills them
  // exactly. (3, 3) is the last pixel inside; (4, 0) and (0, 4) are the first ones outside.
  EXPECT_EQ(px[0], 0x00FF0000u) << "window in the corner";
  EXPECT_EQ(px[3 * 8 + 3], 0x00FF0000u);
  EXPECT_EQ(px[0 * 8 + 4], 0u) << "right of the screen is black";
  EXPECT_EQ(px[4 * 8 + 0], 0u) << "below the screen is black";
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 8, 8, c.screen, 0, 0, SRCCOPY));
  // The same bitmap is overwritten from the top left, so index 9, pixel (1, 1), must now hold 50,
  // 60, 70 in hexadecimal.
  EXPECT_EQ(Read32(c.mem, c.bmp, 8, 8)[9], 0x00323C46u) << "background";

  // Huge, zero and negative extents neither crash nor write outside.
  EXPECT_TRUE(BitBlt(c.mem, INT_MIN, INT_MIN, INT_MAX, INT_MAX, c.screen, INT_MAX, INT_MAX, SRCCOPY));
  // An empty or negative extent, and a source wholly off the screen, still count as success,
  // unlike the bad handle below.
  EXPECT_TRUE(BitBlt(c.mem, 0, 0, 0, 5, c.screen, 0, 0, SRCCOPY));
  EXPECT_TRUE(BitBlt(c.mem, 0, 0, -5, -5, c.screen, 0, 0, SRCCOPY));
  EXPECT_TRUE(BitBlt(c.mem, -4, -4, 8, 8, c.screen, -100, -100, SRCCOPY));

  SetLastError(0);
  EXPECT_FALSE(BitBlt(c.mem, 0, 0, 8, 8, reinterpret_cast<HDC>(static_cast<uintptr_t>(0x9990)), 0, 0, SRCCOPY));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  winlayer::control::SetFault("BitBlt", 5);
  SetLastError(0);
  EXPECT_FALSE(BitBlt(c.mem, 0, 0, 8, 8, c.screen, 0, 0, SRCCOPY));
  EXPECT_EQ(GetLastError(), 5u);
}

TEST_F(DibTest, LayeredWindowsNeedCaptureBlt) {
  winlayer::VirtualWindow w;
  w.rect = RECT{0, 0, 8, 8};
  w.colour = RGB(0, 255, 0);
  w.layered = true;
  desk->CreateWindow(w);
  Capture c;
  MakeCapture(c, 8, 8);
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 8, 8, c.screen, 0, 0, SRCCOPY));
  // A plain copy shows the fixture's background where the layered window lies; adding CAPTUREBLT
  // to the same copy brings in its green.
  EXPECT_EQ(Read32(c.mem, c.bmp, 8, 8)[0], 0x00102030u);
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 8, 8, c.screen, 0, 0, SRCCOPY | CAPTUREBLT));
  EXPECT_EQ(Read32(c.mem, c.bmp, 8, 8)[0], 0x0000FF00u);
}

// At 16 bits, 0x13 keeps its top five bits 00010 and becomes 00010000 = 0x10, 0x57 keeps 010101
// and becomes 0x55, and 0x9B keeps 10011 and becomes 10011100 = 0x9C. At 8 bits, red keeps 000,
// green keeps 010 and becomes 01001001 = 0x49, and blue keeps 10 and becomes 0xAA.
TEST_F(DibTest, ScreenDepthLimitsTheColours) {
  struct Depth {
    int bits;
    uint32_t expected;  // of RGB(0x13, 0x57, 0x9B) read back at 32 bits
  };
  // 16 bits: 5-6-5; 8 bits: 3-3-2, the kept bits repeated downwards.
  for (Depth d : {Depth{32, 0x0013579Bu}, Depth{24, 0x0013579Bu}, Depth{16, 0x0010559Cu}, Depth{8, 0x000049AAu}}) {
    SCOPED_TRACE(d.bits);
    // The mode changes before the capture is made, so that the context and its bitmap are created
    // at the new depth on each pass.
    ASSERT_TRUE(desk->SetMode(64, 32, d.bits));
    desk->SetBackground(RGB(0x13, 0x57, 0x9B));
    Capture c;
    MakeCapture(c, 4, 4);
    HDC screen = c.screen;
    EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), d.bits);
    ASSERT_TRUE(BitBlt(c.mem, 0, 0, 4, 4, c.screen, 0, 0, SRCCOPY));
    EXPECT_EQ(Read32(c.mem, c.bmp, 4, 4)[5], d.expected);
  }
}

TEST_F(DibTest, ContextsAndBitmapsKeepTheirWindowsRules) {
  HDC screen = CreateDCW(u"display", nullptr, nullptr, nullptr);
  ASSERT_NE(screen, nullptr) << "the driver name is case-insensitive";
  RECT box;
  EXPECT_EQ(GetClipBox(screen, &box), SIMPLEREGION);
  EXPECT_EQ(box.right, 64);
  EXPECT_EQ(box.bottom, 32);

  SetLastError(0);
  EXPECT_EQ(CreateDCW(u"WINSPOOL", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(CreateDCA("DISPLAY", nullptr, nullptr, nullptr) != nullptr, true);

  HDC mem = CreateCompatibleDC(screen);
  EXPECT_EQ(GetDeviceCaps(mem, BITSPIXEL), 1) << "a new memory context holds a 1 x 1 monochrome bitmap";
  // This must happen while mem still holds its first bitmap, since the new bitmap takes its format
  // from the one selected; the screen gives the next one 32 bits.
  HBITMAP mono = CreateCompatibleBitmap(mem, 4, 4);
  HBITMAP colour = CreateCompatibleBitmap(screen, 4, 4);
  HBITMAP tiny = CreateCompatibleBitmap(screen, 0, 7);
  ASSERT_NE(tiny, nullptr) << "a zero size gives the 1 x 1 monochrome bitmap";
  SetLastError(0);
  // A negative size is an error, whereas the zero size above is accepted.
  EXPECT_EQ(CreateCompatibleBitmap(screen, -1, 4), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  // 2^20 x 2^20 is 2^40 pixels, which a 32-bit product would wrap to 0. The request must fail for
  // lack of memory and not yield a tiny bitmap.
  EXPECT_EQ(CreateCompatibleBitmap(screen, 1 << 20, 1 << 20), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

  // The previous bitmap is kept so that it can be put back, as colour cannot be deleted while
  // selected.
  HGDIOBJ old = SelectObject(mem, colour);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(GetClipBox(mem, &box), SIMPLEREGION);
  EXPECT_EQ(box.right, 4);
  HDC other = CreateCompatibleDC(screen);
  EXPECT_EQ(SelectObject(other, colour), nullptr) << "a bitmap lives in one context";
  EXPECT_FALSE(DeleteObject(colour)) << "still selected";
  EXPECT_EQ(SelectObject(mem, old), reinterpret_cast<HGDIOBJ>(colour));
  EXPECT_TRUE(DeleteObject(colour));

  // A monochrome bitmap keeps white as white and turns other colours black.
  desk->SetBackground(RGB(255, 255, 255));
  // Columns 0 and 1 stay white and columns 2 and 3 turn light grey, which is not white and so must
  // come out black.
  AddWindow(RECT{2, 0, 4, 4}, RGB(200, 200, 200));
  SelectObject(mem, mono);
  ASSERT_TRUE(BitBlt(mem, 0, 0, 4, 4, screen, 0, 0, SRCCOPY));
  std::vector<uint32_t> px = Read32(mem, mono, 4, 4);
  EXPECT_EQ(px[0], 0x00FFFFFFu);
  EXPECT_EQ(px[2], 0u);
  // Deselects mono, which lets the DeleteObject call near the end succeed.
  SelectObject(mem, old);

  SetLastError(0);
  EXPECT_FALSE(DeleteDC(reinterpret_cast<HDC>(static_cast<uintptr_t>(0x4440))));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  SetLastError(0);
  EXPECT_EQ(GetClipBox(reinterpret_cast<HDC>(static_cast<uintptr_t>(0x4440)), &box), ERROR);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(BitBlt(screen, 0, 0, 4, 4, mem, 0, 0, SRCCOPY)) << "the screen itself is not painted";

  HDC got = GetDC(nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(ReleaseDC(nullptr, got), 1);
  EXPECT_EQ(ReleaseDC(nullptr, mem), 0) << "only GetDC contexts are released";
  EXPECT_TRUE(DeleteObject(mono));
  EXPECT_TRUE(DeleteObject(tiny));
  DeleteDC(other);
  DeleteDC(mem);
  DeleteDC(screen);
}

TEST_F(DibTest, WindowContextsCopyFromTheWindowOrigin) {
  HWND w = AddWindow(RECT{10, 4, 30, 20}, RGB(0, 0, 255));
  AddWindow(RECT{12, 6, 14, 8}, RGB(255, 255, 0), 200);  // a window above it
  HDC wdc = GetDC(w);
  ASSERT_NE(wdc, nullptr);
  RECT box;
  EXPECT_EQ(GetClipBox(wdc, &box), SIMPLEREGION);
  // The box is measured from the window's own corner: 30 - 10 = 20 wide and 20 - 4 = 16 high.
  EXPECT_EQ(box.right, 20);
  EXPECT_EQ(box.bottom, 16);
  Capture c;
  MakeCapture(c, 4, 4);
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 4, 4, wdc, 0, 0, SRCCOPY));
  std::vector<uint32_t> px = Read32(c.mem, c.bmp, 4, 4);
  EXPECT_EQ(px[0], 0x000000FFu);
  // Pixel (2, 2) of the copy is screen position (12, 6), the top left corner of the upper window.
  EXPECT_EQ(px[2 * 4 + 2], 0x00FFFF00u) << "the screen as shown, windows above included";
  EXPECT_EQ(ReleaseDC(w, wdc), 1);
  desk->DestroyWindow(w);
  SetLastError(0);
  EXPECT_EQ(GetDC(w), nullptr);
  // A dead window has its own error code, distinct from the ERROR_INVALID_HANDLE given for
  // contexts and bitmaps.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(DibTest, ContextFaultsCarryTheConfiguredError) {
  for (const char* call : {"CreateDCW", "CreateCompatibleDC", "CreateCompatibleBitmap"}) {
    SCOPED_TRACE(call);
    // The screen context is made before the fault is set, or the CreateDCW case would fail here in
    // its own setup.
    HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(screen, nullptr);
    winlayer::control::SetFault(call, 42);
    SetLastError(0);
    void* h = nullptr;
    if (std::string(call) == "CreateDCW") h = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    if (std::string(call) == "CreateCompatibleDC") h = CreateCompatibleDC(screen);
    if (std::string(call) == "CreateCompatibleBitmap") h = CreateCompatibleBitmap(screen, 4, 4);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), 42u);
    DeleteDC(screen);
    // Cleared on each pass so that no fault reaches the setup of the next one.
    winlayer::control::ClearFaults();
  }
}

}  // namespace
}  // namespace gditest
