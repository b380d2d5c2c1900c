#pragma once

// The bench binary's heap accounting: every malloc and free of the process (operator new and
// delete among them) passes through the counters of heap_count.cc.

#include <cstdint>

namespace bench_heap {

std::int64_t live();
// Starts a new peak at the bytes live now.
void reset_peak();
std::int64_t peak();

}  // namespace bench_heap
