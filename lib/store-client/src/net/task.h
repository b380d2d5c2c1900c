#pragma once

// A task started on the runtime whose result is awaited later, by one waiter: the handle a
// pipeline keeps in its queue. Dropping the handle does not stop the task.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "net/latch.h"

namespace store_client {

// Runs `work` while holding `owner`: a member coroutine keeps only `this`, and a task whose
// result nobody awaits any more must not outlive the object it runs on.
template <class T, class Owner>
asio::awaitable<T> holding(std::shared_ptr<Owner> owner, asio::awaitable<T> work) {
  T out = co_await std::move(work);
  owner.reset();
  co_return out;
}

template <class T>
class TaskHandle {
 public:
  // Starts `work` at once on `ex`.
  static TaskHandle start(const asio::any_io_executor& ex, asio::awaitable<T> work) {
    auto state = std::make_shared<State>(ex);
    asio::co_spawn(ex, std::move(work), [state](std::exception_ptr err, T value) {
      if (!err) state->value.emplace(std::move(value));
      state->done->count_down();
    });
    return TaskHandle(std::move(state));
  }

  bool finished() const { return state_->done->done(); }
  // The result, or none when the task ended by an exception or its wait was cancelled.
  asio::awaitable<std::optional<T>> join() {
    auto w = co_await state_->done->wait();
    if (!w) co_return std::nullopt;
    co_return std::move(state_->value);
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : done(std::make_shared<Latch>(ex, 1)) {}
    std::shared_ptr<Latch> done;
    std::optional<T> value;
  };
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace store_client
