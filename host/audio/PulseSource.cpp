/*
 * Connects to a PulseAudio server, lists its sources and sinks, and opens recording streams whose
 * sound waits in a queue for a reader. libpulse runs its callbacks on its event thread with the
 * mainloop lock held; they store answers, states and sound under a second mutex and wake the
 * waiting thread. A caller connects first, resolves a name to a source, then records from it, and
 * each stream shares ownership of its server. Marks note which stream position was captured when,
 * so the oldest waiting frame can be dated. Locks nest one way: the mainloop lock first, then the
 * waiter's or queue's mutex.
 */
#include "host/audio/PulseSource.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

namespace host {

namespace {

// A server that takes longer than this to answer is as good as absent.
constexpr std::chrono::seconds kAnswerTimeout{5};
// A latency beyond this either way is nonsense: that sound counts as
// arriving when it was captured.
constexpr pa_usec_t kMaxLatencyUsec = 10'000'000;
// What waits here at most, for a reader that fell behind (or stopped).
constexpr int kQueueSeconds = 5;
// A new stream (a monitor above all: its sink first plays out what it had
// rendered ahead) may take a second to deliver; the recording starts once
// it does, so its sound is whole from the start. A source that stays quiet
// (suspended) does not hold the start back longer than this.
constexpr std::chrono::seconds kFirstSoundTimeout{2};
// How far back a delivery's lateness counts.
constexpr int64_t kLatenessWindowNs = 10'000'000'000;

// Serves the error texts until the context can tell the server's real name; the connection itself
// does not use it. A variable that is set but empty counts as unset. With only
// XDG_RUNTIME_DIR=/run/user/1000 set, the result is unix:/run/user/1000/pulse/native.
std::string DefaultServerName() {
  if (const char* pServer = std::getenv("PULSE_SERVER"); pServer && *pServer) return pServer;
  if (const char* pRuntime = std::getenv("PULSE_RUNTIME_PATH"); pRuntime && *pRuntime)
    return std::string("unix:") + pRuntime + "/native";
  if (const char* pXdg = std::getenv("XDG_RUNTIME_DIR"); pXdg && *pXdg)
    return std::string("unix:") + pXdg + "/pulse/native";
  return "at its default place";
}

AudioFormat FormatOf(const pa_sample_spec& sample) {
  return {static_cast<int>(sample.rate), static_cast<int>(sample.channels)};
}

// One request's answer, filled on the mainloop thread.
struct ListQuery {
  // Lends the mutex and condition variable that guard done; Await reads the flag under the same
  // mutex.
  PulseServer::Waiter* pWaiter;
  // The caller's list, appended to on the event thread, so the caller must leave it alone until
  // done is set or the request is cancelled.
  std::vector<PulseDevice>* pDevices;
  bool done = false;
};

// The default names arrive apart from the device lists, so List can match them to devices only
// once all the answers are in.
struct ServerQuery {
  PulseServer::Waiter* pWaiter = nullptr;
  std::string defaultSink, defaultSource;
  bool done = false;
};

// Sets the flag under the waiter's mutex: set without it, the change could fall between a waiter's
// check and its sleep, and the wake-up would be missed until the timeout.
template <class Query>
void Finish(Query* pQuery) {
  {
    std::lock_guard<std::mutex> lock(pQuery->pWaiter->mutex);
    pQuery->done = true;
  }
  pQuery->pWaiter->cv.notify_all();
}

// Sources and sinks share their names, descriptions and sample formats.
template <class Info>
PulseDevice* AddDevice(const Info* pInfo, int eol, void* pUser) {
  // libpulse calls once per device with eol at 0, then a last time with eol non-zero and no info.
  // A negative eol reports an error and ends the query too, so nobody waits out the timeout.
  auto* pQuery = static_cast<ListQuery*>(pUser);
  if (eol) Finish(pQuery);
  if (eol || !pInfo) return nullptr;
  // The pointer returned for this entry holds only until the next one is added, which may move the
  // vector; the callbacks use it at once.
  PulseDevice& device = pQuery->pDevices->emplace_back();
  device.name = pInfo->name ? pInfo->name : "";
  device.description = pInfo->description ? pInfo->description : "";
  device.format = FormatOf(pInfo->sample_spec);
  return &device;
}

void OnSourceInfo(pa_context*, const pa_source_info* pInfo, int eol, void* pUser) {
  PulseDevice* pDevice = AddDevice(pInfo, eol, pUser);
  // pDevice is tested first because it is null on the closing call, where pInfo must not be read.
  // A source that is no monitor has PA_INVALID_INDEX here and keeps monitorOf as it was.
  if (pDevice && pInfo->monitor_of_sink != PA_INVALID_INDEX && pInfo->monitor_of_sink_name)
    pDevice->monitorOf = pInfo->monitor_of_sink_name;
}

void OnSinkInfo(pa_context*, const pa_sink_info* pInfo, int eol, void* pUser) {
  PulseDevice* pDevice = AddDevice(pInfo, eol, pUser);
  if (pDevice && pInfo->monitor_source_name) pDevice->monitorSource = pInfo->monitor_source_name;
}

void OnServerInfo(pa_context*, const pa_server_info* pInfo, void* pUser) {
  auto* pQuery = static_cast<ServerQuery*>(pUser);
  // Without info the request failed; the query still finishes, with both default names left empty.
  if (pInfo) {
    pQuery->defaultSink = pInfo->default_sink_name ? pInfo->default_sink_name : "";
    pQuery->defaultSource = pInfo->default_source_name ? pInfo->default_source_name : "";
  }
  Finish(pQuery);
}

}  // namespace

std::shared_ptr<PulseServer> PulseServer::Connect(std::string* pError) {
  std::shared_ptr<PulseServer> server(new PulseServer());
  server->m_name = DefaultServerName();
  // Returning from here also releases the half-built server: the local shared pointer was its one
  // owner, and the destructor tests the loop and the context separately.
  auto fail = [&](const std::string& why) {
    *pError = "cannot connect to the PulseAudio server " + server->m_name + ": " + why;
    return std::shared_ptr<PulseServer>();
  };
  server->m_pLoop = pa_threaded_mainloop_new();
  if (!server->m_pLoop) return fail("out of memory");
  server->m_pContext = pa_context_new(pa_threaded_mainloop_get_api(server->m_pLoop), "radidido");
  if (!server->m_pContext) return fail("out of memory");
  // Set before connecting, so that no change of state is missed. The event thread does not run
  // yet, which is why these calls need no mainloop lock.
  pa_context_set_state_callback(server->m_pContext, OnContextState, server.get());
  // NOAUTOSPAWN keeps libpulse from starting a server of its own when none runs.
  if (pa_context_connect(server->m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(pa_strerror(pa_context_errno(server->m_pContext)));
  if (pa_threaded_mainloop_start(server->m_pLoop) < 0) return fail("cannot start its event thread");
  {
    std::unique_lock<std::mutex> lock(server->m_waiter.mutex);
    server->m_waiter.cv.wait_for(lock, kAnswerTimeout,
                                 [&] { return server->m_bReady.load() || server->m_bLost.load(); });
  }
  // Neither flag set means that the wait timed out; a lost context has an error code that says
  // why.
  if (!server->m_bReady.load()) {
    pa_threaded_mainloop_lock(server->m_pLoop);
    const int error = pa_context_errno(server->m_pContext);
    pa_threaded_mainloop_unlock(server->m_pLoop);
    return fail(server->m_bLost.load() ? pa_strerror(error) : "no answer");
  }
  pa_threaded_mainloop_lock(server->m_pLoop);
  // From here on messages name the server actually reached instead of the one guessed from the
  // environment.
  if (const char* pName = pa_context_get_server(server->m_pContext); pName && *pName) server->m_name = pName;
  pa_threaded_mainloop_unlock(server->m_pLoop);
  return server;
}

// Runs on the event thread with the mainloop lock held, then takes the waiter's mutex. A thread
// that holds that mutex must therefore not ask for the mainloop lock, or the two could block each
// other for good.
void PulseServer::OnContextState(pa_context* pContext, void* pUser) {
  auto* pServer = static_cast<PulseServer*>(pUser);
  const pa_context_state_t state = pa_context_get_state(pContext);
  {
    std::lock_guard<std::mutex> lock(pServer->m_waiter.mutex);
    if (state == PA_CONTEXT_READY) pServer->m_bReady.store(true);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) pServer->m_bLost.store(true);
  }
  pServer->m_waiter.cv.notify_all();
}

PulseServer::~PulseServer() {
  if (m_pLoop && m_pContext) {
    pa_threaded_mainloop_lock(m_pLoop);
    // Disconnecting changes the state, which would otherwise call back into an object being
    // destroyed.
    pa_context_set_state_callback(m_pContext, nullptr, nullptr);
    pa_context_disconnect(m_pContext);
    pa_threaded_mainloop_unlock(m_pLoop);
  }
  // Called without the mainloop lock, since it waits for the event thread, which needs that lock
  // to finish. The context and the loop are released only after the thread has ended.
  if (m_pLoop) pa_threaded_mainloop_stop(m_pLoop);
  if (m_pContext) pa_context_unref(m_pContext);
  if (m_pLoop) pa_threaded_mainloop_free(m_pLoop);
}

// Takes the mainloop lock, so it must not be called from a libpulse callback nor with the waiter's
// mutex held.
std::string PulseServer::LostText() {
  pa_threaded_mainloop_lock(m_pLoop);
  const int error = pa_context_errno(m_pContext);
  pa_threaded_mainloop_unlock(m_pLoop);
  return "lost the PulseAudio server " + m_name + ": " + pa_strerror(error);
}

// Takes done by reference because the event thread changes it during the wait. An answer that came
// counts even if the server was lost right after; a loss without an answer fails at once instead
// of after the timeout.
bool PulseServer::Await(const bool& done, std::string* pError) {
  bool bAnswered;
  {
    std::unique_lock<std::mutex> lock(m_waiter.mutex);
    bAnswered = m_waiter.cv.wait_for(lock, kAnswerTimeout, [&] { return done || m_bLost.load(); }) && done;
  }
  // The waiter's mutex is released by now, as LostText needs the mainloop lock.
  if (bAnswered) return true;
  *pError = m_bLost.load() ? LostText() : "the PulseAudio server " + m_name + " did not answer";
  return false;
}

bool PulseServer::List(std::vector<PulseDevice>* pSources, std::vector<PulseDevice>* pSinks, std::string* pError) {
  ServerQuery server;
  server.pWaiter = &m_waiter;
  ListQuery sources{&m_waiter, pSources, false};
  ListQuery sinks{&m_waiter, pSinks, false};
  pa_threaded_mainloop_lock(m_pLoop);
  // All three requests go out under one lock and are answered while we wait for the first. Each
  // wait has its own 5 s, so a slow server can hold the caller for nearly 15 s.
  pa_operation* operations[] = {pa_context_get_server_info(m_pContext, OnServerInfo, &server),
                                pa_context_get_source_info_list(m_pContext, OnSourceInfo, &sources),
                                pa_context_get_sink_info_list(m_pContext, OnSinkInfo, &sinks)};
  pa_threaded_mainloop_unlock(m_pLoop);
  bool ok = true;
  // libpulse returns no operation when the request could not be made, as on a context that is no
  // longer connected.
  for (pa_operation* pOperation : operations) ok = ok && pOperation != nullptr;
  if (!ok) *pError = LostText();
  ok = ok && Await(server.done, pError) && Await(sources.done, pError) && Await(sinks.done, pError);
  // The queries live on this stack: none may answer after we return.
  pa_threaded_mainloop_lock(m_pLoop);
  for (pa_operation* pOperation : operations) {
    if (!pOperation) continue;
    // With the mainloop lock held no callback is running, and a cancelled operation calls none
    // later.
    if (pa_operation_get_state(pOperation) == PA_OPERATION_RUNNING) pa_operation_cancel(pOperation);
    pa_operation_unref(pOperation);
  }
  pa_threaded_mainloop_unlock(m_pLoop);
  if (!ok) return false;
  for (PulseDevice& d : *pSources) d.bDefault = d.name == server.defaultSource;
  for (PulseDevice& d : *pSinks) d.bDefault = d.name == server.defaultSink;
  return true;
}

// "mic" and "desktop" are taken as keywords before any device name is looked at. On failure
// pSource stays untouched and pError says why.
bool PulseServer::Resolve(const std::string& what, PulseDevice* pSource, std::string* pError) {
  std::vector<PulseDevice> sources, sinks;
  if (!List(&sources, &sinks, pError)) return false;
  // The result points into the local list, so the device is copied out before returning.
  auto source = [&](const std::string& name) -> const PulseDevice* {
    for (const PulseDevice& d : sources)
      if (d.name == name) return &d;
    return nullptr;
  };
  const PulseDevice* pFound = nullptr;
  if (what == "mic") {
    for (const PulseDevice& d : sources)
      if (d.bDefault) pFound = &d;
    if (!pFound) *pError = "the PulseAudio server " + m_name + " has no default source (see --list-audio)";
  } else if (what == "desktop") {
    // A sink cannot be recorded itself; its monitor source, which carries what the sink plays,
    // stands in for it.
    for (const PulseDevice& d : sinks)
      if (d.bDefault) pFound = source(d.monitorSource);
    if (!pFound) *pError = "the PulseAudio server " + m_name + " has no default sink to record (see --list-audio)";
  } else {
    // A source's own name wins; only when none matches is the name tried as a sink's and led on to
    // that sink's monitor.
    pFound = source(what);
    for (const PulseDevice& d : sinks)
      if (!pFound && d.name == what) pFound = source(d.monitorSource);
    if (!pFound)
      *pError = "the PulseAudio server " + m_name + " has no source or sink named '" + what + "' (see --list-audio)";
  }
  if (!pFound) return false;
  *pSource = *pFound;
  return true;
}

std::unique_ptr<PulseSource> PulseServer::Record(const PulseDevice& source, AudioFormat format,
                                                 std::shared_ptr<AudioSignal> pSignal, std::string* pError) {
  // shared_from_this lets the stream keep the server alive, so a server must be owned by a shared
  // pointer, as Connect makes it.
  std::unique_ptr<PulseSource> stream(new PulseSource(shared_from_this(), format, std::move(pSignal)));
  stream->m_sourceName = source.name;
  pa_sample_spec sample{PA_SAMPLE_S16LE, static_cast<uint32_t>(format.rate), static_cast<uint8_t>(format.channels)};
  pa_threaded_mainloop_lock(m_pLoop);
  stream->m_pStream = pa_stream_new(m_pContext, "radidido record", &sample, nullptr);
  bool ok = stream->m_pStream != nullptr;
  if (ok) {
    // Set before connecting, so that neither the first state change nor the first sound is missed.
    pa_stream_set_state_callback(stream->m_pStream, PulseSource::OnState, stream.get());
    pa_stream_set_read_callback(stream->m_pStream, PulseSource::OnRead, stream.get());
    // Fragments of 20 ms: the server hands sound over as it comes.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // At 48000 Hz in stereo, 20 ms are 960 frames of 4 bytes, so 3840 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &sample));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Timing kept current, so each delivery's capture instant is known.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    ok = pa_stream_connect_record(stream->m_pStream, source.name.c_str(), &attr, flags) == 0;
  }
  // Read under the same lock, before another call can change the context's error; used when no
  // stream could be created.
  const int error = pa_context_errno(m_pContext);
  pa_threaded_mainloop_unlock(m_pLoop);
  if (ok) {
    std::unique_lock<std::mutex> lock(m_waiter.mutex);
    // The state is 0 while the stream is connecting, 1 once it is ready and 2 when it has failed
    // or ended.
    m_waiter.cv.wait_for(lock, kAnswerTimeout, [&] { return stream->m_state.load() != 0 || m_bLost.load(); });
    ok = stream->m_state.load() == 1;
  }
  // Running out of time here is no error: the stream is returned though still quiet. A stream that
  // ends meanwhile is returned as well, and its Failure tells.
  const auto deadline = std::chrono::steady_clock::now() + kFirstSoundTimeout;
  while (ok && !m_bLost.load() && stream->m_state.load() == 1 && std::chrono::steady_clock::now() < deadline) {
    // Non-zero once OnRead has run. The first sound may come before the server's timing, so the
    // timing is polled until the oldest frame can be dated.
    if (stream->m_lastArrivalNs.load() != 0) {
      stream->PollTiming();
      if (stream->FrontCaptureNs() != kNoCaptureTime) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ok) {
    pa_threaded_mainloop_lock(m_pLoop);
    const int streamError = stream->m_pStream ? pa_context_errno(m_pContext) : error;
    pa_threaded_mainloop_unlock(m_pLoop);
    *pError = m_bLost.load() ? LostText()
                             : "the PulseAudio server " + m_name + " cannot record from '" + source.name +
                                   "': " + (stream->m_state.load() == 0 ? "no answer" : pa_strerror(streamError));
    return nullptr;
  }
  return stream;
}

// The queue is sized in frames: at 48000 Hz it holds 240000.
PulseSource::PulseSource(std::shared_ptr<PulseServer> pServer, AudioFormat format,
                         std::shared_ptr<AudioSignal> pSignal)
    : m_pServer(std::move(pServer)), m_format(format), m_pSignal(std::move(pSignal)),
      m_fifo(format.channels, static_cast<size_t>(format.rate) * kQueueSeconds) {}

PulseSource::~PulseSource() {
  if (!m_pStream) return;
  pa_threaded_mainloop_lock(m_pServer->m_pLoop);
  // Cleared under the mainloop lock, so no callback is running now and none can reach this object
  // afterwards.
  pa_stream_set_state_callback(m_pStream, nullptr, nullptr);
  pa_stream_set_read_callback(m_pStream, nullptr, nullptr);
  pa_stream_disconnect(m_pStream);
  pa_stream_unref(m_pStream);
  pa_threaded_mainloop_unlock(m_pServer->m_pLoop);
}

void PulseSource::OnState(pa_stream* pStream, void* pUser) {
  auto* pSource = static_cast<PulseSource*>(pUser);
  const pa_stream_state_t state = pa_stream_get_state(pStream);
  {
    // Stored under the server's waiter mutex, which Record waits with, so its wait cannot miss the
    // change.
    std::lock_guard<std::mutex> lock(pSource->m_pServer->m_waiter.mutex);
    if (state == PA_STREAM_READY) pSource->m_state.store(1);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) pSource->m_state.store(2);
  }
  pSource->m_pServer->m_waiter.cv.notify_all();
  // Wakes the reader too, so that it notices a stream that ended without waiting for more sound.
  pSource->m_pSignal->Notify();
}

// The instant the next frame to be read was captured, from the stream's
// latency, which covers all the sound not read yet (a monitor's may still
// be due to play: a negative latency); kNoCaptureTime while the server has
// not told, or tells nonsense.
static int64_t NextCaptureNs(pa_stream* pStream, int64_t nowNs) {
  pa_usec_t usec = 0;
  int negative = 0;
  // The call fails until the server's first timing update has arrived.
  if (pa_stream_get_latency(pStream, &usec, &negative) != 0 || usec > kMaxLatencyUsec) return kNoCaptureTime;
  // A latency of 30 ms puts the capture 30,000,000 ns before now; a negative one of 10 ms puts it
  // 10,000,000 ns after.
  return nowNs + (negative ? 1 : -1) * static_cast<int64_t>(usec) * 1000;
}

void PulseSource::OnRead(pa_stream* pStream, size_t, void* pUser) {
  auto* pSource = static_cast<PulseSource*>(pUser);
  const size_t frameBytes = static_cast<size_t>(pSource->m_format.channels) * sizeof(int16_t);
  const int64_t nowNs = SteadyNowNs();
  // Taken before anything is read: the latency refers to the first unread frame, and reading moves
  // that on.
  const int64_t captureNs = NextCaptureNs(pStream, nowNs);
  uint64_t readFrames = 0;
  // A delivery that cannot be dated yet adds no lateness here; Backfill notes it once the timing
  // is known.
  if (captureNs != kNoCaptureTime) {
    std::lock_guard<std::mutex> lock(pSource->m_fifoMutex);
    auto& lateness = pSource->m_lateness;
    while (!lateness.empty() && lateness.front().first < nowNs - kLatenessWindowNs) lateness.pop_front();
    // Kept falling from the back: the window's most is at its front.
    while (!lateness.empty() && lateness.back().second <= nowNs - captureNs) lateness.pop_back();
    lateness.emplace_back(nowNs, nowNs - captureNs);
  }
  while (pa_stream_readable_size(pStream) > 0) {
    const void* pData = nullptr;
    size_t nBytes = 0;
    // No bytes at all means an empty buffer, and then libpulse wants no drop. Bytes without data
    // are a hole, which has to be dropped like any fragment.
    if (pa_stream_peek(pStream, &pData, &nBytes) < 0 || nBytes == 0) break;
    const size_t nFrames = nBytes / frameBytes;
    {
      std::lock_guard<std::mutex> lock(pSource->m_fifoMutex);
      // The mark ties a position in the stream to its capture instant. The second fragment of a
      // delivery, after 960 frames at 48000 Hz, is dated 20 ms later than the first.
      pSource->m_marks.push_back({pSource->m_queuedFrames,
                                  captureNs == kNoCaptureTime
                                      ? captureNs
                                      : captureNs + static_cast<int64_t>(readFrames * 1'000'000'000ull /
                                                                         static_cast<uint64_t>(pSource->m_format.rate)),
                                  nowNs});
      // Counts the frames ever queued, not those waiting, so positions never go back when the
      // reader takes sound.
      pSource->m_queuedFrames += nFrames;
      // A hole (no data) is silence of its length.
      pSource->Popped(pSource->m_fifo.Push(static_cast<const int16_t*>(pData), nFrames));
    }
    readFrames += nFrames;
    // The fragment's memory is valid only until this call, so the sound is queued first.
    pa_stream_drop(pStream);
  }
  // Stored after the queue is filled, so whoever sees it non-zero finds that delivery's sound
  // already there.
  pSource->m_lastArrivalNs.store(nowNs);
  pSource->m_pSignal->Notify();
}

// Needs m_fifoMutex held. nextCaptureNs belongs to position m_queuedFrames, the first frame not
// yet read: with 4800 frames queued at 48000 Hz, a mark at position 0 is dated 100 ms before it.
void PulseSource::Backfill(int64_t nextCaptureNs) {
  // The stream is contiguous: sound read before the server's timing came is
  // timed back from it.
  for (Mark& mark : m_marks) {
    if (mark.captureNs != kNoCaptureTime) continue;
    mark.captureNs = nextCaptureNs - static_cast<int64_t>((m_queuedFrames - mark.frame) * 1'000'000'000ull /
                                                          static_cast<uint64_t>(m_format.rate));
    NoteLateness(mark.arrivalNs, mark.captureNs);
  }
}

// Needs m_fifoMutex held. An entry no greater than a newer one can never be the most again, so it
// goes: after 40 and 25 ms, a lateness of 30 ms leaves 40 and 30.
void PulseSource::NoteLateness(int64_t arrivalNs, int64_t captureNs) {
  while (!m_lateness.empty() && m_lateness.front().first < arrivalNs - kLatenessWindowNs) m_lateness.pop_front();
  // Kept falling from the back: the window's most is at its front.
  while (!m_lateness.empty() && m_lateness.back().second <= arrivalNs - captureNs) m_lateness.pop_back();
  m_lateness.emplace_back(arrivalNs, arrivalNs - captureNs);
}

void PulseSource::PollTiming() {
  // Held until the marks are filled in, so that OnRead cannot queue more sound between the
  // latency's reading and its use; that would shift the instants by the sound added.
  pa_threaded_mainloop_lock(m_pServer->m_pLoop);
  const int64_t captureNs = NextCaptureNs(m_pStream, SteadyNowNs());
  if (captureNs != kNoCaptureTime) {
    std::lock_guard<std::mutex> lock(m_fifoMutex);
    Backfill(captureNs);
  }
  pa_threaded_mainloop_unlock(m_pServer->m_pLoop);
}

// Needs m_fifoMutex held, and must hear of each frame that leaves the queue, taken or pushed out.
// With marks at 0, 960 and 1920 and the front at 1000, the mark at 0 goes and 960 dates the front.
// The last mark stays, even when the queue is empty.
void PulseSource::Popped(size_t nFrames) {
  m_frontFrame += nFrames;
  while (m_marks.size() > 1 && m_marks[1].frame <= m_frontFrame) m_marks.pop_front();
}

int64_t PulseSource::FrontCaptureLocked() const {
  if (m_fifo.Size() == 0 || m_marks.empty() || m_marks.front().captureNs == kNoCaptureTime) return kNoCaptureTime;
  const Mark& mark = m_marks.front();
  // Counts on from the mark: a front 480 frames past it at 48000 Hz was captured 10 ms later.
  return mark.captureNs +
         static_cast<int64_t>((m_frontFrame - mark.frame) * 1'000'000'000ull / static_cast<uint64_t>(m_format.rate));
}

int64_t PulseSource::LatenessNs() {
  std::lock_guard<std::mutex> lock(m_fifoMutex);
  // A monitor's sound may arrive before it is due to play; that negative lateness counts as none.
  // Old entries go only when a new one is noted, so a quiet source keeps its last value.
  return m_lateness.empty() ? 0 : std::max<int64_t>(0, m_lateness.front().second);
}

int64_t PulseSource::FrontCaptureNs() {
  std::lock_guard<std::mutex> lock(m_fifoMutex);
  return FrontCaptureLocked();
}

void PulseSource::Begin(int64_t nowNs) {
  // Asked before locking, since LatenessNs takes the same mutex, which cannot be locked twice by
  // one thread.
  const int64_t lateness = LatenessNs();
  std::lock_guard<std::mutex> lock(m_fifoMutex);
  // What the server would have handed over by now, had it not been late
  // (its last delivery's worth, for a source that delivers in blocks), is
  // the start of the recording; what came before that is dropped.
  const int64_t fromNs = nowNs - lateness;
  while (m_fifo.Size() > 0) {
    const int64_t captureNs = FrontCaptureLocked();
    // Sound that cannot tell when it was captured came before the start.
    uint64_t drop = m_fifo.Size();
    if (captureNs != kNoCaptureTime) {
      if (captureNs >= fromNs) break;
      // With a lateness of 50 ms and a front captured 70 ms ago, 20 ms are dropped: 960 frames at
      // 48000 Hz. A rest shorter than one frame comes to 0 frames, so at least one goes, or the
      // loop would not end.
      drop = std::max<uint64_t>(1, FramesIn(fromNs - captureNs, m_format.rate));
    }
    // No further than the next mark, whose instant is its own.
    if (m_marks.size() > 1) drop = std::min(drop, m_marks[1].frame - m_frontFrame);
    // The next mark lies beyond the front, as Popped removes those reached, so the limit leaves at
    // least one frame to drop.
    Popped(m_fifo.Pop(nullptr, static_cast<size_t>(drop)));
  }
}

size_t PulseSource::Available() {
  std::lock_guard<std::mutex> lock(m_fifoMutex);
  return m_fifo.Size();
}

size_t PulseSource::Take(int16_t* pSamples, size_t maxFrames) {
  // One lock for both steps: between them the queue's front and m_frontFrame disagree, and a
  // capture instant would come out wrong.
  std::lock_guard<std::mutex> lock(m_fifoMutex);
  const size_t n = m_fifo.Pop(pSamples, maxFrames);
  Popped(n);
  return n;
}

std::string PulseSource::Failure() {
  // Asked first, because a lost server ends its streams too and its text names the cause.
  if (m_pServer->m_bLost.load()) return m_pServer->LostText();
  if (m_state.load() == 2) return "the PulseAudio stream from '" + m_sourceName + "' ended";
  return {};
}

long long PulseSource::LatencyUsec() {
  pa_threaded_mainloop_lock(m_pServer->m_pLoop);
  pa_usec_t usec = 0;
  int negative = 0;
  const int rc = pa_stream_get_latency(m_pStream, &usec, &negative);
  pa_threaded_mainloop_unlock(m_pServer->m_pLoop);
  // -1 means that the latency is not known yet; sound ahead of its playing time, a negative
  // latency, is given as 0.
  if (rc < 0) return -1;
  return negative ? 0 : static_cast<long long>(usec);
}

}  // namespace host
