#pragma once

// Reproducible bytes for tests and benchmarks (xorshift64 from a seed). Test support only.

#include <cstddef>
#include <cstdint>

#include "store_core/bytes.h"

namespace test_support {

inline store_core::Bytes pseudo_random(std::size_t n, std::uint64_t seed = 1) {
  store_core::Bytes out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace test_support
