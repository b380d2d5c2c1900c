#pragma once

// The process's allocator, set for the data path. Segments and shards of several MiB come and go
// all the time; left alone, glibc hands their pages back to the kernel as soon as they are freed
// (a thread's heap when it drains, the main heap past its trim threshold), so every segment
// faults its buffers in afresh and pays for zeroed pages it then overwrites.

namespace store_core::memory {

// Once per process, best before the runtime's threads start: one heap for every thread, big
// buffers from that heap, nothing trimmed while work goes on, and a watcher that gives the free
// memory back once the heap has been quiet for a while. Does nothing where the allocator is
// not glibc's (and under the sanitizers, which bring their own).
void keep_freed_memory();

// After a buffer of a MiB or more is taken from the heap: the part the heap has grown since
// it was last advised is advised for huge pages, before the buffer's pages are touched. Cheap
// when the heap has not grown; does nothing before keep_freed_memory.
void advise_heap_growth();

}  // namespace store_core::memory
