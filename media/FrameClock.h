// Places timestamped pictures on a constant frame-rate grid: each picture goes
// to the frame slot nearest its timestamp; one whose slot is taken (late,
// repeated, or before the start) is dropped. A clock that absorbs jitter puts
// a picture whose nearest slot is taken, but which comes after that slot's
// time, into the next slot instead: pictures that arrive about half a slot
// off the grid then neither collide nor leave gaps.
#pragma once

#include <cstdint>

namespace media {

struct FramePlace {
  bool bKeep = false;       // false: the picture's slot is taken already; drop it
  int64_t nRepeatFrom = 0;  // slots [nRepeatFrom, nSlot) no picture reached since the one before
  int64_t nSlot = 0;        // where this picture goes, in frames
};

class FrameClock {
 public:
  FrameClock() = default;
  explicit FrameClock(int nFrameRate, bool bAbsorbJitter = false)
      : m_nFrameRate(nFrameRate), m_bAbsorbJitter(bAbsorbJitter) {}
  // Slot of a timestamp in 100-ns units, rounded to the nearest.
  int64_t SlotOf(int64_t llTimestamp) const;
  // Slots before 0 are taken from the start; the first picture opens the grid
  // at its own slot.
  FramePlace Place(int64_t llTimestamp);
  // The first free slot.
  int64_t NextSlot() const { return m_nNext; }

 private:
  int m_nFrameRate = 0;
  bool m_bAbsorbJitter = false;
  bool m_bStarted = false;
  int64_t m_nNext = 0;
};

}  // namespace media
