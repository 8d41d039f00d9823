// Copies of the screen into bitmaps: the rectangle a screen-type context draws
// from, plain reads, and the whole-bitmap copy that re-reads only what changed.
// The caller holds Lock().
#pragma once

#include <memory>

#include "platform/gdi/GdiObjects.h"

namespace winlayer::gdi {

// Physical screen rectangle a screen-type context draws from.
bool SourceArea(const DC& dc, DisplayBackend& backend, RECT& origin, RECT& area, DisplayMode* modeOut = nullptr);

// Reads the screen rectangle (x, y, w, h) into the bitmap at (bx, by) and
// reduces it to the bitmap's depth. changed: a part of the bitmap's last read.
bool ReadIntoBitmap(DisplayBackend& backend, Bitmap& bmp, int bx, int by, int x, int y, int w, int h,
                    bool includeLayered, bool changed = false);

// A copy of the screen rectangle `source` that fills the whole bitmap: only
// what changed since the bitmap's last such copy is read again, when that is
// known, and the whole rectangle otherwise.
bool CopyScreen(const std::shared_ptr<DisplayBackend>& backend, Bitmap& bmp, const RECT& source,
                const DisplayMode& mode, bool includeLayered);

}  // namespace winlayer::gdi
