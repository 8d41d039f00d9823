#include "host/audio/SoundClock.h"

#include <algorithm>

namespace host {

namespace {
constexpr int64_t kNsPerSecond = 1'000'000'000;
}  // namespace

SoundClock::SoundClock(int inRate, int outRate, int64_t gapNs, int64_t slackNs)
    : m_inRate(std::max(1, inRate)), m_outRate(std::max(1, outRate)), m_gapNs(gapNs),
      m_slackOut(slackNs * m_outRate / kNsPerSecond) {}

void SoundClock::Begin(int64_t startNs) {
  m_startNs = startNs;
  m_bAnchored = false;
  m_anchorOut = 0;
  m_in = 0;
  m_lastCaptureNs = kNoCaptureTime;
  m_inAtLastCapture = 0;
  m_gapSilence = 0;
}

int64_t SoundClock::PositionOut() const {
  return m_anchorOut + static_cast<int64_t>(m_in * static_cast<uint64_t>(m_outRate) / static_cast<uint64_t>(m_inRate));
}

SoundClock::Placement SoundClock::Place(int64_t captureNs, size_t nFrames, uint64_t held, int64_t nowNs) {
  if (captureNs != kNoCaptureTime && captureNs > nowNs + m_gapNs) captureNs = kNoCaptureTime;
  if (captureNs == kNoCaptureTime) {
    // Sound that cannot tell when it was captured follows on from what the
    // track holds (the pump's arrival rules judge it).
    m_bAnchored = true;
    m_anchorOut = static_cast<int64_t>(held);
    m_in = nFrames;
    m_lastCaptureNs = kNoCaptureTime;
    return {};
  }
  if (!m_bAnchored) {
    // Sound from before the start was dropped before it came here.
    m_bAnchored = true;
    m_anchorOut = std::max<int64_t>(0, (captureNs - m_startNs) * m_outRate / kNsPerSecond);
  } else if (m_lastCaptureNs != kNoCaptureTime) {
    const int64_t expected =
        m_lastCaptureNs + static_cast<int64_t>((m_in - m_inAtLastCapture) * kNsPerSecond / static_cast<uint64_t>(m_inRate));
    // Only a step forward is a gap: a step back is the server's estimate
    // wavering, and the source's own count keeps its sound in order.
    if (captureNs - expected > m_gapNs) {
      const int64_t gap = (captureNs - expected) * m_outRate / kNsPerSecond;
      m_anchorOut += gap;
    }
  }
  m_lastCaptureNs = captureNs;
  m_inAtLastCapture = m_in;
  Placement placement;
  const int64_t track = static_cast<int64_t>(held);
  // A gap never takes the track past the wall clock: the track holds what
  // the source kept from before the start, and the gap's silence is that
  // much shorter rather than the track leading the pictures' clock.
  const int64_t wall = std::max<int64_t>(0, (nowNs - m_startNs) * m_outRate / kNsPerSecond);
  if (PositionOut() > std::max(track, wall) + m_slackOut) m_anchorOut -= PositionOut() - std::max(track, wall);
  const int64_t position = PositionOut();
  if (position > track + m_slackOut) {
    placement.silence = static_cast<uint64_t>(position - track);
    m_gapSilence += placement.silence;
  } else if (position + m_slackOut < track) {
    // Rounded up, so that what follows starts no earlier than the track's end.
    const uint64_t overlapIn =
        (static_cast<uint64_t>(track - position) * static_cast<uint64_t>(m_inRate) + static_cast<uint64_t>(m_outRate) - 1) /
        static_cast<uint64_t>(m_outRate);
    placement.drop = static_cast<size_t>(std::min<uint64_t>(overlapIn, nFrames));
  }
  m_in += nFrames;
  return placement;
}

}  // namespace host
