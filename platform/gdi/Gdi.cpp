// Device contexts, bitmaps, BitBlt and GetDIBits over the display back-end.
#include <algorithm>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/gdi/GdiObjects.h"
#include "platform/gdi/PixelDepth.h"
#include "winlayer/dib_changes.h"

using namespace winlayer;
using namespace winlayer::gdi;

namespace {

// Recursive because entry points hold the lock while they call helpers that take it again:
// CreateDisplayDC keeps it across DeviceNameAccepted, which locks on its own.
typedef std::lock_guard<std::recursive_mutex> Guard;

// Folds only a to z, independent of locale. The lengths are compared first, so b[i] stays within
// the string.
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

// Widens byte by byte without a code page. The step through unsigned char keeps a byte such as
// 0xE9 at 0x00E9; a signed char would extend it to 0xFFE9. Null gives an empty string.
std::u16string FromNarrow(LPCSTR s) {
  std::u16string out;
  if (s)
    for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

// The caller must hold Lock(), since Insert changes the shared table without locking.
HDC NewDC(DCKind kind, bool fromGetDC, WindowId window, const std::u16string& device) {
  auto dc = std::make_shared<DC>();
  dc->dcKind = kind;
  dc->fromGetDC = fromGetDC;
  dc->window = window;
  dc->device = device;
  // A memory context starts with the shared 1x1 stock bitmap selected, so later lookups of its
  // bitmap have something to find and SelectObject has an old handle to return.
  if (kind == DCKind::Memory) dc->bitmap = StockBitmap();
  return reinterpret_cast<HDC>(Insert(dc));
}

// hasDriver tells a null driver from an empty one, which look the same once converted. Null driver
// with no device fails, "DISPLAY" with no device gives the primary display, and a null driver with
// a device name is judged by that name alone.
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
  // Other names pass only if the installed filter accepts them, and the name is kept in the
  // context. The primary display is stored with an empty name instead.
  if (DeviceNameAccepted(device)) return NewDC(DCKind::Display, false, 0, device);
  SetError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

// Physical screen rectangle a screen-type context draws from.
bool SourceArea(const DC& dc, DisplayBackend& backend, RECT& origin, RECT& area, DisplayMode* modeOut = nullptr) {
  DisplayMode mode = backend.GetMode();
  if (modeOut) *modeOut = mode;
  RECT screen{0, 0, mode.width, mode.height};
  if (dc.dcKind == DCKind::Window) {
    WindowInfo info;
    if (!backend.GetWindowInfo(dc.window, info)) return false;
    // Window rectangles are multiplied by the scale factor to get physical pixels, and the casts
    // drop the fraction: a left edge of 101 at factor 1.5 becomes 151.
    double f = backend.ScaleFactor();
    RECT rc{static_cast<LONG>(info.rect.left * f), static_cast<LONG>(info.rect.top * f),
            static_cast<LONG>(info.rect.right * f), static_cast<LONG>(info.rect.bottom * f)};
    // origin keeps the window's unclipped corner, because context coordinates count from there,
    // while area is cut to the screen. For a window starting at x = -10, origin.left is -10 and
    // area.left is 0. A window wholly off the screen gives an area with right <= left or bottom <=
    // top, which callers must test for.
    origin = rc;
    area = RECT{std::max(rc.left, screen.left), std::max(rc.top, screen.top), std::min(rc.right, screen.right),
                std::min(rc.bottom, screen.bottom)};
    return true;
  }
  origin = RECT{0, 0, mode.width, mode.height};
  area = screen;
  return true;
}

// Changed areas beyond this share of the bitmap are read whole: one large
// read costs less than many round trips.
constexpr int64_t kPartialReadShare = 2;  // at most 1/2
// A region split into more boxes than this is also read whole, however small its area.
constexpr int kMaxPartialReads = 32;

// Reads the screen rectangle (x, y, w, h) into the bitmap at (bx, by) and
// reduces it to the bitmap's depth. changed: a part of the bitmap's last read.
bool ReadIntoBitmap(DisplayBackend& backend, Bitmap& bmp, int bx, int by, int x, int y, int w, int h,
                    bool includeLayered, bool changed = false) {
  // The rectangle must already be clipped to the bitmap; nothing here checks bounds. The stride is
  // that of the full bitmap row, so a partial read lands between pixels that stay as they are.
  uint32_t* out = &bmp.pixels[static_cast<size_t>(by) * bmp.width + bx];
  uint8_t* const dst = reinterpret_cast<uint8_t*>(out);
  const size_t stride = static_cast<size_t>(bmp.width) * 4;
  if (!(changed ? backend.ReadChangedPixels(x, y, w, h, dst, stride, includeLayered)
                : backend.ReadPixels(x, y, w, h, dst, stride, includeLayered)))
    return false;
  // Reduced run by run, because the pixels between the end of one run and the start of the next
  // were not part of this read.
  if (bmp.bpp < 24)
    for (int r = 0; r < h; ++r) ReduceRun(out + static_cast<size_t>(r) * bmp.width, static_cast<size_t>(w), bmp.bpp);
  return true;
}

// A copy of the screen rectangle `source` that fills the whole bitmap: only
// what changed since the bitmap's last such copy is read again, when that is
// known, and the whole rectangle otherwise.
bool CopyScreen(const std::shared_ptr<DisplayBackend>& backend, Bitmap& bmp, const RECT& source,
                const DisplayMode& mode, bool includeLayered) {
  if (!bmp.screen) bmp.screen = std::make_unique<ScreenCopy>();
  ScreenCopy& copy = *bmp.screen;
  // A tracker belongs to the backend that made it. After a change of backend its answers say
  // nothing about the new screen, so both it and the copy are dropped.
  if (copy.backend.lock() != backend) {
    copy.damage.reset();
    copy.valid = false;
  }
  if (!copy.damage) {
    copy.backend = backend;
    copy.damage = backend->TrackDamage();
    copy.valid = false;  // nothing is known before the tracker
  }
  // Taken before any read, so that a change after it is in the next answer.
  static thread_local std::vector<RECT> changes;
  // Take comes before the validity checks, so the changes are collected on each call, even one
  // that ends up reading the whole rectangle.
  const bool known = copy.damage && copy.damage->Take(changes);
  // A tracker that can't say what changed is replaced, and this call reads everything. The new one
  // starts before that read, so the next call can be partial again.
  if (copy.damage && !known) {
    copy.damage = backend->TrackDamage();
    copy.valid = false;
  }
  // The old pixels can be kept only if they came from the same rectangle, in the same mode and
  // with the same choice about layered windows. Otherwise the unchanged areas would hold the wrong
  // picture.
  bool partial = known && copy.valid && copy.source.left == source.left && copy.source.top == source.top &&
                 copy.source.right == source.right && copy.source.bottom == source.bottom && copy.mode.width == mode.width &&
                 copy.mode.height == mode.height && copy.mode.bitsPerPixel == mode.bitsPerPixel &&
                 copy.includeLayered == includeLayered;
  // Cleared until the read has succeeded, so the failure return below leaves no copy that a later
  // call would build on.
  copy.valid = false;
  pixman_region32_t todo;
  pixman_region32_init(&todo);
  if (partial) {
    // Starts from what was drawn over the bitmap since the last copy: those pixels differ from the
    // screen even where the screen itself did not change.
    pixman_region32_copy(&todo, &copy.drawn);
    for (const RECT& r : changes) {
      // Clips the change to the source and moves it to bitmap coordinates. With source.left = 100,
      // a change from x = 90 to 130 becomes 0 to 30. Changes wholly outside give an empty box and
      // are skipped.
      const LONG l = std::max(r.left, source.left) - source.left, t = std::max(r.top, source.top) - source.top;
      const LONG rr = std::min(r.right, source.right) - source.left, b = std::min(r.bottom, source.bottom) - source.top;
      if (rr > l && b > t) pixman_region32_union_rect(&todo, &todo, l, t, static_cast<unsigned>(rr - l), static_cast<unsigned>(b - t));
    }
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&todo, &n);
    int64_t area = 0;
    // The boxes of a region don't overlap, so their areas add up exactly. For a 1920x1080 bitmap
    // (2073600 pixels) partial reads are used up to 1036800 changed pixels.
    for (int i = 0; i < n; ++i) area += int64_t(boxes[i].x2 - boxes[i].x1) * (boxes[i].y2 - boxes[i].y1);
    partial = n <= kMaxPartialReads && area * kPartialReadShare <= int64_t(bmp.width) * bmp.height;
  }
  bool ok = true;
  if (partial) {
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&todo, &n);
    for (int i = 0; i < n && ok; ++i) {
      // MarkRepack rather than MarkDrawn: the packed image must take up these pixels, but they
      // match the screen and must not be read again by the next copy.
      MarkRepack(bmp, boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2);
      ok = ReadIntoBitmap(*backend, bmp, boxes[i].x1, boxes[i].y1, source.left + boxes[i].x1, source.top + boxes[i].y1,
                          boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1, includeLayered, true);
    }
  } else {
    ReplacedWhole(bmp);
    ok = ReadIntoBitmap(*backend, bmp, 0, 0, source.left, source.top, bmp.width, bmp.height, includeLayered);
  }
  // A failure can come after some boxes were already written, leaving old and new pixels mixed, so
  // the bitmap is treated as replaced as a whole.
  if (!ok) ReplacedWhole(bmp);
  pixman_region32_fini(&todo);
  // After a good read nothing drawn is left over the copy. After a failed one valid is false, so
  // the next call reads the whole rectangle and doesn't need this list.
  pixman_region32_clear(&copy.drawn);
  if (!ok) return false;
  // Without a tracker the next call couldn't learn what changed, so the copy isn't marked as
  // reusable.
  copy.valid = copy.damage != nullptr;
  copy.source = source;
  copy.mode = mode;
  copy.includeLayered = includeLayered;
  return true;
}

// r and b are exclusive. The caller passes a rectangle already clipped to the bitmap.
void ZeroRect(Bitmap& bmp, int l, int t, int r, int b) {
  for (int y = t; y < b; ++y) std::fill_n(&bmp.pixels[static_cast<size_t>(y) * bmp.width + l], r - l, 0u);
}

// Four 0x00RRGGBB pixels to twelve B,G,R bytes.
inline void Pack24Scalar(const uint32_t* src, uint8_t* dst, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    // On a little-endian machine the low half of lo holds B0 G0 R0 B1 and the high half G1 R1 B2
    // G2. The unused top bytes fall out through the masks and shifts.
    uint32_t p0 = src[i], p1 = src[i + 1], p2 = src[i + 2], p3 = src[i + 3];
    // Built in registers and stored as 8 + 4 bytes: assembling them in a
    // small array first stalls on store forwarding.
    uint64_t lo = uint64_t((p0 & 0x00FFFFFF) | (p1 << 24)) | (uint64_t(((p1 >> 8) & 0xFFFF) | (p2 << 16)) << 32);
    // The last four bytes are R2 B3 G3 R3; the shift by 8 pushes the top byte of p3 out.
    uint32_t hi = ((p2 >> 16) & 0xFF) | (p3 << 8);
    std::memcpy(dst + i * 3, &lo, 8);
    std::memcpy(dst + i * 3 + 8, &hi, 4);
  }
  // The remaining one to three pixels go byte by byte, so nothing is written past 3 * n bytes.
  for (; i < n; ++i) {
    uint32_t p = src[i];
    dst[i * 3] = static_cast<uint8_t>(p);
    dst[i * 3 + 1] = static_cast<uint8_t>(p >> 8);
    dst[i * 3 + 2] = static_cast<uint8_t>(p >> 16);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels to 48 bytes with byte shuffles, where the processor has them.
// kStream: stores that bypass the cache, for images far larger than it: the
// destination isn't read first, and the source isn't pushed out.
template <bool kStream>
__attribute__((target("ssse3"))) void Pack24Ssse3(const uint32_t* src, uint8_t* dst, int n) {
  int i = 0;
  if constexpr (kStream) {
    // Pixels until the output is 16-byte aligned (3 is odd, so fewer than 16).
    while (i < n && (reinterpret_cast<uintptr_t>(dst + i * 3) & 15) != 0) ++i;
    // Streaming stores need a 16-byte aligned address. If dst ends in hex 4, four pixels (12
    // bytes) reach the boundary; after that each round advances by 48 bytes and stays aligned.
    Pack24Scalar(src, dst, i);
  }
  // Picks the three colour bytes of each pixel and skips the fourth. The -1 entries produce zero
  // bytes, which lets the halves below be merged with OR.
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (; i + 16 <= n; i += 16) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(s), drop);
    __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(s + 1), drop);
    __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(s + 2), drop);
    __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(s + 3), drop);
    __m128i* o = reinterpret_cast<__m128i*>(dst + i * 3);
    // Four groups of 12 bytes fill three registers of 16: v0 is all of a and the first 4 bytes of
    // b, v1 the last 8 of b and the first 8 of c, v2 the last 4 of c and all of d.
    const __m128i v0 = _mm_or_si128(a, _mm_slli_si128(b, 12));
    const __m128i v1 = _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8));
    const __m128i v2 = _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4));
    if constexpr (kStream) {
      _mm_stream_si128(o, v0);
      _mm_stream_si128(o + 1, v1);
      _mm_stream_si128(o + 2, v2);
    } else {
      _mm_storeu_si128(o, v0);
      _mm_storeu_si128(o + 1, v1);
      _mm_storeu_si128(o + 2, v2);
    }
  }
  // Up to 15 pixels are left over.
  Pack24Scalar(src + i, dst + i * 3, n - i);
}
#endif

// stream: the whole output is far larger than the caches (the caller fences).
inline void Pack24(const uint32_t* src, uint8_t* dst, int n, bool stream) {
#if defined(__x86_64__) || defined(__i386__)
  // Tested once at run time, since the SSSE3 code is compiled in whatever the build's baseline is
  // and would be an illegal instruction on a processor without it. The scalar path has no
  // streaming form.
  static const bool haveSsse3 = __builtin_cpu_supports("ssse3");
  if (haveSsse3) {
    if (stream)
      Pack24Ssse3<true>(src, dst, n);
    else
      Pack24Ssse3<false>(src, dst, n);
    return;
  }
#endif
  (void)stream;
  Pack24Scalar(src, dst, n);
}

// Outputs of at least this many bytes are written past the cache.
constexpr int64_t kStreamBytes = int64_t(4) << 20;

// A copy of a whole image out: past the cache when large, like the pack.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("sse2"))) void StreamCopy(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  // Bytes up to the next 16-byte boundary of dst, as the streaming stores require: 11 for an
  // address ending in 5, 0 for one already aligned. The source may have a different alignment,
  // hence the unaligned loads.
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
  std::memcpy(dst, src, std::min(head, n));
  for (i = std::min(head, n); i + 64 <= n; i += 64) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    __m128i* o = reinterpret_cast<__m128i*>(dst + i);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1), c = _mm_loadu_si128(s + 2),
                  d = _mm_loadu_si128(s + 3);
    _mm_stream_si128(o, a);
    _mm_stream_si128(o + 1, b);
    _mm_stream_si128(o + 2, c);
    _mm_stream_si128(o + 3, d);
  }
  std::memcpy(dst + i, src + i, n - i);
  // Streaming stores are weakly ordered. Unlike Pack24, this function fences itself, so its
  // callers need not.
  _mm_sfence();
}
#endif

inline void CopyOut(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool haveSse2 = __builtin_cpu_supports("sse2");
  // A 32-bit 1920x1080 image is 8294400 bytes and is streamed; 1280x720 is 3686400 bytes, below
  // the 4194304 limit, and goes through memcpy.
  if (haveSse2 && n >= static_cast<size_t>(kStreamBytes)) {
    StreamCopy(dst, src, n);
    return;
  }
#endif
  std::memcpy(dst, src, n);
}

// The top byte is cleared, so the fourth byte of each output pixel is 0 whatever the bitmap holds
// there. memcpy is used because dst need not be aligned for uint32_t.
inline void Pack32(const uint32_t* src, uint8_t* dst, int n) {
  for (int i = 0; i < n; ++i) {
    uint32_t p = src[i] & 0x00FFFFFF;
    std::memcpy(dst + i * 4, &p, 4);
  }
}

}  // namespace

WINLAYER_API HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR, const DEVMODEW*) {
  if (Fault("CreateDCW")) return nullptr;
  // The null test is passed along separately, because FromWide turns a null driver into an empty
  // string.
  return CreateDisplayDC(FromWide(pwszDriver), FromWide(pwszDevice), pwszDriver != nullptr);
}

WINLAYER_API HDC CreateDCA(LPCSTR pszDriver, LPCSTR pszDevice, LPCSTR, const DEVMODEA*) {
  if (Fault("CreateDCA")) return nullptr;
  return CreateDisplayDC(FromNarrow(pszDriver), FromNarrow(pszDevice), pszDriver != nullptr);
}

WINLAYER_API HDC CreateCompatibleDC(HDC hdc) {
  if (Fault("CreateCompatibleDC")) return nullptr;
  Guard g(Lock());
  // hdc is only checked, and null is allowed. Nothing is taken over from it: the new context
  // starts with the stock bitmap either way.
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
  // Frees the selected bitmap from this context; otherwise selectedInto would name a dead handle,
  // and the bitmap could neither be deleted nor selected elsewhere.
  if (dc->dcKind == DCKind::Memory)
    if (Bitmap* bmp = FindBitmap(dc->bitmap); bmp && !bmp->stock) bmp->selectedInto = nullptr;
  // The table owns the object, so dc must not be used after this.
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
  // Only the window's id is stored. SourceArea asks for the rectangle again on each use, so the
  // context follows a window that moves, and copies fail once the window can't be queried.
  return NewDC(DCKind::Window, true, Wid(hWnd), u"");
}

WINLAYER_API int ReleaseDC(HWND, HDC hDC) {
  Guard g(Lock());
  DC* dc = FindDC(hDC);
  // The window argument is ignored. Contexts not made by GetDC are left alone and reported with 0,
  // without setting an error.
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
  // An empty size yields the shared 1x1 stock bitmap, not a new object.
  if (cx == 0 || cy == 0) return StockBitmap();
  int bpp = backend->GetMode().bitsPerPixel;
  // A memory context passes on the depth of its selected bitmap. One fresh from CreateCompatibleDC
  // still holds the 1-bit stock bitmap, so the result is 1 bit deep; pass a screen context to get
  // the screen's depth.
  if (dc->dcKind == DCKind::Memory)
    if (Bitmap* sel = FindBitmap(dc->bitmap)) bpp = sel->bpp;
  HBITMAP h = NewBitmap(cx, cy, bpp);
  // NewBitmap returns null both for a size above its pixel limit and for a failed allocation.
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
  // The old bitmap is released before the new one is marked. When the same bitmap is selected
  // again, the mark is cleared and then set; in the opposite order it would end up cleared while
  // still selected.
  if (Bitmap* oldBmp = FindBitmap(old); oldBmp && !oldBmp->stock) oldBmp->selectedInto = nullptr;
  dc->bitmap = reinterpret_cast<HBITMAP>(h);
  // The stock bitmap may be selected into many contexts at once, so its owner isn't recorded.
  if (!bmp->stock) bmp->selectedInto = hdc;
  return reinterpret_cast<HGDIOBJ>(old);
}

WINLAYER_API BOOL DeleteObject(HGDIOBJ ho) {
  Guard g(Lock());
  GdiObject* obj = Find(ho);
  // Contexts are refused here; they go through DeleteDC, which also releases their bitmap.
  if (!obj || obj->kind == ObjKind::DC) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (obj->kind == ObjKind::Bitmap) {
    Bitmap* bmp = static_cast<Bitmap*>(obj);
    // Reports success but keeps the bitmap, since other contexts share it.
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
  RECT origin, area;
  // A window that can't be queried is reported as an empty region, not as an error.
  if (!SourceArea(*dc, *backend, origin, area)) {
    *lprect = RECT{0, 0, 0, 0};
    return NULLREGION;
  }
  // True for a window wholly off the screen. Otherwise the box is given relative to the window's
  // corner: a window from x = -100 to 400 yields 100 to 500.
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
    case HORZRES:
    case DESKTOPHORZRES:
      return mode.width;
    case VERTRES:
    case DESKTOPVERTRES:
      return mode.height;
    case BITSPIXEL:
      // A new memory context answers 1 here, from the stock bitmap. The sizes and refresh rate
      // above and below come from the display mode even for memory contexts.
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
  // The two modifier flags are removed before the comparison; CAPTUREBLT is looked at again
  // further down, for screen sources.
  DWORD op = rop & ~(CAPTUREBLT | NOMIRRORBITMAP);
  if (op != SRCCOPY && op != BLACKNESS && op != WHITENESS) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DC* src = nullptr;
  // The fills need no source, so hdcSrc is not looked at for them.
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
  if (cx <= 0 || cy <= 0) return TRUE;
  // Destination clipped to the bitmap, in 64 bits so huge extents can't wrap.
  int64_t dl = std::max<int64_t>(x, 0), dt = std::max<int64_t>(y, 0);
  // With x = -5, cx = 100 and a bitmap 60 wide, the columns written are 0 to 59. A copy that
  // misses the bitmap altogether succeeds without doing anything.
  int64_t dr = std::min<int64_t>(int64_t(x) + cx, bmp->width), db = std::min<int64_t>(int64_t(y) + cy, bmp->height);
  if (dr <= dl || db <= dt) return TRUE;
  if (op != SRCCOPY) {
    ForgetScreen(*bmp);
    uint32_t v = ReduceToDepth(op == WHITENESS ? 0x00FFFFFF : 0, bmp->bpp);
    for (int64_t row = dt; row < db; ++row)
      std::fill_n(&bmp->pixels[static_cast<size_t>(row) * bmp->width + dl], dr - dl, v);
    return TRUE;
  }
  // Source coordinates of the destination's clipped corner.
  int64_t sl = int64_t(x1) + (dl - x), st = int64_t(y1) + (dt - y);
  // The source corner moved by as much as clipping moved the destination: with x = -5 and x1 = 20,
  // sl is 25.
  int64_t w = dr - dl, h = db - dt;

  if (src->dcKind == DCKind::Memory) {
    Bitmap* sb = FindBitmap(src->bitmap);
    if (!sb) {
      SetError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    ForgetScreen(*bmp);
    bool same = sb == bmp;
    std::vector<uint32_t> copy;
    const uint32_t* from = sb->pixels.data();
    // Source and destination may overlap within one bitmap. Reading from a copy keeps pixels
    // written earlier in the loop from being taken as source.
    if (same) {
      copy.assign(sb->pixels.begin(), sb->pixels.end());
      from = copy.data();
    }
    for (int64_t r = 0; r < h; ++r) {
      int64_t sy = st + r;
      uint32_t* out = &bmp->pixels[static_cast<size_t>(dt + r) * bmp->width + dl];
      for (int64_t c = 0; c < w; ++c) {
        // Source positions outside the source bitmap give black, so the destination rectangle is
        // filled completely.
        int64_t sx = sl + c;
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
  int64_t il = std::max<int64_t>(ax, area.left), it = std::max<int64_t>(ay, area.top);
  int64_t ir = std::min<int64_t>(ax + w, area.right), ib = std::min<int64_t>(ay + h, area.bottom);
  // False as soon as one edge had to be cut, that is, when part of the copy lies off the screen or
  // outside the window.
  bool inside = il == ax && it == ay && ir == ax + w && ib == ay + h;
  const bool includeLayered = (rop & CAPTUREBLT) != 0;
  // Only a copy that fills the whole bitmap from one on-screen rectangle can use CopyScreen,
  // because its record describes the bitmap as a single piece of the screen.
  if (inside && dl == 0 && dt == 0 && dr == bmp->width && db == bmp->height) {
    const RECT source{static_cast<LONG>(ax), static_cast<LONG>(ay), static_cast<LONG>(ax + w), static_cast<LONG>(ay + h)};
    if (!CopyScreen(backend, *bmp, source, mode, includeLayered)) {
      SetError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    return TRUE;
  }
  ForgetScreen(*bmp);
  // Blackens the destination first, so the part the screen can't supply doesn't keep old pixels.
  if (!inside) ZeroRect(*bmp, static_cast<int>(dl), static_cast<int>(dt), static_cast<int>(dr), static_cast<int>(db));
  // The read is shifted by what was cut off. With ax = -10 and area.left = 0, il is 0 and the read
  // starts 10 columns into the destination. If nothing is on the screen, the black fill is the
  // result.
  if (ir > il && ib > it &&
      !ReadIntoBitmap(*backend, *bmp, static_cast<int>(dl + (il - ax)), static_cast<int>(dt + (it - ay)),
                      static_cast<int>(il), static_cast<int>(it), static_cast<int>(ir - il), static_cast<int>(ib - it),
                      includeLayered)) {
    SetError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

namespace {

// Lines [start, start + n) of the DIB (dw pixels wide, `bits` deep) from the bitmap.
void PackLines(const Bitmap& bmp, uint8_t* out, int bits, bool topDown, int64_t stride, int64_t start, int64_t n,
               int64_t dw) {
  const int64_t cols = std::min<int64_t>(dw, bmp.width);
  const int64_t dh = bmp.height;
  // Only the 24-bit packers have a streaming form. The size counts all requested lines, not one,
  // since that decides whether the output outgrows the cache.
  const bool stream = bits == 24 && stride * n >= kStreamBytes;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t line = start + i;
    const int64_t row = topDown ? line : dh - 1 - line;
    uint8_t* dst = out + i * stride;
    int64_t done = 0;
    if (row >= 0 && row < bmp.height) {
      const uint32_t* src = &bmp.pixels[static_cast<size_t>(row) * bmp.width];
      if (bits == 24)
        Pack24(src, dst, static_cast<int>(cols), stream);
      else
        Pack32(src, dst, static_cast<int>(cols));
      done = cols * bits / 8;
    }
    // Clears the columns right of the bitmap and the padding. Five 24-bit pixels take 15 bytes of
    // a 16-byte line, so one byte is cleared.
    std::memset(dst + done, 0, static_cast<size_t>(stride - done));
  }
#if defined(__SSE2__) || defined(__x86_64__)
  // Streamed stores are ordered before whatever hands the image on.
  if (stream) _mm_sfence();
#elif defined(__i386__)
  // A build without SSE2 as its baseline can't use the fence intrinsic here, so a full barrier
  // takes its place.
  if (stream) __sync_synchronize();
#endif
}

// What the last whole-image writes into a few buffers changed (the buffers
// frames are captured into; a consumer asks right after the write).
struct WriteRecord {
  // Used only as a key to compare; the buffer is not read through it, so it may have been freed
  // meanwhile.
  const void* bits = nullptr;
  DibChangeInfo info;
};
constexpr size_t kWriteRecords = 8;
WriteRecord g_writes[kWriteRecords];
// Counts writes across the buffers, under Lock(). The first write gets 1, which leaves 0 free to
// mean that there was none.
uint64_t g_lastSerial = 0;

// The buffer's record, else the one written longest ago (a buffer written
// every frame keeps its record however many others come and go).
WriteRecord& RecordOf(const void* bits) {
  WriteRecord* oldest = &g_writes[0];
  for (WriteRecord& r : g_writes) {
    if (r.bits == bits) return r;
    if (r.info.serial < oldest->info.serial) oldest = &r;
  }
  *oldest = WriteRecord{};
  oldest->bits = bits;
  return *oldest;
}

// A write into `bits` that is not compared with anything.
void Forget(const void* bits) {
  // The fresh serial no longer equals the lastSerial of a bitmap that wrote here before, so its
  // next PackWhole sees that the buffer's content isn't its own.
  WriteRecord& r = RecordOf(bits);
  r.info = DibChangeInfo{};
  r.info.serial = ++g_lastSerial;
}

// Packs the dirty parts of the bitmap into its packed image; `changed` gets
// the lines whose bytes differ from before.
void Repack(const Bitmap& bmp, PackedImage& p, int64_t stride, std::vector<DibLines>& changed) {
  const int bytesPerPixel = p.bits / 8;
  // Keeps the boxes inside the bitmap; the row and line indexes below rely on it.
  pixman_region32_intersect_rect(&p.dirty, &p.dirty, 0, 0, static_cast<unsigned>(bmp.width),
                                 static_cast<unsigned>(bmp.height));
  int count = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&p.dirty, &count);
  // Kept between calls so that a steady stream of frames doesn't allocate each time. row is sized
  // for the widest possible box.
  static thread_local std::vector<uint8_t> row, lineChanged;
  row.resize(static_cast<size_t>(bmp.width) * bytesPerPixel);
  lineChanged.assign(static_cast<size_t>(bmp.height), 0);
  for (int i = 0; i < count; ++i) {
    const pixman_box32_t& b = boxes[i];
    const size_t length = static_cast<size_t>(b.x2 - b.x1) * bytesPerPixel;
    for (int y = b.y1; y < b.y2; ++y) {
      const int64_t line = p.topDown ? y : bmp.height - 1 - y;
      const uint32_t* src = &bmp.pixels[static_cast<size_t>(y) * bmp.width + b.x1];
      if (p.bits == 24)
        Pack24(src, row.data(), b.x2 - b.x1, false);
      else
        Pack32(src, row.data(), b.x2 - b.x1);
      uint8_t* kept = p.bytes.data() + line * stride + int64_t(b.x1) * bytesPerPixel;
      // Areas marked dirty are often repainted with the same pixels. Only lines whose packed bytes
      // really differ are reported as changed.
      if (std::memcmp(kept, row.data(), length) != 0) {
        std::memcpy(kept, row.data(), length);
        lineChanged[static_cast<size_t>(line)] = 1;
      }
    }
  }
  changed.clear();
  for (int32_t line = 0; line < bmp.height; ++line) {
    if (!lineChanged[static_cast<size_t>(line)]) continue;
    if (!changed.empty() && changed.back().end == line)
      ++changed.back().end;
    else
      changed.push_back(DibLines{line, line + 1});
  }
}

// A whole-image read of a bitmap that copies the screen. While the screen
// changes in parts, the bitmap's packed image is kept: only the parts are
// packed again, and the image is copied out whole (the caller may have
// painted over the last one). A bitmap replaced whole is packed straight
// into the output, as a read of a changing screen costs least that way.
void PackWhole(Bitmap& bmp, uint8_t* out, int bits, bool topDown, int64_t stride) {
  if (!bmp.packed) bmp.packed = std::make_unique<PackedImage>();
  PackedImage& p = *bmp.packed;
  WriteRecord& record = RecordOf(out);
  // The change list is meaningful only if the buffer still holds this bitmap's previous image in
  // the same format. A write by another bitmap, or through Forget, gives the record a different
  // serial, and the match fails.
  const bool sameDest = p.lastDest == out && p.lastSerial != 0 && record.info.serial == p.lastSerial &&
                        p.lastBits == bits && p.lastTopDown == topDown;
  DibChangeInfo info;
  info.serial = ++g_lastSerial;
  info.since = sameDest ? p.lastSerial : 0;
  const size_t total = static_cast<size_t>(stride) * static_cast<size_t>(bmp.height);
  // The kept image is in one format only; a request for another depth or line order makes it
  // useless.
  if (p.valid && (p.bits != bits || p.topDown != topDown)) p.valid = false;
  if (p.valid) {
    Repack(bmp, p, stride, info.lines);
    CopyOut(out, p.bytes.data(), total);
    info.change = DibChange::Lines;
  } else if (p.replaced) {
    // No kept image is built here. replaced is cleared below, so if the bitmap isn't replaced
    // again before the next read, that read takes the branch that builds one.
    PackLines(bmp, out, bits, topDown, stride, 0, bmp.height, bmp.width);
    info.change = DibChange::All;
  } else {
    p.bytes.resize(total);
    p.bits = bits;
    p.topDown = topDown;
    PackLines(bmp, p.bytes.data(), bits, topDown, stride, 0, bmp.height, bmp.width);
    p.valid = true;
    CopyOut(out, p.bytes.data(), total);
    info.change = DibChange::All;
  }
  // Whichever branch ran, the pixels so far are accounted for. Marks made from here on belong to
  // the next read.
  pixman_region32_clear(&p.dirty);
  p.replaced = false;
  // The pixels are right in this case too, but there is no known earlier image to compare with, so
  // the caller is told nothing about what changed.
  if (!sameDest) {
    info.change = DibChange::Unknown;
    info.since = 0;
    info.lines.clear();
  }
  p.lastDest = out;
  p.lastBits = bits;
  p.lastTopDown = topDown;
  p.lastSerial = info.serial;
  record.info = std::move(info);
}

}  // namespace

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
    // Lines are rounded up to 4 bytes: 100 pixels at 1 bit need 13 bytes and take 16.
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
  // A negative height means top-down lines. It is negated in 64 bits.
  const int64_t dw = hdr.biWidth, dh = hdr.biHeight < 0 ? -int64_t(hdr.biHeight) : hdr.biHeight;
  const bool topDown = hdr.biHeight < 0;
  const int bits = hdr.biBitCount;
  const int64_t stride = ((dw * bits + 31) / 32) * 4;
  // At the largest accepted size the image is 2^34 bytes, which the 32-bit field can't hold; the
  // field then keeps the caller's value.
  if (stride * dh <= 0xFFFFFFFFll) hdr.biSizeImage = static_cast<DWORD>(stride * dh);
  if (!lpvBits) return 1;
  // A start beyond the image copies nothing and sets no error.
  if (start >= dh) return 0;
  // With 1080 lines, start 1070 and cLines 20, ten lines are copied. The buffer must hold stride *
  // n bytes, and the first requested line goes to its beginning.
  const int64_t n = std::min<int64_t>(cLines, dh - start);
  uint8_t* out = static_cast<uint8_t*>(lpvBits);
  // The capture's case, every frame the same whole image: packed again only
  // where the bitmap changed.
  if (start == 0 && n == dh && bmp->screen && dw == bmp->width && dh == bmp->height) {
    PackWhole(*bmp, out, bits, topDown, stride);
    return static_cast<int>(n);
  }
  Forget(lpvBits);
  // The partial read may have gone to another buffer than the last whole image. Dropping lastDest
  // makes the next PackWhole report an unknown change in either case.
  if (bmp->packed) bmp->packed->lastDest = nullptr;
  PackLines(*bmp, out, bits, topDown, stride, start, n, dw);
  return static_cast<int>(n);
}

WINLAYER_CXX_API void winlayer::ChangedDibLines(const void* bits, DibChangeInfo* info) {
  if (!info) return;
  Guard g(Lock());
  // Searches by hand instead of calling RecordOf, which would evict another buffer's record for an
  // address it doesn't know. Such an address gets a default info.
  for (const WriteRecord& r : g_writes)
    if (bits && r.bits == bits) {
      *info = r.info;
      return;
    }
  *info = DibChangeInfo{};
}
