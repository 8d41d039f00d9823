// The Windows Media writer over the layer's ASF writer, and the input
// properties it hands out.
#include <new>

#include "AsfMuxer.h"
#include "WmObjects.h"
#include "winlayer/kernel.h"
#include "winlayer/text.h"

namespace winlayer::wmf {
namespace {

using asf::Attribute;
using asf::MediaType;

// Input properties: a copy of an input's media type.
class CInputProps final : public ComObject<CInputProps, IWMInputMediaProps> {
 public:
  // Both interface ids lead to the one base, because IWMInputMediaProps derives from
  // IWMMediaProps.
  static constexpr ComInterface kInterfaces[] = {{IID_IWMMediaProps, 0}, {IID_IWMInputMediaProps, 0}};

  CInputProps(GUID type, MediaType mt, std::u16string connection)
      : m_type(type), m_mediaType(std::move(mt)), m_connection(std::move(connection)) {}
  const MediaType& Type() const { return m_mediaType; }

  HRESULT STDMETHODCALLTYPE GetType(GUID* p) override {
    if (!p) return E_POINTER;
    *p = m_type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcb) override {
    return FromMediaType(m_mediaType, pType, pcb);
  }
  // Changes only this copy. The writer learns of the new type when the object is passed to
  // SetInputProps.
  HRESULT STDMETHODCALLTYPE SetMediaType(WM_MEDIA_TYPE* p) override {
    if (winlayer::FaultHit("IWMInputMediaProps::SetMediaType")) return E_FAIL;
    if (!p) return E_POINTER;
    // A format size without a format block is refused before ToMediaType reads the structure; a
    // size of zero may come with a null pointer.
    if (p->cbFormat > 0 && !p->pbFormat) return E_POINTER;
    if (p->cbFormat > kMaxFormatBytes) return E_INVALIDARG;
    // The allocation failure becomes a result code here, since a C++ exception must not cross a
    // COM call.
    try {
      m_mediaType = ToMediaType(p);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionName(WCHAR* p, WORD* pcch) override { return CopyOut(m_connection, p, pcch); }
  // The group name is reported as empty for every input.
  HRESULT STDMETHODCALLTYPE GetGroupName(WCHAR* p, WORD* pcch) override { return CopyOut(std::u16string(), p, pcch); }

 private:
  GUID m_type;
  MediaType m_mediaType;
  std::u16string m_connection;
};

// ---------------------------------------------------------------------------
// Writer

class CWriter final : public ComObject<CWriter, IWMWriter, IWMHeaderInfo> {
 public:
  // The figure after each id matches the interface's place in the base list: IWMWriter is 0,
  // IWMHeaderInfo is 1. Keep the two in step when adding a base.
  static constexpr ComInterface kInterfaces[] = {
      {IID_IWMWriter, 0},
      {IID_IWMHeaderInfo, 1, "IWMWriter::QueryInterface(IWMHeaderInfo)"},
  };

  ~CWriter() {
    // Released without EndWriting: what is held reaches the file, whose
    // header stays marked incomplete.
    if (m_state == State::Writing) m_muxer.Abandon();
  }

  // IWMWriter
  HRESULT STDMETHODCALLTYPE SetProfileByID(REFGUID) override { return E_NOTIMPL; }
  // Takes a copy of the profile data, so the writer does not depend on the caller's object
  // afterwards. A new profile is refused while writing, because samples are routed through its
  // stream list.
  HRESULT STDMETHODCALLTYPE SetProfile(IWMProfile* p) override {
    if (winlayer::FaultHit("IWMWriter::SetProfile")) return E_FAIL;
    if (!p) return E_POINTER;
    const ProfileData* profile = ProfileDataOf(p);
    // ProfileDataOf yields null for a profile it can't read data from, and such an object is
    // refused.
    if (!profile) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Writing) return NS_E_INVALID_REQUEST;
    m_profile = *profile;
    // Rebuilding the list keeps one input per stream at the same index, which the other methods
    // rely on when they check an index against m_inputs and then use it on m_profile.streams. It
    // also drops types set earlier through SetInputProps.
    m_inputs.clear();
    for (const auto& s : m_profile.streams) m_inputs.push_back(s.mediaType);
    return S_OK;
  }
  // Only stores the name; no file is opened until BeginWriting. The conversion is done before the
  // lock, so a bad name leaves the previous one in place.
  HRESULT STDMETHODCALLTYPE SetOutputFilename(const WCHAR* name) override {
    if (!name) return E_POINTER;
    std::u16string n;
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
  // Hands out a snapshot of the input's current type, including a type set through SetInputProps.
  // Editing the returned object does not alter the writer.
  HRESULT STDMETHODCALLTYPE GetInputProps(DWORD index, IWMInputMediaProps** pp) override {
    if (winlayer::FaultHit("IWMWriter::GetInputProps")) return E_FAIL;
    if (!pp) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_inputs.size()) return NS_E_INVALID_INPUT_STREAM;
    // The stream type and connection name come from the profile; only the media type can differ
    // from it.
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
    // The type is read through CInputProps itself, not through the interface, so another
    // implementation of IWMInputMediaProps is refused.
    auto* props = dynamic_cast<CInputProps*>(p);
    if (!props) return E_INVALIDARG;
    // The type is copied, so later edits to the caller's object have no effect until it is set
    // again.
    m_inputs[index] = props->Type();
    return S_OK;
  }
  // Each input offers a single format, the stream's own type, so index 0 is the only one
  // GetInputFormat accepts.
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
    // Built from the profile, not from m_inputs: the offered format stays the same after
    // SetInputProps, unlike the result of GetInputProps.
    const StreamData& s = m_profile.streams[index];
    auto* props = new (std::nothrow) CInputProps(s.streamType, s.mediaType, s.connection);
    if (!props) return E_OUTOFMEMORY;
    *pp = props;
    return S_OK;
  }
  // Needs a profile with at least one stream and a file name, set in either order. A writer that
  // has ended may begin again with the settings it still holds.
  HRESULT STDMETHODCALLTYPE BeginWriting() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Writing || m_inputs.empty() || m_fileName.empty()) return NS_E_INVALID_REQUEST;
    std::vector<asf::StreamDescription> streams;
    uint32_t preroll = 0;
    // The muxer is given the profile's media types. Types set through SetInputProps are not passed
    // on, and WriteSample hands over the bytes unconverted.
    for (const auto& s : m_profile.streams) {
      asf::StreamDescription d;
      d.number = s.number;
      d.mediaType = s.mediaType;
      d.name = s.name;
      d.bitrate = s.bitrate;
      d.bufferWindow = s.bufferWindow;
      d.reliable = s.transport == WMT_Transport_Type_Reliable;
      // The file's preroll is the largest buffer window of its streams: windows of 3000 and 5000
      // give 5000.
      preroll = std::max(preroll, s.bufferWindow);
      streams.push_back(std::move(d));
    }
    std::string name;
    Utf16ToUtf8(m_fileName, name, TextErrors::Replace);
    std::string path = winlayer::control::MapPath(name);
    // Attributes are handed over here, which is why SetAttribute is refused from now on.
    HRESULT hr = m_muxer.Open(path, std::move(streams), m_attributes, m_profile.packetSize, preroll);
    // A failed open leaves the state as it was, so the caller can correct the settings and try
    // again.
    if (FAILED(hr)) return hr;
    m_state = State::Writing;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EndWriting() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Writing) return NS_E_INVALID_REQUEST;
    // The state changes before the result of Finish is known. Even if Finish fails, a second
    // EndWriting is refused and the destructor does not call Abandon.
    m_state = State::Ended;
    return m_muxer.Finish();
  }
  HRESULT STDMETHODCALLTYPE AllocateSample(DWORD size, INSSBuffer** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    // No lock is taken: m_pool is set at construction and not replaced, and no other member is
    // touched.
    return m_pool->Allocate(size, pp);
  }
  HRESULT STDMETHODCALLTYPE WriteSample(DWORD input, QWORD time, DWORD, INSSBuffer* sample) override {
    if (!sample) return E_POINTER;
    BYTE* data = nullptr;
    DWORD length = 0;
    // The caller's buffer object is queried before the lock is taken, so its code does not run
    // while the writer's mutex is held.
    HRESULT hr = sample->GetBufferAndLength(&data, &length);
    if (FAILED(hr)) return hr;
    // An empty sample may have a null pointer; a sample with a length may not.
    if (length && !data) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Writing) return NS_E_INVALID_REQUEST;
    if (input >= m_inputs.size()) return NS_E_INVALID_INPUT_STREAM;
    // The input index is turned into the profile's stream number. If the first stream has number
    // 2, input 0 writes to stream 2.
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
    // The two buffers, pName and pValue, are not checked here; a null one goes on to CopyOut along
    // with its count.
    if (!pStream || !pcchName || !pType || !pcbLength) return E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_attributes.size()) return NS_E_INVALID_INDEX;
    const Attribute& a = m_attributes[index];
    HRESULT hr = CopyOut(a.name, pName, pcchName);
    // The name is copied first, so if that fails the stream and type outputs stay untouched.
    if (FAILED(hr)) return hr;
    *pStream = 0;
    *pType = WMT_ATTR_DATATYPE(a.type);
    return CopyOut(a.value, pValue, pcbLength);
  }
  HRESULT STDMETHODCALLTYPE GetAttributeByName(WORD* pStream, const WCHAR* name, WMT_ATTR_DATATYPE* pType,
                                               BYTE* pValue, WORD* pcbLength) override {
    if (!pStream || !name || !pType || !pcbLength) return E_POINTER;
    // The stream is an input here: the caller must set it to 0 before the call.
    if (*pStream != 0) return NS_E_INVALID_STREAM;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& a : m_attributes)
      if (a.name == name) {
        *pType = WMT_ATTR_DATATYPE(a.type);
        return CopyOut(a.value, pValue, pcbLength);
      }
    // An unknown name gives the same code as a bad argument.
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE SetAttribute(WORD stream, const WCHAR* name, WMT_ATTR_DATATYPE type, const BYTE* pValue,
                                         WORD cbLength) override {
    if (winlayer::FaultHit("IWMHeaderInfo::SetAttribute")) return E_FAIL;
    if (!name || (cbLength && !pValue)) return E_POINTER;
    if (stream != 0) return NS_E_INVALID_STREAM;
    std::u16string n;
    if (!ToName(name, &n) || n.empty()) return E_INVALIDARG;
    // The length must fit the type before anything is stored. A string counts bytes of 16-bit
    // units, so 6 bytes pass and 5 fail; a BOOL takes 4 bytes, like a DWORD.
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
    std::vector<uint8_t> value(pValue, pValue + cbLength);
    // Setting an existing name replaces its type and value in place, so names stay unique and the
    // indexes seen by GetAttributeByIndex don't move. Names must match exactly, including case.
    for (auto& a : m_attributes) {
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
  // BeginWriting moves Idle or Ended to Writing, and EndWriting moves Writing to Ended. The setup
  // methods are refused only in Writing.
  enum class State { Idle, Writing, Ended };
  // Held by the interface methods while they use the state, the settings or the muxer, so calls
  // from several threads take turns.
  std::mutex m_mutex;
  State m_state = State::Idle;
  ProfileData m_profile;
  // Parallel to m_profile.streams: same length, same order.
  std::vector<MediaType> m_inputs;
  std::u16string m_fileName;
  std::vector<Attribute> m_attributes;
  asf::Muxer m_muxer;
  std::shared_ptr<BufferPool> m_pool = std::make_shared<BufferPool>();
};

}  // namespace
}  // namespace winlayer::wmf

// The certificate argument is ignored. The output is cleared before the first failure that can
// follow, so a failed call leaves null.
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

