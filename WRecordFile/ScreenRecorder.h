// The screen recorder component: a capture source, the host's PCM audio and a
// sink (the built-in MP4 sink or the host's stream maker) tied together, with
// start, pause and stop, and a timestamp on every frame and audio buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "WRecordFile/IScreenRecorder.h"
#include "WRecordFile/RawStreamFormat.h"
#include "base/WLock.h"
#include "base/WThread.h"
#include "framework/ComponentBase.h"
#include "screen_capture/ScreenCapture.h"

namespace wrecordfile {

class CRecorderSink;

// The capture library's entry points as the recorder calls them. The default
// table is the library itself; another table puts a different source behind
// the recorder (a host's own capture, or a test's).
struct ScreenCaptureApi {
  screen_capture_lib::SC_HANDLE (*pfnCreate)();
  int (*pfnSetParam)(screen_capture_lib::SC_HANDLE, const screen_capture_lib::SC_PARAM*);
  int (*pfnStart)(screen_capture_lib::SC_HANDLE, screen_capture_lib::SC_FRAME_CALLBACK, void*);
  BITMAPINFOHEADER* (*pfnGetFormat)(screen_capture_lib::SC_HANDLE);
  void (*pfnStop)(screen_capture_lib::SC_HANDLE);
  void (*pfnDestroy)(screen_capture_lib::SC_HANDLE);
  // The grown record's two; a table without them refuses grown starts.
  int (*pfnSetParamEx)(screen_capture_lib::SC_HANDLE, const screen_capture_lib::SC_PARAM_EX*);
  int (*pfnStartEx)(screen_capture_lib::SC_HANDLE, screen_capture_lib::SC_FRAME_CALLBACK_EX, void*);
};

class CScreenRecorder : public IScreenRecorder,
                        public FRAMEWORKSDK::IStreamCallback,
                        public FRAMEWORKSDK::CFrameUnknown,
                        public WBASELIB::WThread {
 public:
  CScreenRecorder(IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pComponentManager, HRESULT* phr);
  ~CScreenRecorder() override;

  // The class table's creator.
  static FRAMEWORKSDK::INonDelegatingUnknown* Create(IUnknown* pOuter,
                                                     FRAMEWORKSDK::IComponentManager* pComponentManager,
                                                     HRESULT* phr);

  FRAME_DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IScreenRecorder
  HRESULT STDMETHODCALLTYPE StartRecord(const SCREEN_RECORD_PARAM* param, const WCHAR* fileName) override;
  HRESULT STDMETHODCALLTYPE PauseRecord(BOOL pause) override;
  HRESULT STDMETHODCALLTYPE StopRecord() override;
  HRESULT STDMETHODCALLTYPE WriteAudioData(const BYTE* data, DWORD length) override;
  ULONGLONG STDMETHODCALLTYPE GetRecordTime() override;
  HRESULT STDMETHODCALLTYPE StartRecordEx(const SCREEN_RECORD_PARAM_EX* param, const WCHAR* fileName) override;

  // IStreamCallback: the sink's events carry nothing the recorder acts on.
  HRESULT STDMETHODCALLTYPE OnStreamEvent(DWORD a, DWORD b, DWORD c, DWORD d, DWORD e) override;

  // The frame callback handed to the capture library; pContext is the recorder.
  static void ScreenCapDataCallBack(void* pData, int32_t nLength, void* pContext);
  // The grown record's: the frame is stamped with its capture instant.
  static void ScreenCapDataCallBackEx(void* pData, int32_t nLength, const screen_capture_lib::SC_FRAME_INFO* pInfo,
                                      void* pContext);

  // Replaces the capture entry points of every recorder started from now on;
  // null restores the capture library's own.
  static void SetScreenCaptureApi(const ScreenCaptureApi* pApi);

  // Windows NT 6.0 or later, as the system reports its version.
  static bool IsWindowsVistaOrLater();

 private:
  // Recording time in 100-ns units: the audio clock when the recording has
  // audio, else wall-clock time since the start less the time paused.
  ULONGLONG GetCurrentTimestamp();
  // Under m_lock: one frame to the sinks, with what changed in it where the
  // capture says, and the frame-rate window.
  void WriteFrame(const void* pData, int32_t nLength, ULONGLONG u64Timestamp,
                  const FRAMEWORKSDK::FRAME_CHANGES* pChanges = nullptr);
  // Under m_lock: a grown recording's time at a capture-clock instant, less
  // the time paused (with audio, on the audio's timeline); false for an
  // instant inside a pause or, with audio, before the first buffer.
  bool CaptureTimestamp(uint64_t u64Clock, ULONGLONG* pu64Timestamp) const;
  // Under m_lock: capture-clock time since the anchor audio buffer came, less
  // the time paused since.
  int64_t AudioClockSince(uint64_t u64Clock, uint64_t u64Paused) const;
  // Under m_lock: a picture's timestamp, and the audio buffer that times the
  // pictures after it (bRestart: the clock starts or resumes now).
  ULONGLONG FrameTimestamp();
  void AnchorAudioClock(DWORD dwNow, bool bRestart);
  void FillStreamFormat(const BITMAPINFOHEADER* pFormat);
  // Under m_lock: creates, names, describes and opens the sink.
  HRESULT OpenSink(const WCHAR* fileName, const BITMAPINFOHEADER* pCaptureFormat);

  WBASELIB::WLock m_lock;
  SCREEN_RECORD_PARAM_EX m_param;
  RawStreamFormat m_streamFormat;
  // The stream maker or the built-in MP4 sink, whichever the start asked for.
  std::unique_ptr<CRecorderSink> m_pSink;
  screen_capture_lib::SC_HANDLE m_hCapture;
  // Written under m_lock; read without it by GetRecordTime and PauseRecord.
  std::atomic<uint64_t> m_u64AudioTime;
  // The pause fields are written by the host's thread and read by the capture
  // thread when the recording has no audio.
  std::atomic<DWORD> m_dwStartTime;
  std::atomic<DWORD> m_dwPauseStartTime;
  std::atomic<DWORD> m_dwTotalPauseTime;
  std::atomic<uint64_t> m_u64PauseTimestamp;
  // Under m_lock: the audio clock as a recent buffer that came least late
  // left it and when (timeGetTime), and the last picture's timestamp.
  std::atomic<DWORD> m_dwAudioAnchorTime;
  ULONGLONG m_u64AudioAnchor;
  ULONGLONG m_u64LastFrameTime;
  std::atomic<BOOL> m_bPause;
  // A recording has started since construction; before, there is no time.
  std::atomic<BOOL> m_bStarted;
  const ScreenCaptureApi* m_pCaptureApi;  // the table of the current recording
  // The grown record's tail and its clock (100-ns units of the capture clock).
  std::atomic<bool> m_bGrown{false};
  int32_t m_nFrameRateDen = 1;
  int32_t m_bHideCursor = 0;
  int32_t m_nBitCount = 24;
  std::atomic<uint64_t> m_u64StartClock{0};
  std::atomic<uint64_t> m_u64PauseStartClock{0};
  std::atomic<uint64_t> m_u64ResumeClock{0};
  std::atomic<uint64_t> m_u64PausedClock{0};
  // Under m_lock: the anchor audio buffer's end, when it came and the time
  // paused by then (a clock of 0 means no buffer yet); the latest buffer's
  // length.
  uint64_t m_u64AudioAnchorTime = 0;
  uint64_t m_u64AudioAnchorClock = 0;
  uint64_t m_u64AudioAnchorPaused = 0;
  uint64_t m_u64AudioLatestSpan = 0;
  // Under m_lock: the changed lines of the frame being written.
  std::vector<FRAMEWORKSDK::FRAME_LINES> m_changedLines;
};

}  // namespace wrecordfile
