// Profiles and stream configurations of the Windows Media writer, and the
// media type checks and copies they share with it.
#include <new>

#include "WmObjects.h"

namespace winlayer::wmf {

// Works on a local string and moves it to *out at the end, so a rejected name leaves the caller's
// old value in place. p must not be null; callers test that first. An empty string passes, and
// SetProperty refuses it separately.
bool ToName(const WCHAR* p, std::u16string* out) {
  std::u16string s;
  while (*p) {
    // The test runs before the push, so 32766 characters pass and one more fails. With the
    // terminator that is 32767 characters, or 65534 bytes, which still fits a 16-bit byte length.
    if (s.size() >= kMaxNameChars) return false;
    s.push_back(*p++);
  }
  *out = std::move(s);
  return true;
}

// Checks a media type against the stream kind it is written as.
HRESULT CheckMediaType(const WM_MEDIA_TYPE* p) {
  if (p->cbFormat > 0 && !p->pbFormat) return E_POINTER;
  if (p->cbFormat > kMaxFormatBytes) return E_INVALIDARG;
  if (p->majortype == WMMEDIATYPE_Audio) {
    // The size test has to precede the read of the extra-size field below, which would otherwise
    // run past a short block.
    if (!(p->formattype == WMFORMAT_WaveFormatEx) || p->cbFormat < asf::kWaveFormatSize)
      return NS_E_INVALID_INPUT_FORMAT;
    uint32_t extra = asf::GetU16(p->pbFormat + asf::kWaveFormatExtraSizeAt);
    // The fixed part plus the extra bytes it announces must lie inside the block; trailing bytes
    // beyond that are accepted. The extra size is at most 65535 and is widened to 32 bits, so the
    // sum cannot wrap.
    if (asf::kWaveFormatSize + extra > p->cbFormat) return NS_E_INVALID_INPUT_FORMAT;
  } else if (p->majortype == WMMEDIATYPE_Video) {
    // The header size is tested before the subtraction, so the subtraction sees a block that holds
    // at least a full header. What follows kVideoInfoBitmapAt may take up to 65535 bytes, the most
    // a 16-bit length can state.
    if (!(p->formattype == WMFORMAT_VideoInfo) || p->cbFormat < sizeof(WMVIDEOINFOHEADER) ||
        p->cbFormat - asf::kVideoInfoBitmapAt > 0xFFFF)
      return NS_E_INVALID_INPUT_FORMAT;
  }
  return S_OK;
}

// Makes a deep copy, so the caller may free its format block afterwards. pUnk is not carried over.
// The copy can throw bad_alloc, which SetMediaType turns into E_OUTOFMEMORY.
asf::MediaType ToMediaType(const WM_MEDIA_TYPE* p) {
  asf::MediaType mt;
  mt.majortype = p->majortype;
  mt.subtype = p->subtype;
  mt.bFixedSizeSamples = p->bFixedSizeSamples != 0;
  mt.bTemporalCompression = p->bTemporalCompression != 0;
  mt.lSampleSize = p->lSampleSize;
  mt.formattype = p->formattype;
  if (p->cbFormat) mt.format.assign(p->pbFormat, p->pbFormat + p->cbFormat);
  return mt;
}

// Structure and format block go into one caller buffer. With an 18-byte format the size is
// sizeof(WM_MEDIA_TYPE) + 18: a null pType returns just that number, and a smaller buffer gets the
// number along with the error.
HRESULT FromMediaType(const asf::MediaType& mt, WM_MEDIA_TYPE* pType, DWORD* pcbType) {
  if (!pcbType) return E_POINTER;
  DWORD need = DWORD(sizeof(WM_MEDIA_TYPE) + mt.format.size());
  if (!pType) {
    *pcbType = need;
    return S_OK;
  }
  if (*pcbType < need) {
    *pcbType = need;
    return NS_E_SDK_BUFFERTOOSMALL;
  }
  pType->majortype = mt.majortype;
  pType->subtype = mt.subtype;
  pType->bFixedSizeSamples = mt.bFixedSizeSamples;
  pType->bTemporalCompression = mt.bTemporalCompression;
  pType->lSampleSize = mt.lSampleSize;
  pType->formattype = mt.formattype;
  pType->pUnk = nullptr;
  pType->cbFormat = ULONG(mt.format.size());
  // The format starts right behind the structure, so pbFormat points into the caller's own buffer.
  // It must not be freed by itself, and a bytewise copy of the buffer would still point at the old
  // one.
  pType->pbFormat = mt.format.empty() ? nullptr : reinterpret_cast<BYTE*>(pType + 1);
  if (!mt.format.empty()) std::memcpy(pType->pbFormat, mt.format.data(), mt.format.size());
  *pcbType = need;
  return S_OK;
}

namespace {

constexpr GUID kGuidNull{};

// Holds its own copy of a stream's data. Setters change that copy alone; a profile sees the result
// after AddStream or ReconfigStream.
class CStreamConfig final : public ComObject<CStreamConfig, IWMStreamConfig2, IWMMediaProps, IWMPropertyVault> {
 public:
  // The first two ids share index 0 because IWMStreamConfig2 extends IWMStreamConfig, so one
  // pointer serves both.
  static constexpr ComInterface kInterfaces[] = {
      {IID_IWMStreamConfig, 0},
      {IID_IWMStreamConfig2, 0, "IWMStreamConfig::QueryInterface(IWMStreamConfig2)"},
      {IID_IWMMediaProps, 1, "IWMStreamConfig::QueryInterface(IWMMediaProps)"},
      {IID_IWMPropertyVault, 2, "IWMStreamConfig::QueryInterface(IWMPropertyVault)"},
  };

  explicit CStreamConfig(StreamData d) : m_data(std::move(d)) {}
  const StreamData& Data() const { return m_data; }

  // IWMStreamConfig
  HRESULT STDMETHODCALLTYPE GetStreamType(GUID* p) override {
    if (!p) return E_POINTER;
    *p = m_data.streamType;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamNumber(WORD* p) override {
    if (!p) return E_POINTER;
    *p = m_data.number;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetStreamNumber(WORD n) override {
    // A config from CreateNewStream starts with number 0, which cannot be set here and which
    // AddStream refuses, so a number has to be chosen before adding.
    if (n < 1 || n > 63) return E_INVALIDARG;
    m_data.number = n;
    return S_OK;
  }
  // The length travels in a WORD. ToName's limit keeps the count with terminator at 32767 or less,
  // so it fits.
  HRESULT STDMETHODCALLTYPE GetStreamName(WCHAR* p, WORD* pcch) override { return CopyOut(m_data.name, p, pcch); }
  HRESULT STDMETHODCALLTYPE SetStreamName(const WCHAR* p) override {
    if (!p) return E_POINTER;
    return ToName(p, &m_data.name) ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* p, WORD* pcch) override {
    return CopyOut(m_data.connection, p, pcch);
  }
  HRESULT STDMETHODCALLTYPE SetConnectionName(const WCHAR* p) override {
    if (!p) return E_POINTER;
    return ToName(p, &m_data.connection) ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE GetBitrate(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = m_data.bitrate;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBitrate(DWORD n) override {
    m_data.bitrate = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferWindow(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = m_data.bufferWindow;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBufferWindow(DWORD n) override {
    m_data.bufferWindow = n;
    return S_OK;
  }
  // IWMStreamConfig2
  HRESULT STDMETHODCALLTYPE GetTransportType(WMT_TRANSPORT_TYPE* p) override {
    if (!p) return E_POINTER;
    *p = m_data.transport;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetTransportType(WMT_TRANSPORT_TYPE t) override {
    if (t != WMT_Transport_Type_Unreliable && t != WMT_Transport_Type_Reliable) return E_INVALIDARG;
    m_data.transport = t;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddDataUnitExtension(GUID, WORD, BYTE*, DWORD) override { return E_NOTIMPL; }
  // No data unit extension is ever stored, so the count is zero, lookups by index fail and
  // removing them all has nothing to do.
  HRESULT STDMETHODCALLTYPE GetDataUnitExtensionCount(WORD* p) override {
    if (!p) return E_POINTER;
    *p = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataUnitExtension(WORD, GUID*, WORD*, BYTE*, DWORD*) override {
    return NS_E_INVALID_INDEX;
  }
  HRESULT STDMETHODCALLTYPE RemoveAllDataUnitExtensions() override { return S_OK; }

  // IWMMediaProps
  HRESULT STDMETHODCALLTYPE GetType(GUID* p) override {
    if (!p) return E_POINTER;
    *p = m_data.streamType;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcb) override {
    if (!m_data.hasMediaType) return NS_E_INVALID_REQUEST;
    return FromMediaType(m_data.mediaType, pType, pcb);
  }
  HRESULT STDMETHODCALLTYPE SetMediaType(WM_MEDIA_TYPE* p) override {
    if (!p) return E_POINTER;
    // The stream type is fixed when the config is created; a media type may vary the subtype and
    // format but not the major type.
    if (!(p->majortype == m_data.streamType)) return E_INVALIDARG;
    HRESULT hr = CheckMediaType(p);
    if (FAILED(hr)) return hr;
    try {
      // The new value is built completely before it replaces the old one, so running out of memory
      // while building it keeps the previous media type.
      m_data.mediaType = ToMediaType(p);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    m_data.hasMediaType = true;
    return S_OK;
  }

  // IWMPropertyVault
  HRESULT STDMETHODCALLTYPE GetPropertyCount(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = DWORD(m_data.vault.size());
    return S_OK;
  }
  // The type is written before the copy, so a size query or a too-small buffer still reports it.
  // For a 4-byte value, a null pValue returns size 4, and a capacity of 3 returns the error with
  // size 4.
  HRESULT STDMETHODCALLTYPE GetPropertyByName(const WCHAR* name, WMT_ATTR_DATATYPE* pType, BYTE* pValue,
                                              DWORD* pdwSize) override {
    if (!name || !pType || !pdwSize) return E_POINTER;
    for (const auto& v : m_data.vault) {
      if (v.name != name) continue;
      *pType = v.type;
      return CopyOut(v.value, pValue, pdwSize);
    }
    return E_INVALIDARG;
  }
  // Adds a property or overwrites the one with exactly the same name, case included. Overwriting
  // keeps its position, so indexes stay valid. Size 0 stores an empty value and does not remove
  // the property.
  HRESULT STDMETHODCALLTYPE SetProperty(const WCHAR* name, WMT_ATTR_DATATYPE type, BYTE* pValue, DWORD size) override {
    if (!name || (size && !pValue)) return E_POINTER;
    std::u16string n;
    if (!ToName(name, &n) || n.empty()) return E_INVALIDARG;
    for (auto& v : m_data.vault) {
      if (v.name == n) {
        v.type = type;
        v.value.assign(pValue, pValue + size);
        return S_OK;
      }
    }
    m_data.vault.push_back({std::move(n), type, std::vector<BYTE>(pValue, pValue + size)});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPropertyByIndex(DWORD index, WCHAR* pszName, DWORD* pdwNameLen,
                                               WMT_ATTR_DATATYPE* pType, BYTE* pValue, DWORD* pdwSize) override {
    if (!pdwNameLen || !pType || !pdwSize) return E_POINTER;
    if (index >= m_data.vault.size()) return E_INVALIDARG;
    const auto& v = m_data.vault[index];
    // The name goes first, and if its buffer is too small the type and value size are not written.
    // With both buffers null, a two-character name and a 4-byte value report 3 and 4.
    HRESULT hr = CopyOut(v.name, pszName, pdwNameLen);
    if (FAILED(hr)) return hr;
    *pType = v.type;
    return CopyOut(v.value, pValue, pdwSize);
  }
  HRESULT STDMETHODCALLTYPE CopyPropertiesFrom(IWMPropertyVault* other) override {
    // The cast reaches the other object's stored vault directly, and a null argument ends in
    // E_INVALIDARG. The whole vault is replaced, not merged; copying from itself changes nothing.
    auto* o = dynamic_cast<CStreamConfig*>(other);
    if (!o) return E_INVALIDARG;
    m_data.vault = o->m_data.vault;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clear() override {
    m_data.vault.clear();
    return S_OK;
  }

 private:
  StreamData m_data;
};

// Stores streams by value in the order they were added. Configs handed out or taken in are copies,
// so neither side's later edits reach the other.
class CProfile final : public ComObject<CProfile, IWMProfile, IWMPacketSize> {
 public:
  static constexpr ComInterface kInterfaces[] = {
      {IID_IWMProfile, 0},
      {IID_IWMPacketSize, 1, "IWMProfile::QueryInterface(IWMPacketSize)"},
  };

  explicit CProfile(WMT_VERSION v) { m_data.version = v; }
  const ProfileData& Data() const { return m_data; }

  HRESULT STDMETHODCALLTYPE GetVersion(WMT_VERSION* p) override {
    if (!p) return E_POINTER;
    *p = m_data.version;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetName(WCHAR* p, DWORD* pcch) override { return CopyOut(m_data.name, p, pcch); }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR* p) override {
    if (!p) return E_POINTER;
    m_data.name = p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDescription(WCHAR* p, DWORD* pcch) override {
    return CopyOut(m_data.description, p, pcch);
  }
  HRESULT STDMETHODCALLTYPE SetDescription(const WCHAR* p) override {
    if (!p) return E_POINTER;
    m_data.description = p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = DWORD(m_data.streams.size());
    return S_OK;
  }
  // Indexes follow the current order, so removing a stream shifts the later ones down. To change a
  // stream, edit the returned copy and pass it to ReconfigStream.
  HRESULT STDMETHODCALLTYPE GetStream(DWORD index, IWMStreamConfig** pp) override {
    if (!pp) return E_POINTER;
    if (index >= m_data.streams.size()) return E_INVALIDARG;
    return NewConfig(m_data.streams[index], pp);
  }
  HRESULT STDMETHODCALLTYPE GetStreamByNumber(WORD number, IWMStreamConfig** pp) override {
    if (!pp) return E_POINTER;
    for (const auto& s : m_data.streams)
      if (s.number == number) return NewConfig(s, pp);
    return NS_E_INVALID_STREAM;
  }
  HRESULT STDMETHODCALLTYPE RemoveStream(IWMStreamConfig* p) override {
    auto* c = dynamic_cast<CStreamConfig*>(p);
    // Casting null gives null, so this test separates a missing argument from an object of another
    // class.
    if (!p) return E_POINTER;
    if (!c) return E_INVALIDARG;
    // Matches by number, not by object: a separate config with the same number removes the stream
    // too.
    return RemoveStreamByNumber(c->Data().number);
  }
  HRESULT STDMETHODCALLTYPE RemoveStreamByNumber(WORD number) override {
    auto it = std::find_if(m_data.streams.begin(), m_data.streams.end(),
                           [&](const StreamData& s) { return s.number == number; });
    if (it == m_data.streams.end()) return NS_E_INVALID_STREAM;
    m_data.streams.erase(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddStream(IWMStreamConfig* p) override {
    if (winlayer::FaultHit("IWMProfile::AddStream")) return E_FAIL;
    if (!p) return E_POINTER;
    auto* c = dynamic_cast<CStreamConfig*>(p);
    if (!c) return E_INVALIDARG;
    const StreamData& d = c->Data();
    // The number and media type must be set first. Together with the duplicate test below, this
    // keeps stream numbers in a profile nonzero and unique, which the lookups by number rely on.
    if (d.number == 0 || !d.hasMediaType) return NS_E_INVALID_STREAM;
    for (const auto& s : m_data.streams)
      if (s.number == d.number) return NS_E_INVALID_STREAM;
    m_data.streams.push_back(d);
    return S_OK;
  }
  // The number selects the stream to replace, so this call cannot renumber one; that takes a
  // removal and a new AddStream. The stream keeps its position.
  HRESULT STDMETHODCALLTYPE ReconfigStream(IWMStreamConfig* p) override {
    if (!p) return E_POINTER;
    auto* c = dynamic_cast<CStreamConfig*>(p);
    if (!c) return E_INVALIDARG;
    for (auto& s : m_data.streams) {
      if (s.number == c->Data().number) {
        if (!c->Data().hasMediaType) return NS_E_INVALID_STREAM;
        s = c->Data();
        return S_OK;
      }
    }
    return NS_E_INVALID_STREAM;
  }
  // The new config is not part of the profile yet. Set its number and media type, then pass it to
  // AddStream.
  HRESULT STDMETHODCALLTYPE CreateNewStream(REFGUID type, IWMStreamConfig** pp) override {
    if (winlayer::FaultHit("IWMProfile::CreateNewStream")) return E_FAIL;
    if (!pp) return E_POINTER;
    if (type == kGuidNull) return E_INVALIDARG;
    StreamData d;
    d.streamType = type;
    return NewConfig(d, pp);
  }

  // IWMPacketSize
  HRESULT STDMETHODCALLTYPE GetMaxPacketSize(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = m_data.packetSize;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMaxPacketSize(DWORD n) override {
    // Both bounds are allowed. A refused value leaves the current size, which is
    // kDefaultPacketSize until a call succeeds.
    if (n < asf::kMinPacketSize || n > asf::kMaxPacketSize) return E_INVALIDARG;
    m_data.packetSize = n;
    return S_OK;
  }

 private:
  // The caller owns the one reference the object is born with, so no AddRef is needed. *pp is
  // written on success only.
  static HRESULT NewConfig(const StreamData& d, IWMStreamConfig** pp) {
    auto* c = new (std::nothrow) CStreamConfig(d);
    if (!c) return E_OUTOFMEMORY;
    *pp = static_cast<IWMStreamConfig2*>(c);
    return S_OK;
  }
  ProfileData m_data;
};

class CProfileManager final : public ComObject<CProfileManager, IWMProfileManager> {
 public:
  static constexpr ComInterface kInterfaces[] = {{IID_IWMProfileManager, 0}};

  // The profile keeps no link to the manager, so the manager may be released first.
  HRESULT STDMETHODCALLTYPE CreateEmptyProfile(WMT_VERSION v, IWMProfile** pp) override {
    if (winlayer::FaultHit("IWMProfileManager::CreateEmptyProfile")) return E_FAIL;
    if (!pp) return E_POINTER;
    if (v != WMT_VER_4_0 && v != WMT_VER_7_0 && v != WMT_VER_8_0 && v != WMT_VER_9_0) return E_INVALIDARG;
    auto* p = new (std::nothrow) CProfile(v);
    if (!p) return E_OUTOFMEMORY;
    *pp = p;
    return S_OK;
  }
};

}  // namespace

// Returns a pointer into the live profile, not a copy. It takes no reference, so the caller must
// keep the profile alive while using it, and later changes to the profile show through. A null
// profile gives null.
const ProfileData* ProfileDataOf(IWMProfile* profile) {
  auto* p = dynamic_cast<CProfile*>(profile);
  return p ? &p->Data() : nullptr;
}

}  // namespace winlayer::wmf

// The result is cleared before anything can fail, so after an error the caller holds null. On
// success the caller owns the single reference.
WINLAYER_API HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager) {
  if (!ppProfileManager) return E_POINTER;
  *ppProfileManager = nullptr;
  if (winlayer::FaultHit("WMCreateProfileManager")) return E_FAIL;
  auto* m = new (std::nothrow) winlayer::wmf::CProfileManager;
  if (!m) return E_OUTOFMEMORY;
  *ppProfileManager = m;
  return S_OK;
}
