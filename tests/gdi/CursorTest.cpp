/*
 * Checks the Windows cursor calls against a simulated desktop. The tests set position, visibility
 * and shape on desk, then look at the result through the API: GetCursorInfo yields a handle, which
 * GetIconInfo and DrawIconEx take to give out bitmaps or paint pixels. Errors are provoked with
 * bad arguments, unknown handles and SetFault, which makes the named call fail with a chosen error
 * code.
 */
#include "GdiFixture.h"

namespace gditest {
namespace {

using CursorTest = GdiTest;

winlayer::CursorImage Solid(int w, int h, uint32_t argb, POINT hot) {
  winlayer::CursorImage img;
  img.width = w;
  img.height = h;
  img.hotspot = hot;
  // The width is widened before multiplying, so the product is not computed in int.
  img.argb.assign(static_cast<size_t>(w) * h, argb);
  return img;
}

TEST_F(CursorTest, CursorInfoReportsPositionVisibilityAndAHandlePerShape) {
  CURSORINFO ci{};
  // The size field tells the call which structure it got, so a wrong size must be refused.
  ci.cbSize = sizeof(ci) + 4;
  // Cleared first, so an old error code cannot satisfy the check.
  SetLastError(0);
  EXPECT_FALSE(GetCursorInfo(&ci));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetCursorInfo(nullptr));

  desk->SetCursorPos(POINT{7, 9});
  desk->ShowCursor(true);
  ci.cbSize = sizeof(ci);
  ASSERT_TRUE(GetCursorInfo(&ci));
  EXPECT_EQ(ci.flags, static_cast<DWORD>(CURSOR_SHOWING));
  EXPECT_EQ(ci.ptScreenPos.x, 7);
  EXPECT_EQ(ci.ptScreenPos.y, 9);
  HCURSOR first = ci.hCursor;
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(GetCursorInfo(&ci));
  EXPECT_EQ(ci.hCursor, first) << "same shape, same handle";

  desk->SetCursorShape(Solid(4, 4, 0xFF00FF00, POINT{1, 1}));
  desk->ShowCursor(false);
  ASSERT_TRUE(GetCursorInfo(&ci));
  // A hidden cursor is still reported successfully, with its handle but without the showing flag.
  EXPECT_EQ(ci.flags, 0u);
  EXPECT_NE(ci.hCursor, first);

  desk->SetCursorUnavailable(true);
  EXPECT_FALSE(GetCursorInfo(&ci));
  desk->SetCursorUnavailable(false);
  winlayer::control::SetFault("GetCursorInfo", 77);
  SetLastError(0);
  EXPECT_FALSE(GetCursorInfo(&ci));
  EXPECT_EQ(GetLastError(), 77u);
}

// The structure starts zeroed, so the handle is null if the call fails without filling it.
HCURSOR CurrentCursor() {
  CURSORINFO ci{};
  ci.cbSize = sizeof(ci);
  EXPECT_TRUE(GetCursorInfo(&ci));
  return ci.hCursor;
}

TEST_F(CursorTest, IconInfoGivesTheHotspotAndBitmapsTheCallerDeletes) {
  desk->SetCursorShape(Solid(6, 5, 0xFF112233, POINT{2, 3}));
  ICONINFO ii{};
  ASSERT_TRUE(GetIconInfo(CurrentCursor(), &ii));
  EXPECT_FALSE(ii.fIcon);
  EXPECT_EQ(ii.xHotspot, 2u);
  EXPECT_EQ(ii.yHotspot, 3u);
  ASSERT_NE(ii.hbmColor, nullptr);
  ASSERT_NE(ii.hbmMask, nullptr);
  HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  std::vector<uint32_t> colour = Read32(screen, ii.hbmColor, 6, 5);
  EXPECT_EQ(colour[0], 0x00112233u);
  // GetIconInfo makes both bitmaps for the caller, who has to delete them; a successful delete
  // shows that the handles were real.
  EXPECT_TRUE(DeleteObject(ii.hbmColor));
  EXPECT_TRUE(DeleteObject(ii.hbmMask));

  // A monochrome mask cursor: AND over XOR in one bitmap twice as high.
  winlayer::CursorImage mono;
  mono.width = 2;
  mono.height = 2;
  mono.andMask = {1, 0, 1, 0};
  mono.xorColor = {0, 0xFFFFFF, 0, 0};
  desk->SetCursorShape(mono);
  ASSERT_TRUE(GetIconInfo(CurrentCursor(), &ii));
  // A monochrome cursor has no colour bitmap, so only the mask needs deleting.
  EXPECT_EQ(ii.hbmColor, nullptr);
  BITMAPINFO q{};
  q.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // With no pixel buffer and a bit count of 0, GetDIBits only fills in the header. The 2 AND rows
  // and 2 XOR rows give the height of 4.
  ASSERT_NE(GetDIBits(screen, ii.hbmMask, 0, 1, nullptr, &q, DIB_RGB_COLORS), 0);
  EXPECT_EQ(q.bmiHeader.biHeight, 4);
  EXPECT_EQ(q.bmiHeader.biBitCount, 1);
  DeleteObject(ii.hbmMask);
  DeleteDC(screen);

  SetLastError(0);
  EXPECT_FALSE(GetIconInfo(reinterpret_cast<HICON>(static_cast<uintptr_t>(0x123)), &ii));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CURSOR_HANDLE));
  winlayer::control::SetFault("GetIconInfo", 31);
  EXPECT_FALSE(GetIconInfo(CurrentCursor(), &ii));
}

TEST_F(CursorTest, DrawIconExBlendsAlphaAndAppliesMasksClipped) {
  desk->SetBackground(RGB(100, 100, 100));
  Capture c;
  MakeCapture(c, 4, 4);
  // Copies the grey desktop into the bitmap, so the cursor is blended over known pixels.
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 4, 4, c.screen, 0, 0, SRCCOPY));

  // Half-transparent red, premultiplied: 0x80 red over grey 100.
  desk->SetCursorShape(Solid(3, 3, 0x80800000, POINT{0, 0}));
  // Drawn at (-1, -1): only its lower-right 2 x 2 lands in the bitmap.
  ASSERT_TRUE(DrawIconEx(c.mem, -1, -1, CurrentCursor(), 0, 0, 0, nullptr, DI_NORMAL | DI_COMPAT));
  std::vector<uint32_t> px = Read32(c.mem, c.bmp, 4, 4);
  // The shape's alpha is 0x80, so 255 - 128 = 127 parts of the grey remain: (100 * 127 + 127) /
  // 255 = 50. Red becomes 128 + 50 = 178 and the other channels 50, which makes 0x00B23232.
  const uint32_t grey = 100, kept = (grey * 127 + 127) / 255;
  const uint32_t blended = ((0x80 + kept) << 16) | (kept << 8) | kept;
  EXPECT_EQ(px[0], blended);
  // Pixels are stored row by row, four to a row, so this is column 1 of row 1, the last one the
  // cursor covers.
  EXPECT_EQ(px[1 * 4 + 1], blended);
  EXPECT_EQ(px[2], 0x00646464u) << "outside the cursor";
  EXPECT_EQ(px[2 * 4 + 0], 0x00646464u);

  // Mask cursor: AND 0 + XOR white = white, AND 1 + XOR white = inverted,
  // AND 1 + XOR 0 = unchanged, AND 0 + XOR 0 = black.
  winlayer::CursorImage m;
  m.width = 4;
  m.height = 1;
  m.andMask = {0, 1, 1, 0};
  m.xorColor = {0xFFFFFF, 0xFFFFFF, 0, 0};
  desk->SetCursorShape(m);
  // Restores the grey background, since the first cursor has left red pixels behind.
  ASSERT_TRUE(BitBlt(c.mem, 0, 0, 4, 4, c.screen, 0, 0, SRCCOPY));
  ASSERT_TRUE(DrawIconEx(c.mem, 0, 3, CurrentCursor(), 0, 0, 0, nullptr, DI_NORMAL));
  px = Read32(c.mem, c.bmp, 4, 4);
  // The cursor is drawn in row 3, so its four pixels are numbers 12 to 15. Inverting the grey
  // gives 0x64 XOR 0xFF = 0x9B.
  EXPECT_EQ(px[12], 0x00FFFFFFu);
  EXPECT_EQ(px[13], 0x009B9B9Bu);
  EXPECT_EQ(px[14], 0x00646464u);
  EXPECT_EQ(px[15], 0u);

  SetLastError(0);
  EXPECT_FALSE(DrawIconEx(c.mem, 0, 0, reinterpret_cast<HICON>(static_cast<uintptr_t>(0x55)), 0, 0, 0, nullptr,
                          DI_NORMAL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CURSOR_HANDLE));
  winlayer::control::SetFault("DrawIconEx", 8);
  SetLastError(0);
  EXPECT_FALSE(DrawIconEx(c.mem, 0, 0, CurrentCursor(), 0, 0, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(GetLastError(), 8u);
}

}  // namespace
}  // namespace gditest
