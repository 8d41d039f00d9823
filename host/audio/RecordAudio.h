// The sound of one recording: the --audio choice opened as a source (tone,
// WAV file, PulseAudio source, two of them mixed), converted to the format
// the recording's sink takes, and pushed from its own thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/audio/AudioPump.h"
#include "host/audio/AudioSource.h"

namespace host {

class PulseServer;

// What --audio takes, for messages.
inline constexpr char kAudioChoices[] = "none, tone, mic, desktop, mic+desktop, pulse:NAME or a WAV file";

// Whether `choice` can be an --audio value: a keyword, a path or .wav name
// (whose own errors come when it is opened), or an existing file; false with
// a line that lists the keywords.
bool CheckAudioChoice(const std::string& choice, std::string* pError);

struct AudioRequest {
  std::string choice;  // none, tone, mic, desktop, mic+desktop, pulse:NAME or a WAV file
  int rate = 0;        // 0: the source's
  int channels = 0;    // 0: the source's
};

// The format a sink takes for the one wanted (for example Mp4SinkAudioFormat).
using SinkAudioFormat = std::function<AudioFormat(AudioFormat)>;

class RecordAudio {
 public:
  // Opens the choice; "none" leaves *pAudio null. False with one line naming
  // the file, server or source at fault.
  static bool Open(const AudioRequest& request, const SinkAudioFormat& sinkFormat, std::unique_ptr<RecordAudio>* pAudio,
                   std::string* pError);
  ~RecordAudio();

  // What the recorder receives.
  AudioFormat Format() const { return m_format; }
  // The track's name in the file: "Microphone", "Desktop", the PulseAudio
  // source's description, the WAV file's name.
  const std::string& Title() const { return m_title; }
  // Pushes to the consumer until Stop, at most maxFrames frames (0: no limit).
  void Start(AudioPump::Consumer consumer, uint64_t maxFrames);
  void Stop();
  // A live source's failure, once, while recording.
  std::string TakeWarning();
  // Silence put in for a source that stopped delivering.
  double SilenceSeconds() const;

 private:
  RecordAudio() = default;

  AudioFormat m_format;
  std::string m_title;
  std::unique_ptr<AudioSource> m_pGenerated;
  std::shared_ptr<PulseServer> m_pServer;
  std::vector<std::unique_ptr<LiveAudioSource>> m_inputs;
  std::unique_ptr<LiveAudioSource> m_pMixer;
  std::unique_ptr<AudioPump> m_pPump;
};

// --list-audio: the server's sources and sinks with names and descriptions.
bool PrintAudioDevices(FILE* pOut, std::string* pError);

}  // namespace host
