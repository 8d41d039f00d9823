/*
 * Packs typed records and a format block into Windows Media samples through the platform's writer
 * object, which the constructor creates and the instance owns. The first format block builds and
 * applies a one-stream profile; once the writer has an input, a later block goes to that input's
 * media type instead. The WriteSampleType methods check their arguments, then pass a filling
 * lambda to one shared routine that allocates, fills and submits the sample under a lock. Callers
 * set the stream type, format, file name and attributes first, then begin, write samples and end.
 */
#include "WRecordFile/RecordFileWriter.h"

#include <cstring>
#include <string>

#include "WRecordFile/Log.h"
#include "WRecordFile/RecordDecoder.h"

namespace wrecordfile {

namespace {

const char kLogSource[] = "WRecordFile\\RecordFileWriter";

// Takes the pointer by reference so that it is null afterwards; releasing the same variable twice
// is therefore harmless.
template <class T>
void SafeRelease(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

// Stores the low byte first whatever the alignment of p, which matches ReadLe32 in the decoder:
// 0x12345678 becomes 78 56 34 12.
inline void PutDword(BYTE* p, DWORD v) {
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
  p[2] = BYTE(v >> 16);
  p[3] = BYTE(v >> 24);
}

// Characters of a 0-terminated wide string, or kMaxAttributeChars + 1 when it is longer.
DWORD BoundedLength(const WCHAR* psz) {
  // Looks at no more than kMaxAttributeChars + 1 characters. A string of exactly the limit stops
  // on its terminator and returns the limit; one character more returns limit + 1, which the
  // caller rejects.
  DWORD n = 0;
  while (n <= kMaxAttributeChars && psz[n] != 0) ++n;
  return n;
}

}  // namespace

CRecordFileWriter::CRecordFileWriter(IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pComponentManager,
                                     HRESULT* phr)
    : CFrameUnknown(pOuter, pComponentManager),
      m_pWMWriter(nullptr),
      m_guidStreamType(GUID_RecordStreamType),
      m_guidStreamSubtype(GUID_RecordStreamSubtype) {
  HRESULT hr = WMCreateWriter(nullptr, &m_pWMWriter);
  if (FAILED(hr)) {
    // A null writer is the mark of failed creation: the destructor skips it, and the methods that
    // need it test for it and return E_POINTER.
    m_pWMWriter = nullptr;
    RADIDIDO_LOG(kLogSource, u"Create WMWriter Failed,hr = %d.\n", hr);
    // The caller sees a plain E_FAIL; the specific code goes to the log alone.
    if (phr) *phr = E_FAIL;
  } else {
    if (phr) *phr = S_OK;
  }
}

CRecordFileWriter::~CRecordFileWriter() {
  // No EndWriting here: a host that wants a complete file ends it first.
  SafeRelease(m_pWMWriter);
}

FRAMEWORKSDK::INonDelegatingUnknown* CRecordFileWriter::Create(IUnknown* pOuter,
                                                               FRAMEWORKSDK::IComponentManager* pComponentManager,
                                                               HRESULT* phr) {
  return FRAMEWORKSDK::CreateComponent<CRecordFileWriter>(pOuter, pComponentManager, phr);
}

HRESULT STDMETHODCALLTYPE CRecordFileWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IRecordFileWriter))
    return FRAMEWORKSDK::GetInterface(static_cast<IRecordFileWriter*>(this), ppv);
  return CFrameUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Both GUIDs are copied and read again when a format is set, so a call made after SetStreamFormat
// affects nothing until the next format block. If either pointer is null, neither value changes.
HRESULT STDMETHODCALLTYPE CRecordFileWriter::SetStreamType(const GUID* pStreamType, const GUID* pStreamSubtype) {
  if (!pStreamType || !pStreamSubtype) return E_POINTER;
  m_guidStreamType = *pStreamType;
  m_guidStreamSubtype = *pStreamSubtype;
  return S_OK;
}

// The block starts with its own total size in bytes, so the caller must provide at least four
// readable bytes and then as many as that number says.
HRESULT STDMETHODCALLTYPE CRecordFileWriter::SetStreamFormat(const BYTE* pFormat) {
  if (!m_pWMWriter || !pFormat) return E_POINTER;
  DWORD cbFormat = 0;
  // Copied rather than read through a DWORD pointer, because a BYTE pointer carries no alignment
  // guarantee.
  std::memcpy(&cbFormat, pFormat, sizeof cbFormat);

  DWORD dwInputs = 0;
  HRESULT hr = m_pWMWriter->GetInputCount(&dwInputs);
  if (FAILED(hr)) dwInputs = 0;
  // An input exists once a profile has been applied, so a non-zero count selects the update path
  // and zero the first-time build.
  if (dwInputs != 0) return SetInputFormat(pFormat, cbFormat);

  // The room name is read inside the block only: a block too short to hold
  // one gives an empty name, a name that runs to the block's end without its
  // terminator is taken as far as it goes.
  const std::u16string roomName = FormatBlockRoomName(pFormat, cbFormat);
  // Tested before BuildProfile, so an overlong room name leaves the writer without a new profile.
  if (roomName.size() > kMaxAttributeChars) return E_INVALIDARG;
  BuildProfile(pFormat, cbFormat, roomName.c_str(), DWORD(roomName.size()));
  return hr;
}

// Works from the inside out: the stream is configured in full, added to the profile, and the
// finished profile is handed to the writer. The title comes last, since it goes to the writer's
// header and not to the profile. The one-pass loop lets a failed step break to the common release
// block.
void CRecordFileWriter::BuildProfile(const BYTE* pFormat, DWORD cbFormat, const WCHAR* pszRoomName,
                                     DWORD cchRoomName) {
  IWMProfileManager* pProfileManager = nullptr;
  IWMProfile* pProfile = nullptr;
  IWMStreamConfig* pStreamConfig = nullptr;
  IWMStreamConfig2* pStreamConfig2 = nullptr;
  IWMMediaProps* pMediaProps = nullptr;
  IWMPropertyVault* pPropertyVault = nullptr;
  IWMPacketSize* pPacketSize = nullptr;
  IWMHeaderInfo* pHeaderInfo = nullptr;
  HRESULT hr = S_OK;

  do {
    hr = WMCreateProfileManager(&pProfileManager);
    if (FAILED(hr)) {
      RADIDIDO_LOG(kLogSource, u"Create Profile Manager Failed.\n");
      break;
    }
    hr = pProfileManager->CreateEmptyProfile(WMT_VER_9_0, &pProfile);
    if (FAILED(hr)) {
      RADIDIDO_LOG(kLogSource, u"Create Profile Failed.\n");
      break;
    }
    hr = pProfile->CreateNewStream(m_guidStreamType, &pStreamConfig);
    if (FAILED(hr)) {
      RADIDIDO_LOG(kLogSource, u"Create Stream Config Failed.\n");
      break;
    }
    // The transport type is optional: without this interface the build carries on with the
    // stream's default.
    if (SUCCEEDED(pStreamConfig->QueryInterface(IID_IWMStreamConfig2, reinterpret_cast<void**>(&pStreamConfig2))) &&
        pStreamConfig2)
      pStreamConfig2->SetTransportType(WMT_Transport_Type_Unreliable);

    pStreamConfig->SetStreamNumber(1);
    // The rate is in bits per second and the window in milliseconds, so 10,000,000 over 5000 ms
    // allows 50,000,000 bits, or 6,250,000 bytes, of buffering.
    pStreamConfig->SetBitrate(10000000);
    pStreamConfig->SetBufferWindow(5000);
    pStreamConfig->SetStreamName(u"WRecordStream");
    pStreamConfig->SetConnectionName(u"WRecordStream Connection");

    hr = pStreamConfig->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&pMediaProps));
    if (FAILED(hr) || !pMediaProps) {
      RADIDIDO_LOG(kLogSource, u"Query MediaProps Interface Failed,hr = %d.\n", hr);
      break;
    }
    // Describes opaque samples of varying length. The whole format block, its leading size
    // included, is attached as the format data, so a reader can get the room name back from it
    // with FormatBlockRoomName.
    WM_MEDIA_TYPE mt = {};
    mt.majortype = m_guidStreamType;
    mt.subtype = m_guidStreamSubtype;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = FALSE;
    mt.lSampleSize = 0;
    mt.formattype = GUID{};
    mt.pUnk = nullptr;
    mt.cbFormat = cbFormat;
    mt.pbFormat = const_cast<BYTE*>(pFormat);
    hr = pMediaProps->SetMediaType(&mt);
    if (FAILED(hr)) {
      RADIDIDO_LOG(kLogSource, u"Set Media Type Failed.\n");
      break;
    }
    if (SUCCEEDED(pStreamConfig->QueryInterface(IID_IWMPropertyVault, reinterpret_cast<void**>(&pPropertyVault))) &&
        pPropertyVault) {
      // BOOL and DWORD are both four bytes wide, which is the size passed with each property.
      // These settings must be on the stream configuration before AddStream.
      BOOL bVbrEnabled = TRUE;
      DWORD dwVbrQuality = 90;
      pPropertyVault->SetProperty(u"_VBRENABLED", WMT_TYPE_BOOL, reinterpret_cast<BYTE*>(&bVbrEnabled), 4);
      pPropertyVault->SetProperty(u"_VBRQUALITY", WMT_TYPE_DWORD, reinterpret_cast<BYTE*>(&dwVbrQuality), 4);
    }
    hr = pProfile->AddStream(pStreamConfig);
    if (FAILED(hr)) RADIDIDO_LOG(kLogSource, u"Add Stream Failed.\n");

    // Optional as well, and set on the profile before the writer receives it. The limit is in
    // bytes.
    if (SUCCEEDED(pProfile->QueryInterface(IID_IWMPacketSize, reinterpret_cast<void**>(&pPacketSize))) &&
        pPacketSize)
      pPacketSize->SetMaxPacketSize(1400);

    hr = m_pWMWriter->SetProfile(pProfile);
    if (FAILED(hr)) {
      RADIDIDO_LOG(kLogSource, u"Set Profile Failed.\n");
      break;
    }
    if (FAILED(m_pWMWriter->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&pHeaderInfo))) ||
        !pHeaderInfo)
      break;
    // Stream number 0 addresses the file as a whole. The length is in bytes and counts the
    // terminator: a five-character name gives (5 + 1) * 2 = 12.
    hr = pHeaderInfo->SetAttribute(0, u"Title", WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(pszRoomName),
                                   WORD((cchRoomName + 1) * sizeof(WCHAR)));
    if (FAILED(hr)) RADIDIDO_LOG(kLogSource, u"Set RoomName Attribute Failed.\n");
  } while (false);

  // Reached from each break as well as from the normal end; interfaces not yet obtained are still
  // null and are skipped. The writer itself is a member and stays alive.
  SafeRelease(pHeaderInfo);
  SafeRelease(pPacketSize);
  SafeRelease(pPropertyVault);
  SafeRelease(pMediaProps);
  SafeRelease(pStreamConfig2);
  SafeRelease(pStreamConfig);
  SafeRelease(pProfile);
  SafeRelease(pProfileManager);
}

HRESULT CRecordFileWriter::SetInputFormat(const BYTE* pFormat, DWORD cbFormat) {
  // A profile is applied already; the profile itself stays as it is.
  IWMInputMediaProps* pInputProps = nullptr;
  HRESULT hr = m_pWMWriter->GetInputProps(0, &pInputProps);
  // A success code without an object is turned into E_POINTER, so that the caller is not told S_OK
  // when no format was set.
  if (FAILED(hr) || !pInputProps) {
    RADIDIDO_LOG(kLogSource, u"GetInputProps Failed.\n");
    return FAILED(hr) ? hr : E_POINTER;
  }
  WM_MEDIA_TYPE mt = {};
  mt.majortype = GUID{};
  mt.subtype = m_guidStreamSubtype;
  mt.bFixedSizeSamples = FALSE;
  mt.bTemporalCompression = FALSE;
  mt.lSampleSize = 0;
  mt.formattype = m_guidStreamType;
  mt.pUnk = nullptr;
  mt.cbFormat = cbFormat;
  mt.pbFormat = const_cast<BYTE*>(pFormat);
  hr = pInputProps->SetMediaType(&mt);
  if (FAILED(hr)) RADIDIDO_LOG(kLogSource, u"SetMediaType Failed.\n");
  pInputProps->Release();
  return hr;
}

HRESULT STDMETHODCALLTYPE CRecordFileWriter::SetOutputFileName(const WCHAR* pszFileName) {
  if (!m_pWMWriter) return E_POINTER;
  return m_pWMWriter->SetOutputFilename(pszFileName);
}

HRESULT STDMETHODCALLTYPE CRecordFileWriter::SetAttribute(int nIndex, const WCHAR* pszValue) {
  if (!m_pWMWriter) return E_POINTER;
  if (!pszValue) return E_POINTER;
  // The unsigned cast covers both ends with one comparison: -1 becomes 4294967295 and fails just
  // as an index equal to kAttributeCount does.
  if (static_cast<unsigned>(nIndex) >= static_cast<unsigned>(kAttributeCount)) return E_INVALIDARG;
  DWORD cch = BoundedLength(pszValue);
  // Overlong text is refused, not cut, and this happens before the header is touched.
  if (cch > kMaxAttributeChars) return E_INVALIDARG;

  IWMHeaderInfo* pHeaderInfo = nullptr;
  HRESULT hr = m_pWMWriter->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&pHeaderInfo));
  if (FAILED(hr)) return hr;
  if (!pHeaderInfo) return E_NOINTERFACE;
  hr = pHeaderInfo->SetAttribute(0, kAttributeNames[nIndex], WMT_TYPE_STRING, reinterpret_cast<const BYTE*>(pszValue),
                                 WORD((cch + 1) * sizeof(WCHAR)));
  pHeaderInfo->Release();
  return hr;
}

// Needs a profile and an output name already in place; samples are accepted only after this
// succeeds.
HRESULT STDMETHODCALLTYPE CRecordFileWriter::BeginWriting() {
  if (!m_pWMWriter) return E_POINTER;
  return m_pWMWriter->BeginWriting();
}

// Completes the file. The lock is held only inside WriteRecord, so the caller must let the last
// sample call return before calling this.
HRESULT STDMETHODCALLTYPE CRecordFileWriter::EndWriting() {
  if (!m_pWMWriter) return E_POINTER;
  return m_pWMWriter->EndWriting();
}

// Shared tail of the record writers. The caller has already checked m_pWMWriter and that dwLength,
// header included, does not wrap; fill is called at most once and must write exactly dwLength
// bytes.
template <class Fill>
HRESULT CRecordFileWriter::WriteRecord(ULONGLONG qwSampleTime, DWORD dwLength, Fill fill) {
  // Held from allocation to submission, so concurrent callers hand over their samples one at a
  // time; each return path releases it.
  WBASELIB::WAutoLock lock(&m_Lock);
  INSSBuffer* pBuffer = nullptr;
  HRESULT hr = m_pWMWriter->AllocateSample(dwLength, &pBuffer);
  if (FAILED(hr)) return hr;
  if (!pBuffer) return E_OUTOFMEMORY;
  BYTE* pBytes = nullptr;
  hr = pBuffer->GetBuffer(&pBytes);
  if (FAILED(hr) || !pBytes) {
    // Nothing to fill: writing through it would corrupt memory.
    pBuffer->Release();
    return FAILED(hr) ? hr : E_POINTER;
  }
  fill(pBytes);
  // Marks how many bytes of the buffer are valid, as its capacity is a separate figure.
  pBuffer->SetLength(dwLength);
  // Goes to input 0, the single stream's input. Sample time counts 100-ns units, so one second is
  // 10,000,000.
  hr = m_pWMWriter->WriteSample(0, qwSampleTime, 0, pBuffer);
  pBuffer->Release();
  return hr;
}

// Lays out the type at byte 0, the value low byte first at 1 to 4, the flag at 5, then the
// payload, just as DecodeRecord reads them. pData must be non-null even when dwLength is 0.
HRESULT CRecordFileWriter::WriteValueFlagRecord(BYTE type, ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag,
                                                const BYTE* pData, DWORD dwLength) {
  if (!pData) return E_POINTER;
  if (!m_pWMWriter) return E_POINTER;
  // The record length is a 32-bit count: a longer record would wrap it.
  if (dwLength > 0xFFFFFFFFu - kRecordValueFlagHeaderSize) return E_INVALIDARG;
  return WriteRecord(qwSampleTime, dwLength + kRecordValueFlagHeaderSize, [&](BYTE* p) {
    p[0] = type;
    PutDword(p + 1, dwValue);
    p[5] = bFlag;
    if (dwLength) std::memcpy(p + kRecordValueFlagHeaderSize, pData, dwLength);
  });
}

// The short form: the type, then the payload, with no length field because the sample's own length
// gives it. The null and wrap rules are those of WriteValueFlagRecord.
HRESULT CRecordFileWriter::WriteDataRecord(BYTE type, ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength) {
  if (!pData) return E_POINTER;
  if (!m_pWMWriter) return E_POINTER;
  if (dwLength > 0xFFFFFFFFu - kRecordDataHeaderSize) return E_INVALIDARG;
  return WriteRecord(qwSampleTime, dwLength + kRecordDataHeaderSize, [&](BYTE* p) {
    p[0] = type;
    if (dwLength) std::memcpy(p + kRecordDataHeaderSize, pData, dwLength);
  });
}

// Types 1 and 2 share one layout; the first byte alone tells them apart on reading.
HRESULT STDMETHODCALLTYPE CRecordFileWriter::WriteSampleType1(ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag,
                                                              const BYTE* pData, DWORD dwLength) {
  return WriteValueFlagRecord(kRecordType1, qwSampleTime, dwValue, bFlag, pData, dwLength);
}

HRESULT STDMETHODCALLTYPE CRecordFileWriter::WriteSampleType2(ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag,
                                                              const BYTE* pData, DWORD dwLength) {
  return WriteValueFlagRecord(kRecordType2, qwSampleTime, dwValue, bFlag, pData, dwLength);
}

// Types 3, 5 and 6 likewise differ only in their type byte.
HRESULT STDMETHODCALLTYPE CRecordFileWriter::WriteSampleType3(ULONGLONG qwSampleTime, const BYTE* pData,
                                                              DWORD dwLength) {
  return WriteDataRecord(kRecordType3, qwSampleTime, pData, dwLength);
}

HRESULT STDMETHODCALLTYPE CRecordFileWriter::WriteSampleType5(ULONGLONG qwSampleTime, const BYTE* pData,
                                                              DWORD dwLength) {
  return WriteDataRecord(kRecordType5, qwSampleTime, pData, dwLength);
}

HRESULT STDMETHODCALLTYPE CRecordFileWriter::WriteSampleType6(ULONGLONG qwSampleTime, const BYTE* pData,
                                                              DWORD dwLength) {
  return WriteDataRecord(kRecordType6, qwSampleTime, pData, dwLength);
}

// Holds three values at bytes 1, 5 and 9, then UTF-16 text with its terminator, which DecodeRecord
// requires. Empty text is valid and takes two bytes.
HRESULT STDMETHODCALLTYPE CRecordFileWriter::WriteSampleType4(ULONGLONG qwSampleTime, DWORD dwValue1, DWORD dwValue2,
                                                              DWORD dwValue3, const WCHAR* pszText) {
  if (!pszText) return E_POINTER;
  if (!m_pWMWriter) return E_POINTER;
  size_t cch = std::char_traits<char16_t>::length(pszText);
  // Solved for cch from header + 2 * cch + 2 <= 0xFFFFFFFF, so neither cbText nor the record
  // length below can wrap.
  if (cch > (0xFFFFFFFFu - (kRecordTextHeaderSize + 2)) / 2) return E_INVALIDARG;
  // Bytes including the terminator: two characters give (2 + 1) * 2 = 6.
  const DWORD cbText = DWORD((cch + 1) * sizeof(WCHAR));
  return WriteRecord(qwSampleTime, kRecordTextHeaderSize + cbText, [&](BYTE* p) {
    p[0] = kRecordType4;
    PutDword(p + 1, dwValue1);
    PutDword(p + 5, dwValue2);
    PutDword(p + 9, dwValue3);
    std::memcpy(p + kRecordTextHeaderSize, pszText, cbText);
  });
}

}  // namespace wrecordfile
