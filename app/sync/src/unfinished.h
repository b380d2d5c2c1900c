#pragma once

// What the local and remote threads take for a hydration that did not finish.

#include <cstdint>

#include "veltrane/sync/cf.h"

namespace veltrane::sync::detail {

// A file placeholder of `size` bytes, not in sync and not all on disk. It holds no change of the
// user's, as the system fetches a placeholder whole before any program may write to it.
inline bool unfinished_hydration(const cf::PlaceholderFacts& facts, std::uint64_t size) {
  return !facts.in_sync && size > 0 &&
         (facts.on_disk_size < 0 || static_cast<std::uint64_t>(facts.on_disk_size) < size);
}

}  // namespace veltrane::sync::detail
