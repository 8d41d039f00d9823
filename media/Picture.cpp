#include "media/Picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifdef MEDIA_HAVE_LIBYUV
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#endif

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

// How far swscale's filters reach across rows at the native size (its 4:2:0
// chroma filter spans a few rows), with room to spare.
constexpr int kBandReach = 8;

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

void PictureConverter::SwsDeleter::operator()(SwsContext* p) const { sws_freeContext(p); }
void PictureConverter::FrameDeleter::operator()(AVFrame* p) const { av_frame_free(&p); }

bool PictureConverter::Open(const PictureLayout& layout, int nPictureWidth, int nPictureHeight, int nSrcWidth,
                            int nSrcHeight, int nDstWidth, int nDstHeight, AVPixelFormat nDstFormat, int nSwsFlags,
                            ConvertPath path) {
  Close();
  m_layout = layout;
  m_nPictureWidth = nPictureWidth;
  m_nPictureHeight = nPictureHeight;
  m_nSrcWidth = nSrcWidth;
  m_nSrcHeight = nSrcHeight;
  // swscale's fast-bilinear filter misplaces full-resolution chroma by a
  // pixel (a sharp colour edge comes out well over a hundred levels off):
  // where nothing is scaled or subsampled, colours convert pixel by pixel.
  const AVPixFmtDescriptor* pDst = av_pix_fmt_desc_get(nDstFormat);
  const bool bNative = nSrcWidth == nDstWidth && nSrcHeight == nDstHeight;
  if (path == ConvertPath::kFastest && bNative && pDst && pDst->log2_chroma_w == 0 && pDst->log2_chroma_h == 0)
    nSwsFlags = SWS_POINT;
  m_pSws = sws_getContext(nSrcWidth, nSrcHeight, layout.format, nDstWidth, nDstHeight, nDstFormat, nSwsFlags, nullptr,
                          nullptr, nullptr);
  if (!m_pSws) return false;
  // Bands are proven bit-exact for 24- and 32-bit bitmap sources at their
  // own size; others (scaled, 16-bit, the mirror driver's planar ones)
  // convert whole.
  const bool bBitmap = layout.rowStride > 0 && (layout.format == AV_PIX_FMT_BGRA || layout.format == AV_PIX_FMT_BGR24);
  m_nDstFormat = nDstFormat;
  m_nSwsFlags = nSwsFlags;
  m_nChromaShift = pDst ? pDst->log2_chroma_h : 0;
  m_bBands = bBitmap && pDst && bNative;
#ifdef MEDIA_HAVE_LIBYUV
  // 4:4:4 from 32-bit pixels only: libyuv has no 24-bit way to it but
  // through a 32-bit copy, which costs what swscale saves.
  m_bFastest = path == ConvertPath::kFastest && m_bBands &&
               (nDstFormat == AV_PIX_FMT_YUV420P || (nDstFormat == AV_PIX_FMT_YUV444P && layout.format == AV_PIX_FMT_BGRA));
#else
  (void)path;
  m_bFastest = false;
#endif
  return true;
}

void PictureConverter::Close() {
  sws_freeContext(m_pSws);
  m_pSws = nullptr;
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
  if (m_bFastest)
    ConvertRowsFast(planes, strides, pDst, 0, m_nSrcHeight);
  else
    sws_scale(m_pSws, planes, strides, 0, m_nSrcHeight, pDst->data, pDst->linesize);
}

void PictureConverter::ConvertRowsFast(uint8_t* const planes[4], const int strides[4], AVFrame* pDst, int y0,
                                       int y1) const {
#ifdef MEDIA_HAVE_LIBYUV
  // Each pair of rows makes one chroma row and nothing else (each row, in
  // 4:4:4): any even slice converts to the bytes a whole conversion gives it.
  const uint8_t* src = planes[0] + static_cast<ptrdiff_t>(y0) * strides[0];
  uint8_t* y = pDst->data[0] + static_cast<ptrdiff_t>(y0) * pDst->linesize[0];
  uint8_t* u = pDst->data[1] + static_cast<ptrdiff_t>(y0 >> m_nChromaShift) * pDst->linesize[1];
  uint8_t* v = pDst->data[2] + static_cast<ptrdiff_t>(y0 >> m_nChromaShift) * pDst->linesize[2];
  if (m_nDstFormat == AV_PIX_FMT_YUV444P)
    libyuv::ARGBToI444(src, strides[0], y, pDst->linesize[0], u, pDst->linesize[1], v, pDst->linesize[2], m_nSrcWidth,
                       y1 - y0);
  else if (m_layout.format == AV_PIX_FMT_BGR24)
    libyuv::RGB24ToI420(src, strides[0], y, pDst->linesize[0], u, pDst->linesize[1], v, pDst->linesize[2], m_nSrcWidth,
                        y1 - y0);
  else
    libyuv::ARGBToI420(src, strides[0], y, pDst->linesize[0], u, pDst->linesize[1], v, pDst->linesize[2], m_nSrcWidth,
                       y1 - y0);
#else
  (void)planes, (void)strides, (void)pDst, (void)y0, (void)y1;
#endif
}

PictureConverter::Band* PictureConverter::BandConverter(int nRows) {
  for (Band& band : m_bands)
    if (band.nRows == nRows) return &band;
  // Still screens change in the same few places (a cursor, a clock, a line of
  // text): a few band heights cover them.
  constexpr size_t kBandConverters = 6;
  if (m_bands.size() == kBandConverters) m_bands.erase(m_bands.begin());
  Band band;
  band.nRows = nRows;
  band.pSws.reset(sws_getContext(m_nSrcWidth, nRows, m_layout.format, m_nSrcWidth, nRows, m_nDstFormat, m_nSwsFlags,
                                 nullptr, nullptr, nullptr));
  band.pFrame.reset(av_frame_alloc());
  if (!band.pSws || !band.pFrame) return nullptr;
  band.pFrame->format = m_nDstFormat;
  band.pFrame->width = m_nSrcWidth;
  band.pFrame->height = nRows;
  if (av_frame_get_buffer(band.pFrame.get(), 0) < 0) return nullptr;
  m_bands.push_back(std::move(band));
  return &m_bands.back();
}

bool PictureConverter::ConvertLines(const uint8_t* pData, AVFrame* pDst, std::span<const LineBand> bands) {
  if (!m_bBands) return false;
  const int nAlign = 1 << m_nChromaShift;
  auto down = [nAlign](int y) { return std::max(y / nAlign * nAlign, 0); };
  auto up = [this, nAlign](int y) { return std::min((y + nAlign - 1) / nAlign * nAlign, m_nSrcHeight); };
  // swscale's filters carry a changed row into the rows around it, and a
  // picture's first and last rows are filtered (and its last written by C
  // code instead of SIMD) otherwise than rows inside it: the rows a change
  // reaches are replaced, from a conversion of a window around them whose
  // own edges are left out. Reaches whose windows would meet are joined
  // (the rows between convert to what they hold already), and where the
  // windows add up to more than the picture a whole conversion costs less.
  // Memory lines count from the bottom row; cropped rows are the first in memory.
  const int nCropped = m_nPictureHeight - m_nSrcHeight;
  if (m_bFastest) {
    uint8_t* planes[4] = {};
    int strides[4] = {};
    SourcePlanes(pData, planes, strides);
    for (const LineBand& band : bands) {
      const int nTop = m_nPictureHeight - band.end;
      const int nBottom = m_nPictureHeight - std::max(band.first, nCropped);
      if (nBottom <= 0 || nTop >= m_nSrcHeight) continue;
      ConvertRowsFast(planes, strides, pDst, down(nTop), up(nBottom));
    }
    return true;
  }
  m_reaches.clear();
  for (size_t k = bands.size(); k-- > 0;) {
    const int nTop = m_nPictureHeight - bands[k].end;
    const int nBottom = m_nPictureHeight - std::max(bands[k].first, nCropped);
    if (nBottom <= 0 || nTop >= m_nSrcHeight) continue;
    const int y0 = down(nTop - kBandReach), y1 = up(nBottom + kBandReach);
    if (!m_reaches.empty() && y0 <= m_reaches.back().second + 2 * kBandReach)
      m_reaches.back().second = std::max(m_reaches.back().second, y1);
    else
      m_reaches.emplace_back(y0, y1);
  }
  int nWindowRows = 0;
  for (const auto& [y0, y1] : m_reaches) nWindowRows += up(y1 + kBandReach) - down(y0 - kBandReach);
  if (nWindowRows > m_nSrcHeight) return false;

  uint8_t* planes[4] = {};
  int strides[4] = {};
  SourcePlanes(pData, planes, strides);
  for (const auto& [y0, y1] : m_reaches) {
    const int w0 = down(y0 - kBandReach), w1 = up(y1 + kBandReach);
    Band* pBand = BandConverter(w1 - w0);
    if (!pBand) return false;
    const uint8_t* src[4] = {};
    for (int i = 0; i < 4 && planes[i]; ++i) src[i] = planes[i] + static_cast<ptrdiff_t>(w0) * strides[i];
    AVFrame* pOut = pBand->pFrame.get();
    if (sws_scale(pBand->pSws.get(), src, strides, 0, w1 - w0, pOut->data, pOut->linesize) <= 0) return false;
    for (int i = 0; i < 4 && pDst->data[i]; ++i) {
      const int shift = (i == 1 || i == 2) ? m_nChromaShift : 0;
      const int first = y0 >> shift, end = AV_CEIL_RSHIFT(y1, shift), from = w0 >> shift;
      const int bytes = std::min(std::abs(pDst->linesize[i]), std::abs(pOut->linesize[i]));
      for (int y = first; y < end; ++y)
        std::memcpy(pDst->data[i] + static_cast<ptrdiff_t>(y) * pDst->linesize[i],
                    pOut->data[i] + static_cast<ptrdiff_t>(y - from) * pOut->linesize[i], static_cast<size_t>(bytes));
    }
  }
  return true;
}

}  // namespace media
