// The mirror display driver client: finds the "di zoruz odiv arazoz2" driver
// among the display devices, attaches it the way the running system needs,
// maps the file in which it keeps the desktop, and undoes all of it.
// Process-wide and unlocked: one capture source at a time may use it.
#pragma once

#include <cstdint>

#include "screen_capture/VideoDriver.h"
#include "windows.h"

namespace screen_capture_lib {

// Bytes before the screen's top row in the driver's frame file.
constexpr DWORD kDriverHeaderSize = 56004;

// Device string the driver is listed with.
inline constexpr char kMirrorDriverString[] = "di zoruz odiv arazoz2";

class VIDEODRIVER {
 public:
  VIDEODRIVER();
  virtual ~VIDEODRIVER();

  VIDEODRIVER(const VIDEODRIVER&) = delete;
  VIDEODRIVER& operator=(const VIDEODRIVER&) = delete;

  // Attach and map (0 bits per pixel: the display's current depth).
  void Activate(int x, int y, int width, int height, int bitsPerPixel);
  // Detach and unmap.
  void Deactivate();
  bool Mirror_driver_attach_XP(int x, int y, int width, int height, int bitsPerPixel);
  void Mirror_driver_detach_XP();
  bool Mirror_driver_Vista(bool attach, int x, int y, int width, int height, int bitsPerPixel);
  bool GetDcMirror();
  void SendAttachEscapes();
  BYTE* MapVideoMemory();

  BYTE* mypVideoMemory;     // read-only view of the frame file, null when nothing is mapped
  BYTE* m_pScreenBits;      // mypVideoMemory + kDriverHeaderSize
  DWORD m_dwExpectedSize;   // frame file length the last attach or detach step expects
  int m_nOSKind;            // GetOSKind() of the last Activate or Deactivate
  DWORD m_dwViewSize;       // length of the mapped view, 0 when nothing is mapped

 private:
  void Undo();
  bool ApplyDepthRule(DEVMODEA& dm, int width, int height, int bitsPerPixel);
};

extern VIDEODRIVER* m_pVideoDriver;
extern int g_nScreenWidth;
extern int g_nScreenHeight;
// The driver back-end's capture format: a BITMAPINFOHEADER and what follows it.
extern BYTE g_driverFormat[2048];

inline BITMAPINFOHEADER* DriverFormat() { return reinterpret_cast<BITMAPINFOHEADER*>(g_driverFormat); }

// Fills g_driverFormat from the display: 1, or E_FAIL without a display context.
HRESULT InitDriverFormat();

// System class: 0 version unreadable, 4 no attach method, 5 the 2000/XP family,
// 6 Vista and later, 7 XP x64 (5.2 workstation on an x64 processor).
int GetOSKind();

}  // namespace screen_capture_lib
