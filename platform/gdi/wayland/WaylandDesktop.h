// A Wayland desktop as the layer's screen: one portal screen cast (a monitor,
// or a window picked in the portal) whose newest PipeWire frame is the
// screen. There are no windows to list: the desktop window is the only one.
#pragma once

#include <memory>
#include <string>

#include "winlayer/display_backend.h"
#include "platform/gdi/wayland/PipeWireStream.h"
#include "platform/gdi/wayland/PortalScreenCast.h"
#include "winlayer/wayland_control.h"

namespace winlayer::wayland {

// The one window a Wayland screen has: the desktop, the size of `mode`.
void DesktopWindowInfo(const DisplayMode& mode, WindowInfo& out);

class CWaylandDesktop final : public DisplayBackend {
 public:
  static std::shared_ptr<CWaylandDesktop> Open(const WaylandOptions& options, std::string* pError);
  ~CWaylandDesktop() override;

  const char* Name() const override { return "wayland"; }
  DisplayMode GetMode() override;
  bool ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride, bool includeLayered) override;
  bool GetCursorState(CursorState& out) override;
  bool GetCursorImage(uint32_t shapeId, CursorImage& out) override;
  WindowId DesktopWindow() override { return kDesktop; }
  std::vector<WindowId> TopLevelWindows() override { return {}; }
  bool GetWindowInfo(WindowId id, WindowInfo& out) override;
  bool SetForeground(WindowId) override { return false; }
  // The stream ended (see EndReason): no new frame will come.
  bool IsLost() override { return !EndReason().empty(); }
  std::unique_ptr<ScreenDamage> TrackDamage() override { return m_stream->TrackDamage(); }

  std::string EndReason();
  CPipeWireStream& Stream() { return *m_stream; }
  CPortalScreenCast& Portal() { return *m_portal; }

 private:
  CWaylandDesktop() = default;
  static constexpr WindowId kDesktop = 1;
  std::unique_ptr<CPortalScreenCast> m_portal;
  std::unique_ptr<CPipeWireStream> m_stream;
  int m_nWidth = 0, m_nHeight = 0;  // from the portal, until the first frame
};

}  // namespace winlayer::wayland
