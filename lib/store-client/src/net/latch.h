#pragma once

// A count that tasks on any thread bring down and waiters await. The count and the waiters live
// on one strand, so a count that reaches zero before a wait begins is never missed.

#include <cstddef>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "store_transport/waiter.h"

namespace store_client {

// Held by shared_ptr: a count_down in flight keeps the latch alive.
class Latch : public std::enable_shared_from_this<Latch> {
 public:
  Latch(const asio::any_io_executor& ex, std::size_t count) : strand_(asio::make_strand(ex)), left_(count), done_(count == 0) {}

  void count_down() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->left_ > 0 && --self->left_ == 0) {
        self->done_.store(true);
        auto waiters = std::move(self->waiters_);
        self->waiters_.clear();
        for (auto& w : waiters) w->complete({});
      }
    });
  }

  // True once the count has reached zero; any thread may ask.
  bool done() const { return done_.load(); }

  // Resumes once the count is zero; a cancelled wait ends early with an error.
  asio::awaitable<store_transport::Result<void>> wait() {
    using store_transport::detail::WaiterPtr;
    return store_transport::detail::suspend<void>(
        strand_,
        [self = shared_from_this()](WaiterPtr<void> w) {
          if (self->left_ == 0) {
            w->complete({});
          } else {
            self->waiters_.push_back(std::move(w));
          }
        },
        [self = shared_from_this()](WaiterPtr<void> w) {
          std::erase(self->waiters_, w);
          w->complete(std::unexpected(store_transport::TransportError(store_transport::TransportError::Kind::Cancelled)));
        });
  }

 private:
  store_transport::detail::Strand strand_;
  std::size_t left_;
  std::atomic<bool> done_{false};
  std::vector<store_transport::detail::WaiterPtr<void>> waiters_;
};

}  // namespace store_client
