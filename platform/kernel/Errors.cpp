// The last error and fault injection. A leaf: it calls nothing else of the
// kernel, so every other file reports its failures through it.
#include <pthread.h>
#include <signal.h>

#include <map>

#include "platform/kernel/Internal.h"

namespace winlayer {
namespace kern {

namespace {
thread_local DWORD t_lastError = 0;

struct Fault {
  DWORD error = 0;
  int times = 1;  // < 0: always
  int skip = 0;
};
struct FaultTable {
  std::mutex mx;
  std::map<std::string, Fault> faults;
  std::map<std::string, int> hits;
  std::atomic<bool> any{false};
};
FaultTable& Faults() {
  static FaultTable* t = new FaultTable;  // outlives every thread's last call
  return *t;
}

// The fault table's lock. Signals are held off while it is held, where the
// other locks of the layer take a suspension-safe region (Internal.h): a
// thread that SuspendThread reaches meanwhile stops once it has let go, so
// the ResumeThread that would wake it never waits for the table.
class FaultLock {
 public:
  FaultLock() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &m_saved);
    Faults().mx.lock();
  }
  ~FaultLock() {
    Faults().mx.unlock();
    pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
  }
  FaultLock(const FaultLock&) = delete;
  FaultLock& operator=(const FaultLock&) = delete;

 private:
  sigset_t m_saved;
};
}  // namespace

void SetError(DWORD e) { t_lastError = e; }

void ResetFaultTable() {
  FaultTable& t = Faults();
  FaultLock l;
  t.faults.clear();
  t.hits.clear();
  t.any = false;
}

}  // namespace kern

bool FaultHit(const char* callName) {
  kern::FaultTable& t = kern::Faults();
  if (!t.any.load(std::memory_order_relaxed) || !callName) return false;
  DWORD err = 0;
  {
    kern::FaultLock l;
    auto it = t.faults.find(callName);
    if (it == t.faults.end()) return false;
    kern::Fault& f = it->second;
    if (f.skip > 0) {
      --f.skip;
      return false;
    }
    err = f.error;
    ++t.hits[callName];
    if (f.times > 0 && --f.times == 0) {
      t.faults.erase(it);
      t.any = !t.faults.empty();
    }
  }
  kern::SetError(err);
  return true;
}

namespace control {

void SetFault(const std::string& callName, DWORD lastError, int times, int skip) {
  kern::FaultTable& t = kern::Faults();
  kern::FaultLock l;
  if (times == 0) {
    t.faults.erase(callName);
  } else {
    t.faults[callName] = kern::Fault{lastError, times, skip < 0 ? 0 : skip};
  }
  t.any = !t.faults.empty();
}

void ClearFault(const std::string& callName) { SetFault(callName, 0, 0); }

void ClearFaults() {
  kern::FaultTable& t = kern::Faults();
  kern::FaultLock l;
  t.faults.clear();
  t.any = false;
}

int FaultHits(const std::string& callName) {
  kern::FaultTable& t = kern::Faults();
  kern::FaultLock l;
  auto it = t.hits.find(callName);
  return it == t.hits.end() ? 0 : it->second;
}

}  // namespace control
}  // namespace winlayer

DWORD WINAPI GetLastError(void) { return winlayer::kern::t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { winlayer::kern::t_lastError = dwErrCode; }
