#pragma once

// Work a client runs without waiting for it (the tails of uploads, say), kept in a list so that
// closing the client can wait for every task still running. Any task may spawn or ask.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace store_client {

class Latch;

class Background {
 public:
  explicit Background(asio::any_io_executor ex);

  // Runs work the caller does not wait for (the tail of an upload, say); close waits for it.
  void spawn(asio::awaitable<void> work);
  // Tasks not yet finished.
  std::size_t pending_tails();
  // Takes every task spawned so far and waits for each to end; their outcomes are discarded.
  asio::awaitable<void> wait_all();

 private:
  asio::any_io_executor ex_;
  std::mutex tasks_mu_;
  std::vector<std::shared_ptr<Latch>> pending_;
};

}  // namespace store_client
