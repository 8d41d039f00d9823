/*
 * Reads track lengths, picture size and frame count out of an MP4 file's index without touching
 * the media data. ReadMp4Contents hops over the top-level boxes by their headers, loads the moov
 * box into memory, and then searches that buffer with NextBox and FindChild. The helpers work on
 * offsets into the buffer and check the bytes left before they read a field, so a truncated box
 * ends a search instead of reading past the end.
 */
#include "host/record/Mp4Index.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace host {

namespace {

uint32_t Be32(const uint8_t* p) {
  // The first byte is cast before the shift: as a signed int, a value of 128 or more would not fit
  // once shifted by 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }

// One box inside [pos, end): its type and payload range.
struct Box {
  char type[5] = {0};
  size_t payload = 0;
  size_t end = 0;
};

bool NextBox(const std::vector<uint8_t>& data, size_t pos, size_t end, Box* pBox) {
  // pos must not be past end, since the difference is unsigned. Callers keep to this by stepping
  // to the end of a box that was already checked.
  if (end - pos < 8) return false;
  uint64_t size = Be32(&data[pos]);
  size_t header = 8;
  // Size 1 means that the real size follows as 64 bits, which makes the header 16 bytes; size 0
  // means that the box runs to the end of its parent.
  if (size == 1) {
    if (end - pos < 16) return false;
    size = Be64(&data[pos + 8]);
    header = 16;
  } else if (size == 0) {
    size = end - pos;
  }
  // A size below the header would keep a walk from moving on. Comparing with the bytes left, not
  // adding to pos, avoids an overflow on a huge size.
  if (size < header || size > end - pos) return false;
  std::memcpy(pBox->type, &data[pos + 4], 4);
  pBox->payload = pos + header;
  pBox->end = pos + static_cast<size_t>(size);
  return true;
}

bool FindChild(const std::vector<uint8_t>& data, size_t pos, size_t end, const char* type, Box* pBox) {
  Box box;
  // Looks at direct children only and takes the first match; a malformed box ends the search as if
  // the type were absent.
  while (NextBox(data, pos, end, &box)) {
    if (std::memcmp(box.type, type, 4) == 0) {
      *pBox = box;
      return true;
    }
    pos = box.end;
  }
  return false;
}

// mvhd and mdhd share their first fields: a timescale and a duration in it.
bool TimescaleAndDuration(const std::vector<uint8_t>& data, const Box& box, uint64_t* pTimescale,
                          uint64_t* pDuration) {
  const size_t p = box.payload;
  if (box.end - p < 4) return false;
  // Version 1 has 64-bit times: 4 bytes of version and flags and two times of 8 put the timescale
  // at 20. With 32-bit times it is at 12.
  if (data[p] == 1) {
    if (box.end - p < 32) return false;
    *pTimescale = Be32(&data[p + 20]);
    *pDuration = Be64(&data[p + 24]);
  } else {
    if (box.end - p < 20) return false;
    *pTimescale = Be32(&data[p + 12]);
    *pDuration = Be32(&data[p + 16]);
  }
  // The callers divide by the timescale, so 0 counts as unreadable.
  return *pTimescale != 0;
}

// mdhd: duration in seconds.
bool MediaSeconds(const std::vector<uint8_t>& data, const Box& mdhd, double* pSeconds) {
  uint64_t timescale = 0, duration = 0;
  if (!TimescaleAndDuration(data, mdhd, &timescale, &duration)) return false;
  *pSeconds = static_cast<double>(duration) / static_cast<double>(timescale);
  return true;
}

// tkhd: the track's length on the movie's timeline (its edit list, a delay
// before the first sample included), in the movie's timescale.
bool TrackSeconds(const std::vector<uint8_t>& data, const Box& tkhd, uint64_t movieTimescale, double* pSeconds) {
  const size_t p = tkhd.payload;
  if (movieTimescale == 0 || tkhd.end - p < 4) return false;
  uint64_t duration = 0;
  // Here a track id and a reserved word stand between the times and the duration: 4 + 8 + 8 + 4 +
  // 4 = 28 in version 1, and 20 with 32-bit times.
  if (data[p] == 1) {
    if (tkhd.end - p < 36) return false;
    duration = Be64(&data[p + 28]);
  } else {
    if (tkhd.end - p < 24) return false;
    duration = Be32(&data[p + 20]);
  }
  *pSeconds = static_cast<double>(duration) / static_cast<double>(movieTimescale);
  return true;
}

}  // namespace

bool ReadMp4Contents(const std::string& path, Mp4Contents* pContents) {
  FILE* pFile = std::fopen(path.c_str(), "rb");
  if (!pFile) return false;
  // Walk the top-level boxes by their headers and read only the index.
  std::vector<uint8_t> moov;
  uint64_t pos = 0;
  for (;;) {
    uint8_t header[16];
    if (fseeko(pFile, static_cast<off_t>(pos), SEEK_SET) != 0 || std::fread(header, 1, 8, pFile) != 8) break;
    uint64_t size = Be32(header);
    if (size == 1) {
      if (std::fread(header + 8, 1, 8, pFile) != 8) break;
      size = Be64(header + 8);
    }
    if (std::memcmp(header + 4, "moov", 4) == 0) {
      // The 64 MiB limit keeps a damaged size field from causing a huge allocation. Leaving here
      // with moov empty makes the function return false.
      if (size < 8 || size > (64u << 20)) break;
      moov.resize(static_cast<size_t>(size));
      if (fseeko(pFile, static_cast<off_t>(pos), SEEK_SET) != 0 ||
          std::fread(moov.data(), 1, moov.size(), pFile) != moov.size())
        moov.clear();
      break;
    }
    // A box of size 0 runs to the end of the file, so no moov can follow it; sizes 1 to 7 are
    // malformed. Stopping also keeps pos moving forward.
    if (size < 8) break;
    pos += size;
  }
  std::fclose(pFile);
  if (moov.empty()) return false;

  // Filled aside and copied out at the end, so that a failure leaves the caller's object as it
  // was.
  Mp4Contents contents;
  Box root;
  if (!NextBox(moov, 0, moov.size(), &root)) return false;
  uint64_t movieTimescale = 0, movieDuration = 0;
  Box mvhd;
  if (FindChild(moov, root.payload, root.end, "mvhd", &mvhd))
    TimescaleAndDuration(moov, mvhd, &movieTimescale, &movieDuration);
  Box mvex;
  contents.bFragmented = FindChild(moov, root.payload, root.end, "mvex", &mvex);
  size_t at = root.payload;
  Box trak;
  while (at < root.end && NextBox(moov, at, root.end, &trak)) {
    // Advanced before the continue statements below, which would otherwise look at the same box
    // again.
    at = trak.end;
    if (std::memcmp(trak.type, "trak", 4) != 0) continue;
    Box mdia, hdlr, mdhd;
    if (!FindChild(moov, trak.payload, trak.end, "mdia", &mdia)) continue;
    // The handler type lies after version, flags and one more 4-byte field, so 12 bytes are needed
    // to read it at offset 8.
    if (!FindChild(moov, mdia.payload, mdia.end, "hdlr", &hdlr) || hdlr.end - hdlr.payload < 12) continue;
    double seconds = 0.0, end = 0.0;
    if (FindChild(moov, mdia.payload, mdia.end, "mdhd", &mdhd)) MediaSeconds(moov, mdhd, &seconds);
    // Without a tkhd, payload and end both stay 0, the 84-byte test below fails, and the picture
    // size stays 0x0.
    Box tkhd{};
    if (FindChild(moov, trak.payload, trak.end, "tkhd", &tkhd)) TrackSeconds(moov, tkhd, movieTimescale, &end);
    const uint8_t* handler = &moov[hdlr.payload + 8];
    if (std::memcmp(handler, "vide", 4) == 0) {
      Box minf, stbl, stsz;
      if (FindChild(moov, mdia.payload, mdia.end, "minf", &minf) &&
          FindChild(moov, minf.payload, minf.end, "stbl", &stbl) &&
          FindChild(moov, stbl.payload, stbl.end, "stsz", &stsz) && stsz.end - stsz.payload >= 12)
        contents.videoFrames = Be32(&moov[stsz.payload + 8]);
      contents.bHasVideo = true;
      // tkhd ends with the picture's width and height, 16.16 fixed point.
      if (tkhd.end - tkhd.payload >= 84) {
        // Counting from the box's end suits both versions, whose times differ in length. A width
        // of 1920 is stored as 0x07800000, and the shift drops the fraction.
        contents.width = static_cast<int>(Be32(&moov[tkhd.end - 8]) >> 16);
        contents.height = static_cast<int>(Be32(&moov[tkhd.end - 4]) >> 16);
      }
      contents.videoSeconds = seconds;
      contents.videoEndSeconds = end;
    } else if (std::memcmp(handler, "soun", 4) == 0) {
      contents.bHasAudio = true;
      contents.audioSeconds = seconds;
      contents.audioEndSeconds = end;
    }
  }
  *pContents = contents;
  // An index without a video or sound track still succeeds; the two flags tell the caller.
  return true;
}

}  // namespace host
