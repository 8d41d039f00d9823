// Test support for the screen recorder: a stream maker that records every
// call the recorder makes, a capture library stand-in whose steps can fail
// and whose frames the test delivers, and a fixture that runs the recorder
// inside the real host framework with a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WRecordFile/IScreenRecorder.h"
#include "WRecordFile/ScreenRecorder.h"
#include "WRecordFile/WRecordFile.h"
#include "host/ComponentManager.h"
#include "framework/ComPtr.h"
#include "host/HostText.h"
#include "winlayer/kernel_control.h"

namespace recordertest {

using wrecordfile::RawStreamFormat;

// One sample as a stream maker received it, through either write call. The fields from
// `bWithChanges` down keep their defaults unless it came through WriteVideoSample.
struct Sample {
  DWORD stream;
  ULONGLONG timestamp;
  DWORD length;
  // The caller's pointer, not a copy of the bytes, so it is good only as long as the caller's
  // buffer is.
  const BYTE* data;
  // Through IStreamMakerFrameChanges, and what changed as it said (copied).
  bool bWithChanges = false;
  // False when the recorder passed a null change record; `changes` and `lines` are then empty and
  // mean nothing.
  bool bChangesKnown = false;
  FRAMEWORKSDK::FRAME_CHANGES changes{};
  std::vector<FRAMEWORKSDK::FRAME_LINES> lines{};
};

// Everything one stream maker saw, in order.
struct StreamMakerLog {
  // Guards the fields below, because samples can arrive on a capture thread while the test reads.
  std::mutex mutex;
  std::vector<std::string> calls;  // "SetOutputFileName", "OpenRaw", "Release"
  std::u16string fileName;
  bool bOpened = false;
  RawStreamFormat format{};
  FRAMEWORKSDK::IStreamCallback* pCallback = nullptr;
  void* pContext = nullptr;
  std::vector<Sample> samples;
  bool bReleased = false;
  // This and `sequenceNamed` hold -1 until the event happens, then a number drawn from
  // `g_sequence`, so events of two different makers can be put in order.
  int sequenceReleased = -1;
  int sequenceNamed = -1;

  // Returns a copy made under the lock, so the caller can walk it while a capture thread goes on
  // adding samples.
  std::vector<Sample> Samples(DWORD stream) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Sample> out;
    for (const Sample& s : samples)
      if (s.stream == stream) out.push_back(s);
    return out;
  }
};

// Global order of stream-maker events across instances.
inline std::atomic<int> g_sequence{0};

// Writes into a shared log instead of a file. The log is held by shared_ptr because the test reads
// it after the recorder has released the maker.
class RecordingStreamMaker final : public FRAMEWORKSDK::IStreamMaker,
                                   public FRAMEWORKSDK::IStreamMakerFrameChanges {
 public:
  struct Results {
    HRESULT setOutputFileName = S_OK;
    HRESULT openRaw = S_OK;
    bool bFrameChanges = false;  // offers IStreamMakerFrameChanges
  };
  RecordingStreamMaker(std::shared_ptr<StreamMakerLog> log, Results results)
      : m_log(std::move(log)), m_results(results) {}

  // Both bases derive from IUnknown, so IUnknown is answered through the IStreamMaker base to give
  // one fixed identity. The frame-changes interface is refused unless the results ask for it,
  // which lets a test play a maker without it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, FRAMEWORKSDK::IID_IStreamMaker)) {
      *ppv = static_cast<FRAMEWORKSDK::IStreamMaker*>(this);
      AddRef();
      return S_OK;
    }
    if (m_results.bFrameChanges && IsEqualIID(riid, FRAMEWORKSDK::IID_IStreamMakerFrameChanges)) {
      *ppv = static_cast<FRAMEWORKSDK::IStreamMakerFrameChanges*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  // The last release is noted in the log before the object goes. The inner block ends the lock
  // first, because deleting the object may drop the last reference to the log and with it the
  // mutex.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG c = --m_cRef;
    if (c == 0) {
      {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->calls.push_back("Release");
        m_log->bReleased = true;
        m_log->sequenceReleased = g_sequence++;
      }
      delete this;
    }
    return c;
  }
  HRESULT STDMETHODCALLTYPE OpenRaw(const void* pFormat, FRAMEWORKSDK::IStreamCallback* pCallback,
                                    void* pContext) override {
    std::lock_guard<std::mutex> lock(m_log->mutex);
    m_log->calls.push_back("OpenRaw");
    // Copies the whole structure, so tests can compare it after the start has returned. `pFormat`
    // must point to a full RawStreamFormat.
    std::memcpy(&m_log->format, pFormat, sizeof(RawStreamFormat));
    m_log->pCallback = pCallback;
    m_log->pContext = pContext;
    // Follows the arranged result: an arranged failure still leaves the callback and context
    // recorded, but `bOpened` stays false.
    m_log->bOpened = SUCCEEDED(m_results.openRaw);
    return m_results.openRaw;
  }
  HRESULT STDMETHODCALLTYPE SetOutputFileName(const WCHAR* fileName) override {
    std::lock_guard<std::mutex> lock(m_log->mutex);
    m_log->calls.push_back("SetOutputFileName");
    m_log->fileName = fileName;
    m_log->sequenceNamed = g_sequence++;
    return m_results.setOutputFileName;
  }
  HRESULT STDMETHODCALLTYPE WriteStreamSample(DWORD dwStreamIndex, ULONGLONG qwTimestamp, const BYTE* pData,
                                              DWORD dwLength) override {
    // Runs before the log's mutex is taken, because a hook may block for a long time and Samples()
    // must stay usable meanwhile.
    if (onSample) onSample(dwStreamIndex);
    std::lock_guard<std::mutex> lock(m_log->mutex);
    m_log->samples.push_back(Sample{dwStreamIndex, qwTimestamp, dwLength, pData});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE WriteVideoSample(ULONGLONG qwTimestamp, const BYTE* pData, DWORD dwLength,
                                             const FRAMEWORKSDK::FRAME_CHANGES* pChanges) override {
    if (onSample) onSample(1);
    std::lock_guard<std::mutex> lock(m_log->mutex);
    // This call carries no stream index; it is filed under 1, the index tests use for video (0 is
    // audio).
    Sample sample{1, qwTimestamp, dwLength, pData};
    sample.bWithChanges = true;
    if (pChanges) {
      sample.bChangesKnown = true;
      sample.changes = *pChanges;
      // The line records belong to the caller, so they are copied here, and the copied structure's
      // pointer is then cleared so that nobody follows it later.
      sample.lines.assign(pChanges->pLines, pChanges->pLines + pChanges->nLines);
      sample.changes.pLines = nullptr;
    }
    m_log->samples.push_back(std::move(sample));
    return S_OK;
  }

  std::function<void(DWORD)> onSample;

 private:
  // Private, so an instance can only live on the heap and end through Release.
  ~RecordingStreamMaker() = default;
  std::shared_ptr<StreamMakerLog> m_log;
  Results m_results;
  // Starts at zero: whoever creates the object must AddRef before using it, as the fixture's class
  // factory does.
  std::atomic<ULONG> m_cRef{0};
};

// Stands in for the capture library: each step can be made to fail, and the
// test delivers frames through the callback the recorder handed in.
struct FakeCapture {
  bool bFailCreate = false;
  bool bFailSetParam = false;
  bool bFailStart = false;
  bool bFailGetFormat = false;
  // GetFormat hands out a pointer to this very field, and the deliver calls size their frames from
  // `biSizeImage`. A test changes it before the start to pose as another capture.
  BITMAPINFOHEADER format{};
  // What the recorder handed over.
  screen_capture_lib::SC_PARAM param{};
  screen_capture_lib::SC_FRAME_CALLBACK pfnCallback = nullptr;
  screen_capture_lib::SC_PARAM_EX paramEx{};
  screen_capture_lib::SC_FRAME_CALLBACK_EX pfnCallbackEx = nullptr;
  void* pContext = nullptr;
  std::vector<std::string> calls;
  // Goes up in Create and down in Destroy, so anything but zero at the end of a test means an
  // unbalanced pair.
  int live = 0;  // created and not destroyed
  std::function<void()> onStop;
  std::function<void()> onStart;  // runs once the callback is known, as a capture thread could

  // A single shared instance, because the library's entry points are plain functions and Create
  // takes no argument that could lead to an object.
  static FakeCapture& Get() {
    static FakeCapture instance;
    return instance;
  }
  static void Reset() {
    FakeCapture& f = Get();
    // Replacing the whole object also drops hooks, recorded calls and the live count, so a test
    // that resets midway must have no capture running.
    f = FakeCapture();
    f.format.biSize = sizeof(BITMAPINFOHEADER);
    f.format.biWidth = 320;
    f.format.biHeight = 240;
    f.format.biPlanes = 1;
    f.format.biBitCount = 24;
    f.format.biCompression = 0;
    // A row of 320 pixels at 3 bytes is 960 bytes, already a multiple of 4, so no padding is
    // added: 960 × 240 = 230400.
    f.format.biSizeImage = 320 * 3 * 240;
  }
  static const wrecordfile::ScreenCaptureApi* Api() {
    // Filled by position, so the order here must match the order of the members in
    // ScreenCaptureApi.
    static const wrecordfile::ScreenCaptureApi api = {&Create, &SetParam, &Start,      &GetFormat,
                                                       &Stop,   &Destroy,  &SetParamEx, &StartEx};
    return &api;
  }
  // Delivers one frame of a grown start, read at `u64CaptureTime` (capture
  // clock), with a record of the first form, or with `changes` when given.
  void DeliverAt(uint64_t u64CaptureTime, const screen_capture_lib::SC_FRAME_INFO* pChanges = nullptr) {
    // Static, so the storage outlives the call and its size is only set again on the next
    // delivery.
    static std::vector<uint8_t> frame;
    frame.resize(format.biSizeImage);
    // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    ASSERT_NE(pfnCallbackEx, nullptr);
    screen_capture_lib::SC_FRAME_INFO info{};
    if (pChanges) info = *pChanges;
    // The size tells the recorder which form of the record it got. It and both times are
    // overwritten even when the caller supplied a record.
    info.cbSize = pChanges ? sizeof(info) : screen_capture_lib::SC_FRAME_INFO_SIZE_V1;
    info.u64CaptureTime = info.u64Deadline = u64CaptureTime;
    pfnCallbackEx(frame.data(), static_cast<int32_t>(frame.size()), &info, pContext);
  }
  // Delivers one frame as the capture thread would.
  void Deliver() {
    static std::vector<uint8_t> frame;
    frame.resize(format.biSizeImage);
    // Set only by the older SC_Start; after a grown start DeliverAt is the one to use.
    ASSERT_NE(pfnCallback, nullptr);
    pfnCallback(frame.data(), static_cast<int32_t>(frame.size()), pContext);
  }

 private:
  static screen_capture_lib::SC_HANDLE Create() {
    // The call is noted before the failure check, here and in the other steps, so `calls` also
    // shows the step that failed.
    Get().calls.push_back("SC_Create");
    if (Get().bFailCreate) return nullptr;
    ++Get().live;
    return reinterpret_cast<screen_capture_lib::SC_HANDLE>(0x1234);
  }
  static int SetParam(screen_capture_lib::SC_HANDLE, const screen_capture_lib::SC_PARAM* p) {
    Get().calls.push_back("SC_SetParam");
    Get().param = *p;
    return Get().bFailSetParam ? 0 : 1;
  }
  static int Start(screen_capture_lib::SC_HANDLE, screen_capture_lib::SC_FRAME_CALLBACK cb, void* ctx) {
    Get().calls.push_back("SC_Start");
    if (Get().bFailStart) return 0;
    Get().pfnCallback = cb;
    Get().pContext = ctx;
    // Runs inside the start, after the callback is stored and before success is returned, so a
    // hook can deliver a frame while the recorder is still starting.
    if (Get().onStart) Get().onStart();
    return 1;
  }
  static int SetParamEx(screen_capture_lib::SC_HANDLE, const screen_capture_lib::SC_PARAM_EX* p) {
    Get().calls.push_back("SC_SetParamEx");
    Get().paramEx = *p;
    // One flag fails both forms of the parameter call, as `bFailStart` does for both starts.
    return Get().bFailSetParam ? 0 : 1;
  }
  static int StartEx(screen_capture_lib::SC_HANDLE, screen_capture_lib::SC_FRAME_CALLBACK_EX cb, void* ctx) {
    Get().calls.push_back("SC_StartEx");
    if (Get().bFailStart) return 0;
    Get().pfnCallbackEx = cb;
    Get().pContext = ctx;
    if (Get().onStart) Get().onStart();
    return 1;
  }
  static BITMAPINFOHEADER* GetFormat(screen_capture_lib::SC_HANDLE) {
    Get().calls.push_back("SC_GetFormat");
    return Get().bFailGetFormat ? nullptr : &Get().format;
  }
  static void Stop(screen_capture_lib::SC_HANDLE) {
    Get().calls.push_back("SC_Stop");
    // Lets a test act, or wait for its own thread, at the moment the recorder is stopping the
    // capture.
    if (Get().onStop) Get().onStop();
  }
  static void Destroy(screen_capture_lib::SC_HANDLE) {
    Get().calls.push_back("SC_Destroy");
    --Get().live;
  }
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // From here time moves only through AdvanceClock, which makes timestamps and rate windows
    // exact.
    winlayer::control::UseManualClock(100000);
    FakeCapture::Reset();
    wrecordfile::CScreenRecorder::SetScreenCaptureApi(FakeCapture::Api());
    m_sink = std::make_shared<host::MemoryLogSink>();
    m_manager = std::make_unique<host::ComponentManager>(m_sink);
    std::string error;
    ASSERT_TRUE(m_manager->AttachModule(&QXDll, &error)) << error;
    // Each creation adds one log, so `m_makers[0]` belongs to the first recording and `back()` to
    // the latest. Results and hook are read at creation, so a test must set them before it starts
    // the recording.
    m_manager->RegisterClass(FRAMEWORKSDK::CLSID_StreamMaker, [this](REFIID iid, void** ppv) -> HRESULT {
      auto log = std::make_shared<StreamMakerLog>();
      m_makers.push_back(log);
      auto* pMaker = new RecordingStreamMaker(log, m_makerResults);
      if (m_onSample) pMaker->onSample = m_onSample;
      // This reference keeps the maker alive through the query. After the Release below only the
      // caller's reference is left, or none if the query failed, and then the maker deletes
      // itself.
      pMaker->AddRef();
      const HRESULT hr = pMaker->QueryInterface(iid, ppv);
      pMaker->Release();
      return hr;
    });
    ASSERT_EQ(m_manager->CreateInstance(wrecordfile::CLSID_ScreenRecorder, wrecordfile::IID_IScreenRecorder, nullptr,
                                        m_recorder.PutVoid()),
              S_OK);
  }
  void TearDown() override {
    // The recorder goes first, because the checks below are about what its destruction leaves
    // behind.
    m_recorder.Reset();
    EXPECT_EQ(FakeCapture::Get().live, 0) << "a capture source was left behind";
    for (auto& maker : m_makers) EXPECT_TRUE(maker->bReleased) << "a stream maker was left behind";
    EXPECT_EQ(m_manager->CanUnloadNow(), S_OK);
    wrecordfile::CScreenRecorder::SetScreenCaptureApi(nullptr);
    winlayer::control::UseRealClock();
  }

  static wrecordfile::SCREEN_RECORD_PARAM_EX Param(bool bVideo, bool bAudio, bool bMp4 = false) {
    wrecordfile::SCREEN_RECORD_PARAM_EX p{};
    // The recorder refuses a record with a wrong size, so this must be set.
    p.cbSize = sizeof(p);
    p.bHasVideo = bVideo;
    p.bFullScreen = 1;
    p.nFrameRate = 10;
    p.nVideoBitrate = 500000;
    p.bHasAudio = bAudio;
    p.nSampleRate = 16000;  // 32000 bytes per second
    p.nAudioChannels = 1;
    p.nBitsPerSample = 16;
    p.nAudioBitrate = 32000;
    p.bUseMp4 = bMp4;
    return p;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const host::LogRecord& r : m_sink->Records()) out.push_back(host::ToUtf8(r.text));
    return out;
  }
  // Index of the first message that starts with `prefix` at or after `from`, or -1.
  int Find(const std::string& prefix, int from = 0) const {
    // Matches only at the start of a message, so callers can leave out its end and the line break.
    // `from` is an index and must not be negative.
    const std::vector<std::string> all = Messages();
    for (int i = from; i < static_cast<int>(all.size()); ++i)
      if (all[i].rfind(prefix, 0) == 0) return i;
    return -1;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& m : Messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void Write(DWORD bytes) {
    // Holds at least one byte even for a length of zero, so the recorder gets a real pointer and
    // the length alone says that it is empty.
    std::vector<BYTE> data(bytes ? bytes : 1, 0x11);
    ASSERT_EQ(m_recorder->WriteAudioData(data.data(), bytes), S_OK);
  }

  std::shared_ptr<host::MemoryLogSink> m_sink;
  std::unique_ptr<host::ComponentManager> m_manager;
  // Declared after the manager, so it is destroyed before it even when a test ends early.
  FRAMEWORKSDK::ComPtr<wrecordfile::IScreenRecorder> m_recorder;
  std::vector<std::shared_ptr<StreamMakerLog>> m_makers;
  RecordingStreamMaker::Results m_makerResults;
  // Copied into each stream maker as it is created; setting it later does not reach one already
  // made.
  std::function<void(DWORD)> m_onSample;
};

}  // namespace recordertest
