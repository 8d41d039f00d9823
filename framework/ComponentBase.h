// The component object base: a non-delegating unknown, a thread-safe reference
// count, the host's component manager and the module-wide live-object count.
//
// A component derives first from its main interface, then from CFrameUnknown:
//
//   class CThing : public IThing, public FRAMEWORKSDK::CFrameUnknown {
//    public:
//     CThing(IUnknown* pOuter, IComponentManager* pMgr, HRESULT* phr)
//         : CFrameUnknown(pOuter, pMgr) { *phr = S_OK; }
//     FRAME_DECLARE_IUNKNOWN
//     HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
//       if (!ppv) return E_POINTER;
//       if (IsEqualIID(riid, IID_IThing)) return FRAMEWORKSDK::GetInterface(static_cast<IThing*>(this), ppv);
//       return CFrameUnknown::NonDelegatingQueryInterface(riid, ppv);
//     }
//   };
//   // class table row: FRAMEWORKSDK::CreateComponent<CThing>
#pragma once

#include <new>

#include "framework/FrameworkInterfaces.h"

namespace FRAMEWORKSDK {

struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

// Creator of a class table row: (outer or null, component manager, result) ->
// the new object's non-delegating unknown (reference count 0) or null.
typedef INonDelegatingUnknown* (*ComponentCreator)(IUnknown* pOuter, IComponentManager* pComponentManager,
                                                   HRESULT* phr);

// Module-wide count of constructed and not yet destroyed objects.
LONG GetLiveObjectCount();

// Counts itself in the live-object count for its lifetime.
class CFrameBaseObject {
 public:
  CFrameBaseObject();
  CFrameBaseObject(const CFrameBaseObject&) = delete;
  CFrameBaseObject& operator=(const CFrameBaseObject&) = delete;

 protected:
  ~CFrameBaseObject();
};

// Stores pUnk in *ppv and adds a reference through that same pointer.
HRESULT GetInterface(IUnknown* pUnk, void** ppv);

class CFrameUnknown : public INonDelegatingUnknown, public CFrameBaseObject {
 public:
  CFrameUnknown(IUnknown* pOuter, IComponentManager* pComponentManager);
  virtual ~CFrameUnknown();

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

  IUnknown* GetOwner() const { return m_pUnknown; }
  IComponentManager* GetComponentManager() const { return m_pComponentManager; }
  // The non-delegating unknown as an IUnknown: what a query for IUnknown hands out.
  IUnknown* GetNonDelegatingUnknown() { return &m_NonDelegating; }

 protected:
  IUnknown* m_pUnknown;                     // controlling unknown, not counted
  volatile LONG m_cRef;                     // 0 after construction
  IComponentManager* m_pComponentManager;   // host object, not counted

 private:
  // A genuine IUnknown whose three slots are this object's non-delegating
  // operations, so callers holding it as IUnknown* make well-typed calls.
  class CNonDelegatingUnknown final : public IUnknown {
   public:
    explicit CNonDelegatingUnknown(CFrameUnknown* pOwner) : m_pOwner(pOwner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      return m_pOwner->NonDelegatingQueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_pOwner->NonDelegatingAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_pOwner->NonDelegatingRelease(); }

   private:
    CFrameUnknown* m_pOwner;
  };
  CNonDelegatingUnknown m_NonDelegating;
};

// The creator every class table row points to. T is constructed with
// (outer, component manager, result) and writes its verdict to the result.
template <class T>
INonDelegatingUnknown* CreateComponent(IUnknown* pOuter, IComponentManager* pComponentManager, HRESULT* phr) {
  if (!phr) return nullptr;
  T* pObject = nullptr;
  try {
    pObject = new T(pOuter, pComponentManager, phr);
  } catch (const std::bad_alloc&) {
    *phr = E_OUTOFMEMORY;
    return nullptr;
  } catch (...) {
    *phr = E_FAIL;
    return nullptr;
  }
  if (FAILED(*phr)) {
    delete pObject;
    return nullptr;
  }
  return static_cast<INonDelegatingUnknown*>(pObject);
}

}  // namespace FRAMEWORKSDK

// QueryInterface, AddRef and Release of a component's interfaces: forwarded
// unchanged to the controlling unknown.
#define FRAME_DECLARE_IUNKNOWN                                                  \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { \
    return m_pUnknown->QueryInterface(riid, ppv);                               \
  }                                                                             \
  ULONG STDMETHODCALLTYPE AddRef() override { return m_pUnknown->AddRef(); }    \
  ULONG STDMETHODCALLTYPE Release() override { return m_pUnknown->Release(); }
