// Live sound from a PulseAudio server (or PipeWire's server, which speaks the
// same protocol) through libpulse: the connection, its sources and sinks, and
// a record stream that queues what the server delivers for the pump.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/audio/AudioFifo.h"
#include "host/audio/AudioSource.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace host {

struct PulseDevice {
  std::string name;
  std::string description;
  AudioFormat format;
  std::string monitorOf;      // sources: the sink it monitors, if any
  std::string monitorSource;  // sinks: their monitor source
  bool bDefault = false;
};

class PulseSource;

class PulseServer : public std::enable_shared_from_this<PulseServer> {
 public:
  // The server PULSE_SERVER names, else the default one; never starts one.
  // Null with a line that names the server.
  static std::shared_ptr<PulseServer> Connect(std::string* pError);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& Name() const { return m_name; }
  bool List(std::vector<PulseDevice>* pSources, std::vector<PulseDevice>* pSinks, std::string* pError);
  // "mic" (the default source), "desktop" (the default sink's monitor) or
  // the name of a source or of a sink (its monitor): the source to record.
  bool Resolve(const std::string& what, PulseDevice* pSource, std::string* pError);
  // A record stream from the source in the given format (the server
  // converts), its sound queued until taken; data arrival notifies pSignal.
  std::unique_ptr<PulseSource> Record(const PulseDevice& source, AudioFormat format,
                                      std::shared_ptr<AudioSignal> pSignal, std::string* pError);

  // Shared with the callbacks of the connection and its streams.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
  };

 private:
  friend class PulseSource;
  PulseServer() = default;
  static void OnContextState(pa_context* pContext, void* pUser);
  // Runs one request; the callbacks set `done` under the waiter's mutex.
  bool Await(const bool& done, std::string* pError);
  std::string LostText();

  pa_threaded_mainloop* m_pLoop = nullptr;
  pa_context* m_pContext = nullptr;
  std::string m_name;
  Waiter m_waiter;
  std::atomic<bool> m_bReady{false};
  std::atomic<bool> m_bLost{false};  // failed or ended after it was ready, or while connecting
};

class PulseSource final : public LiveAudioSource {
 public:
  ~PulseSource() override;
  AudioFormat Format() const override { return m_format; }
  // The stream runs from its opening (a monitor's first sound may take a
  // second to come); Begin keeps what was captured within the source's
  // lateness before it, the sound the server would have handed over by then
  // had it been on time, and drops the rest.
  void Begin(int64_t nowNs) override;
  size_t Available() override;
  size_t Take(int16_t* pSamples, size_t maxFrames) override;
  int64_t FrontCaptureNs() override;
  int64_t LatenessNs() override;
  void Wait(std::chrono::milliseconds timeout) override { m_pSignal->Wait(timeout); }
  std::string Failure() override;
  const std::string& SourceName() const { return m_sourceName; }
  // Microseconds between capture at the server and arrival here, as the
  // server's timing reports it; -1 while unknown.
  long long LatencyUsec();
  // When the server last handed sound over (SteadyNowNs).
  int64_t LastArrivalNs() const { return m_lastArrivalNs.load(); }

 private:
  friend class PulseServer;
  PulseSource(std::shared_ptr<PulseServer> pServer, AudioFormat format, std::shared_ptr<AudioSignal> pSignal);
  static void OnRead(pa_stream* pStream, size_t nBytes, void* pUser);
  static void OnState(pa_stream* pStream, void* pUser);
  // Under m_fifoMutex.
  int64_t FrontCaptureLocked() const;
  void Popped(size_t nFrames);
  void Backfill(int64_t nextCaptureNs);
  // Times what was read before the server's timing was known, once it is.
  void PollTiming();

  std::shared_ptr<PulseServer> m_pServer;
  AudioFormat m_format;
  std::shared_ptr<AudioSignal> m_pSignal;
  std::string m_sourceName;
  pa_stream* m_pStream = nullptr;
  std::mutex m_fifoMutex;
  AudioFifo m_fifo;
  // Capture instants of the queued sound, oldest first; the first is at or
  // before the oldest queued frame.
  struct Mark {
    uint64_t frame;     // frame number since the opening
    int64_t captureNs;  // SteadyNowNs, or kNoCaptureTime
    int64_t arrivalNs;
  };
  std::deque<Mark> m_marks;
  void NoteLateness(int64_t arrivalNs, int64_t captureNs);
  uint64_t m_queuedFrames = 0;  // frames ever queued
  uint64_t m_frontFrame = 0;    // frame number of the oldest queued one
  std::deque<std::pair<int64_t, int64_t>> m_lateness;  // (arrival, capture to arrival), recent
  std::atomic<int> m_state{0};  // 0 connecting, 1 ready, 2 failed
  std::atomic<int64_t> m_lastArrivalNs{0};
};

}  // namespace host
