#pragma once

// The process's allocator, set for the data path. Segments and shards of several MiB come and go
// all the time; left alone, glibc hands their pages back to the kernel as soon as they are freed
// (a thread's heap when it drains, the main heap past its trim threshold), so every segment
// faults its buffers in afresh and pays for zeroed pages it then overwrites.

#include <cstddef>
#include <cstdint>

namespace store_core::memory {

// What a process's heap mostly holds.
enum class HeapUse : std::uint8_t {
  // Buffers of MiBs that come and go (a client's transfers): the heap is advised for huge pages,
  // which it reuses warm.
  Transfers,
  // Memory that grows and stays (a store holding its blobs in memory): small pages, so a growth
  // costs only the pages it touches.
  Holding,
};

// Once per process, best before the runtime's threads start: one heap for every thread, big
// buffers from that heap, and a watcher that gives the free memory back. While the data path's
// buffers come and go (advise_heap_growth below), and for half a minute after the last, the free
// memory is kept for the next ones; otherwise it is given back within a second once the resident
// memory lies more than 48 MiB above the highest use of the last half minute, whether or not the
// heap is still growing. Does nothing where the allocator is not glibc's (and under the
// sanitizers, which bring their own).
void keep_freed_memory(HeapUse use = HeapUse::Transfers);

// After the data path takes a buffer (or buffers) of `bytes` from the heap: the part the heap
// has grown since it was last advised is advised for huge pages, before the buffer's pages are
// touched (only when keep_freed_memory was for transfers), and a MiB or more counts as a
// transfer at work. Cheap when the heap has not grown.
void advise_heap_growth(std::size_t bytes);

}  // namespace store_core::memory
