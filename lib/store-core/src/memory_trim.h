#pragma once

// When the kept heap gives its free memory back. Transfers take and free buffers of MiBs many
// times a second, so the heap in use swings and the free memory between its peaks is what the
// next segment reuses warm: it is kept while they run. Otherwise what lies resident above the
// recent peak of use, past a bound, is waste. A folder that grows keeps allocating a little more
// than it freed before, so its heap in use never stands still: a rule that waited for quiet
// never trimmed it.

#include <algorithm>
#include <array>
#include <cstddef>

namespace store_core::memory {

class TrimPolicy {
 public:
  // The peak of use is taken over the last `kWindow` looks (one a second: half a minute).
  static constexpr std::size_t kWindow = 30;

  // `kept` bytes may lie resident above the window's peak of use.
  explicit constexpr TrimPolicy(std::size_t kept) : kept_(kept) {}

  // One look: the process's resident bytes, the heap's bytes in use now, and whether the data
  // path has taken buffers within the window. True when the heap should be trimmed now. After a
  // trim the resident figure falls, so the next looks stay quiet until the waste has grown back
  // past the bound.
  bool look(std::size_t resident, std::size_t in_use, bool transfers) {
    used_[next_] = in_use;
    next_ = (next_ + 1) % kWindow;
    filled_ = std::min(filled_ + 1, kWindow);
    // A look a second misses a transfer's peaks: its free memory is kept whatever it seems.
    if (transfers) return false;
    std::size_t peak = 0;
    for (std::size_t i = 0; i < filled_; ++i) peak = std::max(peak, used_[i]);
    return resident > peak && resident - peak > kept_;
  }

 private:
  std::size_t kept_;
  std::array<std::size_t, kWindow> used_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace store_core::memory
