// Band conversion: converting only the changed lines into a frame that holds
// the picture before must give the very bytes a whole conversion gives, on
// either path; and the fastest path stays within a level of swscale's.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Needs.h"
#include "media/Picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// The pointer arrives by value, so av_frame_free nulls only this local copy; the unique_ptr gives
// up its own pointer itself. The call frees the frame and drops its reference to the plane
// buffers.
struct FrameDeleter {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Size and format have to be set before av_frame_get_buffer, which works out the planes from them.
// Alignment 0 lets the library choose, so a row's linesize can be larger than its visible width,
// and readers must step by linesize. A failed allocation is reported with EXPECT, because ASSERT
// cannot be used in a function that returns a value.
FramePtr NewFrame(int w, int h, AVPixelFormat format) {
  FramePtr frame(av_frame_alloc());
  frame->width = w;
  frame->height = h;
  frame->format = format;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

// The visible bytes of every plane, or the first that differs.
std::string FirstDifference(const AVFrame* a, const AVFrame* b) {
  // Format and size are read from `a` alone, so `b` must have been made with the same ones. The
  // loop over three planes suits planar YUV only.
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(a->format));
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sizes round up, so an odd width keeps its last column: 63 pixels halved give 32
    // samples, not 31.
    const int w = plane ? AV_CEIL_RSHIFT(a->width, d->log2_chroma_w) : a->width;
    const int h = plane ? AV_CEIL_RSHIFT(a->height, d->log2_chroma_h) : a->height;
    for (int y = 0; y < h; ++y) {
      // Rows are compared one at a time over the visible width only; the bytes between that width
      // and linesize are padding and may differ between equal pictures.
      if (std::memcmp(a->data[plane] + y * a->linesize[plane], b->data[plane] + y * b->linesize[plane], w) != 0)
        return "plane " + std::to_string(plane) + " row " + std::to_string(y);
    }
  }
  // An empty string means equal, so callers compare with "" and a failure prints the plane and
  // row.
  return "";
}

// BT.601, limited range: the exact value of plane 0 (Y), 1 (U) or 2 (V).
double ExactBt601(int plane, double r, double g, double b) {
  // The result stays unrounded so that callers can measure the distance to it. Black gives Y 16
  // and white 16 + 219 = 235. The weights in each chroma line sum to zero, so any grey gives 128;
  // pure red gives Y 81.48, U about 90.2 and V 240.
  if (plane == 0) return 16 + 219.0 * (0.299 * r + 0.587 * g + 0.114 * b) / 255;
  if (plane == 1) return 128 + 224.0 * (-0.168736 * r - 0.331264 * g + 0.5 * b) / 255;
  return 128 + 224.0 * (0.5 * r - 0.418688 * g - 0.081312 * b) / 255;
}

// A bottom-up bitmap (memory line 0 is the bottom row) of `at` (0x00RRGGBB);
// 32-bit pixels get `pad(x, y)` in their fourth byte, as displays leave it.
std::vector<uint8_t> MakeBitmap(const media::PictureLayout& layout, int bits, int w, int h, uint32_t (*at)(int, int),
                                uint8_t (*pad)(int, int) = nullptr) {
  // The 64 spare zero bytes are there for reads past the last pixel, as in the band test.
  std::vector<uint8_t> bitmap(layout.pictureBytes + 64, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t c = at(x, y);
      uint8_t* px = &bitmap[size_t(h - 1 - y) * layout.rowStride + size_t(x) * (bits / 8)];
      // Lowest byte first gives the order blue, green, red: 0xff0000 is stored as 0, 0, 255.
      px[0] = uint8_t(c), px[1] = uint8_t(c >> 8), px[2] = uint8_t(c >> 16);
      if (bits == 32 && pad) px[3] = pad(x, y);
    }
  return bitmap;
}

struct BandCase {
  const char* name;
  int bits;
  AVPixelFormat dst;
  int picW, picH;  // the captured picture
  int w, h;        // what is converted: its top-left corner
  std::vector<media::LineBand> bands;  // memory order: line 0 is the bottom row
};

TEST(PictureConverterTest, BandsGiveTheBytesOfAWholeConversion) {
  const BandCase cases[] = {
      {"bgr24 420 top lines", 24, AV_PIX_FMT_YUV420P, 64, 48, 64, 48, {{40, 48}}},
      {"bgr24 420 bottom lines", 24, AV_PIX_FMT_YUV420P, 64, 48, 64, 48, {{0, 5}}},
      {"bgr24 420 single odd line", 24, AV_PIX_FMT_YUV420P, 64, 48, 64, 48, {{17, 18}}},
      {"bgr24 420 adjacent bands", 24, AV_PIX_FMT_YUV420P, 64, 48, 64, 48, {{3, 4}, {5, 9}, {10, 11}, {30, 47}}},
      {"bgr24 420 odd size cropped", 24, AV_PIX_FMT_YUV420P, 63, 47, 62, 46, {{0, 1}, {1, 2}, {20, 21}, {46, 47}}},
      {"bgr24 420 tall, bands far apart", 24, AV_PIX_FMT_YUV420P, 96, 120, 96, 120, {{2, 3}, {60, 61}, {117, 118}}},
      {"bgra 420 single even line", 32, AV_PIX_FMT_YUV420P, 64, 48, 64, 48, {{22, 23}}},
      {"bgra 420 first and last lines", 32, AV_PIX_FMT_YUV420P, 64, 48, 64, 48, {{0, 1}, {12, 20}, {47, 48}}},
      {"bgra 420 odd size cropped", 32, AV_PIX_FMT_YUV420P, 65, 45, 64, 44, {{0, 3}, {10, 11}, {44, 45}}},
      {"bgra 420 cropped, every line", 32, AV_PIX_FMT_YUV420P, 70, 52, 64, 48, {{0, 52}}},
      {"bgra 420 tall, bands far apart", 32, AV_PIX_FMT_YUV420P, 96, 120, 96, 120, {{5, 6}, {61, 70}, {119, 120}}},
      {"bgr24 444 odd size", 24, AV_PIX_FMT_YUV444P, 63, 47, 63, 47, {{0, 1}, {23, 24}, {46, 47}}},
      {"bgr24 444 cropped, adjacent", 24, AV_PIX_FMT_YUV444P, 70, 50, 64, 48, {{0, 3}, {4, 5}, {6, 7}, {49, 50}}},
      {"bgra 444 even, adjacent", 32, AV_PIX_FMT_YUV444P, 64, 48, 64, 48, {{5, 6}, {7, 8}, {40, 48}}},
      {"bgra 444 odd size, single line", 32, AV_PIX_FMT_YUV444P, 63, 47, 63, 47, {{20, 21}}},
      {"bgra 444 cropped", 32, AV_PIX_FMT_YUV444P, 80, 60, 64, 48, {{0, 12}, {13, 20}, {59, 60}}},
      {"bgr24 444 every line", 24, AV_PIX_FMT_YUV444P, 64, 48, 64, 48, {{0, 48}}},
  };
  // A fixed seed gives the same pictures on every run, so a failing case can be repeated. The
  // generator runs on across cases, so adding or reordering cases changes the pictures of those
  // after.
  std::mt19937 random(7);
  for (const media::ConvertPath path : {media::ConvertPath::kSwscale, media::ConvertPath::kFastest})
  for (const BandCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (path == media::ConvertPath::kFastest ? ", fastest" : ", swscale"));
    media::PictureLayout layout;
    ASSERT_TRUE(media::SourceLayout(0, c.bits, c.picW, c.picH, &layout));
    media::PictureConverter converter;
    // The source and target sizes are the same, so nothing is scaled; only the captured picture
    // may be larger, and is then cropped.
    ASSERT_TRUE(converter.Open(layout, c.picW, c.picH, c.w, c.h, c.w, c.h, c.dst, SWS_FAST_BILINEAR, path));
    ASSERT_TRUE(converter.CanConvertLines());

    // swscale's SIMD reads a little past a picture's last byte (its top row):
    // the same zeros there for every picture.
    std::vector<uint8_t> before(layout.pictureBytes + 64, 0), after;
    for (size_t i = 0; i < layout.pictureBytes; ++i) before[i] = static_cast<uint8_t>(random());
    // Starting from a copy keeps every line outside the bands identical. A change there would be
    // missing from the partial frame and fail the comparison for the wrong reason.
    after = before;
    for (const media::LineBand& band : c.bands) {
      for (int line = band.first; line < band.end; ++line)
        for (int x = 0; x < layout.rowStride; ++x) after[line * layout.rowStride + x] = static_cast<uint8_t>(random());
    }
    // `partial` must receive the whole earlier picture first, since ConvertLines relies on the
    // frame already holding what did not change. `whole` gets the later picture in one go and
    // serves as the reference.
    FramePtr partial = NewFrame(c.w, c.h, c.dst), whole = NewFrame(c.w, c.h, c.dst);
    converter.Convert(before.data(), partial.get());
    ASSERT_TRUE(converter.ConvertLines(after.data(), partial.get(), c.bands));
    converter.Convert(after.data(), whole.get());
    EXPECT_EQ(FirstDifference(partial.get(), whole.get()), "");
    // The picture before really differs where the bands lie (unless cropped off).
    FramePtr old = NewFrame(c.w, c.h, c.dst);
    // Without this check the test could pass with ConvertLines doing nothing, if the bands changed
    // no visible byte. Each case therefore needs at least one band that reaches into the converted
    // part.
    converter.Convert(before.data(), old.get());
    EXPECT_NE(FirstDifference(old.get(), whole.get()), "");
  }
}

// Known pictures through the fastest path: every Y, U and V within one level
// of the exact BT.601 conversion (chroma of each 2x2 block's mean colour); and
// for the 24-bit pictures every host gets today, near swscale's fast-bilinear
// output: Y within one level, U and V within two (swscale's own chroma
// rounding; its 32-bit path filters luma across edges, several levels off).
TEST(PictureConverterTest, TheFastestPathIsExactWithinALevel) {
  struct Picture {
    const char* name;
    uint32_t (*at)(int x, int y);  // 0x00RRGGBB
  };
  // The ramps fit a byte only for pictures up to 64x48: x * 4 reaches 252, y * 5 reaches 235 and
  // 255 - y * 5 stays at 20 or more. The quadrant edges at 32 and 24 fall between 2x2 blocks,
  // while the 3x4 cells of the text-like picture also cut through them.
  const Picture pictures[] = {
      {"black", [](int, int) { return 0x000000u; }},
      {"white", [](int, int) { return 0xffffffu; }},
      {"red", [](int, int) { return 0xff0000u; }},
      {"green", [](int, int) { return 0x00ff00u; }},
      {"blue", [](int, int) { return 0x0000ffu; }},
      {"grey", [](int, int) { return 0x808080u; }},
      {"quadrants", [](int x, int y) { return x < 32 ? (y < 24 ? 0xff0000u : 0x0000ffu) : (y < 24 ? 0x00ff00u : 0xffff00u); }},
      {"horizontal ramp", [](int x, int) { return uint32_t(x * 4) * 0x010101u; }},
      {"vertical colour ramp", [](int, int y) { return uint32_t(y * 5) << 16 | uint32_t(255 - y * 5) << 8 | 0x40u; }},
      {"text-like", [](int x, int y) { return ((x / 3 + y / 4) % 3 == 0) ? 0x202020u : 0xf0f0f0u; }},
  };
  struct Size {
    int picW, picH, w, h;
  };
  for (const int bits : {24, 32})
    for (const Size size : {Size{64, 48, 64, 48}, Size{63, 47, 62, 46}})
      for (const Picture& p : pictures) {
        SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(bits) + " bits, " + std::to_string(size.w) + "x" +
                     std::to_string(size.h));
        media::PictureLayout layout;
        ASSERT_TRUE(media::SourceLayout(0, bits, size.picW, size.picH, &layout));
        const std::vector<uint8_t> bitmap = MakeBitmap(layout, bits, size.picW, size.picH, p.at);
        // `fast` asks for the fastest path by name, while `sws` leaves the path argument at its
        // default, which is expected below not to be the fastest.
        media::PictureConverter fast, sws;
        ASSERT_TRUE(fast.Open(layout, size.picW, size.picH, size.w, size.h, size.w, size.h, AV_PIX_FMT_YUV420P,
                              SWS_FAST_BILINEAR, media::ConvertPath::kFastest));
        ASSERT_TRUE(sws.Open(layout, size.picW, size.picH, size.w, size.h, size.w, size.h, AV_PIX_FMT_YUV420P,
                             SWS_FAST_BILINEAR));
        // This comes before any comparison, because the bounds below are about the fastest path
        // and mean nothing if the converter did not take it.
        RADIDIDO_NEED(fast.Fastest() ? "" : "libyuv-dev");
        EXPECT_FALSE(sws.Fastest());
        FramePtr a = NewFrame(size.w, size.h, AV_PIX_FMT_YUV420P), b = NewFrame(size.w, size.h, AV_PIX_FMT_YUV420P);
        fast.Convert(bitmap.data(), a.get());
        sws.Convert(bitmap.data(), b.get());
        for (int plane = 0; plane < 3; ++plane) {
          // Both converted sizes are even, so the plain shift loses nothing: 62x46 has chroma
          // planes of 31x23.
          const int shift = plane ? 1 : 0, w = size.w >> shift, h = size.h >> shift;
          // The worst distance of a plane is gathered first and checked once, so a bad plane gives
          // one failure rather than one for each sample.
          double offExact = 0;
          int offToday = 0;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
              double r = 0, g = 0, bl = 0;
              // A luma sample stands for one pixel and a chroma sample for a 2x2 block: chroma (5,
              // 3) averages columns 10 and 11 of rows 6 and 7. The sums are divided by n * n,
              // which is 1 or 4.
              const int n = 1 << shift;
              for (int dy = 0; dy < n; ++dy)
                for (int dx = 0; dx < n; ++dx) {
                  const uint32_t c = p.at((x << shift) + dx, (y << shift) + dy);
                  r += (c >> 16 & 255), g += (c >> 8 & 255), bl += (c & 255);
                }
              const double want = ExactBt601(plane, r / (n * n), g / (n * n), bl / (n * n));
              const uint8_t got = a->data[plane][y * a->linesize[plane] + x];
              offExact = std::max(offExact, std::abs(got - want));
              offToday = std::max(offToday, std::abs(int(got) - int(b->data[plane][y * b->linesize[plane] + x])));
            }
          // For an exact value of 81.48 the bound accepts 80, 81 and 82.
          EXPECT_LE(offExact, 1.5) << "plane " << plane;  // one level beyond the rounding
          if (bits == 24) {
            EXPECT_LE(offToday, plane ? 2 : 1) << "plane " << plane;
          }
        }
      }
}

// The display's own 32-bit pixels (whatever their fourth byte holds) against
// the 24-bit pack of the same picture, each through the stream maker's path:
// 4:2:0 gives the very bytes (both average each 2x2 block, then convert);
// 4:4:4, where 24 bits go through swscale, every value within a level of it.
// Both within one level beyond rounding of the exact BT.601 value (swscale's
// fast-bilinear 4:4:4 was not: chroma a pixel off at sharp edges).
TEST(PictureConverterTest, ThirtyTwoBitPixelsGiveTheTwentyFourBitPicture) {
  struct Picture {
    const char* name;
    uint32_t (*at)(int x, int y);
  };
  // Sizes here go up to 131 wide, so the ramps wrap with % 256: x = 130 gives 520, which becomes
  // 8. The quadrant edges at 31 and 23 are odd on purpose of the check: the block over columns 30
  // and 31 mixes two colours. In the one-pixel checks every 2x2 block averages to 127.5. The noise
  // uses unsigned arithmetic, which wraps by definition, and the shift by 8 leaves 24 bits.
  const Picture pictures[] = {
      {"black", [](int, int) { return 0x000000u; }},
      {"white", [](int, int) { return 0xffffffu; }},
      {"red", [](int, int) { return 0xff0000u; }},
      {"dark saturated", [](int, int) { return 0x10e080u; }},
      {"grey", [](int, int) { return 0x7f7f7fu; }},
      {"horizontal ramp", [](int x, int) { return uint32_t(x * 4 % 256) * 0x010101u; }},
      {"vertical colour ramp", [](int, int y) { return uint32_t(y * 5 % 256) << 16 | uint32_t(255 - y * 5 % 256) << 8 | 0x40u; }},
      {"diagonal", [](int x, int y) { return uint32_t((x + y) * 3 % 256) << 8 | uint32_t((x * 7 + y) % 256); }},
      {"quadrants", [](int x, int y) { return x < 31 ? (y < 23 ? 0xff0000u : 0x0000ffu) : (y < 23 ? 0x00ff00u : 0xffff00u); }},
      {"one-pixel checks", [](int x, int y) { return (x + y) % 2 ? 0xffffffu : 0x000000u; }},
      {"text-like", [](int x, int y) { return ((x / 3 + y / 4) % 3 == 0) ? 0x202020u : 0xf0f0f0u; }},
      {"noise", [](int x, int y) { return (uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u) * 2246822519u >> 8; }},
  };
  struct Size {
    int picW, picH, w, h;
  };
  // 2x2 leaves a single chroma sample in 4:2:0, and 131x9 is wide and short with both sides odd.
  const Size sizes[] = {{64, 48, 64, 48}, {63, 47, 62, 46}, {2, 2, 2, 2}, {131, 9, 130, 8}};
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P};
  // The fourth byte varies from pixel to pixel, wrapping at 256 (x = 7, y = 0 gives 259, stored as
  // 3). If it leaked into a colour, the result would part from the 24-bit picture, which has no
  // such byte.
  const auto pad = [](int x, int y) { return uint8_t(x * 37 + y * 11); };
  for (const AVPixelFormat format : formats)
    for (const Size size : sizes)
      for (const Picture& p : pictures) {
        const bool b420 = format == AV_PIX_FMT_YUV420P;
        const int w = b420 ? size.w : size.picW, h = b420 ? size.h : size.picH;  // 4:4:4 keeps odd sizes
        SCOPED_TRACE(std::string(p.name) + ", " + av_get_pix_fmt_name(format) + ", " + std::to_string(w) + "x" +
                     std::to_string(h));
        media::PictureLayout layout24, layout32;
        ASSERT_TRUE(media::SourceLayout(0, 24, size.picW, size.picH, &layout24));
        ASSERT_TRUE(media::SourceLayout(0, 32, size.picW, size.picH, &layout32));
        media::PictureConverter today, own;
        ASSERT_TRUE(today.Open(layout24, size.picW, size.picH, w, h, w, h, format, SWS_FAST_BILINEAR,
                               media::ConvertPath::kFastest));
        ASSERT_TRUE(own.Open(layout32, size.picW, size.picH, w, h, w, h, format, SWS_FAST_BILINEAR,
                             media::ConvertPath::kFastest));
        RADIDIDO_NEED(own.Fastest() ? "" : "libyuv-dev");
        // Asking for kFastest does not guarantee it: for 24-bit sources the converter must report
        // it in 4:2:0 and not in 4:4:4. The difference allowed below, 0 or 1, depends on this
        // split.
        EXPECT_EQ(today.Fastest(), b420);
        FramePtr a = NewFrame(w, h, format), b = NewFrame(w, h, format);
        // The bitmap is a temporary that lives until the end of this statement, long enough for
        // Convert; nothing may read it through the pointer afterwards.
        today.Convert(MakeBitmap(layout24, 24, size.picW, size.picH, p.at).data(), a.get());
        own.Convert(MakeBitmap(layout32, 32, size.picW, size.picH, p.at, pad).data(), b.get());
        const int shift = b420 ? 1 : 0;
        for (int plane = 0; plane < 3; ++plane) {
          // The shift is 1 only for the chroma of 4:2:0, so in 4:4:4 every plane is checked pixel
          // by pixel. A width of 130 gives 65 chroma samples in the first case and 130 in the
          // second.
          const int s = plane ? shift : 0, pw = w >> s, ph = h >> s, n = 1 << s;
          int offToday = 0;
          // Both results are also measured against the exact value, as two converters that agree
          // could still share an error.
          double offExact = 0, todayOffExact = 0;
          for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x) {
              const int got = b->data[plane][y * b->linesize[plane] + x];
              const int was = a->data[plane][y * a->linesize[plane] + x];
              offToday = std::max(offToday, std::abs(got - was));
              double r = 0, g = 0, bl = 0;
              for (int dy = 0; dy < n; ++dy)
                for (int dx = 0; dx < n; ++dx) {
                  const uint32_t c = p.at((x << s) + dx, (y << s) + dy);
                  r += (c >> 16 & 255), g += (c >> 8 & 255), bl += (c & 255);
                }
              const double want = ExactBt601(plane, r / (n * n), g / (n * n), bl / (n * n));
              offExact = std::max(offExact, std::abs(got - want));
              todayOffExact = std::max(todayOffExact, std::abs(was - want));
            }
          EXPECT_LE(offToday, b420 ? 0 : 1) << "plane " << plane;
          EXPECT_LE(offExact, 1.5) << "plane " << plane;
          EXPECT_LE(todayOffExact, 1.5) << "plane " << plane << ", 24 bits";
        }
      }
}

// Line conversion must be refused both when asked about and when tried, so a caller that skips
// CanConvertLines still learns from the false result that the frame was not brought up to date.
// All the cases use 4:4:4, which the band test shows to work for unscaled 24-bit and 32-bit
// pictures, so the refusal comes from the scaling or the source.
TEST(PictureConverterTest, ScalingAndOtherSourcesConvertWhole) {
  struct Case {
    const char* name;
    uint32_t compression;
    int bits;
    int w, h;        // converted from a picture of this size
    int dstW, dstH;
    AVPixelFormat dst;
  } cases[] = {
      {"scaled", 0, 32, 64, 48, 32, 24, AV_PIX_FMT_YUV444P},
      {"16-bit bitmap", 0, 16, 64, 48, 64, 48, AV_PIX_FMT_YUV444P},
      {"planar I420", 0x30323449, 12, 64, 48, 64, 48, AV_PIX_FMT_YUV444P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::PictureLayout layout;
    ASSERT_TRUE(media::SourceLayout(c.compression, c.bits, c.w, c.h, &layout));
    media::PictureConverter converter;
    // Opening must still succeed: these sources are supported, only not by lines.
    ASSERT_TRUE(converter.Open(layout, c.w, c.h, c.w, c.h, c.dstW, c.dstH, c.dst, SWS_FAST_BILINEAR));
    EXPECT_FALSE(converter.CanConvertLines());
    // The content is of no matter here, since only the return value is checked.
    std::vector<uint8_t> picture(layout.pictureBytes, 0x40);
    FramePtr frame = NewFrame(c.dstW, c.dstH, c.dst);
    // The band is valid and inside each picture, so it gives no reason of its own for a refusal.
    // It is passed as a pointer and a count of one.
    const media::LineBand band{0, 2};
    EXPECT_FALSE(converter.ConvertLines(picture.data(), frame.get(), {&band, 1}));
  }
}

}  // namespace
