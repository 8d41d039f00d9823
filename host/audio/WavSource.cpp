/*
 * Opens a RIFF/WAVE input, walks its chunks until the data chunk and then hands out the 16-bit
 * samples as they lie in the file. Open leaves the stream at the first sample and sets the count
 * of bytes left, which Read draws down; once it reaches zero, Read gives silence. Regular files
 * are bounded by their real size and skipped by seeking, while pipes are only read forward and
 * have to rely on the header's lengths.
 */
#include "host/audio/WavSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

// The top byte is cast first because a shift by 24 in a plain int would reach the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Skips n bytes: by seeking in a file, by reading in a stream, where seeking
// fails. False when the input ends first.
bool Skip(FILE* pFile, uint64_t n, bool bSeekable, uint64_t fileSize) {
  if (bSeekable) {
    const long here = std::ftell(pFile);
    // fseek accepts a position beyond the end of a file, so the remaining length is checked here
    // to notice a chunk that is cut short.
    if (here < 0 || n > fileSize - static_cast<uint64_t>(here)) return false;
    return std::fseek(pFile, static_cast<long>(n), SEEK_CUR) == 0;
  }
  uint8_t scratch[4096];
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof(scratch)));
    if (std::fread(scratch, 1, want, pFile) != want) return false;
    n -= want;
  }
  return true;
}

}  // namespace

WavSource::~WavSource() {
  if (m_pFile) std::fclose(m_pFile);
}

std::unique_ptr<WavSource> WavSource::Open(const std::string& path, std::string* pError) {
  auto fail = [&](const std::string& why) {
    if (pError) *pError = "'" + path + "' " + why;
    return std::unique_ptr<WavSource>();
  };
  FILE* pFile = std::fopen(path.c_str(), "rb");
  if (!pFile) {
    if (pError) *pError = "cannot open '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<WavSource> source(new WavSource());
  // From here the source owns the stream, so every failing return below closes it through the
  // destructor.
  source->m_pFile = pFile;
  struct stat st {};
  const bool bSeekable = fstat(fileno(pFile), &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t fileSize = bSeekable ? static_cast<uint64_t>(st.st_size) : 0;

  uint8_t riff[12];
  if (std::fread(riff, 1, sizeof(riff), pFile) != sizeof(riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return fail("is not a WAV file");

  bool bHaveFormat = false;
  for (;;) {
    uint8_t header[8];
    if (std::fread(header, 1, sizeof(header), pFile) != sizeof(header))
      return fail(bHaveFormat ? "has no data chunk" : "has no format chunk");
    const uint32_t chunkSize = Le32(header + 4);
    // Chunks are padded to an even length that the size field leaves out: a chunk of 5 bytes takes
    // up 6. The sum is 64 bits wide so that the largest size cannot wrap to 0.
    const uint64_t padded = static_cast<uint64_t>(chunkSize) + (chunkSize & 1);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (bHaveFormat) return fail("has two format chunks");
      if (chunkSize < 16 || chunkSize > 1024) return fail("has a bad format chunk");
      uint8_t fmt[1024 + 1];
      if (std::fread(fmt, 1, chunkSize, pFile) != chunkSize) return fail("is cut short");
      if ((chunkSize & 1) && !Skip(pFile, 1, bSeekable, fileSize)) return fail("is cut short");
      uint16_t tag = Le16(fmt);
      const uint16_t channels = Le16(fmt + 2);
      const uint32_t rate = Le32(fmt + 4);
      const uint16_t blockAlign = Le16(fmt + 12);
      const uint16_t bits = Le16(fmt + 14);
      // WAVE_FORMAT_EXTENSIBLE names its real format in the sub-format GUID.
      if (tag == 0xFFFE && chunkSize >= 40) tag = Le16(fmt + 24);
      if (tag != 1 || bits != 16)
        return fail("is not 16-bit PCM (format " + std::to_string(tag) + ", " + std::to_string(bits) +
                    " bits); convert it, e.g. ffmpeg -i IN -c:a pcm_s16le OUT.wav");
      if (channels < 1 || channels > 8) return fail("has " + std::to_string(channels) + " channels");
      if (rate < 8000 || rate > 192000) return fail("has a sample rate of " + std::to_string(rate));
      // The samples are read as channels × 2 bytes a frame; another block
      // size would shift every frame.
      if (blockAlign != channels * 2)
        return fail("has a block size of " + std::to_string(blockAlign) + " bytes for " + std::to_string(channels) +
                    " channels of 16 bits");
      source->m_channels = channels;
      source->m_sampleRate = static_cast<int>(rate);
      bHaveFormat = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!bHaveFormat) return fail("has its data before its format");
      // The channel count is at least 1 once a format was accepted, so this is never 0 in the
      // remainder below.
      const uint64_t frameBytes = 2u * static_cast<unsigned>(source->m_channels);
      if (bSeekable) {
        // Streamed files leave the size open; the file's end then bounds it.
        const long start = std::ftell(pFile);
        const uint64_t available =
            start >= 0 && fileSize > static_cast<uint64_t>(start) ? fileSize - static_cast<uint64_t>(start) : 0;
        // A size field of 0xFFFFFFFF with 1000 bytes left in the file gives 1000.
        source->m_dataBytes = std::min<uint64_t>(chunkSize, available);
      } else if (chunkSize == 0 || chunkSize == 0xFFFFFFFFu) {
        // A stream written before its length was known: it runs to its end.
        source->m_bUnbounded = true;
        source->m_dataBytes = UINT64_MAX;
      } else {
        source->m_dataBytes = chunkSize;
      }
      // Drops an incomplete last frame: 1003 bytes of stereo, at 4 bytes a frame, become 1000.
      source->m_dataBytes -= source->m_dataBytes % frameBytes;
      source->m_bytesLeft = source->m_dataBytes;
      return source;
    } else if (!Skip(pFile, padded, bSeekable, fileSize)) {
      return fail("is cut short");
    }
  }
}

void WavSource::Read(int16_t* pSamples, size_t nFrames) {
  const size_t wanted = nFrames * static_cast<size_t>(m_channels);
  size_t got = 0;
  if (m_bytesLeft > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(wanted, m_bytesLeft / 2));
    got = std::fread(pSamples, 2, take, m_pFile);
    // A short read means the input ended before the promised length; zeroing the count keeps later
    // calls from reading again.
    m_bytesLeft = got < take ? 0 : m_bytesLeft - got * 2;
    // WAV samples are little-endian, as is every target we build for.
  }
  // Fills the part the data did not cover, so the caller gets nFrames whole frames even at and
  // after the end.
  std::fill(pSamples + got, pSamples + wanted, static_cast<int16_t>(0));
}

}  // namespace host
