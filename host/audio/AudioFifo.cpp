/*
 * Keeps the newest frames in a ring described by m_head and m_size; the write position is worked
 * out from both. Copies run up to the end of the ring and then continue at its start.
 */
#include "host/audio/AudioFifo.h"

#include <algorithm>
#include <cstring>

namespace host {

// At least one frame of capacity keeps the modulo operations from dividing by zero.
AudioFifo::AudioFifo(int channels, size_t capacityFrames)
    : m_channels(static_cast<size_t>(channels)), m_capacity(std::max<size_t>(1, capacityFrames)),
      m_ring(m_capacity * m_channels) {}

// With capacity 4 and 3 frames held, pushing 6 skips the first 2 new frames, drops the 3 old ones
// and returns 5.
size_t AudioFifo::Push(const int16_t* pSamples, size_t nFrames) {
  size_t lost = 0;
  if (nFrames > m_capacity) {  // only the newest part can stay
    lost = nFrames - m_capacity;
    if (pSamples) pSamples += lost * m_channels;
    nFrames = m_capacity;
  }
  if (m_size + nFrames > m_capacity) lost += Pop(nullptr, m_size + nFrames - m_capacity);
  size_t tail = (m_head + m_size) % m_capacity;
  while (nFrames > 0) {
    const size_t run = std::min(nFrames, m_capacity - tail);
    int16_t* pTo = m_ring.data() + tail * m_channels;
    if (pSamples) {
      std::memcpy(pTo, pSamples, run * m_channels * sizeof(int16_t));
      pSamples += run * m_channels;
    } else {
      std::memset(pTo, 0, run * m_channels * sizeof(int16_t));
    }
    m_size += run;
    nFrames -= run;
    tail = (tail + run) % m_capacity;
  }
  return lost;
}

size_t AudioFifo::Pop(int16_t* pSamples, size_t nFrames) {
  nFrames = std::min(nFrames, m_size);
  size_t left = nFrames;
  while (left > 0) {
    const size_t run = std::min(left, m_capacity - m_head);
    if (pSamples) {
      std::memcpy(pSamples, m_ring.data() + m_head * m_channels, run * m_channels * sizeof(int16_t));
      pSamples += run * m_channels;
    }
    m_head = (m_head + run) % m_capacity;
    m_size -= run;
    left -= run;
  }
  return nFrames;
}

}  // namespace host
