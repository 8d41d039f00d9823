// Modules and exports, version and processor queries, fault injection, COM
// apartments and text conversion.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "KernelTestSupport.h"

using namespace kerneltest;
namespace ctl = winlayer::control;

namespace {
// Puts the simulated system into a known state through winlayer::control, calls the matching
// Windows function, and compares both the result and the last error. The five fixtures add nothing
// to KernelTest; they just group the cases by name while sharing its setup. Tests often set the
// last error to 0 before a call that should fail, so that a code left by an earlier call cannot
// satisfy the check. Changes made through the control functions act on later calls, including
// calls through module handles that are already open.
class KernelModuleTest : public KernelTest {};
class KernelVersionTest : public KernelTest {};
class KernelFaultTest : public KernelTest {};
class KernelComTest : public KernelTest {};
class KernelTextTest : public KernelTest {};

// Looked up one by one in the loaded module. The spelling must match the exports exactly, because
// the same test shows that a lookup in lower case fails.
const char* const kSlimNames[] = {"InitializeSRWLock", "AcquireSRWLockExclusive", "ReleaseSRWLockExclusive",
                                  "AcquireSRWLockShared", "ReleaseSRWLockShared"};
}  // namespace

TEST_F(KernelModuleTest, Kernel32ResolvesTheLayersOwnFunctions) {
  // Letter case, a missing extension and a full path must not matter. The results are compared by
  // function address, so the test does not demand that the four names give the same handle.
  for (const char16_t* name : {u"Kernel32.dll", u"KERNEL32.DLL", u"kernel32", u"C:\\Windows\\System32\\kernel32.dll"}) {
    HMODULE k = LoadLibraryW(name);
    ASSERT_NE(k, nullptr);
    // Comparing with the address linked into this program shows that the lookup hands out the very
    // function a direct call would reach, not merely some non-null pointer.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "InitializeSRWLock")),
              reinterpret_cast<void*>(&InitializeSRWLock));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetNativeSystemInfo")),
              reinterpret_cast<void*>(&GetNativeSystemInfo));
    EXPECT_TRUE(FreeLibrary(k));
  }
  HMODULE k = LoadLibraryA("kernel32.dll");
  for (const char* n : kSlimNames) EXPECT_NE(GetProcAddress(k, n), nullptr) << n;
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(k, "initializesrwlock"), nullptr) << "export names are case-sensitive";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(GetProcAddress(k, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

TEST_F(KernelModuleTest, UnknownModuleFails) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // For null arguments the test checks the null result alone and pins no error code.
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "InitializeSRWLock"), nullptr);
}

TEST_F(KernelModuleTest, RemovedExportIsMissingUntilRestoredOrReset) {
  HMODULE k = LoadLibraryW(u"Kernel32.dll");
  // The name is given here without extension and in capitals, and below as kernel32.dll. Both must
  // reach the same module, or the restore would leave the export missing. The handle was opened
  // before the removal, so this also shows that exports are looked up at call time and not copied
  // when the module loads.
  ctl::RemoveExport("KERNEL32", "AcquireSRWLockShared");
  EXPECT_EQ(GetProcAddress(k, "AcquireSRWLockShared"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_NE(GetProcAddress(k, "AcquireSRWLockExclusive"), nullptr);
  ctl::RestoreExport("kernel32.dll", "AcquireSRWLockShared");
  EXPECT_NE(GetProcAddress(k, "AcquireSRWLockShared"), nullptr);
  // This removal is left in place on purpose, so that Reset alone can bring the export back. The
  // old handle is used again afterwards and so has to survive the Reset.
  ctl::RemoveExport("kernel32.dll", "GetNativeSystemInfo");
  ctl::Reset();
  EXPECT_NE(GetProcAddress(k, "GetNativeSystemInfo"), nullptr);
}

TEST_F(KernelModuleTest, UnavailableModuleFailsToLoad) {
  ctl::SetModuleAvailable("kernel32.dll", false);
  EXPECT_EQ(LoadLibraryW(u"Kernel32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  ctl::SetModuleAvailable("kernel32.dll", true);
  EXPECT_NE(LoadLibraryW(u"Kernel32.dll"), nullptr);
  // Two loads were tried and one succeeded, so a count of 1 means that a refused load is not
  // counted. The check relies on the count being 0 when the test starts.
  EXPECT_EQ(ctl::LoadLibraryCount(), 1);
}

TEST_F(KernelModuleTest, User32ExportsAreFoundAtLookupTime) {
  HMODULE u = LoadLibraryA("USER32");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u, LoadLibraryA("user32.dll"));
  // dlsym with RTLD_DEFAULT searches the whole running program, so this is null when nothing
  // linked in defines the function. The test holds either way: GetProcAddress must give the same
  // answer, and a null answer must come with the proper error.
  void* defined = dlsym(RTLD_DEFAULT, "EnumDisplayDevicesA");
  FARPROC found = GetProcAddress(u, "EnumDisplayDevicesA");
  EXPECT_EQ(reinterpret_cast<void*>(found), defined);
  if (!found) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  }
  // A removed export must stay hidden even when the program does define the symbol, so the removal
  // has to take precedence over the search.
  ctl::RemoveExport("user32.dll", "EnumDisplayDevicesA");
  EXPECT_EQ(GetProcAddress(u, "EnumDisplayDevicesA"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

TEST_F(KernelVersionTest, AcceptsBothRecordSizesAndRefusesOthers) {
  ctl::OsVersion v;
  v.major = 5;
  v.minor = 1;
  v.build = 2600;
  v.servicePackMajor = 3;
  v.productType = VER_NT_WORKSTATION;
  ctl::SetOsVersion(v);

  OSVERSIONINFOEXW ex{};
  // The size field tells GetVersionExW which of the two records it was handed, so it must be
  // filled in before the call.
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.dwMinorVersion, 1u);
  EXPECT_EQ(ex.dwBuildNumber, 2600u);
  EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_EQ(ex.wServicePackMajor, 3);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  // The text is built from the number set above: servicePackMajor 3 gives "Service Pack 3".
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(ex.szCSDVersion)), u"Service Pack 3");

  // The small record is filled without touching the bytes an EX record adds.
  struct {
    OSVERSIONINFOW info;
    // The small record takes 276 bytes and the extended one 284, so these 8 bytes lie exactly
    // where the extra fields would be written.
    unsigned char guard[8];
  } small;
  memset(&small, 0xAB, sizeof small);
  small.info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  ASSERT_TRUE(GetVersionExW(&small.info));
  EXPECT_EQ(small.info.dwMajorVersion, 5u);
  for (unsigned char b : small.guard) EXPECT_EQ(b, 0xAB);

  // The accepted wide sizes are 276 and 284. 275 and 285 miss them by one, 280 lies between them,
  // and 148 is the size of the small ANSI record (20 bytes of numbers plus 128 of text), which the
  // wide call must not take for its own. The major version staying 0 shows that a refused record
  // is not partly filled.
  for (DWORD bad : {0u, 275u, 280u, 285u, 148u}) {
    OSVERSIONINFOEXW r{};
    r.dwOSVersionInfoSize = bad;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&r))) << bad;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER)) << bad;
    EXPECT_EQ(r.dwMajorVersion, 0u) << bad;
  }
  OSVERSIONINFOEXA a{};
  a.dwOSVersionInfoSize = sizeof a;
  ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&a)));
  EXPECT_STREQ(a.szCSDVersion, "Service Pack 3");
}

TEST_F(KernelVersionTest, ServerProductTypeAndResetToDefault) {
  // Starting from the current version keeps the other fields as they were, so the product type is
  // the one thing that changes.
  ctl::OsVersion v = ctl::GetOsVersion();
  v.productType = VER_NT_SERVER;
  ctl::SetOsVersion(v);
  OSVERSIONINFOEXW ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.wProductType, VER_NT_SERVER);
  ctl::Reset();
  // The record is used again without setting its size, which still holds from the first call. The
  // expected value comes from a default OsVersion, so the test need not change if the default
  // does.
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
  EXPECT_EQ(ex.wProductType, ctl::OsVersion{}.productType);
}

TEST_F(KernelVersionTest, ProcessorArchitectureNativeAndProcessView) {
  struct Case {
    WORD arch;
    DWORD type;
  } cases[] = {{PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_INTEL_PENTIUM},
               {PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_AMD_X8664},
               {PROCESSOR_ARCHITECTURE_IA64, PROCESSOR_INTEL_IA64}};
  for (const Case& c : cases) {
    ctl::SetProcessorArchitecture(c.arch);
    SYSTEM_INFO native{}, own{};
    GetNativeSystemInfo(&native);
    GetSystemInfo(&own);
    EXPECT_EQ(native.wProcessorArchitecture, c.arch);
    EXPECT_EQ(native.dwProcessorType, c.type);
    EXPECT_EQ(native.dwAllocationGranularity, 65536u);
    EXPECT_GE(native.dwNumberOfProcessors, 1u);
    // A 32-bit process sees an x86 machine.
    EXPECT_EQ(own.wProcessorArchitecture, sizeof(void*) == 4 ? PROCESSOR_ARCHITECTURE_INTEL : c.arch);
    // 2 is neither TRUE nor FALSE, so a call that reports success without writing the result fails
    // the check below.
    BOOL wow = 2;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    // In a 32-bit build the AMD64 and IA64 rows expect TRUE and the INTEL row FALSE. In a 64-bit
    // build the three rows expect FALSE.
    EXPECT_EQ(wow, (sizeof(void*) == 4 && c.arch != PROCESSOR_ARCHITECTURE_INTEL) ? TRUE : FALSE);
  }
}

TEST_F(KernelFaultTest, OnceAlwaysAndSkipCounts) {
  struct Case {
    // The first skip calls succeed, the next times calls fail, and later ones succeed again; -1
    // sets no limit on the failures. With times 2 and skip 1, five calls give s, f, f, s, s.
    int times, skip;
    const char* pattern;  // f = fails, s = succeeds, for five calls
  } cases[] = {{1, 0, "fssss"}, {-1, 0, "fffff"}, {2, 1, "sffss"}, {1, 3, "sssfs"}};
  for (const Case& c : cases) {
    // The second row's fault has no limit and would not run out by itself, so the old fault is
    // cleared before the next one is set.
    ctl::ClearFaults();
    ctl::SetFault("SetEvent", ERROR_ACCESS_DENIED, c.times, c.skip);
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string seen;
    for (int i = 0; i < 5; ++i) {
      SetLastError(0);
      const BOOL ok = SetEvent(e);
      seen += ok ? 's' : 'f';
      if (!ok) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      }
    }
    EXPECT_EQ(seen, c.pattern) << "times " << c.times << " skip " << c.skip;
    CloseHandle(e);
  }
  ctl::ClearFault("SetEvent");
  EXPECT_FALSE(winlayer::FaultHit("SetEvent"));
  // Asking FaultHit directly tests the mechanism without any drawing call. A hit sets the last
  // error itself, and the name must match, so StretchBlt is unaffected. With no limit on this
  // fault, Reset has to be what ends it.
  ctl::SetFault("BitBlt", ERROR_NOT_ENOUGH_MEMORY, -1);
  SetLastError(0);
  EXPECT_TRUE(winlayer::FaultHit("BitBlt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_FALSE(winlayer::FaultHit("StretchBlt"));
  ctl::Reset();
  EXPECT_FALSE(winlayer::FaultHit("BitBlt"));
}

TEST_F(KernelComTest, ApartmentCountsPerThread) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // A repeated call in the same mode returns S_FALSE but still counts, while the refused change of
  // mode below does not. That leaves a depth of 2, which needs two calls to CoUninitialize.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(ctl::ComInitDepth(), 2);
  // A new thread starts at depth 0 and may choose the mode that was just refused on the main
  // thread, so neither the count nor the mode is shared.
  std::thread([] {
    EXPECT_EQ(ctl::ComInitDepth(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
  }).join();
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();  // one too many is harmless
  EXPECT_EQ(ctl::ComInitDepth(), 0);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_APARTMENTTHREADED), E_INVALIDARG);
}

TEST_F(KernelTextTest, Utf8RoundTripAndLengths) {
  // The four characters take 1, 2, 3 and 4 bytes, 10 in all, and become 1, 1, 1 and 2 UTF-16
  // units, 5 in all. With the terminator these are the 11 and 6 expected below.
  const char* utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € 😀
  const char16_t expect[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
  // The layer treats the ANSI code page as UTF-8, so both code pages must give identical results.
  for (UINT cp : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
    // A null buffer of size 0 asks for the needed size. The length -1 means that the input is
    // terminated, and the terminator is then counted and converted too.
    const int need = MultiByteToWideChar(cp, 0, utf8, -1, nullptr, 0);
    ASSERT_EQ(need, 6) << cp;
    WCHAR w[6];
    ASSERT_EQ(MultiByteToWideChar(cp, 0, utf8, -1, w, 6), 6);
    EXPECT_EQ(0, memcmp(w, expect, sizeof expect));
    EXPECT_EQ(lstrlenW(w), 5);
    char back[16];
    ASSERT_EQ(WideCharToMultiByte(cp, 0, w, -1, back, sizeof back, nullptr, nullptr), 11);
    EXPECT_STREQ(back, utf8);
  }
  WCHAR small[3];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, small, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // A length of 0 is an error, not an empty conversion, so callers with empty text must handle it
  // before the call.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, 0, small, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 2, small, 3), 2) << "explicit length: no terminator added";
  EXPECT_EQ(lstrlenW(nullptr), 0);
}

TEST_F(KernelTextTest, InvalidInputIsReplacedOrRefusedWithTheFlag) {
  struct Case {
    const char* what;
    std::string bytes;
  } bad8[] = {{"lone continuation", "a\x80"},
              {"overlong", "\xC0\xAF"},
              {"surrogate", "\xED\xA0\x80"},
              {"truncated", "\xE2\x82"},
              {"above U+10FFFF", "\xF4\x90\x80\x80"}};
  for (const Case& c : bad8) {
    WCHAR w[8];
    const int n = static_cast<int>(c.bytes.size());
    const int lax = MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), n, w, 8);
    ASSERT_GT(lax, 0) << c.what;
    // In each row the malformed bytes come last, so the last unit written must be the replacement
    // character. For "a\x80" the result is 'a' and U+FFFD, and lax is 2.
    EXPECT_EQ(w[lax - 1], 0xFFFD) << c.what;
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), n, w, 8), 0) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.what;
  }
  // The surrogate stands in the middle or at the end, where no partner can follow. The length is
  // passed as 3 because the rows have no terminator.
  const char16_t lone[][3] = {{u'a', 0xD800, u'b'}, {u'a', 0xDC00, u'b'}, {u'a', u'b', 0xD801}};
  for (const auto& w : lone) {
    char out[16];
    const int lax = WideCharToMultiByte(CP_UTF8, 0, w, 3, out, sizeof out, nullptr, nullptr);
    EXPECT_EQ(lax, 5);  // a, U+FFFD (3 bytes), b
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, 3, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
  BOOL used = FALSE;
  char out[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"x", -1, out, 8, nullptr, &used), 0)
      << "UTF-8 takes no default character";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // An unsupported code page is refused even when the call merely asks for the size.
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "x", -1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
