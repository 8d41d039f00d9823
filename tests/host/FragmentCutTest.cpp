// A crash-safe MP4 cut throughout its last two fragments (every byte of their
// indexes and headers, densely inside their media), as a power cut or a kill
// would leave it: every state the file passes through while being
// written must read in FFmpeg and repair to exactly the whole fragments, and a
// plain cut of the finished bytes must repair to them too.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "media/Muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

namespace fs = std::filesystem;

uint32_t Be32(const std::string& d, size_t p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(d[p])) << 24 | static_cast<uint8_t>(d[p + 1]) << 16 |
         static_cast<uint8_t>(d[p + 2]) << 8 | static_cast<uint8_t>(d[p + 3]);
}

// One fragment of the finished file: where its moof and mdat lie and how many
// samples its runs hold.
struct Fragment {
  size_t moof = 0, end = 0;
  uint64_t samples = 0;
};

uint64_t RunSamples(const std::string& d, size_t pos, size_t end) {
  uint64_t n = 0;
  while (pos + 8 <= end) {
    const uint32_t size = Be32(d, pos);
    const std::string type = d.substr(pos + 4, 4);
    if (size < 8 || pos + size > end) break;
    if (type == "traf") n += RunSamples(d, pos + 8, pos + size);
    if (type == "trun") n += Be32(d, pos + 12);
    pos += size;
  }
  return n;
}

std::vector<Fragment> Fragments(const std::string& d) {
  std::vector<Fragment> list;
  for (size_t pos = 0; pos + 8 <= d.size();) {
    const uint32_t size = Be32(d, pos);
    if (size < 8) break;
    const std::string type = d.substr(pos + 4, 4);
    if (type == "moof") list.push_back({pos, 0, RunSamples(d, pos + 8, pos + size)});
    if (type == "mdat" && !list.empty() && list.back().end == 0) list.back().end = pos + size;
    pos += size;
  }
  return list;
}

// The whole packets FFmpeg reads from a file, or -1 when it can't open it.
long long ReadablePackets(const std::string& path) {
  AVFormatContext* p = nullptr;
  if (avformat_open_input(&p, ("file:" + path).c_str(), nullptr, nullptr) < 0) return -1;
  AVPacket* pkt = av_packet_alloc();
  long long n = 0;
  while (av_read_frame(p, pkt) >= 0) {
    if (!(pkt->flags & AV_PKT_FLAG_CORRUPT)) ++n;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&p);
  return n;
}

class FragmentCut : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    // Thousands of small files: in memory where the machine has it.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    m_dir = (base / ("fragment_cut_" + std::to_string(getpid()))).string();
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // Writes the packets of a short encoded clip through the crash-safe muxer,
  // keeping every write as it reached the file.
  struct Write {
    int64_t offset;
    std::string bytes;
  };
  bool WriteCrashSafe(const std::string& src, const std::string& dst, std::vector<Write>* pWrites) {
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, src.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(in, nullptr) < 0)
      return false;
    media::MuxSettings settings;
    settings.container = media::Container::Mp4;
    settings.mode = media::MuxMode::CrashSafe;
    settings.pieceMilliseconds = 250;
    settings.writeObserver = [pWrites](int64_t at, const uint8_t* p, size_t n) {
      pWrites->push_back({at, std::string(reinterpret_cast<const char*>(p), n)});
    };
    media::Muxer muxer;
    std::string error;
    std::vector<AVCodecContext*> codecs;
    bool bOk = muxer.Open("file:" + dst, settings, &error);
    for (unsigned i = 0; bOk && i < in->nb_streams; ++i) {
      AVCodecContext* c = avcodec_alloc_context3(nullptr);
      codecs.push_back(c);
      bOk = c && avcodec_parameters_to_context(c, in->streams[i]->codecpar) >= 0;
      if (bOk) c->time_base = in->streams[i]->time_base;
      bOk = bOk && muxer.AddStream(c) == static_cast<int>(i);
    }
    bOk = bOk && muxer.WriteHeader(&error);
    AVPacket* pkt = av_packet_alloc();
    while (bOk && av_read_frame(in, pkt) >= 0) {
      bOk = muxer.Write(pkt, pkt->stream_index);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    bOk = muxer.Finish(&error) && bOk;
    for (AVCodecContext* c : codecs) avcodec_free_context(&c);
    avformat_close_input(&in);
    EXPECT_TRUE(bOk) << error;
    return bOk;
  }

  // Every byte of a fragment's index and of the boxes' headers is a cut point
  // to try; inside the media, where a cut differs only by how much of a
  // packet it leaves, every third byte and the last ones.
  static bool WorthCutting(const std::vector<Fragment>& fragments, const std::string& final, size_t cut) {
    for (const Fragment& f : fragments) {
      if (cut <= f.moof || cut > f.end) continue;
      const size_t mdat = f.moof + Be32(final, f.moof);
      return cut <= mdat + 8 || cut + 2 >= f.end || cut % 3 == 0;
    }
    return true;  // the trailer
  }

  // What a cut file must keep: the samples of its whole fragments (a
  // fragment still being written is not yet named a moof).
  static uint64_t WholeSamples(const std::vector<Fragment>& fragments, const std::string& bytes) {
    uint64_t n = 0;
    for (const Fragment& f : fragments)
      if (f.end <= bytes.size() && bytes.compare(f.moof + 4, 4, "moof") == 0) n += f.samples;
    return n;
  }

  // Repairs a copy of `bytes`; the packets kept, or -1 when repair failed.
  long long Repaired(const std::string& bytes, std::string* pError) {
    const std::string cut = m_dir + "/cut.mp4", out = m_dir + "/repaired.mp4";
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << bytes;
    media::RemuxStats stats;
    media::RemuxOptions options;
    options.bNeedPackets = true;
    if (!media::Remux(cut, out, media::Container::Mp4, &stats, pError, options)) return -1;
    return static_cast<long long>(stats.packets);
  }

  std::string m_dir;
};

TEST_F(FragmentCut, EveryCutOfTheLastTwoFragmentsKeepsTheWholeOnes) {
  const std::string src = m_dir + "/src.mkv", dst = m_dir + "/crashsafe.mp4";
  // Small pictures and 8 kHz sound: fragments of a few hundred bytes.
  ASSERT_EQ(testsupport::Shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x32:rate=25 -f lavfi -i "
                               "sine=r=8000 -t 1.6 -c:v libx264 -preset ultrafast -bf 0 -g 10 -c:a aac -b:a 16k '" +
                               src + "' && echo ok"),
            "ok\n");
  std::vector<Write> writes;
  ASSERT_TRUE(WriteCrashSafe(src, dst, &writes));
  std::ifstream finished(dst, std::ios::binary);
  const std::string final((std::istreambuf_iterator<char>(finished)), std::istreambuf_iterator<char>());
  const std::vector<Fragment> fragments = Fragments(final);
  ASSERT_GE(fragments.size(), 4u);
  const size_t from = fragments[fragments.size() - 2].moof;
  const std::string cut = m_dir + "/state.mp4";

  // Every state of the file while it was written, cut inside any write that
  // reaches the last two fragments (the trailer after them included).
  std::string state;
  size_t checked = 0;
  auto check = [&](const std::string& bytes) {
    const uint64_t whole = WholeSamples(fragments, bytes);
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(ReadablePackets(cut), static_cast<long long>(whole)) << "FFmpeg, cut at " << bytes.size();
    std::string error;
    EXPECT_EQ(Repaired(bytes, &error), whole == 0 ? -1 : static_cast<long long>(whole))
        << "repair, cut at " << bytes.size() << ": " << error;
    ++checked;
  };
  for (const Write& w : writes) {
    if (w.offset == static_cast<int64_t>(state.size())) {
      for (size_t k = 1; k < w.bytes.size(); ++k)
        if (state.size() + k > from && WorthCutting(fragments, final, state.size() + k))
          check(state + w.bytes.substr(0, k));
      state += w.bytes;
    } else {
      ASSERT_LE(w.offset + w.bytes.size(), state.size());
      state.replace(static_cast<size_t>(w.offset), w.bytes.size(), w.bytes);
    }
    if (state.size() > from) check(state);
    if (HasFailure()) break;
  }
  EXPECT_EQ(state, final);
  EXPECT_GT(checked, (final.size() - from) / 3);

  // A plain cut of the finished bytes (writes that reached the disk out of
  // order, or a file of another writer): repair keeps the whole fragments.
  for (size_t k = from; k < final.size() && !HasFailure(); ++k) {
    if (!WorthCutting(fragments, final, k)) continue;
    std::string error;
    const std::string bytes = final.substr(0, k);
    EXPECT_EQ(Repaired(bytes, &error), static_cast<long long>(WholeSamples(fragments, bytes)))
        << "repair, plain cut at " << k << ": " << error;
  }
}

}  // namespace
