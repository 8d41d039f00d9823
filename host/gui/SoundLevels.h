// Live sound levels for the meters beside the sound switches: the sources the
// PulseAudio server offers, and a stream per meter that is read a few times a
// second. The meter reads the same sources the recording will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/audio/PulseSource.h"

namespace host::gui {

// Decibels below full scale of the loudest sample; -inf for silence.
double PeakDbfs(const int16_t* pSamples, size_t n);
// How far a meter fills for a level: 0 at -60 dBFS or below, 1 at 0 dBFS.
double MeterFraction(double dbfs);

struct SoundChoices {
  std::vector<PulseDevice> microphones;  // sources that are not a sink's monitor
  std::vector<PulseDevice> outputs;      // sinks: their monitors are what the speakers play
  std::string failure;                   // why there are none: no server, a failed listing
};

// Lists the server's devices; keeps the connection for the meters.
class SoundServer {
 public:
  SoundServer();
  bool Ok() const { return m_pServer != nullptr; }
  const SoundChoices& Choices() const { return m_choices; }
  // A meter's stream of the microphone `name` ("" the default) or of what
  // the sink `name` plays ("" the default sink); null with *pError.
  std::unique_ptr<PulseSource> OpenMeter(bool bDesktop, const std::string& name, std::string* pError);
  // The --audio word the recording uses for the choice.
  static std::string Choice(bool bDesktop, const std::string& name);

 private:
  std::shared_ptr<PulseServer> m_pServer;
  SoundChoices m_choices;
};

// One meter's reading: everything that arrived since the last look.
class LevelReader {
 public:
  explicit LevelReader(std::unique_ptr<PulseSource> pSource);
  // The meter's fill, 0 to 1; holds a falling peak so that short sounds show.
  double Read();
  std::string Failure() { return m_pSource->Failure(); }

 private:
  std::unique_ptr<PulseSource> m_pSource;
  std::vector<int16_t> m_buffer;
  double m_shown = 0.0;
};

}  // namespace host::gui
