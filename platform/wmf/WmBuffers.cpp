// Sample buffers of the Windows Media writer and the pool that recycles them.
#include <new>

#include "WmObjects.h"

namespace winlayer::wmf {

namespace {
// Recycle frees a returned buffer once 16 idle ones are already waiting.
constexpr size_t kPoolKeep = 16;
// 4,194,304 bytes; a returned buffer with more capacity than this is freed, so one huge sample
// does not pin its memory.
constexpr size_t kPoolMaxCapacity = 4u << 20;
}  // namespace

class CBuffer final : public ComObject<CBuffer, INSSBuffer> {
 public:
  static constexpr ComInterface kInterfaces[] = {{IID_INSSBuffer, 0}};

  explicit CBuffer(size_t capacity) : m_storage(new BYTE[capacity]), m_capacity(capacity) {}

  HRESULT STDMETHODCALLTYPE GetLength(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = m_length;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetLength(DWORD n) override {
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
  // Runs while no one else can reach the buffer. The count restarts at 1 for the borrower, and the
  // maximum length is the requested size, not the larger capacity.
  void Lend(std::shared_ptr<BufferPool> pool, DWORD size) {
    m_pool = std::move(pool);
    m_cRef = 1;
    m_length = size;
    m_maxLength = size;
  }
  // The last Release hands a lent buffer back to its pool.
  void Destroy() {
    // Moving the pointer out leaves m_pool empty, so an idle buffer does not keep its own pool
    // alive in a cycle. The local copy holds the pool until Recycle has returned.
    if (std::shared_ptr<BufferPool> pool = std::move(m_pool)) {
      pool->Recycle(this);
    } else {
      delete this;
    }
  }

 private:
  std::unique_ptr<BYTE[]> m_storage;
  size_t m_capacity;
  DWORD m_length = 0;
  DWORD m_maxLength = 0;
  std::shared_ptr<BufferPool> m_pool;
};

BufferPool::~BufferPool() {
  for (CBuffer* b : m_free) delete b;
}

HRESULT BufferPool::Allocate(DWORD size, INSSBuffer** pp) {
  CBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Scans from the newest buffer back and takes the first that is large enough, not the tightest
    // fit.
    for (size_t i = m_free.size(); i-- > 0;) {
      if (m_free[i]->Capacity() >= size) {
        b = m_free[i];
        m_free.erase(m_free.begin() + std::ptrdiff_t(i));
        break;
      }
    }
  }
  if (!b) {
    // Rounds up to a multiple of 64, with 64 as the minimum: 100 gives 128, 64 stays 64, and 0
    // gives 64.
    size_t capacity = std::max<size_t>((size_t(size) + 63) & ~size_t(63), 64);
    try {
      b = new CBuffer(capacity);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  // shared_from_this requires the pool itself to be owned by a shared_ptr.
  b->Lend(shared_from_this(), size);
  *pp = b;
  return S_OK;
}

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

}  // namespace winlayer::wmf
