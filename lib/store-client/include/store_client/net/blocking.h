#pragma once

// The blocking pool: CPU-heavy and blocking work (coding, hashing, sealing, Argon2, database,
// name resolution) runs here, never on an async worker. Threads are named and started on
// demand up to a limit; idle ones exit after a while.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace store_client {

class BlockingPool {
 public:
  // Threads are named `name` followed by a number ("store-blocking-3"), or `name` alone when not
  // `numbered`; at most `max_threads`. Failing to start a thread is fatal.
  explicit BlockingPool(std::string name, std::size_t max_threads = 64,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10), bool numbered = true);
  // Waits for queued and running jobs, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; any thread may call it. A job must not throw.
  void post(std::function<void()> job);

  // Runs `f` on the pool and resumes the awaiting coroutine on its own executor with the result.
  // The await counts as outstanding work of that executor, so an io_context that runs only
  // this coroutine does not return while the job runs.
  // Cancelling the await resumes the caller at once with asio::error::operation_aborted (thrown
  // as asio::system_error); the job itself runs to its end and its result is dropped.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run(F f);

  // Runs part(0) … part(count − 1) on this thread and on up to `helpers` pool threads that take
  // them meanwhile; returns once every part has run, rethrowing the first a part threw. A part
  // is waited for only while a thread runs it, so a pool job may call this: a helper still
  // queued finds nothing left and ends.
  void run_parts(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& part);

  std::size_t thread_count() const;

 private:
  void worker_loop();
  void reap_locked();

  const std::string name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const bool numbered_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::size_t next_id_ = 0;
  bool stopping_ = false;
};

namespace detail {

template <class T>
struct PoolResult {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct PoolResult<void> {
  bool done = false;
  std::exception_ptr error;
};

}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F f) {
  using T = std::invoke_result_t<F>;
  using Result = detail::PoolResult<T>;
  auto init = [this](auto handler, F fn) {
    using Handler = decltype(handler);
    using Work = decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked));
    struct State {
      explicit State(Handler h)
          : handler(std::move(h)),
            work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
      Handler handler;
      Work work;
      std::atomic<bool> completed{false};
    };
    auto state = std::make_shared<State>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(state->handler);
    auto finish = [state](std::exception_ptr err, Result r) {
      if (state->completed.exchange(true)) return;
      auto ex = asio::get_associated_executor(state->handler);
      // The handler leaves the state: a completion that a stopped runtime drops unrun then
      // takes the awaiting coroutine with it, where the cancellation slot's copy of the state
      // would otherwise keep both alive for good.
      asio::dispatch(ex, [handler = std::move(state->handler), work = std::move(state->work), err,
                          r = std::move(r)]() mutable {
        auto done = std::move(work);
        std::move(handler)(err, std::move(r));
      });
    };
    if (slot.is_connected()) {
      slot.assign([finish](asio::cancellation_type) {
        finish(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), Result{});
      });
    }
    post([finish, fn = std::move(fn)]() mutable {
      Result r;
      try {
        if constexpr (std::is_void_v<T>) {
          fn();
          r.done = true;
        } else {
          r.value.emplace(fn());
        }
      } catch (...) {
        r.error = std::current_exception();
      }
      finish(nullptr, std::move(r));
    });
  };
  Result r = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
      init, asio::use_awaitable, std::move(f));
  if (r.error) std::rethrow_exception(r.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*r.value);
}

}  // namespace store_client
