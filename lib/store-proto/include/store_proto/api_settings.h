#pragma once

// The limits of a control-plane call, apart from the client, so that a configuration which
// carries them does not see its messages, frames and transport.

#include <chrono>
#include <cstdint>

namespace store_proto {

// The limits of a call; the defaults are the product's, tests scale them down.
struct ApiClientSettings {
  std::chrono::nanoseconds call_deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(5);
  // Bounds the opening of a stream, and separately the wait for the answer.
  std::chrono::nanoseconds stream_limit = std::chrono::seconds(4);
  // A node whose last attempt failed less than this long ago is tried after the others.
  std::chrono::nanoseconds recent_failure = std::chrono::seconds(5);
  // The sleep after pass n is min(n, backoff_max_steps) × backoff_step.
  std::chrono::nanoseconds backoff_step = std::chrono::milliseconds(50);
  std::uint32_t backoff_max_steps = 10;
};

}  // namespace store_proto
