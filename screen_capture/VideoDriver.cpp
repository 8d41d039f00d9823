/*
 * Attaches a mirror display driver to the desktop and maps the file through which it exposes the
 * screen's pixels. StartVideoDriver prepares the pixel format, reads the screen size and has a
 * VIDEODRIVER activate itself: it picks an attach method by Windows version, checks that the
 * device opens, then maps the video file. The attach step also computes the file size that the
 * mapping step checks, so it has to come first. StopVideoDriver reverses this with the matching
 * detach method. The one client, the screen size and the format are globals, and no lock here
 * guards them.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "screen_capture/ScLog.h"
#include "screen_capture/VideoDriverClient.h"
#include "screen_capture/VncDriverScreenCapture.h"

namespace screen_capture_lib {

// Null means that the driver isn't started. StartVideoDriver and StopVideoDriver own the object.
VIDEODRIVER* m_pVideoDriver = nullptr;
int g_nScreenWidth = 0;
int g_nScreenHeight = 0;
// Holds a bitmap header and what follows it. The largest colour table, 256 entries of 4 bytes
// after the 40-byte header, takes 1064 bytes. The alignment lets the bytes be used as a header
// structure.
alignas(8) BYTE g_driverFormat[2048];

namespace {

constexpr char kServiceProfileKey[] =
    "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Services\\mv2";
constexpr char kCurrentProfileKey[] = "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current";
constexpr char kAttachValue[] = "Attach.ToDesktop";
constexpr char kModeDeviceName[] = "mv2";
constexpr DWORD kAttachFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;  // 0x1C0020
// Unlike the attach set, this leaves out the position, so the detach doesn't ask for a place on
// the desktop.
constexpr DWORD kDetachFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT;                // 0x1C0000
constexpr DWORD kVistaFlags = CDS_UPDATEREGISTRY | CDS_GLOBAL | CDS_RESET;                   // 0x40000009
constexpr int kEscapeAttached = 1030;
constexpr int kEscapeReady = 1060;
constexpr DWORD kFourccRgb5 = 0x35424752;  // "RGB5"
constexpr size_t kMaxSubKey = 259;

typedef BOOL (*EnumDisplayDevicesAFn)(LPCSTR, DWORD, PDISPLAY_DEVICEA, DWORD);
typedef void (*GetNativeSystemInfoFn)(LPSYSTEM_INFO);

enum class Match { Driver, Primary };

// Outcome of a device search: a missing EnumDisplayDevicesA fails the step
// outright, while an unlisted driver is reported on the standard output.
enum class Find { Found, NotListed, NoEnum };

// Walks the display devices through USER32's EnumDisplayDevicesA, as loaded
// at run time.
Find FindDisplayDevice(Match match, DISPLAY_DEVICEA& out, int* pIndex) {
  // The device record is valid only when Found is returned, as each step of the search overwrites
  // it.
  HMODULE hUser = LoadLibraryA("USER32");
  if (!hUser) return Find::NoEnum;
  auto pfnEnum = reinterpret_cast<EnumDisplayDevicesAFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(hUser, "EnumDisplayDevicesA")));
  Find found = pfnEnum ? Find::NotListed : Find::NoEnum;
  if (pfnEnum) {
    for (DWORD i = 0;; ++i) {
      std::memset(&out, 0, sizeof(out));
      out.cb = sizeof(DISPLAY_DEVICEA);
      // The enumeration reports failure for the first index past the last device, which is the
      // normal end of the loop.
      if (!pfnEnum(nullptr, i, &out, 0)) break;
      // Fields may come back filled to the brim.
      out.DeviceName[sizeof(out.DeviceName) - 1] = 0;
      out.DeviceString[sizeof(out.DeviceString) - 1] = 0;
      out.DeviceID[sizeof(out.DeviceID) - 1] = 0;
      out.DeviceKey[sizeof(out.DeviceKey) - 1] = 0;
      // The driver is matched by its exact description string, including case. The primary display
      // is matched by its state flag.
      const bool hit = match == Match::Driver ? std::strcmp(out.DeviceString, kMirrorDriverString) == 0
                                              : (out.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
      if (hit) {
        if (pIndex) *pIndex = static_cast<int>(i);
        found = Find::Found;
        break;
      }
    }
  }
  FreeLibrary(hUser);
  return found;
}

void PrintDevice(int index, const DISPLAY_DEVICEA& dd) {
  std::printf("DevNum:%d\nName:%s\nString:%s\nID:%s\nKey:%s\n\n", index, dd.DeviceName, dd.DeviceString, dd.DeviceID,
              dd.DeviceKey);
  std::fflush(stdout);
}

void PrintNotFound() {
  std::printf("No '%s' found.\n", kMirrorDriverString);
  std::fflush(stdout);
}

// Registry key names ignore case, so the upper-case form still names the same key and the searches
// need only one spelling. The cast matters because toupper is undefined for negative char values.
std::string UpperKey(const DISPLAY_DEVICEA& dd) {
  std::string key = dd.DeviceKey;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

// The device's sub-key below the service key: from the first "\DEVICE" on,
// without the backslash; "DEVICE0" when the key names no device.
std::string DeviceSubKey(const DISPLAY_DEVICEA& dd) {
  // For example, "\Registry\Machine\System\CurrentControlSet\Services\mv2\Device0" gives
  // "DEVICE0".
  const std::string key = UpperKey(dd);
  const size_t at = key.find("\\DEVICE");
  if (at == std::string::npos) return "DEVICE0";
  return key.substr(at + 1, kMaxSubKey);
}

// The part of the device key from its first "SYSTEM" on; empty when none.
std::string SystemSubKey(const DISPLAY_DEVICEA& dd) {
  // The same kind of key gives "SYSTEM\CURRENTCONTROLSET\SERVICES\MV2\DEVICE0", a path that can be
  // placed below another key.
  const std::string key = UpperKey(dd);
  const size_t at = key.find("SYSTEM");
  return at == std::string::npos ? std::string() : key.substr(at, kMaxSubKey);
}

// Writes "Attach.ToDesktop" under HKLM\<key>\<subKey>; false at the first
// failing call, with every key opened so far closed again.
bool SetAttachValue(const char* key, const std::string& subKey, DWORD value) {
  HKEY hKey = nullptr;
  // RegCreateKeyA opens the key if it exists and creates it otherwise, so a missing profile branch
  // is no error.
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, key, &hKey) != ERROR_SUCCESS) return false;
  HKEY hSub = nullptr;
  if (RegCreateKeyA(hKey, subKey.c_str(), &hSub) != ERROR_SUCCESS) {
    RegCloseKey(hKey);
    return false;
  }
  const bool ok = RegSetValueExA(hSub, kAttachValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof(value)) == ERROR_SUCCESS;
  RegCloseKey(hSub);
  RegCloseKey(hKey);
  return ok;
}

// Display-settings changes are made on the input desktop; the thread's own
// desktop is given back when the scope ends.
class InputDesktopScope {
 public:
  // If the input desktop can't be opened or switched to, the scope changes nothing and the display
  // calls run on the thread's own desktop.
  InputDesktopScope() : m_hOld(GetThreadDesktop(GetCurrentThreadId())), m_hInput(nullptr) {
    if (m_hOld) {
      m_hInput = OpenInputDesktop(0, FALSE, MAXIMUM_ALLOWED);
      if (m_hInput) SetThreadDesktop(m_hInput);
    }
  }
  ~InputDesktopScope() {
    // The thread has to leave the input desktop first, because CloseDesktop fails on a desktop
    // that a thread is still using. The handle from GetThreadDesktop isn't closed, as that call
    // doesn't hand over ownership.
    if (m_hOld) SetThreadDesktop(m_hOld);
    if (m_hInput) CloseDesktop(m_hInput);
  }
  InputDesktopScope(const InputDesktopScope&) = delete;
  InputDesktopScope& operator=(const InputDesktopScope&) = delete;

 private:
  HDESK m_hOld;
  HDESK m_hInput;
};

bool ReadPrimaryMode(DEVMODEA& dm) {
  std::memset(&dm, 0, sizeof(dm));
  dm.dmSize = sizeof(DEVMODEA);
  return EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &dm) != FALSE;
}

// The attach and detach calls name the driver in the mode record as well as by device name. The
// copy includes the terminating zero.
void SetModeDeviceName(DEVMODEA& dm) {
  std::memset(dm.dmDeviceName, 0, sizeof(dm.dmDeviceName));
  std::memcpy(dm.dmDeviceName, kModeDeviceName, sizeof(kModeDeviceName));
}

bool CurrentScreenSize(int& width, int& height) {
  DEVMODEW dm;
  std::memset(&dm, 0, sizeof(dm));
  dm.dmSize = sizeof(dm);
  if (!EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &dm)) return false;
  width = static_cast<int>(dm.dmPelsWidth);
  height = static_cast<int>(dm.dmPelsHeight);
  return true;
}

}  // namespace

// Sorts Windows versions into the kinds that choose the attach method. Major version 6 gives 6.
// Versions 5.0, 5.1 and 5.2 give 5, except a 64-bit 5.2 workstation, which gives 7. Anything else
// gives 4, and an unreadable version 0. Only kinds 5 and 6 lead to an attach.
int GetOSKind() {
  OSVERSIONINFOEXW vi;
  std::memset(&vi, 0, sizeof(vi));
  vi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&vi))) {
    // Systems that refuse the extended structure are asked again with the basic size. The product
    // type then stays 0, which doesn't count as a workstation.
    std::memset(&vi, 0, sizeof(vi));
    vi.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&vi))) return 0;
  }
  SYSTEM_INFO si;
  std::memset(&si, 0, sizeof(si));
  // Under 64-bit Windows, GetSystemInfo tells a 32-bit process that the processor is x86, so the
  // native call is preferred. It is looked up at run time because old systems lack it.
  GetNativeSystemInfoFn pfnNative = nullptr;
  if (HMODULE hKernel = GetModuleHandleA("kernel32.dll"))
    pfnNative = reinterpret_cast<GetNativeSystemInfoFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(hKernel, "GetNativeSystemInfo")));
  if (pfnNative)
    pfnNative(&si);
  else
    GetSystemInfo(&si);

  if (vi.dwPlatformId != VER_PLATFORM_WIN32_NT) return 4;
  if (vi.dwMajorVersion == 6) return 6;
  if (vi.dwMajorVersion != 5) return 4;
  if (vi.dwMinorVersion == 0 || vi.dwMinorVersion == 1) return 5;
  if (vi.dwMinorVersion == 2)
    return vi.wProductType == VER_NT_WORKSTATION && si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? 7 : 5;
  return 4;
}

// Describes the screen's pixel format in g_driverFormat. It asks GDI about a 1x1 bitmap compatible
// with the screen, which is enough because only the depth and colour layout matter.
HRESULT InitDriverFormat() {
  std::memset(g_driverFormat, 0, sizeof(g_driverFormat));
  BITMAPINFOHEADER* pHeader = DriverFormat();
  pHeader->biSize = sizeof(BITMAPINFOHEADER);
  HDC hdc = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  if (!hdc) return E_FAIL;
  if (HBITMAP hbm = CreateCompatibleBitmap(hdc, 1, 1)) {
    LPBITMAPINFO pInfo = reinterpret_cast<LPBITMAPINFO>(g_driverFormat);
    // The first call fills the header, the second what follows it.
    GetDIBits(hdc, hbm, 0, 1, nullptr, pInfo, DIB_RGB_COLORS);
    GetDIBits(hdc, hbm, 0, 1, nullptr, pInfo, DIB_RGB_COLORS);
    DeleteObject(hbm);
  }
  DeleteDC(hdc);
  switch (pHeader->biBitCount) {
    case 8:
    case 24:
    case 32:
      pHeader->biCompression = BI_RGB;
      break;
    // Whatever layout GDI reported, 16-bit pixels are described as 5 bits each of red, green and
    // blue, with the masks placed right behind the header.
    case 16: {
      pHeader->biCompression = kFourccRgb5;
      const DWORD masks[3] = {0x7C00, 0x03E0, 0x001F};
      std::memcpy(g_driverFormat + sizeof(BITMAPINFOHEADER), masks, sizeof(masks));
      break;
    }
    default:
      break;
  }
  return 1;
}

// Only looks for the driver in the device list and attaches nothing. A system without the
// enumeration function counts as having no driver.
bool CheckVideoDriver() {
  DISPLAY_DEVICEA dd;
  return FindDisplayDevice(Match::Driver, dd, nullptr) == Find::Found;
}

// Returns true only if the video memory was mapped, since an attached driver without it gives no
// pixels. On failure the client is released again, which also undoes an attach that did succeed.
bool StartVideoDriver() {
  // A second start would leak the attached client; release it first.
  if (m_pVideoDriver) StopVideoDriver();
  InitDriverFormat();
  m_pVideoDriver = new (std::nothrow) VIDEODRIVER;
  if (!m_pVideoDriver) return false;
  g_nScreenWidth = g_nScreenHeight = 0;
  CurrentScreenSize(g_nScreenWidth, g_nScreenHeight);
  // A depth of 0 means the depth of the current display mode, see ApplyDepthRule.
  m_pVideoDriver->Activate(0, 0, g_nScreenWidth, g_nScreenHeight, 0);
  m_pVideoDriver->SendAttachEscapes();
  if (!m_pVideoDriver->mypVideoMemory) {
    SC_LOG(u"m_pVideoDriver->mypVideoMemory is null.\n");
    StopVideoDriver();
    return false;
  }
  return true;
}

void StopVideoDriver() {
  if (!m_pVideoDriver) return;
  m_pVideoDriver->Deactivate();
  delete m_pVideoDriver;
  m_pVideoDriver = nullptr;
}

// The caller takes ownership. The result is null when memory runs out.
IScreenCapture* CreateVncDriverScreenCapture() { return new (std::nothrow) CVncDriverScreenCapture; }

VIDEODRIVER::VIDEODRIVER()
    : mypVideoMemory(nullptr), m_pScreenBits(nullptr), m_dwExpectedSize(0), m_nOSKind(0), m_dwViewSize(0) {}

// Runs even after Deactivate, so the detach steps are then done twice.
VIDEODRIVER::~VIDEODRIVER() { Undo(); }

// Must be called on an inactive client, because it clears the view pointer without unmapping. It
// reports nothing: a non-null mypVideoMemory is the sign of success.
void VIDEODRIVER::Activate(int x, int y, int width, int height, int bitsPerPixel) {
  mypVideoMemory = nullptr;
  m_pScreenBits = nullptr;
  m_dwViewSize = 0;
  m_nOSKind = GetOSKind();
  bool bMap = false;
  if (m_nOSKind == 5) {
    if (!Mirror_driver_attach_XP(x, y, width, height, bitsPerPixel)) {
      SC_LOG(u"Mirror_driver_attach_XP failed.\n");
    } else if (GetDcMirror()) {
      bMap = true;
    } else {
      SC_LOG(u"GetDcMirror is null.\n");
    }
  } else if (m_nOSKind == 6) {
    if (!Mirror_driver_Vista(true, x, y, width, height, bitsPerPixel)) {
      SC_LOG(u"Mirror_driver_Vista failed.\n");
    } else if (GetDcMirror()) {
      bMap = true;
    } else {
      SC_LOG(u"GetDcMirror is null.\n");
      // The older method is tried only when the newer one reported success but the device still
      // doesn't open. If the newer one fails outright, there is no second attempt.
      if (!Mirror_driver_attach_XP(x, y, width, height, bitsPerPixel)) {
        SC_LOG(u"Mirror_driver_attach_XP failed.\n");
      } else if (GetDcMirror()) {
        bMap = true;
      } else {
        SC_LOG(u"GetDcMirror is null.\n");
      }
    }
  }
  if (bMap) {
    mypVideoMemory = MapVideoMemory();
    // The pixels begin behind a header of fixed size at the start of the file.
    if (mypVideoMemory) m_pScreenBits = mypVideoMemory + kDriverHeaderSize;
  }
}

// Detaches by the method of the system's class as read now, and unmaps.
void VIDEODRIVER::Undo() {
  m_nOSKind = GetOSKind();
  // Activate maps memory only for these two kinds, so for the others there is nothing to detach or
  // unmap.
  if (m_nOSKind != 5 && m_nOSKind != 6) return;
  if (m_nOSKind == 5)
    Mirror_driver_detach_XP();
  else
    Mirror_driver_Vista(false, 0, 0, 0, 0, 0);
  if (mypVideoMemory) UnmapViewOfFile(mypVideoMemory);
}

// The pointer must be cleared here, because the destructor calls Undo again and would otherwise
// unmap the same view twice.
void VIDEODRIVER::Deactivate() {
  Undo();
  mypVideoMemory = nullptr;
  m_pScreenBits = nullptr;
  m_dwViewSize = 0;
}

// Settles the depth and records the file size that MapVideoMemory will look for. At 1920x1080 and
// 32 bits that is 4 * 1920 * 1080 = 8294400 bytes plus the header. A depth taken from the current
// mode must be 8, 16 or 32, so a 24-bit screen is refused.
bool VIDEODRIVER::ApplyDepthRule(DEVMODEA& dm, int width, int height, int bitsPerPixel) {
  uint64_t bits = static_cast<uint64_t>(bitsPerPixel);
  if (bitsPerPixel == 0) {
    bits = dm.dmBitsPerPel;
    if (bits != 8 && bits != 16 && bits != 32) return false;
  } else {
    dm.dmBitsPerPel = static_cast<DWORD>(bitsPerPixel);
  }
  // The product is formed in 64 bits, as large sizes would wrap in 32 bits and yield a small,
  // plausible number.
  const uint64_t size = (bits / 8) * static_cast<uint64_t>(static_cast<uint32_t>(width)) *
                            static_cast<uint64_t>(static_cast<uint32_t>(height)) +
                        kDriverHeaderSize;
  // A size beyond 32 bits can't match any file length the client reads.
  m_dwExpectedSize = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(size);
  return true;
}

// Attaches in two stages: the registry value marks the device as part of the desktop, then the
// display settings calls make Windows act on it. A failure in the first stage leaves the display
// settings untouched.
bool VIDEODRIVER::Mirror_driver_attach_XP(int x, int y, int width, int height, int bitsPerPixel) {
  DEVMODEA dm;
  const bool bMode = ReadPrimaryMode(dm);
  dm.dmFields = kAttachFields;
  if (!ApplyDepthRule(dm, width, height, bitsPerPixel) || !bMode) return false;

  DISPLAY_DEVICEA dd;
  int index = 0;
  const Find find = FindDisplayDevice(Match::Driver, dd, &index);
  if (find != Find::Found) {
    if (find == Find::NotListed) PrintNotFound();
    return false;
  }
  PrintDevice(index, dd);

  const std::string subKey = DeviceSubKey(dd);
  HKEY hKey = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kServiceProfileKey, &hKey) != ERROR_SUCCESS) return false;
  HKEY hSub = nullptr;
  if (RegCreateKeyA(hKey, subKey.c_str(), &hSub) != ERROR_SUCCESS) {
    RegCloseKey(hKey);
    return false;
  }
  // This value has to be in place before the settings change below, which depends on it to attach
  // the device.
  const DWORD one = 1;
  if (RegSetValueExA(hSub, kAttachValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)) !=
      ERROR_SUCCESS) {
    RegCloseKey(hSub);
    RegCloseKey(hKey);
    return false;
  }

  SetModeDeviceName(dm);
  dm.dmPelsWidth = static_cast<DWORD>(width);
  dm.dmPelsHeight = static_cast<DWORD>(height);
  dm.dmPosition.x = x;
  dm.dmPosition.y = y;

  LONG result = DISP_CHANGE_FAILED;
  {
    // The first call stores the mode in the registry. The second is made only if that worked, and
    // its result decides the outcome.
    InputDesktopScope desktop;
    if (ChangeDisplaySettingsExA(dd.DeviceName, &dm, nullptr, CDS_UPDATEREGISTRY, nullptr) == DISP_CHANGE_SUCCESSFUL)
      result = ChangeDisplaySettingsExA(dd.DeviceName, &dm, nullptr, 0, nullptr);
  }
  RegCloseKey(hSub);
  RegCloseKey(hKey);
  return result == DISP_CHANGE_SUCCESSFUL;
}

// Mirrors the attach: it writes 0 where the attach wrote 1 and repeats the two settings calls. The
// mode keeps the primary screen's size, so the request to detach lies in the registry value and
// not in the mode.
void VIDEODRIVER::Mirror_driver_detach_XP() {
  DEVMODEA dm;
  if (!ReadPrimaryMode(dm)) return;
  dm.dmFields = kDetachFields;

  DISPLAY_DEVICEA dd;
  int index = 0;
  const Find find = FindDisplayDevice(Match::Driver, dd, &index);
  if (find != Find::Found) {
    if (find == Find::NotListed) PrintNotFound();
    return;
  }
  PrintDevice(index, dd);

  if (!SetAttachValue(kServiceProfileKey, DeviceSubKey(dd), 0)) return;
  // For a device key ending in SYSTEM\CURRENTCONTROLSET\SERVICES\MV2\DEVICE0 this reaches the same
  // value as the line before. It makes a difference only if the device's key lies elsewhere.
  if (!SetAttachValue(kCurrentProfileKey, SystemSubKey(dd), 0)) return;

  SetModeDeviceName(dm);
  dm.dmBitsPerPel = 32;
  InputDesktopScope desktop;
  ChangeDisplaySettingsExA(dd.DeviceName, &dm, nullptr, CDS_UPDATEREGISTRY, nullptr);
  ChangeDisplaySettingsExA(dd.DeviceName, &dm, nullptr, 0, nullptr);
}

// Attaches or detaches through display settings alone, without writing Attach.ToDesktop. The first
// half reads the primary display's mode to get a depth for ApplyDepthRule, the second builds a new
// mode for the mirror device.
bool VIDEODRIVER::Mirror_driver_Vista(bool attach, int x, int y, int width, int height, int bitsPerPixel) {
  DEVMODEA dm;
  if (!ReadPrimaryMode(dm)) return false;
  dm.dmFields = kAttachFields;

  DISPLAY_DEVICEA primary;
  const bool bPrimary = FindDisplayDevice(Match::Primary, primary, nullptr) == Find::Found;
  if (bPrimary) {
    dm.dmSize = sizeof(DEVMODEA);
    EnumDisplaySettingsA(primary.DeviceName, ENUM_CURRENT_SETTINGS, &dm);
  }
  // Windows takes a mode with a position and zero width and height as a request to detach the
  // display. The record built below keeps those zeros unless attaching.
  if (!attach) width = height = 0;
  if (!ApplyDepthRule(dm, width, height, bitsPerPixel)) return false;
  if (!bPrimary) return false;
  DISPLAY_DEVICEA dd;
  if (FindDisplayDevice(Match::Driver, dd, nullptr) != Find::Found) return false;

  // The primary display's values have served their purpose and must not leak into the mirror
  // device's mode.
  std::memset(&dm, 0, sizeof(dm));
  dm.dmSize = sizeof(DEVMODEA);
  dm.dmFields = kAttachFields;
  SetModeDeviceName(dm);
  if (attach) {
    dm.dmPelsWidth = static_cast<DWORD>(width);
    dm.dmPelsHeight = static_cast<DWORD>(height);
    dm.dmPosition.x = x;
    dm.dmPosition.y = y;
  }

  InputDesktopScope desktop;
  if (ChangeDisplaySettingsExA(dd.DeviceName, &dm, nullptr, kVistaFlags, nullptr) != DISP_CHANGE_SUCCESSFUL)
    return false;
  // A call without device or mode makes Windows apply the settings stored in the registry, which
  // the call above has just updated.
  return ChangeDisplaySettingsExA(nullptr, nullptr, nullptr, 0, nullptr) == DISP_CHANGE_SUCCESSFUL;
}

// A probe only: the device context is deleted at once, and the result just says whether the
// attached device could be opened.
bool VIDEODRIVER::GetDcMirror() {
  DISPLAY_DEVICEA dd;
  if (FindDisplayDevice(Match::Driver, dd, nullptr) != Find::Found) return false;
  HDC hdc = CreateDCA("DISPLAY", dd.DeviceName, nullptr, nullptr);
  if (!hdc) return false;
  DeleteDC(hdc);
  return true;
}

// Sends the driver two messages without data through the screen's device context. StartVideoDriver
// calls it before it checks the mapping, so they go out even when activation failed.
void VIDEODRIVER::SendAttachEscapes() {
  HDC hdc = GetDC(nullptr);
  ExtEscape(hdc, kEscapeAttached, 0, nullptr, 0, nullptr);
  ExtEscape(hdc, kEscapeReady, 0, nullptr, 0, nullptr);
  ReleaseDC(nullptr, hdc);
}

// Chooses between two possible video files by size. A file that is the only one to open needs at
// least the expected size. If both open, the size must match exactly, and video1.dat is tried
// first. The returned view must be released with UnmapViewOfFile.
BYTE* VIDEODRIVER::MapVideoMemory() {
  m_dwViewSize = 0;
  const DWORD access = GENERIC_READ | GENERIC_WRITE, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h0 = CreateFileA("c:\\video0.dat", access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE h1 = CreateFileA("c:\\video1.dat", access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool b0 = h0 != INVALID_HANDLE_VALUE, b1 = h1 != INVALID_HANDLE_VALUE;
  // Lengths beyond 32 bits count as the largest 32-bit one.
  auto length = [](HANDLE h) -> DWORD {
    DWORD high = 0;
    const DWORD low = GetFileSize(h, &high);
    // The cap equals INVALID_FILE_SIZE, so the check on a lone file refuses one of 4 GB or more
    // along with an unreadable length.
    return high ? 0xFFFFFFFFu : low;
  };
  HANDLE hChosen = INVALID_HANDLE_VALUE;
  DWORD dwLength = 0;
  if (b0 != b1) {
    hChosen = b0 ? h0 : h1;
    dwLength = length(hChosen);
    // A lone file too short for the screen would be read past its end.
    if (dwLength == INVALID_FILE_SIZE || dwLength < m_dwExpectedSize) hChosen = INVALID_HANDLE_VALUE;
  } else if (b0 && b1) {
    // With two files, "large enough" could pick one left from a larger screen mode, so only an
    // exact match will do.
    if (length(h1) == m_dwExpectedSize)
      hChosen = h1;
    else if (length(h0) == m_dwExpectedSize)
      hChosen = h0;
    dwLength = m_dwExpectedSize;
  }
  if (hChosen == INVALID_HANDLE_VALUE) {
    SC_LOG(u"Error video.dat \n");
    if (b0) CloseHandle(h0);
    if (b1) CloseHandle(h1);
    return nullptr;
  }
  BYTE* pView = nullptr;
  if (HANDLE hMapping = CreateFileMappingW(hChosen, nullptr, PAGE_READWRITE, 0, 0, nullptr)) {
    // The view is read-only, although the mapping would allow writing: a write through the
    // returned pointer faults. A length of 0 maps the whole file.
    pView = static_cast<BYTE*>(MapViewOfFile(hMapping, FILE_MAP_READ, 0, 0, 0));
    // The view keeps the mapping and the file open by itself, so all the handles can be closed
    // here.
    CloseHandle(hMapping);
  }
  if (b0) CloseHandle(h0);
  if (b1) CloseHandle(h1);
  // Set only for a successful view, so a size of 0 goes with a null pointer.
  if (pView) m_dwViewSize = dwLength;
  return pView;
}

}  // namespace screen_capture_lib
