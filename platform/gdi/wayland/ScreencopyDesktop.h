// A wlroots desktop (sway, Hyprland, river, labwc, Wayfire) as the layer's
// screen, read through the compositor's screencopy protocol: no portal and
// no dialog. The screen is the layout of all outputs; each output is copied
// into shared memory by the compositor, only the part that reads asked for
// (a region, where the output is unscaled), and with copy_with_damage only
// when something changed, so a still screen costs no copy at all. The copies
// land in one kept picture of the layout that reads take from.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gdi/wayland/DamageFanout.h"
#include "winlayer/display_backend.h"

struct wl_display;
struct wl_registry;
struct wl_shm;
struct wl_output;
struct zwlr_screencopy_manager_v1;
struct zxdg_output_manager_v1;

namespace winlayer::wayland {

struct ScreencopyOptions {
  std::string display;         // "" : $WAYLAND_DISPLAY
  bool cursor = true;          // the compositor draws the pointer into the copies
  int firstFrameTimeoutMs = 5000;
};

class CScreencopyDesktop final : public DisplayBackend {
 public:
  // Null with one line saying why. *pOffered is false when the compositor
  // could be reached but offers no screencopy (another back-end may serve).
  static std::shared_ptr<CScreencopyDesktop> Open(const ScreencopyOptions& options, std::string* pError,
                                                  bool* pOffered);
  ~CScreencopyDesktop() override;

  const char* Name() const override { return "wayland"; }
  DisplayMode GetMode() override;
  bool ReadPixels(int x, int y, int width, int height, uint8_t* dst, size_t stride, bool includeLayered) override;
  // The compositor draws the pointer into the copy, or leaves it out: never ours to draw.
  bool GetCursorState(CursorState& out) override;
  bool GetCursorImage(uint32_t, CursorImage&) override { return false; }
  WindowId DesktopWindow() override { return kDesktop; }
  std::vector<WindowId> TopLevelWindows() override { return {}; }
  bool GetWindowInfo(WindowId id, WindowInfo& out) override;
  bool SetForeground(WindowId) override { return false; }
  std::vector<MonitorInfo> Monitors() override;
  bool IsLost() override { return !EndReason().empty(); }
  std::unique_ptr<ScreenDamage> TrackDamage() override;

  // Why the screen went away ("" while it is there).
  std::string EndReason();
  // Copies the compositor finished, and the bytes of them that changed the
  // kept picture (for tests and benchmarks).
  uint64_t Copies();
  uint64_t CopiedBytes();

  struct Output;
  struct Frame;

 private:
  CScreencopyDesktop() = default;
  static constexpr WindowId kDesktop = 1;

  // The loop thread's side.
  void Loop();
  void Wake();
  void Lose(const std::string& why);
  void Relayout();
  void Request(Output& output);
  void StartCopy(Output& output);
  void Finish(Output& output, bool ok);
  void Land(Output& output);
  static void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t version);
  static void OnGlobalRemove(void* data, wl_registry* registry, uint32_t name);
  void AddOutput(uint32_t name, uint32_t version);
  friend struct OutputEvents;
  friend struct FrameEvents;

  bool WaitForArea(const RECT& area);

  ScreencopyOptions m_options;
  wl_display* m_display = nullptr;
  wl_registry* m_registry = nullptr;
  wl_shm* m_shm = nullptr;
  zwlr_screencopy_manager_v1* m_manager = nullptr;
  uint32_t m_nManagerVersion = 0;
  zxdg_output_manager_v1* m_xdgOutputs = nullptr;
  int m_wakeFd = -1;
  std::thread m_thread;

  std::mutex m_mutex;  // everything below
  std::condition_variable m_changed;
  bool m_bStop = false;
  std::vector<std::unique_ptr<Output>> m_outputs;
  std::string m_lost;
  int m_nWidth = 0, m_nHeight = 0;
  POINT m_origin{0, 0};  // the layout's top left corner in compositor coordinates
  uint64_t m_nLayout = 0;  // counts layout changes: a copy asked in an older one is stale
  RECT m_want{0, 0, 0, 0};  // what reads asked for, screen coordinates
  uint64_t m_nCopies = 0, m_nCopiedBytes = 0;
  CDamageFanout m_damage;
};

}  // namespace winlayer::wayland
