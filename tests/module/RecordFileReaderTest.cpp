/*
 * Checks the COM behaviour of the reader: which interfaces it answers, how references are counted
 * and how it lives inside an outer object. Returned counts are checked together with
 * GetLiveObjectCount, which must be back at 0 when a test ends. In the aggregated case
 * COuterObject passes itself to the factory and keeps the reader's inner IUnknown, so references
 * taken through the reader's interface land on the outer object's count.
 */
#include "ModuleFixture.h"
#include "WRecordFile/RecordFileReader.h"

using namespace wrecordfile;

namespace {

// A real outer object that aggregates a reader created through the factory.
class COuterObject final : public IUnknown {
 public:
  // An aggregated object has to be asked for IID_IUnknown, the one interface that does not
  // delegate to the outer. m_cRef is already 1 when this body runs, so a passing AddRef and
  // Release during creation cannot delete the half-built object.
  explicit COuterObject(const FRAMEWORKSDK::ModuleEntryTable& table, FRAMEWORKSDK::IComponentManager* pMgr) {
    m_hrCreate = table.pfnCreateInstance(&CLSID_WRecordFileReader, &IID_IUnknown, this, pMgr,
                                         reinterpret_cast<void**>(&m_pInner));
  }
  ~COuterObject() {
    // This must go to the inner unknown: releasing a delegating interface would come back to this
    // object's own Release.
    if (m_pInner) m_pInner->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // The interface handed out here delegates its AddRef, so the new reference is counted in
    // m_cRef. m_pInner must not be null, hence the asserts in the test before the first query.
    if (IsEqualIID(riid, IID_IRecordFileReader)) return m_pInner->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied because m_cRef is gone once the object has deleted itself.
    ULONG c = --m_cRef;
    if (c == 0) delete this;
    return c;
  }
  HRESULT m_hrCreate = E_FAIL;
  IUnknown* m_pInner = nullptr;  // the reader's non-delegating unknown
  ULONG m_cRef = 1;
};

TEST_F(ModuleTest, ReaderAnswersItsInterfaceAndIUnknownOnly) {
  IRecordFileReader* pReader = nullptr;
  ASSERT_EQ(Create(CLSID_WRecordFileReader, IID_IRecordFileReader, nullptr, &m_manager,
                   reinterpret_cast<void**>(&pReader)),
            S_OK);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 1);
  EXPECT_EQ(static_cast<CRecordFileReader*>(pReader)->GetComponentManager(), &m_manager);
  EXPECT_EQ(pReader->AddRef(), 2u) << "the factory must leave one reference";
  EXPECT_EQ(pReader->Release(), 1u);

  const IID refused[] = {IID_IRecordFileWriter, IID_IScreenRecorder, FRAMEWORKSDK::IID_IStreamMaker,
                         FRAMEWORKSDK::IID_IHostLogService};
  for (const IID& iid : refused) {
    // A start value other than null proves that a refusal clears the pointer instead of leaving it
    // alone.
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(pReader->QueryInterface(iid, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
  }
  EXPECT_EQ(pReader->QueryInterface(IID_IRecordFileReader, nullptr), E_POINTER);

  IUnknown* pUnk1 = nullptr;
  IUnknown* pUnk2 = nullptr;
  ASSERT_EQ(pReader->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk1)), S_OK);
  IRecordFileReader* pAgain = nullptr;
  ASSERT_EQ(pUnk1->QueryInterface(IID_IRecordFileReader, reinterpret_cast<void**>(&pAgain)), S_OK);
  EXPECT_EQ(pAgain, pReader);
  ASSERT_EQ(pAgain->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk2)), S_OK);
  EXPECT_EQ(pUnk1, pUnk2) << "one identity";
  // Three successful queries added three references; with these returned, only the factory's is
  // left and the last Release gives 0.
  pUnk2->Release();
  pAgain->Release();
  pUnk1->Release();
  EXPECT_EQ(pReader->Release(), 0u);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);
}

TEST_F(ModuleTest, ReaderCreatorWithoutResultPointer) {
  EXPECT_EQ(CRecordFileReader::Create(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);
}

TEST_F(ModuleTest, AggregatedReaderLivesAsLongAsItsOuter) {
  // It has to be on the heap, since its Release deletes it.
  auto* pOuter = new COuterObject(m_table, &m_manager);
  ASSERT_EQ(pOuter->m_hrCreate, S_OK);
  ASSERT_NE(pOuter->m_pInner, nullptr);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 1);

  IRecordFileReader* pReader = nullptr;
  ASSERT_EQ(pOuter->QueryInterface(IID_IRecordFileReader, reinterpret_cast<void**>(&pReader)), S_OK);
  EXPECT_EQ(pOuter->m_cRef, 2u) << "the query's reference belongs to the outer object";
  EXPECT_EQ(pReader->AddRef(), 3u);
  EXPECT_EQ(pOuter->m_cRef, 3u);
  IUnknown* pIdentity = nullptr;
  ASSERT_EQ(pReader->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pIdentity)), S_OK);
  EXPECT_EQ(pIdentity, static_cast<IUnknown*>(pOuter));
  // The identity query had raised the outer's count to 4; this brings it back to 3, and the next
  // two releases give 2 and 1.
  pIdentity->Release();
  EXPECT_EQ(pReader->Release(), 2u);
  EXPECT_EQ(pReader->Release(), 1u);
  // The inner non-delegating unknown still holds exactly the outer's reference.
  EXPECT_EQ(pOuter->m_pInner->AddRef(), 2u);
  EXPECT_EQ(pOuter->m_pInner->Release(), 1u);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 1);
  // The last release deletes the outer, whose destructor drops the inner reference, so the live
  // count falls from 1 to 0.
  EXPECT_EQ(pOuter->Release(), 0u);
  EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0);
}

}  // namespace
