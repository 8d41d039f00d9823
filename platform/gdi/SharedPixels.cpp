/*
 * Hands out System V segments for pixel blocks and remembers each by base address, so that any
 * pointer inside one can be traced back to its segment. Allocation works only while the count of
 * requests is above zero, but blocks already given out stay valid and can be freed after it drops.
 * Freeing takes the block out of the table, runs the watchers, then detaches it.
 */
#include "platform/gdi/SharedPixels.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <map>
#include <mutex>

namespace winlayer {

namespace {

struct Registry {
  std::mutex mutex;  // wanted and segments
  int wanted = 0;
  std::map<uintptr_t, SharedSegment> segments;  // by base address
  // Held while watchers run, apart from `mutex` so that a watcher may look
  // segments up.
  std::mutex watchMutex;
  std::map<int, std::function<void(int)>> watchers;
  int nextToken = 1;
};

Registry& R() {
  static Registry* registry = new Registry;  // used by static destructors elsewhere
  return *registry;
}

}  // namespace

void WantSharedPixels(bool want) {
  std::lock_guard<std::mutex> g(R().mutex);
  R().wanted += want ? 1 : -1;
}

void* AllocateSharedPixels(size_t bytes) {
  Registry& r = R();
  {
    std::lock_guard<std::mutex> g(r.mutex);
    if (r.wanted <= 0) return nullptr;
  }
  const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid < 0) return nullptr;
  void* address = shmat(shmid, nullptr, 0);
  // Marked for removal at once: the segment goes with its last detach, even
  // when the process dies first.
  shmctl(shmid, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return nullptr;
  std::lock_guard<std::mutex> g(r.mutex);
  r.segments[reinterpret_cast<uintptr_t>(address)] = SharedSegment{shmid, static_cast<uint8_t*>(address), bytes};
  return address;
}

bool FreeSharedPixels(void* p) {
  Registry& r = R();
  int shmid;
  {
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.segments.find(reinterpret_cast<uintptr_t>(p));
    if (it == r.segments.end()) return false;
    shmid = it->second.shmid;
    // Removed before shmdt: once detached, the address may be given to a new segment on another
    // thread, whose entry this erase would then destroy.
    r.segments.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(r.watchMutex);
    for (auto& [token, watcher] : r.watchers) watcher(shmid);
  }
  shmdt(p);
  return true;
}

bool FindSharedPixels(const void* p, size_t bytes, SharedSegment& out) {
  Registry& r = R();
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  std::lock_guard<std::mutex> g(r.mutex);
  // The first segment starting above `a`; the one before it is the only one that can contain `a`.
  auto it = r.segments.upper_bound(a);
  if (it == r.segments.begin()) return false;
  --it;
  const SharedSegment& s = it->second;
  // Compared by subtraction so that a huge `bytes` can't overflow: at offset 4000 of a 4096-byte
  // segment, 96 bytes fit and 97 don't.
  if (a - it->first > s.size || bytes > s.size - (a - it->first)) return false;
  out = s;
  return true;
}

int WatchSharedPixels(std::function<void(int shmid)> onFree) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.watchMutex);
  const int token = r.nextToken++;
  r.watchers[token] = std::move(onFree);
  return token;
}

void UnwatchSharedPixels(int token) {
  Registry& r = R();
  std::lock_guard<std::mutex> g(r.watchMutex);
  r.watchers.erase(token);
}

}  // namespace winlayer
