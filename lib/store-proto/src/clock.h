#pragma once

// The wall clock's conversion of a time point, behind util::now_ms.

#include <chrono>
#include <cstdint>

namespace store_proto::util {

// Milliseconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for a time before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace store_proto::util
