#include "host/gui/Preview.h"

#include <algorithm>
#include <cmath>

namespace host::gui {

QImage GrabPreview(winlayer::DisplayBackend& display, RECT area, QSize bounds) {
  const winlayer::DisplayMode mode = display.GetMode();
  const double scale = display.ScaleFactor();
  // The mode is in physical pixels, the area in application coordinates.
  const int left = std::max(0, static_cast<int>(std::floor(area.left * scale)));
  const int top = std::max(0, static_cast<int>(std::floor(area.top * scale)));
  const int right = std::min(mode.width, static_cast<int>(std::ceil(area.right * scale)));
  const int bottom = std::min(mode.height, static_cast<int>(std::ceil(area.bottom * scale)));
  if (right <= left || bottom <= top || bounds.isEmpty()) return {};
  QImage image(right - left, bottom - top, QImage::Format_RGB32);
  // Format_RGB32 is B, G, R, X in memory on little-endian machines: the layer's layout.
  if (!display.ReadPixels(left, top, image.width(), image.height(), image.bits(),
                          static_cast<size_t>(image.bytesPerLine()), true))
    return {};
  return image.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace host::gui
