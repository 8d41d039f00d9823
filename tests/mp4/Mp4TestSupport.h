// Fixtures for the MP4 sink tests: a temp folder per test, a host logger that
// keeps every message, the real ffprobe/ffmpeg as judges, and source pictures
// in every layout the sink reads.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "WRecordFile/Log.h"
#include "WRecordFile/Mp4Record.h"
#include "winlayer/text.h"
#include "winlayer/wprintf.h"

namespace mp4test {

using wrecordfile::CMp4Record;
using wrecordfile::RawStreamFormat;

// Test file names are valid UTF-8; the module's wide names go through the layer.
inline std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  winlayer::Utf8ToUtf16(s, out, winlayer::TextErrors::Replace);
  return out;
}

// Keeps every message of the module, formatted by the layer's wide printf.
class TestLogger : public FRAMEWORKSDK::IHostLogger {
 public:
  struct Line {
    std::string source;
    LONG level;
    std::string text;  // UTF-8
  };

  TestLogger() {
    wrecordfile::g_pHostLogger = this;
    wrecordfile::g_dwLogModule = 7;
  }
  ~TestLogger() {
    wrecordfile::g_pHostLogger = nullptr;
    wrecordfile::g_dwLogModule = 0;
  }

  LONG GetLogLevel(DWORD) override { return 0; }
  FRAMEWORKSDK::IHostLogEntry* CreateLogEntry(DWORD, LONG level, const char* sourcePath, LONG) override {
    return new Entry(this, sourcePath ? sourcePath : "", level);
  }

  const std::vector<Line>& Lines() const { return m_lines; }
  bool Has(const std::string& text) const {
    for (const auto& l : m_lines)
      if (l.text == text) return true;
    return false;
  }
  bool HasContaining(const std::string& part) const {
    for (const auto& l : m_lines)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : m_lines) n += l.text == text;
    return n;
  }
  void Clear() { m_lines.clear(); }
  std::string Dump() const {
    std::string s;
    for (const auto& l : m_lines) s += "  [" + l.source + "] " + l.text;
    return s;
  }

 private:
  class Entry final : public FRAMEWORKSDK::IHostLogEntry {
   public:
    Entry(TestLogger* owner, std::string source, LONG level) : m_owner(owner), m_source(std::move(source)), m_level(level) {}
    void Destroy(int bDelete) override {
      std::string text;
      winlayer::Utf16ToUtf8(m_text, text, winlayer::TextErrors::Replace);
      m_owner->m_lines.push_back({m_source, m_level, std::move(text)});
      if (bDelete) delete this;
    }
    void AppendFormatV(const WCHAR* format, va_list args) override { m_text += winlayer::FormatWideV(format, args); }
    void AppendText(const WCHAR* text) override { m_text += text; }

   private:
    TestLogger* m_owner;
    std::string m_source;
    LONG m_level;
    std::u16string m_text;
  };

  std::vector<Line> m_lines;
};

// A folder of its own for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/mp4test-XXXXXX";
    const char* p = mkdtemp(templ);
    if (p) m_path = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

using testsupport::Shell;

// ffprobe's "flat" output as key -> value (quotes removed), for example
// "streams.stream.0.codec_name" -> "h264", "format.format_name" -> "mov,mp4,...".
inline std::map<std::string, std::string> Probe(const std::string& file, bool countFrames = true) {
  std::map<std::string, std::string> result;
  const std::string cmd = std::string("ffprobe -v error -show_streams -show_format ") +
                          (countFrames ? "-count_frames " : "") + "-of flat " + ShellQuote(file) + " 2>/dev/null";
  const std::string text = Shell(cmd);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    result[line.substr(0, eq)] = value;
  }
  return result;
}

inline std::string StreamKey(int index, const std::string& field) {
  return "streams.stream." + std::to_string(index) + "." + field;
}

// The file's top-level boxes in order, by type.
inline std::vector<std::string> TopLevelBoxes(const std::string& file) {
  std::vector<std::string> boxes;
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return boxes;
  std::fseek(f, 0, SEEK_END);
  const long long size = std::ftell(f);
  long long pos = 0;
  while (pos + 8 <= size) {
    unsigned char h[16];
    std::fseek(f, static_cast<long>(pos), SEEK_SET);
    if (std::fread(h, 1, 8, f) != 8) break;
    unsigned long long boxSize = (static_cast<unsigned long long>(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    boxes.emplace_back(reinterpret_cast<char*>(h + 4), 4);
    if (boxSize == 1) {
      if (std::fread(h + 8, 1, 8, f) != 8) break;
      boxSize = 0;
      for (int i = 8; i < 16; ++i) boxSize = (boxSize << 8) | h[i];
    } else if (boxSize == 0) {
      break;  // runs to the end of the file
    }
    if (boxSize < 8) break;
    pos += static_cast<long long>(boxSize);
  }
  std::fclose(f);
  return boxes;
}

// The first decoded video frames of a file as packed RGB, w * h * 3 bytes each.
inline std::string DecodeRgb(const std::string& file, int frames = 1) {
  return Shell("ffmpeg -v error -i " + ShellQuote(file) + " -frames:v " + std::to_string(frames) +
                    " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// The whole audio stream decoded to 16-bit mono... or as many channels as it has.
inline std::vector<int16_t> DecodeAudio(const std::string& file) {
  const std::string raw =
      Shell("ffmpeg -v error -i " + ShellQuote(file) + " -map 0:a -f s16le -acodec pcm_s16le - 2>/dev/null");
  std::vector<int16_t> samples(raw.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  return samples;
}

struct Rgb {
  int r, g, b;
};

// Four quadrants of a picture as seen upright: top-left red, top-right green,
// bottom-left blue, bottom-right white. A picture read upside down or mirrored
// puts the wrong colour in every quadrant.
inline Rgb QuadrantColour(bool top, bool left) {
  if (top) return left ? Rgb{255, 0, 0} : Rgb{0, 255, 0};
  return left ? Rgb{0, 0, 255} : Rgb{255, 255, 255};
}

enum class Layout { BGR24, BGRA, RGB555, I420, NV12, NV21 };

inline const char* LayoutName(Layout l) {
  switch (l) {
    case Layout::BGR24: return "BGR24";
    case Layout::BGRA: return "BGRA";
    case Layout::RGB555: return "RGB555";
    case Layout::I420: return "I420";
    case Layout::NV12: return "NV12";
    case Layout::NV21: return "NV21";
  }
  return "?";
}

inline void LayoutFields(Layout l, WORD* bitCount, DWORD* compression) {
  switch (l) {
    case Layout::BGR24: *bitCount = 24; *compression = BI_RGB; break;
    case Layout::BGRA: *bitCount = 32; *compression = BI_RGB; break;
    case Layout::RGB555: *bitCount = 16; *compression = BI_RGB; break;
    case Layout::I420: *bitCount = 12; *compression = MAKEFOURCC('I', '4', '2', '0'); break;
    case Layout::NV12: *bitCount = 12; *compression = MAKEFOURCC('N', 'V', '1', '2'); break;
    case Layout::NV21: *bitCount = 12; *compression = MAKEFOURCC('N', 'V', '2', '1'); break;
  }
}

// BT.601 studio-range YUV of a colour.
inline void ToYuv(Rgb c, int* y, int* u, int* v) {
  *y = 16 + (65481 * c.r + 128553 * c.g + 24966 * c.b) / 255000;
  *u = 128 + (-37797 * c.r - 74203 * c.g + 112000 * c.b) / 255000;
  *v = 128 + (112000 * c.r - 93786 * c.g - 18214 * c.b) / 255000;
}

// One bottom-up picture of the quadrant pattern in a layout; packed RGB rows
// are padded to 4 bytes as in device-independent bitmaps.
inline std::vector<uint8_t> MakePicture(Layout l, int w, int h) {
  auto colourAt = [&](int x, int row) {  // row counts from the top
    return QuadrantColour(row < h / 2, x < w / 2);
  };
  std::vector<uint8_t> pic;
  if (l == Layout::BGR24 || l == Layout::BGRA || l == Layout::RGB555) {
    const int bpp = l == Layout::BGR24 ? 3 : l == Layout::BGRA ? 4 : 2;
    const int stride = (w * bpp + 3) / 4 * 4;
    pic.assign(static_cast<size_t>(stride) * h, 0xCD);  // padding bytes must not be read as pixels
    for (int memRow = 0; memRow < h; ++memRow) {
      const int row = h - 1 - memRow;
      uint8_t* p = pic.data() + static_cast<size_t>(memRow) * stride;
      for (int x = 0; x < w; ++x) {
        const Rgb c = colourAt(x, row);
        if (bpp == 2) {
          const uint16_t v = static_cast<uint16_t>(((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3));
          p[2 * x] = static_cast<uint8_t>(v & 0xFF);
          p[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        } else {
          p[bpp * x] = static_cast<uint8_t>(c.b);
          p[bpp * x + 1] = static_cast<uint8_t>(c.g);
          p[bpp * x + 2] = static_cast<uint8_t>(c.r);
          if (bpp == 4) p[bpp * x + 3] = 0xFF;
        }
      }
    }
    return pic;
  }
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  pic.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 0);
  uint8_t* yPlane = pic.data();
  uint8_t* c1 = yPlane + static_cast<size_t>(w) * h;
  for (int memRow = 0; memRow < h; ++memRow)
    for (int x = 0; x < w; ++x) {
      int y, u, v;
      ToYuv(colourAt(x, h - 1 - memRow), &y, &u, &v);
      yPlane[static_cast<size_t>(memRow) * w + x] = static_cast<uint8_t>(y);
    }
  for (int memRow = 0; memRow < ch; ++memRow)
    for (int x = 0; x < cw; ++x) {
      int y, u, v;
      ToYuv(colourAt(2 * x, h - 1 - 2 * memRow), &y, &u, &v);
      if (l == Layout::I420) {
        c1[static_cast<size_t>(memRow) * cw + x] = static_cast<uint8_t>(u);
        c1[static_cast<size_t>(cw) * ch + static_cast<size_t>(memRow) * cw + x] = static_cast<uint8_t>(v);
      } else {
        uint8_t* p = c1 + static_cast<size_t>(memRow) * 2 * cw + 2 * x;
        p[0] = static_cast<uint8_t>(l == Layout::NV12 ? u : v);
        p[1] = static_cast<uint8_t>(l == Layout::NV12 ? v : u);
      }
    }
  return pic;
}

// The timestamp (100-ns units) of frame slot `slot` at `fps` pictures a second.
inline LONGLONG SlotTime(int64_t slot, int fps) { return static_cast<LONGLONG>(slot * 10000000 / fps); }

inline RawStreamFormat VideoFormat(int w, int h, int fps, Layout l = Layout::BGRA) {
  RawStreamFormat f{};
  f.wWidth = static_cast<WORD>(w);
  f.wHeight = static_cast<WORD>(h);
  f.wFrameRate = static_cast<WORD>(fps);
  LayoutFields(l, &f.wBitCount, &f.dwCompression);
  f.dwVideoEncoder = 2;
  f.dwVideoParamA = 0x0050000F;
  f.wVideoParamB = 75;
  f.dwVideoBitrate = 1000000;
  f.bHasVideo = 1;
  return f;
}

inline void AddAudio(RawStreamFormat* f, int rate, int channels, int bitrate = 64000) {
  f->dwAudioBitrate = static_cast<DWORD>(bitrate);
  f->dwAudioParamC = 80;
  f->wfxAudio.wFormatTag = 1;
  f->wfxAudio.nChannels = static_cast<WORD>(channels);
  f->wfxAudio.nSamplesPerSec = static_cast<DWORD>(rate);
  f->wfxAudio.wBitsPerSample = 16;
  f->wfxAudio.nBlockAlign = static_cast<WORD>(channels * 2);
  f->wfxAudio.nAvgBytesPerSec = static_cast<DWORD>(rate * channels * 2);
  f->bHasAudio = 1;
}

inline RawStreamFormat AudioFormat(int rate, int channels) {
  RawStreamFormat f{};
  AddAudio(&f, rate, channels);
  return f;
}

// Interleaved 16-bit PCM: a sine per channel (channel c at freq * (c + 1)).
inline std::vector<int16_t> Sine(int samples, int channels, int rate, double freq, int start = 0) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples) * channels);
  for (int i = 0; i < samples; ++i)
    for (int c = 0; c < channels; ++c)
      pcm[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(12000.0 * std::sin(2.0 * 3.14159265358979 * freq * (c + 1) * (start + i) / rate));
  return pcm;
}

}  // namespace mp4test
