// The portal's PipeWire stream: video frames in shared memory (or mappable
// DMA-BUF), the newest one held for reads, what changed from the stream's
// damage metadata, and the cursor from its cursor metadata. Runs on its own
// PipeWire thread loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winlayer/display_backend.h"

struct pw_buffer;

namespace winlayer::wayland {

class CPipeWireStream {
 public:
  // Connects to node `node` on the remote `fd` (taken) and waits for the
  // first picture. Null with one line saying why.
  static std::unique_ptr<CPipeWireStream> Open(int fd, uint32_t node, std::chrono::milliseconds firstFrame,
                                               std::string* pError);
  ~CPipeWireStream();

  // Size of the newest picture; 0 x 0 before the first.
  void Size(int& width, int& height);
  // Copies a rectangle of the newest picture as B, G, R, X bytes; false when
  // there is none or the rectangle doesn't lie in it.
  bool Read(int x, int y, int width, int height, uint8_t* dst, size_t stride);

  struct Cursor {
    bool known = false;    // the stream carried cursor metadata
    bool showing = false;
    int x = 0, y = 0;      // hotspot, stream pixels
    uint32_t shapeId = 0;  // changes with the shape
  };
  Cursor GetCursor();
  // The shape last reported; premultiplied 0xAARRGGBB, top row first.
  bool GetCursorImage(uint32_t shapeId, int& width, int& height, int& hotX, int& hotY, std::vector<uint32_t>& argb);

  // What changed from picture to picture: nothing while no new one comes,
  // the damage metadata's rectangles where the stream carries it, not known
  // otherwise.
  std::unique_ptr<ScreenDamage> TrackDamage();

  // Why the stream ended, "" while it runs.
  std::string EndReason();
  // Pictures received so far (for tests and benchmarks).
  uint64_t Frames();

  // PipeWire's callbacks.
  struct Impl;

 private:
  CPipeWireStream();
  std::unique_ptr<Impl> m_impl;
};

}  // namespace winlayer::wayland
