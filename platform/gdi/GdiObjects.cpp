/*
 * Keeps the process-wide table that maps handle values to reference-counted objects, together with
 * cursor handles, the device name filter and the marks for changed bitmap areas. Objects are made,
 * entered with Insert, looked up with Find and dropped with Erase. These three don't lock, so
 * callers hold Lock() around the lookup and for as long as they use the result. The cursor and
 * filter functions take the lock themselves.
 */
#include "platform/gdi/GdiObjects.h"

#include <map>
#include <new>

#include "winlayer/kernel_control.h"

namespace winlayer::gdi {

namespace {

struct Table {
  std::recursive_mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<GdiObject>> objects;
  // Counts up by 4 and doesn't reuse erased values, so a stale handle finds nothing instead of a
  // newer object.
  uintptr_t next = 0x00A00004;
  HBITMAP stock = nullptr;
  std::map<uint32_t, uintptr_t> cursorByShape;
  std::map<uintptr_t, uint32_t> shapeByCursor;
  uintptr_t nextCursor = 0x00C00006;
  std::function<bool(const std::u16string&)> deviceFilter;
};

Table& T() {
  static Table* table = new Table;  // used by static destructors of other units
  return *table;
}

// Bitmaps above this many pixels are refused rather than attempted.
constexpr int64_t kMaxBitmapPixels = int64_t(1) << 26;

}  // namespace

std::recursive_mutex& Lock() { return T().mutex; }

void MarkRepack(Bitmap& bmp, int l, int t, int r, int b) {
  // Without a valid packed image there is nothing to patch: the next whole read packs all the
  // pixels anyway.
  if (!bmp.packed || !bmp.packed->valid || r <= l || b <= t) return;
  pixman_region32_union_rect(&bmp.packed->dirty, &bmp.packed->dirty, l, t, static_cast<unsigned>(r - l),
                             static_cast<unsigned>(b - t));
}

void MarkDrawn(Bitmap& bmp, int l, int t, int r, int b) {
  MarkRepack(bmp, l, t, r, b);
  // Drawing also hides the screen copy beneath it, so CopyScreen must read this area again.
  // Without a valid copy it reads everything.
  if (!bmp.screen || !bmp.screen->valid || r <= l || b <= t) return;
  pixman_region32_union_rect(&bmp.screen->drawn, &bmp.screen->drawn, l, t, static_cast<unsigned>(r - l),
                             static_cast<unsigned>(b - t));
}

HGDIOBJ Insert(std::shared_ptr<GdiObject> obj) {
  Table& t = T();
  uintptr_t h = t.next;
  t.next += 4;
  t.objects.emplace(h, std::move(obj));
  return reinterpret_cast<HGDIOBJ>(h);
}

// The pointer is borrowed from the table and dies with Erase.
GdiObject* Find(const void* handle) {
  if (!handle) return nullptr;
  Table& t = T();
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second.get();
}

bool Erase(const void* handle) { return T().objects.erase(reinterpret_cast<uintptr_t>(handle)) != 0; }

HBITMAP StockBitmap() {
  Table& t = T();
  if (!t.stock) {
    auto bmp = std::make_shared<Bitmap>();
    bmp->width = bmp->height = 1;
    bmp->bpp = 1;
    bmp->stock = true;
    bmp->pixels.assign(1, 0);
    t.stock = reinterpret_cast<HBITMAP>(Insert(bmp));
  }
  return t.stock;
}

HBITMAP NewBitmap(int width, int height, int bpp) {
  // The product is taken in 64 bits so it can't wrap. 8192x8192 is exactly the limit and still
  // allowed.
  if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxBitmapPixels) return nullptr;
  auto bmp = std::make_shared<Bitmap>();
  bmp->width = width;
  bmp->height = height;
  bmp->bpp = bpp;
  try {
    bmp->pixels.assign(static_cast<size_t>(width) * height, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return reinterpret_cast<HBITMAP>(Insert(bmp));
}

HCURSOR CursorHandleForShape(uint32_t shapeId) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Table& t = T();
  auto it = t.cursorByShape.find(shapeId);
  // A shape keeps its handle for good, so callers can compare cursor handles to see whether the
  // shape changed.
  if (it != t.cursorByShape.end()) return reinterpret_cast<HCURSOR>(it->second);
  uintptr_t h = t.nextCursor;
  t.nextCursor += 4;
  t.cursorByShape[shapeId] = h;
  t.shapeByCursor[h] = shapeId;
  return reinterpret_cast<HCURSOR>(h);
}

bool ShapeForCursorHandle(HCURSOR h, uint32_t& shapeId) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Table& t = T();
  auto it = t.shapeByCursor.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.shapeByCursor.end()) return false;
  shapeId = it->second;
  return true;
}

bool Fault(const char* callName) { return winlayer::FaultHit(callName); }

void SetError(DWORD code) { ::SetLastError(code); }

void SetDeviceNameFilter(std::function<bool(const std::u16string&)> accept) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  T().deviceFilter = std::move(accept);
}

bool DeviceNameAccepted(const std::u16string& name) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  // Without a filter every name is refused. The filter runs with the lock held.
  return T().deviceFilter && T().deviceFilter(name);
}

}  // namespace winlayer::gdi
