// USER and GDI calls of the platform layer: device contexts, bitmaps, BitBlt,
// GetDIBits, regions, the cursor, windows, display modes and devices,
// desktops, system metrics. Results and last errors follow Windows.
#pragma once

#include <cstddef>

#include "winlayer/wintypes.h"
#if __has_include("winlayer/kernel.h")
#include "winlayer/kernel.h"
#endif

// ---- Errors these calls set ----------------------------------------------
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
// The guards let this header build with or without kernel.h, which defines these names without
// guards. The values must stay equal in both headers, or the number a caller compares against
// would depend on which one was found.
#define ERROR_NOT_ENOUGH_MEMORY 8L
#endif
#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif
#ifndef ERROR_INVALID_CURSOR_HANDLE
#define ERROR_INVALID_CURSOR_HANDLE 1402L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif

// A COLORREF holds red in its lowest byte: 0x00112233 gives red 0x33, green 0x22 and blue 0x11.
// Pixels of a 32-bit BI_RGB bitmap have blue lowest, so these macros would swap red and blue
// there.
#define GetRValue(rgb) ((BYTE)(rgb))
// The WORD cast drops blue before the shift, so 0x00112233 becomes 0x2233 and then 0x22.
#define GetGValue(rgb) ((BYTE)(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) ((BYTE)((rgb) >> 16))

// ---- Raster operations, DIB usage -----------------------------------------
#define SRCCOPY ((DWORD)0x00CC0020)
#define BLACKNESS ((DWORD)0x00000042)
#define WHITENESS ((DWORD)0x00FF0062)
// A modifier bit, not an operation of its own: it is ORed into the rop, as in SRCCOPY | CAPTUREBLT
// = 0x40CC0020, so that layered windows are included in the copy.
#define CAPTUREBLT ((DWORD)0x40000000)
#define NOMIRRORBITMAP ((DWORD)0x80000000)
#define DIB_RGB_COLORS 0
#define DIB_PAL_COLORS 1

// GetClipBox / CombineRgn results
#define ERROR 0
// An empty region is a successful result and is nonzero, so a plain truth test does not tell empty
// from filled. Zero alone means failure.
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3
#define RGN_ERROR ERROR

// CombineRgn modes
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
// The one two-source mode where operand order matters: it keeps the part of hrgnSrc1 that lies
// outside hrgnSrc2.
#define RGN_DIFF 4
// Copies hrgnSrc1; hrgnSrc2 plays no part in this mode.
#define RGN_COPY 5

#define RDH_RECTANGLES 1

// Fixed head of the block that GetRegionData fills. Four DWORDs and a 16-byte RECT make 32 bytes,
// and nCount rectangles follow directly after it.
struct RGNDATAHEADER {
  DWORD dwSize;
  DWORD iType;
  DWORD nCount;
  DWORD nRgnSize;
  RECT rcBound;
};
static_assert(sizeof(RGNDATAHEADER) == 32);
// Buffer marks where the RECT array starts; its declared length of 1 is not the real one. Three
// rectangles need 32 + 3 * 16 = 80 bytes. Size allocations from RGNDATAHEADER, because
// sizeof(RGNDATA) also counts Buffer and its padding.
struct RGNDATA {
  RGNDATAHEADER rdh;
  char Buffer[1];
};
typedef RGNDATA* LPRGNDATA;

// ---- Cursor and icons -----------------------------------------------------
#define CURSOR_SHOWING 0x00000001
#define CURSOR_SUPPRESSED 0x00000002

// The caller sets cbSize to sizeof(CURSORINFO) before GetCursorInfo, which rejects a wrong size. A
// flags value of 0 means the cursor is hidden.
struct CURSORINFO {
  DWORD cbSize;
  DWORD flags;
  HCURSOR hCursor;
  POINT ptScreenPos;
};
typedef CURSORINFO* PCURSORINFO;
typedef CURSORINFO* LPCURSORINFO;
// Reads as "if pointers are 4 bytes, the size is 20": 4 + 4 + 4 + 8. On a 64-bit build the first
// operand is true, so the size goes unchecked there.
static_assert(sizeof(void*) != 4 || sizeof(CURSORINFO) == 20);

// GetIconInfo creates both bitmaps for the caller, who must pass them to DeleteObject; a capture
// loop that skips this leaks GDI objects on each pass.
struct ICONINFO {
  // TRUE for an icon, FALSE for a cursor. The hotspot fields matter for cursors; an icon's hotspot
  // is its centre.
  BOOL fIcon;
  DWORD xHotspot;
  DWORD yHotspot;
  // For a black-and-white cursor hbmColor is null and this bitmap is twice the cursor's height: a
  // 32x32 cursor has a 32x64 mask, the AND half on top and the XOR half below.
  HBITMAP hbmMask;
  HBITMAP hbmColor;
};
typedef ICONINFO* PICONINFO;

#define DI_MASK 0x0001
#define DI_IMAGE 0x0002
// DI_MASK | DI_IMAGE: draws through the mask and then the image, which gives the normal
// transparent look.
#define DI_NORMAL 0x0003
#define DI_COMPAT 0x0004
// Takes effect when the width or height passed to DrawIconEx is 0: the system metric size is used
// then, instead of the resource's own size.
#define DI_DEFAULTSIZE 0x0008
#define DI_NOMIRROR 0x0010

// ---- Windows ---------------------------------------------------------------
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
// Ownership is separate from the sibling order that the values 0 to 3 walk, and a window without
// an owner yields null.
#define GW_OWNER 4
#define GW_CHILD 5

// ---- System metrics --------------------------------------------------------
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CMONITORS 80
// The virtual screen's origin is relative to the primary monitor and can be negative: a 1280-wide
// monitor to the left of the primary puts the left edge at -1280. Subtract the origin when turning
// screen coordinates into bitmap offsets.
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79

// ---- Device caps -----------------------------------------------------------
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define VREFRESH 116
// Here the horizontal index is the larger of the pair, the reverse of HORZRES and VERTRES, so the
// two cannot be derived from each other by adding 1.
#define DESKTOPHORZRES 118
#define DESKTOPVERTRES 117

// ---- Display settings and devices -------------------------------------------
#define CCHDEVICENAME 32
#define CCHFORMNAME 32
// Real mode numbers count up from 0, so the two special requests sit at the top of the DWORD
// range, 0xFFFFFFFF and 0xFFFFFFFE, where enumeration does not reach.
#define ENUM_CURRENT_SETTINGS ((DWORD)-1)
#define ENUM_REGISTRY_SETTINGS ((DWORD)-2)

// The DM_ bits go in dmFields and say which members hold a value; a mode change ignores members
// whose bit is clear. Width, height and depth together are 0x001C0000.
#define DM_BITSPERPEL 0x00040000L
#define DM_PELSWIDTH 0x00080000L
#define DM_PELSHEIGHT 0x00100000L
#define DM_DISPLAYFLAGS 0x00200000L
#define DM_DISPLAYFREQUENCY 0x00400000L
#define DM_POSITION 0x00000020L

struct POINTL {
  LONG x;
  LONG y;
};

// Both DEVMODE forms come from this one body, so their member order cannot drift apart. CharT
// changes just the two name arrays; the members after them move with its size.
#define WINLAYER_DEVMODE_BODY(CharT)                 \
  CharT dmDeviceName[CCHDEVICENAME];                 \
  WORD dmSpecVersion;                                \
  WORD dmDriverVersion;                              \
  WORD dmSize;                                       \
  WORD dmDriverExtra;                                \
  DWORD dmFields;                                    \
  union {                                            \
    struct {                                         \
      short dmOrientation;                           \
      short dmPaperSize;                             \
      short dmPaperLength;                           \
      short dmPaperWidth;                            \
      short dmScale;                                 \
      short dmCopies;                                \
      short dmDefaultSource;                         \
      short dmPrintQuality;                          \
    };                                               \
    struct {                                         \
      POINTL dmPosition;                             \
      DWORD dmDisplayOrientation;                    \
      DWORD dmDisplayFixedOutput;                    \
    };                                               \
  };                                                 \
  short dmColor;                                     \
  short dmDuplex;                                    \
  short dmYResolution;                               \
  short dmTTOption;                                  \
  short dmCollate;                                   \
  CharT dmFormName[CCHFORMNAME];                     \
  WORD dmLogPixels;                                  \
  DWORD dmBitsPerPel;                                \
  DWORD dmPelsWidth;                                 \
  DWORD dmPelsHeight;                                \
  union {                                            \
    DWORD dmDisplayFlags;                            \
    DWORD dmNup;                                     \
  };                                                 \
  DWORD dmDisplayFrequency;                          \
  DWORD dmICMMethod;                                 \
  DWORD dmICMIntent;                                 \
  DWORD dmMediaType;                                 \
  DWORD dmDitherType;                                \
  DWORD dmReserved1;                                 \
  DWORD dmReserved2;                                 \
  DWORD dmPanningWidth;                              \
  DWORD dmPanningHeight;

struct DEVMODEA {
  WINLAYER_DEVMODE_BODY(BYTE)
};
struct DEVMODEW {
  WINLAYER_DEVMODE_BODY(WCHAR)
};
#undef WINLAYER_DEVMODE_BODY
typedef DEVMODEA* LPDEVMODEA;
typedef DEVMODEW* LPDEVMODEW;
// The callers' binary layout is pinned here. The name arrays take 32 bytes each in this form, and
// a changed or reordered member breaks the build instead of shifting fields silently.
static_assert(sizeof(DEVMODEA) == 156);
// The two 32-character arrays grow by 32 bytes each, 156 + 64 = 220, which holds just when WCHAR
// is 2 bytes wide.
static_assert(sizeof(DEVMODEW) == 220);
static_assert(offsetof(DEVMODEA, dmSize) == 36);
static_assert(offsetof(DEVMODEA, dmFields) == 40);
// dmPosition shares its 16-byte union with the eight printer shorts, so writing one view
// overwrites the other.
static_assert(offsetof(DEVMODEA, dmPosition) == 44);
static_assert(offsetof(DEVMODEA, dmBitsPerPel) == 104);
static_assert(offsetof(DEVMODEA, dmPelsWidth) == 108);
static_assert(offsetof(DEVMODEA, dmPelsHeight) == 112);
static_assert(offsetof(DEVMODEA, dmDisplayFrequency) == 120);

// cb must hold the structure size before EnumDisplayDevicesA is called. The layout is 4 + 32 + 128
// + 4 + 128 + 128 = 424 bytes.
struct DISPLAY_DEVICEA {
  DWORD cb;
  CHAR DeviceName[32];
  CHAR DeviceString[128];
  DWORD StateFlags;
  CHAR DeviceID[128];
  CHAR DeviceKey[128];
};
typedef DISPLAY_DEVICEA* PDISPLAY_DEVICEA;
static_assert(sizeof(DISPLAY_DEVICEA) == 424);

#define DISPLAY_DEVICE_ATTACHED_TO_DESKTOP 0x00000001
#define DISPLAY_DEVICE_MIRRORING_DRIVER 0x00000008
#define DISPLAY_DEVICE_PRIMARY_DEVICE 0x00000004

#define CDS_UPDATEREGISTRY 0x00000001
// Checks whether the mode could be set without changing the display.
#define CDS_TEST 0x00000002
#define CDS_GLOBAL 0x00000008
// Used with CDS_UPDATEREGISTRY to store settings for several devices first; a final call with a
// null device and null mode then applies them together.
#define CDS_NORESET 0x10000000
#define CDS_RESET 0x40000000
// Success is 0 and failures are negative, so this result must not be tested like a BOOL.
// DISP_CHANGE_RESTART is positive: accepted, but a restart is needed.
#define DISP_CHANGE_SUCCESSFUL 0
#define DISP_CHANGE_RESTART 1
#define DISP_CHANGE_FAILED (-1)
#define DISP_CHANGE_BADMODE (-2)
#define DISP_CHANGE_NOTUPDATED (-3)
#define DISP_CHANGE_BADFLAGS (-4)
#define DISP_CHANGE_BADPARAM (-5)

// ---- Desktops --------------------------------------------------------------
#define DESKTOP_READOBJECTS 0x0001L
#define DESKTOP_CREATEWINDOW 0x0002L
#define DESKTOP_SWITCHDESKTOP 0x0100L
#define GENERIC_ALL_DESKTOP 0x10000000L
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif

// ExtEscape: asks whether an escape is implemented (input: the escape code as a DWORD).
#define QUERYESCSUPPORT 8

// ---- Device contexts and bitmaps -------------------------------------------
WINLAYER_API HDC CreateDCW(LPCWSTR pwszDriver, LPCWSTR pwszDevice, LPCWSTR pszPort, const DEVMODEW* pdm);
WINLAYER_API HDC CreateDCA(LPCSTR pszDriver, LPCSTR pszDevice, LPCSTR pszPort, const DEVMODEA* pdm);
// A new memory DC has a 1x1 monochrome bitmap selected, so a real bitmap must be selected before
// drawing. A null hdc means compatible with the screen.
WINLAYER_API HDC CreateCompatibleDC(HDC hdc);
WINLAYER_API BOOL DeleteDC(HDC hdc);
// Pair this with ReleaseDC; DeleteDC belongs to the DCs made by CreateDC and CreateCompatibleDC.
WINLAYER_API HDC GetDC(HWND hWnd);
WINLAYER_API int ReleaseDC(HWND hWnd, HDC hDC);
// Pass the screen or window DC here: a fresh memory DC still holds its monochrome bitmap, and the
// result would be monochrome too.
WINLAYER_API HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// Returns the object that was selected before. Keep it and select it back before deleting the new
// one or the DC. For a region the result is a complexity code, not a handle.
WINLAYER_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
WINLAYER_API BOOL DeleteObject(HGDIOBJ ho);
WINLAYER_API int GetClipBox(HDC hdc, LPRECT lprect);
WINLAYER_API int GetDeviceCaps(HDC hdc, int index);
WINLAYER_API BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
// The bitmap must not be selected into a DC during the call. A null lpvBits fills in the header
// alone. A positive biHeight gives rows bottom-up, a negative one top-down.
WINLAYER_API int GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi,
                           UINT usage);

// On Windows every GDI handle converts to HGDIOBJ; here the handle types are
// distinct, so the object calls take each of them.
inline HGDIOBJ SelectObject(HDC hdc, HBITMAP h) { return SelectObject(hdc, reinterpret_cast<HGDIOBJ>(h)); }
// The cast makes the argument an exact HGDIOBJ, so the inner call picks the exported function and
// does not recurse.
inline HGDIOBJ SelectObject(HDC hdc, HRGN h) { return SelectObject(hdc, reinterpret_cast<HGDIOBJ>(h)); }
inline BOOL DeleteObject(HBITMAP h) { return DeleteObject(reinterpret_cast<HGDIOBJ>(h)); }
inline BOOL DeleteObject(HRGN h) { return DeleteObject(reinterpret_cast<HGDIOBJ>(h)); }
inline BOOL DeleteObject(HBRUSH h) { return DeleteObject(reinterpret_cast<HGDIOBJ>(h)); }

// ---- Regions ---------------------------------------------------------------
WINLAYER_API HRGN CreateRectRgn(int x1, int y1, int x2, int y2);
WINLAYER_API HRGN CreateRectRgnIndirect(const RECT* lprect);
// Rewrites an existing region in place, so the handle stays valid. Right and bottom are exclusive:
// 0,0,10,10 covers 100 pixels and leaves out point 10,10.
WINLAYER_API BOOL SetRectRgn(HRGN hrgn, int left, int top, int right, int bottom);
// hrgnDst must already be a valid region, since the call replaces its contents and creates no
// handle. It may be one of the sources.
WINLAYER_API int CombineRgn(HRGN hrgnDst, HRGN hrgnSrc1, HRGN hrgnSrc2, int iMode);
// Call with a null buffer first to get the size in bytes, then again with that much memory. Zero
// means failure.
WINLAYER_API DWORD GetRegionData(HRGN hrgn, DWORD nCount, LPRGNDATA lpRgnData);
WINLAYER_API int GetRgnBox(HRGN hrgn, LPRECT lprc);
WINLAYER_API BOOL PtInRegion(HRGN hrgn, int x, int y);
WINLAYER_API BOOL EqualRgn(HRGN hrgn1, HRGN hrgn2);

// ---- Cursor ----------------------------------------------------------------
WINLAYER_API BOOL GetCursorInfo(PCURSORINFO pci);
WINLAYER_API BOOL GetCursorPos(LPPOINT lpPoint);
WINLAYER_API BOOL GetIconInfo(HICON hIcon, PICONINFO piconinfo);
WINLAYER_API BOOL DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth,
                             UINT istepIfAniCur, HBRUSH hbrFlickerFreeDraw, UINT diFlags);

// ---- Windows ---------------------------------------------------------------
WINLAYER_API BOOL IsWindow(HWND hWnd);
WINLAYER_API BOOL IsIconic(HWND hWnd);
WINLAYER_API BOOL IsWindowVisible(HWND hWnd);
WINLAYER_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
WINLAYER_API BOOL SetForegroundWindow(HWND hWnd);
WINLAYER_API HWND GetForegroundWindow();
// The thread identifier is the return value; the process identifier comes back through the
// pointer, which may be null.
WINLAYER_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
WINLAYER_API HWND GetWindow(HWND hWnd, UINT uCmd);
WINLAYER_API HWND GetDesktopWindow();
// nMaxCount includes the terminator while the result does not, so a 256-unit buffer holds at most
// 255 characters and longer names are cut.
WINLAYER_API int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount);
WINLAYER_API int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
WINLAYER_API int GetWindowTextLengthW(HWND hWnd);
WINLAYER_API int lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);

// ---- Display modes, metrics ------------------------------------------------
WINLAYER_API BOOL EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode);
// Set dmSize before the call. To list modes, count iModeNum up from 0 until the call returns
// FALSE.
WINLAYER_API BOOL EnumDisplaySettingsA(LPCSTR lpszDeviceName, DWORD iModeNum, DEVMODEA* lpDevMode);
WINLAYER_API int GetSystemMetrics(int nIndex);

// ---- Display devices, settings changes, escapes (mirror driver support) -----
WINLAYER_API BOOL EnumDisplayDevicesA(LPCSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEA lpDisplayDevice,
                                      DWORD dwFlags);
WINLAYER_API LONG ChangeDisplaySettingsExA(LPCSTR lpszDeviceName, DEVMODEA* lpDevMode, HWND hwnd, DWORD dwflags,
                                           LPVOID lParam);
WINLAYER_API int ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData);

// ---- Desktops --------------------------------------------------------------
WINLAYER_API HDESK OpenInputDesktop(DWORD dwFlags, BOOL fInherit, DWORD dwDesiredAccess);
// Fails if the calling thread already has windows or hooks on its current desktop, so switch
// before creating them.
WINLAYER_API BOOL SetThreadDesktop(HDESK hDesktop);
// Fails while a thread still uses the handle as its desktop; set another desktop first. A handle
// from GetThreadDesktop needs no close.
WINLAYER_API BOOL CloseDesktop(HDESK hDesktop);
WINLAYER_API HDESK GetThreadDesktop(DWORD dwThreadId);
