// The change records of whole-image reads: for each of the last few buffers
// frames were read into, what the last read changed compared with the one
// before it (ChangedDibLines answers from them). The caller holds Lock().
#pragma once

#include <cstdint>

#include "platform/gdi/GdiObjects.h"

namespace winlayer::gdi {

// A whole-image read of a bitmap that copies the screen. While the screen
// changes in parts, the bitmap's packed image is kept: only the parts are
// packed again, and the image is copied out whole (the caller may have
// painted over the last one). A bitmap replaced whole is packed straight
// into the output, as a read of a changing screen costs least that way.
void PackWhole(Bitmap& bmp, uint8_t* out, int bits, bool topDown, int64_t stride);

// A write into `bits` that is not compared with anything.
void ForgetWrite(const void* bits);

}  // namespace winlayer::gdi
