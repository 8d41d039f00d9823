// The base library's worker-thread object. A derived class puts its thread
// body in Run(); the object owns the thread handle (Start to Stop) and the
// stop event (its whole life). Stopping is cooperative: SignalStop() sets
// m_bStop and the stop event, and the body is expected to return.
#pragma once

#include "windows.h"

namespace WBASELIB {

class WThread {
 public:
  WThread();
  virtual ~WThread();
  WThread(const WThread&) = delete;
  WThread& operator=(const WThread&) = delete;

  // Starts the thread unless one is already started. With bWaitForQueue the
  // call returns once the new thread's message queue exists (at most 15000 ms).
  // The new thread runs pRunTarget->Run() when given, this->Run() otherwise.
  virtual BOOL Start(BOOL bWaitForQueue = FALSE, WThread* pRunTarget = nullptr);
  virtual void SetAutoDelete(BOOL bAutoDelete);
  virtual DWORD Suspend();
  virtual DWORD Resume();
  virtual BOOL SetPriority(int nPriority);
  virtual BOOL GetExitCode(DWORD* pdwExitCode);
  // Requests a stop and waits, without a time limit, for the thread to end.
  // Never call it from the object's own thread.
  virtual void Stop();
  virtual void SignalStop();
  virtual DWORD Run();
  virtual DWORD GetId();
  virtual BOOL IsStarted();

  // For thread bodies. 0: stop requested; 2: time ran out.
  DWORD WaitForStop(DWORD dwMilliseconds);
  // 0: stop requested; 1: a message of the calling thread's queue was taken
  // into *pMsg; 2: neither in time. A null pMsg never takes a message.
  DWORD WaitForMessage(DWORD dwMilliseconds, MSG* pMsg);

 protected:
  BOOL m_bAutoDelete;
  unsigned m_dwExitCode;
  BOOL m_bStop;
  unsigned m_dwThreadId;
  HANDLE m_hThread;
  HANDLE m_hStartEvent;
  HANDLE m_hStopEvent;

 private:
  static unsigned WINAPI ThreadProc(void* pParam);
  BOOL IsStopRequested() const { return __atomic_load_n(&m_bStop, __ATOMIC_ACQUIRE); }
};

// Posts a message to the thread that runs for pThread (PostThreadMessageW).
BOOL PostToThread(WThread* pThread, UINT uMsg, WPARAM wParam, LPARAM lParam);

}  // namespace WBASELIB
