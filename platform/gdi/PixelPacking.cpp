// Packing of bitmap pixels into DIB lines, with byte shuffles and stores past
// the cache where the processor has them.
#include "platform/gdi/PixelPacking.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace winlayer::gdi {

namespace {

// Four 0x00RRGGBB pixels to twelve B,G,R bytes.
void Pack24Scalar(const uint32_t* src, uint8_t* dst, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t p0 = src[i], p1 = src[i + 1], p2 = src[i + 2], p3 = src[i + 3];
    // Built in registers and stored as 8 + 4 bytes: assembling them in a
    // small array first stalls on store forwarding.
    uint64_t lo = uint64_t((p0 & 0x00FFFFFF) | (p1 << 24)) | (uint64_t(((p1 >> 8) & 0xFFFF) | (p2 << 16)) << 32);
    uint32_t hi = ((p2 >> 16) & 0xFF) | (p3 << 8);
    std::memcpy(dst + i * 3, &lo, 8);
    std::memcpy(dst + i * 3 + 8, &hi, 4);
  }
  for (; i < n; ++i) {
    uint32_t p = src[i];
    dst[i * 3] = static_cast<uint8_t>(p);
    dst[i * 3 + 1] = static_cast<uint8_t>(p >> 8);
    dst[i * 3 + 2] = static_cast<uint8_t>(p >> 16);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels to 48 bytes with byte shuffles, where the processor has them.
// kStream: stores that bypass the cache, for images far larger than it: the
// destination isn't read first, and the source isn't pushed out.
template <bool kStream>
__attribute__((target("ssse3"))) void Pack24Ssse3(const uint32_t* src, uint8_t* dst, int n) {
  int i = 0;
  if constexpr (kStream) {
    // Pixels until the output is 16-byte aligned (3 is odd, so fewer than 16).
    while (i < n && (reinterpret_cast<uintptr_t>(dst + i * 3) & 15) != 0) ++i;
    Pack24Scalar(src, dst, i);
  }
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  for (; i + 16 <= n; i += 16) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(s), drop);
    __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(s + 1), drop);
    __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(s + 2), drop);
    __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(s + 3), drop);
    __m128i* o = reinterpret_cast<__m128i*>(dst + i * 3);
    const __m128i v0 = _mm_or_si128(a, _mm_slli_si128(b, 12));
    const __m128i v1 = _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8));
    const __m128i v2 = _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4));
    if constexpr (kStream) {
      _mm_stream_si128(o, v0);
      _mm_stream_si128(o + 1, v1);
      _mm_stream_si128(o + 2, v2);
    } else {
      _mm_storeu_si128(o, v0);
      _mm_storeu_si128(o + 1, v1);
      _mm_storeu_si128(o + 2, v2);
    }
  }
  Pack24Scalar(src + i, dst + i * 3, n - i);
}
#endif

// A copy of a whole image out: past the cache when large, like the pack.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("sse2"))) void StreamCopy(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15;
  std::memcpy(dst, src, std::min(head, n));
  for (i = std::min(head, n); i + 64 <= n; i += 64) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    __m128i* o = reinterpret_cast<__m128i*>(dst + i);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1), c = _mm_loadu_si128(s + 2),
                  d = _mm_loadu_si128(s + 3);
    _mm_stream_si128(o, a);
    _mm_stream_si128(o + 1, b);
    _mm_stream_si128(o + 2, c);
    _mm_stream_si128(o + 3, d);
  }
  std::memcpy(dst + i, src + i, n - i);
  _mm_sfence();
}
#endif

}  // namespace

void Pack24(const uint32_t* src, uint8_t* dst, int n, bool stream) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool haveSsse3 = __builtin_cpu_supports("ssse3");
  if (haveSsse3) {
    if (stream)
      Pack24Ssse3<true>(src, dst, n);
    else
      Pack24Ssse3<false>(src, dst, n);
    return;
  }
#endif
  (void)stream;
  Pack24Scalar(src, dst, n);
}

void CopyOut(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool haveSse2 = __builtin_cpu_supports("sse2");
  if (haveSse2 && n >= static_cast<size_t>(kStreamBytes)) {
    StreamCopy(dst, src, n);
    return;
  }
#endif
  std::memcpy(dst, src, n);
}

namespace {

inline void Pack32Scalar(const uint32_t* src, uint8_t* dst, int n) {
  for (int i = 0; i < n; ++i) {
    uint32_t p = src[i] & 0x00FFFFFF;
    std::memcpy(dst + i * 4, &p, 4);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels at a time, the fourth byte cleared: a copy at memory speed.
// Plain stores: the image is read again at once (the colour conversion), and
// a 32-bit frame fits the last-level cache where a streamed one would not be.
__attribute__((target("sse2"))) void Pack32Sse2(const uint32_t* src, uint8_t* dst, int n) {
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    __m128i* o = reinterpret_cast<__m128i*>(dst + i * 4);
    _mm_storeu_si128(o, _mm_and_si128(_mm_loadu_si128(s), colour));
    _mm_storeu_si128(o + 1, _mm_and_si128(_mm_loadu_si128(s + 1), colour));
    _mm_storeu_si128(o + 2, _mm_and_si128(_mm_loadu_si128(s + 2), colour));
    _mm_storeu_si128(o + 3, _mm_and_si128(_mm_loadu_si128(s + 3), colour));
  }
  Pack32Scalar(src + i, dst + i * 4, n - i);
}

// Thirty-two at a time where the processor has AVX2: from memory the caches
// do not hold, SSE2's narrower loads copy at about two thirds of its speed.
__attribute__((target("avx2"))) void Pack32Avx2(const uint32_t* src, uint8_t* dst, int n) {
  const __m256i colour = _mm256_set1_epi32(0x00FFFFFF);
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i* s = reinterpret_cast<const __m256i*>(src + i);
    __m256i* o = reinterpret_cast<__m256i*>(dst + i * 4);
    _mm256_storeu_si256(o, _mm256_and_si256(_mm256_loadu_si256(s), colour));
    _mm256_storeu_si256(o + 1, _mm256_and_si256(_mm256_loadu_si256(s + 1), colour));
    _mm256_storeu_si256(o + 2, _mm256_and_si256(_mm256_loadu_si256(s + 2), colour));
    _mm256_storeu_si256(o + 3, _mm256_and_si256(_mm256_loadu_si256(s + 3), colour));
  }
  Pack32Sse2(src + i, dst + i * 4, n - i);
}
#endif

}  // namespace

void Pack32(const uint32_t* src, uint8_t* dst, int n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool haveAvx2 = __builtin_cpu_supports("avx2");
  static const bool haveSse2 = __builtin_cpu_supports("sse2");
  if (haveAvx2) {
    Pack32Avx2(src, dst, n);
    return;
  }
  if (haveSse2) {
    Pack32Sse2(src, dst, n);
    return;
  }
#endif
  Pack32Scalar(src, dst, n);
}

void PackLines(const Bitmap& bmp, uint8_t* out, int bits, bool topDown, int64_t stride, int64_t start, int64_t n,
               int64_t dw) {
  const int64_t cols = std::min<int64_t>(dw, bmp.width);
  const int64_t dh = bmp.height;
  const bool stream = bits == 24 && stride * n >= kStreamBytes;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t line = start + i;
    const int64_t row = topDown ? line : dh - 1 - line;
    uint8_t* dst = out + i * stride;
    int64_t done = 0;
    if (row >= 0 && row < bmp.height) {
      const uint32_t* src = &bmp.pixels[static_cast<size_t>(row) * bmp.width];
      if (bits == 24)
        Pack24(src, dst, static_cast<int>(cols), stream);
      else
        Pack32(src, dst, static_cast<int>(cols));
      done = cols * bits / 8;
    }
    std::memset(dst + done, 0, static_cast<size_t>(stride - done));
  }
#if defined(__SSE2__) || defined(__x86_64__)
  // Streamed stores are ordered before whatever hands the image on.
  if (stream) _mm_sfence();
#elif defined(__i386__)
  if (stream) __sync_synchronize();
#endif
}

}  // namespace winlayer::gdi
