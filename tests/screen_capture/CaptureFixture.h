// Virtual desktop, manual clock, captured log lines and frame recording for
// the capture library's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureLog.h"
#include "DesktopTest.h"
#include "screen_capture/GDIScreenCapture.h"
#include "screen_capture/ScrSource.h"
#include "windows.h"
#include "winlayer/control.h"
#include "winlayer/wprintf.h"

namespace capturetest {

using namespace screen_capture_lib;

using testsupport::ClearLog;
using testsupport::LogCount;
using testsupport::LogLines;
using testsupport::TestLog;

// Frames as the callback saw them.
struct Frames {
  std::mutex mutex;
  int count = 0;
  std::vector<DWORD> times;
  std::vector<uint8_t> last;
  const void* firstPtr = nullptr;
  bool samePtr = true;
  int length = 0;
  bool sameLength = true;
  int comDepth = -1;

  static void Callback(void* pData, int32_t nLength, void* pContext) {
    Frames* f = static_cast<Frames*>(pContext);
    std::lock_guard<std::mutex> g(f->mutex);
    if (!f->count) {
      f->firstPtr = pData;
      f->length = nLength;
    }
    f->samePtr = f->samePtr && pData == f->firstPtr;
    f->sameLength = f->sameLength && nLength == f->length;
    ++f->count;
    f->times.push_back(timeGetTime());
    f->last.assign(static_cast<uint8_t*>(pData), static_cast<uint8_t*>(pData) + nLength);
    f->comDepth = winlayer::control::ComInitDepth();
  }
};

// A source whose thread does nothing: the test drives the ticks.
class TickSource : public CScrSource {
 public:
  DWORD Run() override { return 0; }
  void Begin() { BeginPacingWindow(); }
  void Tick() { CaptureFrame(); }
  // Ticks every 10 ms from the current clock to `untilMs`.
  void TickUntil(uint64_t untilMs) {
    for (uint64_t t = winlayer::control::ClockMs() + 10; t <= untilMs; t += 10) {
      winlayer::control::SetClock(t);
      Tick();
    }
  }
};

inline constexpr uint8_t kMask24[3] = {0xA5, 0x6E, 0x3A};

class CaptureTest : public testsupport::DesktopTest {
 protected:
  void SetUp() override {
    winlayer::control::Reset();
    winlayer::control::UseManualClock(100000);
    desk = winlayer::UseVirtualDesktop(320, 240, 32);
    desk->ShowCursor(false);
    desk->SetBackground(RGB(0x10, 0x20, 0x30));
    ClearLog();
    SC_SetLogFunc(&TestLog);
  }
  void TearDown() override {
    SC_SetLogFunc(nullptr);
    winlayer::control::Reset();
    winlayer::SetDisplayBackend(nullptr);
  }

  static SC_PARAM Rect(int l, int t, int w, int h, int rate = 10) { return SC_PARAM{0, 0, l, t, w, h, rate}; }

  // Pixel (x, y) of a bottom-up 24-bit frame (y counted from the top).
  static const uint8_t* Pixel24(const std::vector<uint8_t>& frame, int width, int height, int x, int y) {
    return frame.data() + static_cast<size_t>(height - 1 - y) * width * 3 + x * 3;
  }
  static bool IsMask(const uint8_t* p) { return p[0] == 0xA5 && p[1] == 0x6E && p[2] == 0x3A; }
  static bool IsColour(const uint8_t* p, COLORREF c) {
    return p[0] == GetBValue(c) && p[1] == GetGValue(c) && p[2] == GetRValue(c);
  }
};

}  // namespace capturetest
