// The record file reader component: listed beside the writer, creatable,
// aggregatable and queryable; its interface adds nothing to IUnknown.
#pragma once

#include "WRecordFile/ModuleIds.h"
#include "framework/ComponentBase.h"

namespace wrecordfile {

struct IRecordFileReader : public IUnknown {};

class CRecordFileReader : public IRecordFileReader, public FRAMEWORKSDK::CFrameUnknown {
 public:
  CRecordFileReader(IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pComponentManager, HRESULT* phr);

  FRAME_DECLARE_IUNKNOWN

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  static FRAMEWORKSDK::INonDelegatingUnknown* Create(IUnknown* pOuter,
                                                     FRAMEWORKSDK::IComponentManager* pComponentManager,
                                                     HRESULT* phr);
};

}  // namespace wrecordfile
