// The real X server as the layer's screen: pixels of the root window, the
// XFixes cursor, and the window manager's top-level windows, whose ids are the
// layer's window handles.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "winlayer/display_backend.h"
#include "platform/gdi/SharedPixels.h"
#include "platform/gdi/x11/X11Connection.h"
#include "platform/gdi/x11/X11ScreenReader.h"

namespace winlayer::x11 {

class CX11Desktop final : public DisplayBackend, public std::enable_shared_from_this<CX11Desktop> {
 public:
  struct Options {
    std::string displayName;  // empty: $DISPLAY
    bool allowShm = true;     // false: plain XGetImage for every read
    bool allowDamage = true;  // false: no damage tracking, every read is a full one
  };

  // Null when the display can't be reached.
  static std::shared_ptr<CX11Desktop> Open(const Options& options);
  static std::shared_ptr<CX11Desktop> Open() { return Open(Options{}); }
  ~CX11Desktop() override;

  // DisplayBackend
  const char* Name() const override { return "x11"; }
  DisplayMode GetMode() override;
  bool ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride, bool includeLayered) override;
  bool ReadChangedPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride,
                         bool includeLayered) override;
  bool GetCursorState(CursorState& out) override;
  bool GetCursorImage(uint32_t shapeId, CursorImage& out) override;
  WindowId DesktopWindow() override;
  std::vector<WindowId> TopLevelWindows() override;
  bool GetWindowInfo(WindowId id, WindowInfo& out) override;
  bool SetForeground(WindowId id) override;
  RECT VirtualScreen() override;
  std::vector<MonitorInfo> Monitors() override;
  bool IsLost() override { return !IsConnected(); }
  bool PickWindow(WindowId& out, const PickHooks& hooks) override;
  bool PickRegion(RECT& out, const PickHooks& hooks) override;
  std::unique_ptr<ScreenDamage> TrackDamage() override;

  // Trackers' side (their own ids): the changes since the tracker's last
  // Take, false when unknown; and the tracker's end.
  bool TakeDamage(int tracker, std::vector<RECT>& out);
  void EndDamage(int tracker);

  // Both connections are alive.
  bool IsConnected() const;
  // The last successful ReadPixels went through shared memory.
  bool LastReadUsedShm() const;
  // ... and the server wrote straight into the destination (a bitmap in
  // shared memory), with no copy here.
  bool LastReadInPlace() const;
  // Pixels read from the server so far, whole reads and changed parts alike.
  uint64_t PixelsRead() const;
  const std::string& DisplayName() const { return m_query->Name(); }

 private:
  CX11Desktop() = default;
  bool Init(const Options& options);

  enum AtomIndex {
    kNetClientListStacking,
    kNetSupportingWmCheck,
    kNetWmPid,
    kNetWmState,
    kNetWmStateHidden,
    kNetActiveWindow,
    kWmState,
    kNetWmName,
    kUtf8String,
    kAtomCount
  };

  // All below with m_query locked.
  // Reads the queued events and drops whatever cached answers they outdate.
  void ProcessEvents();
  // Round trip first: every change that another client finished before this
  // call has then reached the queue, so the cache can't be stale.
  void Refresh();
  void Invalidate();
  bool WindowManagerRunning();
  bool ReadCardinals(Window window, Atom property, Atom type, std::vector<unsigned long>& out);
  std::u16string ReadTitle(Window window);
  // Takes the pointer (and Escape) on a connection of its own and hands each
  // event to `step` until it returns false; false when cancelled or refused.
  bool RunPointerGrab(const PickHooks& hooks, const std::function<bool(CX11Connection&, const XEvent&)>& step);
  bool IsManagedClient(Window window);
  Window FindClient(Window frame, int depth);
  // cacheable: every window whose change would move the rectangle is watched.
  bool FrameRect(Window window, const XWindowAttributes& attrs, RECT& rect, bool& cacheable);
  bool IsMinimised(Window window);
  void RefreshRate(int width, int height);

  std::unique_ptr<CX11Connection> m_query;   // windows, cursor, mode
  std::unique_ptr<CX11Connection> m_pixels;  // screen reads (the capture thread)
  bool m_bAllowShm = true;
  Window m_root = 0;
  Atom m_atoms[kAtomCount]{};
  bool m_bHaveXFixes = false;
  bool m_bHaveRandr = false;

  // Guarded by m_query's lock.
  DisplayMode m_mode;
  int m_nRateWidth = -1, m_nRateHeight = -1;
  struct CachedCursor {
    uint32_t shapeId;
    CursorImage image;
  };
  std::list<CachedCursor> m_cursors;  // most recent first, a few shapes
  // Window answers, kept until an event on a watched window says otherwise:
  // masking asks about every window several times per frame.
  std::unordered_map<Window, WindowInfo> m_infoCache;
  std::vector<WindowId> m_topLevel;
  bool m_bTopLevelValid = false;
  int m_nWmRunning = -1;  // -1 unknown, else 0 or 1

  // Guarded by m_pixels' lock: one reader per recent capture size, most recent first.
  std::list<std::unique_ptr<CX11ScreenReader>> m_readers;
  bool m_bLastReadShm = false;
  bool m_bLastReadInPlace = false;
  uint64_t m_nPixelsRead = 0;
  // Shared-memory bitmaps attached on m_pixels for in-place reads, by segment
  // id; a failed attach stays listed, unattached, so it isn't tried again.
  struct InPlaceSegment {
    XShmSegmentInfo info{};
    bool attached = false;
  };
  std::unordered_map<int, InPlaceSegment> m_inPlace;
  XShmSegmentInfo* InPlaceSegmentFor(const SharedSegment& segment);
  void ForgetSegment(int shmid);
  int m_nWatchToken = 0;  // nonzero while watching frees of shared bitmaps

  // Damage of the root window, on m_pixels so that the server orders each
  // look at it before the reads that follow. Guarded by m_pixels' lock.
  struct PendingDamage;  // a tracker's changes taken from the server, not yet by it
  bool m_bHaveDamage = false;
  XID m_damage = 0;       // Damage
  XID m_damageParts = 0;  // XserverRegion
  std::map<int, std::unique_ptr<PendingDamage>> m_trackers;
  int m_nNextTracker = 1;
  bool StartDamage();
  void StopDamage();
};

// The "x11" back-end factory: the display named by $DISPLAY, or null;
// RADIDIDO_X11_DAMAGE=off turns damage tracking off.
std::shared_ptr<DisplayBackend> MakeX11Backend();

}  // namespace winlayer::x11
