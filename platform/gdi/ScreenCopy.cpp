// Copies of the screen into bitmaps.
#include "platform/gdi/ScreenCopy.h"

#include <algorithm>
#include <vector>

#include "platform/gdi/PixelDepth.h"

namespace winlayer::gdi {

namespace {

// Changed areas beyond this share of the bitmap are read whole: one large
// read costs less than many round trips.
constexpr int64_t kPartialReadShare = 2;  // at most 1/2
constexpr int kMaxPartialReads = 32;

}  // namespace

// For a window, origin is its whole scaled rectangle and area the part of it on the screen: a left
// edge at -100 gives origin.left -100 and area.left 0. A window wholly off the screen still
// returns true, with an area that has no extent. modeOut is filled in even when the window isn't
// found.
bool SourceArea(const DC& dc, DisplayBackend& backend, RECT& origin, RECT& area, DisplayMode* modeOut) {
  DisplayMode mode = backend.GetMode();
  if (modeOut) *modeOut = mode;
  RECT screen{0, 0, mode.width, mode.height};
  if (dc.dcKind == DCKind::Window) {
    WindowInfo info;
    if (!backend.GetWindowInfo(dc.window, info)) return false;
    double f = backend.ScaleFactor();
    // The casts cut toward zero: at a scale of 1.5 an edge at 101 becomes 151.
    RECT rc{static_cast<LONG>(info.rect.left * f), static_cast<LONG>(info.rect.top * f),
            static_cast<LONG>(info.rect.right * f), static_cast<LONG>(info.rect.bottom * f)};
    origin = rc;
    area = RECT{std::max(rc.left, screen.left), std::max(rc.top, screen.top), std::min(rc.right, screen.right),
                std::min(rc.bottom, screen.bottom)};
    return true;
  }
  origin = RECT{0, 0, mode.width, mode.height};
  area = screen;
  return true;
}

bool ReadIntoBitmap(DisplayBackend& backend, Bitmap& bmp, int bx, int by, int x, int y, int w, int h,
                    bool includeLayered, bool changed) {
  // Rows are bmp.width pixels apart, so bx 10, by 2 in a 1920 wide bitmap is pixel 3850. Nothing
  // is clipped here: the rectangle must lie inside the bitmap.
  uint32_t* out = &bmp.pixels[static_cast<size_t>(by) * bmp.width + bx];
  uint8_t* const dst = reinterpret_cast<uint8_t*>(out);
  const size_t stride = static_cast<size_t>(bmp.width) * 4;
  if (!(changed ? backend.ReadChangedPixels(x, y, w, h, dst, stride, includeLayered)
                : backend.ReadPixels(x, y, w, h, dst, stride, includeLayered)))
    return false;
  if (bmp.bpp < 24)
    for (int r = 0; r < h; ++r) ReduceRun(out + static_cast<size_t>(r) * bmp.width, static_cast<size_t>(w), bmp.bpp);
  return true;
}

bool CopyScreen(const std::shared_ptr<DisplayBackend>& backend, Bitmap& bmp, const RECT& source,
                const DisplayMode& mode, bool includeLayered) {
  if (!bmp.screen) bmp.screen = std::make_unique<ScreenCopy>();
  ScreenCopy& copy = *bmp.screen;
  // An expired back-end locks to null, so it counts as a different one and its tracker is dropped.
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
  const bool known = copy.damage && copy.damage->Take(changes);
  if (copy.damage && !known) {
    // A tracker that can't answer is replaced before the whole read below, so that changes during
    // that read already reach the new one.
    copy.damage = backend->TrackDamage();
    copy.valid = false;
  }
  bool partial = known && copy.valid && copy.source.left == source.left && copy.source.top == source.top &&
                 copy.source.right == source.right && copy.source.bottom == source.bottom && copy.mode.width == mode.width &&
                 copy.mode.height == mode.height && copy.mode.bitsPerPixel == mode.bitsPerPixel &&
                 copy.includeLayered == includeLayered;
  // Set again only at the end, so that a failed read leaves no copy to build on.
  copy.valid = false;
  pixman_region32_t todo;
  pixman_region32_init(&todo);
  if (partial) {
    pixman_region32_copy(&todo, &copy.drawn);
    for (const RECT& r : changes) {
      // Changes are in screen coordinates, the region in the bitmap's: with a source from (100,
      // 50) to (900, 650), a change from (80, 60) to (120, 70) becomes (0, 10) to (20, 20).
      const LONG l = std::max(r.left, source.left) - source.left, t = std::max(r.top, source.top) - source.top;
      const LONG rr = std::min(r.right, source.right) - source.left, b = std::min(r.bottom, source.bottom) - source.top;
      if (rr > l && b > t) pixman_region32_union_rect(&todo, &todo, l, t, static_cast<unsigned>(rr - l), static_cast<unsigned>(b - t));
    }
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&todo, &n);
    int64_t area = 0;
    // The region's boxes don't overlap, so no pixel counts twice. A 1920 x 1080 bitmap is read in
    // parts up to 1036800 pixels.
    for (int i = 0; i < n; ++i) area += int64_t(boxes[i].x2 - boxes[i].x1) * (boxes[i].y2 - boxes[i].y1);
    partial = n <= kMaxPartialReads && area * kPartialReadShare <= int64_t(bmp.width) * bmp.height;
  }
  bool ok = true;
  if (partial) {
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&todo, &n);
    // No boxes means that nothing changed: nothing is read and the copy succeeds.
    for (int i = 0; i < n && ok; ++i) {
      MarkRepack(bmp, boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2);
      ok = ReadIntoBitmap(*backend, bmp, boxes[i].x1, boxes[i].y1, source.left + boxes[i].x1, source.top + boxes[i].y1,
                          boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1, includeLayered, true);
    }
  } else {
    ReplacedWhole(bmp);
    ok = ReadIntoBitmap(*backend, bmp, 0, 0, source.left, source.top, bmp.width, bmp.height, includeLayered);
  }
  if (!ok) ReplacedWhole(bmp);
  pixman_region32_fini(&todo);
  pixman_region32_clear(&copy.drawn);
  if (!ok) return false;
  // Without a tracker the copy stays invalid, and the next one reads the whole rectangle.
  copy.valid = copy.damage != nullptr;
  copy.source = source;
  copy.mode = mode;
  copy.includeLayered = includeLayered;
  return true;
}

}  // namespace winlayer::gdi
