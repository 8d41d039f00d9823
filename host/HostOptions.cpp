/*
 * Settles the settings that all commands share and opens the host with them. HostOptionTable ties
 * each option to a field of a HostOptions through a captured pointer, and TakeHostOptions runs
 * that table over argv. OpenHost then turns the filled options into a log sink, a log level and a
 * loaded module, turning to the environment only where an option was not given.
 */
#include "host/HostOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace host {

namespace {

constexpr char kModuleFileName[] = "libRADidido.so";

bool ParseLevel(const char* text, LONG* pLevel) {
  long long v = 0;
  // An unset variable arrives here as null and counts as no number. *pLevel is written on success
  // only.
  if (!text || !ParseNumber("--log-level", text, INT32_MIN, INT32_MAX, "an integer", &v, nullptr)) return false;
  *pLevel = static_cast<LONG>(v);
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes, while a folder does not.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // /usr/bin/radidido gives /usr/bin, /radidido gives / and a bare name gives the current folder.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

HostOptions& GlobalOptions() {
  static HostOptions options;
  return options;
}

std::optional<LONG> LogLevelFromEnvironment() {
  LONG level;
  // A value that is not an integer is passed over like an unset one, without a message.
  if (ParseLevel(std::getenv("RADIDIDO_LOG_LEVEL"), &level)) return level;
  return std::nullopt;
}

// The setters write through pOptions when they are called, so it must still be alive then.
CommandOptions HostOptionTable(HostOptions* pOptions) {
  CommandOptions table({});
  table.Value("log", "FILE", "append log lines to FILE instead of stderr",
              [pOptions](const std::string& value, std::string*) {
                pOptions->logFile = value;
                return true;
              });
  table.Value("log-level", "N",
              "level of every module, 2 or lower for the module's messages (RADIDIDO_LOG_LEVEL otherwise; "
              "default 3, or 2 with --log)",
              [pOptions](const std::string& value, std::string* pError) {
                LONG level;
                if (!ParseLevel(value.c_str(), &level)) {
                  *pError = "--log-level needs an integer, not '" + value + "'";
                  return false;
                }
                pOptions->logLevel = level;
                return true;
              });
  table.Value("module", "PATH",
              "the module file (RADIDIDO_MODULE otherwise; default: beside the program, or its ../lib/radidido)",
              [pOptions](const std::string& value, std::string*) {
                pOptions->modulePath = value;
                return true;
              });
  return table;
}

CommandOptions CommandOptionTable(std::vector<std::string> synopsis, std::string sharedHeading) {
  CommandOptions table(std::move(synopsis));
  HostOptions unused;
  table.Section(std::move(sharedHeading), HostOptionTable(&unused));
  return table;
}

bool TakeHostOptions(int* pArgc, char** argv, HostOptions* pOptions, std::string* pError) {
  return HostOptionTable(pOptions).Take(pArgc, argv, pError);
}

std::string FindModuleFile(const HostOptions& options, std::string* pError) {
  const char* env = std::getenv("RADIDIDO_MODULE");
  // The option beats the variable, and an empty variable counts as unset. A path chosen either way
  // is final: if no file is there, the default folders are not tried.
  std::string chosen = !options.modulePath.empty() ? options.modulePath : env && *env ? std::string(env) : std::string();
  if (!chosen.empty()) {
    if (IsFile(chosen)) return chosen;
    if (pError) *pError = "module not found: " + chosen;
    return {};
  }
  std::string tried;
  char self[PATH_MAX];
  // readlink adds no terminator, hence the spare byte and the zero written at n. If it fails,
  // argv[0] still gives a folder to try.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    // Beside the program in the build tree; installed, in the prefix's folder for it.
    for (const std::string& dir : {DirOf(self), DirOf(self) + "/" + RADIDIDO_LIBDIR_FROM_BINDIR}) {
      // Resolves the .. by text alone: /usr/bin/../lib/radidido becomes /usr/lib/radidido.
      std::string candidate = std::filesystem::path(dir + "/" + kModuleFileName).lexically_normal();
      if (IsFile(candidate)) return candidate;
      tried += (tried.empty() ? "" : ", ") + candidate;
    }
  }
  if (!options.programPath.empty()) {
    std::string candidate = DirOf(options.programPath) + "/" + kModuleFileName;
    if (IsFile(candidate)) return candidate;
    // This may be the folder already tried above; the test keeps it from being listed twice.
    if (tried.find(candidate) == std::string::npos) tried += (tried.empty() ? "" : ", ") + candidate;
  }
  if (pError) {
    *pError = "module not found: ";
    *pError += tried.empty() ? std::string(kModuleFileName) : tried;
    *pError += " (set RADIDIDO_MODULE or --module)";
  }
  return {};
}

std::unique_ptr<ComponentManager> OpenHost(const HostOptions& options, std::string* pError) {
  std::shared_ptr<LogSink> sink;
  if (!options.logFile.empty()) {
    auto file = StreamLogSink::OpenFile(options.logFile);
    if (!file) {
      // errno must be read before another call can change it.
      if (pError) *pError = "cannot open log file " + options.logFile + ": " + std::strerror(errno);
      return nullptr;
    }
    sink = std::move(file);
  } else {
    sink = std::make_shared<StreamLogSink>(stderr);
  }
  auto manager = std::make_unique<ComponentManager>(std::move(sink));
  std::optional<LONG> level = options.logLevel ? options.logLevel : LogLevelFromEnvironment();
  // Set before LoadModule so that it holds from the module's first registration. With no level
  // given, a log file gets 2 and stderr 3, which keeps out the module's level 2 entries.
  manager->LogService().SetDefaultLevel(level ? *level : options.logFile.empty() ? kQuietLogLevel : kDefaultLogLevel);
  std::string path = FindModuleFile(options, pError);
  if (path.empty()) return nullptr;
  if (!manager->LoadModule(path, pError)) return nullptr;
  return manager;
}

}  // namespace host
