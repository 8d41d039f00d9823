// A fixture's virtual desktop and the windows a test adds to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "windows.h"
#include "winlayer/control.h"

namespace testsupport {

class DesktopTest : public ::testing::Test {
 protected:
  // A window of `colour` on top, owned by process `pid` and its thread pid + 1.
  HWND AddWindow(RECT rc, COLORREF colour, DWORD pid = 100, const char16_t* cls = u"TestWindow") {
    winlayer::VirtualWindow w;
    w.rect = rc;
    w.colour = colour;
    w.processId = pid;
    w.threadId = pid + 1;
    w.className = cls;
    return desk->CreateWindow(w);
  }

  std::shared_ptr<winlayer::VirtualDesktop> desk;
};

}  // namespace testsupport
