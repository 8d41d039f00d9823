// What a test needs of the machine (a program, a kernel feature). A developer
// without it sees the test skipped; under CI (CI set, and not "false" or "0"),
// where scripts/setup installs everything, its absence is a fault of the setup
// and the test fails instead of passing by skipping.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Those of `programs` (names looked up on PATH, or paths) this machine lacks,
// as one text for RADIDIDO_NEED; "" when it has them all.
inline std::string MissingPrograms(const std::vector<std::string>& programs) {
  std::string missing;
  const char* path = std::getenv("PATH");
  for (const std::string& program : programs) {
    bool bFound = program.find('/') != std::string::npos && access(program.c_str(), F_OK) == 0;
    for (std::string dirs = path ? path : ""; !bFound && !dirs.empty();) {
      const size_t colon = dirs.find(':');
      bFound = access((dirs.substr(0, colon) + "/" + program).c_str(), X_OK) == 0;
      dirs = colon == std::string::npos ? "" : dirs.substr(colon + 1);
    }
    if (!bFound) missing += (missing.empty() ? "" : ", ") + program;
  }
  return missing;
}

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
