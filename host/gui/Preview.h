// The small live picture of what will be recorded.
#pragma once

#include <QImage>
#include <QSize>

#include "winlayer/display_backend.h"

namespace host::gui {

// Reads `area` (application coordinates) of the screen and fits it into
// `bounds`, keeping its aspect ratio. The part of the area outside the
// screen is left out; a null image when nothing of it is on the screen or
// the screen cannot be read.
QImage GrabPreview(winlayer::DisplayBackend& display, RECT area, QSize bounds);

}  // namespace host::gui
