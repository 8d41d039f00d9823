// The sink face: where a session's pictures and sound go. Two
// implementations, the host's stream maker and the module's built-in MP4
// sink; each owns its output through OutputFile (written in place, or beside
// and renamed when done), its watches, its audio-format rule and its part of
// the summary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/audio/AudioSource.h"

namespace host {

class ComponentManager;
struct RecordPlan;
struct RecordSettings;
struct RecordSummary;
struct ProgressState;
class RecordListener;

class RecordSink {
 public:
  virtual ~RecordSink() = default;

  // Claims the output before anything is recorded: a regular file or none,
  // an existing one only with bOverwrite. False with one line.
  virtual bool Claim(std::string* pError) = 0;
  // Readies the host for the start (the stream maker registers itself with
  // the manager). False with one line.
  virtual bool Attach(ComponentManager& manager, std::string* pError) = 0;
  // The start record's bUseMp4 and the name handed to StartRecordEx.
  virtual bool UsesBuiltinMp4() const = 0;
  virtual const std::string& RecordPath() const = 0;
  // The audio format this sink takes for the one a source offers.
  virtual AudioFormat AudioFormatFor(AudioFormat wanted) const = 0;

  // After a failed start: the sink's own cause, if it knows one ("" if not);
  // whatever the start left at the output is removed.
  virtual std::string AbandonStart() = 0;
  // While recording: one line once a write failed, else "".
  virtual std::string WriteFailure() = 0;
  virtual uint64_t Bytes() = 0;
  // Pictures dropped so far at the encoder's input because it fell behind,
  // never more than the summary then counts.
  virtual uint64_t EncoderDropped() { return 0; }
  // Whether the sink counts the pictures it is given (Pictures), and the
  // count so far; 0 where it cannot tell.
  virtual bool CountsPictures() const { return false; }
  virtual uint64_t Pictures() { return 0; }
  // Save what the sink holds now (a replay buffer). False with a line when
  // it keeps nothing to save.
  virtual bool Save(std::string* pError);
  // PCM for sound track nTrack (1: the first after the recorder's own); false when the sink has no such track.
  virtual bool WriteTrack(size_t nTrack, const uint8_t* pData, uint32_t dwBytes);
  // Where the recording ends on its timeline (seconds, pauses left out),
  // told just before the recorder stops when no sound says it.
  virtual void SetEnd(double seconds) { (void)seconds; }
  // The latest it can end (--seconds less the pauses so far), told while
  // recording: what comes past it is left out.
  virtual void SetLimit(double seconds) { (void)seconds; }
  // A line about the recording as it goes (a replay saved, or why not), once; "" when there is none.
  virtual std::string TakeNote() { return ""; }
  // What the progress line shows of the sink besides its bytes (the replay ring).
  virtual void FillProgress(ProgressState* pState) { (void)pState; }

  // After the recorder stopped: finishes the output (put in place), fills
  // the sink's summary fields and tells the listener of each finished file.
  // False with one line when the file could not be finished.
  virtual bool Finish(RecordSummary* pSummary, RecordListener* pListener, std::string* pError) = 0;
};

// The sink the settings ask for.
std::unique_ptr<RecordSink> MakeRecordSink(const RecordSettings& settings, const RecordPlan& plan);

}  // namespace host
