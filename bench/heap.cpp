/*
 * Keeps a running total of the heap bytes in use and the highest value it has reached. The global
 * new and delete forms below go through one pair of functions, and atomics let threads allocate at
 * the same time.
 */
#include "heap.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> now{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t size) {
  // malloc(0) may return null, which would pass for exhaustion here.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t in_use = now += malloc_usable_size(p);
  std::size_t seen = peak.load();
  // A failed exchange reloads `seen`, so the loop stops once another thread has stored a higher
  // peak.
  while (in_use > seen && !peak.compare_exchange_weak(seen, in_use)) {
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  // The size must be read before the block is freed.
  now -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

namespace bench {
std::size_t heap_now() {
  return now.load();
}
std::size_t heap_peak() {
  return peak.load();
}
void reset_heap_peak() {
  peak = now.load();
}
}  // namespace bench

void* operator new(std::size_t size) {
  return counted(size);
}
void* operator new[](std::size_t size) {
  return counted(size);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}
