// Windows Media writer objects over the layer's ASF writer.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "AsfMuxer.h"
#include "winlayer/kernel.h"
#include "winlayer/kernel_control.h"
#include "winlayer/text.h"
#include "winlayer/wmf.h"

namespace winlayer::wmf {
namespace {

using asf::Attribute;
using asf::MediaType;

constexpr GUID kGuidNull{};
constexpr DWORD kDefaultPacketSize = 3200;
// The longest accepted name takes (32766 + 1) * 2 = 65534 bytes with its terminator, which still
// fits in a WORD.
constexpr size_t kMaxNameChars = 32766;  // byte lengths, terminator included, travel in 16 bits
// 16,777,216 bytes. CheckMediaType and CInputProps::SetMediaType both refuse a larger format block
// before ToMediaType copies it.
constexpr size_t kMaxFormatBytes = 16u << 20;

// ---------------------------------------------------------------------------
// Reference counting shared by every object here.
template <class Self>
class RefCounted {
 public:
  ULONG AddRefImpl() { return ++m_cRef; }
  // The cast to Self lets the derived destructor run without a virtual one here. The count is
  // returned from a local because the object may already be gone.
  ULONG ReleaseImpl() {
    ULONG n = --m_cRef;
    if (n == 0) delete static_cast<Self*>(this);
    return n;
  }

 protected:
  // A new object starts with one reference, which belongs to its creator. Factories therefore
  // return the pointer without calling AddRef.
  std::atomic<ULONG> m_cRef{1};
};

// One pair of overrides serves all interface bases of a class, so a reference taken through one
// interface can be released through another.
#define WMF_IUNKNOWN_BODY                                          \
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); } \
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

// The conversion to void* drops the type, so callers must first static_cast to the interface that
// was asked for. With several bases, a bare this would point at the wrong subobject.
template <class T>
HRESULT Hand(T* p, void** ppv) {
  *ppv = p;
  p->AddRef();
  return S_OK;
}

// Counts are in characters and include the terminator. For "abc", a null buffer stores 4 and
// succeeds, a count of 3 stores 4 and returns NS_E_SDK_BUFFERTOOSMALL, and a count of 4 or more
// copies the text and stores 4. The buffer is not touched on failure.
HRESULT CopyName(const std::u16string& s, WCHAR* buffer, WORD* pcch) {
  if (!pcch) return E_POINTER;
  size_t need = s.size() + 1;
  if (!buffer) {
    *pcch = WORD(std::min<size_t>(need, 0xFFFF));
    return S_OK;
  }
  if (*pcch < need) {
    *pcch = WORD(std::min<size_t>(need, 0xFFFF));
    return NS_E_SDK_BUFFERTOOSMALL;
  }
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  *pcch = WORD(need);
  return S_OK;
}

// Needs a non-null, terminated string. A name of 32766 characters passes and the next character
// makes it fail. The text is collected in a local first, so a refused name leaves *out as it was.
bool ToName(const WCHAR* p, std::u16string* out) {
  std::u16string s;
  while (*p) {
    if (s.size() >= kMaxNameChars) return false;
    s.push_back(*p++);
  }
  *out = std::move(s);
  return true;
}

// Checks a media type against the stream kind it is written as.
HRESULT CheckMediaType(const WM_MEDIA_TYPE* p) {
  // These two checks apply to all major types. Types other than audio and video get no further
  // inspection and are accepted with whatever format block they carry.
  if (p->cbFormat > 0 && !p->pbFormat) return E_POINTER;
  if (p->cbFormat > kMaxFormatBytes) return E_INVALIDARG;
  if (p->majortype == WMMEDIATYPE_Audio) {
    if (!(p->formattype == WMFORMAT_WaveFormatEx) || p->cbFormat < 18) return NS_E_INVALID_INPUT_FORMAT;
    // A WAVEFORMATEX is 18 bytes, and the 16-bit field at offset 16 counts the extra bytes after
    // it. With cbFormat 20, an extra count of 2 passes (18 + 2) and 4 is refused (22 > 20). The
    // minimum of 18 above must come first so that this read stays inside the block.
    uint32_t extra = asf::GetU16(p->pbFormat + 16);
    if (18 + extra > p->cbFormat) return NS_E_INVALID_INPUT_FORMAT;
  } else if (p->majortype == WMMEDIATYPE_Video) {
    // The bitmap header starts at offset 48 of the video header, and it and what follows must fit
    // a 16-bit length, so cbFormat may reach 48 + 65535 = 65583. Testing the minimum size first
    // keeps the unsigned subtraction from wrapping.
    if (!(p->formattype == WMFORMAT_VideoInfo) || p->cbFormat < sizeof(WMVIDEOINFOHEADER) ||
        p->cbFormat - 48 > 0xFFFF)
      return NS_E_INVALID_INPUT_FORMAT;
  }
  return S_OK;
}

// Makes a deep copy, so the result does not depend on the caller's format block. pUnk is not
// carried over. The copy can throw std::bad_alloc, which callers turn into E_OUTOFMEMORY, and p
// must already have passed the pointer and size checks.
MediaType ToMediaType(const WM_MEDIA_TYPE* p) {
  MediaType mt;
  mt.majortype = p->majortype;
  mt.subtype = p->subtype;
  mt.bFixedSizeSamples = p->bFixedSizeSamples != 0;
  mt.bTemporalCompression = p->bTemporalCompression != 0;
  mt.lSampleSize = p->lSampleSize;
  mt.formattype = p->formattype;
  if (p->cbFormat) mt.format.assign(p->pbFormat, p->pbFormat + p->cbFormat);
  return mt;
}

HRESULT FromMediaType(const MediaType& mt, WM_MEDIA_TYPE* pType, DWORD* pcbType) {
  if (!pcbType) return E_POINTER;
  // The caller supplies one block that holds the structure with the format bytes right behind it,
  // so an 18-byte format needs sizeof(WM_MEDIA_TYPE) + 18. A null pType asks for that size.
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
  // pType + 1 is the first byte after the structure. pbFormat thus points into the caller's own
  // block, stays valid only as long as that block does, and must not be freed separately.
  pType->pbFormat = mt.format.empty() ? nullptr : reinterpret_cast<BYTE*>(pType + 1);
  if (!mt.format.empty()) std::memcpy(pType->pbFormat, mt.format.data(), mt.format.size());
  *pcbType = need;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Sample buffers, recycled through a pool so that the write path allocates
// nothing per sample once the pool is warm.
class CBuffer;

// Counted by hand: the writer owns one reference and each lent buffer another. A sample that the
// application still holds after releasing the writer therefore keeps the pool alive for its
// return.
class BufferPool {
 public:
  void AddRef() { ++m_cRef; }
  void Release();
  HRESULT Allocate(DWORD size, INSSBuffer** pp);
  void Recycle(CBuffer* b);

 private:
  // Private so that the pool can end only through Release, when the count reaches zero.
  ~BufferPool();
  std::atomic<ULONG> m_cRef{1};
  std::mutex m_mutex;
  // Idle buffers, owned by the pool and guarded by m_mutex. Their reference count is zero and
  // their m_pPool is null.
  std::vector<CBuffer*> m_free;
};

// A block of bytes with three sizes: the capacity that was allocated, the maximum length the
// borrower asked for, and the current length. It does not use the shared ReleaseImpl, because
// reaching zero may mean going back to the pool and not destruction.
class CBuffer final : public INSSBuffer, public RefCounted<CBuffer> {
 public:
  explicit CBuffer(size_t capacity) : m_storage(new BYTE[capacity]), m_capacity(capacity) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_INSSBuffer) return Hand(static_cast<INSSBuffer*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --m_cRef;
    if (n == 0) {
      // The order matters. m_pPool is cleared while the buffer is still ours, since after Recycle
      // it may be deleted or already lent to another thread. The pool's reference goes last,
      // because dropping it earlier could destroy the pool before it took the buffer back. From
      // Recycle on, only the locals pool and n are used.
      if (BufferPool* pool = m_pPool) {
        m_pPool = nullptr;
        pool->Recycle(this);
        pool->Release();
      } else {
        delete this;
      }
    }
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetLength(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = m_length;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetLength(DWORD n) override {
    // The limit is the size passed to Allocate. A request for 100 bytes may get a 128-byte block,
    // but SetLength(101) still fails.
    if (n > m_maxLength) return E_INVALIDARG;
    m_length = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = m_maxLength;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** pp) override {
    if (!pp) return E_POINTER;
    *pp = m_storage.get();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** pp, DWORD* pn) override {
    if (!pp || !pn) return E_POINTER;
    *pp = m_storage.get();
    *pn = m_length;
    return S_OK;
  }

  size_t Capacity() const { return m_capacity; }
  // Called once the buffer is off the free list, so no other thread sees these writes. The count
  // of a recycled buffer is zero and has to restart at 1 for the borrower. The contents are not
  // cleared, so old sample bytes may remain.
  void Lend(BufferPool* pool, DWORD size) {
    m_pPool = pool;
    // Paired with pool->Release() in CBuffer::Release.
    pool->AddRef();
    m_cRef = 1;
    m_length = size;
    m_maxLength = size;
  }

 private:
  std::unique_ptr<BYTE[]> m_storage;
  size_t m_capacity;
  DWORD m_length = 0;
  DWORD m_maxLength = 0;
  BufferPool* m_pPool = nullptr;
};

constexpr size_t kPoolKeep = 16;
// 4 MiB. Together with the limit of 16 buffers, this caps idle memory at 64 MiB of sample data per
// pool.
constexpr size_t kPoolMaxCapacity = 4u << 20;

// Just the idle buffers are left to free: a lent one holds a reference to the pool, so this cannot
// run while any is out.
BufferPool::~BufferPool() {
  for (CBuffer* b : m_free) delete b;
}

void BufferPool::Release() {
  if (--m_cRef == 0) delete this;
}

HRESULT BufferPool::Allocate(DWORD size, INSSBuffer** pp) {
  CBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Walks from the newest buffer to the oldest and takes the first with enough capacity. The
    // test before the decrement lets the unsigned index stop at 0 and handles an empty list.
    for (size_t i = m_free.size(); i-- > 0;) {
      if (m_free[i]->Capacity() >= size) {
        b = m_free[i];
        m_free.erase(m_free.begin() + std::ptrdiff_t(i));
        break;
      }
    }
  }
  if (!b) {
    // Rounds up to a multiple of 64, at least 64: a size of 100 gives 163 & ~63 = 128, and 0 gives
    // 64. Widening to size_t before adding 63 keeps sizes near the DWORD limit from wrapping where
    // size_t has 64 bits.
    size_t capacity = std::max<size_t>((size_t(size) + 63) & ~size_t(63), 64);
    // Done after the lock is released, so a slow allocation does not hold up other threads that
    // return or request buffers.
    try {
      b = new CBuffer(capacity);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  b->Lend(this, size);
  *pp = b;
  return S_OK;
}

// Takes ownership of b, which must have no references left: it is either kept for reuse or
// deleted. The capacity never changes after construction, so it can be tested before taking the
// lock.
void BufferPool::Recycle(CBuffer* b) {
  if (b->Capacity() <= kPoolMaxCapacity) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_free.size() < kPoolKeep) {
      m_free.push_back(b);
      return;
    }
  }
  delete b;
}

// ---------------------------------------------------------------------------
// Stream configuration
struct VaultProperty {
  std::u16string name;
  WMT_ATTR_DATATYPE type;
  std::vector<BYTE> value;
};

// A plain value that is copied whole between configurations, profiles and the writer. None of them
// shares it, so editing one copy never changes another.
struct StreamData {
  GUID streamType{};
  // 0 means not yet set. SetStreamNumber accepts 1 to 63, and AddStream refuses a stream that
  // still has 0.
  WORD number = 0;
  std::u16string name;
  std::u16string connection;
  DWORD bitrate = 0;
  // In milliseconds. The largest window among the streams becomes the preroll in BeginWriting.
  DWORD bufferWindow = 3000;
  WMT_TRANSPORT_TYPE transport = WMT_Transport_Type_Unreliable;
  bool hasMediaType = false;
  MediaType mediaType;
  std::vector<VaultProperty> vault;
};

class CStreamConfig final : public IWMStreamConfig2,
                            public IWMMediaProps,
                            public IWMPropertyVault,
                            public RefCounted<CStreamConfig> {
 public:
  // Works on its own copy of the stream data. Changes reach a profile when the object is passed to
  // AddStream or ReconfigStream.
  explicit CStreamConfig(StreamData d) : m_data(std::move(d)) {}
  const StreamData& Data() const { return m_data; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is always answered through the same base, since COM compares IUnknown pointers to
    // tell whether two interfaces belong to one object. The cast also settles which of the three
    // IUnknown bases is meant.
    if (riid == IID_IUnknown || riid == IID_IWMStreamConfig) return Hand(static_cast<IWMStreamConfig2*>(this), ppv);
    if (riid == IID_IWMStreamConfig2) {
      // When FaultHit returns true for this name, the interface is refused like an unknown one.
      // *ppv is already null at this point.
      if (winlayer::FaultHit("IWMStreamConfig::QueryInterface(IWMStreamConfig2)")) return E_NOINTERFACE;
      return Hand(static_cast<IWMStreamConfig2*>(this), ppv);
    }
    if (riid == IID_IWMMediaProps) {
      if (winlayer::FaultHit("IWMStreamConfig::QueryInterface(IWMMediaProps)")) return E_NOINTERFACE;
      return Hand(static_cast<IWMMediaProps*>(this), ppv);
    }
    if (riid == IID_IWMPropertyVault) {
      if (winlayer::FaultHit("IWMStreamConfig::QueryInterface(IWMPropertyVault)")) return E_NOINTERFACE;
      return Hand(static_cast<IWMPropertyVault*>(this), ppv);
    }
    return E_NOINTERFACE;
  }
  WMF_IUNKNOWN_BODY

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
    if (n < 1 || n > 63) return E_INVALIDARG;
    m_data.number = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetStreamName(WCHAR* p, WORD* pcch) override { return CopyName(m_data.name, p, pcch); }
  HRESULT STDMETHODCALLTYPE SetStreamName(const WCHAR* p) override {
    if (!p) return E_POINTER;
    // A name that is too long leaves the previous one in place. An empty string is accepted and
    // clears the name.
    return ToName(p, &m_data.name) ? S_OK : E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* p, WORD* pcch) override {
    return CopyName(m_data.connection, p, pcch);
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
  // Extensions are not stored. To match, the count is 0, any index is invalid, and removing them
  // all succeeds with nothing to do.
  HRESULT STDMETHODCALLTYPE AddDataUnitExtension(GUID, WORD, BYTE*, DWORD) override { return E_NOTIMPL; }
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
    // A configuration from CreateNewStream knows its stream type but has no media type until
    // SetMediaType succeeds.
    if (!m_data.hasMediaType) return NS_E_INVALID_REQUEST;
    return FromMediaType(m_data.mediaType, pType, pcb);
  }
  HRESULT STDMETHODCALLTYPE SetMediaType(WM_MEDIA_TYPE* p) override {
    if (!p) return E_POINTER;
    // The major type is fixed when the stream is created, so a configuration made for audio cannot
    // be given a video type.
    if (!(p->majortype == m_data.streamType)) return E_INVALIDARG;
    HRESULT hr = CheckMediaType(p);
    if (FAILED(hr)) return hr;
    try {
      // The new value is built completely before it replaces the old one. If memory runs out, the
      // former media type and hasMediaType stay as they were.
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
  HRESULT STDMETHODCALLTYPE GetPropertyByName(const WCHAR* name, WMT_ATTR_DATATYPE* pType, BYTE* pValue,
                                              DWORD* pdwSize) override {
    if (!name || !pType || !pdwSize) return E_POINTER;
    for (const auto& v : m_data.vault) {
      // Compares the text exactly, including upper and lower case.
      if (v.name != name) continue;
      return CopyValue(v, pType, pValue, pdwSize);
    }
    return E_INVALIDARG;
  }
  // Setting an existing name replaces its type and value in place, so its index does not change; a
  // new name goes to the end. A size of 0 with a null pValue is allowed and stores an empty value.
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
    // The name is handled before the value. If the name buffer is too small, the call ends with
    // the needed length and leaves type and value untouched. If just the value buffer is too
    // small, the name has already been delivered.
    if (pszName) {
      if (*pdwNameLen < v.name.size() + 1) {
        *pdwNameLen = DWORD(v.name.size() + 1);
        return NS_E_SDK_BUFFERTOOSMALL;
      }
      std::copy(v.name.begin(), v.name.end(), pszName);
      pszName[v.name.size()] = 0;
    }
    *pdwNameLen = DWORD(v.name.size() + 1);
    return CopyValue(v, pType, pValue, pdwSize);
  }
  HRESULT STDMETHODCALLTYPE CopyPropertiesFrom(IWMPropertyVault* other) override {
    // The vault is read directly from the other object, so it must be a CStreamConfig. The cast
    // yields null for a null pointer or another implementation, and both give E_INVALIDARG. The
    // copy replaces all present properties and does not merge them.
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
  // Sizes are in bytes. For a 6-byte value, a null pValue reports 6 and succeeds, while a buffer
  // of 4 also reports 6 but returns NS_E_SDK_BUFFERTOOSMALL. The type is written in each case.
  static HRESULT CopyValue(const VaultProperty& v, WMT_ATTR_DATATYPE* pType, BYTE* pValue, DWORD* pdwSize) {
    *pType = v.type;
    if (pValue) {
      if (*pdwSize < v.value.size()) {
        *pdwSize = DWORD(v.value.size());
        return NS_E_SDK_BUFFERTOOSMALL;
      }
      std::copy(v.value.begin(), v.value.end(), pValue);
    }
    *pdwSize = DWORD(v.value.size());
    return S_OK;
  }
  StreamData m_data;
};

// ---------------------------------------------------------------------------
// Profile
struct ProfileData {
  WMT_VERSION version = WMT_VER_9_0;
  std::u16string name;
  std::u16string description;
  // The order counts: a stream's position here is its input index in the writer, while its number
  // is chosen separately.
  std::vector<StreamData> streams;
  DWORD packetSize = kDefaultPacketSize;
};

// Follows the same protocol as CopyName but with a 32-bit count, so the length needs no clamping
// to 16 bits.
HRESULT CopyLongName(const std::u16string& s, WCHAR* buffer, DWORD* pcch) {
  if (!pcch) return E_POINTER;
  DWORD need = DWORD(s.size() + 1);
  if (buffer) {
    if (*pcch < need) {
      *pcch = need;
      return NS_E_SDK_BUFFERTOOSMALL;
    }
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = 0;
  }
  *pcch = need;
  return S_OK;
}

// Holds the streams by value. The configuration objects it gives out or takes in are copies, never
// links to the stored streams.
class CProfile final : public IWMProfile, public IWMPacketSize, public RefCounted<CProfile> {
 public:
  explicit CProfile(WMT_VERSION v) { m_data.version = v; }
  const ProfileData& Data() const { return m_data; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMProfile) return Hand(static_cast<IWMProfile*>(this), ppv);
    if (riid == IID_IWMPacketSize) {
      if (winlayer::FaultHit("IWMProfile::QueryInterface(IWMPacketSize)")) {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      return Hand(static_cast<IWMPacketSize*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  WMF_IUNKNOWN_BODY

  HRESULT STDMETHODCALLTYPE GetVersion(WMT_VERSION* p) override {
    if (!p) return E_POINTER;
    *p = m_data.version;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetName(WCHAR* p, DWORD* pcch) override { return CopyLongName(m_data.name, p, pcch); }
  HRESULT STDMETHODCALLTYPE SetName(const WCHAR* p) override {
    if (!p) return E_POINTER;
    m_data.name = p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDescription(WCHAR* p, DWORD* pcch) override {
    return CopyLongName(m_data.description, p, pcch);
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
  HRESULT STDMETHODCALLTYPE GetStream(DWORD index, IWMStreamConfig** pp) override {
    if (!pp) return E_POINTER;
    if (index >= m_data.streams.size()) return E_INVALIDARG;
    // Gives the caller a new object with a copy of the stream. Edits to it have no effect on the
    // profile until it is passed to ReconfigStream.
    return NewConfig(m_data.streams[index], pp);
  }
  HRESULT STDMETHODCALLTYPE GetStreamByNumber(WORD number, IWMStreamConfig** pp) override {
    if (!pp) return E_POINTER;
    for (const auto& s : m_data.streams)
      if (s.number == number) return NewConfig(s, pp);
    return NS_E_INVALID_STREAM;
  }
  HRESULT STDMETHODCALLTYPE RemoveStream(IWMStreamConfig* p) override {
    // dynamic_cast of a null pointer gives null, so the null test can follow it. The two tests
    // keep a missing argument (E_POINTER) apart from a foreign implementation (E_INVALIDARG).
    auto* c = dynamic_cast<CStreamConfig*>(p);
    if (!p) return E_POINTER;
    if (!c) return E_INVALIDARG;
    // The match is by stream number, so the object passed in need not be the one that was added.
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
    // Together with the loop below, this keeps the rule that each stored stream has a media type
    // and a number that is nonzero and unique. Lookup by number and the writer's use of mediaType
    // rely on it.
    if (d.number == 0 || !d.hasMediaType) return NS_E_INVALID_STREAM;
    for (const auto& s : m_data.streams)
      if (s.number == d.number) return NS_E_INVALID_STREAM;
    m_data.streams.push_back(d);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReconfigStream(IWMStreamConfig* p) override {
    if (!p) return E_POINTER;
    auto* c = dynamic_cast<CStreamConfig*>(p);
    if (!c) return E_INVALIDARG;
    for (auto& s : m_data.streams) {
      if (s.number == c->Data().number) {
        if (!c->Data().hasMediaType) return NS_E_INVALID_STREAM;
        // Replaces the whole stream in place, so it keeps its position and with it its input
        // index. The number cannot change this way, because it is what finds the entry.
        s = c->Data();
        return S_OK;
      }
    }
    return NS_E_INVALID_STREAM;
  }
  // The new stream is not yet part of the profile. The caller sets at least its number and media
  // type on the returned object and then passes it to AddStream.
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
    // Both limits are inclusive. The accepted value is handed to the muxer when writing begins.
    if (n < asf::kMinPacketSize || n > asf::kMaxPacketSize) return E_INVALIDARG;
    m_data.packetSize = n;
    return S_OK;
  }

 private:
  static HRESULT NewConfig(const StreamData& d, IWMStreamConfig** pp) {
    // The object's initial reference passes to the caller. If the allocation returns null, *pp is
    // left as it was.
    auto* c = new (std::nothrow) CStreamConfig(d);
    if (!c) return E_OUTOFMEMORY;
    *pp = static_cast<IWMStreamConfig2*>(c);
    return S_OK;
  }
  ProfileData m_data;
};

class CProfileManager final : public IWMProfileManager, public RefCounted<CProfileManager> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMProfileManager) return Hand(static_cast<IWMProfileManager*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  WMF_IUNKNOWN_BODY
  HRESULT STDMETHODCALLTYPE CreateEmptyProfile(WMT_VERSION v, IWMProfile** pp) override {
    if (winlayer::FaultHit("IWMProfileManager::CreateEmptyProfile")) return E_FAIL;
    if (!pp) return E_POINTER;
    // The accepted version is stored in the profile and reported by GetVersion; it does not alter
    // how streams are checked or written here.
    if (v != WMT_VER_4_0 && v != WMT_VER_7_0 && v != WMT_VER_8_0 && v != WMT_VER_9_0) return E_INVALIDARG;
    auto* p = new (std::nothrow) CProfile(v);
    if (!p) return E_OUTOFMEMORY;
    *pp = p;
    return S_OK;
  }
};

// ---------------------------------------------------------------------------
// Input properties: a copy of an input's media type.
class CInputProps final : public IWMInputMediaProps, public RefCounted<CInputProps> {
 public:
  // A snapshot taken from the writer. Changing it has no effect on the writer until it is handed
  // back through SetInputProps.
  CInputProps(GUID type, MediaType mt, std::u16string connection)
      : m_type(type), m_mediaType(std::move(mt)), m_connection(std::move(connection)) {}
  const MediaType& Type() const { return m_mediaType; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMMediaProps || riid == IID_IWMInputMediaProps)
      return Hand(static_cast<IWMInputMediaProps*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  WMF_IUNKNOWN_BODY
  HRESULT STDMETHODCALLTYPE GetType(GUID* p) override {
    if (!p) return E_POINTER;
    *p = m_type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcb) override {
    return FromMediaType(m_mediaType, pType, pcb);
  }
  HRESULT STDMETHODCALLTYPE SetMediaType(WM_MEDIA_TYPE* p) override {
    if (winlayer::FaultHit("IWMInputMediaProps::SetMediaType")) return E_FAIL;
    if (!p) return E_POINTER;
    // Tests just what the copy needs: a pointer to go with the size, and a bounded size. The audio
    // and video layout checks of CheckMediaType are not applied to input types.
    if (p->cbFormat > 0 && !p->pbFormat) return E_POINTER;
    if (p->cbFormat > kMaxFormatBytes) return E_INVALIDARG;
    try {
      m_mediaType = ToMediaType(p);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* p, WORD* pcch) override { return CopyName(m_connection, p, pcch); }
  // The group name is empty, so a size query reports 1, for the terminator.
  HRESULT STDMETHODCALLTYPE GetGroupName(WCHAR* p, WORD* pcch) override { return CopyName(std::u16string(), p, pcch); }

 private:
  GUID m_type;
  MediaType m_mediaType;
  std::u16string m_connection;
};

// ---------------------------------------------------------------------------
// Writer

class CWriter final : public IWMWriter, public IWMHeaderInfo, public RefCounted<CWriter> {
 public:
  // The pool's initial reference belongs to the writer and is dropped in the destructor.
  CWriter() : m_pPool(new BufferPool) {}
  ~CWriter() {
    // Released without EndWriting: what is held reaches the file, whose
    // header stays marked incomplete.
    if (m_state == State::Writing) m_muxer.Abandon();
    // Drops the writer's reference and nothing more; samples still held by the application keep
    // the pool going until the last one returns.
    m_pPool->Release();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWMWriter) return Hand(static_cast<IWMWriter*>(this), ppv);
    if (riid == IID_IWMHeaderInfo) {
      if (winlayer::FaultHit("IWMWriter::QueryInterface(IWMHeaderInfo)")) {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      return Hand(static_cast<IWMHeaderInfo*>(this), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  WMF_IUNKNOWN_BODY

  // IWMWriter
  HRESULT STDMETHODCALLTYPE SetProfileByID(REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetProfile(IWMProfile* p) override {
    if (winlayer::FaultHit("IWMWriter::SetProfile")) return E_FAIL;
    if (!p) return E_POINTER;
    // The profile's data is read directly, so it must come from this layer's CProfileManager;
    // another IWMProfile implementation is refused.
    auto* profile = dynamic_cast<CProfile*>(p);
    if (!profile) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Writing) return NS_E_INVALID_REQUEST;
    // Copies the profile, so later edits to the caller's object do not affect this writer unless
    // SetProfile is called again.
    m_profile = profile->Data();
    // m_inputs is rebuilt with one entry per stream in the same order. Input types set earlier
    // through SetInputProps are discarded.
    m_inputs.clear();
    for (const auto& s : m_profile.streams) m_inputs.push_back(s.mediaType);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOutputFilename(const WCHAR* name) override {
    if (!name) return E_POINTER;
    std::u16string n;
    // Unlike the other setters that use ToName, this one reports an empty or overlong name as
    // NS_E_INVALID_NAME.
    if (!ToName(name, &n) || n.empty()) return NS_E_INVALID_NAME;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Writing) return NS_E_INVALID_REQUEST;
    m_fileName = std::move(n);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputCount(DWORD* p) override {
    if (winlayer::FaultHit("IWMWriter::GetInputCount")) return E_FAIL;
    if (!p) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    *p = DWORD(m_inputs.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputProps(DWORD index, IWMInputMediaProps** pp) override {
    if (winlayer::FaultHit("IWMWriter::GetInputProps")) return E_FAIL;
    if (!pp) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_inputs and m_profile.streams have the same length, so this one test also covers the stream
    // access below.
    if (index >= m_inputs.size()) return NS_E_INVALID_INPUT_STREAM;
    // Returns the input's current type, including what SetInputProps stored. GetInputFormat
    // returns the stream's own type instead.
    auto* props = new (std::nothrow)
        CInputProps(m_profile.streams[index].streamType, m_inputs[index], m_profile.streams[index].connection);
    if (!props) return E_OUTOFMEMORY;
    *pp = props;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetInputProps(DWORD index, IWMInputMediaProps* p) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_inputs.size()) return NS_E_INVALID_INPUT_STREAM;
    if (m_state == State::Writing) return NS_E_INVALID_REQUEST;
    if (!p) {
      // No conversion: the input takes the stream's own type.
      m_inputs[index] = m_profile.streams[index].mediaType;
      return S_OK;
    }
    auto* props = dynamic_cast<CInputProps*>(p);
    if (!props) return E_INVALIDARG;
    // Copies the type out, so the caller may change or release the properties object afterwards.
    m_inputs[index] = props->Type();
    return S_OK;
  }
  // Each input offers exactly one format, the media type of its stream. Format 0 is therefore the
  // only index that GetInputFormat accepts.
  HRESULT STDMETHODCALLTYPE GetInputFormatCount(DWORD index, DWORD* pc) override {
    if (!pc) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_inputs.size()) return NS_E_INVALID_INPUT_STREAM;
    *pc = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInputFormat(DWORD index, DWORD format, IWMInputMediaProps** pp) override {
    if (!pp) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_inputs.size()) return NS_E_INVALID_INPUT_STREAM;
    if (format != 0) return NS_E_INVALID_INDEX;
    const StreamData& s = m_profile.streams[index];
    auto* props = new (std::nothrow) CInputProps(s.streamType, s.mediaType, s.connection);
    if (!props) return E_OUTOFMEMORY;
    *pp = props;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BeginWriting() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Needs a profile with at least one stream and a file name, which may be set in either order.
    // A writer in the Ended state passes this test as an Idle one does.
    if (m_state == State::Writing || m_inputs.empty() || m_fileName.empty()) return NS_E_INVALID_REQUEST;
    std::vector<asf::StreamDescription> streams;
    uint32_t preroll = 0;
    for (const auto& s : m_profile.streams) {
      asf::StreamDescription d;
      d.number = s.number;
      d.mediaType = s.mediaType;
      d.name = s.name;
      d.bitrate = s.bitrate;
      d.bufferWindow = s.bufferWindow;
      d.reliable = s.transport == WMT_Transport_Type_Reliable;
      // The preroll must cover the slowest stream: windows of 3000 and 5000 give 5000.
      preroll = std::max(preroll, s.bufferWindow);
      streams.push_back(std::move(d));
    }
    std::string name;
    Utf16ToUtf8(m_fileName, name, TextErrors::Replace);
    std::string path = winlayer::control::MapPath(name);
    // The attributes go to the muxer here, so SetAttribute has to come before this call. If
    // opening fails, the state is left alone and the caller can correct the settings and try
    // again.
    HRESULT hr = m_muxer.Open(path, std::move(streams), m_attributes, m_profile.packetSize, preroll);
    if (FAILED(hr)) return hr;
    m_state = State::Writing;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EndWriting() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Writing) return NS_E_INVALID_REQUEST;
    // Set before Finish so that a failure there also ends the writing phase. A second EndWriting
    // is then refused, and the destructor does not call Abandon.
    m_state = State::Ended;
    return m_muxer.Finish();
  }
  HRESULT STDMETHODCALLTYPE AllocateSample(DWORD size, INSSBuffer** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    // Does not take m_mutex: m_pPool never changes after construction and the pool has its own
    // lock. It works in any state, so samples can be prepared before BeginWriting.
    return m_pPool->Allocate(size, pp);
  }
  HRESULT STDMETHODCALLTYPE WriteSample(DWORD input, QWORD time, DWORD, INSSBuffer* sample) override {
    if (!sample) return E_POINTER;
    BYTE* data = nullptr;
    DWORD length = 0;
    // Goes through the interface, so any INSSBuffer implementation will do, not just buffers from
    // AllocateSample. The call comes before the lock, so foreign code does not run while m_mutex
    // is held.
    HRESULT hr = sample->GetBufferAndLength(&data, &length);
    if (FAILED(hr)) return hr;
    // A sample of length 0 may have a null data pointer.
    if (length && !data) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Writing) return NS_E_INVALID_REQUEST;
    if (input >= m_inputs.size()) return NS_E_INVALID_INPUT_STREAM;
    // Turns the input index into the stream's number: if the first stream of the profile has
    // number 2, input 0 is written to stream 2. The lock is still held, so samples from several
    // threads reach the muxer one at a time.
    return m_muxer.WriteSample(m_profile.streams[input].number, time, data, length);
  }
  HRESULT STDMETHODCALLTYPE Flush() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Writing) return NS_E_INVALID_REQUEST;
    return m_muxer.Flush();
  }

  // IWMHeaderInfo (file-level attributes, stream 0)
  HRESULT STDMETHODCALLTYPE GetAttributeCount(WORD stream, WORD* pc) override {
    if (!pc) return E_POINTER;
    if (stream != 0) return NS_E_INVALID_STREAM;
    std::lock_guard<std::mutex> lock(m_mutex);
    *pc = WORD(m_attributes.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAttributeByIndex(WORD index, WORD* pStream, WCHAR* pName, WORD* pcchName,
                                                WMT_ATTR_DATATYPE* pType, BYTE* pValue, WORD* pcbLength) override {
    if (!pStream || !pcchName || !pType || !pcbLength) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_attributes.size()) return NS_E_INVALID_INDEX;
    const Attribute& a = m_attributes[index];
    // The needed or copied length reaches the caller on failure as well as success. When the name
    // buffer is too small, the value outputs are not written, so a caller can enlarge the buffer
    // and ask again.
    WORD cch = *pcchName;
    HRESULT hr = CopyName(a.name, pName, &cch);
    *pcchName = cch;
    if (FAILED(hr)) return hr;
    *pStream = 0;
    return CopyAttributeValue(a, pType, pValue, pcbLength);
  }
  HRESULT STDMETHODCALLTYPE GetAttributeByName(WORD* pStream, const WCHAR* name, WMT_ATTR_DATATYPE* pType,
                                               BYTE* pValue, WORD* pcbLength) override {
    if (!pStream || !name || !pType || !pcbLength) return E_POINTER;
    // The stream number is an input here, although it is passed by pointer, and must be 0.
    if (*pStream != 0) return NS_E_INVALID_STREAM;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& a : m_attributes)
      if (a.name == name) return CopyAttributeValue(a, pType, pValue, pcbLength);
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE SetAttribute(WORD stream, const WCHAR* name, WMT_ATTR_DATATYPE type, const BYTE* pValue,
                                         WORD cbLength) override {
    if (winlayer::FaultHit("IWMHeaderInfo::SetAttribute")) return E_FAIL;
    if (!name || (cbLength && !pValue)) return E_POINTER;
    if (stream != 0) return NS_E_INVALID_STREAM;
    std::u16string n;
    if (!ToName(name, &n) || n.empty()) return E_INVALIDARG;
    // Checks that the byte count fits the type. Strings are 16-bit characters, so an odd count
    // such as 5 is refused. A BOOL takes 4 bytes like a DWORD, and a binary value may have any
    // length, including 0.
    switch (type) {
      case WMT_TYPE_STRING:
        if (cbLength % 2) return E_INVALIDARG;
        break;
      case WMT_TYPE_BINARY: break;
      case WMT_TYPE_DWORD:
      case WMT_TYPE_BOOL:
        if (cbLength != 4) return E_INVALIDARG;
        break;
      case WMT_TYPE_QWORD:
        if (cbLength != 8) return E_INVALIDARG;
        break;
      case WMT_TYPE_WORD:
        if (cbLength != 2) return E_INVALIDARG;
        break;
      default: return E_INVALIDARG;  // a GUID value has no place in the file's descriptions
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The header is on disk once writing has begun.
    if (m_state == State::Writing) return NS_E_INVALID_REQUEST;
    // Copied before the search, so an existing attribute changes only once the new value is
    // complete. With a length of 0 and a null pointer the range is empty.
    std::vector<uint8_t> value(pValue, pValue + cbLength);
    for (auto& a : m_attributes) {
      // Replacing in place keeps the attribute's index, which callers may be using with
      // GetAttributeByIndex.
      if (a.name == n) {
        a.type = type;
        a.value = std::move(value);
        return S_OK;
      }
    }
    m_attributes.push_back({std::move(n), type, std::move(value)});
    return S_OK;
  }

 private:
  // Values enter through SetAttribute with a WORD length, so their sizes fit in 16 bits and the
  // casts below lose nothing. A null pValue asks for type and size.
  static HRESULT CopyAttributeValue(const Attribute& a, WMT_ATTR_DATATYPE* pType, BYTE* pValue, WORD* pcb) {
    *pType = WMT_ATTR_DATATYPE(a.type);
    if (pValue) {
      if (*pcb < a.value.size()) {
        *pcb = WORD(a.value.size());
        return NS_E_SDK_BUFFERTOOSMALL;
      }
      std::copy(a.value.begin(), a.value.end(), pValue);
    }
    *pcb = WORD(a.value.size());
    return S_OK;
  }

  // BeginWriting moves to Writing and EndWriting to Ended. Profile, file name, inputs and
  // attributes can be changed in any state except Writing.
  enum class State { Idle, Writing, Ended };
  // Guards the members below in the interface methods, apart from m_pPool, which is set once in
  // the constructor.
  std::mutex m_mutex;
  State m_state = State::Idle;
  ProfileData m_profile;
  // Parallel to m_profile.streams: entry i is the type of the input that feeds stream i.
  // SetProfile replaces both under one lock.
  std::vector<MediaType> m_inputs;
  std::u16string m_fileName;
  std::vector<Attribute> m_attributes;
  asf::Muxer m_muxer;
  BufferPool* m_pPool;
};

}  // namespace
}  // namespace winlayer::wmf

// pUnkCert is ignored. *ppWriter is cleared before anything can fail, so the caller sees null on
// each error after the pointer check. On success the caller owns the writer's first reference.
WINLAYER_API HRESULT WMCreateWriter(IUnknown* pUnkCert, IWMWriter** ppWriter) {
  (void)pUnkCert;
  if (!ppWriter) return E_POINTER;
  *ppWriter = nullptr;
  if (winlayer::FaultHit("WMCreateWriter")) return E_FAIL;
  auto* w = new (std::nothrow) winlayer::wmf::CWriter;
  if (!w) return E_OUTOFMEMORY;
  *ppWriter = w;
  return S_OK;
}

// The manager has no state of its own beyond its reference count, so several can exist side by
// side, and profiles remain usable after their manager is released.
WINLAYER_API HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager) {
  if (!ppProfileManager) return E_POINTER;
  *ppProfileManager = nullptr;
  if (winlayer::FaultHit("WMCreateProfileManager")) return E_FAIL;
  auto* m = new (std::nothrow) winlayer::wmf::CProfileManager;
  if (!m) return E_OUTOFMEMORY;
  *ppProfileManager = m;
  return S_OK;
}
