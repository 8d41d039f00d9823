// The stream maker as the recorder drives it: created through the component
// manager with the test's settings, its files in a folder of the test's own.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "WRecordFile/RawStreamFormat.h"
#include "framework/ComPtr.h"
#include "host/ComponentManager.h"
#include "host/streammaker/StreamMaker.h"

namespace {

namespace fs = std::filesystem;
using FRAMEWORKSDK::ComPtr;
using FRAMEWORKSDK::IStreamMaker;
using FRAMEWORKSDK::RawStreamFormat;

// Keeps the first two values of each event, such as kStreamEventWriteFailed with EFBIG, and drops
// the other three.
class RecordingCallback final : public FRAMEWORKSDK::IStreamCallback {
 public:
  HRESULT STDMETHODCALLTYPE OnStreamEvent(DWORD a, DWORD b, DWORD, DWORD, DWORD) override {
    events.push_back({a, b});
    return S_OK;
  }
  std::vector<std::pair<DWORD, DWORD>> events;
};

class StreamMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("streammaker_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // The maker reports through this shared object, so a test that makes several makers puts a new
    // one here before the next Create.
    m_report = std::make_shared<host::StreamMakerReport>();
    m_settings.preset = "ultrafast";
  }
  void TearDown() override {
    // The files of a failed test stay for a look at them.
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // Registers anew on each call, so the settings and report of that moment are handed on. A
  // refused name does not fail here: the result is left in m_nameResult for the test to check, and
  // the maker is returned all the same.
  ComPtr<IStreamMaker> Create(const std::string& name) {
    host::RegisterStreamMaker(m_manager, m_settings, m_report);
    ComPtr<IStreamMaker> maker;
    EXPECT_EQ(m_manager.CreateComponent(FRAMEWORKSDK::CLSID_StreamMaker, FRAMEWORKSDK::IID_IStreamMaker, nullptr,
                                        maker.PutVoid()),
              S_OK);
    // Each byte becomes one 16-bit unit, so names must be ASCII; a Linux wchar_t is 32 bits wide
    // and would not fit.
    const std::u16string wide(name.begin(), name.end());
    m_nameResult = maker ? maker->SetOutputFileName(reinterpret_cast<const WCHAR*>(wide.c_str())) : E_FAIL;
    return maker;
  }

  // 64 x 48 pictures of 32-bit BGRA at 10 frames a second, no audio.
  static RawStreamFormat VideoFormat(WORD bits = 32) {
    // Zeroed first, so bHasAudio stays 0 until a test sets it.
    RawStreamFormat f{};
    f.wWidth = 64;
    f.wHeight = 48;
    f.wFrameRate = 10;
    f.wBitCount = bits;
    f.bHasVideo = 1;
    return f;
  }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  fs::path m_dir;
  host::ComponentManager m_manager;
  host::StreamMakerSettings m_settings;
  std::shared_ptr<host::StreamMakerReport> m_report;
  HRESULT m_nameResult = E_FAIL;
};

}  // namespace
