// The record file writer's interface, the format block it takes and the
// layouts of the typed records it writes as samples of its one ASF stream.
#pragma once

#include "WRecordFile/ModuleIds.h"
#include "winlayer/wintypes.h"

namespace wrecordfile {

struct IRecordFileWriter : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetOutputFileName(const WCHAR* pszFileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStreamFormat(const BYTE* pFormat) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAttribute(int nIndex, const WCHAR* pszValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginWriting() = 0;
  virtual HRESULT STDMETHODCALLTYPE EndWriting() = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSampleType1(ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag,
                                                     const BYTE* pData, DWORD dwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSampleType2(ULONGLONG qwSampleTime, DWORD dwValue, BYTE bFlag,
                                                     const BYTE* pData, DWORD dwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSampleType3(ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSampleType4(ULONGLONG qwSampleTime, DWORD dwValue1, DWORD dwValue2,
                                                     DWORD dwValue3, const WCHAR* pszText) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSampleType5(ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteSampleType6(ULONGLONG qwSampleTime, const BYTE* pData, DWORD dwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStreamType(const GUID* pStreamType, const GUID* pStreamSubtype) = 0;
};

// The record stream's own type identifiers, used unless SetStreamType chooses others.
// {3111F6AE-8F0B-4BAD-B691-03C717BA9AAF}
inline constexpr GUID GUID_RecordStreamType = {0x3111F6AE, 0x8F0B, 0x4BAD,
                                               {0xB6, 0x91, 0x03, 0xC7, 0x17, 0xBA, 0x9A, 0xAF}};
// {4E2DDA8A-A16D-4555-B363-9495BD56DF5D}
inline constexpr GUID GUID_RecordStreamSubtype = {0x4E2DDA8A, 0xA16D, 0x4555,
                                                  {0xB3, 0x63, 0x94, 0x95, 0xBD, 0x56, 0xDF, 0x5D}};

inline constexpr const char16_t* kRecordStreamName = u"WRecordStream";

// Format block: length word (the whole block, this word included), 8 bytes the
// writer carries unread, then the room name in UTF-16LE ending in a 0 character.
inline constexpr DWORD kFormatBlockRoomNameOffset = 12;

// Records: byte 0 is the type; multi-byte values are little-endian, unaligned.
enum RecordType : BYTE {
  kRecordType1 = 1,  // type, value (4), flag (1), data
  kRecordType2 = 2,  // as type 1
  kRecordType3 = 3,  // type, data
  kRecordType4 = 4,  // type, three values (4 each), text with terminator (UTF-16LE)
  kRecordType5 = 5,  // as type 3
  kRecordType6 = 6,  // as type 3
};
inline constexpr DWORD kRecordValueFlagHeaderSize = 6;  // types 1 and 2
inline constexpr DWORD kRecordDataHeaderSize = 1;       // types 3, 5 and 6
inline constexpr DWORD kRecordTextHeaderSize = 13;      // type 4, before the text

// Attribute indexes of SetAttribute and the header attribute each one names.
inline constexpr int kAttributeCount = 9;
inline constexpr const char16_t* kAttributeNames[kAttributeCount] = {
    u"Title",       u"Copyright", u"CopyrightURL", u"Description",     u"Author",
    u"WM/Provider", u"WM/Publisher", u"WM/ProtectionType", u"WM/Year"};

// Longest attribute value or room name: its byte length with the terminator
// has to fit the 16-bit length of the header attribute.
inline constexpr DWORD kMaxAttributeChars = 32766;

}  // namespace wrecordfile
