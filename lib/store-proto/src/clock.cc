/*
 * Supplies wall-clock milliseconds: the shared Clock object and util::now_ms both end in unix_ms.
 */
#include "clock.h"

#include "store_proto/util.h"

namespace store_proto {

namespace {
class SystemClock final : public Clock {
 public:
  // The util:: qualifier matters: a plain now_ms() would find this member and recurse.
  std::uint64_t now_ms() const override { return util::now_ms(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

namespace util {

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Tested while still signed, since the cast would turn -1 into a huge unsigned number.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1000000;
}

std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace util

}  // namespace store_proto
