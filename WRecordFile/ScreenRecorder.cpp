#include "WRecordFile/ScreenRecorder.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "WRecordFile/Log.h"
#include "WRecordFile/RecorderSink.h"
#include "screen_capture/ScrSource.h"
#include "winlayer/kernel.h"

#define SR_LOG(...) RADIDIDO_LOG("WRecordFile\\ScreenRecorder", __VA_ARGS__)

namespace wrecordfile {

using FRAMEWORKSDK::IStreamCallback;
using screen_capture_lib::SC_FRAME_INFO;
using screen_capture_lib::SC_PARAM;
using screen_capture_lib::SC_PARAM_EX;

namespace {

constexpr ULONGLONG kUnitsPerSecond = 10000000;
constexpr ULONGLONG kUnitsPerMs = 10000;
constexpr DWORD kRateWindowMs = 15000;
// How far past the last audio buffer a picture may be stamped: beyond the
// longest quiet spell of a live source that delivers in bursts (two
// seconds), within which the host fills a stalled source with silence.
constexpr DWORD kMaxPastAudioMs = 3000;
// How long the buffer that came least late keeps timing the pictures.
constexpr DWORD kAudioAnchorMs = 500;
// With the grown record, how far past the latest audio buffer's end (or its
// length, if longer) a picture may be stamped: more than a live source's
// lateness varies from one delivery to the next (up to about 75 ms for a
// monitor, in pieces as short as a few samples), so that only a source that
// stops holds the pictures.
constexpr ULONGLONG kHeldPastAudio = 100 * kUnitsPerMs;

const ScreenCaptureApi kLibraryCaptureApi = {
    &screen_capture_lib::SC_Create,    &screen_capture_lib::SC_SetParam, &screen_capture_lib::SC_Start,
    &screen_capture_lib::SC_GetFormat, &screen_capture_lib::SC_Stop,     &screen_capture_lib::SC_Destroy,
    &screen_capture_lib::SC_SetParamEx, &screen_capture_lib::SC_StartEx,
};
// Atomic because the table can be replaced while another thread starts a recording. StartRecordEx
// copies the pointer once.
std::atomic<const ScreenCaptureApi*> g_pCaptureApi{&kLibraryCaptureApi};

// The capture fields of the start record are the capture library's record.
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nFrameRate) - offsetof(SCREEN_RECORD_PARAM_EX, bFullScreen) ==
              offsetof(SC_PARAM, nFrameRate));
static_assert(sizeof(SC_PARAM) == 7 * sizeof(int32_t));
// The grown record's tail is the grown capture record's, in its order.
static_assert(sizeof(SCREEN_RECORD_PARAM_EX2) - offsetof(SCREEN_RECORD_PARAM_EX2, nFrameRateDen) ==
              sizeof(SC_PARAM_EX) - offsetof(SC_PARAM_EX, nFrameRateDen));

// The grown record's capture part as the capture library takes it.
SC_PARAM_EX CaptureParamEx(const SCREEN_RECORD_PARAM_EX2& param) {
  SC_PARAM_EX ex;
  ex.cbSize = sizeof(SC_PARAM_EX);
  std::memcpy(&ex.param, &param.bFullScreen, sizeof(SC_PARAM));
  ex.nFrameRateDen = param.nFrameRateDen;
  ex.bHideCursor = param.bHideCursor;
  ex.nBitCount = param.nBitCount;
  return ex;
}

// A rate window shared by every recorder of the process; it starts at the
// first sample counted and restarts only when it reports.
struct RateWindow {
  bool bStarted = false;
  DWORD dwStart = 0;
  uint64_t u64Count = 0;

  // Counts `amount`; true with the elapsed time and count when the window
  // has run its length, after which it starts again.
  bool Add(uint64_t amount, DWORD* pdwElapsed, uint64_t* pu64Count) {
    if (!bStarted) {
      bStarted = true;
      dwStart = GetTickCount();
    }
    u64Count += amount;
    const DWORD dwNow = GetTickCount();
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
    // gives 512 ms.
    const DWORD dwElapsed = dwNow - dwStart;
    // A report therefore has at least 15000 ms elapsed, so callers can divide by it. The amount
    // that closes the window is already in the reported count.
    if (dwElapsed < kRateWindowMs) return false;
    *pdwElapsed = dwElapsed;
    *pu64Count = u64Count;
    dwStart = dwNow;
    u64Count = 0;
    return true;
  }
};

// The windows belong to the process, so a recorder's own m_lock cannot protect them from other
// recorders.
std::mutex g_frameRateMutex;
RateWindow g_frameRateWindow;
std::mutex g_audioRateMutex;
RateWindow g_audioRateWindow;

}  // namespace

CScreenRecorder::CScreenRecorder(IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pComponentManager, HRESULT* phr)
    : CFrameUnknown(pOuter, pComponentManager),
      WThread(),
      m_hCapture(nullptr),
      m_u64AudioTime(0),
      m_dwStartTime(0),
      m_dwPauseStartTime(0),
      m_dwTotalPauseTime(0),
      m_u64PauseTimestamp(0),
      m_dwAudioAnchorTime(0),
      m_u64AudioAnchor(0),
      m_u64LastFrameTime(0),
      m_bPause(0),
      m_bStarted(0),
      m_pCaptureApi(&kLibraryCaptureApi) {
  std::memset(&m_param, 0, sizeof(m_param));
  std::memset(&m_streamFormat, 0, sizeof(m_streamFormat));
  if (phr) *phr = pComponentManager ? S_OK : E_FAIL;
}

// The capture holds this object as its callback context, so it must be stopped before the members
// are destroyed.
CScreenRecorder::~CScreenRecorder() { StopRecord(); }

FRAMEWORKSDK::INonDelegatingUnknown* CScreenRecorder::Create(IUnknown* pOuter,
                                                             FRAMEWORKSDK::IComponentManager* pComponentManager,
                                                             HRESULT* phr) {
  return FRAMEWORKSDK::CreateComponent<CScreenRecorder>(pOuter, pComponentManager, phr);
}

// The cast selects the IScreenRecorder base. With several bases, their addresses inside the object
// can differ, so the pointer must not be passed on uncast.
HRESULT STDMETHODCALLTYPE CScreenRecorder::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IScreenRecorder))
    return FRAMEWORKSDK::GetInterface(static_cast<IScreenRecorder*>(this), ppv);
  return CFrameUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Keeps the pointer, not a copy: the table must outlive the recordings started with it, since
// StopRecord still calls through it.
void CScreenRecorder::SetScreenCaptureApi(const ScreenCaptureApi* pApi) {
  g_pCaptureApi.store(pApi ? pApi : &kLibraryCaptureApi);
}

// Asks with the extended structure first and falls back to the basic one if that is refused; if
// both fail, the answer is false. Only the major version counts: 6.1 passes and 5.1 does not.
bool CScreenRecorder::IsWindowsVistaOrLater() {
  OSVERSIONINFOEXW versionEx;
  std::memset(&versionEx, 0, sizeof(versionEx));
  // GetVersionExW uses this size to tell which of the two structures it was given, so it must be
  // set before the call.
  versionEx.dwOSVersionInfoSize = sizeof(versionEx);
  DWORD dwPlatformId = 0;
  DWORD dwMajorVersion = 0;
  if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&versionEx))) {
    dwPlatformId = versionEx.dwPlatformId;
    dwMajorVersion = versionEx.dwMajorVersion;
  } else {
    OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version)) return false;
    dwPlatformId = version.dwPlatformId;
    dwMajorVersion = version.dwMajorVersion;
  }
  return dwPlatformId == VER_PLATFORM_WIN32_NT && dwMajorVersion >= 6;
}

ULONGLONG CScreenRecorder::GetCurrentTimestamp() {
  if (m_streamFormat.bHasAudio) return m_u64AudioTime.load();
  if (m_bPause.load()) return m_u64PauseTimestamp.load();
  ULONGLONG u64Timestamp = 0;
  if (m_bGrown.load() && CaptureTimestamp(screen_capture_lib::SC_GetCaptureClock(), &u64Timestamp))
    return u64Timestamp;
  const DWORD dwElapsed = timeGetTime() - m_dwStartTime.load() - m_dwTotalPauseTime.load();
  return static_cast<ULONGLONG>(dwElapsed) * kUnitsPerMs;
}

ULONGLONG CScreenRecorder::FrameTimestamp() {
  if (!m_streamFormat.bHasAudio) return GetCurrentTimestamp();
  // The audio clock moves in the host's buffers (20 ms, or a source's
  // bursts): a picture between two of them is stamped by the time since a
  // recent one, the one that came least late, so that pictures between
  // buffers do not share one time and buffers that come a little late now
  // and then do not pull pictures back. At most a while past the audio's
  // end, and never earlier than the picture before.
  const ULONGLONG u64Since = static_cast<ULONGLONG>(timeGetTime() - m_dwAudioAnchorTime.load()) * kUnitsPerMs;
  const ULONGLONG u64Timestamp =
      std::max<ULONGLONG>(std::min<ULONGLONG>(m_u64AudioAnchor + u64Since,
                                              m_u64AudioTime.load() + static_cast<ULONGLONG>(kMaxPastAudioMs) * kUnitsPerMs),
                          m_u64LastFrameTime);
  m_u64LastFrameTime = u64Timestamp;
  return u64Timestamp;
}

void CScreenRecorder::AnchorAudioClock(DWORD dwNow, bool bRestart) {
  const ULONGLONG u64Estimate =
      m_u64AudioAnchor + static_cast<ULONGLONG>(dwNow - m_dwAudioAnchorTime.load()) * kUnitsPerMs;
  if (bRestart || m_u64AudioTime.load() >= u64Estimate || dwNow - m_dwAudioAnchorTime.load() > kAudioAnchorMs) {
    m_u64AudioAnchor = m_u64AudioTime.load();
    m_dwAudioAnchorTime.store(dwNow);
  }
}

HRESULT STDMETHODCALLTYPE CScreenRecorder::StartRecord(const SCREEN_RECORD_PARAM* param, const WCHAR* fileName) {
  if (!param || !fileName) return E_POINTER;
  SCREEN_RECORD_PARAM_EX paramEx;
  paramEx.cbSize = sizeof(SCREEN_RECORD_PARAM_EX);
  paramEx.bHasVideo = 1;
  // Relies on SCREEN_RECORD_PARAM having the same layout as the extended record from nEncoderMode
  // onward. A field added to one must be matched in the other.
  std::memcpy(&paramEx.nEncoderMode, param, sizeof(SCREEN_RECORD_PARAM));
  return static_cast<IScreenRecorder*>(this)->StartRecordEx(&paramEx, fileName);
}

bool CScreenRecorder::CaptureTimestamp(uint64_t u64Clock, ULONGLONG* pu64Timestamp) const {
  if (u64Clock < m_u64ResumeClock.load()) return false;
  const uint64_t u64Paused = m_u64PausedClock.load();
  if (m_streamFormat.bHasAudio) {
    // The audio's timeline: the end of the anchor buffer, plus the time since
    // it came less the time paused since. It begins with the first buffer,
    // and runs at most a little past the latest: sound that stops (a stop on
    // its way, a stalled source) holds the pictures with it.
    if (!m_u64AudioAnchorClock) return false;
    const int64_t i64Time =
        std::min(static_cast<int64_t>(m_u64AudioAnchorTime) + AudioClockSince(u64Clock, u64Paused),
                 static_cast<int64_t>(m_u64AudioTime.load() + std::max(m_u64AudioLatestSpan, kHeldPastAudio)));
    *pu64Timestamp = i64Time > 0 ? static_cast<ULONGLONG>(i64Time) : 0;
    return true;
  }
  const uint64_t u64Since = m_u64StartClock.load() + u64Paused;
  *pu64Timestamp = u64Clock > u64Since ? u64Clock - u64Since : 0;
  return true;
}

int64_t CScreenRecorder::AudioClockSince(uint64_t u64Clock, uint64_t u64Paused) const {
  return static_cast<int64_t>(u64Clock - m_u64AudioAnchorClock) -
         static_cast<int64_t>(u64Paused - m_u64AudioAnchorPaused);
}

HRESULT STDMETHODCALLTYPE CScreenRecorder::StartRecordEx(const SCREEN_RECORD_PARAM_EX* param, const WCHAR* fileName) {
  if (!param || !fileName) return E_POINTER;
  const bool bGrown = param->cbSize == sizeof(SCREEN_RECORD_PARAM_EX2);
  if (param->cbSize != sizeof(SCREEN_RECORD_PARAM_EX) && !bGrown) {
    // A record larger than today's is a grown one this module does not know.
    if (param->cbSize > sizeof(SCREEN_RECORD_PARAM_EX))
      SR_LOG(u"Failed to start screen recorder,unknown parameter size,cbSize = %u.\n",
             static_cast<unsigned>(param->cbSize));
    return E_INVALIDARG;
  }
  const SCREEN_RECORD_PARAM_EX2* pGrown = bGrown ? reinterpret_cast<const SCREEN_RECORD_PARAM_EX2*>(param) : nullptr;
  if (pGrown && pGrown->bHasVideo) {
    // Refused before anything stops or starts; the check logs its one line.
    const SC_PARAM_EX captureParam = CaptureParamEx(*pGrown);
    if (!screen_capture_lib::CScrSource::ValidateParamEx(&captureParam)) return E_INVALIDARG;
  }

  if (m_hCapture || m_pSink) StopRecord();

  {
    // Audio pushed while a new recording starts must not run on the previous
    // recording's format or move the new recording's clock.
    WBASELIB::WAutoLock lock(&m_lock);
    std::memset(&m_streamFormat, 0, sizeof(m_streamFormat));
    m_u64AudioTime.store(0);
    m_u64LastFrameTime = 0;
    std::memcpy(&m_param, param, sizeof(m_param));
  }
  m_bGrown.store(bGrown);
  if (pGrown) {
    m_nFrameRateDen = pGrown->nFrameRateDen == 0 ? 1 : pGrown->nFrameRateDen;
    m_bHideCursor = pGrown->bHideCursor;
    m_nBitCount = pGrown->nBitCount == 0 ? 24 : pGrown->nBitCount;
  }
  m_u64StartClock.store(screen_capture_lib::SC_GetCaptureClock());
  m_u64PausedClock.store(0);
  m_u64ResumeClock.store(0);
  {
    WBASELIB::WAutoLock lock(&m_lock);
    m_u64AudioAnchorClock = 0;
  }
  m_dwStartTime.store(timeGetTime());
  {
    WBASELIB::WAutoLock lock(&m_lock);
    AnchorAudioClock(m_dwStartTime.load(), true);
  }
  m_dwTotalPauseTime.store(0);
  m_bPause.store(0);
  m_bStarted.store(1);
  m_pCaptureApi = g_pCaptureApi.load();

  SR_LOG(u"Starting screen recorder,left = %d,right = %d,width = %d,height = %d,hasaudio = %d,hasvideo = %d,hwnd = "
         u"%d,framerate = %d,video bitrate = %d,audio bitrate = %d.\n",
         m_param.nLeft, m_param.nTop, m_param.nWidth, m_param.nHeight, m_param.bHasAudio, m_param.bHasVideo,
         m_param.hWnd, m_param.nFrameRate, m_param.nVideoBitrate, m_param.nAudioBitrate);

  BITMAPINFOHEADER captureFormat;
  std::memset(&captureFormat, 0, sizeof(captureFormat));
  if (m_param.bHasVideo) {
    const ScreenCaptureApi& api = *m_pCaptureApi;
    m_hCapture = api.pfnCreate();
    if (!m_hCapture) {
      SR_LOG(u"Failed to start screen recorder,SC_Create failed.\n");
      StopRecord();
      return E_FAIL;
    }
    SC_PARAM captureParam;
    std::memcpy(&captureParam, &m_param.bFullScreen, sizeof(captureParam));
    const SC_PARAM_EX captureParamEx = pGrown ? CaptureParamEx(*pGrown) : SC_PARAM_EX{};
    const bool bParamSet = pGrown ? api.pfnSetParamEx && api.pfnSetParamEx(m_hCapture, &captureParamEx)
                                  : api.pfnSetParam(m_hCapture, &captureParam) != 0;
    if (!bParamSet) {
      SR_LOG(u"Failed to start screen recorder,SC_SetParam failed.\n");
      StopRecord();
      return E_FAIL;
    }
    const bool bStarted = pGrown ? api.pfnStartEx && api.pfnStartEx(m_hCapture, &CScreenRecorder::ScreenCapDataCallBackEx, this)
                                 : api.pfnStart(m_hCapture, &CScreenRecorder::ScreenCapDataCallBack, this) != 0;
    if (!bStarted) {
      SR_LOG(u"Failed to start screen recorder,SC_Start failed.\n");
      StopRecord();
      return E_FAIL;
    }
    const BITMAPINFOHEADER* pFormat = api.pfnGetFormat(m_hCapture);
    if (!pFormat) {
      SR_LOG(u"Failed to start screen recorder,SC_GetFormat failed.\n");
      StopRecord();
      return E_FAIL;
    }
    captureFormat = *pFormat;
    SR_LOG(u"Get screen capture format,width = %d,height = %d,bitcount = %d,compression = %u.\n",
           captureFormat.biWidth, captureFormat.biHeight, static_cast<int>(captureFormat.biBitCount),
           captureFormat.biCompression);
  }

  HRESULT hr = E_FAIL;
  {
    // Frames that arrive meanwhile wait here and then find an open sink.
    WBASELIB::WAutoLock lock(&m_lock);
    hr = OpenSink(fileName, m_param.bHasVideo ? &captureFormat : nullptr);
  }
  if (FAILED(hr)) {
    StopRecord();
    return hr;
  }
  return S_OK;
}

HRESULT CScreenRecorder::OpenSink(const WCHAR* fileName, const BITMAPINFOHEADER* pCaptureFormat) {
  HRESULT hr = E_FAIL;
  if (!m_param.bUseMp4) {
    void* pStreamMaker = nullptr;
    hr = m_pComponentManager->CreateComponent(FRAMEWORKSDK::CLSID_StreamMaker, FRAMEWORKSDK::IID_IStreamMaker,
                                              nullptr, &pStreamMaker);
    // A success without an object would leave nothing to write to.
    if (SUCCEEDED(hr) && !pStreamMaker) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
      SR_LOG(u"Failed to start screen recorder,create streammaker component failed.\n");
      return hr;
    }
    m_pSink = MakeStreamMakerSink(static_cast<FRAMEWORKSDK::IStreamMaker*>(pStreamMaker));
    if (!m_pSink) {
      static_cast<FRAMEWORKSDK::IStreamMaker*>(pStreamMaker)->Release();
      return E_OUTOFMEMORY;
    }
  } else {
    m_pSink = MakeMp4Sink();
    if (!m_pSink) {
      SR_LOG(u"Failed to start screen recorder,new CMp4Record  failed.\n");
      return E_FAIL;
    }
  }
  hr = m_pSink->SetOutputFileName(fileName);
  if (FAILED(hr)) {
    SR_LOG(u"Failed to SetOutputFileName,wszFileName = %s.\n", fileName);
    return hr;
  }

  FillStreamFormat(pCaptureFormat);

  IStreamCallback* pCallback = static_cast<IStreamCallback*>(this);
  void* pContext = static_cast<IScreenRecorder*>(this);
  hr = m_pSink->OpenRaw(&m_streamFormat, pCallback, pContext);
  if (FAILED(hr)) {
    SR_LOG(u"Failed to start screen recorder,OpenRaw failed.\n");
    return hr;
  }

  SR_LOG(u"Succeed to start screen recorder,video width = %d,height = %d,framerate = %d,bitrate = %d,encoder = "
         u"%d,Audio Samplerate = %d,channels = %d,bits = %d,bytesrate = %d,bitrate = %d.\n",
         static_cast<int>(m_streamFormat.wWidth), static_cast<int>(m_streamFormat.wHeight),
         static_cast<int>(m_streamFormat.wFrameRate), static_cast<int>(m_streamFormat.dwVideoBitrate),
         static_cast<int>(m_streamFormat.dwVideoEncoder & 0xFFFF),
         static_cast<int>(m_streamFormat.wfxAudio.nSamplesPerSec), static_cast<int>(m_streamFormat.wfxAudio.nChannels),
         static_cast<int>(m_streamFormat.wfxAudio.wBitsPerSample),
         static_cast<int>(m_streamFormat.wfxAudio.nAvgBytesPerSec), static_cast<int>(m_streamFormat.dwAudioBitrate));
  return S_OK;
}

void CScreenRecorder::FillStreamFormat(const BITMAPINFOHEADER* pCaptureFormat) {
  std::memset(&m_streamFormat, 0, sizeof(m_streamFormat));
  if (m_param.bHasAudio) {
    m_streamFormat.wAudioParamA = 0;
    m_streamFormat.dwAudioBitrate = static_cast<DWORD>(m_param.nAudioBitrate);
    m_streamFormat.dwAudioParamB = 0;
    m_streamFormat.dwAudioParamC = 80;
    RawWaveFormat& wfx = m_streamFormat.wfxAudio;
    wfx.wFormatTag = 1;  // WAVE_FORMAT_PCM
    wfx.nChannels = static_cast<WORD>(m_param.nAudioChannels);
    wfx.nSamplesPerSec = static_cast<DWORD>(m_param.nSampleRate);
    // Widened so that no pair of 32-bit fields can overflow; '/' truncates toward zero.
    const int64_t i64BlockAlign = static_cast<int64_t>(m_param.nAudioChannels) * m_param.nBitsPerSample / 8;
    wfx.nBlockAlign = static_cast<WORD>(i64BlockAlign);
    wfx.wBitsPerSample = static_cast<WORD>(m_param.nBitsPerSample);
    wfx.nAvgBytesPerSec = static_cast<DWORD>(wfx.nBlockAlign) * static_cast<DWORD>(m_param.nSampleRate);
    if (wfx.nAvgBytesPerSec == 0) wfx.nAvgBytesPerSec = 32000;
    wfx.cbSize = 0;
    m_streamFormat.bHasAudio = 1;
  }
  if (m_param.bHasVideo && pCaptureFormat) {
    m_streamFormat.wWidth = static_cast<WORD>(pCaptureFormat->biWidth);
    m_streamFormat.wHeight = static_cast<WORD>(pCaptureFormat->biHeight);
    m_streamFormat.wBitCount = pCaptureFormat->biBitCount;
    m_streamFormat.dwCompression = pCaptureFormat->biCompression;
    // A grown record's rate may be a fraction: the sink gets the nearest whole one.
    m_streamFormat.wFrameRate = m_bGrown.load()
                                    ? static_cast<WORD>((int64_t(m_param.nFrameRate) + m_nFrameRateDen / 2) / m_nFrameRateDen)
                                    : static_cast<WORD>(m_param.nFrameRate);
    if (m_param.nEncoderMode == 1)
      m_streamFormat.dwVideoEncoder = IsWindowsVistaOrLater() ? 0x00020002 : 4;
    else
      m_streamFormat.dwVideoEncoder = 2;
    m_streamFormat.dwVideoParamA = 0x0050000F;
    m_streamFormat.wVideoParamB = 75;
    m_streamFormat.dwVideoBitrate = static_cast<DWORD>(m_param.nVideoBitrate);
    m_streamFormat.bHasVideo = 1;
  }
}

HRESULT STDMETHODCALLTYPE CScreenRecorder::StopRecord() {
  // Taken before the flag freezes the clock: the sink holds its last picture
  // until here.
  const ULONGLONG u64StopTime = m_bStarted.load() ? GetCurrentTimestamp() : 0;
  m_bPause.store(1);
  // Without the lock: SC_Stop waits for the capture thread, which may be
  // waiting for the lock inside the frame callback.
  if (m_hCapture) {
    SR_LOG(u"Stopping screen capture.\n");
    m_pCaptureApi->pfnStop(m_hCapture);
    m_pCaptureApi->pfnDestroy(m_hCapture);
    m_hCapture = nullptr;
    SR_LOG(u"Stopped screen capture.\n");
  }

  WBASELIB::WAutoLock lock(&m_lock);
  // The messages keep their order whichever sink there is.
  SR_LOG(u"Stopping stream maker.\n");
  if (m_pSink && m_pSink->GetKind() == CRecorderSink::Kind::StreamMaker) m_pSink.reset();
  SR_LOG(u"Stopping m_pMp4Record .\n");
  if (m_pSink) {
    m_pSink->Close(u64StopTime);
    m_pSink.reset();
  }
  SR_LOG(u"Stopped stream maker.\n");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CScreenRecorder::PauseRecord(BOOL pause) {
  // Compared as flags: a second, differently valued pause would otherwise
  // restart the pause clock and count the time already paused as recorded.
  const BOOL bPause = pause ? 1 : 0;
  if (bPause == (m_bPause.load() ? 1 : 0)) return S_OK;
  const DWORD dwNow = timeGetTime();
  const uint64_t u64Clock = screen_capture_lib::SC_GetCaptureClock();
  if (bPause) {
    m_u64PauseTimestamp.store(GetCurrentTimestamp());
    m_bPause.store(1);
    m_dwPauseStartTime.store(dwNow);
    m_u64PauseStartClock.store(u64Clock);
  } else {
    const uint64_t u64PauseStart = m_u64PauseStartClock.load();
    if (u64Clock > u64PauseStart) m_u64PausedClock.fetch_add(u64Clock - u64PauseStart);
    m_u64ResumeClock.store(u64Clock);
    // The paused time is added before frames flow again, so that no frame
    // is stamped with the pause still counted as recording time.
    const DWORD dwPauseStart = m_dwPauseStartTime.load();
    if (dwNow > dwPauseStart) m_dwTotalPauseTime.fetch_add(dwNow - dwPauseStart);
    // The audio clock stood still while paused: pictures count on from here.
    WBASELIB::WAutoLock lock(&m_lock);
    AnchorAudioClock(dwNow, true);
    m_bPause.store(0);
  }
  SR_LOG(u"PauseRecord,Pause = %d,TotalPauseTime = %u.\n", pause, m_dwTotalPauseTime.load());
  return S_OK;
}

// Reports whole seconds, rounded down: 59,999,999 units give 5.
ULONGLONG STDMETHODCALLTYPE CScreenRecorder::GetRecordTime() {
  // Before any start the wall-clock branch would report the system's uptime.
  if (!m_bStarted.load()) return 0;
  return GetCurrentTimestamp() / kUnitsPerSecond;
}

HRESULT STDMETHODCALLTYPE CScreenRecorder::OnStreamEvent(DWORD, DWORD, DWORD, DWORD, DWORD) { return S_OK; }

void CScreenRecorder::ScreenCapDataCallBack(void* pData, int32_t nLength, void* pContext) {
  CScreenRecorder* pThis = static_cast<CScreenRecorder*>(pContext);
  if (!pThis || pThis->m_bPause.load()) return;

  WBASELIB::WAutoLock lock(&pThis->m_lock);
  pThis->WriteFrame(pData, nLength, pThis->FrameTimestamp());
}

void CScreenRecorder::ScreenCapDataCallBackEx(void* pData, int32_t nLength, const SC_FRAME_INFO* pInfo,
                                              void* pContext) {
  CScreenRecorder* pThis = static_cast<CScreenRecorder*>(pContext);
  if (!pThis || !pInfo || pThis->m_bPause.load()) return;
  WBASELIB::WAutoLock lock(&pThis->m_lock);
  ULONGLONG u64Timestamp = 0;
  // Read before a pause ended: it belongs to the time taken out.
  if (!pThis->CaptureTimestamp(pInfo->u64CaptureTime, &u64Timestamp)) return;
  if (!screen_capture_lib::SC_HasFrameChanges(pInfo)) {
    pThis->WriteFrame(pData, nLength, u64Timestamp);
    return;
  }
  // The capture's change facts, in the sink's terms.
  FRAMEWORKSDK::FRAME_CHANGES changes{};
  changes.cbSize = sizeof(changes);
  changes.dwChange = pInfo->dwChange;
  changes.u64Serial = pInfo->u64Serial;
  changes.u64Since = pInfo->u64Since;
  std::vector<FRAMEWORKSDK::FRAME_LINES>& lines = pThis->m_changedLines;
  lines.clear();
  if (pInfo->pChangedLines)
    for (uint32_t i = 0; i < pInfo->nChangedLines; ++i)
      lines.push_back({pInfo->pChangedLines[i].nFirst, pInfo->pChangedLines[i].nEnd});
  changes.nLines = static_cast<DWORD>(lines.size());
  changes.pLines = lines.data();
  pThis->WriteFrame(pData, nLength, u64Timestamp, &changes);
}

void CScreenRecorder::WriteFrame(const void* pData, int32_t nLength, ULONGLONG u64Timestamp,
                                 const FRAMEWORKSDK::FRAME_CHANGES* pChanges) {
  const BYTE* pBytes = static_cast<const BYTE*>(pData);
  const DWORD dwLength = static_cast<DWORD>(nLength);
  if (m_pSink) m_pSink->WriteStreamSample(1, u64Timestamp, pBytes, dwLength, pChanges);

  DWORD dwElapsed = 0;
  uint64_t u64Frames = 0;
  bool bReport;
  {
    std::lock_guard<std::mutex> statsLock(g_frameRateMutex);
    bReport = g_frameRateWindow.Add(1, &dwElapsed, &u64Frames);
  }
  if (bReport) {
    const DWORD dwRate = static_cast<DWORD>(u64Frames * 1000 / dwElapsed);
    SR_LOG(u"ScreenCapDataCallBack FrameRate: %d fps,TimeStamp = %I64u.\n", static_cast<int>(dwRate), u64Timestamp);
  }
}

HRESULT STDMETHODCALLTYPE CScreenRecorder::WriteAudioData(const BYTE* data, DWORD length) {
  WBASELIB::WAutoLock lock(&m_lock);
  if (m_bPause.load()) return S_OK;
  const DWORD dwBytesPerSec = m_streamFormat.wfxAudio.nAvgBytesPerSec;
  if (dwBytesPerSec == 0) return S_OK;
  // Nothing to hand a sink, and nothing that should move the clock.
  if (!data) return S_OK;

  const ULONGLONG u64Duration = static_cast<ULONGLONG>(length) * kUnitsPerSecond / dwBytesPerSec;
  const ULONGLONG u64Timestamp = m_u64AudioTime.load() + u64Duration;
  m_u64AudioTime.store(u64Timestamp);
  if (m_bGrown.load()) {
    // As on the old record's path, the anchor is a recent buffer that came
    // least late: one that comes later than the anchor foretold (it waited
    // for this lock while the built-in sink encoded, the host's thread woke
    // late, a burst was held back) does not pull the pictures after it back.
    // One that comes on time, or half a second after it (drift), takes its
    // place; the time paused is left out of both.
    const uint64_t u64Clock = screen_capture_lib::SC_GetCaptureClock();
    const uint64_t u64Paused = m_u64PausedClock.load();
    m_u64AudioLatestSpan = u64Duration;
    if (!m_u64AudioAnchorClock ||
        u64Clock - m_u64AudioAnchorClock > static_cast<uint64_t>(kAudioAnchorMs) * kUnitsPerMs ||
        static_cast<int64_t>(u64Timestamp) >=
            static_cast<int64_t>(m_u64AudioAnchorTime) + AudioClockSince(u64Clock, u64Paused)) {
      m_u64AudioAnchorTime = u64Timestamp;
      m_u64AudioAnchorClock = u64Clock;
      m_u64AudioAnchorPaused = u64Paused;
    }
  }
  AnchorAudioClock(timeGetTime(), false);
  if (m_pSink) m_pSink->WriteStreamSample(0, u64Timestamp, data, length);

  DWORD dwElapsed = 0;
  uint64_t u64Bytes = 0;
  bool bReport;
  {
    std::lock_guard<std::mutex> statsLock(g_audioRateMutex);
    bReport = g_audioRateWindow.Add(length, &dwElapsed, &u64Bytes);
  }
  if (bReport) {
    const DWORD dwRate = static_cast<DWORD>(u64Bytes * 8 / dwElapsed);
    SR_LOG(u"WriteAudioData br[%d kbps] ts[%I64u].\n", static_cast<int>(dwRate), u64Timestamp);
  }
  return S_OK;
}

}  // namespace wrecordfile
