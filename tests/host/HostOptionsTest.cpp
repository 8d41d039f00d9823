/*
 * Checks the options that the commands share and what is built from them. TakeHostOptions removes
 * them from argv, wherever they stand before "--", and leaves the remainder to the command. The
 * module path comes from the command line first, then from the environment, then from a default
 * location. OpenHost finally turns the options into a manager with its log and module. Environment
 * variables belong to the whole process, so the tests that change one restore it through a guard.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/HostOptions.h"

using namespace host;

namespace {

struct Argv {
  explicit Argv(std::vector<std::string> a) : strings(std::move(a)) {
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  // Reads back what is left, using the reduced count that the call under test returned. The
  // strings themselves stay owned by the struct.
  std::vector<std::string> Rest(int argc) const {
    std::vector<std::string> r;
    for (int i = 0; i < argc; ++i) r.push_back(ptrs[i]);
    return r;
  }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  // Copies the old value, because the pointer from getenv may become invalid when the variable is
  // changed. The name is kept as a bare pointer and has to outlive the guard; the tests pass
  // literals.
  explicit EnvGuard(const char* name) : m_name(name) {
    const char* v = std::getenv(name);
    if (v) m_old = v;
  }
  ~EnvGuard() {
    // An unset variable and an empty one are different states, hence the optional: a variable that
    // did not exist is removed again instead of being set to "".
    if (m_old)
      setenv(m_name, m_old->c_str(), 1);
    else
      unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// In the second case "-3" is the value of --log-level although it starts with a dash, and argc
// falls from 4 to 2. A level that was not given is nullopt, which keeps it apart from a given 0.
TEST(HostOptions, TakesSharedOptionsAnywhere) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> rest;
    std::string logFile;
    std::optional<LONG> level;
    std::string module;
  } cases[] = {
      {{"radidido", "info"}, {"radidido", "info"}, "", std::nullopt, ""},
      {{"radidido", "--log-level", "-3", "info"}, {"radidido", "info"}, "", -3, ""},
      {{"radidido", "info", "--log=/tmp/a.log", "--module", "/m.so", "x"}, {"radidido", "info", "x"}, "/tmp/a.log",
       std::nullopt, "/m.so"},
      {{"radidido", "rec", "--log-level=1", "--", "--log", "y"}, {"radidido", "rec", "--", "--log", "y"}, "", 1, ""},
  };
  for (const Case& c : cases) {
    Argv a(c.argv);
    int argc = static_cast<int>(c.argv.size());
    HostOptions o;
    std::string error;
    ASSERT_TRUE(TakeHostOptions(&argc, a.ptrs.data(), &o, &error)) << error;
    EXPECT_EQ(a.Rest(argc), c.rest);
    EXPECT_EQ(a.ptrs[argc], nullptr);
    EXPECT_EQ(o.logFile, c.logFile);
    EXPECT_EQ(o.logLevel, c.level);
    EXPECT_EQ(o.modulePath, c.module);
  }
}

// Covers a value that is missing, not a number, empty, or, with 99999999999, too large for 32
// bits.
TEST(HostOptions, BadValuesAreRefused) {
  const std::vector<std::string> bad[] = {
      {"radidido", "info", "--log-level"},
      {"radidido", "--log-level", "two", "info"},
      {"radidido", "--log-level=", "info"},
      {"radidido", "--log-level", "99999999999", "info"},
      {"radidido", "info", "--module"},
  };
  for (const auto& v : bad) {
    Argv a(v);
    int argc = static_cast<int>(v.size());
    HostOptions o;
    std::string error;
    EXPECT_FALSE(TakeHostOptions(&argc, a.ptrs.data(), &o, &error)) << v.back();
    EXPECT_FALSE(error.empty());
  }
}

TEST(HostOptions, LogLevelFromEnvironment) {
  EnvGuard guard("RADIDIDO_LOG_LEVEL");
  setenv("RADIDIDO_LOG_LEVEL", "-2", 1);
  EXPECT_EQ(LogLevelFromEnvironment(), -2);
  // Text that is no number counts as no setting here, whereas the same mistake on the command line
  // is an error.
  setenv("RADIDIDO_LOG_LEVEL", "lots", 1);
  EXPECT_EQ(LogLevelFromEnvironment(), std::nullopt);
  unsetenv("RADIDIDO_LOG_LEVEL");
  EXPECT_EQ(LogLevelFromEnvironment(), std::nullopt);
}

TEST(HostOptions, FindsTheModule) {
  EnvGuard guard("RADIDIDO_MODULE");
  unsetenv("RADIDIDO_MODULE");
  HostOptions o;
  std::string error;
  // The tests and the module share one output folder.
  EXPECT_EQ(FindModuleFile(o, &error), RADIDIDO_MODULE_FILE) << error;

  // A path that was named but does not exist is an error. The search does not go on to the default
  // module, which the check above has just found with the same options.
  setenv("RADIDIDO_MODULE", "/nonexistent/env.so", 1);
  EXPECT_EQ(FindModuleFile(o, &error), "");
  EXPECT_EQ(error, "module not found: /nonexistent/env.so");

  // The environment still names the missing file, so success here can only come from the option.
  o.modulePath = RADIDIDO_MODULE_FILE;
  EXPECT_EQ(FindModuleFile(o, &error), RADIDIDO_MODULE_FILE) << "the command line wins over the environment";
  o.modulePath = "/nonexistent/arg.so";
  EXPECT_EQ(FindModuleFile(o, &error), "");
  EXPECT_EQ(error, "module not found: /nonexistent/arg.so");
}

TEST(HostOptions, OpenHostReportsWhatFailed) {
  EnvGuard guard("RADIDIDO_MODULE");
  unsetenv("RADIDIDO_MODULE");
  HostOptions o;
  std::string error;
  o.logFile = "/nonexistent-dir/x.log";
  EXPECT_EQ(OpenHost(o, &error), nullptr);
  // Compares just the start of the message, which leaves room for a reason after the path.
  EXPECT_EQ(error.rfind("cannot open log file /nonexistent-dir/x.log", 0), 0u) << error;

  o.logFile.clear();
  o.logLevel = 4;
  auto manager = OpenHost(o, &error);
  ASSERT_NE(manager, nullptr) << error;
  EXPECT_TRUE(manager->IsLoaded());
  // A newly registered name takes the default level, so this probe shows that the 4 from the
  // options arrived there.
  DWORD h = manager->LogService().RegisterLogModule("Probe", 0, 0, 0);
  EXPECT_EQ(manager->LogService().GetLogger()->GetLogLevel(h), 4);
}

}  // namespace
