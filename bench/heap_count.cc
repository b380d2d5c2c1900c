// The bench binary's heap accounting: every operator new and delete of the process passes
// through here (malloc from C libraries does not).

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "heap_count.h"

namespace bench_heap {
namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                           static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace
}  // namespace bench_heap

void* operator new(std::size_t n) { return bench_heap::counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  return bench_heap::counted(std::aligned_alloc(align, (n + align - 1) / align * align));
}
void operator delete(void* p) noexcept { bench_heap::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { bench_heap::uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { bench_heap::uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { bench_heap::uncounted(p); }

namespace bench_heap {
std::int64_t live() { return g_live.load(); }
void reset_peak() { g_peak.store(g_live.load()); }
std::int64_t peak() { return g_peak.load(); }
}  // namespace bench_heap
