// Raw screen pictures (bottom-up, in a bitmap's layout) converted into the
// frames an encoder takes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;
struct SwsContext;

namespace media {

// How one source picture lies in memory.
struct PictureLayout {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int rowStride = 0;           // first plane's row length in bytes; 0: planes packed tightly
  uint64_t pictureBytes = 0;   // what one picture takes
};

// The layout for a bitmap description (compression 0/3 or a FOURCC, bits per
// pixel). Bitmap RGB rows are padded to 4 bytes. False for layouts we cannot read.
bool SourceLayout(uint32_t dwCompression, int nBitCount, int nWidth, int nHeight, PictureLayout* pLayout);

// Source lines [first, end) in the picture's memory order: line 0 is the
// first in memory, the bottom row of a bottom-up picture.
struct LineBand {
  int32_t first = 0;
  int32_t end = 0;
};

// How a picture at its own size is turned into YUV: swscale with the
// caller's flags (the built-in sink's fixed fast-bilinear path), or the
// fastest converter (libyuv, where the build has it: within a level of
// swscale's, and rows convert two by two on their own) for 24- and 32-bit
// bitmaps to 4:2:0 and 32-bit ones to 4:4:4; the rest of kFastest at its own
// size into 4:4:4 goes through swscale pixel by pixel, whatever the flags.
enum class ConvertPath { kSwscale, kFastest };

// Scales and converts bottom-up source pictures into frames of one size and
// pixel format. The source may be cropped (a smaller nSrcWidth/nSrcHeight than
// the picture holds, taken from its top-left corner).
class PictureConverter {
 public:
  PictureConverter() = default;
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // nPictureHeight: the rows a source picture holds (cropped rows come off its bottom).
  bool Open(const PictureLayout& layout, int nPictureWidth, int nPictureHeight, int nSrcWidth, int nSrcHeight,
            int nDstWidth, int nDstHeight, AVPixelFormat nDstFormat, int nSwsFlags,
            ConvertPath path = ConvertPath::kSwscale);
  // Whether pictures go through the fastest converter rather than swscale.
  bool Fastest() const { return m_bFastest; }
  void Close();
  // pDst: a frame of the destination size and format with its planes in place.
  void Convert(const uint8_t* pData, AVFrame* pDst);
  // Whether ConvertLines gives exactly what Convert gives: a 24- or 32-bit
  // bitmap source at its own size.
  bool CanConvertLines() const { return m_bBands; }
  // Converts only the output rows the bands reach; pDst must hold the
  // conversion of the picture before, and the rest of it stays. False where
  // swscale fails or the bands reach so far that a whole conversion costs
  // less: convert whole then.
  bool ConvertLines(const uint8_t* pData, AVFrame* pDst, std::span<const LineBand> bands);

 private:
  // The source's planes, top row first (bottom-up rows walked backwards).
  void SourcePlanes(const uint8_t* pData, uint8_t* planes[4], int strides[4]) const;
  struct SwsDeleter {
    void operator()(SwsContext* p) const;
  };
  struct FrameDeleter {
    void operator()(AVFrame* p) const;
  };
  // A converter for windows of nRows rows and the frame it writes, kept for
  // the next window of that height.
  struct Band {
    int nRows = 0;
    std::unique_ptr<SwsContext, SwsDeleter> pSws;
    std::unique_ptr<AVFrame, FrameDeleter> pFrame;
  };
  Band* BandConverter(int nRows);
  // The fastest converter on output rows [y0, y1), even bounds but the last.
  void ConvertRowsFast(uint8_t* const planes[4], const int strides[4], AVFrame* pDst, int y0, int y1) const;

  SwsContext* m_pSws = nullptr;
  PictureLayout m_layout;
  int m_nPictureWidth = 0;
  int m_nPictureHeight = 0;
  int m_nSrcWidth = 0;
  int m_nSrcHeight = 0;
  AVPixelFormat m_nDstFormat = AV_PIX_FMT_NONE;
  int m_nSwsFlags = 0;
  int m_nChromaShift = 0;
  bool m_bBands = false;
  bool m_bFastest = false;
  std::vector<Band> m_bands;
  std::vector<std::pair<int, int>> m_reaches;  // output rows [first, end) to replace, top first
};

}  // namespace media
