// The program's operator new and delete (see support/alloc_cache.h). Linked
// into the program alone: the tests keep the standard ones, and some count
// allocations with operators of their own.
#include "support/alloc_cache.h"

// First a C library header, which tells whether the C library is glibc.
#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Blocks of up to kClasses * kGrain bytes are cached, by size rounded up to
// kGrain (malloc's own granule), at most kKeep of each size per thread: a few
// hundred kilobytes at the very most, and much less in practice.
constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 16;
constexpr std::uint16_t kKeep = 64;

struct FreeBlock {
  FreeBlock* next;
};

struct Cache {
  FreeBlock* heads[kClasses] = {};
  std::uint16_t counts[kClasses] = {};
  // Gone with its thread: what is freed later on that thread (by other
  // thread-local objects going) goes straight to malloc.
  bool gone = false;

  ~Cache() {
    release();
    gone = true;
  }

  void release() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeBlock* b = heads[c]) {
        heads[c] = b->next;
        std::free(b);
      }
      counts[c] = 0;
    }
  }
};

// Trivially constructed (all zeros) and destroyed when its thread ends.
thread_local Cache tCache;

// The class of a block of `n` bytes (1 to kClasses * kGrain): malloc is asked
// for the class's whole size, so that any block of the class serves any
// request of it.
inline bool cachedSize(std::size_t n, std::size_t& c) {
  if (n - 1 >= kClasses * kGrain) return false;  // also n == 0
  c = (n - 1) / kGrain;
  return true;
}

void* allocate(std::size_t n) {
  std::size_t c = 0;
  if (cachedSize(n, c) && !tCache.gone) {
    if (FreeBlock* b = tCache.heads[c]) {
      tCache.heads[c] = b->next;
      --tCache.counts[c];
      return b;
    }
    n = (c + 1) * kGrain;
  }
  for (;;) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void release(void* p, std::size_t c) noexcept {
  if (tCache.counts[c] < kKeep && !tCache.gone) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = tCache.heads[c];
    tCache.heads[c] = b;
    ++tCache.counts[c];
    return;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}

void* operator new[](std::size_t n) {
  return allocate(n);
}

void operator delete(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  std::size_t c = 0;
  if (cachedSize(n, c)) return release(p, c);
  std::free(p);
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // malloc's usable size of a block of class c is the class's size plus
  // one word; any other block is not one of the cached sizes.
  const std::size_t usable = malloc_usable_size(p);
  if (usable >= kGrain + sizeof(void*) && usable <= kClasses * kGrain + sizeof(void*) &&
      (usable - sizeof(void*)) % kGrain == 0) {
    return release(p, (usable - sizeof(void*)) / kGrain - 1);
  }
  std::free(p);
}

void operator delete[](void* p) noexcept {
  operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

void lorwick::support::releaseCachedBlocks() {
  tCache.release();
}

#endif
