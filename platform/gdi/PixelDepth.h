// Reduction of 0x00RRGGBB pixels to what a surface of a given depth can hold.
// Surfaces keep one 32-bit word per pixel whatever their depth, holding only
// values that depth can represent, so a read back at 24 bits shows the loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace winlayer {

// Widens the top `bits` bits of an 8-bit channel by repeating them (so full
// intensity stays 0xFF).
constexpr uint32_t ExpandChannel(uint32_t v, int bits) {
  uint32_t top = v >> (8 - bits);
  uint32_t out = 0;
  int filled = 0;
  while (filled < 8) {
    int shift = 8 - filled - bits;
    out |= shift >= 0 ? top << shift : top >> -shift;
    filled += bits;
  }
  return out & 0xFF;
}

// 0x00RRGGBB as a surface of `bits` per pixel stores it: 32 and 24 exact,
// 16 as 5-6-5, 8 as 3-3-2, 1 as white only for pure white (the monochrome
// rule: the background colour becomes 1, everything else 0).
constexpr uint32_t ReduceToDepth(uint32_t rgb, int bits) {
  rgb &= 0x00FFFFFF;
  if (bits >= 24) return rgb;
  if (bits == 1) return rgb == 0x00FFFFFF ? rgb : 0;
  uint32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  int rb = bits == 16 ? 5 : 3, gb = bits == 16 ? 6 : 3, bb = bits == 16 ? 5 : 2;
  return (ExpandChannel(r, rb) << 16) | (ExpandChannel(g, gb) << 8) | ExpandChannel(b, bb);
}

// Reduces a run of pixels in place; nothing to do at 24 and 32 bits.
inline void ReduceRun(uint32_t* p, size_t n, int bits) {
  if (bits >= 24) return;
  for (size_t i = 0; i < n; ++i) p[i] = ReduceToDepth(p[i], bits);
}

// Sets n pixels to v, sixteen bytes at a time where the target allows (the
// compiler doesn't vectorise a plain fill at -O2).
inline void FillPixels(uint32_t* p, size_t n, uint32_t v) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i vv = _mm_set1_epi32(static_cast<int>(v));
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), vv);
#else
  const uint64_t pair = uint64_t(v) | (uint64_t(v) << 32);
  for (; i + 2 <= n; i += 2) std::memcpy(p + i, &pair, 8);
#endif
  for (; i < n; ++i) p[i] = v;
}

}  // namespace winlayer
