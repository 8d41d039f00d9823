#include "media/Picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace media {

namespace {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

}  // namespace

bool SourceLayout(uint32_t dwCompression, int nBitCount, int nWidth, int nHeight, PictureLayout* pLayout) {
  bool bDibRows = false;
  AVPixelFormat nFormat = AV_PIX_FMT_NONE;
  switch (dwCompression) {
    case kBiRgb:
    case kBiBitfields:
      bDibRows = true;
      switch (nBitCount) {
        case 16: nFormat = AV_PIX_FMT_RGB555LE; break;
        case 24: nFormat = AV_PIX_FMT_BGR24; break;
        case 32: nFormat = AV_PIX_FMT_BGRA; break;
        default: return false;  // palettised or unknown depth
      }
      break;
    case Fourcc('I', '4', '2', '0'):
    case Fourcc('I', 'Y', 'U', 'V'): nFormat = AV_PIX_FMT_YUV420P; break;
    case Fourcc('N', 'V', '1', '2'): nFormat = AV_PIX_FMT_NV12; break;
    case Fourcc('N', 'V', '2', '1'): nFormat = AV_PIX_FMT_NV21; break;
    case Fourcc('R', 'G', 'B', '5'):
      // The mirror driver's 16-bit desktop: 0x7C00, 0x03E0, 0x001F, rows unpadded.
      if (nBitCount != 16) return false;
      nFormat = AV_PIX_FMT_RGB555LE;
      break;
    default: return false;
  }
  pLayout->format = nFormat;
  if (bDibRows) {
    const int nPackedRow = av_image_get_linesize(nFormat, nWidth, 0);
    pLayout->rowStride = nPackedRow > 0 ? (nPackedRow + 3) / 4 * 4 : 0;
    pLayout->pictureBytes = static_cast<uint64_t>(pLayout->rowStride) * static_cast<uint64_t>(nHeight);
  } else {
    const int nTight = av_image_get_buffer_size(nFormat, nWidth, nHeight, 1);
    pLayout->rowStride = 0;
    pLayout->pictureBytes = nTight > 0 ? static_cast<uint64_t>(nTight) : 0;
  }
  return true;
}

PictureConverter::~PictureConverter() { Close(); }

bool PictureConverter::Open(const PictureLayout& layout, int nPictureWidth, int nPictureHeight, int nSrcWidth,
                            int nSrcHeight, int nDstWidth, int nDstHeight, AVPixelFormat nDstFormat, int nSwsFlags) {
  Close();
  m_layout = layout;
  m_nPictureWidth = nPictureWidth;
  m_nPictureHeight = nPictureHeight;
  m_nSrcHeight = nSrcHeight;
  m_pSws = sws_getContext(nSrcWidth, nSrcHeight, layout.format, nDstWidth, nDstHeight, nDstFormat, nSwsFlags, nullptr,
                          nullptr, nullptr);
  return m_pSws != nullptr;
}

void PictureConverter::Close() {
  sws_freeContext(m_pSws);
  m_pSws = nullptr;
}

void PictureConverter::Convert(const uint8_t* pData, AVFrame* pDst) {
  uint8_t* planes[4] = {};
  int strides[4] = {};
  av_image_fill_arrays(planes, strides, pData, m_layout.format, m_nPictureWidth, m_nPictureHeight, 1);
  if (m_layout.rowStride > 0) strides[0] = m_layout.rowStride;
  // The rows run bottom-up: start every plane at its last row and walk back.
  // Cropped rows are the picture's bottom ones, the first in memory.
  const AVPixFmtDescriptor* pDesc = av_pix_fmt_desc_get(m_layout.format);
  for (int i = 0; i < 4 && planes[i]; ++i) {
    if (strides[i] == 0) continue;
    const int nRows = (i == 1 || i == 2) ? AV_CEIL_RSHIFT(m_nPictureHeight, pDesc->log2_chroma_h) : m_nPictureHeight;
    planes[i] += static_cast<ptrdiff_t>(nRows - 1) * strides[i];
    strides[i] = -strides[i];
  }
  sws_scale(m_pSws, planes, strides, 0, m_nSrcHeight, pDst->data, pDst->linesize);
}

}  // namespace media
