// The screen cast stream's reader on a real PipeWire server, fed by a producer
// of the test's own whose buffers pad every row, as mapped DMA-BUF often is:
// every picture must come back whole and unsheared, whatever the padding holds;
// and whose damage metadata must reach the reader's damage trackers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "Needs.h"
#include "WaylandStack.h"
#include "platform/gdi/wayland/PipeWireStream.h"

namespace {

using namespace waylandtest;
using winlayer::wayland::CPipeWireStream;

constexpr int kW = 64, kH = 48;
constexpr int kStride = kW * 4 + 96;  // 96 bytes of padding after each row
constexpr uint8_t kPadding = 0xA5;

// B, G, R of the test picture at (x, y): no two rows alike, so a shear shows.
void PixelAt(int x, int y, uint8_t* bgr) {
  bgr[0] = static_cast<uint8_t>(x * 4);
  bgr[1] = static_cast<uint8_t>(y * 5);
  bgr[2] = static_cast<uint8_t>(x + 3 * y);
}

// A connection to the server's socket, as the portal hands one out.
int Connect(const std::string& runtimeDir) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = runtimeDir + "/pipewire-0";
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A video source node that drives itself and writes BGRx pictures with
// padded rows into shared-memory buffers.
class CPaddedProducer {
 public:
  ~CPaddedProducer() {
    if (m_loop) pw_thread_loop_stop(m_loop);
    if (m_stream) pw_stream_destroy(m_stream);
    if (m_core) pw_core_disconnect(m_core);
    if (m_context) pw_context_destroy(m_context);
    if (m_loop) pw_thread_loop_destroy(m_loop);
  }

  bool Start(int fd, std::string* pError) {
    m_loop = pw_thread_loop_new("padded-producer", nullptr);
    m_context = m_loop ? pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0) : nullptr;
    if (!m_context || pw_thread_loop_start(m_loop) < 0) {
      *pError = "cannot start a PipeWire loop";
      return false;
    }
    pw_thread_loop_lock(m_loop);
    m_core = pw_context_connect_fd(m_context, fd, nullptr, 0);
    if (m_core) {
      m_stream = pw_stream_new(m_core, "padded-producer",
                               pw_properties_new(PW_KEY_MEDIA_CLASS, "Stream/Output/Video", PW_KEY_MEDIA_TYPE,
                                                 "Video", PW_KEY_MEDIA_CATEGORY, "Capture", nullptr));
    }
    int rc = -1;
    if (m_stream) {
      static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = OnState;
        e.param_changed = OnParamChanged;
        e.process = OnProcess;
        return e;
      }();
      pw_stream_add_listener(m_stream, &m_listener, &events, this);
      uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      spa_rectangle size = SPA_RECTANGLE(kW, kH);
      spa_fraction rate = SPA_FRACTION(25, 1);
      const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
          SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
      rc = pw_stream_connect(m_stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                             static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
                             1);
    }
    pw_thread_loop_unlock(m_loop);
    if (rc < 0) {
      *pError = "cannot make the producer's stream";
      return false;
    }
    return true;
  }

  // The node a reader connects to, once the server has made it.
  uint32_t Node() const { return m_node.load(); }
  int Pictures() const { return m_pictures.load(); }
  // The damage region the next pictures carry (x, y, width, height).
  void SetDamage(int x, int y, int w, int h) {
    pw_thread_loop_lock(m_loop);
    m_damage = spa_region{SPA_POINT(x, y), SPA_RECTANGLE(uint32_t(w), uint32_t(h))};
    pw_thread_loop_unlock(m_loop);
  }

  // What the next pictures' chunks say of their rows: their stride (0: the
  // true one) and how far past the buffer's start they begin.
  void SetChunk(int32_t stride, uint32_t offset) {
    pw_thread_loop_lock(m_loop);
    m_chunkStride = stride;
    m_chunkOffset = offset;
    pw_thread_loop_unlock(m_loop);
  }

  // One picture now: a driver decides its own pace.
  void Trigger() {
    pw_thread_loop_lock(m_loop);
    pw_stream_trigger_process(m_stream);
    pw_thread_loop_unlock(m_loop);
  }

 private:
  static void OnState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<CPaddedProducer*>(data);
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)
      self->m_node = pw_stream_get_node_id(self->m_stream);
  }
  // Once a format is agreed: buffers of one padded plane in shared memory.
  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<CPaddedProducer*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(kStride * kH),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kStride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
                                static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region) * 4)))};
    pw_stream_update_params(self->m_stream, params, 2);
  }
  static void OnProcess(void* data) {
    auto* self = static_cast<CPaddedProducer*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->m_stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data && d.maxsize >= uint32_t(kStride * kH)) {
      auto* p = static_cast<uint8_t*>(d.data);
      for (int y = 0; y < kH; ++y) {
        uint8_t* row = p + size_t(y) * kStride;
        for (int x = 0; x < kW; ++x) {
          PixelAt(x, y, row + x * 4);
          row[x * 4 + 3] = 0xFF;
        }
        std::memset(row + kW * 4, kPadding, kStride - kW * 4);
      }
      d.chunk->offset = self->m_chunkOffset;
      d.chunk->size = kStride * kH;
      d.chunk->stride = self->m_chunkStride ? self->m_chunkStride : kStride;
      d.chunk->flags = 0;
      // One region, then the end of the list.
      if (spa_meta* meta = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage)) {
        auto* regions = static_cast<spa_meta_region*>(meta->data);
        const size_t n = meta->size / sizeof(spa_meta_region);
        for (size_t i = 0; i < n; ++i) regions[i].region = i == 0 ? self->m_damage : spa_region{};
      }
      ++self->m_pictures;
    }
    pw_stream_queue_buffer(self->m_stream, b);
  }

  pw_thread_loop* m_loop = nullptr;
  pw_context* m_context = nullptr;
  pw_core* m_core = nullptr;
  pw_stream* m_stream = nullptr;
  spa_hook m_listener{};
  std::atomic<uint32_t> m_node{SPA_ID_INVALID};
  std::atomic<int> m_pictures{0};
  spa_region m_damage{SPA_POINT(0, 0), SPA_RECTANGLE(kW, kH)};
  int32_t m_chunkStride = 0;
  uint32_t m_chunkOffset = 0;
};

// Triggers a picture of the producer every 20 ms while it lives.
class CPacer {
 public:
  explicit CPacer(CPaddedProducer& producer)
      : m_thread([this, &producer] {
          while (!m_done) {
            producer.Trigger();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~CPacer() {
    m_done = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// Starts the producer on the stack's PipeWire and waits for its node.
void StartProducer(CWaylandStack& stack, CPaddedProducer& producer) {
  CWaylandStack::Config config;
  config.compositor = false;
  ASSERT_TRUE(stack.Start(config)) << stack.Error();
  pw_init(nullptr, nullptr);
  std::string error;
  ASSERT_TRUE(producer.Start(Connect(stack.RuntimeDir()), &error)) << error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (producer.Node() == SPA_ID_INVALID && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(producer.Node(), SPA_ID_INVALID) << stack.Logs();
}

// The m_producer's node on a private PipeWire server.
class PipeWireStream : public ::testing::Test {
 protected:
  void SetUp() override {
    RADIDIDO_NEED(CWaylandStack::MissingProgram());
    StartProducer(m_stack, m_producer);
  }
  CWaylandStack m_stack;
  CPaddedProducer m_producer;
};

TEST_F(PipeWireStream, PaddedRowsComeBackUnsheared) {
  std::string error;
  // The m_producer drives: a picture every 20 ms while the reader connects and reads.
  auto pacer = std::make_unique<CPacer>(m_producer);
  std::unique_ptr<CPipeWireStream> stream =
      CPipeWireStream::Open(Connect(m_stack.RuntimeDir()), m_producer.Node(), std::chrono::milliseconds(10000), &error);
  if (stream) {
    int width = 0, height = 0;
    stream->Size(width, height);
    EXPECT_EQ(width, kW);
    EXPECT_EQ(height, kH);
    // The whole picture, and a rectangle inside it into a wider destination.
    struct Case {
      int x, y, w, h;
      size_t dstStride;
    } cases[] = {{0, 0, kW, kH, size_t(kW) * 4}, {5, 7, 20, 30, 20 * 4 + 12}};
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.x) + "," +
                   std::to_string(c.y));
      std::vector<uint8_t> out(c.dstStride * size_t(c.h), 0);
      ASSERT_TRUE(stream->Read(c.x, c.y, c.w, c.h, out.data(), c.dstStride));
      int wrong = 0;
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          uint8_t want[3];
          PixelAt(c.x + x, c.y + y, want);
          if (std::memcmp(&out[size_t(y) * c.dstStride + size_t(x) * 4], want, 3) != 0) ++wrong;
        }
      EXPECT_EQ(wrong, 0) << "pixels not where the picture has them";
    }
  }
  pacer.reset();
  ASSERT_TRUE(stream) << error << "\n" << m_stack.Logs();
  EXPECT_GT(m_producer.Pictures(), 0);
}

// Pictures whose chunk disagrees with the format (rows shorter than a row of
// it, rows upwards, rows past the buffer's end) are refused: the reader
// keeps the picture before, whole and in place, and reads nothing past.
TEST_F(PipeWireStream, PicturesWhoseRowsDisagreeWithTheBufferAreRefused) {
  std::string error;
  auto pacer = std::make_unique<CPacer>(m_producer);
  std::unique_ptr<CPipeWireStream> stream =
      CPipeWireStream::Open(Connect(m_stack.RuntimeDir()), m_producer.Node(), std::chrono::milliseconds(10000), &error);
  ASSERT_TRUE(stream) << error << "\n" << m_stack.Logs();
  auto wrongPixels = [&] {
    std::vector<uint8_t> out(size_t(kW) * kH * 4, 0);
    if (!stream->Read(0, 0, kW, kH, out.data(), size_t(kW) * 4)) return -1;
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t want[3];
        PixelAt(x, y, want);
        if (std::memcmp(&out[(size_t(y) * kW + x) * 4], want, 3) != 0) ++wrong;
      }
    return wrong;
  };
  ASSERT_EQ(wrongPixels(), 0);
  struct Case {
    const char* name;
    int32_t stride;
    uint32_t offset;
  } cases[] = {
      {"rows shorter than the picture's", kW * 4 - 8, 0},
      {"rows upwards", -kStride, 0},
      {"the last row past the buffer", 0, kStride},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pictures sent before the change may still be on their way: let them
    // land, then count.
    auto letPass = [&](int pictures) {
      const int sent = m_producer.Pictures();
      EXPECT_TRUE(Eventually([&] { return m_producer.Pictures() >= sent + pictures; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    m_producer.SetChunk(c.stride, c.offset);
    letPass(3);
    const uint64_t before = stream->Frames();
    letPass(10);
    EXPECT_EQ(stream->Frames(), before) << "a picture was taken";
    EXPECT_EQ(wrongPixels(), 0);
  }
  // Told right again, pictures are taken again.
  m_producer.SetChunk(0, 0);
  const uint64_t before = stream->Frames();
  EXPECT_TRUE(Eventually([&] { return stream->Frames() > before; }));
  EXPECT_EQ(wrongPixels(), 0);
  pacer.reset();
}

// No new picture is no change; a new one changed where its damage metadata
// says, clipped to the picture.
TEST_F(PipeWireStream, DamageMetadataSaysWhatChanged) {
  std::string error;
  std::unique_ptr<CPipeWireStream> stream;
  {
    CPacer pacer(m_producer);
    stream = CPipeWireStream::Open(Connect(m_stack.RuntimeDir()), m_producer.Node(), std::chrono::milliseconds(10000), &error);
  }
  ASSERT_TRUE(stream) << error << "\n" << m_stack.Logs();
  auto damage = stream->TrackDamage();
  ASSERT_TRUE(damage);
  std::vector<RECT> rects;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what the pacer sent last
  damage->Take(rects);
  // Nothing sent: nothing changed, however long.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(damage->Take(rects));
  EXPECT_TRUE(rects.empty());
  struct Case {
    int x, y, w, h;
    RECT expected;
  } cases[] = {{5, 7, 20, 2, {5, 7, 25, 9}}, {-5, 40, 1000, 1000, {0, 40, kW, kH}}};
  auto same = [](const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  };
  const RECT* pBefore = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                 std::to_string(c.h));
    m_producer.SetDamage(c.x, c.y, c.w, c.h);
    // A driver's picture reaches the reader a cycle or two later, and one sent
    // before still carries the case before's damage: trigger until this
    // case's region is answered. Every region answered meanwhile is this
    // case's, the one before's, or the whole picture (a picture sent before
    // any damage was set carries none), clipped to the picture.
    std::vector<RECT> seen;
    EXPECT_TRUE(Eventually([&] {
      m_producer.Trigger();
      std::vector<RECT> got;
      if (!damage->Take(got)) return false;
      seen.insert(seen.end(), got.begin(), got.end());
      for (const RECT& r : got)
        if (same(r, c.expected)) return true;
      return false;
    }));
    for (const RECT& r : seen)
      EXPECT_TRUE(same(r, c.expected) || (pBefore && same(r, *pBefore)) || same(r, RECT{0, 0, kW, kH}))
          << r.left << "," << r.top << "-" << r.right << "," << r.bottom;
    pBefore = &c.expected;
  }
}

}  // namespace
