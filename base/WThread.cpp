#include "base/WThread.h"

#include <atomic>
#include <memory>

namespace WBASELIB {

// A vtable pointer, four 32-bit words, three handles.
static_assert(sizeof(WThread) == sizeof(void*) + 4 * sizeof(DWORD) + 3 * sizeof(HANDLE));

namespace {

constexpr DWORD kStartHandshakeMs = 15000;

// Opened by Start() once it no longer touches the objects, so that an
// auto-deleting thread that finishes at once never frees an object that
// Start() is still writing.
struct StartGate {
  std::atomic<int> open{0};
  void Open() {
    open.store(1, std::memory_order_release);
    open.notify_all();
  }
  void Wait() { open.wait(0, std::memory_order_acquire); }
};

struct StartBlock {
  WThread* pTarget = nullptr;
  WThread* pStarter = nullptr;
  HANDLE hStartEvent = nullptr;  // the thread's own handle on the start-up event
  bool bOwnsStartEvent = false;
  std::shared_ptr<StartGate> gate;
};

}  // namespace

WThread::WThread()
    : m_bAutoDelete(FALSE),
      m_dwExitCode(0),
      m_bStop(FALSE),
      m_dwThreadId(0),
      m_hThread(nullptr),
      m_hStartEvent(nullptr),
      m_hStopEvent(nullptr) {
  m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WThread::~WThread() {
  if (m_hStopEvent) CloseHandle(m_hStopEvent);
}

unsigned WINAPI WThread::ThreadProc(void* pParam) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(pParam));
  WThread* pTarget = block->pTarget;
  if (block->hStartEvent) {
    // Peeking makes the system create this thread's message queue.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    SetEvent(block->hStartEvent);
    if (block->bOwnsStartEvent) CloseHandle(block->hStartEvent);
    block->hStartEvent = nullptr;
  }
  const DWORD dwResult = pTarget->Run();
  pTarget->m_dwExitCode = dwResult;
  if (pTarget->m_bAutoDelete) {
    block->gate->Wait();
    if (pTarget == block->pStarter) {
      // Nobody may touch the object any more, so its thread handle would
      // otherwise never be closed.
      HANDLE hThread = InterlockedExchangePointer(&pTarget->m_hThread, nullptr);
      if (hThread) CloseHandle(hThread);
    }
    delete pTarget;
  }
  return dwResult;
}

BOOL WThread::Start(BOOL bWaitForQueue, WThread* pRunTarget) {
  if (m_hThread) return TRUE;

  __atomic_store_n(&m_bStop, FALSE, __ATOMIC_RELEASE);
  ResetEvent(m_hStopEvent);
  if (bWaitForQueue) m_hStartEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  auto gate = std::make_shared<StartGate>();
  auto block = std::make_unique<StartBlock>();
  block->pTarget = pRunTarget ? pRunTarget : this;
  block->pStarter = this;
  block->gate = gate;
  if (m_hStartEvent) {
    // The thread signals its own handle, so a handshake that arrives after
    // Start() stopped waiting can't reach a recycled handle value.
    HANDLE hDup = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), m_hStartEvent, GetCurrentProcess(), &hDup, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      block->hStartEvent = hDup;
      block->bOwnsStartEvent = true;
    } else {
      block->hStartEvent = m_hStartEvent;
    }
  }

  unsigned uThreadId = 0;
  const uintptr_t hThread = _beginthreadex(nullptr, 0, &WThread::ThreadProc, block.get(), 0, &uThreadId);
  if (hThread) {
    block.release();  // the thread owns it now
    m_dwThreadId = uThreadId;
    m_hThread = reinterpret_cast<HANDLE>(hThread);
  } else if (block->bOwnsStartEvent) {
    CloseHandle(block->hStartEvent);
  }

  if (bWaitForQueue) {
    // Running out of time only ends the wait; the thread keeps running.
    if (hThread && m_hStartEvent) WaitForSingleObject(m_hStartEvent, kStartHandshakeMs);
    if (m_hStartEvent) {
      CloseHandle(m_hStartEvent);
      m_hStartEvent = nullptr;
    }
  }

  const BOOL bStarted = m_hThread != nullptr;
  gate->Open();
  return bStarted;
}

void WThread::SetAutoDelete(BOOL bAutoDelete) { m_bAutoDelete = bAutoDelete; }

DWORD WThread::Suspend() { return SuspendThread(m_hThread); }

DWORD WThread::Resume() { return ResumeThread(m_hThread); }

BOOL WThread::SetPriority(int nPriority) { return SetThreadPriority(m_hThread, nPriority); }

BOOL WThread::GetExitCode(DWORD* pdwExitCode) { return GetExitCodeThread(m_hThread, pdwExitCode); }

void WThread::Stop() {
  SignalStop();
  if (m_hThread) {
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
    InterlockedExchangePointer(&m_hThread, nullptr);
  }
  m_dwThreadId = 0;
  m_hThread = nullptr;
}

void WThread::SignalStop() {
  if (!m_hThread) return;
  // The flag is written before the event is signalled; the event is the
  // synchronising step for a body that wakes on it.
  __atomic_store_n(&m_bStop, TRUE, __ATOMIC_RELEASE);
  SetEvent(m_hStopEvent);
}

DWORD WThread::Run() { return 0; }

DWORD WThread::GetId() { return m_dwThreadId; }

BOOL WThread::IsStarted() { return m_hThread != nullptr; }

DWORD WThread::WaitForStop(DWORD dwMilliseconds) {
  if (WaitForSingleObject(m_hStopEvent, dwMilliseconds) == WAIT_OBJECT_0) return 0;
  return IsStopRequested() ? 0 : 2;
}

DWORD WThread::WaitForMessage(DWORD dwMilliseconds, MSG* pMsg) {
  if (IsStopRequested()) return 0;
  if (pMsg && PeekMessageW(pMsg, nullptr, 0, 0, PM_REMOVE)) return 1;
  const DWORD dwWait = MsgWaitForMultipleObjects(1, &m_hStopEvent, FALSE, dwMilliseconds, QS_ALLEVENTS);
  if (dwWait == WAIT_OBJECT_0 || IsStopRequested()) return 0;
  if (dwWait == WAIT_OBJECT_0 + 1 && pMsg && PeekMessageW(pMsg, nullptr, 0, 0, PM_REMOVE)) return 1;
  return 2;
}

BOOL PostToThread(WThread* pThread, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // A missing object posts to thread 0, which the system refuses.
  return PostThreadMessageW(pThread ? pThread->GetId() : 0, uMsg, wParam, lParam);
}

}  // namespace WBASELIB
