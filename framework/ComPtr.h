// A small owning pointer for COM-style interfaces, for host-side code.
#pragma once

#include <utility>

#include "winlayer/wintypes.h"

namespace FRAMEWORKSDK {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Adds a reference to p.
  explicit ComPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.m_p) {}
  ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }

  // Takes over a reference the caller already owns.
  static ComPtr Attach(T* p) {
    ComPtr r;
    r.m_p = p;
    return r;
  }
  T* Detach() { return std::exchange(m_p, nullptr); }
  void Reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Out-parameter for calls that hand out a reference; drops the old one.
  T** Put() {
    Reset();
    return &m_p;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  // Queries into out, which lets go of what it held first.
  template <class U>
  HRESULT As(REFIID iid, ComPtr<U>& out) const {
    void** ppv = out.PutVoid();
    if (!m_p) return E_POINTER;
    return m_p->QueryInterface(iid, ppv);
  }

 private:
  T* m_p = nullptr;
};

}  // namespace FRAMEWORKSDK
