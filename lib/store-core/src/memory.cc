#include "store_core/memory.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STORE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define STORE_SANITIZED 1
#endif
#if defined(__GLIBC__) && !defined(STORE_SANITIZED)
#define STORE_GLIBC_HEAP 1
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#endif

namespace store_core::memory {

namespace {

#if defined(STORE_GLIBC_HEAP)
// How often the watcher looks, and how much free memory it lets lie.
constexpr auto kQuietFor = std::chrono::seconds(30);
constexpr std::size_t kFreeKept = std::size_t{64} << 20;
// The heap grows by at least this much at a time, so that most of each growth is still
// untouched when it is advised for huge pages.
constexpr std::size_t kHeapStep = std::size_t{64} << 20;

// Where the heap ended when it was last advised; 0 until keep_freed_memory has run.
std::atomic<std::uintptr_t> advised_end{0};

std::uintptr_t heap_end() { return reinterpret_cast<std::uintptr_t>(sbrk(0)); }

// Huge pages for the heap from where it was last advised to where it ends now. The main heap
// grows by brk, and a brk growth does not take the advice of the mapping below it. A heap that
// shrank (trimmed) is noted at its new end, for its next growth.
void advise_to_end() {
#if defined(MADV_HUGEPAGE)
  const std::uintptr_t end = heap_end();
  std::uintptr_t from = advised_end.load(std::memory_order_relaxed);
  do {
    if (from == 0 || from == end) return;
  } while (!advised_end.compare_exchange_weak(from, end, std::memory_order_relaxed));
  if (end > from) madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
#endif
}

void watch() {
  pthread_setname_np(pthread_self(), "store-memory");
  std::size_t used_before = 0;
  for (;;) {
    std::this_thread::sleep_for(kQuietFor);
    const struct mallinfo2 now = mallinfo2();
    // Quiet: no more in use than at the last look. A transfer still running meets at most one
    // trim a look, a few faulted MiB against half a minute of data.
    if (now.uordblks <= used_before && now.fordblks > kFreeKept) {
      malloc_trim(0);
      advise_to_end();
    }
    used_before = now.uordblks;
  }
}
#endif

}  // namespace

void keep_freed_memory([[maybe_unused]] HeapUse use) {
#if defined(STORE_GLIBC_HEAP)
  static std::once_flag once;
  std::call_once(once, [use] {
    mallopt(M_ARENA_MAX, 1);
    // The largest segment (16 MiB) and its shards stay below the threshold: from the heap, not
    // from a mapping of their own that is unmapped again when they go.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::thread(watch).detach();
    if (use != HeapUse::Transfers) return;
    // Every segment and shard faulting its pages in 4 KiB at a time costs more than the work
    // on them where faults are dear (virtual machines): the heap is grown in big steps and
    // advised for huge pages from here on. The first growth is made now, so the pages the
    // first transfer takes are advised before it touches them.
    mallopt(M_TOP_PAD, static_cast<int>(kHeapStep));
    const std::uintptr_t end = heap_end();
    if (end != 0 && end != static_cast<std::uintptr_t>(-1)) {
      advised_end.store(end, std::memory_order_relaxed);
      const struct mallinfo2 now = mallinfo2();
      // Past what the heap's top has free, so the heap grows (a block this size is still
      // taken from the heap, below the mapping threshold).
      if (now.keepcost < (std::size_t{16} << 20)) {
        void* volatile grown = std::malloc(now.keepcost + (std::size_t{1} << 20));
        std::free(grown);
      }
      advise_to_end();
    }
  });
#endif
}

void advise_heap_growth() {
#if defined(STORE_GLIBC_HEAP)
  if (advised_end.load(std::memory_order_relaxed) != heap_end()) advise_to_end();
#endif
}

}  // namespace store_core::memory
