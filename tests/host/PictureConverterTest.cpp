// Band conversion: converting only the changed lines into a frame that holds
// the picture before must give the very bytes a whole conversion gives.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "media/Picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Lets unique_ptr own an AVFrame. av_frame_free wants the address of a pointer and sets it to
// null, so it is given the by-value parameter.
struct FrameDeleter {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Width, height and format must be set before av_frame_get_buffer, which sizes the planes from
// them. The alignment of 0 lets the library choose, so a linesize may be wider than the picture.
// The samples start uninitialised, so a frame needs a whole conversion before bands are written
// into it or its bytes compared.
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
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(a->format));
  for (int plane = 0; plane < 3; ++plane) {
    // Subsampled chroma rounds up: a 4:2:0 picture 62 wide has 31 chroma samples a row, while
    // 4:4:4 has a shift of 0 and keeps all 63 of an odd width. With 8-bit planar formats w is also
    // the number of bytes to compare.
    const int w = plane ? AV_CEIL_RSHIFT(a->width, d->log2_chroma_w) : a->width;
    const int h = plane ? AV_CEIL_RSHIFT(a->height, d->log2_chroma_h) : a->height;
    for (int y = 0; y < h; ++y) {
      // Each frame steps by its own linesize, and only w bytes are compared, so padding after a
      // row can't cause a difference.
      if (std::memcmp(a->data[plane] + y * a->linesize[plane], b->data[plane] + y * b->linesize[plane], w) != 0)
        return "plane " + std::to_string(plane) + " row " + std::to_string(y);
    }
  }
  return "";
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
  // Each case needs at least one band line inside the kept corner, or the last check of the loop
  // fails.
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
  // A fixed seed gives the same pictures on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.name);
    media::PictureLayout layout;
    ASSERT_TRUE(media::SourceLayout(0, c.bits, c.picW, c.picH, &layout));
    media::PictureConverter converter;
    ASSERT_TRUE(converter.Open(layout, c.picW, c.picH, c.w, c.h, c.w, c.h, c.dst, SWS_FAST_BILINEAR));
    ASSERT_TRUE(converter.CanConvertLines());

    // swscale's SIMD reads a little past a picture's last byte (its top row):
    // the same zeros there for every picture.
    std::vector<uint8_t> before(layout.pictureBytes + 64, 0), after;
    for (size_t i = 0; i < layout.pictureBytes; ++i) before[i] = static_cast<uint8_t>(random());
    after = before;
    // Only the band lines get new bytes, over their full stride. Everything else, the 64 spare
    // zeros included, stays equal in both buffers, as the band conversion relies on.
    for (const media::LineBand& band : c.bands) {
      for (int line = band.first; line < band.end; ++line)
        for (int x = 0; x < layout.rowStride; ++x) after[line * layout.rowStride + x] = static_cast<uint8_t>(random());
    }
    FramePtr partial = NewFrame(c.w, c.h, c.dst), whole = NewFrame(c.w, c.h, c.dst);
    // The partial frame must hold the earlier picture first, since rows outside the bands are
    // expected to keep what this call wrote.
    converter.Convert(before.data(), partial.get());
    ASSERT_TRUE(converter.ConvertLines(after.data(), partial.get(), c.bands));
    converter.Convert(after.data(), whole.get());
    EXPECT_EQ(FirstDifference(partial.get(), whole.get()), "");
    // The picture before really differs where the bands lie (unless cropped off).
    FramePtr old = NewFrame(c.w, c.h, c.dst);
    converter.Convert(before.data(), old.get());
    // Without this the equality above could pass for nothing: if no visible row changed, a
    // ConvertLines that wrote nothing would still match.
    EXPECT_NE(FirstDifference(old.get(), whole.get()), "");
  }
}

// One property differs per case: the output size, the bit depth or the source layout. Each alone
// must be enough to rule out band conversion.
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
    ASSERT_TRUE(converter.Open(layout, c.w, c.h, c.w, c.h, c.dstW, c.dstH, c.dst, SWS_FAST_BILINEAR));
    EXPECT_FALSE(converter.CanConvertLines());
    std::vector<uint8_t> picture(layout.pictureBytes, 0x40);
    FramePtr frame = NewFrame(c.dstW, c.dstH, c.dst);
    const media::LineBand band{0, 2};
    EXPECT_FALSE(converter.ConvertLines(picture.data(), frame.get(), {&band, 1}));
  }
}

}  // namespace
