// What a test needs of the machine (a program, a kernel feature). A developer
// without it sees the test skipped; under CI (CI set, and not "false" or "0"),
// where scripts/setup installs everything, its absence is a fault of the setup
// and the test fails instead of passing by skipping.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

inline bool InCi() {
  const char* ci = std::getenv("CI");
  if (!ci || !*ci) return false;
  const std::string v = ci;
  return v != "false" && v != "0";
}

}  // namespace testsupport

// Skips (or, under CI, fails) the running test when `missing` names what it
// lacks; an empty `missing` lets it go on. Use where GTEST_SKIP could be.
#define RADIDIDO_NEED(missing)                                                                      \
  if (const std::string radidido_missing_ = (missing); radidido_missing_.empty()) {                 \
  } else if (testsupport::InCi()) {                                                                 \
    FAIL() << "this machine lacks " << radidido_missing_ << " (scripts/setup installs it under CI)"; \
  } else                                                                                            \
    GTEST_SKIP() << "this machine lacks " << radidido_missing_ << " (scripts/setup installs it)"
