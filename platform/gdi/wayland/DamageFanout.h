// The changes a Wayland back-end learns of (a copy's damage, a stream's damage
// metadata), handed to every damage tracker made from it. A back-end reports
// a change only once reads see it, so that a tracker's answer never runs
// ahead of the pixels.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "winlayer/display_backend.h"

namespace winlayer::wayland {

class CDamageFanout {
 public:
  CDamageFanout() : m_core(std::make_shared<Core>()) {}

  // A tracker of the changes reported from now on; it may outlive the fanout
  // (it then knows nothing).
  std::unique_ptr<ScreenDamage> Track();
  // Screen rectangles that reads now see changed.
  void Add(const std::vector<RECT>& rects);
  // A change of unknown extent: every tracker's next answer is "not known".
  void Unknown();
  // The screen is gone: no tracker knows anything any more.
  void End();

 private:
  struct Log {
    bool unknown = false;
    std::vector<RECT> rects;
  };
  struct Core {
    std::mutex mutex;
    bool ended = false;
    std::vector<std::weak_ptr<Log>> logs;
  };
  class CTracker;
  std::shared_ptr<Core> m_core;
};

}  // namespace winlayer::wayland
