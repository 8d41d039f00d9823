// One capture source: parameters, back-end choice, the capture thread with
// its pacing, window following and masking.
#pragma once

#include <memory>
#include <vector>

#include "base/WLock.h"
#include "base/WThread.h"
#include "screen_capture/ScreenCapture.h"
#include "windows.h"

namespace screen_capture_lib {

class CScrSource : public WBASELIB::WThread {
 public:
  CScrSource();
  ~CScrSource() override;
  CScrSource(const CScrSource&) = delete;
  CScrSource& operator=(const CScrSource&) = delete;

  // False when the exit event couldn't be made; such a source is unusable.
  bool IsValid() const { return m_hExitEvent != nullptr; }

  int SetParam(const SC_PARAM* pParam);
  int StartCapture(SC_FRAME_CALLBACK pfnCallback, void* pContext);
  void StopCapture();
  BITMAPINFOHEADER* GetFormat();
  DWORD Run() override;

  // The stored (scaled, then normalised) parameter record.
  const SC_PARAM& GetParam() const { return m_param; }
  bool IsFollowingWindow() const { return m_bFollowWindow != 0; }

  // Clips to the current display mode; false (rectangle unchanged) when it
  // doesn't meet the screen.
  static bool ClipToScreen(RECT& rc);
  // Region to paint over in screen coordinates, or null for none. With
  // application masking and hWnd gone, dwLastProcessId names the application
  // as last seen (0: unknown); with none of its windows left all is masked.
  static HRGN GetMaskRegion(HWND hWnd, int bFullScreen, const RECT& rc, DWORD dwLastProcessId = 0);
  static void GetMaskRects(HWND hWnd, int bFullScreen, const RECT& rc, std::vector<RECT>& list,
                           DWORD dwLastProcessId = 0);
  // Paints one rectangle (frame coordinates, top-down) into a bottom-up frame.
  static void FillMaskRect(uint8_t* buffer, const RECT& rc, const BITMAPINFOHEADER* pFormat);

 protected:
  void AdjustParam();
  // One tick of the capture loop.
  void CaptureFrame();
  int DeliverFrame(uint8_t* buffer, uint32_t length);
  // The start of a pacing window (also the loop's first step).
  void BeginPacingWindow();

  HANDLE m_hExitEvent;
  WBASELIB::WLock m_lock;
  SC_FRAME_CALLBACK m_pfnCallback;
  void* m_pContext;
  int m_bFollowWindow;
  SC_PARAM m_param;
  std::unique_ptr<IScreenCapture> m_pCapture;
  DWORD m_dwWindowStart;
  DWORD m_nFrameCount;
  // The masked application's process, kept for when the window it was named by closes.
  DWORD m_dwMaskProcessId = 0;
  std::unique_ptr<uint8_t[]> m_pFrameBuffer;
};

}  // namespace screen_capture_lib
