#include "host/audio/AudioPump.h"

#include <algorithm>
#include <utility>

namespace host {

namespace {

size_t BufferFrames(int rate) { return static_cast<size_t>(std::max(1, rate / 50)); }  // 20 ms

constexpr std::chrono::milliseconds kIdleWait{20};  // one buffer
// The window over which a source's steady lead is judged, and what may run
// ahead of it: less than one picture slot at 25 frames a second.
constexpr int64_t kLeadWindowNs = 2'000'000'000;
constexpr int64_t kLeadMarginNs = 25'000'000;
// A step in a source's capture instants beyond this is a gap in its own
// timeline; less is its server's estimate wavering.
constexpr int64_t kGapNs = 100'000'000;
// Differences between where sound belongs and where the track is that it
// simply follows on across: the converter's delay, rounding.
constexpr int64_t kSlackNs = 10'000'000;
// A round this much later than the one before was held up on our side.
constexpr int64_t kOwnStallNs = 200'000'000;

}  // namespace

AudioPump::AudioPump(AudioSource* pGenerated, Consumer consumer, const Options& options)
    : AudioPump(pGenerated, nullptr, std::move(consumer), options) {}

AudioPump::AudioPump(LiveAudioSource* pLive, Consumer consumer, const Options& options)
    : AudioPump(nullptr, pLive, std::move(consumer), options) {}

AudioPump::AudioPump(AudioSource* pGenerated, LiveAudioSource* pLive, Consumer consumer, const Options& options)
    : m_pGenerated(pGenerated), m_pLive(pLive), m_consumer(std::move(consumer)),
      m_in(pGenerated ? pGenerated->Format() : pLive->Format()), m_out(options.target),
      m_maxFrames(options.maxFrames),
      m_stallBoundNs(std::chrono::duration_cast<std::chrono::nanoseconds>(options.stallBound).count()),
      m_converter(m_in, m_out), m_chunkIn(BufferFrames(m_in.rate)), m_chunkOut(BufferFrames(m_out.rate)),
      m_buffer(m_chunkIn * static_cast<size_t>(m_in.channels)),
      m_silenceBuffer(m_chunkOut * static_cast<size_t>(m_out.channels)), m_clock(m_in.rate, m_out.rate, kGapNs, kSlackNs) {}

AudioPump::~AudioPump() { Stop(); }

void AudioPump::Start() {
  Begin(SteadyNowNs());
  m_thread = std::thread([this] { Run(); });
}

void AudioPump::Stop() {
  if (!m_thread.joinable()) return;
  m_bStop.store(true);
  m_thread.join();
  Finish(SteadyNowNs());
}

void AudioPump::Run() {
  while (!m_bStop.load()) {
    const auto round = std::chrono::steady_clock::now();
    Step(SteadyNowNs());
    // At most one round in each interval: sound that arrives in the
    // meantime waits for the next (sources deliver every few ms).
    std::this_thread::sleep_until(round + kIdleWait);
    if (m_pLive) m_pLive->Wait(kIdleWait);
  }
}

void AudioPump::Begin(int64_t nowNs) {
  m_startNs = nowNs;
  m_lastDataNs = nowNs;
  m_lastRoundNs = nowNs;
  m_leads.assign(1, {nowNs, 0});
  m_clock.Begin(nowNs);
  if (m_pLive) m_pLive->Begin(nowNs);
}

void AudioPump::Step(int64_t nowNs) {
  if (m_pLive)
    StepLive(nowNs, false);
  else
    StepGenerated(nowNs, true);
}

void AudioPump::Finish(int64_t nowNs) {
  if (m_pLive)
    StepLive(nowNs, true);
  else
    StepGenerated(nowNs, false);
}

std::string AudioPump::TakeWarning() {
  std::lock_guard<std::mutex> lock(m_warningMutex);
  return std::exchange(m_warning, std::string());
}

void AudioPump::Push(const int16_t* pSamples, size_t nFrames) {
  const uint64_t pushed = m_pushed.load();
  if (m_maxFrames) nFrames = static_cast<size_t>(std::min<uint64_t>(nFrames, m_maxFrames - std::min(pushed, m_maxFrames)));
  if (nFrames == 0) return;
  m_consumer(reinterpret_cast<const uint8_t*>(pSamples),
             static_cast<uint32_t>(nFrames * static_cast<size_t>(m_out.channels) * sizeof(int16_t)));
  m_pushed.store(pushed + nFrames);
}

void AudioPump::PushConverted(const int16_t* pSamples, size_t nFrames) {
  size_t outFrames = 0;
  const int16_t* pOut = m_converter.Convert(pSamples, nFrames, &outFrames);
  Push(pOut, outFrames);
}

void AudioPump::PushSilence(uint64_t nFrames) {
  while (nFrames > 0 && !Full()) {
    const uint64_t before = m_pushed.load();
    Push(m_silenceBuffer.data(), static_cast<size_t>(std::min<uint64_t>(nFrames, m_chunkOut)));
    const uint64_t added = m_pushed.load() - before;
    m_silence.fetch_add(added);
    nFrames -= std::min(nFrames, added);
  }
}

bool AudioPump::TakeLive(int64_t nowNs) {
  const int64_t captureNs = m_pLive->FrontCaptureNs();
  const size_t n = m_pLive->Take(m_buffer.data(), m_chunkIn);
  if (n == 0) return false;
  const SoundClock::Placement placement = m_clock.Place(captureNs, n, m_pushed.load(), nowNs);
  PushSilence(placement.silence);
  m_dropped.fetch_add(placement.drop);
  if (placement.drop < n)
    PushConverted(m_buffer.data() + placement.drop * static_cast<size_t>(m_in.channels), n - placement.drop);
  return true;
}

void AudioPump::StepGenerated(int64_t nowNs, bool bWholeBuffers) {
  uint64_t due = FramesIn(nowNs - m_startNs, m_in.rate);
  if (bWholeBuffers) due -= due % m_chunkIn;
  while (m_framesRead < due && !Full()) {
    const size_t frames = static_cast<size_t>(std::min<uint64_t>(m_chunkIn, due - m_framesRead));
    m_pGenerated->Read(m_buffer.data(), frames);
    m_framesRead += frames;
    PushConverted(m_buffer.data(), frames);
  }
}

void AudioPump::StepLive(int64_t nowNs, bool bFinal) {
  // After a long wait for this round (this process stopped, a starved
  // machine) the source's sound may still be on its way to us: it is no
  // stall of the source's.
  if (nowNs - m_lastRoundNs > kOwnStallNs) m_lastDataNs = std::max(m_lastDataNs, nowNs - kIdleWait.count() * 1'000'000);
  m_lastRoundNs = nowNs;
  if (!m_bFailureSeen) {
    std::string failure = m_pLive->Failure();
    if (!failure.empty()) {
      m_bFailureSeen = true;
      std::lock_guard<std::mutex> lock(m_warningMutex);
      m_warning = std::move(failure);
    }
  }
  const size_t available = m_pLive->Available();
  if (available > 0) {
    if (m_bStalled && m_pLive->FrontCaptureNs() == kNoCaptureTime) {
      // What comes at once after a gap, beyond one buffer, was captured
      // during it: the silence already took its place in the timeline. (Sound
      // that knows its capture instant is placed by it instead.)
      const uint64_t owed = m_stallSilence * static_cast<uint64_t>(m_in.rate) / static_cast<uint64_t>(m_out.rate);
      uint64_t drop = available > m_chunkIn ? std::min<uint64_t>(owed, available - m_chunkIn) : 0;
      while (drop > 0) {
        const size_t n = m_pLive->Take(m_buffer.data(), static_cast<size_t>(std::min<uint64_t>(drop, m_chunkIn)));
        if (n == 0) break;
        drop -= n;
        m_dropped.fetch_add(n);
      }
    }
    m_bStalled = false;
    m_stallSilence = 0;
    // What is due: the wall clock, the source's steady lead over it, a margin.
    const int64_t wall = static_cast<int64_t>(FramesIn(nowNs - m_startNs, m_out.rate));
    const int64_t queued = static_cast<int64_t>(m_pLive->Available() * static_cast<uint64_t>(m_out.rate) /
                                                static_cast<uint64_t>(m_in.rate));
    // Sound that says when it was captured leads the wall clock only by
    // that: what it holds from before the start (its lateness' worth, the
    // track's beginning) or back from a stall stays held, so that the track,
    // which times the pictures, keeps to the wall clock.
    const int64_t frontNs = m_pLive->FrontCaptureNs();
    const int64_t held = frontNs != kNoCaptureTime
                             ? (frontNs - nowNs) * m_out.rate / 1'000'000'000 + queued + wall
                             : static_cast<int64_t>(m_pushed.load()) + queued;
    m_leads.emplace_back(nowNs, held - wall);
    while (m_leads.size() > 1 && m_leads.front().first < nowNs - kLeadWindowNs) m_leads.pop_front();
    int64_t lead = m_leads.front().second;
    for (const auto& [ns, frames] : m_leads) lead = std::min(lead, frames);
    const int64_t due = wall + std::max<int64_t>(lead, 0) + static_cast<int64_t>(FramesIn(kLeadMarginNs, m_out.rate));
    while ((bFinal || static_cast<int64_t>(m_pushed.load()) < due) && !Full() && TakeLive(nowNs)) {
    }
    m_lastDataNs = nowNs;
    m_pushedAtData = m_pushed.load();
    return;
  }
  // A stall: nothing for longer than the bound, and the sound so far has
  // fallen that far behind the wall clock (a source may deliver ahead of it).
  // A source that failed brings nothing more: its silence goes in at once.
  const int64_t boundNs = m_bFailureSeen ? 0 : m_stallBoundNs + std::max<int64_t>(0, m_pLive->LatenessNs());
  if (nowNs - m_lastDataNs < boundNs) return;
  const uint64_t wall = FramesIn(nowNs - m_startNs, m_out.rate);
  if (!m_bStalled && m_pushed.load() + FramesIn(boundNs, m_out.rate) > wall) return;
  // Silence for the gap, never beyond the wall clock, in whole buffers.
  const uint64_t due = std::min(m_pushedAtData + FramesIn(nowNs - m_lastDataNs, m_out.rate), wall);
  if (m_pushed.load() + m_chunkOut > due || Full()) return;
  m_bStalled = true;
  const uint64_t before = m_pushed.load();
  PushSilence((due - before) / m_chunkOut * m_chunkOut);
  m_stallSilence += m_pushed.load() - before;
}

}  // namespace host
