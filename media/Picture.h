// Raw screen pictures (bottom-up, in a bitmap's layout) converted into the
// frames an encoder takes.
#pragma once

#include <cstdint>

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
            int nDstWidth, int nDstHeight, AVPixelFormat nDstFormat, int nSwsFlags);
  void Close();
  // pDst: a frame of the destination size and format with its planes in place.
  void Convert(const uint8_t* pData, AVFrame* pDst);

 private:
  SwsContext* m_pSws = nullptr;
  PictureLayout m_layout;
  int m_nPictureWidth = 0;
  int m_nPictureHeight = 0;
  int m_nSrcHeight = 0;
};

}  // namespace media
