#pragma once

// The bench binary's heap accounting: every operator new and delete of the process passes
// through the counters of heap_count.cc (malloc from C libraries does not).

#include <cstdint>

namespace bench_heap {

std::int64_t live();
// Starts a new peak at the bytes live now.
void reset_peak();
std::int64_t peak();

}  // namespace bench_heap
