// Places timestamped pictures on a constant frame-rate grid.
#pragma once

#include <cstdint>

namespace media {

struct FramePlace {
  bool bKeep = false;     // false: the picture's slot is taken already; drop it
  int64_t nRepeatFrom = 0;  // slots [nRepeatFrom, nSlot) no picture reached: they repeat the previous one
  int64_t nSlot = 0;      // where this picture goes, in frames
};

class FrameClock {
 public:
  explicit FrameClock(int nFrameRate) : m_nFrameRate(nFrameRate) {}
  // Slot of a timestamp in 100-ns units: the nearest frame time.
  int64_t SlotOf(uint64_t qwTimestamp) const;
  // The first picture starts the grid at its own slot; the ones after it fill
  // every slot up to theirs.
  FramePlace Place(uint64_t qwTimestamp);
  // Slots written so far (the next free one).
  int64_t NextSlot() const { return m_nNext; }

 private:
  int m_nFrameRate;
  bool m_bStarted = false;
  int64_t m_nNext = 0;
};

}  // namespace media
