/*
 * Fetches root-window pixels from the X server and turns them into 32-bit B, G, R, X rows. The
 * constructor tries once to set up a shared segment; if that fails, m_pShmImage stays null and
 * Read asks for a new XImage per call instead. Both routes end in Convert, which copies rows whose
 * layout already matches and sends the rest through ConvertRow. On palette screens Read refills
 * m_palette first, and whether that table is empty tells Convert how to interpret pixels. The
 * shared image's header is edited for a request and put back afterwards, so calls must not
 * overlap.
 */
#include "platform/gdi/x11/X11ScreenReader.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace winlayer::x11 {

namespace {

struct Channel {
  int shift = 0;  // lowest set bit of the mask
  int bits = 0;   // width of the mask
  unsigned long mask = 0;
};

// A mask of 0xF800 gives shift 11 and bits 5. A zero mask keeps shift 0, because countr_zero would
// return the full width of the type, and shifting by that much is undefined.
Channel MakeChannel(unsigned long mask) {
  Channel c;
  c.mask = mask;
  if (mask) {
    c.shift = std::countr_zero(mask);
    c.bits = std::popcount(mask);
  }
  return c;
}

// Widens a channel value of `bits` bits to 8 bits by replicating its top bits.
inline uint32_t To8(uint32_t value, int bits) {
  if (bits <= 0) return 0;
  // Wide channels lose their low bits: a 10-bit 1023 becomes 255.
  if (bits >= 8) return value >> (bits - 8);
  uint32_t out = value << (8 - bits);
  // Full scale stays full scale at any width. With 5 bits, 22 (10110) starts as 176, then 176 >> 5
  // adds 5, giving 181; 31 gives 255. Narrow channels need more rounds, as each pass fills `bits`
  // more places.
  for (int have = bits; have < 8; have += bits) out |= out >> bits;
  return out & 0xFF;
}

// Assembling the value byte by byte makes the result independent of the host's own byte order and
// of the alignment of p. The default case serves 32 bits; Convert rejects other depths beforehand.
inline uint32_t FetchPixel(const uint8_t* p, int bitsPerPixel, bool msbFirst) {
  switch (bitsPerPixel) {
    case 8:
      return p[0];
    case 16:
      return msbFirst ? (uint32_t(p[0]) << 8 | p[1]) : (uint32_t(p[1]) << 8 | p[0]);
    case 24:
      return msbFirst ? (uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2])
                      : (uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    default:
      return msbFirst ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                      : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
  }
}

// Least significant byte first with blue in the low bits puts B, G, R in memory in the output
// order, so such rows can be copied unchanged.
bool IsNativeBgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xFF0000 &&
         image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

bool IsPaletteVisual(const Visual* visual) {
  return visual->c_class == PseudoColor || visual->c_class == StaticColor || visual->c_class == GrayScale ||
         visual->c_class == StaticGray;
}

}  // namespace

void ConvertRow(const XImage& image, int row, const uint32_t* palette, uint8_t* dst) {
  const uint8_t* src = reinterpret_cast<const uint8_t*>(image.data) + size_t(row) * image.bytes_per_line;
  const int bpp = image.bits_per_pixel;
  const int step = bpp / 8;
  const bool msbFirst = image.byte_order == MSBFirst;
  const Channel r = MakeChannel(image.red_mask), g = MakeChannel(image.green_mask),
                b = MakeChannel(image.blue_mask);
  for (int x = 0; x < image.width; ++x, src += step, dst += 4) {
    const uint32_t value = FetchPixel(src, bpp, msbFirst);
    if (palette) {
      // Entries are 0x00RRGGBB, so the low byte is blue. The mask keeps the index below 256, the
      // length a caller's table must have.
      const uint32_t rgb = palette[value & 0xFF];
      dst[0] = uint8_t(rgb);
      dst[1] = uint8_t(rgb >> 8);
      dst[2] = uint8_t(rgb >> 16);
    } else {
      dst[0] = uint8_t(To8((value & b.mask) >> b.shift, b.bits));
      dst[1] = uint8_t(To8((value & g.mask) >> g.shift, g.bits));
      // For a 5-6-5 pixel of 0xF800, the mask and shift leave 31, which widens to 255.
      dst[2] = uint8_t(To8((value & r.mask) >> r.shift, r.bits));
    }
    dst[3] = 0;
  }
}

CX11ScreenReader::CX11ScreenReader(CX11Connection& connection, int width, int height, bool allowShm)
    : m_connection(connection), m_nWidth(width), m_nHeight(height) {
  auto lock = m_connection.Lock();
  if (allowShm && !m_connection.IsDead() && XShmQueryExtension(m_connection.Display())) AttachShm();
}

CX11ScreenReader::~CX11ScreenReader() {
  auto lock = m_connection.Lock();
  DetachShm();
}

bool CX11ScreenReader::AttachShm() {
  ::Display* display = m_connection.Display();
  const int screen = DefaultScreen(display);
  XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                  nullptr, &m_shmInfo, m_nWidth, m_nHeight);
  if (!image) return false;
  // Sized from bytes_per_line, which includes row padding, and not from the width. Smaller reads
  // reuse the same segment.
  m_shmInfo.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (m_shmInfo.shmid < 0) {
    XDestroyImage(image);
    return false;
  }
  void* address = shmat(m_shmInfo.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(m_shmInfo.shmid, IPC_RMID, nullptr);
    XDestroyImage(image);
    return false;
  }
  // The request sends the distance between data and shmaddr as its offset, so equal pointers mean
  // the start of the segment.
  m_shmInfo.shmaddr = image->data = static_cast<char*>(address);
  // The server must be able to write here, since XShmGetImage stores the pixels in the segment.
  m_shmInfo.readOnly = False;
  bool attached;
  {
    // A server on another host (or in another IPC namespace) refuses the
    // segment with BadAccess; the reader then falls back to XGetImage.
    CX11ErrorTrap trap(m_connection);
    // XShmAttach's return value doesn't cover a refusal by the server, which arrives later as an X
    // error; hence the trap is asked as well.
    attached = XShmAttach(display, &m_shmInfo) && !trap.Failed();
  }
  // Marked for removal at once: the segment goes away with the last detach,
  // even when the process dies without cleaning up.
  shmctl(m_shmInfo.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(address);
    image->data = nullptr;
    XDestroyImage(image);
    m_shmInfo = {};
    return false;
  }
  m_pShmImage = image;
  m_bShmAttached = true;
  return true;
}

// Does nothing without a shared image. On a dead connection the server request is skipped, but the
// local mapping and image are still released.
void CX11ScreenReader::DetachShm() {
  if (!m_pShmImage) return;
  if (m_bShmAttached && !m_connection.IsDead()) {
    CX11ErrorTrap trap(m_connection);
    XShmDetach(m_connection.Display(), &m_shmInfo);
    trap.Failed();
  }
  shmdt(m_shmInfo.shmaddr);
  m_pShmImage->data = nullptr;
  XDestroyImage(m_pShmImage);
  m_pShmImage = nullptr;
  m_bShmAttached = false;
  m_shmInfo = {};
}

bool CX11ScreenReader::Read(int x, int y, int width, int height, uint8_t* dst, size_t stride) {
  if (m_connection.IsDead() || !dst || width <= 0 || height <= 0 || width > m_nWidth || height > m_nHeight)
    return false;
  ::Display* display = m_connection.Display();
  const Window root = DefaultRootWindow(display);
  Visual* visual = DefaultVisual(display, DefaultScreen(display));
  if (IsPaletteVisual(visual)) {
    const int entries = std::min(visual->map_entries, 256);
    std::vector<XColor> colours(size_t(std::max(entries, 0)));
    // XQueryColors looks up each entry by its pixel field, so the index has to be filled in
    // beforehand.
    for (int i = 0; i < entries; ++i) colours[size_t(i)].pixel = unsigned(i);
    CX11ErrorTrap trap(m_connection);
    XQueryColors(display, DefaultColormap(display, DefaultScreen(display)), colours.data(), entries);
    if (trap.Failed(false)) return false;
    // Always 256 entries, so a pixel beyond the visual's colour map reads as black instead of
    // running past the table.
    m_palette.assign(256, 0);
    for (int i = 0; i < entries; ++i) {
      const XColor& c = colours[size_t(i)];
      // X colour components have 16 bits; the high byte is kept, so 0xFFFF becomes 0xFF.
      m_palette[size_t(i)] = uint32_t(c.red >> 8) << 16 | uint32_t(c.green >> 8) << 8 | uint32_t(c.blue >> 8);
    }
  } else {
    m_palette.clear();
  }

  if (m_pShmImage) {
    // A smaller part is written from the segment's start with rows padded
    // for its own width, the way the server lays out any image.
    XImage& image = *m_pShmImage;
    const int bytesPerLine = image.bytes_per_line;
    image.width = width;
    image.height = height;
    // Rounds the row up to whole bitmap_pad units, in bytes. Width 5 at 24 bits with a pad of 32:
    // 120 bits round up to 128, so 16 bytes.
    image.bytes_per_line = int((size_t(width) * image.bits_per_pixel + image.bitmap_pad - 1) /
                               image.bitmap_pad * image.bitmap_pad / 8);
    // The reply carries no pixels, so the trap needs no extra round trip.
    CX11ErrorTrap trap(m_connection);
    const Status ok = XShmGetImage(display, root, &image, x, y, AllPlanes);
    // Convert must run before the header is restored, because it takes the size and row length of
    // this read from it.
    const bool read = ok && !trap.Failed(false) && Convert(image, dst, stride);
    image.width = m_nWidth;
    image.height = m_nHeight;
    image.bytes_per_line = bytesPerLine;
    return read;
  }
  CX11ErrorTrap trap(m_connection);
  XImage* image = XGetImage(display, root, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  const bool ok = image && !trap.Failed(false) && Convert(*image, dst, stride);
  // Frees the image and its pixels, also when the trap or the conversion failed.
  if (image) XDestroyImage(image);
  return ok;
}

bool CX11ScreenReader::ReadInPlace(int x, int y, XShmSegmentInfo& segment, uint8_t* dst) {
  if (!m_pShmImage || m_connection.IsDead() || !dst) return false;
  XImage& image = *m_pShmImage;
  // The server writes rows at the image's own row length and nothing converts them later, so both
  // format and packing must already match.
  if (!IsNativeBgrx(image) || size_t(image.bytes_per_line) != size_t(m_nWidth) * 4) return false;
  ::Display* display = m_connection.Display();
  if (IsPaletteVisual(DefaultVisual(display, DefaultScreen(display)))) return false;
  // The request names the segment through obdata and the place through
  // data's offset from the segment's address; both are put back after.
  char* const data = image.data;
  char* const obdata = image.obdata;
  image.data = reinterpret_cast<char*>(dst);
  image.obdata = reinterpret_cast<char*>(&segment);
  CX11ErrorTrap trap(m_connection);
  const Status ok = XShmGetImage(display, DefaultRootWindow(display), &image, x, y, AllPlanes);
  const bool failed = trap.Failed(false);
  // Restored on failure too: a later Read through this image would otherwise send its pixels to
  // the caller's segment.
  image.data = data;
  image.obdata = obdata;
  return ok && !failed;
}

bool CX11ScreenReader::Convert(const XImage& image, uint8_t* dst, size_t stride) {
  const int bpp = image.bits_per_pixel;
  // ConvertRow steps by whole bytes per pixel, so other depths are refused before anything is
  // written.
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return false;
  const size_t rowBytes = size_t(image.width) * 4;
  if (m_palette.empty() && IsNativeBgrx(image)) {
    // With no gap between rows on either side, the image is one block and a single copy will do;
    // otherwise each row is placed by its own stride.
    if (stride == rowBytes && size_t(image.bytes_per_line) == rowBytes) {
      std::memcpy(dst, image.data, rowBytes * size_t(image.height));
      return true;
    }
    for (int row = 0; row < image.height; ++row)
      std::memcpy(dst + size_t(row) * stride, image.data + size_t(row) * image.bytes_per_line, rowBytes);
    return true;
  }
  const uint32_t* palette = m_palette.empty() ? nullptr : m_palette.data();
  for (int row = 0; row < image.height; ++row) ConvertRow(image, row, palette, dst + size_t(row) * stride);
  return true;
}

}  // namespace winlayer::x11
