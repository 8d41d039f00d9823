// The record file writer component: one Windows Media writer that writes an
// ASF file with one stream of typed records.
#pragma once

#include "WRecordFile/IRecordFileWriter.h"
#include "base/WLock.h"
#include "framework/ComponentBase.h"
#include "winlayer/wmf.h"

namespace wrecordfile {

// Puts one Windows Media writer behind IRecordFileWriter, so a host can write timed, typed records
// without touching the media API. The calls that set the file name, stream type, format and
// attributes are separate from those that open and close the writing phase and from those that add
// samples. The private helpers reduce the public sample calls to a few record shapes, and
// WriteRecord holds m_Lock while a sample is filled and passed on.
class CRecordFileWriter : public IRecordFileWriter, public FRAMEWORKSDK::CFrameUnknown {
 public:
  CRecordFileWriter(IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pComponentManager, HRESULT* phr);
  ~CRecordFileWriter() override;

  // The class table's creator.
  static FRAMEWORKSDK::INonDelegatingUnknown* Create(IUnknown* pOuter,
                                                     FRAMEWORKSDK::IComponentManager* pComponentManager,
                                                     HRESULT* phr);

  // COM aggregation needs two sets of IUnknown methods: the delegating set can forward to an outer
  // object, while NonDelegatingQueryInterface answers for this object itself.
  FRAME_DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IRecordFileWriter
  HRESULT STDMETHODCALLTYPE SetOutputFileName(const WCHAR* pszFileName) override;
  // No length comes with pFormat, whereas the private helpers take an explicit cbFormat.
  HRESULT STDMETHODCALLTYPE SetStreamFormat(const BYTE* pFormat) override;
  HRESULT STDMETHODCALLTYPE SetAttribute(int nIndex, const WCHAR* pszValue) override;
  HRESULT STDMETHODCALLTYPE BeginWriting() override;
  HRESULT STDMETHODCALLTYPE EndWriting() override;
  HRESULT STDMETHODCALLTYPE WriteSampleType1(ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag, const BYTE* pData,
                                             DWORD dwLength) override;
  HRESULT STDMETHODCALLTYPE WriteSampleType2(ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag, const BYTE* pData,
                                             DWORD dwLength) override;
  HRESULT STDMETHODCALLTYPE WriteSampleType3(ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength) override;
  // Carries three values and a string instead of a byte buffer. With no length argument, the
  // string's end must come from its terminator.
  HRESULT STDMETHODCALLTYPE WriteSampleType4(ULONGLONG qwSampleTime, DWORD dwValue1, DWORD dwValue2, DWORD dwValue3,
                                             const WCHAR* pszText) override;
  HRESULT STDMETHODCALLTYPE WriteSampleType5(ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength) override;
  HRESULT STDMETHODCALLTYPE WriteSampleType6(ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength) override;
  HRESULT STDMETHODCALLTYPE SetStreamType(const GUID* pStreamType, const GUID* pStreamSubtype) override;

 private:
  void BuildProfile(const BYTE* pFormat, DWORD cbFormat, const WCHAR* pszRoomName, DWORD cchRoomName);
  HRESULT SetInputFormat(const BYTE* pFormat, DWORD cbFormat);
  // Has the arguments of WriteSampleType1 and WriteSampleType2 plus a type byte that tells such
  // records apart.
  HRESULT WriteValueFlagRecord(BYTE type, ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag, const BYTE* pData,
                               DWORD dwLength);
  HRESULT WriteDataRecord(BYTE type, ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength);
  // Under m_Lock: allocates a sample of dwLength bytes, lets fill write the
  // record into it and hands it to input 0.
  template <class Fill>
  HRESULT WriteRecord(ULONGLONG qwSampleTime, DWORD dwLength, Fill fill);

  // A raw COM pointer: its reference is not dropped by the member's destruction and needs an
  // explicit Release.
  IWMWriter* m_pWMWriter;
  WBASELIB::WLock m_Lock;
  GUID m_guidStreamType;
  GUID m_guidStreamSubtype;
};

}  // namespace wrecordfile
