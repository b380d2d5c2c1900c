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

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "memory_trim.h"
#endif

namespace store_core::memory {

namespace {

#if defined(STORE_GLIBC_HEAP)
// How often the watcher looks, and how much memory it lets lie resident above the recent peak
// of the heap in use (the threads' stacks and the program's own data count in it).
constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr std::size_t kFreeKept = std::size_t{48} << 20;
// A buffer this big is the data path's (a segment, its shards, a pulled shard): while such
// buffers come and go the heap in use swings faster than a look a second can see, and its free
// memory is what the next one reuses warm, so nothing is trimmed until they have stopped for the
// policy's whole window.
constexpr std::size_t kDataPathBuffer = std::size_t{1} << 20;
// The heap grows by at least this much at a time, so that most of each growth is still
// untouched when it is advised for huge pages.
constexpr std::size_t kHeapStep = std::size_t{64} << 20;

// Where the heap ended when it was last advised; 0 until keep_freed_memory has run.
std::atomic<std::uintptr_t> advised_end{0};
// When the data path last took a buffer from the heap, in steady-clock ticks.
std::atomic<std::chrono::steady_clock::rep> data_path_at{std::chrono::steady_clock::time_point::min().time_since_epoch().count()};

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

// The process's resident anonymous bytes (a file mapped for reading or writing is resident too,
// but is no heap), or nothing when /proc does not tell.
std::optional<std::size_t> resident_bytes(int statm) {
  char text[128];
  const ssize_t n = pread(statm, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  text[n] = 0;
  unsigned long long pages = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%llu %llu %llu", &pages, &resident, &shared) != 3 || shared > resident) return std::nullopt;
  return static_cast<std::size_t>(resident - shared) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void watch() {
  pthread_setname_np(pthread_self(), "store-memory");
  const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm < 0) return;
  TrimPolicy policy(kFreeKept);
  for (;;) {
    std::this_thread::sleep_for(kLookEvery);
    const auto resident = resident_bytes(statm);
    if (!resident) continue;
    const auto at = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(data_path_at.load(std::memory_order_relaxed)));
    const bool transfers = std::chrono::steady_clock::now() - at < kLookEvery * TrimPolicy::kWindow;
    const struct mallinfo2 now = mallinfo2();
    if (policy.look(*resident, now.uordblks + now.hblkhd, transfers)) {
      malloc_trim(0);
      advise_to_end();
    }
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

void advise_heap_growth([[maybe_unused]] std::size_t bytes) {
#if defined(STORE_GLIBC_HEAP)
  if (bytes >= kDataPathBuffer)
    data_path_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (advised_end.load(std::memory_order_relaxed) != heap_end()) advise_to_end();
#endif
}

}  // namespace store_core::memory
