// The text that programs of a test leave: a file's contents, a shell
// command's standard output.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ChildProcess.h"

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One shell runner serves every test.
using testsupport::Shell;
