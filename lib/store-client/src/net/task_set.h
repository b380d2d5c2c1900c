#pragma once

// The requests of one read that it may stop before they end: a hedged read wants the first good
// answer and a stripe read the first k shards; a request still running after that only moves
// bytes nobody reads (a whole blob or shard each). Each request runs on a strand of its own,
// raced there against a stop timer, so a stop never meets the request's own cancellation slot
// on another thread. A stopped request is cancelled: its stream is dropped and the node is told
// to stop sending.

#include <cstddef>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace store_client {

// Used by one task at a time (the read that owns it); dropping the set stops what it started.
class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~TaskSet() { stop(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `work` at once. `done` gets its result, or nothing when the request was stopped first
  // or ended by an exception; it runs on the request's strand.
  template <class T, class Done>
  void spawn(asio::awaitable<T> work, Done done) {
    auto stop = std::make_shared<Stop>(asio::make_strand(ex_));
    stops_.push_back(stop);
    asio::co_spawn(stop->strand, stoppable<T>(stop, std::move(work)),
                   [done = std::move(done)](std::exception_ptr err, std::optional<T> r) mutable {
                     if (err) r.reset();
                     done(std::move(r));
                   });
  }

  // Stops every request started so far; those that have ended are left as they are.
  void stop() {
    for (auto& s : stops_) {
      asio::post(s->strand, [s] {
        s->stopped = true;
        s->timer.cancel();
      });
    }
    stops_.clear();
  }

 private:
  struct Stop {
    explicit Stop(asio::strand<asio::any_io_executor> s)
        : strand(std::move(s)), timer(strand, std::chrono::steady_clock::time_point::max()) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    bool stopped = false;  // on the strand
  };

  // The race waits for a side that ends without an exception: one from the request would leave
  // it waiting for the stop.
  template <class T>
  static asio::awaitable<std::optional<T>> caught(asio::awaitable<T> work) {
    try {
      co_return co_await std::move(work);
    } catch (...) {
      co_return std::nullopt;
    }
  }

  template <class T>
  static asio::awaitable<std::optional<T>> stoppable(std::shared_ptr<Stop> stop, asio::awaitable<T> work) {
    using namespace asio::experimental::awaitable_operators;
    if (stop->stopped) co_return std::nullopt;
    std::error_code ec;
    auto wait = stop->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto raced = caught<T>(std::move(work)) || std::move(wait);
    auto v = co_await std::move(raced);
    if (v.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(v));
  }

  asio::any_io_executor ex_;
  std::vector<std::shared_ptr<Stop>> stops_;
};

}  // namespace store_client
