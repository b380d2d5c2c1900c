// The bench binary's heap accounting: every malloc, realloc and free of the process passes
// through here, operator new and delete (which call them) and the buffers the code takes from
// malloc itself alike, C libraries' included. The replacements forward to glibc's own.

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "heap_count.h"

extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t count, std::size_t n);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t align, std::size_t n);
void __libc_free(void* p);
}

namespace bench_heap {
namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

std::int64_t usable(void* p) { return p == nullptr ? 0 : static_cast<std::int64_t>(malloc_usable_size(p)); }

void change(std::int64_t by) {
  const std::int64_t now = g_live.fetch_add(by, std::memory_order_relaxed) + by;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* counted(void* p) {
  if (p != nullptr) change(usable(p));
  return p;
}

}  // namespace
}  // namespace bench_heap

extern "C" {

void* malloc(std::size_t n) { return bench_heap::counted(__libc_malloc(n)); }

void* calloc(std::size_t count, std::size_t n) { return bench_heap::counted(__libc_calloc(count, n)); }

void* realloc(void* p, std::size_t n) {
  const std::int64_t before = bench_heap::usable(p);
  void* q = __libc_realloc(p, n);
  // A failed realloc keeps the block; realloc(p, 0) frees it.
  if (q != nullptr || n == 0) bench_heap::change(bench_heap::usable(q) - before);
  return q;
}

void free(void* p) {
  if (p == nullptr) return;
  bench_heap::change(-bench_heap::usable(p));
  __libc_free(p);
}

void* memalign(std::size_t align, std::size_t n) { return bench_heap::counted(__libc_memalign(align, n)); }

void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }

int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

namespace bench_heap {
std::int64_t live() { return g_live.load(); }
void reset_peak() { g_peak.store(g_live.load()); }
std::int64_t peak() { return g_peak.load(); }
}  // namespace bench_heap
