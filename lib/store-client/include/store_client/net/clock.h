#pragma once

// The monotonic clock of the client's node work (the failed-node table, the registry's age) and
// the fake one tests drive; apart from the network, so that the configuration names it without
// pulling in the endpoint and the blob store.

#include <chrono>
#include <mutex>

namespace store_client {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// The monotonic clock of the failed-node table; tests drive a fake one.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoTime now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
};

class FakeMonotonicClock final : public MonotonicClock {
 public:
  MonoTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  MonoTime now_{std::chrono::hours(1)};
};

}  // namespace store_client
