// Reads rectangles of the root window of one size: through a shared-memory
// image made once for that size (MIT-SHM), or through plain XGetImage where
// the server refuses shared memory (a remote display, a missing extension).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/gdi/x11/X11Connection.h"

namespace winlayer::x11 {

class CX11ScreenReader {
 public:
  // allowShm false: always XGetImage (the fallback path, also for tests).
  CX11ScreenReader(CX11Connection& connection, int width, int height, bool allowShm);
  ~CX11ScreenReader();
  CX11ScreenReader(const CX11ScreenReader&) = delete;
  CX11ScreenReader& operator=(const CX11ScreenReader&) = delete;

  int Width() const { return m_nWidth; }
  int Height() const { return m_nHeight; }
  bool UsesShm() const { return m_pShmImage != nullptr; }

  // Copies the root rectangle at (x, y) of this reader's size into dst as
  // B, G, R, X bytes, top row first, `stride` bytes per row. The rectangle
  // must lie on the screen. Call with the connection's lock held.
  bool Read(int x, int y, uint8_t* dst, size_t stride) { return Read(x, y, m_nWidth, m_nHeight, dst, stride); }
  // A part of that size (width <= Width(), height <= Height()), through the
  // same shared image, so that small changed areas need no reader of their own.
  bool Read(int x, int y, int width, int height, uint8_t* dst, size_t stride);

  // The same through `segment`, attached on this connection, at dst inside
  // it, rows packed (Width() * 4 bytes apart): the server writes the pixels
  // there itself, saving the copy. False, with nothing promised of dst, when
  // the screen's format needs converting or the request fails; Read then does.
  bool ReadInPlace(int x, int y, XShmSegmentInfo& segment, uint8_t* dst);

 private:
  bool AttachShm();
  void DetachShm();
  bool Convert(const XImage& image, uint8_t* dst, size_t stride);

  CX11Connection& m_connection;
  int m_nWidth;
  int m_nHeight;
  XImage* m_pShmImage = nullptr;
  XShmSegmentInfo m_shmInfo{};
  bool m_bShmAttached = false;
  // Pseudo-colour screens: the colour map, read with every frame.
  std::vector<uint32_t> m_palette;
};

// Converts one image row of any TrueColor/DirectColor layout (masks, 8 to 32
// bits per pixel) or of a palette screen to B, G, R, X. Exposed for tests.
void ConvertRow(const XImage& image, int row, const uint32_t* palette, uint8_t* dst);

}  // namespace winlayer::x11
