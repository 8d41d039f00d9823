// Device contexts, bitmaps, BitBlt and GetDIBits over the display back-end.
// The screen copy, the packing into DIB lines and the change records of
// whole-image reads have their own units.
#include <algorithm>
#include <cstring>

#include "platform/gdi/DibChanges.h"
#include "platform/gdi/GdiObjects.h"
#include "platform/gdi/PixelDepth.h"
#include "platform/gdi/PixelPacking.h"
#include "platform/gdi/ScreenCopy.h"

using namespace winlayer;
using namespace winlayer::gdi;

namespace {

// Implements the device-context and bitmap calls as lookups in one handle table, each running
// under the single lock. A memory context holds one bitmap, and that bitmap's selectedInto points
// back to the context; creation, selection and deletion keep the two in step. A capture runs
// CreateCompatibleDC, CreateCompatibleBitmap, SelectObject, BitBlt from a screen context, then
// GetDIBits. BitBlt and GetDIBits share the bitmap's screen and packed state, which lets repeated
// whole-image captures reuse earlier work, so a write that bypasses that tracking has to
// invalidate it.
typedef std::lock_guard<std::recursive_mutex> Guard;

bool EqualsNoCase(const std::u16string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = a[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    char d = b[i];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    if (c != static_cast<char16_t>(d)) return false;
  }
  return true;
}

std::u16string FromWide(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Widens each byte by value, with no code page. The step through unsigned char stops sign
// extension: 0xE9 becomes U+00E9, not U+FFE9.
std::u16string FromNarrow(LPCSTR s) {
  std::u16string out;
  if (s)
    for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

// The caller holds Lock(), as Insert needs it. fromGetDC is what ReleaseDC later checks, and a
// memory context gets the stock bitmap so that it starts with something selected.
HDC NewDC(DCKind kind, bool fromGetDC, WindowId window, const std::u16string& device) {
  auto dc = std::make_shared<DC>();
  dc->dcKind = kind;
  dc->fromGetDC = fromGetDC;
  dc->window = window;
  dc->device = device;
  if (kind == DCKind::Memory) dc->bitmap = StockBitmap();
  return reinterpret_cast<HDC>(Insert(dc));
}

// hasDriver separates a null driver from an empty one, since both arrive as an empty string. Null
// with no device is refused, while an empty driver with no device gives the primary display. The
// primary is stored with an empty device name even when it was asked for as DISPLAY1.
HDC CreateDisplayDC(const std::u16string& driver, const std::u16string& device, bool hasDriver) {
  Guard g(Lock());
  bool primary = device.empty() || EqualsNoCase(device, "\\\\.\\DISPLAY1");
  if (hasDriver && !driver.empty() && !EqualsNoCase(driver, "DISPLAY")) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!hasDriver && device.empty()) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (primary) return NewDC(DCKind::Display, false, 0, u"");
  if (DeviceNameAccepted(device)) return NewDC(DCKind::Display, false, 0, device);
  SetError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// The caller has already clipped the rectangle to the bitmap and called ForgetScreen; neither is
// done here.
void ZeroRect(Bitmap& bmp, int l, int t, int r, int b) {
  for (int y = t; y < b; ++y) std::fill_n(&bmp.pixels[static_cast<size_t>(y) * bmp.width + l], r - l, 0u);
}

}  // namespace

WINLAYER_API HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR, const DEVMODEW*) {
  // Tested before the lock and any lookup, so an injected failure leaves the object table
  // untouched.
  if (Fault("CreateDCW")) return nullptr;
  return CreateDisplayDC(FromWide(pwszDriver), FromWide(pwszDevice), pwszDriver != nullptr);
}

WINLAYER_API HDC CreateDCA(LPCSTR pszDriver, LPCSTR pszDevice, LPCSTR, const DEVMODEA*) {
  if (Fault("CreateDCA")) return nullptr;
  return CreateDisplayDC(FromNarrow(pszDriver), FromNarrow(pszDevice), pszDriver != nullptr);
}

WINLAYER_API HDC CreateCompatibleDC(HDC hdc) {
  if (Fault("CreateCompatibleDC")) return nullptr;
  Guard g(Lock());
  if (hdc && !FindDC(hdc)) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return NewDC(DCKind::Memory, false, 0, u"");
}

WINLAYER_API BOOL DeleteDC(HDC hdc) {
  Guard g(Lock());
  DC* dc = FindDC(hdc);
  if (!dc) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Frees the bitmap from this context before the handle goes. Otherwise selectedInto would name a
  // dead context, and the bitmap could be neither deleted nor selected elsewhere. The stock bitmap
  // is shared and has no owner recorded.
  if (dc->dcKind == DCKind::Memory)
    if (Bitmap* bmp = FindBitmap(dc->bitmap); bmp && !bmp->stock) bmp->selectedInto = nullptr;
  Erase(hdc);
  return TRUE;
}

WINLAYER_API HDC GetDC(HWND hWnd) {
  if (Fault("GetDC")) return nullptr;
  auto backend = ActiveDisplayBackend();
  Guard g(Lock());
  if (!hWnd || Wid(hWnd) == backend->DesktopWindow()) return NewDC(DCKind::Display, true, 0, u"");
  WindowInfo info;
  if (!backend->GetWindowInfo(Wid(hWnd), info)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return NewDC(DCKind::Window, true, Wid(hWnd), u"");
}

WINLAYER_API int ReleaseDC(HWND, HDC hDC) {
  Guard g(Lock());
  DC* dc = FindDC(hDC);
  // Only contexts from GetDC are released here; others return 0 and stay alive. GetDC makes no
  // memory contexts, so there is no selected bitmap to let go.
  if (!dc || !dc->fromGetDC) return 0;
  Erase(hDC);
  return 1;
}

WINLAYER_API HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
  if (Fault("CreateCompatibleBitmap")) return nullptr;
  auto backend = ActiveDisplayBackend();
  Guard g(Lock());
  DC* dc = FindDC(hdc);
  if (!dc) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (cx < 0 || cy < 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // An empty size yields the shared stock bitmap, which DeleteObject later accepts without
  // erasing.
  if (cx == 0 || cy == 0) return StockBitmap();
  int bpp = backend->GetMode().bitsPerPixel;
  // A memory context passes on the depth of its selected bitmap, not the screen's. A fresh one
  // still holds the monochrome stock bitmap, so callers wanting a colour bitmap pass a screen
  // context.
  if (dc->dcKind == DCKind::Memory)
    if (Bitmap* sel = FindBitmap(dc->bitmap)) bpp = sel->bpp;
  HBITMAP h = NewBitmap(cx, cy, bpp);
  if (!h) SetError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

WINLAYER_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  Guard g(Lock());
  DC* dc = FindDC(hdc);
  GdiObject* obj = Find(h);
  if (!dc || !obj) {
    SetError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (obj->kind != ObjKind::Bitmap || dc->dcKind != DCKind::Memory) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Bitmap* bmp = static_cast<Bitmap*>(obj);
  if (!bmp->stock && bmp->selectedInto && bmp->selectedInto != hdc) {
    SetError(ERROR_INVALID_PARAMETER);  // a bitmap lives in one context at a time
    return nullptr;
  }
  HBITMAP old = dc->bitmap;
  // The old bitmap is released before the new one is claimed. When both are the same bitmap, the
  // reverse order would leave it selected but marked free.
  if (Bitmap* oldBmp = FindBitmap(old); oldBmp && !oldBmp->stock) oldBmp->selectedInto = nullptr;
  dc->bitmap = reinterpret_cast<HBITMAP>(h);
  if (!bmp->stock) bmp->selectedInto = hdc;
  return reinterpret_cast<HGDIOBJ>(old);
}

WINLAYER_API BOOL DeleteObject(HGDIOBJ ho) {
  Guard g(Lock());
  GdiObject* obj = Find(ho);
  // Contexts are refused because DeleteDC must also release their bitmap.
  if (!obj || obj->kind == ObjKind::DC) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (obj->kind == ObjKind::Bitmap) {
    Bitmap* bmp = static_cast<Bitmap*>(obj);
    // Reported as deleted but kept, because other contexts may hold it.
    if (bmp->stock) return TRUE;
    if (bmp->selectedInto) return FALSE;  // still selected into a context
  }
  Erase(ho);
  return TRUE;
}

WINLAYER_API int GetClipBox(HDC hdc, LPRECT lprect) {
  auto backend = ActiveDisplayBackend();
  Guard g(Lock());
  DC* dc = FindDC(hdc);
  if (!dc || !lprect) {
    SetError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return ERROR;
  }
  if (dc->dcKind == DCKind::Memory) {
    Bitmap* bmp = FindBitmap(dc->bitmap);
    *lprect = RECT{0, 0, bmp ? bmp->width : 1, bmp ? bmp->height : 1};
    return SIMPLEREGION;
  }
  // Both rectangles are in screen coordinates, and the result is relative to the origin. With the
  // origin at (100, 50) and an area of (100, 80) to (400, 300), the clip box is (0, 30) to (300,
  // 250).
  RECT origin, area;
  if (!SourceArea(*dc, *backend, origin, area)) {
    *lprect = RECT{0, 0, 0, 0};
    return NULLREGION;
  }
  if (area.right <= area.left || area.bottom <= area.top) {
    *lprect = RECT{0, 0, 0, 0};
    return NULLREGION;
  }
  *lprect = RECT{area.left - origin.left, area.top - origin.top, area.right - origin.left, area.bottom - origin.top};
  return SIMPLEREGION;
}

WINLAYER_API int GetDeviceCaps(HDC hdc, int index) {
  auto backend = ActiveDisplayBackend();
  Guard g(Lock());
  DC* dc = FindDC(hdc);
  if (!dc) {
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  DisplayMode mode = backend->GetMode();
  switch (index) {
    // Sizes come from the display mode for window and memory contexts too, and the desktop
    // variants give the same numbers.
    case HORZRES:
    case DESKTOPHORZRES:
      return mode.width;
    case VERTRES:
    case DESKTOPVERTRES:
      return mode.height;
    case BITSPIXEL:
      if (dc->dcKind == DCKind::Memory)
        if (Bitmap* bmp = FindBitmap(dc->bitmap)) return bmp->bpp;
      return mode.bitsPerPixel;
    case PLANES:
      return 1;
    case VREFRESH:
      return mode.refreshHz;
    default:
      return 0;
  }
}

WINLAYER_API BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
  if (Fault("BitBlt")) return FALSE;
  auto backend = ActiveDisplayBackend();
  Guard g(Lock());
  DC* dst = FindDC(hdc);
  if (!dst) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The two modifier flags are masked off to compare the plain operation; CAPTUREBLT is read from
  // rop again for screen sources.
  DWORD op = rop & ~(CAPTUREBLT | NOMIRRORBITMAP);
  if (op != SRCCOPY && op != BLACKNESS && op != WHITENESS) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DC* src = nullptr;
  if (op == SRCCOPY) {
    src = FindDC(hdcSrc);
    if (!src) {
      SetError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  if (dst->dcKind != DCKind::Memory) {
    SetError(ERROR_NOT_SUPPORTED);  // nothing paints on the screen itself
    return FALSE;
  }
  Bitmap* bmp = FindBitmap(dst->bitmap);
  if (!bmp) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Zero and negative extents succeed without drawing; there is no mirroring.
  if (cx <= 0 || cy <= 0) return TRUE;
  // Destination clipped to the bitmap, in 64 bits so huge extents can't wrap.
  int64_t dl = std::max<int64_t>(x, 0), dt = std::max<int64_t>(y, 0);
  int64_t dr = std::min<int64_t>(int64_t(x) + cx, bmp->width), db = std::min<int64_t>(int64_t(y) + cy, bmp->height);
  if (dr <= dl || db <= dt) return TRUE;
  if (op != SRCCOPY) {
    // These writes aren't tracked as damage. Without this, a later screen copy could take the
    // filled pixels for current screen content.
    ForgetScreen(*bmp);
    uint32_t v = ReduceToDepth(op == WHITENESS ? 0x00FFFFFF : 0, bmp->bpp);
    for (int64_t row = dt; row < db; ++row)
      std::fill_n(&bmp->pixels[static_cast<size_t>(row) * bmp->width + dl], dr - dl, v);
    return TRUE;
  }
  // Source coordinates of the destination's clipped corner.
  int64_t sl = int64_t(x1) + (dl - x), st = int64_t(y1) + (dt - y);
  // Both are positive after the clip. With x = -10, cx = 100 and x1 = 5 on a bitmap 50 wide, dl is
  // 0, dr is 50, sl is 15 and w is 50.
  int64_t w = dr - dl, h = db - dt;

  if (src->dcKind == DCKind::Memory) {
    Bitmap* sb = FindBitmap(src->bitmap);
    if (!sb) {
      SetError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    ForgetScreen(*bmp);
    // Copying within one bitmap reads from a snapshot, since an overlapping copy would otherwise
    // read pixels it had just overwritten.
    bool same = sb == bmp;
    std::vector<uint32_t> copy;
    const uint32_t* from = sb->pixels.data();
    if (same) {
      copy.assign(sb->pixels.begin(), sb->pixels.end());
      from = copy.data();
    }
    for (int64_t r = 0; r < h; ++r) {
      int64_t sy = st + r;
      uint32_t* out = &bmp->pixels[static_cast<size_t>(dt + r) * bmp->width + dl];
      for (int64_t c = 0; c < w; ++c) {
        int64_t sx = sl + c;
        // Positions outside the source bitmap read as black.
        uint32_t v = (sx >= 0 && sy >= 0 && sx < sb->width && sy < sb->height)
                         ? from[static_cast<size_t>(sy) * sb->width + sx]
                         : 0;
        out[c] = ReduceToDepth(v, bmp->bpp);
      }
    }
    return TRUE;
  }

  RECT origin, area;
  DisplayMode mode;
  if (!SourceArea(*src, *backend, origin, area, &mode)) {
    ForgetScreen(*bmp);
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Screen rectangle of the copy, and the part of it the screen can supply.
  int64_t ax = origin.left + sl, ay = origin.top + st;
  // For ax = -20, w = 100 and an area starting at 0, il is 0 and inside is false; the read then
  // lands 20 columns into the destination.
  int64_t il = std::max<int64_t>(ax, area.left), it = std::max<int64_t>(ay, area.top);
  int64_t ir = std::min<int64_t>(ax + w, area.right), ib = std::min<int64_t>(ay + h, area.bottom);
  bool inside = il == ax && it == ay && ir == ax + w && ib == ay + h;
  const bool includeLayered = (rop & CAPTUREBLT) != 0;
  // Only a copy that fills the whole bitmap from available screen can be described by one source
  // rectangle, so only this path keeps the screen state. ForgetScreen must not run before it.
  if (inside && dl == 0 && dt == 0 && dr == bmp->width && db == bmp->height) {
    const RECT source{static_cast<LONG>(ax), static_cast<LONG>(ay), static_cast<LONG>(ax + w), static_cast<LONG>(ay + h)};
    if (!CopyScreen(backend, *bmp, source, mode, includeLayered)) {
      SetError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    return TRUE;
  }
  ForgetScreen(*bmp);
  // Blackens the whole target first, so the parts the screen can't supply don't keep old pixels.
  // With no overlap at all, the call still succeeds.
  if (!inside) ZeroRect(*bmp, static_cast<int>(dl), static_cast<int>(dt), static_cast<int>(dr), static_cast<int>(db));
  if (ir > il && ib > it &&
      !ReadIntoBitmap(*backend, *bmp, static_cast<int>(dl + (il - ax)), static_cast<int>(dt + (it - ay)),
                      static_cast<int>(il), static_cast<int>(it), static_cast<int>(ir - il), static_cast<int>(ib - it),
                      includeLayered)) {
    SetError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

WINLAYER_API int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
                           UINT usage) {
  if (Fault("GetDIBits")) return 0;
  Guard g(Lock());
  Bitmap* bmp = FindBitmap(hbm);
  if (!FindDC(hdc) || !bmp) {
    SetError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!lpbmi || lpbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) ||
      (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAPINFOHEADER& hdr = lpbmi->bmiHeader;
  if (!lpvBits && hdr.biBitCount == 0) {
    // Attribute query: the header only (no colour table is written).
    hdr.biWidth = bmp->width;
    hdr.biHeight = bmp->height;
    hdr.biPlanes = 1;
    hdr.biBitCount = static_cast<WORD>(bmp->bpp);
    hdr.biCompression = BI_RGB;
    // Lines are rounded up to four bytes, as DIBs require.
    hdr.biSizeImage = static_cast<DWORD>(((int64_t(bmp->width) * bmp->bpp + 31) / 32) * 4 * bmp->height);
    return 1;
  }
  // Reads are offered at 24 and 32 bits, uncompressed.
  if ((hdr.biBitCount != 24 && hdr.biBitCount != 32) || hdr.biCompression != BI_RGB || hdr.biWidth <= 0 ||
      hdr.biHeight == 0 || hdr.biHeight == INT32_MIN || hdr.biWidth > 65536 || hdr.biHeight > 65536 ||
      hdr.biHeight < -65536) {
    SetError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int64_t dw = hdr.biWidth, dh = hdr.biHeight < 0 ? -int64_t(hdr.biHeight) : hdr.biHeight;
  const bool topDown = hdr.biHeight < 0;
  const int bits = hdr.biBitCount;
  // Five pixels at 24 bits are 120 bits, which round up to four 32-bit words, or 16 bytes.
  const int64_t stride = ((dw * bits + 31) / 32) * 4;
  // The accepted limits allow 262144 x 65536 bytes, more than 32 bits hold; biSizeImage is then
  // left as it was.
  if (stride * dh <= 0xFFFFFFFFll) hdr.biSizeImage = static_cast<DWORD>(stride * dh);
  if (!lpvBits) return 1;
  if (start >= dh) return 0;
  // Lines past the image's end are cut off, and the return value counts those written.
  const int64_t n = std::min<int64_t>(cLines, dh - start);
  uint8_t* out = static_cast<uint8_t*>(lpvBits);
  // The capture's case, every frame the same whole image: packed again only
  // where the bitmap changed.
  if (start == 0 && n == dh && bmp->screen && dw == bmp->width && dh == bmp->height) {
    PackWhole(*bmp, out, bits, topDown, stride);
    return static_cast<int>(n);
  }
  // A partial or resized read may overwrite a buffer that the change records describe, so its
  // record and the last whole-image destination are both dropped before packing.
  ForgetWrite(lpvBits);
  if (bmp->packed) bmp->packed->lastDest = nullptr;
  // Bottom-up lines count from the bitmap's last row: with 100 rows, start 10 begins at row 89.
  // Columns and lines beyond the bitmap are zeroed.
  PackLines(*bmp, out, bits, topDown, stride, start, n, dw);
  return static_cast<int>(n);
}
