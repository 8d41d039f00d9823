// Shared fixture of the kernel-layer tests: every test starts from the
// layer's defaults.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "windows.h"
#include "winlayer/control.h"

namespace kerneltest {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { winlayer::control::Reset(); }
  void TearDown() override { winlayer::control::Reset(); }
};

// Polls `cond` for up to five real seconds; for handshakes between threads
// whose order the test cannot otherwise observe.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace kerneltest
