// The cursor: its information, icon information and drawing into a bitmap.
#include <algorithm>

#include "platform/gdi/GdiObjects.h"
#include "platform/gdi/PixelDepth.h"

using namespace winlayer;
using namespace winlayer::gdi;

namespace {

// Recursive: a function that holds the lock can call another that takes it on the same thread.
typedef std::lock_guard<std::recursive_mutex> Guard;

constexpr int kDefaultCursorSize = 32;

// Accepts either one ARGB value per pixel or a full AND/XOR pair. The drawing loops index these
// arrays without bounds checks and rely on this test.
bool Usable(const CursorImage& img) {
  const size_t n = static_cast<size_t>(img.width) * static_cast<size_t>(img.height);
  return img.width > 0 && img.height > 0 &&
         (img.argb.size() == n || (img.andMask.size() == n && img.xorColor.size() == n));
}

// The last shape read, so drawing the same cursor every frame neither asks
// the back-end again nor allocates. Guarded by Lock().
struct ShapeCache {
  // Part of the key, since two back-ends may use the same shape number. Holding the pointer also
  // keeps a new back-end from appearing at the old one's address and matching by mistake.
  std::shared_ptr<DisplayBackend> backend;
  uint32_t shape = 0;
  CursorImage image;
};

// Never freed, so it stays valid while other statics are destroyed at exit.
ShapeCache& Cache() {
  static ShapeCache* cache = new ShapeCache;
  return *cache;
}

// The image of a cursor handle, or null; caller holds Lock() while using it.
const CursorImage* LoadImage(HICON h) {
  uint32_t shape = 0;
  if (!ShapeForCursorHandle(h, shape)) return nullptr;
  auto backend = ActiveDisplayBackend();
  ShapeCache& c = Cache();
  if (c.backend != backend || c.shape != shape) {
    // Read into a local first: a failed or unusable read leaves the cached shape and its key as
    // they were.
    CursorImage img;
    if (!backend->GetCursorImage(shape, img) || !Usable(img)) return nullptr;
    c.backend = backend;
    c.shape = shape;
    c.image = std::move(img);
  }
  return &c.image;
}

// Source-over for colours already multiplied by their alpha. 0x80800000 over 0x000000FF: inv is
// 127, red stays 128, blue becomes (255 * 127 + 127) / 255 = 127, giving 0x0080007F. The clamp
// catches colours brighter than their alpha allows; the top byte comes out 0.
inline uint32_t Blend(uint32_t argb, uint32_t dst) {
  uint32_t a = argb >> 24, inv = 255 - a, out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    uint32_t s = (argb >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
    uint32_t v = s + (d * inv + 127) / 255;
    out |= std::min<uint32_t>(v, 255) << shift;
  }
  return out;
}

}  // namespace

WINLAYER_API BOOL GetCursorInfo(PCURSORINFO pci) {
  if (Fault("GetCursorInfo")) return FALSE;
  if (!pci || pci->cbSize != sizeof(CURSORINFO)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto backend = ActiveDisplayBackend();
  CursorState state;
  if (!backend->GetCursorState(state)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  pci->flags = state.showing ? CURSOR_SHOWING : 0;
  // Shape 0 stands for no shape and gives a null handle.
  pci->hCursor = state.shapeId ? CursorHandleForShape(state.shapeId) : nullptr;
  pci->ptScreenPos = state.pos;
  return TRUE;
}

WINLAYER_API BOOL GetCursorPos(LPPOINT lpPoint) {
  if (!lpPoint) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CursorState state;
  if (!ActiveDisplayBackend()->GetCursorState(state)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *lpPoint = state.pos;
  return TRUE;
}

WINLAYER_API BOOL GetIconInfo(HICON hIcon, PICONINFO piconinfo) {
  if (Fault("GetIconInfo")) return FALSE;
  if (!piconinfo) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Held to the end, because the image returned by LoadImage lives in the shared cache and another
  // thread could replace it.
  Guard g(Lock());
  const CursorImage* loaded = LoadImage(hIcon);
  if (!loaded) {
    SetError(ERROR_INVALID_CURSOR_HANDLE);
    return FALSE;
  }
  const CursorImage& img = *loaded;
  const int w = img.width, h = img.height;
  HBITMAP colour = nullptr, mask = nullptr;
  if (!img.argb.empty()) {
    colour = NewBitmap(w, h, 32);
    mask = NewBitmap(w, h, 1);
    if (colour && mask) {
      Bitmap* c = FindBitmap(colour);
      Bitmap* m = FindBitmap(mask);
      for (size_t i = 0; i < img.argb.size(); ++i) {
        c->pixels[i] = img.argb[i] & 0x00FFFFFF;
        // White in the mask means the screen shows through. Only alpha 0 counts; a
        // half-transparent pixel is marked opaque.
        m->pixels[i] = (img.argb[i] >> 24) == 0 ? 0x00FFFFFF : 0;
      }
    }
  } else {
    // A shape of pure black and white goes out the Windows way for monochrome cursors: no colour
    // bitmap, and a mask of double height with the AND rows above the XOR rows. At 32x32 the mask
    // is 32x64, and XOR pixel i lands at 1024 + i.
    bool mono = std::all_of(img.xorColor.begin(), img.xorColor.end(),
                            [](uint32_t v) { return (v & 0xFFFFFF) == 0 || (v & 0xFFFFFF) == 0xFFFFFF; });
    mask = NewBitmap(w, mono ? h * 2 : h, 1);
    if (!mono) colour = NewBitmap(w, h, 32);
    if (mask && (mono || colour)) {
      Bitmap* m = FindBitmap(mask);
      size_t n = img.andMask.size();
      for (size_t i = 0; i < n; ++i) {
        m->pixels[i] = img.andMask[i] ? 0x00FFFFFF : 0;
        if (mono)
          m->pixels[n + i] = img.xorColor[i] & 0x00FFFFFF;
        else
          FindBitmap(colour)->pixels[i] = img.xorColor[i] & 0x00FFFFFF;
      }
    }
  }
  if (!mask || (!img.argb.empty() && !colour)) {
    if (mask) DeleteObject(mask);
    if (colour) DeleteObject(colour);
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // FALSE marks a cursor rather than an icon. Both bitmaps now belong to the caller, who has to
  // delete them.
  piconinfo->fIcon = FALSE;
  piconinfo->xHotspot = static_cast<DWORD>(img.hotspot.x);
  piconinfo->yHotspot = static_cast<DWORD>(img.hotspot.y);
  piconinfo->hbmMask = mask;
  piconinfo->hbmColor = colour;
  return TRUE;
}

WINLAYER_API BOOL DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth, UINT,
                             HBRUSH, UINT diFlags) {
  if (Fault("DrawIconEx")) return FALSE;
  Guard g(Lock());
  const CursorImage* loaded = LoadImage(hIcon);
  if (!loaded) {
    SetError(ERROR_INVALID_CURSOR_HANDLE);
    return FALSE;
  }
  const CursorImage& img = *loaded;
  // DI_NORMAL is the mask and image bits together, so either one is enough to pass.
  if ((diFlags & DI_NORMAL) == 0 || cxWidth < 0 || cyWidth < 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DC* dc = FindDC(hdc);
  if (!dc) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (dc->dcKind != DCKind::Memory) {
    SetError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  Bitmap* bmp = FindBitmap(dc->bitmap);
  if (!bmp) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // An explicit size wins, then 32 under DI_DEFAULTSIZE, then the image's own size.
  int cw = cxWidth ? cxWidth : (diFlags & DI_DEFAULTSIZE) ? kDefaultCursorSize : img.width;
  int ch = cyWidth ? cyWidth : (diFlags & DI_DEFAULTSIZE) ? kDefaultCursorSize : img.height;
  // Clips to the bitmap in 64 bits, so a position near the int limit plus the size cannot
  // overflow.
  int64_t l = std::max<int64_t>(xLeft, 0), t = std::max<int64_t>(yTop, 0);
  int64_t r = std::min<int64_t>(int64_t(xLeft) + cw, bmp->width), b = std::min<int64_t>(int64_t(yTop) + ch, bmp->height);
  const bool useMask = diFlags & DI_MASK, useImage = diFlags & DI_IMAGE;
  if (r > l && b > t) MarkDrawn(*bmp, static_cast<int>(l), static_cast<int>(t), static_cast<int>(r), static_cast<int>(b));
  for (int64_t y = t; y < b; ++y) {
    int64_t iy = (y - yTop) * img.height / ch;
    uint32_t* row = &bmp->pixels[static_cast<size_t>(y) * bmp->width];
    for (int64_t x = l; x < r; ++x) {
      int64_t ix = (x - xLeft) * img.width / cw;
      size_t i = static_cast<size_t>(iy * img.width + ix);
      uint32_t d = row[x];
      if (!img.argb.empty()) {
        uint32_t p = img.argb[i];
        // Both flags blend, the image alone overwrites even transparent pixels, and the mask alone
        // blackens whatever is not fully transparent.
        if (useImage && useMask)
          d = Blend(p, d);
        else if (useImage)
          d = p & 0x00FFFFFF;
        else
          d = (p >> 24) ? 0 : d;
      } else {
        // AND first, then XOR: a set mask entry keeps the destination, so with white in xorColor
        // the pixel is inverted, and with black it is left alone.
        if (useMask && !img.andMask[i]) d = 0;
        if (useImage) d ^= img.xorColor[i] & 0x00FFFFFF;
      }
      row[x] = ReduceToDepth(d, bmp->bpp);
    }
  }
  return TRUE;
}
