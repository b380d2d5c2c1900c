#pragma once

// Shared by the endpoint tests: a loopback endpoint, and running a test coroutine on a
// multi-threaded io_context under a deadline (the deadline only guards against a hang; nothing
// waits for it to pass).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "store_transport/endpoint.h"
#include "endpoint_core.h"

namespace store_transport::testing {

using namespace std::chrono_literals;

inline Result<EndpointPtr> bind_loopback(asio::any_io_executor ex, TransportSettings settings = {},
                                         std::optional<store_core::crypto::SigningKey> key = std::nullopt) {
  EndpointBuilder b(settings);
  b.clear_bind_addrs();
  if (auto r = b.add_bind_addr("127.0.0.1:0"); !r) return std::unexpected(r.error());
  if (key) b.secret_key(*key);
  return b.bind(ex);
}

inline PeerAddr addr_of(const Endpoint& ep) {
  PeerAddr a;
  a.id = ep.id();
  for (const auto& l : ep.local_addrs()) a.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), l.port()));
  return a;
}

// Counts finished tasks; wait() resumes once the count reaches zero. Thread-safe.
class Latch {
 public:
  Latch(asio::any_io_executor ex, std::size_t count) : strand_(asio::make_strand(ex)), left_(count) {}

  void count_down() {
    asio::post(strand_, [this] {
      if (left_ > 0 && --left_ == 0) {
        for (auto& w : waiters_) w->complete({});
        waiters_.clear();
      }
    });
  }
  asio::awaitable<Result<void>> wait() {
    return detail::suspend<void>(
        strand_,
        [this](detail::WaiterPtr<void> w) {
          if (left_ == 0)
            w->complete({});
          else
            waiters_.push_back(w);
        },
        [this](detail::WaiterPtr<void> w) {
          std::erase(waiters_, w);
          w->complete(std::unexpected(TransportError(TransportError::Kind::Cancelled)));
        });
  }

 private:
  detail::Strand strand_;
  std::size_t left_;
  std::vector<detail::WaiterPtr<void>> waiters_;
};

// Runs the coroutine made by `body(executor)` on `threads` threads; fails the test when it does
// not end within `limit`, or when work is still pending long after it ended.
inline void run_async(const std::function<asio::awaitable<void>(asio::any_io_executor)>& body, int threads = 2,
                      std::chrono::seconds limit = 60s) {
  asio::io_context io;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr failure;
  // The body runs on a strand, so that its `op || timer` races never cancel on one thread what
  // completes on another; the endpoints it binds get the whole pool.
  asio::co_spawn(asio::make_strand(io), body(io.get_executor()), [&](std::exception_ptr e) {
    std::lock_guard lock(mu);
    failure = e;
    done = true;
    cv.notify_all();
  });
  std::vector<std::thread> pool;
  std::mutex run_mu;
  int running = threads;
  std::condition_variable run_cv;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      io.run();
      std::lock_guard lock(run_mu);
      --running;
      run_cv.notify_all();
    });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) ADD_FAILURE() << "the test coroutine did not finish in time";
  }
  {
    std::unique_lock lock(run_mu);
    if (!run_cv.wait_for(lock, 30s, [&] { return running == 0; })) ADD_FAILURE() << "work left after the test";
  }
  io.stop();
  for (auto& t : pool) t.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
  }
}

}  // namespace store_transport::testing
