// The change records of whole-image reads, and the read that keeps one.
#include "platform/gdi/DibChanges.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/gdi/PixelPacking.h"
#include "winlayer/dib_changes.h"

using namespace winlayer;
using namespace winlayer::gdi;

namespace winlayer::gdi {

namespace {

// What the last whole-image writes into a few buffers changed (the buffers
// frames are captured into; a consumer asks right after the write).
struct WriteRecord {
  // Only compared as an address here, never read through.
  const void* bits = nullptr;
  DibChangeInfo info;
};
constexpr size_t kWriteRecords = 8;
WriteRecord g_writes[kWriteRecords];
// Goes up by one with each recorded write, whatever the buffer, so a serial names a single write.
// ChangedDibLines reads the records under Lock(); ForgetWrite and PackWhole do not take it
// themselves.
uint64_t g_lastSerial = 0;

// The buffer's record, else the one written longest ago (a buffer written
// every frame keeps its record however many others come and go).
WriteRecord& RecordOf(const void* bits) {
  WriteRecord* oldest = &g_writes[0];
  for (WriteRecord& r : g_writes) {
    if (r.bits == bits) return r;
    if (r.info.serial < oldest->info.serial) oldest = &r;
  }
  *oldest = WriteRecord{};
  oldest->bits = bits;
  return *oldest;
}

}  // namespace

// Gives the buffer a new serial and an otherwise default record. The serial a bitmap remembers
// from its last read into this buffer then no longer matches, so PackWhole reports its next write
// there as Unknown.
void ForgetWrite(const void* bits) {
  WriteRecord& r = RecordOf(bits);
  r.info = DibChangeInfo{};
  r.info.serial = ++g_lastSerial;
}

namespace {

// Packs the dirty parts of the bitmap into its packed image; `changed` gets
// the lines whose bytes differ from before.
void Repack(const Bitmap& bmp, PackedImage& p, int64_t stride, std::vector<DibLines>& changed) {
  const int bytesPerPixel = p.bits / 8;
  // Clipped first, since the boxes index the pixels and the per-line arrays directly.
  pixman_region32_intersect_rect(&p.dirty, &p.dirty, 0, 0, static_cast<unsigned>(bmp.width),
                                 static_cast<unsigned>(bmp.height));
  int count = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&p.dirty, &count);
  static thread_local std::vector<uint8_t> row, lineChanged;
  // The columns of each changed line's differing parts.
  static thread_local std::vector<int32_t> lineLeft, lineRight;
  row.resize(static_cast<size_t>(bmp.width) * bytesPerPixel);
  // Only the flags are reset: lineLeft and lineRight are read only for lines whose flag is set, so
  // leftovers from an earlier call do no harm.
  lineChanged.assign(static_cast<size_t>(bmp.height), 0);
  lineLeft.resize(static_cast<size_t>(bmp.height));
  lineRight.resize(static_cast<size_t>(bmp.height));
  for (int i = 0; i < count; ++i) {
    const pixman_box32_t& b = boxes[i];
    const size_t length = static_cast<size_t>(b.x2 - b.x1) * bytesPerPixel;
    for (int y = b.y1; y < b.y2; ++y) {
      const int64_t line = p.topDown ? y : bmp.height - 1 - y;
      const uint32_t* src = &bmp.pixels[static_cast<size_t>(y) * bmp.width + b.x1];
      if (p.bits == 24)
        Pack24(src, row.data(), b.x2 - b.x1, false);
      else
        Pack32(src, row.data(), b.x2 - b.x1);
      uint8_t* kept = p.bytes.data() + line * stride + int64_t(b.x1) * bytesPerPixel;
      // Redrawing the same pixels makes a line dirty but not changed; the comparison with the kept
      // bytes tells them apart.
      if (std::memcmp(kept, row.data(), length) != 0) {
        std::memcpy(kept, row.data(), length);
        const size_t l = static_cast<size_t>(line);
        // The span covers whole boxes, not single pixels: differing boxes at columns 10 to 20 and
        // 40 to 50 of one line give 10 to 50.
        lineLeft[l] = lineChanged[l] ? std::min(lineLeft[l], b.x1) : b.x1;
        lineRight[l] = lineChanged[l] ? std::max(lineRight[l], b.x2) : b.x2;
        lineChanged[l] = 1;
      }
    }
  }
  changed.clear();
  for (int32_t line = 0; line < bmp.height; ++line) {
    const size_t l = static_cast<size_t>(line);
    if (!lineChanged[l]) continue;
    if (!changed.empty() && changed.back().end == line) {
      DibLines& run = changed.back();
      ++run.end;
      run.left = std::min(run.left, lineLeft[l]);
      run.right = std::max(run.right, lineRight[l]);
    } else {
      changed.push_back(DibLines{line, line + 1, lineLeft[l], lineRight[l]});
    }
  }
}

}  // namespace

// Fills out in one of three ways. A valid kept image is brought up to date from the dirty region
// and copied; a bitmap marked replaced is packed straight into out, with no image kept; otherwise
// the kept image is built in full for later reads to compare with.
void PackWhole(Bitmap& bmp, uint8_t* out, int bits, bool topDown, int64_t stride) {
  if (!bmp.packed) bmp.packed = std::make_unique<PackedImage>();
  PackedImage& p = *bmp.packed;
  WriteRecord& record = RecordOf(out);
  // True only if the last recorded write into out was this bitmap's own, in the same format.
  // Another bitmap's write, ForgetWrite or the loss of the record to a newer buffer breaks the
  // match of serials.
  const bool sameDest = p.lastDest == out && p.lastSerial != 0 && record.info.serial == p.lastSerial &&
                        p.lastBits == bits && p.lastTopDown == topDown;
  DibChangeInfo info;
  info.serial = ++g_lastSerial;
  info.since = sameDest ? p.lastSerial : 0;
  const size_t total = static_cast<size_t>(stride) * static_cast<size_t>(bmp.height);
  if (p.valid && (p.bits != bits || p.topDown != topDown)) p.valid = false;
  if (p.valid) {
    Repack(bmp, p, stride, info.lines);
    CopyOut(out, p.bytes.data(), total);
    info.change = DibChange::Lines;
  } else if (p.replaced) {
    PackLines(bmp, out, bits, topDown, stride, 0, bmp.height, bmp.width);
    info.change = DibChange::All;
  } else {
    p.bytes.resize(total);
    p.bits = bits;
    p.topDown = topDown;
    PackLines(bmp, p.bytes.data(), bits, topDown, stride, 0, bmp.height, bmp.width);
    p.valid = true;
    CopyOut(out, p.bytes.data(), total);
    info.change = DibChange::All;
  }
  // Nothing is lost by clearing after the replaced path: p.valid is still false there, so the next
  // read does not rely on the kept bytes.
  pixman_region32_clear(&p.dirty);
  p.replaced = false;
  // Changed lines are found against the kept image, which says nothing about what a different
  // buffer held before, so they are withheld.
  if (!sameDest) {
    info.change = DibChange::Unknown;
    info.since = 0;
    info.lines.clear();
  }
  p.lastDest = out;
  p.lastBits = bits;
  p.lastTopDown = topDown;
  p.lastSerial = info.serial;
  record.info = std::move(info);
}

}  // namespace winlayer::gdi

// A null address, or one whose record has given way to newer buffers, gets a default info.
WINLAYER_CXX_API void winlayer::ChangedDibLines(const void* bits, DibChangeInfo* info) {
  if (!info) return;
  std::lock_guard<std::recursive_mutex> g(Lock());
  for (const WriteRecord& r : g_writes)
    if (bits && r.bits == bits) {
      *info = r.info;
      return;
    }
  *info = DibChangeInfo{};
}
