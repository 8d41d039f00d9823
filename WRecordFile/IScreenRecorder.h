// The screen recorder's public interface and its two start records. A host
// includes this header; the layouts cross the module boundary unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WRecordFile/ModuleIds.h"
#include "winlayer/wintypes.h"

namespace wrecordfile {

// Start parameters with a size and a video flag: 68 bytes. The seven fields
// from bFullScreen to nFrameRate are the capture library's SC_PARAM, in order.
struct SCREEN_RECORD_PARAM_EX {
  uint32_t cbSize;  // must be sizeof(SCREEN_RECORD_PARAM_EX)
  int32_t bHasVideo;
  int32_t nEncoderMode;  // 1: the newer video encoder code, otherwise the default
  int32_t bFullScreen;
  int32_t hWnd;
  int32_t nLeft;
  int32_t nTop;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nFrameRate;
  int32_t nVideoBitrate;
  int32_t bHasAudio;  // the host pushes PCM through WriteAudioData
  int32_t nSampleRate;
  int32_t nAudioChannels;
  int32_t nBitsPerSample;
  int32_t nAudioBitrate;
  int32_t bUseMp4;  // nonzero: the built-in MP4 sink; zero: the host's stream maker
};

// The older start record: SCREEN_RECORD_PARAM_EX from nEncoderMode on, 60 bytes.
struct SCREEN_RECORD_PARAM {
  int32_t nEncoderMode;
  int32_t bFullScreen;
  int32_t hWnd;
  int32_t nLeft;
  int32_t nTop;
  int32_t nWidth;
  int32_t nHeight;
  int32_t nFrameRate;
  int32_t nVideoBitrate;
  int32_t bHasAudio;
  int32_t nSampleRate;
  int32_t nAudioChannels;
  int32_t nBitsPerSample;
  int32_t nAudioBitrate;
  int32_t bUseMp4;
};

static_assert(sizeof(SCREEN_RECORD_PARAM_EX) == 68);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, bHasVideo) == 4);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nEncoderMode) == 8);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, bFullScreen) == 12);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, hWnd) == 16);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nLeft) == 20);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nTop) == 24);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nWidth) == 28);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nHeight) == 32);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nFrameRate) == 36);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nVideoBitrate) == 40);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, bHasAudio) == 44);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nSampleRate) == 48);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nAudioChannels) == 52);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nBitsPerSample) == 56);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, nAudioBitrate) == 60);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX, bUseMp4) == 64);

static_assert(sizeof(SCREEN_RECORD_PARAM) == 60);
static_assert(offsetof(SCREEN_RECORD_PARAM, nEncoderMode) == 0);
static_assert(offsetof(SCREEN_RECORD_PARAM, bFullScreen) == 4);
static_assert(offsetof(SCREEN_RECORD_PARAM, nFrameRate) == 28);
static_assert(offsetof(SCREEN_RECORD_PARAM, bHasAudio) == 36);
static_assert(offsetof(SCREEN_RECORD_PARAM, nAudioBitrate) == 52);
static_assert(offsetof(SCREEN_RECORD_PARAM, bUseMp4) == 56);
// The old record is the new one without its first two fields.
static_assert(sizeof(SCREEN_RECORD_PARAM_EX) - offsetof(SCREEN_RECORD_PARAM_EX, nEncoderMode) ==
              sizeof(SCREEN_RECORD_PARAM));

// The grown start record, for hosts that ask for more than the 68-byte one
// allows. Handed to StartRecordEx with cbSize = sizeof(SCREEN_RECORD_PARAM_EX2);
// the first 68 bytes are SCREEN_RECORD_PARAM_EX's fields with their meaning,
// except that the rate may reach 120 frames a second (nFrameRate per
// nFrameRateDen seconds), the rectangle is kept as given (cut to even sizes
// only, never to a multiple of 8) and must lie on the screen, and every frame
// is stamped with the instant its pixels were read. The last three fields are
// the capture library's SC_PARAM_EX tail, in its order.
struct SCREEN_RECORD_PARAM_EX2 {
  uint32_t cbSize;  // must be sizeof(SCREEN_RECORD_PARAM_EX2)
  int32_t bHasVideo;
  int32_t nEncoderMode;
  int32_t bFullScreen;
  int32_t hWnd;
  int32_t nLeft;
  int32_t nTop;
  int32_t nWidth;  // even, or cut to even; 0 only with bFullScreen or a followed hWnd
  int32_t nHeight;
  int32_t nFrameRate;  // frames per nFrameRateDen seconds, 1..120 a second
  int32_t nVideoBitrate;
  int32_t bHasAudio;
  int32_t nSampleRate;
  int32_t nAudioChannels;
  int32_t nBitsPerSample;
  int32_t nAudioBitrate;
  int32_t bUseMp4;
  int32_t nFrameRateDen;  // 0 or 1: nFrameRate frames a second
  int32_t bHideCursor;    // 1: frames without the cursor; 0: with it
  int32_t nBitCount;      // capture format: 24 (or 0), or 32 for the display's own BGRX pixels
};

static_assert(sizeof(SCREEN_RECORD_PARAM_EX2) == 80);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX2, bFullScreen) == offsetof(SCREEN_RECORD_PARAM_EX, bFullScreen));
static_assert(offsetof(SCREEN_RECORD_PARAM_EX2, nFrameRate) == offsetof(SCREEN_RECORD_PARAM_EX, nFrameRate));
static_assert(offsetof(SCREEN_RECORD_PARAM_EX2, bUseMp4) == offsetof(SCREEN_RECORD_PARAM_EX, bUseMp4));
static_assert(offsetof(SCREEN_RECORD_PARAM_EX2, nFrameRateDen) == 68);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX2, bHideCursor) == 72);
static_assert(offsetof(SCREEN_RECORD_PARAM_EX2, nBitCount) == 76);

// {15CCDE4A-9EBA-47EB-BA1B-F4FD5099C928}: IID_IScreenRecorder (ModuleIds.h).
struct IScreenRecorder : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE StartRecord(const SCREEN_RECORD_PARAM* param, const WCHAR* fileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE PauseRecord(BOOL pause) = 0;
  virtual HRESULT STDMETHODCALLTYPE StopRecord() = 0;
  // PCM in the recording's audio format; the caller keeps the buffer.
  virtual HRESULT STDMETHODCALLTYPE WriteAudioData(const BYTE* data, DWORD length) = 0;
  // Whole seconds of recording time.
  virtual ULONGLONG STDMETHODCALLTYPE GetRecordTime() = 0;
  // Takes SCREEN_RECORD_PARAM_EX, or SCREEN_RECORD_PARAM_EX2 (told apart by cbSize).
  virtual HRESULT STDMETHODCALLTYPE StartRecordEx(const SCREEN_RECORD_PARAM_EX* param, const WCHAR* fileName) = 0;
};

}  // namespace wrecordfile
