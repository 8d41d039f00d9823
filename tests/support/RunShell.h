// Test support: runs a shell command and returns what it printed on stdout.
#pragma once

#include <cstdio>
#include <string>

namespace testsupport {

inline std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace testsupport
