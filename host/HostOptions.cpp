#include "host/HostOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

constexpr char kModuleFileName[] = "libRADidido.so";

bool ParseLevel(const char* text, LONG* pLevel) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *pLevel = static_cast<LONG>(v);
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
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
  if (ParseLevel(std::getenv("RADIDIDO_LOG_LEVEL"), &level)) return level;
  return std::nullopt;
}

bool TakeHostOptions(int* pArgc, char** argv, HostOptions* pOptions, std::string* pError) {
  int out = 1;
  int argc = *pArgc;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    static const char* const kNames[] = {"--log", "--log-level", "--module"};
    int which = -1;
    const char* value = nullptr;
    for (int k = 0; k < 3; ++k) {
      size_t n = std::strlen(kNames[k]);
      if (std::strcmp(arg, kNames[k]) == 0) {
        which = k;
        if (i + 1 >= argc) {
          if (pError) *pError = std::string(kNames[k]) + " needs a value";
          return false;
        }
        value = argv[++i];
        break;
      }
      if (std::strncmp(arg, kNames[k], n) == 0 && arg[n] == '=') {
        which = k;
        value = arg + n + 1;
        break;
      }
    }
    if (which < 0) {
      if (std::strcmp(arg, "--") == 0) {  // the rest belongs to the command
        for (; i < argc; ++i) argv[out++] = argv[i];
        break;
      }
      argv[out++] = argv[i];
      continue;
    }
    if (which == 0) {
      pOptions->logFile = value;
    } else if (which == 1) {
      LONG level;
      if (!ParseLevel(value, &level)) {
        if (pError) *pError = std::string("--log-level needs an integer, not '") + value + "'";
        return false;
      }
      pOptions->logLevel = level;
    } else {
      pOptions->modulePath = value;
    }
  }
  argv[out] = nullptr;
  *pArgc = out;
  return true;
}

std::string FindModuleFile(const HostOptions& options, std::string* pError) {
  const char* env = std::getenv("RADIDIDO_MODULE");
  std::string chosen = !options.modulePath.empty() ? options.modulePath : env && *env ? std::string(env) : std::string();
  if (!chosen.empty()) {
    if (IsFile(chosen)) return chosen;
    if (pError) *pError = "module not found: " + chosen;
    return {};
  }
  std::string tried;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string candidate = DirOf(self) + "/" + kModuleFileName;
    if (IsFile(candidate)) return candidate;
    tried = candidate;
  }
  if (!options.programPath.empty()) {
    std::string candidate = DirOf(options.programPath) + "/" + kModuleFileName;
    if (IsFile(candidate)) return candidate;
    if (candidate != tried) tried += (tried.empty() ? "" : ", ") + candidate;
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
      if (pError) *pError = "cannot open log file " + options.logFile + ": " + std::strerror(errno);
      return nullptr;
    }
    sink = std::move(file);
  } else {
    sink = std::make_shared<StreamLogSink>(stderr);
  }
  auto manager = std::make_unique<ComponentManager>(std::move(sink));
  std::optional<LONG> level = options.logLevel ? options.logLevel : LogLevelFromEnvironment();
  if (level) manager->LogService().SetDefaultLevel(*level);
  std::string path = FindModuleFile(options, pError);
  if (path.empty()) return nullptr;
  if (!manager->LoadModule(path, pError)) return nullptr;
  return manager;
}

}  // namespace host
