// Windows Media Format writer objects: the writer, profile manager, profile,
// stream configuration, media properties, property vault, packet size,
// header information and sample buffers, over the layer's own ASF writer.
#pragma once

#include "winlayer/wintypes.h"

// ---------------------------------------------------------------------------
// Results
#define NS_E_INVALID_INDEX ((HRESULT)0xC00D0011)
// The top bit is set in these codes, so they are negative as HRESULT and FAILED() catches them
// without naming them.
#define NS_E_FILE_WRITE ((HRESULT)0xC00D0018)
#define NS_E_INVALID_NAME ((HRESULT)0xC00D001C)
#define NS_E_FILE_OPEN_FAILED ((HRESULT)0xC00D001D)
#define NS_E_INVALID_REQUEST ((HRESULT)0xC00D002B)
#define NS_E_INVALID_DATA ((HRESULT)0xC00D002F)
#define NS_E_INVALID_STREAM ((HRESULT)0xC00D003C)
#define NS_E_INVALID_INPUT_FORMAT ((HRESULT)0xC00D0BB8)
#define NS_E_SDK_BUFFERTOOSMALL ((HRESULT)0xC00D0BD4)
#define NS_E_INVALID_INPUT_STREAM ((HRESULT)0xC00D1BA0)

// ---------------------------------------------------------------------------
// Enumerations
enum WMT_VERSION : DWORD {
  // The major version sits in the high word: HIWORD(WMT_VER_9_0) is 9. The values therefore
  // compare in release order.
  WMT_VER_4_0 = 0x00040000,
  WMT_VER_7_0 = 0x00070000,
  WMT_VER_8_0 = 0x00080000,
  WMT_VER_9_0 = 0x00090000,
};

// Tells how to read the untyped BYTE pointer and size that go with it in the property vault and
// header calls. The fixed DWORD base keeps the tag at 32 bits when it is written through a
// pointer.
enum WMT_ATTR_DATATYPE : DWORD {
  WMT_TYPE_DWORD = 0,
  WMT_TYPE_STRING = 1,
  WMT_TYPE_BINARY = 2,
  WMT_TYPE_BOOL = 3,
  WMT_TYPE_QWORD = 4,
  WMT_TYPE_WORD = 5,
  WMT_TYPE_GUID = 6,
};

enum WMT_TRANSPORT_TYPE : DWORD {
  WMT_Transport_Type_Unreliable = 0,
  WMT_Transport_Type_Reliable = 1,
};

// ---------------------------------------------------------------------------
// Media types
struct WM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  // Names the structure behind pbFormat: WMFORMAT_VideoInfo goes with WMVIDEOINFOHEADER,
  // WMFORMAT_WaveFormatEx with WAVEFORMATEX. Check this and cbFormat before casting the block.
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  // Points to cbFormat bytes outside the structure proper. Assigning one WM_MEDIA_TYPE to another
  // copies the pointer and not the block, so the block must outlive both.
  BYTE* pbFormat;
};
// Checked on 32-bit targets alone: 3 * 16 bytes of GUIDs plus six 4-byte fields is 72. With 8-byte
// pointers the structure is larger, so its size must come from sizeof and not from a constant.
static_assert(sizeof(void*) != 4 || sizeof(WM_MEDIA_TYPE) == 72);

struct WMVIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  // In units of 100 ns: 25 frames a second is 10,000,000 / 25 = 400,000.
  LONGLONG AvgTimePerFrame;
  // Last on purpose: palette entries or codec data may follow it in the format block, so cbFormat
  // can exceed the 88 bytes of this structure.
  BITMAPINFOHEADER bmiHeader;
};
// 16 + 16 + 4 + 4 + 8 + 40. The 64-bit field falls at offset 40, a multiple of 8, so the layout is
// the same whether the target aligns such fields to 4 or to 8.
static_assert(sizeof(WMVIDEOINFOHEADER) == 88);

// Data1 is MAKEFOURCC('v','i','d','s') and the remainder is the common tail used for FOURCC-based
// subtypes; the audio type is built likewise from "auds".
inline constexpr GUID WMMEDIATYPE_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID WMMEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID WMMEDIATYPE_Script = {0x73636D64, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID WMMEDIATYPE_Image = {0x34A50FD8, 0x8AA5, 0x4386, {0x81, 0xFE, 0xA0, 0xEF, 0xE0, 0x48, 0x8E, 0x31}};
inline constexpr GUID WMMEDIATYPE_FileTransfer = {0xD9E47579, 0x930E, 0x4427, {0xAD, 0xFC, 0xAD, 0x80, 0xF2, 0x90, 0xE4, 0x70}};
inline constexpr GUID WMMEDIATYPE_Text = {0x9BBA1EA7, 0x5AB2, 0x4829, {0xBA, 0x57, 0x09, 0x40, 0x20, 0x9B, 0xCF, 0x3E}};
inline constexpr GUID WMFORMAT_VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID WMFORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID WMFORMAT_Script = {0x5C8510F2, 0xDEBE, 0x4CA7, {0xBB, 0xA5, 0xF0, 0x7A, 0x10, 0x4F, 0x8D, 0xFF}};
// Subtypes built from a FOURCC or a wave format tag: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
inline constexpr GUID WMMEDIASUBTYPE_Base = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The base with Data1 set to WAVE_FORMAT_PCM (1). A subtype for another format tag or FOURCC is
// made the same way: copy the base and replace Data1.
inline constexpr GUID WMMEDIASUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// ---------------------------------------------------------------------------
// Interface identifiers
inline constexpr GUID IID_IWMMediaProps = {0x96406BCE, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMInputMediaProps = {0x96406BD5, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMWriter = {0x96406BD4, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMProfileManager = {0xD16679F2, 0x6CA0, 0x472D, {0x8D, 0x31, 0x2F, 0x5D, 0x55, 0xAE, 0xE1, 0x55}};
inline constexpr GUID IID_IWMProfile = {0x96406BDB, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMStreamConfig = {0x96406BDC, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMStreamConfig2 = {0x7688D8CB, 0xFC0D, 0x43BD, {0x94, 0x59, 0x5A, 0x8D, 0xEC, 0x20, 0x0C, 0xFA}};
inline constexpr GUID IID_IWMHeaderInfo = {0x96406BDA, 0x2B2B, 0x11D3, {0xB3, 0x6B, 0x00, 0xC0, 0x4F, 0x61, 0x08, 0xFF}};
inline constexpr GUID IID_IWMPropertyVault = {0x72995A79, 0x5090, 0x42A4, {0x9C, 0x8C, 0xD9, 0xD0, 0xB6, 0xD3, 0x4B, 0xE5}};
inline constexpr GUID IID_IWMPacketSize = {0xCDFB97AB, 0x188F, 0x40B3, {0xB6, 0x43, 0x5B, 0x79, 0x03, 0x97, 0x5C, 0x59}};
inline constexpr GUID IID_INSSBuffer = {0xE1CD3524, 0x03D7, 0x11D2, {0x9E, 0xED, 0x00, 0x60, 0x97, 0xD2, 0xD7, 0xCF}};

// ---------------------------------------------------------------------------
// Interfaces
struct INSSBuffer : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetLength(DWORD* pdwLength) = 0;
  // Sets how many bytes are in use, which is separate from the capacity reported by GetMaxLength
  // and must not exceed it.
  virtual HRESULT STDMETHODCALLTYPE SetLength(DWORD dwLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* pdwLength) = 0;
  // Hands out the address of the buffer's own memory. The caller must not free it, nor use it
  // after giving up its reference to the buffer.
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppdwBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** ppdwBuffer, DWORD* pdwLength) = 0;
};

struct IWMMediaProps : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetType(GUID* pguidType) = 0;
  // With a null pType, *pcbType receives the size needed (structure plus format block).
  virtual HRESULT STDMETHODCALLTYPE GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcbType) = 0;
  // In Windows Media Format, changing the type on an input's properties object does not yet change
  // the writer; the object has to be handed back through IWMWriter::SetInputProps.
  virtual HRESULT STDMETHODCALLTYPE SetMediaType(WM_MEDIA_TYPE* pType) = 0;
};

// The two name calls take the slots after those of IWMMediaProps, so a pointer to this interface
// also serves where the base is expected.
struct IWMInputMediaProps : public IWMMediaProps {
  // The count is in characters and goes both ways: capacity in, length out. The usual pattern is a
  // first call with a null name to learn the size, then a second with a buffer.
  virtual HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* pwszName, WORD* pcchName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGroupName(WCHAR* pwszName, WORD* pcchName) = 0;
};

// No media type appears here. In Windows Media Format it is reached by asking the stream object
// for IWMMediaProps through QueryInterface.
struct IWMStreamConfig : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetStreamType(GUID* pguidStreamType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamNumber(WORD* pwStreamNum) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStreamNumber(WORD wStreamNum) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamName(WCHAR* pwszStreamName, WORD* pcchStreamName) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStreamName(const WCHAR* pwszStreamName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* pwszInputName, WORD* pcchInputName) = 0;
  // This name links a stream to a writer input: the input reports it through
  // IWMInputMediaProps::GetConnectionName, which lets a caller find the input number for its
  // stream.
  virtual HRESULT STDMETHODCALLTYPE SetConnectionName(const WCHAR* pwszInputName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBitrate(DWORD* pdwBitrate) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBitrate(DWORD pdwBitrate) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferWindow(DWORD* pmsBufferWindow) = 0;
  // In milliseconds, while the bit rate is in bits per second. At 800,000 bit/s a window of 3000
  // ms stands for 800,000 * 3 / 8 = 300,000 bytes.
  virtual HRESULT STDMETHODCALLTYPE SetBufferWindow(DWORD msBufferWindow) = 0;
};

// Adds its calls after the inherited ones, so existing slots keep their positions. Obtain it with
// QueryInterface and IID_IWMStreamConfig2 rather than by casting an IWMStreamConfig pointer.
struct IWMStreamConfig2 : public IWMStreamConfig {
  virtual HRESULT STDMETHODCALLTYPE GetTransportType(WMT_TRANSPORT_TYPE* pnTransportType) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTransportType(WMT_TRANSPORT_TYPE nTransportType) = 0;
  // The two sizes differ in meaning: cbExtensionDataSize is the data carried with each sample,
  // cbExtensionSystemInfo the length of the one-time description passed here. The GUID goes by
  // value, unlike the REFGUID parameters elsewhere, and that is part of the binary interface.
  virtual HRESULT STDMETHODCALLTYPE AddDataUnitExtension(GUID guidExtensionSystemID, WORD cbExtensionDataSize,
                                                         BYTE* pbExtensionSystemInfo, DWORD cbExtensionSystemInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDataUnitExtensionCount(WORD* pcDataUnitExtensions) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDataUnitExtension(WORD wDataUnitExtensionNumber, GUID* pguidExtensionSystemID,
                                                         WORD* pcbExtensionDataSize, BYTE* pbExtensionSystemInfo,
                                                         DWORD* pcbExtensionSystemInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveAllDataUnitExtensions() = 0;
};

struct IWMPropertyVault : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPropertyCount(DWORD* pdwCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyByName(const WCHAR* pszName, WMT_ATTR_DATATYPE* pType, BYTE* pValue,
                                                      DWORD* pdwSize) = 0;
  // The size is in bytes, for strings too: "ab" with its terminator is 3 characters, so 6 bytes.
  virtual HRESULT STDMETHODCALLTYPE SetProperty(const WCHAR* pszName, WMT_ATTR_DATATYPE pType, BYTE* pValue,
                                                DWORD dwSize) = 0;
  // Mixes two units: pdwNameLen counts characters of the name, pdwSize counts bytes of the value.
  // Indexes run from 0 to GetPropertyCount minus 1.
  virtual HRESULT STDMETHODCALLTYPE GetPropertyByIndex(DWORD dwIndex, WCHAR* pszName, DWORD* pdwNameLen,
                                                       WMT_ATTR_DATATYPE* pType, BYTE* pValue, DWORD* pdwSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyPropertiesFrom(IWMPropertyVault* pIWMPropertyVault) = 0;
  virtual HRESULT STDMETHODCALLTYPE Clear() = 0;
};

struct IWMPacketSize : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetMaxPacketSize(DWORD* pdwMaxPacketSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMaxPacketSize(DWORD dwMaxPacketSize) = 0;
};

struct IWMProfile : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetVersion(WMT_VERSION* pdwVersion) = 0;
  // The count is a DWORD here but a WORD in the stream and input name calls, so a count variable
  // cannot be shared between them.
  virtual HRESULT STDMETHODCALLTYPE GetName(WCHAR* pwszName, DWORD* pcchName) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetName(const WCHAR* pwszName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(WCHAR* pwszDescription, DWORD* pcchDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(const WCHAR* pwszDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* pcStreams) = 0;
  // Takes a position starting at 0, whereas GetStreamByNumber takes the number stored in the
  // stream, which starts at 1 in ASF. Either way the caller receives a reference and must Release
  // it.
  virtual HRESULT STDMETHODCALLTYPE GetStream(DWORD dwStreamIndex, IWMStreamConfig** ppConfig) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamByNumber(WORD wStreamNum, IWMStreamConfig** ppConfig) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveStream(IWMStreamConfig* pConfig) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveStreamByNumber(WORD wStreamNum) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddStream(IWMStreamConfig* pConfig) = 0;
  // Changes made to a configuration obtained from a profile count only once it is passed back
  // here, by the rules of Windows Media Format.
  virtual HRESULT STDMETHODCALLTYPE ReconfigStream(IWMStreamConfig* pConfig) = 0;
  // Creates a configuration of the given WMMEDIATYPE_ kind without putting it in the profile. The
  // caller fills in number, names, bit rate and media type, then calls AddStream.
  virtual HRESULT STDMETHODCALLTYPE CreateNewStream(REFGUID guidStreamType, IWMStreamConfig** ppConfig) = 0;
};

// Start of the set-up chain: an empty profile from here receives its streams and is then given to
// IWMWriter::SetProfile.
struct IWMProfileManager : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateEmptyProfile(WMT_VERSION dwVersion, IWMProfile** ppProfile) = 0;
};

struct IWMHeaderInfo : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetAttributeCount(WORD wStreamNum, WORD* pcAttributes) = 0;
  // Stream number 0 stands for the file as a whole. The length is a WORD, so a value here is
  // limited to 65,535 bytes, while the property vault uses a DWORD.
  virtual HRESULT STDMETHODCALLTYPE GetAttributeByIndex(WORD wIndex, WORD* pwStreamNum, WCHAR* pwszName,
                                                        WORD* pcchNameLen, WMT_ATTR_DATATYPE* pType, BYTE* pValue,
                                                        WORD* pcbLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAttributeByName(WORD* pwStreamNum, const WCHAR* pszName,
                                                       WMT_ATTR_DATATYPE* pType, BYTE* pValue, WORD* pcbLength) = 0;
  // Attributes belong to the file header, so set them before BeginWriting.
  virtual HRESULT STDMETHODCALLTYPE SetAttribute(WORD wStreamNum, const WCHAR* pszName, WMT_ATTR_DATATYPE Type,
                                                 const BYTE* pValue, WORD cbLength) = 0;
};

// The calls have an order: set the profile, adjust the input properties, name the output,
// BeginWriting, then AllocateSample and WriteSample for each sample, and EndWriting at the end.
struct IWMWriter : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetProfileByID(REFGUID guidProfile) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProfile(IWMProfile* pProfile) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetOutputFilename(const WCHAR* pwszFilename) = 0;
  // The inputs come from the profile, so ask after SetProfile. Input numbers in the other calls
  // run from 0 to this count minus 1.
  virtual HRESULT STDMETHODCALLTYPE GetInputCount(DWORD* pcInputs) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInputProps(DWORD dwInputNum, IWMInputMediaProps** ppInput) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetInputProps(DWORD dwInputNum, IWMInputMediaProps* pInput) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInputFormatCount(DWORD dwInputNumber, DWORD* pcFormats) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInputFormat(DWORD dwInputNumber, DWORD dwFormatNumber,
                                                   IWMInputMediaProps** pProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE BeginWriting() = 0;
  // Completes the file; releasing the writer is no substitute for this call.
  virtual HRESULT STDMETHODCALLTYPE EndWriting() = 0;
  // The size given is the capacity. After filling the buffer with less, call SetLength so that the
  // unused tail is not taken as data.
  virtual HRESULT STDMETHODCALLTYPE AllocateSample(DWORD dwSampleSize, INSSBuffer** ppSample) = 0;
  // The time is in units of 100 ns, so 40 ms is 400,000. By the COM rules the caller keeps its own
  // reference to the sample and still has to Release it after the call.
  virtual HRESULT STDMETHODCALLTYPE WriteSample(DWORD dwInputNum, QWORD cnsSampleTime, DWORD dwFlags,
                                                INSSBuffer* pSample) = 0;
  virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
};

// ---------------------------------------------------------------------------
// Creation
WINLAYER_API HRESULT WMCreateWriter(IUnknown* pUnkCert, IWMWriter** ppWriter);
// On success the caller owns the reference returned and must Release it.
WINLAYER_API HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager);
