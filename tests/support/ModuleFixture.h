// Puts the module's module-wide state back to unlinked around each test.
#pragma once

#include <gtest/gtest.h>

#include "HostDoubles.h"
#include "WRecordFile/Log.h"
#include "WRecordFile/ModuleIds.h"
#include "WRecordFile/WRecordFile.h"
#include "screen_capture/ScLog.h"

// Checks the module's global state on both sides of a test, so that a leaked object is reported
// where it happened and does not disturb the next test.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_table.cbSize = sizeof(m_table);
    ASSERT_EQ(QXDll(&m_table), S_OK);
    ASSERT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0) << "an earlier test leaked an object";
    ASSERT_EQ(m_table.pfnCanUnloadNow(), S_OK);
    screen_capture_lib::SC_SetLogFunc(nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(FRAMEWORKSDK::GetLiveObjectCount(), 0) << "the test leaked an object";
    // Asked again after the test so that the module lets go of the host's log service, which the
    // last check expects.
    m_table.pfnCanUnloadNow();
    screen_capture_lib::SC_SetLogFunc(nullptr);
    EXPECT_EQ(wrecordfile::g_pHostLogService, nullptr);
  }
  HRESULT Create(const CLSID& clsid, const IID& iid, IUnknown* pOuter, FRAMEWORKSDK::IComponentManager* pMgr,
                 void** ppv) {
    return m_table.pfnCreateInstance(&clsid, &iid, pOuter, pMgr, ppv);
  }

  FRAMEWORKSDK::ModuleEntryTable m_table{};
  // Declared before the doubles that keep its address, so it is built before them and destroyed
  // after them.
  testdoubles::CallLog m_log;
  testdoubles::FakeLogService m_service{&m_log};
  testdoubles::FakeComponentManager m_manager{&m_log, &m_service};
};
