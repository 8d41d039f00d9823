/*
 * Judges how a recording ended by stepping from header to header, without reading the media
 * between them. ReadFileLayout takes the file's size once and hands over to the MP4 or the
 * Matroska walk, which records its findings in the FileLayout. Damage is not reported as a
 * failure: the walk stops there and leaves the layout as far as it got. Reads use pread, so the
 * caller's descriptor keeps its position, and it stays the caller's to close.
 */
#include "media/FileLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace media {

namespace {

// Holds up to 8 bytes; with more, the first ones would be shifted out. The bytes 0, 0, 1, 8 give
// 264.
uint64_t BigEndian(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Looks through the direct children between pos and end, not deeper. The type is compared before
// the size is checked, so a child with a damaged size is still found. Each step moves at least 8
// bytes, so the loop ends.
bool HasChild(int fd, int64_t pos, int64_t end, const char* type) {
  while (end - pos >= 8) {
    uint8_t header[8];
    if (pread(fd, header, 8, pos) != 8) return false;
    const uint64_t size = BigEndian(header, 4);
    if (std::memcmp(header + 4, type, 4) == 0) return true;
    if (size < 8 || size > static_cast<uint64_t>(end - pos)) return false;
    pos += static_cast<int64_t>(size);
  }
  return false;
}

// Whether every run of a fragment's index fits its box: a sample count that
// claims more than the box holds is damage (FFmpeg would reserve memory for
// all of it before finding out).
bool RunsFit(int fd, int64_t pos, int64_t end, int depth = 0) {
  while (end - pos >= 8) {
    uint8_t header[16];
    // Eight bytes are enough for a small box at the very end of the file. The fields past them are
    // used only for a trun of at least 16 bytes that fits before end.
    if (pread(fd, header, 16, pos) < 8) return false;
    const uint64_t size = BigEndian(header, 4);
    if (size < 8 || size > static_cast<uint64_t>(end - pos)) return false;
    // The runs sit one level down, inside traf. Depth lets this recurse once, so nested traf boxes
    // in a damaged file cannot drive it deeper.
    if (std::memcmp(header + 4, "traf", 4) == 0 && depth == 0) {
      if (!RunsFit(fd, pos + 8, pos + static_cast<int64_t>(size), 1)) return false;
    } else if (std::memcmp(header + 4, "trun", 4) == 0) {
      if (size < 16) return false;
      const uint32_t flags = static_cast<uint32_t>(BigEndian(header + 9, 3));
      const uint64_t count = BigEndian(header + 12, 4);
      // The 16 bytes are the box header, version and flags, and the sample count; two flags add 4
      // bytes each. With flags 0x301, fixed is 20 and each is 8, so a box of 100 bytes has room
      // for 80 / 8 = 10 samples and a count of 11 fails.
      const uint64_t fixed = 16 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
      const uint64_t each = 4 * (((flags & 0x100) != 0) + ((flags & 0x200) != 0) + ((flags & 0x400) != 0) +
                                 ((flags & 0x800) != 0));
      // fixed > size must be tested first, or size - fixed would wrap. Samples without fields of
      // their own take no bytes, so their count is capped by the box size instead: 1024 for a box
      // of 16 bytes.
      if (fixed > size || (each > 0 && count > (size - fixed) / each) || (each == 0 && count > size * 64))
        return false;
    }
    pos += static_cast<int64_t>(size);
  }
  return true;
}

// wholeEnd moves with each whole box, except from a moof until its mdat is whole. If moov ends at
// 800, a moof at 1000 and its mdat would end at 5000 in a file of 3000 bytes, wholeEnd stays 800;
// with all 5000 bytes there it becomes 5000.
void Mp4Layout(int fd, FileLayout* pLayout) {
  const int64_t size = pLayout->size;
  int64_t pos = 0;
  bool bIndex = false, bFragments = false, bFragmentOpen = false;
  while (size - pos >= 8) {
    uint8_t header[16];
    if (pread(fd, header, 16, pos) < 8) break;
    uint64_t boxSize = BigEndian(header, 4);
    int64_t headerSize = 8;
    // A size of 1 means the real one follows the type as 64 bits, which makes the header 16 bytes
    // long.
    if (boxSize == 1) {
      if (size - pos < 16) break;
      boxSize = BigEndian(header + 8, 8);
      headerSize = 16;
    } else if (boxSize == 0) {
      boxSize = static_cast<uint64_t>(size - pos);  // to the end of the file
    }
    // A size below the header's would stall the walk or send it into the header, and one beyond
    // the file is a cut box. Comparing with the bytes left also keeps the cast below in range.
    if (boxSize < static_cast<uint64_t>(headerSize) || boxSize > static_cast<uint64_t>(size - pos)) break;
    const int64_t end = pos + static_cast<int64_t>(boxSize);
    if (std::memcmp(header + 4, "moof", 4) == 0) {
      bFragments = bFragmentOpen = true;
      if (!RunsFit(fd, pos + headerSize, end)) break;  // damage: what follows is not to be trusted
    } else if (!bFragmentOpen || std::memcmp(header + 4, "mdat", 4) == 0) {
      bFragmentOpen = false;
      pLayout->wholeEnd = end;
    }
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      bIndex = true;
      // An index that says fragments follow (mvex), even if none came.
      bFragments = bFragments || HasChild(fd, pos + headerSize, end, "mvex");
    }
    pos = end;
  }
  // One to seven stray bytes at the end also make a file incomplete, since wholeEnd then falls
  // short of size.
  pLayout->bComplete = bIndex && !bFragments && pLayout->wholeEnd == size;
}

// An EBML element's id (its length marker kept, 1 to 4 bytes) or size (1 to 8
// bytes; all value bits set: unknown, as a writer that never came back leaves it).
bool ReadVint(const uint8_t* p, size_t available, bool bId, uint64_t* pValue, int* pLength, bool* pUnknown) {
  // A zero first byte has no length marker, and the search for one below relies on finding a bit
  // set.
  if (available == 0 || p[0] == 0) return false;
  int n = 1;
  while (!(p[0] & (0x80 >> (n - 1)))) ++n;
  if (n > (bId ? 4 : 8) || static_cast<size_t>(n) > available) return false;
  // A size drops its marker bit, an id keeps it: as a size, 0x40 0x02 has n = 2 and gives 2. A
  // size of 0xFF leaves 0x7F, all its value bits, and so is unknown.
  uint64_t v = bId ? p[0] : p[0] & (0xFF >> n);
  bool bAllOnes = v == (0xFFu >> n);
  for (int i = 1; i < n; ++i) {
    v = v << 8 | p[i];
    bAllOnes = bAllOnes && p[i] == 0xFF;
  }
  *pValue = v;
  *pLength = n;
  if (pUnknown) *pUnknown = !bId && bAllOnes;
  return true;
}

// Offsets count from the start of the file; with an unknown size, end is the limit the element was
// read with.
struct Element {
  uint64_t id = 0;
  int64_t payload = 0;
  int64_t end = 0;
  bool bUnknownSize = false;
};

bool ReadElement(int fd, int64_t pos, int64_t limit, Element* pElement) {
  uint8_t header[12];
  const ssize_t n = pread(fd, header, sizeof header, pos);
  if (n <= 0) return false;
  // Clipped to the limit so that a header cannot borrow bytes from beyond its parent.
  const size_t available = static_cast<size_t>(std::min<int64_t>(n, limit - pos));
  uint64_t size = 0;
  int idLength = 0, sizeLength = 0;
  if (!ReadVint(header, available, true, &pElement->id, &idLength, nullptr) ||
      !ReadVint(header + idLength, available - idLength, false, &size, &sizeLength, &pElement->bUnknownSize))
    return false;
  pElement->payload = pos + idLength + sizeLength;
  if (pElement->bUnknownSize) {
    pElement->end = limit;
    return true;
  }
  // The header was read within the limit, so the difference is not negative, and a size that
  // passes fits the cast below.
  if (size > static_cast<uint64_t>(limit - pElement->payload)) return false;
  pElement->end = pElement->payload + static_cast<int64_t>(size);
  return true;
}

// Written with their length markers, as ReadVint returns ids: each starts with the bits 0001,
// meaning four bytes.
constexpr uint64_t kEbmlHeader = 0x1A45DFA3, kSegment = 0x18538067, kCues = 0x1C53BB6B;

// Any early return leaves wholeEnd at the file's size and bComplete false. Finding the cues is not
// enough: every child up to the segment's end must have a known size that fits.
void MatroskaLayout(int fd, FileLayout* pLayout) {
  pLayout->wholeEnd = pLayout->size;
  Element header, segment;
  if (!ReadElement(fd, 0, pLayout->size, &header) || header.id != kEbmlHeader) return;
  if (!ReadElement(fd, header.end, pLayout->size, &segment) || segment.id != kSegment || segment.bUnknownSize) return;
  bool bCues = false;
  for (int64_t pos = segment.payload; pos < segment.end;) {
    Element child;
    if (!ReadElement(fd, pos, segment.end, &child) || child.bUnknownSize) return;
    bCues = bCues || child.id == kCues;
    pos = child.end;
  }
  pLayout->bComplete = bCues;
}

}  // namespace

// False comes from fstat alone, with errno still set for the caller and *pLayout untouched.
// Anything but Mp4 and Mov is read as Matroska, WebM included.
bool ReadFileLayout(int fd, Container container, FileLayout* pLayout) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  *pLayout = FileLayout{};
  pLayout->size = st.st_size;
  if (container == Container::Mp4 || container == Container::Mov)
    Mp4Layout(fd, pLayout);
  else
    MatroskaLayout(fd, pLayout);
  return true;
}

}  // namespace media
