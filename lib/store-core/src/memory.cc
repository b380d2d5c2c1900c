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
#endif

namespace store_core::memory {

namespace {

#if defined(STORE_GLIBC_HEAP)
// How often the watcher looks, and how much free memory it lets lie.
constexpr auto kQuietFor = std::chrono::seconds(30);
constexpr std::size_t kFreeKept = std::size_t{64} << 20;

void watch() {
  pthread_setname_np(pthread_self(), "store-memory");
  std::size_t used_before = 0;
  for (;;) {
    std::this_thread::sleep_for(kQuietFor);
    const struct mallinfo2 now = mallinfo2();
    // Quiet: no more in use than at the last look. A transfer still running meets at most one
    // trim a look, a few faulted MiB against half a minute of data.
    if (now.uordblks <= used_before && now.fordblks > kFreeKept) malloc_trim(0);
    used_before = now.uordblks;
  }
}
#endif

}  // namespace

void keep_freed_memory() {
#if defined(STORE_GLIBC_HEAP)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_ARENA_MAX, 1);
    // The largest segment (16 MiB) and its shards stay below the threshold: from the heap, not
    // from a mapping of their own that is unmapped again when they go.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::thread(watch).detach();
  });
#endif
}

}  // namespace store_core::memory
