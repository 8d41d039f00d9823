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

struct Bitmap : GdiObject {
  Bitmap() : GdiObject(ObjKind::Bitmap) {}
  int width = 0;
  int height = 0;
  int bpp = 32;
  bool stock = false;
  HDC selectedInto = nullptr;
  PixelVector pixels;
  std::unique_ptr<ScreenCopy> screen;  // since its first whole copy of the screen
};

// A drawing into the bitmap's rectangle [l, r) x [t, b): a later copy of the
// screen restores it.
void MarkDrawn(Bitmap& bmp, int l, int t, int r, int b);
// The bitmap no longer holds a copy of the screen (a write the layer doesn't track).
inline void ForgetScreen(Bitmap& bmp) {
  if (bmp.screen) bmp.screen->valid = false;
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
