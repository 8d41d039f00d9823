// Packing of bitmap pixels (0x00RRGGBB words) into DIB lines of 24 or 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gdi/GdiObjects.h"

namespace winlayer::gdi {

// Outputs of at least this many bytes are written past the cache.
constexpr int64_t kStreamBytes = int64_t(4) << 20;

// n pixels to 3n B,G,R bytes. stream: the whole output is far larger than the
// caches (the caller fences).
void Pack24(const uint32_t* src, uint8_t* dst, int n, bool stream);
// n pixels to 4n B,G,R,0 bytes.
void Pack32(const uint32_t* src, uint8_t* dst, int n);
// A copy of a whole image out: past the cache when large, like the pack.
void CopyOut(uint8_t* dst, const uint8_t* src, size_t n);

// Lines [start, start + n) of the DIB (dw pixels wide, `bits` deep) from the bitmap.
void PackLines(const Bitmap& bmp, uint8_t* out, int bits, bool topDown, int64_t stride, int64_t start, int64_t n,
               int64_t dw);

}  // namespace winlayer::gdi
