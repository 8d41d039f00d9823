// The description of the raw audio and video that the screen recorder hands
// to a sink. It crosses into separately built components, so its layout is
// fixed to the byte: 72 bytes, little-endian, gaps zero.
#pragma once

#include <cstddef>

#include "winlayer/wintypes.h"

namespace FRAMEWORKSDK {

#pragma pack(push, 1)
// WAVEFORMATEX as it sits inside the record: packed, 18 bytes.
struct RawWaveFormat {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(RawWaveFormat) == 18);

struct RawStreamFormat {
  // Audio (valid when bHasAudio).
  WORD wAudioParamA;
  WORD wReserved0;
  DWORD dwAudioBitrate;
  DWORD dwAudioParamB;
  DWORD dwAudioParamC;
  RawWaveFormat wfxAudio;
  WORD wReserved1;
  // Video (valid when bHasVideo).
  WORD wWidth;
  WORD wHeight;
  WORD wFrameRate;
  WORD wBitCount;
  DWORD dwCompression;
  DWORD dwVideoEncoder;
  DWORD dwVideoParamA;
  WORD wVideoParamB;
  WORD wReserved2;
  DWORD dwVideoBitrate;
  BOOL bHasAudio;
  BOOL bHasVideo;
};

static_assert(sizeof(RawStreamFormat) == 72);
static_assert(alignof(RawStreamFormat) == 4);
static_assert(offsetof(RawStreamFormat, wAudioParamA) == 0);
static_assert(offsetof(RawStreamFormat, dwAudioBitrate) == 4);
static_assert(offsetof(RawStreamFormat, dwAudioParamB) == 8);
static_assert(offsetof(RawStreamFormat, dwAudioParamC) == 12);
static_assert(offsetof(RawStreamFormat, wfxAudio) == 16);
static_assert(offsetof(RawStreamFormat, wfxAudio) + offsetof(RawWaveFormat, nChannels) == 18);
static_assert(offsetof(RawStreamFormat, wfxAudio) + offsetof(RawWaveFormat, nSamplesPerSec) == 20);
static_assert(offsetof(RawStreamFormat, wfxAudio) + offsetof(RawWaveFormat, nAvgBytesPerSec) == 24);
static_assert(offsetof(RawStreamFormat, wfxAudio) + offsetof(RawWaveFormat, nBlockAlign) == 28);
static_assert(offsetof(RawStreamFormat, wfxAudio) + offsetof(RawWaveFormat, wBitsPerSample) == 30);
static_assert(offsetof(RawStreamFormat, wfxAudio) + offsetof(RawWaveFormat, cbSize) == 32);
static_assert(offsetof(RawStreamFormat, wWidth) == 36);
static_assert(offsetof(RawStreamFormat, wHeight) == 38);
static_assert(offsetof(RawStreamFormat, wFrameRate) == 40);
static_assert(offsetof(RawStreamFormat, wBitCount) == 42);
static_assert(offsetof(RawStreamFormat, dwCompression) == 44);
static_assert(offsetof(RawStreamFormat, dwVideoEncoder) == 48);
static_assert(offsetof(RawStreamFormat, dwVideoParamA) == 52);
static_assert(offsetof(RawStreamFormat, wVideoParamB) == 56);
static_assert(offsetof(RawStreamFormat, dwVideoBitrate) == 60);
static_assert(offsetof(RawStreamFormat, bHasAudio) == 64);
static_assert(offsetof(RawStreamFormat, bHasVideo) == 68);

}  // namespace FRAMEWORKSDK

namespace wrecordfile {
using FRAMEWORKSDK::RawStreamFormat;
using FRAMEWORKSDK::RawWaveFormat;
}  // namespace wrecordfile
