// What the Windows Media objects share: the COM object base, the copy-out of
// the SDK's Get calls, name and media type checks, the profile the writer
// takes, and the sample buffer pool. The objects live in WmProfile.cpp
// (profile and stream configuration), WmWriter.cpp and WmBuffers.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "AsfFormat.h"
#include "winlayer/kernel_control.h"
#include "winlayer/wmf.h"

namespace winlayer::wmf {

inline constexpr DWORD kDefaultPacketSize = 3200;
inline constexpr size_t kMaxNameChars = 32766;  // byte lengths, terminator included, travel in 16 bits
inline constexpr size_t kMaxFormatBytes = 16u << 20;

// One interface id an object answers: which of its interfaces it hands out,
// and the fault-injection name that refuses the query (null: never refused).
struct ComInterface {
  GUID iid;
  size_t index;  // into the object's interface list
  const char* fault = nullptr;
};

// A COM object over the interface list `Interfaces`: an atomic count that
// starts at 1, and QueryInterface from Self::kInterfaces (IID_IUnknown hands
// out the first interface). The last Release calls Self::Destroy, which
// deletes the object unless Self has its own.
template <class Self, class... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    void* const interfaces[] = {static_cast<Interfaces*>(this)...};
    if (riid == IID_IUnknown) return Hand(interfaces[0], ppv);
    for (const ComInterface& i : Self::kInterfaces) {
      if (!(riid == i.iid)) continue;
      if (i.fault && winlayer::FaultHit(i.fault)) return E_NOINTERFACE;
      return Hand(interfaces[i.index], ppv);
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --m_cRef;
    if (n == 0) static_cast<Self*>(this)->Destroy();
    return n;
  }

 protected:
  void Destroy() { delete static_cast<Self*>(this); }
  std::atomic<ULONG> m_cRef{1};

 private:
  HRESULT Hand(void* p, void** ppv) {
    *ppv = p;
    AddRef();
    return S_OK;
  }
};

// The copy-out of the SDK's Get calls. *pSize holds the buffer's capacity in
// elements and returns what the value takes (a text with its terminator);
// without a buffer only the size is returned.
template <class Size, class Value>
HRESULT CopyOut(const Value& value, typename Value::value_type* buffer, Size* pSize) {
  if (!pSize) return E_POINTER;
  constexpr bool kText = std::is_same_v<Value, std::u16string>;
  const size_t need = value.size() + (kText ? 1 : 0);
  const Size size = Size(std::min<size_t>(need, std::numeric_limits<Size>::max()));
  if (buffer) {
    if (*pSize < need) {
      *pSize = size;
      return NS_E_SDK_BUFFERTOOSMALL;
    }
    std::copy(value.begin(), value.end(), buffer);
    if (kText) buffer[value.size()] = 0;
  }
  *pSize = size;
  return S_OK;
}

// A name the file can carry: at most kMaxNameChars characters.
bool ToName(const WCHAR* p, std::u16string* out);

// Media types: checked against the stream kind they are written as, and
// copied in and out of the SDK's WM_MEDIA_TYPE (format block behind it).
HRESULT CheckMediaType(const WM_MEDIA_TYPE* p);
asf::MediaType ToMediaType(const WM_MEDIA_TYPE* p);
HRESULT FromMediaType(const asf::MediaType& mt, WM_MEDIA_TYPE* pType, DWORD* pcbType);

// A profile as the writer takes it.
struct VaultProperty {
  std::u16string name;
  WMT_ATTR_DATATYPE type;
  std::vector<BYTE> value;
};

struct StreamData {
  GUID streamType{};
  WORD number = 0;
  std::u16string name;
  std::u16string connection;
  DWORD bitrate = 0;
  DWORD bufferWindow = 3000;
  WMT_TRANSPORT_TYPE transport = WMT_Transport_Type_Unreliable;
  bool hasMediaType = false;
  asf::MediaType mediaType;
  std::vector<VaultProperty> vault;
};

struct ProfileData {
  WMT_VERSION version = WMT_VER_9_0;
  std::u16string name;
  std::u16string description;
  std::vector<StreamData> streams;
  DWORD packetSize = kDefaultPacketSize;
};

// The data of a profile made by WMCreateProfileManager; null for any other.
const ProfileData* ProfileDataOf(IWMProfile* profile);

// Sample buffers, recycled through a pool so that the write path allocates
// nothing per sample once the pool is warm. A lent buffer holds the pool.
class CBuffer;

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  ~BufferPool();
  HRESULT Allocate(DWORD size, INSSBuffer** pp);
  void Recycle(CBuffer* b);

 private:
  std::mutex m_mutex;
  std::vector<CBuffer*> m_free;
};

}  // namespace winlayer::wmf
