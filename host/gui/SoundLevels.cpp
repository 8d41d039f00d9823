/*
 * Turns 16-bit samples into a meter's fill and opens the PulseAudio streams they come from.
 * SoundServer connects and lists the devices once, in its constructor; OpenMeter then resolves a
 * choice on that connection and starts a stream, which a LevelReader takes over and drains on each
 * Read. Without a usable connection OpenMeter returns null and passes on the cause kept in the
 * choices.
 */
#include "host/gui/SoundLevels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace host::gui {

namespace {

// Meters need little: mono at a low rate, which the server converts to.
constexpr AudioFormat kMeterFormat{16000, 1};
// A meter falls by this much a reading (ten a second), so a peak shows a while.
constexpr double kFall = 0.08;

}  // namespace

double PeakDbfs(const int16_t* pSamples, size_t n) {
  // An int holds the magnitude of -32768, which an int16_t can't.
  int peak = 0;
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(static_cast<int>(pSamples[i])));
  if (peak == 0) return -std::numeric_limits<double>::infinity();
  // -32768 gives 32768/32767, a little over 1, so the ratio is capped to stay at 0 dBFS.
  return 20.0 * std::log10(std::min(1.0, peak / 32767.0));
}

double MeterFraction(double dbfs) {
  // The negated test sends NaN to 0 as well as -inf, the level of silence. -30 dBFS gives 0.5.
  if (!(dbfs > -60.0)) return 0.0;
  return std::min(1.0, (dbfs + 60.0) / 60.0);
}

SoundServer::SoundServer() {
  m_pServer = PulseServer::Connect(&m_choices.failure);
  if (!m_pServer) return;
  std::vector<PulseDevice> sources;
  if (!m_pServer->List(&sources, &m_choices.outputs, &m_choices.failure)) {
    m_pServer.reset();
    return;
  }
  for (PulseDevice& d : sources)
    if (d.monitorOf.empty()) m_choices.microphones.push_back(std::move(d));
}

std::string SoundServer::Choice(bool bDesktop, const std::string& name) {
  if (name.empty()) return bDesktop ? "desktop" : "mic";
  return "pulse:" + name;
}

std::unique_ptr<PulseSource> SoundServer::OpenMeter(bool bDesktop, const std::string& name, std::string* pError) {
  if (!m_pServer) {
    *pError = m_choices.failure;
    return nullptr;
  }
  PulseDevice device;
  const std::string choice = Choice(bDesktop, name);
  // Resolve gets the bare device name, without the pulse: prefix that Choice puts on it.
  if (!m_pServer->Resolve(choice == "mic" || choice == "desktop" ? choice : name, &device, pError)) return nullptr;
  std::unique_ptr<PulseSource> pSource = m_pServer->Record(device, kMeterFormat, std::make_shared<AudioSignal>(), pError);
  if (pSource) pSource->Begin(SteadyNowNs());
  return pSource;
}

LevelReader::LevelReader(std::unique_ptr<PulseSource> pSource) : m_pSource(std::move(pSource)) {}

double LevelReader::Read() {
  double level = 0.0;
  for (;;) {
    const size_t available = m_pSource->Available();
    if (available == 0) break;
    m_buffer.resize(std::min<size_t>(available, 4096) * kMeterFormat.channels);
    const size_t n = m_pSource->Take(m_buffer.data(), m_buffer.size() / kMeterFormat.channels);
    if (n == 0) break;
    level = std::max(level, MeterFraction(PeakDbfs(m_buffer.data(), n * kMeterFormat.channels)));
  }
  // A louder reading shows at once; from 1.0, silence needs 13 reads to bring the meter to 0.
  m_shown = std::max(level, m_shown - kFall);
  return m_shown;
}

}  // namespace host::gui
