// One capture source: parameters, back-end choice, the capture thread with
// its pacing, window following and masking.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "base/WLock.h"
#include "base/WThread.h"
#include "screen_capture/ScreenCapture.h"
#include "windows.h"
#include "winlayer/dib_changes.h"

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
  // The grown record and its start: frames on deadlines with their times.
  int SetParamEx(const SC_PARAM_EX* pParam);
  int StartCaptureEx(SC_FRAME_CALLBACK_EX pfnCallback, void* pContext);
  // Checks a grown record against the current screen; false, with its one
  // log line, when it is refused.
  static bool ValidateParamEx(const SC_PARAM_EX* pParam);
  void StopCapture();
  BITMAPINFOHEADER* GetFormat();
  DWORD Run() override;

  // The stored (scaled, then normalised) parameter record.
  const SC_PARAM& GetParam() const { return m_param; }
  bool IsFollowingWindow() const { return m_bFollowWindow != 0; }
  bool IsGrown() const { return m_bGrown; }
  // Deadlines passed over since the last grown start.
  DWORD GetSkipped() const { return m_dwSkipped.load(); }
  // The deadline of frame `n` of a grown source started at `start`, on the
  // capture clock: exact for fractional rates, so the grid never drifts.
  uint64_t Deadline(uint64_t start, uint64_t n) const;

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
  // The lines of a bottom-up width x height frame that differ from the frame
  // before, from the lines the read changed (with their columns) and the
  // masks painted over each frame (frame coordinates, top-down): a change
  // wholly under the same mask on both is no change; where the masks differ,
  // the line changed.
  static void MaskedLines(const std::vector<winlayer::DibLines>& read, const std::vector<RECT>& before,
                          const std::vector<RECT>& now, LONG width, LONG height, std::vector<SC_LINES>& out);

 protected:
  void AdjustParam();
  void ScaleRectangle();
  // Back-end, frame buffer and thread, once the callback is stored.
  int StartSource();
  // One tick of the capture loop.
  void CaptureFrame();
  // The grown source's loop: a frame on each deadline of the frame period.
  void RunDeadlines();
  // Follows the window, reads and delivers one frame: 1 delivered, 0 failed
  // (logged with dwIndex), -1 not attempted (the followed window is gone).
  int TakeFrame(DWORD dwIndex, SC_FRAME_INFO* pInfo);
  int DeliverFrame(uint8_t* buffer, uint32_t length, const SC_FRAME_INFO* pInfo = nullptr);
  // Fills the change fields of a grown frame's record from the read's answer
  // and the masks painted over this frame and the one before.
  void DescribeChanges(SC_FRAME_INFO& info);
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
  // The grown record's part beyond SC_PARAM, and its start.
  bool m_bGrown = false;
  int32_t m_nFrameRateDen = 1;
  int32_t m_bHideCursor = 0;
  int32_t m_nBitCount = 24;
  SC_FRAME_CALLBACK_EX m_pfnCallbackEx = nullptr;
  HANDLE m_hTimer = nullptr;
  std::atomic<DWORD> m_dwSkipped{0};
  // A grown source's change facts: whether the back-end reads through the
  // layer's GetDIBits (which then says what the read changed), its answer for
  // the last frame, the masks painted over this frame and the frame before,
  // that frame's number, and the lines handed on.
  bool m_bLayerRead = false;
  winlayer::DibChangeInfo m_read;
  std::vector<RECT> m_masks, m_lastMasks;
  uint64_t m_u64LastSerial = 0;
  std::vector<SC_LINES> m_changedLines;
};

}  // namespace screen_capture_lib
