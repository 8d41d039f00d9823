// Test support: programs a test needs from the system. Without them a test is
// skipped on a developer's machine; in CI (CI=true) it fails, so that a
// missing package never passes unnoticed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// The names of `programs` found neither on PATH nor as an existing file.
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
  return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace testsupport

// In a test body: skips (or, in CI, fails) when one of the programs is missing.
#define REQUIRE_PROGRAMS(...)                                                                            \
  do {                                                                                                   \
    if (const std::string missing_ = ::testsupport::MissingPrograms({__VA_ARGS__}); !missing_.empty()) { \
      if (::testsupport::InCi()) FAIL() << "missing " << missing_ << " (scripts/setup installs it)";     \
      GTEST_SKIP() << "missing " << missing_ << " (scripts/setup installs it)";                          \
    }                                                                                                    \
  } while (0)
