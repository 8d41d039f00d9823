// Display devices, display-settings changes and escapes, with the simulated
// "di zoruz odiv arazoz2" mirror driver that keeps a copy of the desktop in
// its frame file while it is attached.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/gdi/GdiObjects.h"
#include "winlayer/kernel_control.h"
#include "winlayer/mirror_control.h"

using namespace winlayer;
using namespace winlayer::control;

namespace {

// Offset of the first pixel row in the frame file. Only the first 20 bytes before it are written;
// the rest keeps the zeros that ftruncate gives a new file.
constexpr size_t kHeaderSize = 56004;
constexpr int kEscapeAttached = 1030;
constexpr int kEscapeReady = 1060;
constexpr char kPrimaryName[] = "\\\\.\\DISPLAY1";
// Ends in a backslash because the settings' profileSubKey is appended directly.
constexpr char kProfileKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\Services"
    "\\mv2\\";
constexpr uint32_t kHeaderMagic = 0x4632564D;  // "MV2F"

// A null name matches nothing, not even an empty string. The casts to unsigned char are needed
// because toupper is undefined for negative values.
bool SameNoCase(const char* a, const std::string& b) {
  if (!a) return false;
  size_t n = std::strlen(a);
  if (n != b.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(a[i]), d = static_cast<unsigned char>(b[i]);
    if (std::toupper(c) != std::toupper(d)) return false;
  }
  return true;
}

bool SameNoCase16(const std::u16string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    unsigned char d = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(b[i])));
    if (c != static_cast<char16_t>(d)) return false;
  }
  return true;
}

// `size` must be at least 1, or size - 1 wraps. The result is always terminated and the tail
// zeroed: 40 characters into a field of 32 keep the first 31.
void CopyField(CHAR* dst, size_t size, const std::string& src) {
  size_t n = std::min(src.size(), size - 1);
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, size - n);
}

// A held or given attach request of the driver's device.
struct Request {
  // A width or height of zero is how a request asks to detach; see ApplyLocked.
  int x = 0, y = 0, width = 0, height = 0;
};

// A null `map` with the driver attached is a valid state: the settings may name no file, or its
// length may come to zero. The defaults are also what CloseFrame puts back.
struct Frame {
  std::string winPath;
  std::string posixPath;
  int fd = -1;
  uint8_t* map = nullptr;
  size_t length = 0;
};

// `m` guards every field. `attach` and `bitsPerPixel` describe the current attachment only while
// `attached` is true. Functions that take the unique_lock as well may release it while they join
// the refresh thread, so anything read before such a call may be out of date after it.
struct MirrorState {
  std::mutex m;
  bool loaded = false;
  bool installed = false;
  MirrorDriverSettings settings;
  bool attached = false;
  Request attach;
  int bitsPerPixel = 0;
  Frame frame;
  // Runs on across detaches and new attaches; ResetMirrorDriver is what takes it back to zero.
  uint32_t frameCount = 0;
  bool held = false;  // a record stored with CDS_GLOBAL | CDS_RESET waits for the all-null call
  Request heldRequest;
  std::vector<int> escapes;
  std::vector<DisplaySettingsCall> calls;
  std::thread refresher;
  std::condition_variable wake;
  // Set and read under `m`, so the refresh thread can't miss it between its test and its wait.
  bool stopRefresher = false;
  std::vector<uint32_t> scratch;
  std::vector<uint8_t> row;
};

MirrorState& S() {
  static MirrorState* s = new MirrorState;  // the refresh thread may outlive static destruction
  return *s;
}

bool EnvInstalled() {
  const char* e = std::getenv("RADIDIDO_MIRROR_DRIVER");
  return e && std::strcmp(e, "1") == 0;
}

// Caller holds s.m.
void LoadLocked(MirrorState& s) {
  // The environment is consulted once. InstallMirrorDriver sets `loaded` itself, so an explicit
  // choice isn't overwritten by a later first use.
  if (s.loaded) return;
  s.loaded = true;
  s.installed = EnvInstalled();
}

// The driver only exists on the built-in desktop.
bool OnVirtualDesktop() { return std::strcmp(ActiveDisplayBackend()->Name(), "virtual") == 0; }

// Caller holds s.m.
bool ListedLocked(MirrorState& s) {
  // Installed isn't enough: on another back-end the device is neither listed nor accepted by name.
  LoadLocked(s);
  return s.installed && OnVirtualDesktop();
}

void PutPixels(const uint32_t* src, uint8_t* dst, int n, int bits) {
  switch (bits) {
    case 32:
      for (int i = 0; i < n; ++i) {
        uint32_t p = src[i] & 0x00FFFFFF;
        std::memcpy(dst + i * 4, &p, 4);
      }
      break;
    case 24:
      for (int i = 0; i < n; ++i) {
        // Stored blue, green, red, the byte order of a 24-bit DIB.
        dst[i * 3] = static_cast<uint8_t>(src[i]);
        dst[i * 3 + 1] = static_cast<uint8_t>(src[i] >> 8);
        dst[i * 3 + 2] = static_cast<uint8_t>(src[i] >> 16);
      }
      break;
    case 16:
      for (int i = 0; i < n; ++i) {
        uint32_t p = src[i];
        // Packs 5-5-5 with the top bit clear: 0x00FF8000 gives red 31, green 16 and blue 0, so
        // 0x7E00.
        uint16_t v = static_cast<uint16_t>((((p >> 19) & 0x1F) << 10) | (((p >> 11) & 0x1F) << 5) | ((p >> 3) & 0x1F));
        std::memcpy(dst + i * 2, &v, 2);
      }
      break;
    // 3-3-2 in one byte: 0x00FF8040 gives 0xE0 for red, 0x10 for green and 1 for blue, together
    // 0xF1.
    default:
      for (int i = 0; i < n; ++i) {
        uint32_t p = src[i];
        dst[i] = static_cast<uint8_t>((((p >> 16) & 0xFF) & 0xE0) | ((((p >> 8) & 0xFF) >> 5) << 2) | ((p & 0xFF) >> 6));
      }
      break;
  }
}

// Writes the attached rectangle of the desktop into the frame file; nothing
// is ever written past the file's length. Caller holds s.m.
void WriteFrameLocked(MirrorState& s) {
  Frame& f = s.frame;
  // Without a mapping there is nothing to write and the frame isn't counted.
  if (!s.attached || !f.map) return;
  auto backend = ActiveDisplayBackend();
  const DisplayMode mode = backend->GetMode();
  const int bits = s.bitsPerPixel;
  const int64_t w = s.attach.width, h = s.attach.height;
  const int64_t rowBytes = w * (bits / 8);
  // A negative frameFileExtra can leave a file too short for even these five words. The counter
  // goes up before it is stored, so the first frame after a reset carries 1.
  if (f.length >= 20) {
    uint32_t hdr[5] = {kHeaderMagic, static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(bits),
                       ++s.frameCount};
    std::memcpy(f.map, hdr, sizeof hdr);
  }
  // The part of the rectangle the screen can supply.
  const int64_t il = std::max<int64_t>(s.attach.x, 0), it = std::max<int64_t>(s.attach.y, 0);
  // Clips to the screen: x = -100 with width 800 on a 1920-wide screen gives il = 0, ir = 700 and
  // cw = 700. Each row then starts with 100 blank pixels, through the il - attach.x offset used
  // below.
  const int64_t ir = std::min<int64_t>(int64_t(s.attach.x) + w, mode.width);
  const int64_t ib = std::min<int64_t>(int64_t(s.attach.y) + h, mode.height);
  const int64_t cw = std::max<int64_t>(ir - il, 0), ch = std::max<int64_t>(ib - it, 0);
  bool haveScreen = cw > 0 && ch > 0;
  if (haveScreen) {
    s.scratch.resize(static_cast<size_t>(cw * ch));
    // The rows are read tightly packed, cw * 4 bytes apart, which the (sy - it) * cw index below
    // relies on. If the read fails, the frame is still written, but black.
    haveScreen = backend->ReadPixels(static_cast<int>(il), static_cast<int>(it), static_cast<int>(cw),
                                     static_cast<int>(ch), reinterpret_cast<uint8_t*>(s.scratch.data()),
                                     static_cast<size_t>(cw) * 4, false);
  }
  s.row.resize(static_cast<size_t>(rowBytes));
  const int bytesPerPixel = bits / 8;
  for (int64_t r = 0; r < h; ++r) {
    const int64_t offset = static_cast<int64_t>(kHeaderSize) + r * rowBytes;
    // A file cut short ends the frame here, and the row that crosses its end is cut by `n`: with
    // 150 bytes left of a 400-byte row, 150 are copied.
    if (offset >= static_cast<int64_t>(f.length)) break;
    // The one row buffer is reused, so without this the parts off the screen would repeat pixels
    // of the row before.
    std::fill(s.row.begin(), s.row.end(), 0);
    const int64_t sy = s.attach.y + r;
    if (haveScreen && sy >= it && sy < ib)
      PutPixels(&s.scratch[static_cast<size_t>((sy - it) * cw)], s.row.data() + (il - s.attach.x) * bytesPerPixel,
                static_cast<int>(cw), bits);
    const int64_t n = std::min<int64_t>(rowBytes, static_cast<int64_t>(f.length) - offset);
    std::memcpy(f.map + offset, s.row.data(), static_cast<size_t>(n));
  }
}

// Body of the refresh thread. It holds `m` except while waiting, so frames are never written while
// another call is changing the state. A wake before the period is over just writes a frame early.
void RefreshLoop(int periodMs) {
  MirrorState& s = S();
  std::unique_lock<std::mutex> l(s.m);
  while (!s.stopRefresher) {
    s.wake.wait_for(l, std::chrono::milliseconds(periodMs));
    // Tested again after the wait, so that a stop request ends the thread without one more frame.
    if (s.stopRefresher) break;
    WriteFrameLocked(s);
  }
}

void CloseFrame(Frame& f, bool remove) {
  if (f.map) munmap(f.map, f.length);
  // The descriptor stays open until after the comparison: while it is held, the system can't give
  // the file's inode number to a new file, so equal device and inode numbers do mean the same
  // file.
  if (f.fd >= 0) {
    // Only our own file goes: another process's driver may have replaced it.
    struct stat mine {}, there {};
    if (remove && fstat(f.fd, &mine) == 0 && stat(f.posixPath.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
      unlink(f.posixPath.c_str());
    close(f.fd);
  }
  // Back to the empty state, so closing again does nothing.
  f = Frame{};
}

// Ends the refresh thread; `l` is released while it is joined.
void StopRefresher(MirrorState& s, std::unique_lock<std::mutex>& l) {
  if (!s.refresher.joinable()) return;
  s.stopRefresher = true;
  s.wake.notify_all();
  // Moved out before unlocking, so that another caller arriving meanwhile finds nothing to join
  // instead of joining the same thread twice.
  std::thread t = std::move(s.refresher);
  // The thread needs `m` to come back from its wait, so joining with the lock held would deadlock.
  l.unlock();
  t.join();
  l.lock();
  // Cleared for the next thread, which would otherwise exit at once.
  s.stopRefresher = false;
}

void DetachLocked(MirrorState& s, std::unique_lock<std::mutex>& l) {
  StopRefresher(s, l);
  // Tested after StopRefresher, because another call may have detached while the lock was
  // released.
  if (!s.attached) return;
  s.attached = false;
  CloseFrame(s.frame, true);
}

bool OpenFrame(MirrorState& s) {
  // Counts as success: the driver attaches with an empty Frame, and WriteFrameLocked then does
  // nothing.
  if (s.settings.frameFile != 0 && s.settings.frameFile != 1) return true;  // a driver that writes no file
  Frame& f = s.frame;
  f.winPath = s.settings.frameFile == 1 ? "c:\\video1.dat" : "c:\\video0.dat";
  f.posixPath = MapPath(f.winPath);
  std::error_code ec;
  // An error here is ignored, since a directory that is really missing makes the open below fail.
  std::filesystem::create_directories(std::filesystem::path(f.posixPath).parent_path(), ec);
  // For 1024 x 768 at 32 bits this is 56004 + 3145728 = 3201732 bytes. The product is taken in 64
  // bits.
  const int64_t proper = static_cast<int64_t>(kHeaderSize) +
                         int64_t(s.attach.width) * s.attach.height * (s.bitsPerPixel / 8);
  // The extra may be negative, for a file shorter than its image; the length stops at zero.
  const int64_t length = std::max<int64_t>(proper + s.settings.frameFileExtra, 0);
  // Always a new file: a reader may still map the one a previous attach left.
  unlink(f.posixPath.c_str());
  f.fd = open(f.posixPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f.fd < 0 || ftruncate(f.fd, static_cast<off_t>(length)) != 0) {
    CloseFrame(f, true);
    return false;
  }
  f.length = static_cast<size_t>(length);
  // mmap refuses a length of zero, so an empty file keeps a null map.
  if (f.length) {
    void* p = mmap(nullptr, f.length, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
    if (p == MAP_FAILED) {
      CloseFrame(f, true);
      return false;
    }
    f.map = static_cast<uint8_t*>(p);
  }
  return true;
}

// Attaches at the request's rectangle in the display's depth; false when the
// frame file can't be made.
bool AttachLocked(MirrorState& s, std::unique_lock<std::mutex>& l, const Request& r) {
  // Must come before the new rectangle is stored: the old thread would otherwise write a frame of
  // the new size into the old file, and the lock may be released in here.
  DetachLocked(s, l);
  s.attach = r;
  // Taken once and kept, because the file's length and row size are built on it.
  s.bitsPerPixel = ActiveDisplayBackend()->GetMode().bitsPerPixel;
  if (!OpenFrame(s)) return false;
  // Set before the first frame, as WriteFrameLocked returns at once when not attached. The file is
  // therefore filled before the caller hears of success.
  s.attached = true;
  WriteFrameLocked(s);
  // The new thread blocks on `m` until the caller lets go. Without a positive period there is no
  // thread, and later frames come from RefreshMirrorFrame alone.
  if (s.settings.refreshMs > 0) s.refresher = std::thread(RefreshLoop, s.settings.refreshMs);
  return true;
}

bool RegistryAttachValue(const MirrorState& s) {
  // A missing value counts as not attached, the same as any number other than 1.
  std::optional<DWORD> v = ReadRegDword(kProfileKey + s.settings.profileSubKey, "Attach.ToDesktop");
  return v && *v == 1;
}

// Applies a request the way the running system does: the 2000/XP family
// attaches only while the registry value is 1.
LONG ApplyLocked(MirrorState& s, std::unique_lock<std::mutex>& l, const Request& r, bool heldVistaStyle) {
  const OsVersion v = GetOsVersion();
  bool attach = r.width > 0 && r.height > 0;
  // From version 6 on, a held request attaches whatever the registry says. With vistaAttachIgnored
  // it reports success and leaves even an existing attachment untouched.
  if (heldVistaStyle && v.major >= 6) {
    if (attach && s.settings.vistaAttachIgnored) return DISP_CHANGE_SUCCESSFUL;
  } else {
    // Other requests need version 5 or later and the registry value at 1; this includes an
    // immediate request on version 6.
    attach = attach && v.major >= 5 && RegistryAttachValue(s);
  }
  // An empty rectangle and a refused attach end the same way: whatever was attached is detached,
  // and the caller is told it succeeded.
  if (!attach) {
    DetachLocked(s, l);
    return DISP_CHANGE_SUCCESSFUL;
  }
  return AttachLocked(s, l, r) ? DISP_CHANGE_SUCCESSFUL : DISP_CHANGE_FAILED;
}

Request FromMode(const DEVMODEA& dm) {
  // Fields not flagged in dmFields stay zero, so a record without a width or a height becomes a
  // detach request.
  Request r;
  if (dm.dmFields & DM_POSITION) {
    r.x = dm.dmPosition.x;
    r.y = dm.dmPosition.y;
  }
  // Capped before the cast, so a huge DWORD can't turn negative. At the cap, 16384 x 16384 at 32
  // bits is 2^30 bytes.
  if (dm.dmFields & DM_PELSWIDTH) r.width = static_cast<int>(std::min<DWORD>(dm.dmPelsWidth, 16384));
  if (dm.dmFields & DM_PELSHEIGHT) r.height = static_cast<int>(std::min<DWORD>(dm.dmPelsHeight, 16384));
  return r;
}

// Older, shorter mode records are accepted as far as the display fields.
constexpr WORD kMinModeSize = offsetof(DEVMODEA, dmDisplayFrequency) + sizeof(DWORD);

// Changes nothing: it only answers whether the flagged fields agree with the current mode. Fields
// without their flag aren't looked at.
LONG PrimaryChange(const DEVMODEA* dm) {
  if (!dm) return DISP_CHANGE_SUCCESSFUL;  // back to the stored mode, which is the current one
  // In a shorter record the fields read below may lie beyond its end.
  if (dm->dmSize < kMinModeSize) return DISP_CHANGE_BADMODE;
  const DisplayMode mode = ActiveDisplayBackend()->GetMode();
  // Only the current mode is offered.
  if ((dm->dmFields & DM_PELSWIDTH) && dm->dmPelsWidth != static_cast<DWORD>(mode.width)) return DISP_CHANGE_BADMODE;
  if ((dm->dmFields & DM_PELSHEIGHT) && dm->dmPelsHeight != static_cast<DWORD>(mode.height))
    return DISP_CHANGE_BADMODE;
  if ((dm->dmFields & DM_BITSPERPEL) && dm->dmBitsPerPel != static_cast<DWORD>(mode.bitsPerPixel))
    return DISP_CHANGE_BADMODE;
  return DISP_CHANGE_SUCCESSFUL;
}

LONG ChangeSettings(MirrorState& s, std::unique_lock<std::mutex>& l, LPCSTR device, const DEVMODEA* dm,
                    DWORD flags) {
  // Second half of the two-step change: an earlier call stored the request, and this one, with
  // neither device nor mode, applies it.
  if (!device && !dm) {
    if (!s.held) return DISP_CHANGE_SUCCESSFUL;
    // Cleared before applying, because ApplyLocked may release the lock and a second call must not
    // apply the same request again.
    s.held = false;
    return ApplyLocked(s, l, s.heldRequest, true);
  }
  if (!device || SameNoCase(device, kPrimaryName)) return PrimaryChange(dm);
  // A wrong name and a driver that isn't listed look the same to the caller.
  if (!ListedLocked(s) || !SameNoCase(device, s.settings.deviceName)) return DISP_CHANGE_BADPARAM;
  if (!dm) {
    // Back to the stored settings.
    if (!s.held) return DISP_CHANGE_SUCCESSFUL;
    s.held = false;
    return ApplyLocked(s, l, s.heldRequest, true);
  }
  if (dm->dmSize < kMinModeSize) return DISP_CHANGE_BADMODE;
  // A test gets as far as the size check; the rectangle isn't examined and nothing is stored.
  if (flags & CDS_TEST) return DISP_CHANGE_SUCCESSFUL;
  if (flags & CDS_UPDATEREGISTRY) {
    // Both flags must be present. A store with CDS_UPDATEREGISTRY alone succeeds but isn't held,
    // and it also cancels a request held earlier.
    s.held = (flags & (CDS_GLOBAL | CDS_RESET)) == (CDS_GLOBAL | CDS_RESET);
    s.heldRequest = FromMode(*dm);
    return DISP_CHANGE_SUCCESSFUL;
  }
  // Without CDS_UPDATEREGISTRY the request takes effect at once, under the registry rule.
  return ApplyLocked(s, l, FromMode(*dm), false);
}

// Takes `m`, which isn't recursive, so it must not be reached from code that already holds it. The
// mirror's name is accepted only while the driver is attached.
bool DeviceDCAllowed(const std::u16string& name) {
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  return ListedLocked(s) && s.attached && SameNoCase16(name, s.settings.deviceName);
}

// Exists for its initialiser, which registers the filter during static initialisation.
const bool g_filterInstalled = [] {
  gdi::SetDeviceNameFilter(&DeviceDCAllowed);
  return true;
}();

bool FillDevice(DISPLAY_DEVICEA* out, const std::string& name, const std::string& text, DWORD flags,
                const std::string& id, const std::string& key) {
  // Records of the older, shorter layout get the fields that fit.
  constexpr DWORD kShort = offsetof(DISPLAY_DEVICEA, DeviceID);
  // `cb` is set by the caller and tells which layout it has. A size between the two layouts gets
  // the name, text and flags but no id or key, so nothing is written past the record.
  if (out->cb < kShort) {
    gdi::SetError(ERROR_INVALID_PARAMETER);
    return false;
  }
  CopyField(out->DeviceName, sizeof out->DeviceName, name);
  CopyField(out->DeviceString, sizeof out->DeviceString, text);
  out->StateFlags = flags;
  if (out->cb >= sizeof(DISPLAY_DEVICEA)) {
    CopyField(out->DeviceID, sizeof out->DeviceID, id);
    CopyField(out->DeviceKey, sizeof out->DeviceKey, key);
  }
  return true;
}

}  // namespace

WINLAYER_API BOOL EnumDisplayDevicesA(LPCSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEA lpDisplayDevice, DWORD) {
  if (gdi::Fault("EnumDisplayDevicesA")) return FALSE;
  if (!lpDisplayDevice) {
    gdi::SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool onVirtual = OnVirtualDesktop();
  if (lpDevice) {
    // The monitors of an adapter: one on the primary display, none on the mirror.
    if (SameNoCase(lpDevice, kPrimaryName) && iDevNum == 0)
      return FillDevice(lpDisplayDevice, "\\\\.\\DISPLAY1\\Monitor0", "Generic PnP Monitor",
                        DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, "MONITOR\\RDD0001\\0000",
                        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Monitor\\0000")
                 ? TRUE
                 : FALSE;
    // Asking for a second monitor, or for those of any other adapter, ends the enumeration without
    // an error.
    return FALSE;
  }
  if (iDevNum == 0)
    return FillDevice(lpDisplayDevice, kPrimaryName,
                      onVirtual ? "RADidido Virtual Display Adapter" : "RADidido X11 Display Adapter",
                      DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE, "ROOT\\DISPLAY\\0000",
                      "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\Primary\\0000")
               ? TRUE
               : FALSE;
  // The mirror takes index 1 when listed; otherwise FALSE here ends the caller's loop after the
  // primary display.
  if (iDevNum == 1) {
    MirrorState& s = S();
    std::lock_guard<std::mutex> g(s.m);
    if (ListedLocked(s)) {
      // The attached bit follows the current state, so a caller can enumerate again to see whether
      // its change took effect.
      DWORD flags = DISPLAY_DEVICE_MIRRORING_DRIVER | (s.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0);
      return FillDevice(lpDisplayDevice, s.settings.deviceName, s.settings.deviceString, flags, s.settings.deviceId,
                        s.settings.deviceKey)
                 ? TRUE
                 : FALSE;
    }
  }
  return FALSE;
}

WINLAYER_API LONG ChangeDisplaySettingsExA(LPCSTR lpszDeviceName, DEVMODEA* lpDevMode, HWND, DWORD dwflags,
                                           LPVOID) {
  MirrorState& s = S();
  DisplaySettingsCall call;
  call.device = lpszDeviceName ? lpszDeviceName : "";
  call.hasMode = lpDevMode != nullptr;
  // Copies no more than the record claims to hold, so a short one isn't read past its end.
  if (lpDevMode) std::memcpy(&call.mode, lpDevMode, std::min<size_t>(sizeof(DEVMODEA), lpDevMode->dmSize));
  call.flags = dwflags;
  LONG result = DISP_CHANGE_FAILED;
  std::unique_lock<std::mutex> l(s.m);
  LoadLocked(s);
  // An injected fault skips the change but not the log: the call is still recorded, with
  // DISP_CHANGE_FAILED.
  if (!gdi::Fault("ChangeDisplaySettingsExA")) result = ChangeSettings(s, l, lpszDeviceName, lpDevMode, dwflags);
  call.result = result;
  // Added once the result is known. As the lock may be released during the change, concurrent
  // calls are listed in the order they finished.
  s.calls.push_back(call);
  return result;
}

WINLAYER_API int ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int, LPSTR) {
  if (gdi::Fault("ExtEscape")) return -1;
  {
    // Held only for the handle check and released before `m` is taken, so this function never
    // holds both locks.
    std::lock_guard<std::recursive_mutex> g(gdi::Lock());
    if (!gdi::FindDC(hdc)) {
      gdi::SetError(ERROR_INVALID_HANDLE);
      return -1;
    }
  }
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  const bool live = ListedLocked(s) && s.attached;
  // A support query carries the escape's code as its input. The query itself is always supported,
  // the driver's two codes only while it is attached.
  if (iEscape == QUERYESCSUPPORT) {
    if (cjInput < static_cast<int>(sizeof(DWORD)) || !lpInData) return 0;
    DWORD code;
    std::memcpy(&code, lpInData, sizeof code);
    if (code == QUERYESCSUPPORT) return 1;
    return live && (code == kEscapeAttached || code == kEscapeReady) ? 1 : 0;
  }
  if (live && (iEscape == kEscapeAttached || iEscape == kEscapeReady)) {
    // Only escapes the driver accepted are logged; support queries aren't.
    s.escapes.push_back(iEscape);
    return 1;
  }
  return 0;  // not implemented
}

namespace winlayer::control {

void InstallMirrorDriver(bool installed) {
  if (installed) {
    // Delegates before taking the lock, because the other overload locks the same non-recursive
    // mutex.
    InstallMirrorDriver(MirrorDriverSettings{});
    return;
  }
  MirrorState& s = S();
  std::unique_lock<std::mutex> l(s.m);
  s.loaded = true;
  DetachLocked(s, l);
  s.installed = false;
  s.held = false;
}

void InstallMirrorDriver(const MirrorDriverSettings& settings) {
  MirrorState& s = S();
  std::unique_lock<std::mutex> l(s.m);
  s.loaded = true;
  // The old attachment ends before the settings are replaced, since the lock may be released in
  // here. The logs and the frame counter are kept; clearing them is left to ResetMirrorDriver.
  DetachLocked(s, l);
  s.settings = settings;
  s.installed = true;
  s.held = false;
}

bool MirrorDriverInstalled() {
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  LoadLocked(s);
  // Tells whether it is installed, whatever the back-end, so it can be true while
  // EnumDisplayDevicesA doesn't list the device.
  return s.installed;
}

MirrorDriverSettings GetMirrorDriverSettings() {
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  return s.settings;
}

std::optional<MirrorAttachment> MirrorDriverAttachment() {
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.attached) return std::nullopt;
  MirrorAttachment a;
  a.x = s.attach.x;
  a.y = s.attach.y;
  a.width = s.attach.width;
  a.height = s.attach.height;
  a.bitsPerPixel = s.bitsPerPixel;
  // Empty, with a length of zero, when the settings name no frame file.
  a.frameFile = s.frame.winPath;
  a.frameFileLength = s.frame.length;
  return a;
}

std::vector<int> MirrorEscapes() {
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  // A copy made under the lock, so later escapes don't alter what the caller holds.
  return s.escapes;
}

std::vector<DisplaySettingsCall> DisplaySettingsCalls() {
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  return s.calls;
}

// Writes a frame at once, without waiting for the period. True means attached, even when there is
// no file to write to.
bool RefreshMirrorFrame() {
  MirrorState& s = S();
  std::lock_guard<std::mutex> g(s.m);
  if (!s.attached) return false;
  WriteFrameLocked(s);
  return true;
}

void ResetMirrorDriver() {
  MirrorState& s = S();
  std::unique_lock<std::mutex> l(s.m);
  DetachLocked(s, l);
  s.settings = MirrorDriverSettings{};
  s.loaded = true;
  // Read afresh, so a variable changed since the first load takes effect here.
  s.installed = EnvInstalled();
  s.held = false;
  s.escapes.clear();
  s.calls.clear();
  s.frameCount = 0;
}

}  // namespace winlayer::control
