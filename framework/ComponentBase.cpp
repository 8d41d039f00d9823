/*
 * Gives components their reference counting and lifetime. Interface calls go to the controlling
 * unknown, while the object's own count is reached through m_NonDelegating, which a query for
 * IID_IUnknown hands out. That count starts at 0, a first query for IID_IUnknown raises it to 1,
 * and the Release that brings it back to 0 deletes the object.
 */
#include "framework/ComponentBase.h"

#include "windows.h"

namespace FRAMEWORKSDK {

namespace {
volatile LONG g_cLiveObjects = 0;
}  // namespace

// Exchanging 0 for 0 changes nothing, so this serves as an atomic read.
LONG GetLiveObjectCount() { return InterlockedCompareExchange(&g_cLiveObjects, 0, 0); }

CFrameBaseObject::CFrameBaseObject() { InterlockedIncrement(&g_cLiveObjects); }

CFrameBaseObject::~CFrameBaseObject() { InterlockedDecrement(&g_cLiveObjects); }

HRESULT GetInterface(IUnknown* pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  if (!pUnk) return E_NOINTERFACE;
  pUnk->AddRef();
  return S_OK;
}

CFrameUnknown::CFrameUnknown(IUnknown* pOuter, IComponentManager* pComponentManager)
    : m_pUnknown(nullptr), m_cRef(0), m_pComponentManager(pComponentManager), m_NonDelegating(this) {
  // Without an outer object the component is its own controlling unknown, and delegated calls end
  // in m_cRef.
  m_pUnknown = pOuter ? pOuter : &m_NonDelegating;
}

CFrameUnknown::~CFrameUnknown() = default;

HRESULT STDMETHODCALLTYPE CFrameUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown)) return GetInterface(&m_NonDelegating, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CFrameUnknown::NonDelegatingAddRef() {
  LONG cRef = InterlockedIncrement(&m_cRef);
  return cRef > 1 ? static_cast<ULONG>(cRef) : 1u;
}

ULONG STDMETHODCALLTYPE CFrameUnknown::NonDelegatingRelease() {
  LONG cRef = InterlockedDecrement(&m_cRef);
  if (cRef == 0) {
    // Held at 1 while the destructors run, so an AddRef/Release pair made
    // during destruction cannot start a second one.
    m_cRef = 1;
    delete this;
    return 0;
  }
  return cRef > 1 ? static_cast<ULONG>(cRef) : 1u;
}

}  // namespace FRAMEWORKSDK
