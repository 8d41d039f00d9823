// Per-thread message queues.
#include "platform/kernel/Internal.h"

using namespace winlayer::kern;

namespace {

constexpr size_t kQueueLimit = 10000;  // posted messages a queue holds at most

// A handle of -1 selects only messages without a window, null accepts any, and another value must
// match exactly. The range is inclusive, so 5 to 5 accepts just message 5, while 0 to 0 turns the
// range test off.
bool Matches(const MSG& m, HWND hWnd, UINT lo, UINT hi) {
  if (hWnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
    if (m.hwnd) return false;
  } else if (hWnd && m.hwnd != hWnd) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes (or copies) the first matching message; StateMutex held.
bool TakeMessage(ThreadObj& t, LPMSG out, HWND hWnd, UINT lo, UINT hi, bool remove) {
  for (auto it = t.messages.begin(); it != t.messages.end(); ++it) {
    if (!Matches(*it, hWnd, lo, hi)) continue;
    *out = *it;
    if (remove) t.messages.erase(it);
    return true;
  }
  // Quit is a flag rather than a queue entry, so it is considered only when no queued message
  // matches, and it takes no space under kQueueLimit.
  if (t.quitPosted) {
    MSG q{};
    q.message = WM_QUIT;
    q.wParam = static_cast<WPARAM>(t.quitCode);
    q.time = static_cast<DWORD>(NowMs());
    if (Matches(q, hWnd, lo, hi)) {
      *out = q;
      if (remove) t.quitPosted = false;
      return true;
    }
  }
  return false;
}

BOOL Post(DWORD tid, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Locked l(StateMutex());
  std::shared_ptr<ThreadObj> t = FindThread(tid);
  // A thread has no queue until it first calls one of the message functions below, so posting to
  // it before then fails.
  if (!t || !t->hasQueue || t->ended) {
    // `t` is declared after `l` and would otherwise be destroyed while the mutex is still held.
    // Unlocking and resetting by hand lets a last reference go outside the lock.
    l.lock.unlock();
    t.reset();
    SetError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  // With 9999 messages waiting one more is accepted; with 10000 it is refused.
  if (t->messages.size() >= kQueueLimit) {
    l.lock.unlock();
    t.reset();
    SetError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  MSG m{};
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = static_cast<DWORD>(NowMs());
  t->messages.push_back(m);
  t->newInput = true;
  // All waiters share one condition variable, so waking a single one could pick a thread that has
  // no interest in this queue.
  StateCv().notify_all();
  l.lock.unlock();
  t.reset();  // never drop a thread record under the state lock
  return TRUE;
}

}  // namespace

namespace winlayer {
bool PostToQueue(DWORD threadId, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return Post(threadId, hwnd, msg, wParam, lParam) != FALSE;
}
}  // namespace winlayer

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  // Declared before the lock so that this reference is released after it.
  auto self = CurrentThread();
  Locked l(StateMutex());
  self->hasQueue = true;
  // Cleared even if nothing matches the filter: looking is enough to make the input old for
  // GetQueueStatus.
  self->newInput = false;
  if (!lpMsg) {
    SetError(ERROR_NOACCESS);
    return FALSE;
  }
  return TakeMessage(*self, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  return PeekMessageW(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, wRemoveMsg);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  auto self = CurrentThread();
  Locked l(StateMutex());
  self->hasQueue = true;
  if (!lpMsg) {
    SetError(ERROR_NOACCESS);
    return -1;
  }
  // The predicate has a side effect, as it removes the message it finds. That works because
  // WaitUntil does not call it again once it has returned true.
  WaitUntil(l.lock, INFINITE, [&] {
    self->newInput = false;
    return TakeMessage(*self, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true);
  });
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (winlayer::FaultHit("PostThreadMessageW")) return FALSE;
  return Post(idThread, nullptr, Msg, wParam, lParam);
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return PostThreadMessageW(idThread, Msg, wParam, lParam);
}

void WINAPI PostQuitMessage(int nExitCode) {
  auto self = CurrentThread();
  Locked l(StateMutex());
  self->hasQueue = true;
  self->quitPosted = true;
  self->quitCode = nExitCode;
  self->newInput = true;
  StateCv().notify_all();
}

DWORD WINAPI GetQueueStatus(UINT flags) {
  auto self = CurrentThread();
  Locked l(StateMutex());
  self->hasQueue = true;
  const bool any = !self->messages.empty() || self->quitPosted;
  DWORD cur = any ? QS_POSTMESSAGE | QS_ALLPOSTMESSAGE : 0;
  DWORD fresh = self->newInput ? QS_POSTMESSAGE | QS_ALLPOSTMESSAGE : 0;
  self->newInput = false;
  // The high word reports input that is new since the last look, the low word what is waiting now.
  // After one post, asking for QS_POSTMESSAGE (8) gives 0x00080008, and asking again gives
  // 0x00000008.
  return ((fresh & flags) << 16) | (cur & flags);
}
