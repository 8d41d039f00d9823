/*
 * Checks how components count references, hand out interfaces, and are created and destroyed,
 * alone or inside an outer object. CreateComponent builds a CTestThing, which takes its orders
 * from the static ThingArgs and reports its destruction to a ThingStats outside itself. A new
 * component has a count of zero, so a test must take a reference before the matching release can
 * destroy it. The fixture resets the shared settings before each test and afterwards compares the
 * number of live objects with the number at the start.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/ComPtr.h"
#include "framework/ComponentBase.h"

using namespace FRAMEWORKSDK;

namespace {

// {6A1E2A10-0C11-4B7E-9C55-0D7B7A0A0001}
constexpr IID IID_ITestThing = {0x6A1E2A10, 0x0C11, 0x4B7E, {0x9C, 0x55, 0x0D, 0x7B, 0x7A, 0x0A, 0x00, 0x01}};
// {6A1E2A10-0C11-4B7E-9C55-0D7B7A0A0002}
constexpr IID IID_IOther = {0x6A1E2A10, 0x0C11, 0x4B7E, {0x9C, 0x55, 0x0D, 0x7B, 0x7A, 0x0A, 0x00, 0x02}};

struct ITestThing : public IUnknown {
  virtual int STDMETHODCALLTYPE Value() = 0;
};

// Kept outside the component, so that the numbers can still be read after it is destroyed.
struct ThingStats {
  int destructions = 0;
  ULONG addRefInDtor = 0;
  ULONG releaseInDtor = 0;
};

enum class Verdict { kOk, kFail, kThrowRuntime, kThrowBadAlloc };

// CreateComponent gives the constructor only an owner, a manager and a result pointer, so
// everything else reaches it through these statics. They must be set before the component is
// created.
struct ThingArgs {
  static inline Verdict verdict = Verdict::kOk;
  static inline ThingStats* stats = nullptr;
  static inline bool touchInDtor = false;
};

// Carries two sets of the IUnknown calls. Those reached through ITestThing go to the owner, while
// the NonDelegating ones work on the component's own count.
class CTestThing : public ITestThing, public CFrameUnknown {
 public:
  CTestThing(IUnknown* pOuter, IComponentManager* pMgr, HRESULT* phr) : CFrameUnknown(pOuter, pMgr) {
    switch (ThingArgs::verdict) {
      case Verdict::kOk: *phr = S_OK; break;
      case Verdict::kFail: *phr = E_INVALIDARG; break;
      case Verdict::kThrowRuntime: throw std::runtime_error("ctor");
      case Verdict::kThrowBadAlloc: throw std::bad_alloc();
    }
    // Reached only when nothing was thrown. A component that reports failure through phr is fully
    // built, so its destructor runs and is counted.
    m_pStats = ThingArgs::stats;
  }
  ~CTestThing() override {
    if (!m_pStats) return;
    ++m_pStats->destructions;
    if (ThingArgs::touchInDtor) {
      // A pair made during destruction must not start a second destruction.
      m_pStats->addRefInDtor = NonDelegatingAddRef();
      m_pStats->releaseInDtor = NonDelegatingRelease();
    }
  }
  // Supplies the three IUnknown methods of ITestThing, which pass each call on to the owner.
  FRAME_DECLARE_IUNKNOWN
  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The cast picks the ITestThing part of the object, whose address can differ from that of the
    // other base. All other interfaces, IUnknown included, are left to the base class.
    if (IsEqualIID(riid, IID_ITestThing)) return GetInterface(static_cast<ITestThing*>(this), ppv);
    return CFrameUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  int STDMETHODCALLTYPE Value() override { return 42; }
  LONG Count() const { return m_cRef; }
  // The component's own non-delegating unknown when it stands alone, or the outer object when it
  // is aggregated.
  IUnknown* Owner() const { return m_pUnknown; }

 private:
  ThingStats* m_pStats = nullptr;
};

// A real outer object that aggregates a CTestThing and exposes its interface.
class COuter final : public IUnknown {
 public:
  // The inner component starts at a count of zero, so the outer object takes one reference of its
  // own. It uses the non-delegating call because AddRef on the inner interface would count on the
  // outer object instead.
  COuter() {
    HRESULT hr = E_FAIL;
    m_pInnerND = CreateComponent<CTestThing>(this, nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    m_pInnerND->NonDelegatingAddRef();
  }
  ~COuter() {
    // Gives back the reference taken in the constructor, which destroys the inner component.
    if (m_pInnerND) m_pInnerND->NonDelegatingRelease();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // Must be the non-delegating query: the ordinary one would be passed back to this method and
    // never end. The reference it adds still lands on this object, because the returned interface
    // delegates its AddRef.
    if (IsEqualIID(riid, IID_ITestThing)) return m_pInnerND->NonDelegatingQueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // A plain increment, so this object must stay on one thread.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is copied first, because the member no longer exists after the delete.
    ULONG c = --m_cRef;
    if (c == 0) delete this;
    return c;
  }
  // Starts at one for whoever called new, unlike a component, which starts at zero.
  ULONG m_cRef = 1;
  INonDelegatingUnknown* m_pInnerND = nullptr;
};

class ComponentBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThingArgs::verdict = Verdict::kOk;
    ThingArgs::stats = &m_stats;
    ThingArgs::touchInDtor = false;
    // Tests compare against this number and not against zero, so objects that were alive before do
    // no harm.
    m_liveBefore = GetLiveObjectCount();
  }
  void TearDown() override {
    // m_stats goes away with the fixture, so the static pointer must not outlive it.
    ThingArgs::stats = nullptr;
    EXPECT_EQ(GetLiveObjectCount(), m_liveBefore) << "an object leaked";
  }
  // Returns a component without any reference. The caller has to add one before releasing, and
  // must not touch the pointer after the release that returns 0.
  static CTestThing* NewThing() {
    HRESULT hr = E_FAIL;
    INonDelegatingUnknown* p = CreateComponent<CTestThing>(nullptr, nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    return static_cast<CTestThing*>(p);
  }
  ThingStats m_stats;
  LONG m_liveBefore = 0;
};

TEST_F(ComponentBaseTest, FreshObjectStartsAtZeroAndCountsAsLive) {
  CTestThing* p = NewThing();
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(GetLiveObjectCount(), m_liveBefore + 1);
  EXPECT_EQ(p->Owner(), p->GetNonDelegatingUnknown());
  EXPECT_EQ(p->NonDelegatingAddRef(), 1u);
  EXPECT_EQ(p->NonDelegatingRelease(), 0u);
  EXPECT_EQ(m_stats.destructions, 1);
}

// Follows one count through both kinds of pointer: the query makes it 1, the two added references
// 3, and the query for ITestThing 4. The releases then go 3, 2, 1 and 0, and only the last
// destroys the object.
TEST_F(ComponentBaseTest, QueryForIUnknownHandsOutNonDelegatingUnknown) {
  CTestThing* p = NewThing();
  IUnknown* pUnk = nullptr;
  ASSERT_EQ(p->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
  EXPECT_EQ(pUnk, p->GetNonDelegatingUnknown());
  EXPECT_EQ(p->NonDelegatingAddRef(), 2u);  // one from the query, one new
  // The handed-out unknown acts on the object itself.
  EXPECT_EQ(pUnk->AddRef(), 3u);
  ITestThing* pThing = nullptr;
  ASSERT_EQ(pUnk->QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&pThing)), S_OK);
  EXPECT_EQ(pThing->Value(), 42);
  EXPECT_EQ(pThing->Release(), 3u);
  EXPECT_EQ(pUnk->Release(), 2u);
  EXPECT_EQ(p->NonDelegatingRelease(), 1u);
  EXPECT_EQ(m_stats.destructions, 0);
  EXPECT_EQ(pUnk->Release(), 0u);
  EXPECT_EQ(m_stats.destructions, 1);
}

TEST_F(ComponentBaseTest, QueryRefusalsAndNullOutPointer) {
  CTestThing* p = NewThing();
  p->NonDelegatingAddRef();
  // Starts as a non-null value, so the check below proves that a refused query clears it.
  void* pv = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IOther, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(p->NonDelegatingQueryInterface(IID_ITestThing, nullptr), E_POINTER);
  // The qualified name bypasses the override in CTestThing, so the base class's own null check is
  // tested.
  EXPECT_EQ(p->CFrameUnknown::NonDelegatingQueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(p->Count(), 1) << "a refused query changed the count";
  // The base answers only IUnknown.
  pv = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(p->CFrameUnknown::NonDelegatingQueryInterface(IID_ITestThing, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(p->NonDelegatingRelease(), 0u);
}

TEST_F(ComponentBaseTest, GetInterfaceStoresAndAddsReferenceThroughPointer) {
  CTestThing* p = NewThing();
  p->NonDelegatingAddRef();
  EXPECT_EQ(GetInterface(static_cast<ITestThing*>(p), nullptr), E_POINTER);
  EXPECT_EQ(p->Count(), 1);
  void* pv = nullptr;
  EXPECT_EQ(GetInterface(static_cast<ITestThing*>(p), &pv), S_OK);
  EXPECT_EQ(pv, static_cast<ITestThing*>(p));
  EXPECT_EQ(p->Count(), 2);
  static_cast<ITestThing*>(pv)->Release();
  EXPECT_EQ(p->NonDelegatingRelease(), 0u);
}

// The destructor adds and releases a reference while the object is being destroyed. With the count
// held at 1 the pair gives 2 and 1; from 0 it would give 1 and 0, and that 0 would start a second
// destruction.
TEST_F(ComponentBaseTest, CountHeldAtOneDuringDestruction) {
  ThingArgs::touchInDtor = true;
  CTestThing* p = NewThing();
  p->NonDelegatingAddRef();
  EXPECT_EQ(p->NonDelegatingRelease(), 0u);
  EXPECT_EQ(m_stats.destructions, 1);
  EXPECT_EQ(m_stats.addRefInDtor, 2u);
  EXPECT_EQ(m_stats.releaseInDtor, 1u);
}

TEST_F(ComponentBaseTest, CreatorVerdicts) {
  HRESULT hr = S_OK;
  // Without a place for the result no component is made at all.
  EXPECT_EQ(CreateComponent<CTestThing>(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLiveObjectCount(), m_liveBefore);

  struct Case {
    Verdict verdict;
    HRESULT expected;
  } cases[] = {
      {Verdict::kFail, E_INVALIDARG},
      {Verdict::kThrowRuntime, E_FAIL},
      {Verdict::kThrowBadAlloc, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    ThingArgs::verdict = c.verdict;
    // Reset to success each time, so the expected code must come from this creation and not from
    // the previous one.
    hr = S_OK;
    EXPECT_EQ(CreateComponent<CTestThing>(nullptr, nullptr, &hr), nullptr);
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(GetLiveObjectCount(), m_liveBefore) << "a failed creation left an object";
  }
  // In the kFail case the constructor ran to its end, so the object is destroyed normally. In the
  // two throwing cases it never finished, and C++ runs no destructor for such an object.
  EXPECT_EQ(m_stats.destructions, 1) << "only the object whose constructor finished is destroyed";
}

// The outer count starts at 1, the query makes it 2, AddRef 3 and the query for IUnknown 4. The
// releases bring it back to 1, and the last one deletes the outer object and the inner one with
// it.
TEST_F(ComponentBaseTest, AggregatedObjectForwardsToOuter) {
  auto* pOuter = new COuter;
  // Only the inner component adds to the live count; COuter is not built on the framework's base.
  EXPECT_EQ(GetLiveObjectCount(), m_liveBefore + 1);
  auto* pInner = static_cast<CTestThing*>(pOuter->m_pInnerND);
  EXPECT_EQ(pInner->Owner(), static_cast<IUnknown*>(pOuter));
  EXPECT_EQ(pInner->Count(), 1);

  ITestThing* pThing = nullptr;
  ASSERT_EQ(pOuter->QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&pThing)), S_OK);
  EXPECT_EQ(pOuter->m_cRef, 2u) << "the query's reference must land on the outer object";
  EXPECT_EQ(pThing->AddRef(), 3u);
  EXPECT_EQ(pOuter->m_cRef, 3u);
  EXPECT_EQ(pInner->Count(), 1) << "the inner count must not move";

  // QueryInterface through the inner main interface reaches the outer identity.
  IUnknown* pUnk = nullptr;
  ASSERT_EQ(pThing->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
  EXPECT_EQ(pUnk, static_cast<IUnknown*>(pOuter));
  pUnk->Release();

  pThing->Release();
  pThing->Release();
  EXPECT_EQ(m_stats.destructions, 0);
  EXPECT_EQ(pOuter->Release(), 0u);
  EXPECT_EQ(m_stats.destructions, 1);
}

TEST_F(ComponentBaseTest, ConcurrentReferenceCounting) {
  CTestThing* p = NewThing();
  // This reference stays for the whole run, so the pairs in the threads move the count between 1
  // and 3 and can never destroy the object.
  p->NonDelegatingAddRef();
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([p] {
      for (int i = 0; i < kPerThread; ++i) {
        p->NonDelegatingAddRef();
        p->NonDelegatingRelease();
      }
    });
  for (auto& th : threads) th.join();
  // A lost update among the 40000 pairs would leave another number here.
  EXPECT_EQ(p->Count(), 1);
  EXPECT_EQ(m_stats.destructions, 0);
  EXPECT_EQ(p->NonDelegatingRelease(), 0u);
}

// The count shows who owns what: copying adds a reference, moving does not, and Detach and Attach
// hand one over without changing it. At the end of the block a and d hold the last two, and
// dropping them destroys the object.
TEST_F(ComponentBaseTest, ComPtrOwnsOneReference) {
  CTestThing* p = NewThing();
  {
    ComPtr<ITestThing> a;
    ASSERT_EQ(p->NonDelegatingQueryInterface(IID_ITestThing, a.PutVoid()), S_OK);
    EXPECT_EQ(p->Count(), 1);
    ComPtr<ITestThing> b = a;
    EXPECT_EQ(p->Count(), 2);
    ComPtr<ITestThing> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(p->Count(), 2);
    ComPtr<IUnknown> u;
    EXPECT_EQ(a.As(IID_IUnknown, u), S_OK);
    EXPECT_EQ(p->Count(), 3);
    ComPtr<IUnknown> none;
    // A query on an empty pointer fails, yet it still clears u, which takes the count from 3 to 2.
    EXPECT_EQ(none.As(IID_IUnknown, u), E_POINTER);
    EXPECT_EQ(p->Count(), 2) << "As() must drop what its out pointer held";
    ITestThing* raw = c.Detach();
    EXPECT_EQ(p->Count(), 2);
    auto d = ComPtr<ITestThing>::Attach(raw);
    EXPECT_EQ(p->Count(), 2);
  }
  EXPECT_EQ(m_stats.destructions, 1);
}

}  // namespace
