// Helpers shared by the base library's tests.
#pragma once

#include <chrono>
#include <future>
#include <thread>

namespace basetest {

// Generous real-time bound: only a hang or a lost wake-up runs into it.
constexpr auto kHangGuard = std::chrono::seconds(10);
// How long a blocked thread is given to (wrongly) get through.
constexpr auto kSettle = std::chrono::milliseconds(50);

template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within) {
  return f.wait_for(within) == std::future_status::ready;
}

template <class T>
bool Finishes(std::future<T>& f) {
  return f.wait_for(kHangGuard) == std::future_status::ready;
}

template <class Pred>
bool Eventually(Pred p) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!p()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace basetest
