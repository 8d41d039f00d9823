// The one sink a recorder writes to: the host's stream maker or the
// module's own MP4 sink, behind one face inside the module. Callers hold
// the recorder's lock.
#pragma once

#include <memory>

#include "WRecordFile/RawStreamFormat.h"
#include "framework/FrameworkInterfaces.h"

namespace wrecordfile {

class CRecorderSink {
 public:
  enum class Kind { StreamMaker, Mp4 };

  virtual ~CRecorderSink() = default;
  virtual Kind GetKind() const = 0;
  virtual HRESULT SetOutputFileName(const WCHAR* wszFileName) = 0;
  virtual HRESULT OpenRaw(const RawStreamFormat* pFormat, FRAMEWORKSDK::IStreamCallback* pCallback,
                          void* pContext) = 0;
  // Stream 0 audio, 1 video; the timestamp in 100-ns units. pChanges: what
  // changed in a picture since the one before, where the capture knows it.
  virtual void WriteStreamSample(DWORD dwStreamIndex, ULONGLONG u64Timestamp, const BYTE* pData, DWORD dwLength,
                                 const FRAMEWORKSDK::FRAME_CHANGES* pChanges = nullptr) = 0;
  // Finishes the output; the recording ended at u64StopTime.
  virtual void Close(ULONGLONG u64StopTime) = 0;
};

// Takes over the reference to the host's stream maker.
std::unique_ptr<CRecorderSink> MakeStreamMakerSink(FRAMEWORKSDK::IStreamMaker* pStreamMaker);
// Null when the sink cannot be made.
std::unique_ptr<CRecorderSink> MakeMp4Sink();

}  // namespace wrecordfile
