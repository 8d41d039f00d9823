/*
 * Receives a screen cast over PipeWire and keeps its newest picture for readers on other threads.
 * Open connects on a thread loop and waits for the first picture; the loop's callbacks then settle
 * the format, take buffers, and note the cursor, the damage and the reason for an end. The held
 * buffer stays out of the queue until a newer picture replaces it, so that Read can copy straight
 * from its memory. Impl's lock guards what both sides touch; the damage fanout has a mutex of its
 * own, which the callbacks take inside that lock.
 */
#include "platform/gdi/wayland/PipeWireStream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/gdi/wayland/DamageFanout.h"

namespace winlayer::wayland {

namespace {

// Byte order of a 32-bit pixel: where B, G, R and alpha sit. alpha -1: none.
struct PixelOrder {
  int b, g, r, a;
};

// The format names give the bytes in memory order: xRGB has an unused byte, then R, G, B, so b is
// 3, g is 2 and r is 1. Serves both pictures and cursor shapes; on false, out is untouched.
bool OrderOf(uint32_t format, PixelOrder& out) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: out = {0, 1, 2, -1}; return true;
    case SPA_VIDEO_FORMAT_BGRA: out = {0, 1, 2, 3}; return true;
    case SPA_VIDEO_FORMAT_RGBx: out = {2, 1, 0, -1}; return true;
    case SPA_VIDEO_FORMAT_RGBA: out = {2, 1, 0, 3}; return true;
    case SPA_VIDEO_FORMAT_xRGB: out = {3, 2, 1, -1}; return true;
    case SPA_VIDEO_FORMAT_ARGB: out = {3, 2, 1, 0}; return true;
    case SPA_VIDEO_FORMAT_xBGR: out = {1, 2, 3, -1}; return true;
    case SPA_VIDEO_FORMAT_ABGR: out = {1, 2, 3, 0}; return true;
    default: return false;
  }
}

// Cursors up to this size; compositors ask for room for large ones (mutter
// 384 x 384), and a meta that leaves a producer's size out is dropped.
constexpr int kMaxCursor = 1024;

// Damage regions a buffer may carry; a producer with more merges them.
constexpr int kDamageRegions = 16;

std::once_flag g_pwInit;

}  // namespace

// Open fills in the PipeWire pointers one by one and the destructor frees those that aren't null,
// so a stream that was only partly opened is torn down the same way. The callbacks get a pointer
// to this object, which must therefore outlive the loop and the stream.
struct CPipeWireStream::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  uint32_t node = 0;

  std::mutex lock;  // everything below
  std::condition_variable changed;
  uint32_t format = 0;
  // The negotiated size. The held picture keeps its own size below, because after a new format it
  // is still the old one until the next picture arrives.
  int width = 0, height = 0;
  pw_buffer* held = nullptr;  // newest picture, kept out of the queue while read
  int heldWidth = 0, heldHeight = 0;
  size_t heldStride = 0;
  const uint8_t* heldPixels = nullptr;
  PixelOrder heldOrder{0, 1, 2, -1};
  uint64_t frames = 0;
  Cursor cursor;
  // Kept between buffers, since one that brings only a new position must not make a hidden pointer
  // show again.
  bool cursorBlank = false;  // the last shape was empty: the pointer is hidden
  int cursorW = 0, cursorH = 0, cursorHotX = 0, cursorHotY = 0;
  std::vector<uint32_t> cursorArgb;
  std::string endReason;
  CDamageFanout damage;

  // The first reason stays: a failure is often followed by a plain disconnect, which would hide
  // the cause. Also wakes Open when it still waits for the first picture.
  void End(const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock);
    if (endReason.empty()) endReason = reason;
    damage.End();
    changed.notify_all();
  }

  // Caller holds the lock; the new picture is the held one. Damage regions
  // are the producer's, clipped to the picture; a buffer without them
  // changed in a way nobody knows.
  void ReportDamage(spa_buffer* buf) {
    spa_meta* meta = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
    if (!meta) {
      damage.Unknown();
      return;
    }
    std::vector<RECT> rects;
    spa_meta_region* r;
    spa_meta_for_each(r, meta) {
      // An invalid region marks the end of the list; the room after it is unused.
      if (!spa_meta_region_is_valid(r)) break;
      // The sums are made in 64 bits so that position plus size can't overflow. A region at x -10,
      // 50 wide, becomes 0 to 40.
      const int64_t l = std::max<int64_t>(r->region.position.x, 0), t = std::max<int64_t>(r->region.position.y, 0);
      const int64_t rr = std::min<int64_t>(int64_t(r->region.position.x) + r->region.size.width, heldWidth);
      const int64_t b = std::min<int64_t>(int64_t(r->region.position.y) + r->region.size.height, heldHeight);
      if (rr > l && b > t) rects.push_back(RECT{LONG(l), LONG(t), LONG(rr), LONG(b)});
    }
    damage.Add(rects);
  }

  static void OnCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // Errors of single objects carry other ids and don't end the stream here.
    if (id == PW_ID_CORE)
      self->End(std::string("the PipeWire connection failed: ") + (message ? message : spa_strerror(res)));
  }

  static void OnGlobalRemove(void* data, uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (id == self->node) self->End("the screen cast stream ended (its source went away)");
  }

  static void OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      self->End(std::string("the screen cast stream failed: ") + (error ? error : "unknown error"));
    else if (state == PW_STREAM_STATE_UNCONNECTED)
      self->End("the screen cast stream ended");
  }

  static void OnParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // A null parameter means that the format was cleared; the last one stays until a new one
    // comes.
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    PixelOrder order;
    if (!OrderOf(info.format, order)) {
      self->End("the screen cast stream offers no 32-bit RGB picture");
      return;
    }
    {
      std::lock_guard<std::mutex> guard(self->lock);
      self->format = info.format;
      self->width = static_cast<int>(info.size.width);
      self->height = static_cast<int>(info.size.height);
      // Rectangles logged so far belong to the old picture's coordinates, so trackers must start
      // afresh.
      self->damage.Unknown();
    }
    uint8_t buffer[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[4];
    // At least two buffers, because one is held here for reading while the producer fills another.
    // One block each, as only datas[0] is read.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf))));
    params[1] = static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                   SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                   SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(CursorMetaSize(384, 384), CursorMetaSize(1, 1), CursorMetaSize(kMaxCursor, kMaxCursor))));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kDamageRegions, sizeof(spa_meta_region) * 1,
                                 sizeof(spa_meta_region) * kDamageRegions)));
    // The params point into the stack buffer above, so they must be handed over before this method
    // returns.
    pw_stream_update_params(self->stream, params, 4);
  }

  // Room for the two headers and 4 bytes per pixel: a 384 x 384 shape takes 589824 bytes besides
  // the headers.
  static int CursorMetaSize(int w, int h) {
    return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + w * h * 4;
  }

  // Caller holds the lock.
  void ReadCursor(spa_buffer* buf) {
    auto* mc = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    // Without a cursor meta the last known state stands.
    if (!mc) return;
    cursor.known = true;
    if (!spa_meta_cursor_is_valid(mc)) {
      cursor.showing = false;
      return;
    }
    // The position is updated even when no new shape comes with it.
    cursor.x = mc->position.x;
    cursor.y = mc->position.y;
    cursor.showing = !cursorBlank;
    if (mc->bitmap_offset < sizeof(spa_meta_cursor)) return;  // shape unchanged
    auto* bm = SPA_PTROFF(mc, mc->bitmap_offset, spa_meta_bitmap);
    const int w = static_cast<int>(bm->size.width), h = static_cast<int>(bm->size.height);
    PixelOrder order;
    if (w <= 0 || h <= 0 || w > kMaxCursor || h > kMaxCursor || bm->offset < sizeof(spa_meta_bitmap) ||
        !OrderOf(bm->format, order)) {
      cursorBlank = true;  // an empty bitmap: the pointer is hidden
      cursor.showing = false;
      return;
    }
    cursorBlank = false;
    cursor.showing = true;
    // A stride of zero is taken as rows without padding.
    const int stride = bm->stride > 0 ? bm->stride : w * 4;
    const auto* pixels = SPA_PTROFF(bm, bm->offset, const uint8_t);
    cursorArgb.resize(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row) {
      const uint8_t* p = pixels + static_cast<size_t>(row) * stride;
      for (int col = 0; col < w; ++col, p += 4) {
        // A format without alpha gives an opaque shape. The BGRA bytes 10 20 30 80 (hex) become
        // the word 0x80302010.
        const uint32_t a = order.a >= 0 ? p[order.a] : 255;
        cursorArgb[static_cast<size_t>(row) * w + col] =
            (a << 24) | (uint32_t(p[order.r]) << 16) | (uint32_t(p[order.g]) << 8) | p[order.b];
      }
    }
    cursorW = w;
    cursorH = h;
    cursorHotX = mc->hotspot.x;
    cursorHotY = mc->hotspot.y;
    // A new id tells callers to fetch the shape again. 0 stands for no shape, so it is skipped
    // when the counter wraps.
    ++cursor.shapeId;
    if (cursor.shapeId == 0) cursor.shapeId = 1;
  }

  // A buffer going away (the stream renegotiates or ends) is unmapped right
  // after this returns: the picture it held must not be read again.
  static void OnRemoveBuffer(void* data, pw_buffer* b) {
    auto* self = static_cast<Impl*>(data);
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->held == b) {
      // Read fails from here until the next picture. With held null, OnProcess also won't queue
      // the removed buffer again as the previous one.
      self->held = nullptr;
      self->heldPixels = nullptr;
    }
  }

  // Empties the queue so that the newest readable picture ends up held. With A, B and C waiting, A
  // is held first, B replaces it and A goes back, then C replaces B. Buffers without a usable
  // picture go back at once.
  static void OnProcess(void* data) {
    auto* self = static_cast<Impl*>(data);
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      spa_buffer* buf = b->buffer;
      std::unique_lock<std::mutex> guard(self->lock);
      // Done before the picture is looked at, because a buffer may bring only a cursor move and no
      // pixels.
      self->ReadCursor(buf);
      const spa_data& d = buf->datas[0];
      PixelOrder order;
      const bool picture = d.data && d.chunk && d.chunk->size > 0 &&
                           !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && self->width > 0 &&
                           OrderOf(self->format, order);
      if (!picture) {
        guard.unlock();
        pw_stream_queue_buffer(self->stream, b);
        continue;
      }
      // The check below asks only for the pixels of the last row, not its padding: 1920 x 1080
      // with a stride of 7936 at offset 0 needs 7936 * 1079 + 7680 = 8570624 bytes.
      const size_t stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : size_t(self->width) * 4;
      // The offset wraps at the buffer's size; the 1 avoids a division by zero when that size is
      // 0.
      const size_t offset = d.chunk->offset % (d.maxsize ? d.maxsize : 1);
      // A picture whose rows are shorter than the format's, or run the other
      // way, or reach past the buffer, is not read: the one before stays.
      if (d.chunk->stride < 0 || stride < size_t(self->width) * 4 ||
          offset + stride * size_t(self->height - 1) + size_t(self->width) * 4 > d.maxsize) {
        guard.unlock();
        pw_stream_queue_buffer(self->stream, b);
        continue;
      }
      pw_buffer* previous = self->held;
      // Pixels, stride, size and order change together under the lock, so that Read never mixes
      // two pictures.
      self->held = b;
      self->heldPixels = static_cast<const uint8_t*>(d.data) + offset;
      self->heldStride = stride;
      self->heldWidth = self->width;
      self->heldHeight = self->height;
      self->heldOrder = order;
      ++self->frames;
      // Comes after the switch to the new picture, so that a tracker never reports a change that
      // Read can't see yet.
      self->ReportDamage(buf);
      self->changed.notify_all();
      guard.unlock();
      // Only now may the producer overwrite the old picture, as no reader can reach it any more.
      if (previous) pw_stream_queue_buffer(self->stream, previous);
    }
  }
};

CPipeWireStream::CPipeWireStream() : m_impl(std::make_unique<Impl>()) {}

// Uses up fd in every case: it is closed here on the early failures and belongs to PipeWire once
// passed to the connect call. pError must not be null, since each failure writes to it. Returning
// null destroys self, which frees whatever was made so far.
std::unique_ptr<CPipeWireStream> CPipeWireStream::Open(int fd, uint32_t node, std::chrono::milliseconds firstFrame,
                                                       std::string* pError) {
  std::call_once(g_pwInit, [] { pw_init(nullptr, nullptr); });
  std::unique_ptr<CPipeWireStream> self(new CPipeWireStream);
  Impl& s = *self->m_impl;
  s.node = node;
  s.loop = pw_thread_loop_new("radidido-pw", nullptr);
  if (!s.loop) {
    close(fd);
    *pError = "cannot start a PipeWire loop";
    return nullptr;
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context || pw_thread_loop_start(s.loop) < 0) {
    close(fd);
    *pError = "cannot start a PipeWire loop";
    return nullptr;
  }
  // The loop's thread is already running, so its objects may be touched only under this lock. It
  // also holds back the callbacks until everything is set up.
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
  if (!s.core) {
    pw_thread_loop_unlock(s.loop);
    *pError = "cannot connect to the portal's PipeWire remote";
    return nullptr;
  }
  // Static because the listener keeps a pointer to the table rather than a copy; the same holds
  // for the two tables below.
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &Impl::OnCoreError;
    return e;
  }();
  pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
  // Used only to learn that the node went away. Without a registry the stream still works, and its
  // end shows through the state changes.
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = &Impl::OnGlobalRemove;
    return e;
  }();
  if (s.registry) pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);

  s.stream = pw_stream_new(s.core, "radidido",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Impl::OnStateChanged;
    e.param_changed = &Impl::OnParamChanged;
    e.process = &Impl::OnProcess;
    e.remove_buffer = &Impl::OnRemoveBuffer;
    return e;
  }();
  // Added before the connect call so that no state or format change is missed.
  pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_rectangle defSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                      maxSize = SPA_RECTANGLE(16384, 16384);
  const spa_fraction defRate = SPA_FRACTION(25, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  // The count of 9 includes the default: BGRx once as the preferred format, then the eight formats
  // that OrderOf knows. In the ranges the default comes first, then the least and the greatest
  // value.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate)));
  // MAP_BUFFERS has PipeWire map the buffers, which OnProcess needs to find a data pointer in
  // them.
  const int rc = pw_stream_connect(
      s.stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  // Must come before the wait below: the callbacks that bring the first picture can't run while
  // the loop is locked.
  pw_thread_loop_unlock(s.loop);
  if (rc < 0) {
    *pError = std::string("cannot connect to the screen cast stream: ") + spa_strerror(rc);
    return nullptr;
  }

  // Declared after self, so that an early return releases the lock before the destructor runs,
  // whose teardown can call back into methods that take it.
  std::unique_lock<std::mutex> guard(s.lock);
  // The condition is tested before sleeping, so a picture or an end that came before this line
  // isn't missed.
  s.changed.wait_for(guard, firstFrame, [&] { return s.frames > 0 || !s.endReason.empty(); });
  // Tested before the frame count: a stream that sent a picture and then ended is refused too.
  if (!s.endReason.empty()) {
    *pError = s.endReason;
    return nullptr;
  }
  if (s.frames == 0) {
    *pError = "the screen cast stream sent no picture";
    return nullptr;
  }
  return self;
}

CPipeWireStream::~CPipeWireStream() {
  Impl& s = *m_impl;
  // Stopping joins the loop's thread, so what follows needs no loop lock. It must not be called
  // from a callback or with the loop locked, or the join would never finish.
  if (s.loop) pw_thread_loop_stop(s.loop);
  // Users go before what they use: stream and registry, then the core, the context and last the
  // loop. Removing the stream's buffers can still call OnRemoveBuffer, on this thread.
  if (s.stream) pw_stream_destroy(s.stream);
  if (s.registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
  if (s.core) pw_core_disconnect(s.core);
  if (s.context) pw_context_destroy(s.context);
  if (s.loop) pw_thread_loop_destroy(s.loop);
}

// The size outlasts the held buffer, so Read can fail even for a rectangle that fits it.
void CPipeWireStream::Size(int& width, int& height) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  width = m_impl->heldWidth;
  height = m_impl->heldHeight;
}

// The rectangle must lie wholly inside the held picture; otherwise nothing is written. The lock is
// kept during the copy, so that OnRemoveBuffer can't return, and the memory can't be unmapped,
// while it is being read.
bool CPipeWireStream::Read(int x, int y, int width, int height, uint8_t* dst, size_t stride) {
  Impl& s = *m_impl;
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.held || !s.heldPixels || x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > s.heldWidth || y + height > s.heldHeight)
    return false;
  const PixelOrder o = s.heldOrder;
  for (int row = 0; row < height; ++row) {
    const uint8_t* src = s.heldPixels + size_t(y + row) * s.heldStride + size_t(x) * 4;
    uint8_t* out = dst + size_t(row) * stride;
    // These rows are already in the wanted order and are copied whole. Others are rearranged: the
    // RGBx bytes R, G, B, x come out as B, G, R, 0.
    if (o.b == 0 && o.g == 1 && o.r == 2) {
      std::memcpy(out, src, size_t(width) * 4);
    } else {
      for (int col = 0; col < width; ++col, src += 4, out += 4) {
        out[0] = src[o.b];
        out[1] = src[o.g];
        out[2] = src[o.r];
        out[3] = 0;
      }
    }
  }
  return true;
}

// Takes only the fanout's own mutex. The tracker may outlive the stream and then answers false.
std::unique_ptr<ScreenDamage> CPipeWireStream::TrackDamage() { return m_impl->damage.Track(); }

CPipeWireStream::Cursor CPipeWireStream::GetCursor() {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->cursor;
}

bool CPipeWireStream::GetCursorImage(uint32_t shapeId, int& width, int& height, int& hotX, int& hotY,
                                     std::vector<uint32_t>& argb) {
  Impl& s = *m_impl;
  std::lock_guard<std::mutex> guard(s.lock);
  // An id from an earlier GetCursor fails once a newer shape has arrived; the caller has to ask
  // for the current id again.
  if (shapeId == 0 || shapeId != s.cursor.shapeId || s.cursorArgb.empty()) return false;
  width = s.cursorW;
  height = s.cursorH;
  hotX = s.cursorHotX;
  hotY = s.cursorHotY;
  argb = s.cursorArgb;
  return true;
}

// Empty as long as the stream runs.
std::string CPipeWireStream::EndReason() {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->endReason;
}

// Counts the pictures that became the held one; buffers with only a cursor don't add to it.
uint64_t CPipeWireStream::Frames() {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->frames;
}

}  // namespace winlayer::wayland
