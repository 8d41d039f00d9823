#include "media/FrameClock.h"

namespace media {

namespace {
constexpr uint64_t kUnitsPerSecond = 10'000'000;
}

int64_t FrameClock::SlotOf(uint64_t qwTimestamp) const {
  const uint64_t fps = static_cast<uint64_t>(m_nFrameRate);
  // Whole seconds apart so the product cannot overflow.
  return static_cast<int64_t>(qwTimestamp / kUnitsPerSecond * fps +
                              ((qwTimestamp % kUnitsPerSecond) * fps + kUnitsPerSecond / 2) / kUnitsPerSecond);
}

FramePlace FrameClock::Place(uint64_t qwTimestamp) {
  FramePlace place;
  const int64_t nSlot = SlotOf(qwTimestamp);
  if (!m_bStarted) {
    m_bStarted = true;
    m_nNext = nSlot;
  }
  if (nSlot < m_nNext) return place;
  place.bKeep = true;
  place.nRepeatFrom = m_nNext;
  place.nSlot = nSlot;
  m_nNext = nSlot + 1;
  return place;
}

}  // namespace media
