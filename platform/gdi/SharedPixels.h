// Memory for large bitmaps in System V shared-memory segments, so that a
// display back-end can have the screen written straight into a bitmap instead
// of into a buffer of its own and then copied. Only while some back-end has
// asked for it; otherwise, and whenever the system refuses a segment, bitmaps
// use ordinary memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

namespace winlayer {

struct SharedSegment {
  int shmid = -1;
  uint8_t* base = nullptr;
  size_t size = 0;
};

// Blocks smaller than this stay in ordinary memory: a segment per cursor
// image or small bitmap costs more than it saves.
constexpr size_t kMinSharedPixelBytes = size_t(1) << 20;

// A back-end that can fill shared memory in place asks for it (counted).
void WantSharedPixels(bool want);

// A segment of at least `bytes`, attached here and already marked for
// removal; null when not wanted or refused.
void* AllocateSharedPixels(size_t bytes);
// Frees a block of AllocateSharedPixels (after telling the watchers); false
// when p isn't one.
bool FreeSharedPixels(void* p);
// The segment holding all of [p, p + bytes).
bool FindSharedPixels(const void* p, size_t bytes, SharedSegment& out);

// Called with a segment's id just before it is freed, so that whoever
// attached it elsewhere lets go. Returns a token for UnwatchSharedPixels.
// Watchers run under the watchers' lock, so Watch and Unwatch must not be
// called with a lock held that a watcher takes.
int WatchSharedPixels(std::function<void(int shmid)> onFree);
void UnwatchSharedPixels(int token);

// Allocator of bitmap pixels: large blocks in shared memory when possible.
template <class T>
struct PixelAllocator {
  typedef T value_type;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) >= kMinSharedPixelBytes)
      if (void* p = AllocateSharedPixels(n * sizeof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) >= kMinSharedPixelBytes && FreeSharedPixels(p)) return;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const PixelAllocator<U>&) const {
    return false;
  }
};

}  // namespace winlayer
