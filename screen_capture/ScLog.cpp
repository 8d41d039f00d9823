#include "screen_capture/ScLog.h"

#include <atomic>

namespace screen_capture_lib {

namespace {
// Read by capture threads while host threads may store it again.
std::atomic<SC_LOG_FUNC> g_pfnLog{nullptr};
}  // namespace

void SC_SetLogFunc(SC_LOG_FUNC pfn) { g_pfnLog.store(pfn, std::memory_order_release); }

SC_LOG_FUNC SC_GetLogFunc() { return g_pfnLog.load(std::memory_order_acquire); }

}  // namespace screen_capture_lib
