/*
 * Implements a COM component that holds no data of its own: it answers for its own interface and
 * leaves the rest to the frame base class.
 */
#include "WRecordFile/RecordFileReader.h"

namespace wrecordfile {

CRecordFileReader::CRecordFileReader(IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pComponentManager,
                                     HRESULT* phr)
    : CFrameUnknown(pOuter, pComponentManager) {
  // Nothing here can fail, so success is reported at once; phr may be null.
  if (phr) *phr = S_OK;
}

HRESULT STDMETHODCALLTYPE CRecordFileReader::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IRecordFileReader))
    return FRAMEWORKSDK::GetInterface(static_cast<IRecordFileReader*>(this), ppv);
  return CFrameUnknown::NonDelegatingQueryInterface(riid, ppv);
}

FRAMEWORKSDK::INonDelegatingUnknown* CRecordFileReader::Create(IUnknown* pOuter,
                                                               FRAMEWORKSDK::IComponentManager* pComponentManager,
                                                               HRESULT* phr) {
  return FRAMEWORKSDK::CreateComponent<CRecordFileReader>(pOuter, pComponentManager, phr);
}

}  // namespace wrecordfile
