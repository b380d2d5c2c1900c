#pragma once

// The session's runtime and the state its threads share:
// - WorkerWaits: the waits for operations on the workers, answered when the workers stop;
// - CommitBell: this session's own root commits, rung for the change feed;
// - OpenStores: the blob stores of the session's clients not yet closed;
// - Runtime: the io_context on the "store-ffi" workers and the blocking pool beside it.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store_client/net/blocking.h"
#include "store_ffi/error.h"

namespace store_ffi {
// The waits of blocking calls for their operations on the workers. Once the workers have
// stopped, what such a wait is for can never resume: each open wait is answered then, and a
// wait that comes later at once.
class WorkerWaits {
 public:
  // Registers `abandon`, run once if the workers stop first; none once they have stopped.
  std::optional<std::uint64_t> add(std::function<void()> abandon);
  void remove(std::uint64_t id);
  // Runs every registered `abandon`, outside the lock; later adds fail.
  void abandon_all();

 private:
  std::mutex mu_;
  bool gone_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> waits_;
};

// This session's own root commits, and the change feed's reading of them: a root wait wakes at
// once for a commit the feed has not handed out yet, without asking the control plane. Any
// thread.
class CommitBell {
 public:
  void ring();
  std::uint64_t rung() const { return rung_.load(); }
  // The feed answered for every commit up to `count` (a value of rung() read before it
  // fetched the root); never lowered.
  void fed(std::uint64_t count);
  bool unfed() const { return rung_.load() != fed_.load(); }
  // `wake` runs on the ringing thread after each ring, without the bell's lock held.
  std::uint64_t subscribe(std::function<void()> wake);
  void unsubscribe(std::uint64_t id);

 private:
  std::atomic<std::uint64_t> rung_{0};
  std::atomic<std::uint64_t> fed_{0};
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> subs_;
};

// The blob stores of this session's clients not yet closed. Any thread.
class OpenStores : public std::enable_shared_from_this<OpenStores> {
 public:
  // A token for one store: it counts as open until the token and its copies are gone.
  std::shared_ptr<const void> token();
  // False when the deadline came first.
  bool wait_closed(std::chrono::steady_clock::time_point deadline);
  std::size_t open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t open_ = 0;
};

// The session's runtime. Stopping it does not wait: the workers are told to stop, pool jobs
// finish on their own threads, and the io_context (with every frame still queued on it) goes
// once the pool has drained. Holding a reference keeps the object, not a running runtime.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Threads running the io_context; the heavy work runs on the pool. The second runs it only
  // while a download asks for it (store_client::MoreThreads).
  static constexpr std::size_t kWorkerThreads = 2;
  // Fails only when a worker thread cannot be started.
  static std::expected<std::shared_ptr<Runtime>, SessionError> start(std::size_t pool_threads,
                                                                    std::size_t blocking_calls);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `f(executor)` unless the runtime is stopping; false when it is.
  template <class F>
  bool if_running(F f) {
    std::lock_guard l(mu_);
    if (stopping_) return false;
    f(io_->get_executor());
    return true;
  }
  asio::any_io_executor executor() { return io_->get_executor(); }
  store_client::BlockingPool& pool() { return *pool_; }
  const std::shared_ptr<WorkerWaits>& worker_waits() const { return waits_; }
  // Runs `job` on the pool once fewer than the limit of blocking calls run; first come, first
  // run. A job still waiting when the runtime stops gets `abandon` instead. False when stopping.
  bool submit_blocking(std::function<void()> job, std::function<void()> abandon);
  void stop();
  // Whether the worker threads have ended by the deadline (false at once on a worker itself).
  bool wait_workers(std::chrono::steady_clock::time_point deadline);
  // Runtimes not yet fully gone, in this process (tests wait for zero).
  static std::size_t live();

 private:
  struct Waiting {
    std::function<void()> run;
    std::function<void()> abandon;
  };
  Runtime(std::size_t pool_threads, std::size_t blocking_calls);
  ~Runtime();
  void finish_blocking();
  void begin_stop();
  void teardown();
  static void release(Runtime* rt);

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;
  std::unique_ptr<store_client::BlockingPool> pool_;
  std::shared_ptr<WorkerWaits> waits_ = std::make_shared<WorkerWaits>();
  const std::size_t blocking_limit_;
  std::mutex mu_;
  bool stopping_ = false;
  std::atomic<bool> torn_down_{false};
  std::mutex joined_mu_;
  std::condition_variable joined_cv_;
  bool workers_joined_ = false;
  std::size_t blocking_running_ = 0;
  std::deque<Waiting> blocking_waiting_;
};

}  // namespace store_ffi
