/*
 * Starts detached coroutines on one executor and lets a caller wait for their end. Each spawn adds
 * a one-count latch to a mutex-guarded list, the completion handler brings it down, and wait_all()
 * takes the list over and awaits its latches.
 */
#include "store_client/net/background.h"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <exception>

#include "net/latch.h"

namespace store_client {

Background::Background(asio::any_io_executor ex) : ex_(std::move(ex)) {}

void Background::spawn(asio::awaitable<void> work) {
  auto done = std::make_shared<Latch>(ex_, 1);
  {
    std::lock_guard lock(tasks_mu_);
    // Finished latches are dropped here, or the list would grow with each spawn until a wait.
    std::erase_if(pending_, [](const std::shared_ptr<Latch>& l) { return l->done(); });
    pending_.push_back(done);
  }
  asio::co_spawn(ex_, std::move(work), [done](std::exception_ptr) { done->count_down(); });
}

std::size_t Background::pending_tails() {
  std::lock_guard lock(tasks_mu_);
  return static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(),
                                                [](const std::shared_ptr<Latch>& l) { return !l->done(); }));
}

asio::awaitable<void> Background::wait_all() {
  std::vector<std::shared_ptr<Latch>> pending;
  {
    std::lock_guard lock(tasks_mu_);
    // Taken out under the lock and awaited without it, so tasks can still be spawned meanwhile;
    // this call does not wait for those.
    pending = std::move(pending_);
    pending_.clear();
  }
  // Their outcomes are the tasks' own business: only their end is awaited.
  for (auto& task : pending) co_await task->wait();
}

}  // namespace store_client
