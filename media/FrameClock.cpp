#include "media/FrameClock.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace media {

int64_t FrameClock::SlotOf(int64_t llTimestamp) const {
  return av_rescale_rnd(llTimestamp, m_nFrameRate, 10'000'000, AV_ROUND_NEAR_INF);
}

FramePlace FrameClock::Place(int64_t llTimestamp) {
  FramePlace place;
  int64_t nSlot = SlotOf(llTimestamp);
  if (nSlot < m_nNext) {
    // Later than the last slot taken, by the timestamp itself: under one slot late in the next.
    const bool bAfterLast =
        m_bStarted && av_rescale_rnd(llTimestamp, m_nFrameRate, 10'000'000, AV_ROUND_UP) >= m_nNext;
    if (!m_bAbsorbJitter || !bAfterLast) return place;
    nSlot = m_nNext;
  }
  place.bKeep = true;
  place.nRepeatFrom = m_bStarted ? m_nNext : nSlot;
  place.nSlot = nSlot;
  m_bStarted = true;
  m_nNext = nSlot + 1;
  return place;
}

}  // namespace media
