// Where one live source's sound belongs in a track. Frames are counted in
// the source's own sample clock (so drift stays the source's); the capture
// instants its server reports anchor the first frame and show where the
// source's own timeline has a gap (a suspended device, a frozen server).
// Lateness is no gap: sound that comes late keeps its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/audio/AudioSource.h"

namespace host {

class SoundClock {
 public:
  // Rates of the source's frames and of the track's; a step forward in the
  // capture instants beyond gapNs is a gap. Where the track and the sound's
  // place differ by no more than slackNs (the converter's delay, rounding),
  // the sound follows on.
  SoundClock(int inRate, int outRate, int64_t gapNs, int64_t slackNs);
  void Begin(int64_t startNs);

  struct Placement {
    uint64_t silence = 0;  // track frames of silence that go in first
    size_t drop = 0;       // source frames to leave out: the track already holds their time
  };
  // For the next nFrames source frames, the first captured at captureNs
  // (kNoCaptureTime: unknown, taken as following on), with `held` frames in
  // the track so far, at nowNs. An instant further ahead of now than a gap
  // is nonsense, and counts as unknown.
  Placement Place(int64_t captureNs, size_t nFrames, uint64_t held, int64_t nowNs);
  // Track frames of silence put in so far for the source's gaps.
  uint64_t GapSilence() const { return m_gapSilence; }

 private:
  int64_t PositionOut() const;

  int64_t m_inRate, m_outRate, m_gapNs, m_slackOut;
  int64_t m_startNs = 0;
  bool m_bAnchored = false;
  int64_t m_anchorOut = 0;    // track frame of the source's frame 0, moved on by gaps
  uint64_t m_in = 0;          // source frames placed since the anchor
  int64_t m_lastCaptureNs = kNoCaptureTime;
  uint64_t m_inAtLastCapture = 0;
  uint64_t m_gapSilence = 0;
};

}  // namespace host
