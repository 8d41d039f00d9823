/*
 * Adapts two different outputs, a host stream maker and the built-in MP4 writer, to one interface,
 * so the recorder can name, open, feed and close either in the same way. A factory function makes
 * each sink. Samples are forwarded on the calling thread, without queueing or locking. Both
 * destructors call Close, so deleting a sink also finishes its output.
 */
#include "WRecordFile/RecorderSink.h"

#include <new>

#include "WRecordFile/Mp4Record.h"

namespace wrecordfile {

namespace {

class CStreamMakerSink final : public CRecorderSink {
 public:
  explicit CStreamMakerSink(FRAMEWORKSDK::IStreamMaker* pStreamMaker) : m_pStreamMaker(pStreamMaker) {}
  ~CStreamMakerSink() override { Close(0); }
  Kind GetKind() const override { return Kind::StreamMaker; }
  HRESULT SetOutputFileName(const WCHAR* wszFileName) override { return m_pStreamMaker->SetOutputFileName(wszFileName); }
  HRESULT OpenRaw(const RawStreamFormat* pFormat, FRAMEWORKSDK::IStreamCallback* pCallback, void* pContext) override {
    const HRESULT hr = m_pStreamMaker->OpenRaw(pFormat, pCallback, pContext);
    // A stream maker that takes the pictures' changes gets them with each.
    if (SUCCEEDED(hr) && !m_pFrameChanges &&
        FAILED(m_pStreamMaker->QueryInterface(FRAMEWORKSDK::IID_IStreamMakerFrameChanges,
                                              reinterpret_cast<void**>(&m_pFrameChanges))))
      m_pFrameChanges = nullptr;
    return hr;
  }
  void WriteStreamSample(DWORD dwStreamIndex, ULONGLONG u64Timestamp, const BYTE* pData, DWORD dwLength,
                         const FRAMEWORKSDK::FRAME_CHANGES* pChanges) override {
    // Only pictures (stream 1) take the extended path; audio goes through the plain interface even
    // when both exist. After Close both pointers are null and samples are dropped.
    if (dwStreamIndex == 1 && m_pFrameChanges)
      m_pFrameChanges->WriteVideoSample(u64Timestamp, pData, dwLength, pChanges);
    else if (m_pStreamMaker)
      m_pStreamMaker->WriteStreamSample(dwStreamIndex, u64Timestamp, pData, dwLength);
  }
  // The stream maker finishes its file on its last release.
  void Close(ULONGLONG) override {
    // Each pointer holds its own reference, so both must go before the stream maker can see its
    // last release. Nulling them makes a second Close harmless.
    if (m_pFrameChanges) m_pFrameChanges->Release();
    m_pFrameChanges = nullptr;
    if (m_pStreamMaker) m_pStreamMaker->Release();
    m_pStreamMaker = nullptr;
  }

 private:
  FRAMEWORKSDK::IStreamMaker* m_pStreamMaker;
  FRAMEWORKSDK::IStreamMakerFrameChanges* m_pFrameChanges = nullptr;
};

class CMp4Sink final : public CRecorderSink {
 public:
  ~CMp4Sink() override { Close(0); }
  Kind GetKind() const override { return Kind::Mp4; }
  HRESULT SetOutputFileName(const WCHAR* wszFileName) override { return m_record.SetOutputFileName(wszFileName); }
  HRESULT OpenRaw(const RawStreamFormat* pFormat, FRAMEWORKSDK::IStreamCallback* pCallback, void* pContext) override {
    return m_record.OpenRaw(pFormat, pCallback, pContext);
  }
  // The MP4 sink converts every picture whole.
  void WriteStreamSample(DWORD dwStreamIndex, ULONGLONG u64Timestamp, const BYTE* pData, DWORD dwLength,
                         const FRAMEWORKSDK::FRAME_CHANGES*) override {
    m_record.WriteStreamSample(dwStreamIndex, static_cast<LONGLONG>(u64Timestamp), pData, dwLength);
  }
  void Close(ULONGLONG u64StopTime) override {
    // The destructor calls Close(0) even after an explicit Close; without this flag that would
    // overwrite the end time with 0 and close the record twice.
    if (m_bClosed) return;
    m_bClosed = true;
    m_record.SetEndTime(static_cast<LONGLONG>(u64StopTime));
    m_record.Close();
  }

 private:
  CMp4Record m_record;
  bool m_bClosed = false;
};

}  // namespace

std::unique_ptr<CRecorderSink> MakeStreamMakerSink(FRAMEWORKSDK::IStreamMaker* pStreamMaker) {
  // If allocation fails the result is null and the reference stays with the caller, who must
  // release it.
  return std::unique_ptr<CRecorderSink>(new (std::nothrow) CStreamMakerSink(pStreamMaker));
}

std::unique_ptr<CRecorderSink> MakeMp4Sink() { return std::unique_ptr<CRecorderSink>(new (std::nothrow) CMp4Sink()); }

}  // namespace wrecordfile
