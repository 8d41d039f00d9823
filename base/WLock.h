// Locks of the base library: a re-entrant mutual-exclusion lock on a critical
// section, its scoped guard, and a reader/writer lock that uses the system's
// slim reader/writer lock where the running system has one.
#pragma once

#include "windows.h"

namespace WBASELIB {

class WLock {
 public:
  WLock();
  virtual ~WLock();
  WLock(const WLock&) = delete;
  WLock& operator=(const WLock&) = delete;

  void Lock();
  void Unlock();
  // 1 when taken (also by the owner again, which then owes one more Unlock),
  // 0 when another thread holds the lock. Never waits.
  BOOL TryLock();

 private:
  CRITICAL_SECTION m_cs;
};

// Holds a WLock from construction to destruction; a null lock makes it inert.
class WAutoLock {
 public:
  explicit WAutoLock(WLock* pLock);
  virtual ~WAutoLock();
  WAutoLock(const WAutoLock&) = delete;
  WAutoLock& operator=(const WAutoLock&) = delete;

 private:
  WLock* m_pLock;
};

// With the slim functions: many readers or one writer, not re-entrant.
// Without them (any one of the five missing): one critical section for both
// kinds of holder, re-entrant.
class WRWLock {
 public:
  WRWLock();
  virtual ~WRWLock();
  WRWLock(const WRWLock&) = delete;
  WRWLock& operator=(const WRWLock&) = delete;

  void LockShared();
  void UnlockShared();
  void LockExclusive();
  void UnlockExclusive();

 private:
  SRWLOCK m_srwLock;
  CRITICAL_SECTION m_cs;
};

}  // namespace WBASELIB
