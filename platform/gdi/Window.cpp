// Windows, display modes, system metrics and desktops over the display back-end.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/gdi/GdiObjects.h"

using namespace winlayer;
using namespace winlayer::gdi;

namespace {

#ifndef ERROR_INVALID_GW_COMMAND
#define ERROR_INVALID_GW_COMMAND 1127L
#endif

// Doubles as the existence test for a handle: false for null and for a window the back-end doesn't
// know. `info` is meaningful only after true.
bool Info(HWND hWnd, WindowInfo& info) {
  return hWnd && ActiveDisplayBackend()->GetWindowInfo(Wid(hWnd), info);
}

// An empty name means the primary display, which is how a null device name arrives here. Otherwise
// all 12 characters must match, with only ASCII letters folded to upper case.
bool PrimaryDevice(const std::u16string& name) {
  if (name.empty()) return true;
  static const char kPrimary[] = "\\\\.\\DISPLAY1";
  if (name.size() != sizeof(kPrimary) - 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != static_cast<char16_t>(kPrimary[i])) return false;
  }
  return true;
}

// Serves both DEVMODEA and DEVMODEW, whose name fields differ in character type. Clearing the
// record first also gives the fields not set below, such as the display flags, a value of zero.
template <class Mode>
void FillMode(Mode& dm, const DisplayMode& mode) {
  std::memset(&dm, 0, sizeof(dm));
  static const char kName[] = "\\\\.\\DISPLAY1";
  // sizeof counts the terminator, so the loop copies it too.
  for (size_t i = 0; i < sizeof(kName); ++i) dm.dmDeviceName[i] = static_cast<std::remove_reference_t<decltype(dm.dmDeviceName[0])>>(kName[i]);
  dm.dmSpecVersion = 0x0401;
  dm.dmSize = sizeof(Mode);
  dm.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY | DM_POSITION;
  dm.dmPosition = POINTL{0, 0};
  dm.dmBitsPerPel = static_cast<DWORD>(mode.bitsPerPixel);
  dm.dmPelsWidth = static_cast<DWORD>(mode.width);
  dm.dmPelsHeight = static_cast<DWORD>(mode.height);
  dm.dmDisplayFrequency = static_cast<DWORD>(mode.refreshHz);
}

// A caller counting up from 0 gets one mode, then ERROR_NO_MORE_ITEMS at index 1, which ends its
// loop.
template <class Mode>
BOOL EnumSettings(const std::u16string& device, DWORD iModeNum, Mode* dm) {
  if (!dm) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!PrimaryDevice(device)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // One mode is offered: the current one, also at index 0.
  if (iModeNum != ENUM_CURRENT_SETTINGS && iModeNum != ENUM_REGISTRY_SETTINGS && iModeNum != 0) {
    SetError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  FillMode(*dm, ActiveDisplayBackend()->GetMode());
  return TRUE;
}

// Desktop handles: one input desktop, opened as many times as asked.
constexpr uintptr_t kThreadDesktop = 0x00D00010;
// Guards the list and the counter below; it is separate from the GDI object lock.
std::mutex g_deskMutex;
std::vector<uintptr_t> g_openDesktops;
// Starts above kThreadDesktop and grows by 4, so the first handles are 0x00D00020 and 0x00D00024
// and a closed one isn't handed out again.
uintptr_t g_nextDesktop = 0x00D00020;

}  // namespace

WINLAYER_API BOOL IsWindow(HWND hWnd) {
  WindowInfo info;
  return Info(hWnd, info) ? TRUE : FALSE;
}

WINLAYER_API BOOL IsIconic(HWND hWnd) {
  WindowInfo info;
  // An unknown window gives FALSE, just as one that isn't minimised does, and no last error is set
  // here.
  return Info(hWnd, info) && info.minimised ? TRUE : FALSE;
}

WINLAYER_API BOOL IsWindowVisible(HWND hWnd) {
  WindowInfo info;
  return Info(hWnd, info) && info.visible ? TRUE : FALSE;
}

WINLAYER_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  WindowInfo info;
  if (!Info(hWnd, info)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!lpRect) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Windows parks a minimised window at (-32000, -32000), off every screen;
  // X keeps its old place, which a follower would then record.
  *lpRect = info.minimised ? RECT{-32000, -32000, -32000 + 160, -32000 + 28} : info.rect;
  return TRUE;
}

WINLAYER_API BOOL SetForegroundWindow(HWND hWnd) {
  if (Fault("SetForegroundWindow")) return FALSE;
  if (!hWnd) return FALSE;
  return ActiveDisplayBackend()->SetForeground(Wid(hWnd)) ? TRUE : FALSE;
}

WINLAYER_API HWND GetForegroundWindow() {
  // Fetched once, so that the ids and the questions about them go to the same back-end.
  auto backend = ActiveDisplayBackend();
  // The topmost visible window stands for the foreground one.
  for (WindowId id : backend->TopLevelWindows()) {
    // A window may vanish between the listing and this query; it is then skipped like a hidden
    // one.
    WindowInfo info;
    if (backend->GetWindowInfo(id, info) && info.visible && !info.minimised) return Hwnd(id);
  }
  return nullptr;
}

WINLAYER_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  WindowInfo info;
  if (!Info(hWnd, info)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // The process id is optional; the thread id is returned either way.
  if (lpdwProcessId) *lpdwProcessId = info.processId;
  return info.threadId;
}

WINLAYER_API HWND GetDesktopWindow() { return Hwnd(ActiveDisplayBackend()->DesktopWindow()); }

WINLAYER_API HWND GetWindow(HWND hWnd, UINT uCmd) {
  auto backend = ActiveDisplayBackend();
  WindowInfo info;
  if (!hWnd || !backend->GetWindowInfo(Wid(hWnd), info)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  const WindowId id = Wid(hWnd), desktop = backend->DesktopWindow();
  // Children of the desktop are the top-level windows, so they come from that list instead of
  // ChildWindows.
  if (uCmd == GW_CHILD) {
    std::vector<WindowId> kids = id == desktop ? backend->TopLevelWindows() : backend->ChildWindows(id);
    return kids.empty() ? nullptr : Hwnd(kids.front());
  }
  // Owners aren't reported: null here means no owner and sets no error.
  if (uCmd == GW_OWNER) return nullptr;
  // GW_CHILD is the highest command handled, and with it and GW_OWNER already answered, only the
  // four sibling commands get past this point.
  if (uCmd > GW_CHILD) {
    SetError(ERROR_INVALID_GW_COMMAND);
    return nullptr;
  }
  if (id == desktop) return nullptr;  // the desktop has no siblings
  // One snapshot serves both the search and the neighbours. With [A, B, C] and B given, next is C
  // and previous is A; next of C and previous of A are null.
  std::vector<WindowId> level = backend->TopLevelWindows();
  auto it = std::find(level.begin(), level.end(), id);
  if (it == level.end()) return nullptr;  // a child: its siblings aren't tracked
  switch (uCmd) {
    case GW_HWNDFIRST:
      return Hwnd(level.front());
    case GW_HWNDLAST:
      return Hwnd(level.back());
    case GW_HWNDNEXT:
      return it + 1 == level.end() ? nullptr : Hwnd(*(it + 1));
    case GW_HWNDPREV:
      return it == level.begin() ? nullptr : Hwnd(*(it - 1));
  }
  return nullptr;
}

namespace {

// Copies one text of a window's answers, cut to the buffer, terminated.
int CopyWindowText(HWND hWnd, std::u16string WindowInfo::*text, LPWSTR lpBuffer, int nMaxCount) {
  WindowInfo info;
  if (!Info(hWnd, info)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // At least one unit must be free for the terminator. A count of 0 would make nMaxCount - 1
  // negative, and so a huge size once converted.
  if (!lpBuffer || nMaxCount <= 0) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::u16string& value = info.*text;
  // A ten-letter title in a buffer of 5 is cut to its first four letters plus the terminator, and
  // 4 is returned.
  size_t n = std::min<size_t>(value.size(), static_cast<size_t>(nMaxCount - 1));
  std::copy_n(value.data(), n, lpBuffer);
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

WINLAYER_API int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
  return CopyWindowText(hWnd, &WindowInfo::className, lpClassName, nMaxCount);
}

WINLAYER_API int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  return CopyWindowText(hWnd, &WindowInfo::title, lpString, nMaxCount);
}

WINLAYER_API int GetWindowTextLengthW(HWND hWnd) {
  WindowInfo info;
  if (!Info(hWnd, info)) {
    SetError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Counts UTF-16 units without the terminator, so a buffer for GetWindowTextW needs one more. An
  // empty title also gives 0, but without setting an error.
  return static_cast<int>(info.title.size());
}

// Null sorts before any string and equals another null. The rest is compared by code unit, without
// regard to locale: "a" against "ab" differs where the first one's terminator meets 'b', giving
// -1.
WINLAYER_API int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2) {
  if (!lpString1 || !lpString2) return lpString1 ? 1 : lpString2 ? -1 : 0;
  for (;; ++lpString1, ++lpString2) {
    if (*lpString1 != *lpString2) return *lpString1 < *lpString2 ? -1 : 1;
    if (!*lpString1) return 0;
  }
}

WINLAYER_API BOOL EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode) {
  if (Fault("EnumDisplaySettingsW")) return FALSE;
  return EnumSettings(lpszDeviceName ? std::u16string(lpszDeviceName) : std::u16string(), iModeNum, lpDevMode);
}

WINLAYER_API BOOL EnumDisplaySettingsA(LPCSTR lpszDeviceName, DWORD iModeNum, DEVMODEA* lpDevMode) {
  if (Fault("EnumDisplaySettingsA")) return FALSE;
  // Bytes are widened through unsigned char, so 0xE9 becomes U+00E9; a signed char would extend to
  // 0xFFE9.
  std::u16string name;
  if (lpszDeviceName)
    for (const char* p = lpszDeviceName; *p; ++p) name.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return EnumSettings(name, iModeNum, lpDevMode);
}

WINLAYER_API int GetSystemMetrics(int nIndex) {
  auto backend = ActiveDisplayBackend();
  // With a single monitor, the screen and the virtual screen have the same size, so both pairs of
  // metrics are taken from this rectangle.
  RECT vs = backend->VirtualScreen();
  switch (nIndex) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN:
      return vs.right - vs.left;
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN:
      return vs.bottom - vs.top;
    case SM_XVIRTUALSCREEN:
      return vs.left;
    case SM_YVIRTUALSCREEN:
      return vs.top;
    case SM_CMONITORS:
      return 1;
    case SM_CXCURSOR:
    case SM_CYCURSOR:
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    default:
      return 0;
  }
}

// Each call adds a handle of its own, so each needs its own CloseDesktop.
WINLAYER_API HDESK OpenInputDesktop(DWORD, BOOL, DWORD) {
  if (Fault("OpenInputDesktop")) return nullptr;
  std::lock_guard<std::mutex> g(g_deskMutex);
  uintptr_t h = g_nextDesktop;
  g_nextDesktop += 4;
  g_openDesktops.push_back(h);
  return reinterpret_cast<HDESK>(h);
}

WINLAYER_API BOOL SetThreadDesktop(HDESK hDesktop) {
  if (Fault("SetThreadDesktop")) return FALSE;
  std::lock_guard<std::mutex> g(g_deskMutex);
  uintptr_t h = reinterpret_cast<uintptr_t>(hDesktop);
  // Only checks that the handle is open or is the thread desktop; nothing is switched, and
  // GetThreadDesktop keeps giving the same handle.
  if (h == kThreadDesktop || std::find(g_openDesktops.begin(), g_openDesktops.end(), h) != g_openDesktops.end())
    return TRUE;
  SetError(ERROR_INVALID_HANDLE);
  return FALSE;
}

WINLAYER_API BOOL CloseDesktop(HDESK hDesktop) {
  if (Fault("CloseDesktop")) return FALSE;
  std::lock_guard<std::mutex> g(g_deskMutex);
  // The handle from GetThreadDesktop isn't in this list, so closing it fails with
  // ERROR_INVALID_HANDLE, as does closing a handle twice.
  auto it = std::find(g_openDesktops.begin(), g_openDesktops.end(), reinterpret_cast<uintptr_t>(hDesktop));
  if (it == g_openDesktops.end()) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  g_openDesktops.erase(it);
  return TRUE;
}

WINLAYER_API HDESK GetThreadDesktop(DWORD) { return reinterpret_cast<HDESK>(kThreadDesktop); }
