// A fixed ring of interleaved frames between a source's delivery and its
// reader. Not locked: its owner serialises the two sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

class AudioFifo {
 public:
  AudioFifo(int channels, size_t capacityFrames);
  size_t Size() const { return m_size; }
  size_t Capacity() const { return m_capacity; }
  // Appends frames (pSamples null: silence). When full, the oldest frames
  // make room; returns how many were lost that way.
  size_t Push(const int16_t* pSamples, size_t nFrames);
  // Moves up to nFrames oldest frames out (pSamples null: discards them).
  size_t Pop(int16_t* pSamples, size_t nFrames);

 private:
  size_t m_channels;
  size_t m_capacity;
  std::vector<int16_t> m_ring;
  size_t m_head = 0;  // oldest frame
  size_t m_size = 0;
};

}  // namespace host
