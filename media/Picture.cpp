#include "media/Picture.h"

#include <algorithm>
#include <cstring>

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

// Rows below a band converted with it and put back (see ConvertLines).
constexpr int kBandMargin = 2;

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
  m_nSrcWidth = nSrcWidth;
  m_nSrcHeight = nSrcHeight;
  m_pSws = sws_getContext(nSrcWidth, nSrcHeight, layout.format, nDstWidth, nDstHeight, nDstFormat, nSwsFlags, nullptr,
                          nullptr, nullptr);
  if (!m_pSws) return false;
  // A band converts as a picture of its own, which is exact where every
  // output row comes from its own source row: the native size into 4:4:4.
  // 4:2:0 filters its chroma rows from rows beyond their pair (and swscale's
  // output slices misplace luma rows in FFmpeg 5.1), so it converts whole, as
  // do the sources not proven exact (16-bit, the mirror driver's planar ones).
  const AVPixFmtDescriptor* pDst = av_pix_fmt_desc_get(nDstFormat);
  const bool bBitmap = layout.rowStride > 0 && (layout.format == AV_PIX_FMT_BGRA || layout.format == AV_PIX_FMT_BGR24);
  const bool bRowForRow = pDst && pDst->log2_chroma_h == 0;
  m_nDstFormat = nDstFormat;
  m_nSwsFlags = nSwsFlags;
  // Odd sizes mix a changed row's colour into the next one: whole.
  const bool bEven = nSrcWidth % 2 == 0 && nSrcHeight % 2 == 0;
  m_bBands = bBitmap && bRowForRow && bEven && nSrcWidth == nDstWidth && nSrcHeight == nDstHeight;
  return true;
}

void PictureConverter::Close() {
  sws_freeContext(m_pSws);
  m_pSws = nullptr;
  for (auto& band : m_bands) sws_freeContext(band.pSws);
  m_bands.clear();
}

void PictureConverter::SourcePlanes(const uint8_t* pData, uint8_t* planes[4], int strides[4]) const {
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
}

void PictureConverter::Convert(const uint8_t* pData, AVFrame* pDst) {
  uint8_t* planes[4] = {};
  int strides[4] = {};
  SourcePlanes(pData, planes, strides);
  sws_scale(m_pSws, planes, strides, 0, m_nSrcHeight, pDst->data, pDst->linesize);
}

SwsContext* PictureConverter::BandContext(int nRows) {
  for (auto& band : m_bands)
    if (band.nRows == nRows) return band.pSws;
  // Still screens change in the same few places (a cursor, a clock, a line of
  // text): a few band heights cover them.
  constexpr size_t kBandContexts = 6;
  if (m_bands.size() == kBandContexts) {
    sws_freeContext(m_bands.front().pSws);
    m_bands.erase(m_bands.begin());
  }
  SwsContext* pSws = sws_getContext(m_nSrcWidth, nRows, m_layout.format, m_nSrcWidth, nRows, m_nDstFormat, m_nSwsFlags,
                                    nullptr, nullptr, nullptr);
  if (pSws) m_bands.push_back({nRows, pSws});
  return pSws;
}

void PictureConverter::KeepRows(AVFrame* pFrame, int y0, int y1, bool bSave) {
  size_t at = 0;
  if (bSave) m_kept.clear();
  for (int i = 0; i < 4 && pFrame->data[i]; ++i) {
    const size_t bytes = static_cast<size_t>(pFrame->linesize[i] < 0 ? -pFrame->linesize[i] : pFrame->linesize[i]);
    for (int y = y0; y < y1; ++y, at += bytes) {
      uint8_t* row = pFrame->data[i] + static_cast<ptrdiff_t>(y) * pFrame->linesize[i];
      if (bSave)
        m_kept.insert(m_kept.end(), row, row + bytes);
      else
        std::memcpy(row, m_kept.data() + at, bytes);
    }
  }
}

bool PictureConverter::ConvertLines(const uint8_t* pData, AVFrame* pDst, std::span<const LineBand> bands) {
  if (!m_bBands) return false;
  uint8_t* planes[4] = {};
  int strides[4] = {};
  SourcePlanes(pData, planes, strides);
  // Memory lines count from the bottom row; cropped rows are the first in memory.
  const int nCropped = m_nPictureHeight - m_nSrcHeight;
  int nDone = 0;  // output rows before this are converted already
  for (size_t k = bands.size(); k-- > 0;) {
    const int nTop = std::max(m_nPictureHeight - bands[k].end, 0);
    const int nBottom = m_nPictureHeight - std::max(bands[k].first, nCropped);
    int y0 = std::max(nTop, nDone);
    int y1 = std::min(nBottom, m_nSrcHeight);
    if (y0 >= y1) continue;
    // swscale writes a picture's last rows with C code where its SIMD code
    // would write past their end, and the two round differently: a band
    // takes a margin of unchanged rows below it whose output as it was is put
    // back afterwards.
    const int yEnd = std::min(y1 + kBandMargin, m_nSrcHeight);
    SwsContext* pSws = BandContext(yEnd - y0);
    if (!pSws) return false;
    const uint8_t* src[4] = {};
    uint8_t* dst[4] = {};
    for (int i = 0; i < 4; ++i) {
      if (planes[i]) src[i] = planes[i] + static_cast<ptrdiff_t>(y0) * strides[i];
      if (pDst->data[i]) dst[i] = pDst->data[i] + static_cast<ptrdiff_t>(y0) * pDst->linesize[i];
    }
    KeepRows(pDst, y1, yEnd, true);
    const bool bOk = sws_scale(pSws, src, strides, 0, yEnd - y0, dst, pDst->linesize) > 0;
    KeepRows(pDst, y1, yEnd, false);
    if (!bOk) return false;
    nDone = y1;
  }
  return true;
}

}  // namespace media
