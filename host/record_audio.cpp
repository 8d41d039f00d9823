/*
 * Produces 16-bit PCM from a sine generator or a WAV file and delivers it at the pace of the
 * steady clock. The pusher's thread works out how many frames the elapsed time calls for, reads
 * them into one reused buffer and passes the bytes to the consumer. Stop joins that thread before
 * pushing the remainder itself, so source, buffer and consumer are used by one thread at a time
 * without a lock. The source must outlive the pusher, whose destructor may still read from it.
 */
#include "host/record_audio.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace host {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// The top byte is widened to unsigned first, since shifting it as an int could reach the sign bit.
// The bytes 44 AC 00 00 give 68 + 172 * 256 = 44100.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The step is in radians per sample: 440 Hz at 48000 samples a second gives about 0.0576.
ToneSource::ToneSource(int sampleRate, double frequencyHz, double amplitude)
    : m_sampleRate(sampleRate), m_phaseStep(kTwoPi * frequencyHz / sampleRate), m_amplitude(amplitude) {}

void ToneSource::Read(int16_t* pSamples, size_t nFrames) {
  for (size_t i = 0; i < nFrames; ++i) {
    // The amplitude has to stay within 0 to 1 for the result to fit 16 bits; the default 0.3 peaks
    // at 9830.
    pSamples[i] = static_cast<int16_t>(std::lround(std::sin(m_phase) * m_amplitude * 32767.0));
    m_phase += m_phaseStep;
    // The phase carries over between calls, so consecutive buffers join without a jump, and
    // wrapping keeps it small enough to stay precise. One subtraction suffices as long as the
    // frequency is below the sample rate.
    if (m_phase >= kTwoPi) m_phase -= kTwoPi;
  }
}

WavSource::~WavSource() {
  if (m_pFile) std::fclose(m_pFile);
}

std::unique_ptr<WavSource> WavSource::Open(const std::string& path, std::string* pError) {
  auto fail = [&](const std::string& why) {
    if (pError) *pError = why;
    return std::unique_ptr<WavSource>();
  };
  FILE* pFile = std::fopen(path.c_str(), "rb");
  if (!pFile) return fail("cannot open '" + path + "': " + std::strerror(errno));
  std::unique_ptr<WavSource> source(new WavSource());
  // From here the source owns the file, so each failing return below closes it through the
  // destructor.
  source->m_pFile = pFile;

  uint8_t riff[12];
  if (std::fread(riff, 1, sizeof(riff), pFile) != sizeof(riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0)
    return fail("'" + path + "' is not a WAV file");

  bool bHaveFormat = false;
  // Walks the chunks, each led by a four-byte id and a four-byte size, until the data chunk is
  // found. Unknown chunks are skipped, and running out of headers is the failure that ends the
  // loop.
  for (;;) {
    uint8_t header[8];
    if (std::fread(header, 1, sizeof(header), pFile) != sizeof(header))
      return fail("'" + path + (bHaveFormat ? "' has no data chunk" : "' has no format chunk"));
    const uint32_t chunkSize = Le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      // 16 bytes are needed to reach the bit depth at offset 14, and the upper bound keeps the
      // padded read inside the buffer.
      if (chunkSize < 16 || chunkSize > 1024) return fail("'" + path + "' has a bad format chunk");
      uint8_t fmt[1024];
      const size_t padded = chunkSize + (chunkSize & 1);
      // Compared with the unpadded size, so a missing pad byte is not an error here.
      if (std::fread(fmt, 1, padded, pFile) < chunkSize) return fail("'" + path + "' is cut short");
      uint16_t tag = Le16(fmt);
      const uint16_t channels = Le16(fmt + 2);
      const uint32_t rate = Le32(fmt + 4);
      const uint16_t bits = Le16(fmt + 14);
      // WAVE_FORMAT_EXTENSIBLE names its real format in the sub-format GUID.
      if (tag == 0xFFFE && chunkSize >= 40) tag = Le16(fmt + 24);
      if (tag != 1 || bits != 16)
        return fail("'" + path + "' is not 16-bit PCM (format " + std::to_string(tag) + ", " +
                    std::to_string(bits) + " bits); convert it, e.g. ffmpeg -i IN -c:a pcm_s16le OUT.wav");
      if (channels < 1 || channels > 8) return fail("'" + path + "' has " + std::to_string(channels) + " channels");
      if (rate < 8000 || rate > 192000) return fail("'" + path + "' has a sample rate of " + std::to_string(rate));
      source->m_channels = channels;
      source->m_sampleRate = static_cast<int>(rate);
      bHaveFormat = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!bHaveFormat) return fail("'" + path + "' has its data before its format");
      // Streamed files leave the size open; the file's end then bounds it.
      const long start = std::ftell(pFile);
      std::fseek(pFile, 0, SEEK_END);
      const long end = std::ftell(pFile);
      std::fseek(pFile, start, SEEK_SET);
      const uint64_t available = end > start ? static_cast<uint64_t>(end - start) : 0;
      // A size field of 0xFFFFFFFF with 1000 bytes left in the file gives 1000.
      source->m_dataBytes = std::min<uint64_t>(chunkSize, available);
      // Drops an incomplete last frame: 1003 bytes of stereo become 1000, so the channels can't
      // slip out of step.
      source->m_dataBytes -= source->m_dataBytes % (2u * source->m_channels);
      source->m_bytesLeft = source->m_dataBytes;
      return source;
    } else {
      // Chunks are padded to an even length, so a size of 5 skips 6 bytes. Seeking past the end of
      // a file can succeed; the next header read then fails instead.
      if (std::fseek(pFile, static_cast<long>(chunkSize + (chunkSize & 1)), SEEK_CUR) != 0)
        return fail("'" + path + "' is cut short");
    }
  }
}

void WavSource::Read(int16_t* pSamples, size_t nFrames) {
  const size_t wanted = nFrames * static_cast<size_t>(m_channels);
  size_t got = 0;
  if (m_bytesLeft > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(wanted, m_bytesLeft / 2));
    got = std::fread(pSamples, 2, take, m_pFile);
    // A short read counts as the end of the data, so later calls give silence without touching the
    // file again.
    m_bytesLeft = got < take ? 0 : m_bytesLeft - got * 2;
    // WAV samples are little-endian, as is every target we build for.
  }
  std::fill(pSamples + got, pSamples + wanted, static_cast<int16_t>(0));
}

AudioPusher::AudioPusher(AudioSource* pSource, Consumer consumer, uint64_t maxFrames)
    : m_pSource(pSource), m_consumer(std::move(consumer)), m_maxFrames(maxFrames) {
  // A fiftieth of a second, 960 frames at 48000. The minimum of 1 keeps the modulo in Run from
  // dividing by zero and the loop in PushDue moving.
  m_chunkFrames = static_cast<size_t>(std::max(1, pSource->SampleRate() / 50));
  m_buffer.resize(m_chunkFrames * static_cast<size_t>(pSource->Channels()));
}

AudioPusher::~AudioPusher() { Stop(); }

void AudioPusher::Start() {
  // Set before the thread exists, so Run can read it without synchronisation.
  m_startNs = NowNs();
  m_thread = std::thread([this] { Run(); });
}

// dueFrames is the total since the start, not an increment, so a late wake-up is made good by
// pushing several buffers in a row.
void AudioPusher::PushDue(uint64_t dueFrames) {
  if (m_maxFrames) dueFrames = std::min(dueFrames, m_maxFrames);
  uint64_t pushed = m_framesPushed.load();
  while (pushed < dueFrames) {
    // Whole 20 ms buffers while running; the last one may be shorter.
    const size_t frames = static_cast<size_t>(std::min<uint64_t>(m_chunkFrames, dueFrames - pushed));
    m_pSource->Read(m_buffer.data(), frames);
    m_consumer(reinterpret_cast<const uint8_t*>(m_buffer.data()),
               static_cast<uint32_t>(frames * static_cast<size_t>(m_pSource->Channels()) * 2));
    pushed += frames;
    // Stored after the consumer returns, so FramesPushed counts only frames already handed over.
    m_framesPushed.store(pushed);
  }
}

void AudioPusher::Run() {
  const uint64_t rate = static_cast<uint64_t>(m_pSource->SampleRate());
  while (!m_bStop.load()) {
    const uint64_t elapsedNs = static_cast<uint64_t>(NowNs() - m_startNs);
    // Computed from the whole elapsed time, so inexact sleeps don't add up to drift. After 50 ms
    // at 48000 a second, 2400 frames are due and 1920 go out as two buffers.
    const uint64_t due = elapsedNs * rate / 1000000000ull;
    // Only whole buffers while the recording runs.
    PushDue(due - due % m_chunkFrames);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void AudioPusher::Stop() {
  // Makes a repeated call, or one without Start, do nothing; the destructor relies on this after
  // an explicit Stop.
  if (!m_thread.joinable()) return;
  m_bStop.store(true);
  m_thread.join();
  const uint64_t elapsedNs = static_cast<uint64_t>(NowNs() - m_startNs);
  // Not rounded down to whole buffers, so the tail that Run held back goes out too, on the calling
  // thread.
  PushDue(elapsedNs * static_cast<uint64_t>(m_pSource->SampleRate()) / 1000000000ull);
}

}  // namespace host
