#include "host/audio/RecordAudio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "host/audio/AudioMixer.h"
#include "host/audio/PulseSource.h"
#include "host/audio/ToneSource.h"
#include "host/audio/WavSource.h"

namespace host {

namespace {

constexpr int kToneRate = 48000;
// How long a mix waits for a late source past the wall clock: beyond a
// loaded machine's scheduling hiccups, well short of the pump's stall bound.
constexpr int kMixLateBoundMs = 150;
// Sources with more channels than a sink takes are asked for stereo.
constexpr int kMaxRecordChannels = 8;

std::string FormatText(AudioFormat format) {
  return std::to_string(format.channels) + " ch, " + std::to_string(format.rate) + " Hz";
}

// The live sources a choice names: mic, desktop or pulse:NAME, or two of
// them joined by '+' to be mixed ("mic+desktop", "pulse:A+desktop"). Names
// without "pulse:"; none for a choice that is not live sound.
std::vector<std::string> LiveSources(const std::string& choice) {
  auto one = [](const std::string& part, std::string* pName) {
    if (part == "mic" || part == "desktop") *pName = part;
    else if (part.rfind("pulse:", 0) == 0) *pName = part.substr(6);
    else return false;
    return true;
  };
  // Each part must be one of ours, so a name holding a '+' of its own stays whole.
  for (size_t plus = choice.find('+'); plus != std::string::npos; plus = choice.find('+', plus + 1)) {
    std::string first, second;
    if (one(choice.substr(0, plus), &first) && one(choice.substr(plus + 1), &second)) return {first, second};
  }
  std::string name;
  if (one(choice, &name)) return {name};
  return {};
}

}  // namespace

bool CheckAudioChoice(const std::string& choice, std::string* pError) {
  const bool bKeyword = choice == "none" || choice == "tone" || choice == "mic" || choice == "desktop" ||
                        choice == "mic+desktop" || choice.rfind("pulse:", 0) == 0;
  // A word that is neither a keyword nor a file is most likely a keyword
  // mistyped; a missing path or .wav name is left to the file's own error.
  const bool bPath = choice.find('/') != std::string::npos ||
                     (choice.size() > 4 && choice.compare(choice.size() - 4, 4, ".wav") == 0);
  struct stat st {};
  if (choice.empty() || (!bKeyword && !bPath && stat(choice.c_str(), &st) != 0 && errno == ENOENT)) {
    *pError = (choice.empty() ? std::string("--audio needs") : "--audio '" + choice + "' is no file; use") + " " +
              kAudioChoices;
    return false;
  }
  return true;
}

bool RecordAudio::Open(const AudioRequest& request, const SinkAudioFormat& sinkFormat,
                       std::unique_ptr<RecordAudio>* pAudio, std::string* pError) {
  pAudio->reset();
  const std::string& choice = request.choice;
  if (choice == "none") return true;
  std::unique_ptr<RecordAudio> audio(new RecordAudio());
  std::vector<PulseDevice> devices;
  if (choice == "tone") {
    audio->m_pGenerated = std::make_unique<ToneSource>(request.rate ? request.rate : kToneRate);
  } else if (const std::vector<std::string> names = LiveSources(choice); !names.empty()) {
    for (const std::string& name : names)
      if (name.empty()) {
        *pError = "--audio pulse: needs a source or sink name (see --list-audio)";
        return false;
      }
    audio->m_pServer = PulseServer::Connect(pError);
    if (!audio->m_pServer) return false;
    for (const std::string& name : names) {
      PulseDevice device;
      if (!audio->m_pServer->Resolve(name, &device, pError)) return false;
      devices.push_back(device);
    }
  } else {
    audio->m_pGenerated = WavSource::Open(choice, pError);
    if (!audio->m_pGenerated) return false;
  }

  // What the source delivers (two mixed: the richer of both), then what the
  // user asked for, then what the sink takes.
  AudioFormat wanted;
  if (audio->m_pGenerated) {
    wanted = audio->m_pGenerated->Format();
  } else {
    for (PulseDevice& device : devices) {
      if (device.format.channels > kMaxRecordChannels) device.format.channels = 2;
      wanted.rate = std::max(wanted.rate, device.format.rate);
      wanted.channels = std::max(wanted.channels, device.format.channels);
    }
  }
  if (request.rate) wanted.rate = request.rate;
  if (request.channels) wanted.channels = request.channels;
  const AudioFormat target = sinkFormat(wanted);
  if (request.rate && target.rate != request.rate) {
    *pError = "the recording's sink cannot take --audio-rate " + std::to_string(request.rate) + " (the nearest it takes is " +
              std::to_string(target.rate) + ")";
    return false;
  }
  if (request.channels && target.channels != request.channels) {
    *pError = "the recording's sink cannot take --audio-channels " + std::to_string(request.channels) +
              " (at most " + std::to_string(target.channels) + ")";
    return false;
  }
  audio->m_format = target;
  // The track's name: each live part by its own, a mix by both joined.
  const std::vector<std::string> parts = LiveSources(choice);
  for (size_t i = 0; i < parts.size() && i < devices.size(); ++i) {
    const PulseDevice& d = devices[i];
    const std::string part = parts[i] == "mic" ? "Microphone" : parts[i] == "desktop" ? "Desktop"
                             : d.description.empty() ? d.name : d.description;
    const bool bKeyword = parts[i] == "mic" || parts[i] == "desktop";
    audio->m_title += i == 0 ? part
                             : " and " + (bKeyword ? std::string(1, static_cast<char>(std::tolower(part[0]))) + part.substr(1)
                                                   : part);
  }
  if (choice == "tone") {
    audio->m_title = "Tone";
  } else if (parts.empty()) {
    const size_t slash = choice.rfind('/');
    audio->m_title = slash == std::string::npos ? choice : choice.substr(slash + 1);
  }

  if (!devices.empty()) {
    auto pSignal = std::make_shared<AudioSignal>();
    for (const PulseDevice& device : devices) {
      std::unique_ptr<PulseSource> stream = audio->m_pServer->Record(device, device.format, pSignal, pError);
      if (!stream) return false;
      audio->m_inputs.push_back(std::move(stream));
    }
    if (audio->m_inputs.size() > 1) {
      std::vector<LiveAudioSource*> inputs;
      for (auto& input : audio->m_inputs) inputs.push_back(input.get());
      audio->m_pMixer = std::make_unique<AudioMixer>(
          inputs, target, static_cast<size_t>(target.rate) * kMixLateBoundMs / 1000);
    }
  }
  *pAudio = std::move(audio);
  return true;
}

// Ends the pump's thread before the members it reads from are destroyed, also when the caller
// never stopped it.
RecordAudio::~RecordAudio() { Stop(); }

void RecordAudio::Start(AudioPump::Consumer consumer, uint64_t maxFrames) {
  AudioPump::Options options;
  options.target = m_format;
  options.maxFrames = maxFrames;
  if (m_pGenerated) {
    m_pPump = std::make_unique<AudioPump>(m_pGenerated.get(), std::move(consumer), options);
  } else {
    // Open leaves at least one input whenever there is no generated source, so front is valid
    // here.
    LiveAudioSource* pLive = m_pMixer ? m_pMixer.get() : m_inputs.front().get();
    m_pPump = std::make_unique<AudioPump>(pLive, std::move(consumer), options);
  }
  m_pPump->Start();
}

void RecordAudio::Stop() {
  if (m_pPump) m_pPump->Stop();
}

std::string RecordAudio::TakeWarning() { return m_pPump ? m_pPump->TakeWarning() : std::string(); }

double RecordAudio::SilenceSeconds() const {
  // Silence is counted in target frames, hence the target rate: 24000 frames at 48000 Hz are 0.5
  // s. Before Start there is no pump and the answer is 0.
  return m_pPump && m_format.rate > 0 ? static_cast<double>(m_pPump->SilenceFrames()) / m_format.rate : 0.0;
}

bool PrintAudioDevices(FILE* pOut, std::string* pError) {
  std::shared_ptr<PulseServer> server = PulseServer::Connect(pError);
  if (!server) return false;
  std::vector<PulseDevice> sources, sinks;
  if (!server->List(&sources, &sinks, pError)) return false;
  // Both lists are in hand before the first line goes out, so a failed query prints nothing; one
  // width over both lines up the columns.
  size_t width = 0;
  for (const auto* pList : {&sources, &sinks})
    for (const PulseDevice& d : *pList) width = std::max(width, d.name.size());
  auto print = [&](const PulseDevice& d, const std::string& note) {
    std::fprintf(pOut, "  %-*s  %s  (%s)%s\n", static_cast<int>(width), d.name.c_str(), d.description.c_str(),
                 FormatText(d.format).c_str(), note.c_str());
  };
  std::fprintf(pOut, "PulseAudio server %s\n", server->Name().c_str());
  std::fprintf(pOut, "sources (--audio pulse:NAME):\n");
  for (const PulseDevice& d : sources) {
    std::string note;
    if (d.bDefault) note += "  default: --audio mic";
    if (!d.monitorOf.empty()) note += "  monitor of " + d.monitorOf;
    print(d, note);
  }
  std::fprintf(pOut, "sinks (--audio pulse:NAME records what it plays):\n");
  for (const PulseDevice& d : sinks) print(d, d.bDefault ? "  default: --audio desktop" : "");
  return true;
}

}  // namespace host
