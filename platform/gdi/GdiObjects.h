// GDI objects behind the handles: device contexts, bitmaps, regions, cursors.
// One lock guards every object; each call takes it once for its whole run.
#pragma once

#include <pixman.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "winlayer/display_backend.h"
#include "platform/gdi/SharedPixels.h"
#include "windows.h"

namespace winlayer::gdi {

enum class ObjKind { Bitmap, Region, DC };
enum class DCKind { Display, Window, Memory };

struct GdiObject {
  explicit GdiObject(ObjKind k) : kind(k) {}
  virtual ~GdiObject() = default;
  ObjKind kind;
};

// Pixels are 0x00RRGGBB words, top row first, already reduced to `bpp`.
// Large ones may sit in shared memory that the back-end reads the screen into.
typedef std::vector<uint32_t, PixelAllocator<uint32_t>> PixelVector;

// What a bitmap holds of the screen, so that the next copy of the same
// screen rectangle re-reads only what changed since: the screen's damage
// (the tracker's) and whatever was drawn into the bitmap (`drawn`).
struct ScreenCopy {
  ScreenCopy() { pixman_region32_init(&drawn); }
  ~ScreenCopy() { pixman_region32_fini(&drawn); }
  ScreenCopy(const ScreenCopy&) = delete;
  ScreenCopy& operator=(const ScreenCopy&) = delete;

  std::weak_ptr<DisplayBackend> backend;  // the one `damage` tracks
  std::unique_ptr<ScreenDamage> damage;   // null: the back-end can't track
  bool valid = false;                     // the pixels are the copy below, plus `drawn`
  RECT source{0, 0, 0, 0};                // physical screen rectangle that fills the bitmap
  DisplayMode mode;
  bool includeLayered = false;
  pixman_region32_t drawn;                // bitmap coordinates
};

// The bitmap as the last whole-image GetDIBits packed it, so that the next one
// packs again only what changed since and can say which lines differ.
struct PackedImage {
  PackedImage() { pixman_region32_init(&dirty); }
  ~PackedImage() { pixman_region32_fini(&dirty); }
  PackedImage(const PackedImage&) = delete;
  PackedImage& operator=(const PackedImage&) = delete;

  std::vector<uint8_t> bytes;  // the image in the DIB layout below
  int bits = 0;
  bool topDown = false;
  bool valid = false;          // `bytes` is the bitmap's pack, but for `dirty`
  bool replaced = true;        // the bitmap was written whole since the last pack
  pixman_region32_t dirty;     // bitmap coordinates
  // The last whole-image write: where it went, its format and its number.
  const void* lastDest = nullptr;
  int lastBits = 0;
  bool lastTopDown = false;
  uint64_t lastSerial = 0;
};

struct Bitmap : GdiObject {
  Bitmap() : GdiObject(ObjKind::Bitmap) {}
  int width = 0;
  int height = 0;
  int bpp = 32;
  bool stock = false;
  HDC selectedInto = nullptr;
  PixelVector pixels;
  std::unique_ptr<ScreenCopy> screen;  // since its first whole copy of the screen
  std::unique_ptr<PackedImage> packed;  // screen copies, since their first whole-image read
};

// A drawing into the bitmap's rectangle [l, r) x [t, b): a later copy of the
// screen restores it, and the next pack packs it again.
void MarkDrawn(Bitmap& bmp, int l, int t, int r, int b);
// A write into that rectangle that the next pack must pack again.
void MarkRepack(Bitmap& bmp, int l, int t, int r, int b);
// The bitmap was written whole (its packed image is no longer of use).
inline void ReplacedWhole(Bitmap& bmp) {
  if (bmp.packed) {
    bmp.packed->valid = false;
    bmp.packed->replaced = true;
  }
}
// The bitmap no longer holds a copy of the screen (a write the layer doesn't track).
inline void ForgetScreen(Bitmap& bmp) {
  if (bmp.screen) bmp.screen->valid = false;
  ReplacedWhole(bmp);
}

struct Region : GdiObject {
  Region() : GdiObject(ObjKind::Region) { pixman_region32_init(&rgn); }
  ~Region() override { pixman_region32_fini(&rgn); }
  pixman_region32_t rgn;
};

struct DC : GdiObject {
  DC() : GdiObject(ObjKind::DC) {}
  DCKind dcKind = DCKind::Display;
  bool fromGetDC = false;
  WindowId window = 0;      // DCKind::Window
  HBITMAP bitmap = nullptr;  // DCKind::Memory: the selected bitmap
  std::u16string device;     // display device name, empty for the primary
};

// The single lock of the GDI object table.
std::recursive_mutex& Lock();

// Handle table (caller holds Lock()).
HGDIOBJ Insert(std::shared_ptr<GdiObject> obj);
GdiObject* Find(const void* handle);
bool Erase(const void* handle);

template <class T>
T* FindAs(const void* handle, ObjKind kind) {
  GdiObject* o = Find(handle);
  return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
}
inline DC* FindDC(HDC h) { return FindAs<DC>(h, ObjKind::DC); }
inline Bitmap* FindBitmap(HBITMAP h) { return FindAs<Bitmap>(h, ObjKind::Bitmap); }
inline Region* FindRegion(HRGN h) { return FindAs<Region>(h, ObjKind::Region); }

// The 1 x 1 monochrome bitmap every new memory context starts with.
HBITMAP StockBitmap();

// Creates a bitmap object (caller holds Lock()); null when too large.
HBITMAP NewBitmap(int width, int height, int bpp);

// Cursor handles for back-end shape ids (stable for the process's life).
HCURSOR CursorHandleForShape(uint32_t shapeId);
bool ShapeForCursorHandle(HCURSOR h, uint32_t& shapeId);

// Fault injection: true (last error set) when the named call is set to fail.
bool Fault(const char* callName);

// Last error of the calling thread.
void SetError(DWORD code);

// Display device names that CreateDC accepts besides the primary display
// (a mirror driver's device adds its own).
void SetDeviceNameFilter(std::function<bool(const std::u16string&)> accept);
bool DeviceNameAccepted(const std::u16string& name);

// Window id of an HWND.
inline WindowId Wid(HWND h) { return static_cast<WindowId>(reinterpret_cast<uintptr_t>(h)); }
inline HWND Hwnd(WindowId id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

}  // namespace winlayer::gdi
