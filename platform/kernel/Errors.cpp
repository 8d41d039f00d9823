// The last error and fault injection. A leaf: it calls nothing else of the
// kernel, so every other file reports its failures through it.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/Decimal.h"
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

namespace {

// RADIDIDO_FAULTS="NAME=ERROR[,TIMES[,SKIP]];..." sets faults for a whole
// process from its start, so that a host's own failure paths can be run
// from outside: TIMES -1 is always, 1 by default. An entry that does not
// parse sets nothing.
void SetFaultsFrom(const char* text) {
  if (!text) return;
  const std::string all = text;
  size_t start = 0;
  while (start <= all.size()) {
    const size_t end = std::min(all.find(';', start), all.size());
    const std::string entry = all.substr(start, end - start);
    start = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    long long v[3] = {0, 1, 0};
    const long long min[3] = {0, -1, 0}, max[3] = {0xFFFFFFFFll, INT32_MAX, INT32_MAX};
    bool ok = true;
    size_t at = eq + 1;
    for (int k = 0; k < 3 && ok && at <= entry.size(); ++k) {
      const size_t comma = std::min(entry.find(',', at), entry.size());
      ok = ParseDecimal(std::string_view(entry).substr(at, comma - at), min[k], max[k], &v[k]);
      at = comma + 1;
    }
    if (ok && at > entry.size() && v[1] != 0)
      control::SetFault(entry.substr(0, eq), static_cast<DWORD>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]));
  }
}

const bool g_bFaultsFromEnvironment = (SetFaultsFrom(std::getenv("RADIDIDO_FAULTS")), true);

}  // namespace
}  // namespace winlayer

DWORD WINAPI GetLastError(void) { return winlayer::kern::t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { winlayer::kern::t_lastError = dwErrCode; }
