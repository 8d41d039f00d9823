// Interfaces shared by the host framework and the modules it loads.
// Slot orders are part of the binary contract between them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "winlayer/wintypes.h"

namespace FRAMEWORKSDK {

struct IComponentManager : public IUnknown {
  // clsid, iid, reserved (null), out pointer
  virtual HRESULT STDMETHODCALLTYPE CreateComponent(REFCLSID clsid, REFIID iid, void* pReserved, void** ppv) = 0;
};

struct IHostLogEntry {
  virtual void Destroy(int bDelete) = 0;
  virtual void AppendFormatV(const WCHAR* format, va_list args) = 0;
  // Appends text as it stands (not a format).
  virtual void AppendText(const WCHAR* text) = 0;

 protected:
  ~IHostLogEntry() = default;
};

struct IHostLogger {
  virtual LONG GetLogLevel(DWORD hModule) = 0;
  virtual IHostLogEntry* CreateLogEntry(DWORD hModule, LONG level, const char* sourcePath, LONG line) = 0;

 protected:
  ~IHostLogger() = default;
};

// {E67F5F27-CB02-D0B6-62E2-500AB0C5B0D6}
inline constexpr GUID IID_IHostLogService = {0xE67F5F27, 0xCB02, 0xD0B6, {0x62, 0xE2, 0x50, 0x0A, 0xB0, 0xC5, 0xB0, 0xD6}};

struct IHostLogService : public IUnknown {
  virtual IHostLogger* STDMETHODCALLTYPE GetLogger() = 0;
  virtual DWORD STDMETHODCALLTYPE RegisterLogModule(const char* name, DWORD a, DWORD b, DWORD c) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterLogModule(DWORD hModule) = 0;
};

// A sink's way back to the recorder; the sink defines the meaning of the five words.
struct IStreamCallback {
  virtual HRESULT STDMETHODCALLTYPE OnStreamEvent(DWORD a, DWORD b, DWORD c, DWORD d, DWORD e) = 0;

 protected:
  ~IStreamCallback() = default;
};

struct RawStreamFormat;  // defined by the module's Mp4Record header; the host sees it as bytes

// {B2D7ADB2-C74D-4B84-94BA-36380D60A9CC}
inline constexpr GUID CLSID_StreamMaker = {0xB2D7ADB2, 0xC74D, 0x4B84, {0x94, 0xBA, 0x36, 0x38, 0x0D, 0x60, 0xA9, 0xCC}};
// {F5F473D3-5CD8-4D87-BC67-2410F5461CF3}
inline constexpr GUID IID_IStreamMaker = {0xF5F473D3, 0x5CD8, 0x4D87, {0xBC, 0x67, 0x24, 0x10, 0xF5, 0x46, 0x1C, 0xF3}};

struct IStreamMaker : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OpenRaw(const void* pFormat, IStreamCallback* pCallback, void* pContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOutputFileName(const WCHAR* fileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteStreamSample(DWORD dwStreamIndex, ULONGLONG qwTimestamp, const BYTE* pData,
                                                      DWORD dwLength) = 0;
};

// Lines [nFirst, nEnd) of a picture in its memory order: line 0 is the first
// in memory (the bottom row of a bottom-up picture).
struct FRAME_LINES {
  int32_t nFirst;
  int32_t nEnd;
};
static_assert(sizeof(FRAME_LINES) == 8);

// How a picture differs from the one before it from the same capture.
enum : DWORD {
  FRAME_CHANGE_UNKNOWN = 0,  // nothing is known: compare it, or take it whole
  FRAME_CHANGE_ALL = 1,      // take every line as changed
  FRAME_CHANGE_LINES = 2,    // exactly the lines listed changed; none listed: the same picture
};

// What changed in a picture, as its capture knows it. A picture skipped
// between two makes the answer useless: u64Since must be the number of the
// picture the receiver holds.
struct FRAME_CHANGES {
  DWORD cbSize;                // sizeof(FRAME_CHANGES)
  DWORD dwChange;              // FRAME_CHANGE_*
  ULONGLONG u64Serial;         // this picture's number; 0: none
  ULONGLONG u64Since;          // the number of the picture it is compared with
  DWORD nLines;                // entries of pLines (FRAME_CHANGE_LINES)
  const FRAME_LINES* pLines;   // ascending, not touching; valid during the call
};
static_assert(offsetof(FRAME_CHANGES, u64Serial) == 8);
static_assert(offsetof(FRAME_CHANGES, u64Since) == 16);
static_assert(offsetof(FRAME_CHANGES, nLines) == 24);
static_assert(offsetof(FRAME_CHANGES, pLines) == (sizeof(void*) == 8 ? 32 : 28));
static_assert(sizeof(FRAME_CHANGES) == (sizeof(void*) == 8 ? 40 : 32));

// {5454A421-3760-430E-B974-3B1F325F27C0}
inline constexpr GUID IID_IStreamMakerFrameChanges = {
    0x5454A421, 0x3760, 0x430E, {0xB9, 0x74, 0x3B, 0x1F, 0x32, 0x5F, 0x27, 0xC0}};

// A stream maker that takes what changed in each picture along with it, so
// that it need not find out itself. The recorder asks the stream maker for it
// once it is open; one that offers it gets every picture through it instead
// of WriteStreamSample's stream 1, others get today's calls.
struct IStreamMakerFrameChanges : public IUnknown {
  // A picture as WriteStreamSample(1, ...) takes it; pChanges null: nothing known.
  virtual HRESULT STDMETHODCALLTYPE WriteVideoSample(ULONGLONG qwTimestamp, const BYTE* pData, DWORD dwLength,
                                                     const FRAME_CHANGES* pChanges) = 0;
};

}  // namespace FRAMEWORKSDK
