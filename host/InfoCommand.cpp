// radidido info: the module's version and class table, one creation of each
// creatable class, and the unload test around them.
#include <cstdio>
#include <string>

#include "host/CommandOptions.h"
#include "host/Commands.h"
#include "host/HostOptions.h"
#include "host/HostText.h"

namespace host {

namespace {

CommandOptions InfoOptionTable() { return CommandOptionTable({"info"}); }

// Exit code 2 is for a stray operand; 1 means the host, the version query, a creation or the final
// unload test failed, and 0 that all of it worked. One class that fails does not stop the others
// from being tried.
int RunInfo(int argc, char** argv) {
  const CommandOptions table = InfoOptionTable();
  std::vector<std::string> operands;
  // A negative result means there is something left to run; zero or more is already the exit code.
  if (const int rc = table.ParseFor("info", argc, argv, &operands); rc >= 0) return rc;
  if (!operands.empty()) {
    std::fprintf(stderr, "radidido info: unexpected argument '%s'\n", operands[0].c_str());
    return 2;
  }
  std::string error;
  std::unique_ptr<ComponentManager> manager = OpenHost(GlobalOptions(), &error);
  if (!manager) {
    std::fprintf(stderr, "radidido info: %s\n", error.c_str());
    return 1;
  }
  DWORD dwVersion = 0, dwSecond = 0, dwThird = 0;
  HRESULT hr = manager->GetModuleVersion(&dwVersion, &dwSecond, &dwThird);
  if (FAILED(hr)) {
    std::fprintf(stderr, "radidido info: GetModuleVersion failed: %s\n", DescribeHResult(hr).c_str());
    return 1;
  }
  std::printf("module   %s\n", manager->ModulePath().c_str());
  std::printf("version  %s (0x%08X), %u, %u\n", FormatModuleVersion(dwVersion).c_str(), dwVersion, dwSecond, dwThird);
  std::vector<ClassInfo> classes = manager->ModuleClasses();
  std::printf("classes  %zu\n", classes.size());
  size_t width = 0;
  // The longest name sets the column width, so that the GUIDs line up.
  for (const ClassInfo& c : classes) width = c.name.size() > width ? c.name.size() : width;
  for (size_t i = 0; i < classes.size(); ++i)
    std::printf("  %zu  %-*s  %s%s\n", i + 1, static_cast<int>(width), classes[i].name.c_str(),
                FormatGuid(classes[i].clsid).c_str(), classes[i].bHasCreator ? "" : "  (no creator)");

  int rc = 0;
  std::printf("CanUnloadNow before: %s\n", DescribeHResult(manager->CanUnloadNow()).c_str());
  // At most one object is alive at a time, so each check below runs with just this loop's object
  // added to whatever was live before.
  for (const ClassInfo& c : classes) {
    if (!c.bHasCreator) continue;
    IUnknown* pUnknown = nullptr;
    hr = manager->CreateInstance(c.clsid, IID_IUnknown, nullptr, reinterpret_cast<void**>(&pUnknown));
    // A success code with a null pointer counts as a failure too, since there would be nothing to
    // release.
    if (FAILED(hr) || !pUnknown) {
      std::printf("create %s: %s\n", c.name.c_str(), DescribeHResult(hr).c_str());
      std::fprintf(stderr, "radidido info: cannot create %s: %s\n", c.name.c_str(), DescribeHResult(hr).c_str());
      rc = 1;
      continue;
    }
    // Asked before the Release, while the reference is held; the answer is only printed and does
    // not affect the exit code.
    HRESULT hrAlive = manager->CanUnloadNow();
    pUnknown->Release();
    std::printf("create %s: %s, CanUnloadNow while alive: %s, released\n", c.name.c_str(),
                DescribeHResult(hr).c_str(), DescribeHResult(hrAlive).c_str());
  }
  hr = manager->CanUnloadNow();
  std::printf("CanUnloadNow after: %s\n", DescribeHResult(hr).c_str());
  // Compared with S_OK and not tested with FAILED: S_FALSE, the COM answer for a module still in
  // use, is itself a success code.
  if (hr != S_OK) {
    std::fprintf(stderr, "radidido info: the module still has live objects\n");
    rc = 1;
  }
  return rc;
}

}  // namespace

RADIDIDO_COMMAND(info, "show the module's version and class table", RunInfo, InfoOptionTable);

}  // namespace host
