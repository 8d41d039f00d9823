#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "ChildProcess.h"
#include "WRecordFile/ModuleIds.h"
#include "framework/ModuleEntry.h"

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  std::string cmd = "nm -D --defined-only '" + path + "' 2>&1";
  int status = -1;
  std::istringstream lines(testsupport::Shell(cmd, &status));
  for (std::string s; std::getline(lines, s);) {
    while (!s.empty() && s.back() == '\r') s.pop_back();
    size_t sp = s.rfind(' ');
    names.insert(sp == std::string::npos ? s : s.substr(sp + 1));
  }
  EXPECT_EQ(status, 0) << "nm failed on " << path;
  return names;
}

TEST(ModuleExports, OnlyQXDll) {
  EXPECT_EQ(DefinedDynamicSymbols(RADIDIDO_MODULE_FILE), std::set<std::string>{"QXDll"});
}

TEST(ModuleExports, LoadedModuleWorksThroughItsExport) {
  void* h = dlopen(RADIDIDO_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto pfn = reinterpret_cast<FRAMEWORKSDK::PFN_QXDll>(dlsym(h, "QXDll"));
  ASSERT_NE(pfn, nullptr);
  EXPECT_EQ(dlsym(h, "_ZN11wrecordfile17ModuleLogCallbackEPKDsz"), nullptr);
  FRAMEWORKSDK::ModuleEntryTable table{};
  table.cbSize = sizeof table;
  ASSERT_EQ(pfn(&table), S_OK);
  DWORD v = 0;
  EXPECT_EQ(table.pfnGetModuleVersion(&v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v, 0x01000001u);
  IUnknown* pUnk = nullptr;
  ASSERT_EQ(table.pfnCreateInstance(&wrecordfile::CLSID_WRecordFileReader, &IID_IUnknown, nullptr, nullptr,
                                    reinterpret_cast<void**>(&pUnk)),
            S_OK);
  EXPECT_EQ(table.pfnCanUnloadNow(), S_FALSE);
  EXPECT_EQ(pUnk->Release(), 0u);
  EXPECT_EQ(table.pfnCanUnloadNow(), S_OK);
  EXPECT_EQ(dlclose(h), 0);
}

}  // namespace
