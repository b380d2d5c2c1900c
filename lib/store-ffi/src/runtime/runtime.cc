/*
 * Starts a session's worker threads and blocking pool, limits how many blocking calls run at once,
 * and takes everything down in a fixed order. Shutdown has two steps: begin_stop refuses new work
 * and answers the queued jobs, then teardown joins the workers, answers the calls still waiting on
 * them, drains the pool and destroys the io_context. The small classes above Runtime share
 * counters and callbacks between threads, and run those callbacks with their own lock released.
 */
#include "runtime/runtime.h"

#include <pthread.h>

#include <system_error>

#include "store_client/net/runtime_threads.h"
#include "store_core/error.h"

namespace store_ffi {

using store_core::IoError;

// ---- CommitBell ----

void CommitBell::ring() {
  std::vector<std::function<void()>> wake;
  {
    // Callbacks are copied under the lock and run after it, so one may subscribe or unsubscribe.
    // One already copied can still run after its unsubscribe returned.
    std::lock_guard l(mu_);
    rung_.fetch_add(1);
    for (auto& [id, f] : subs_) wake.push_back(f);
  }
  for (auto& f : wake) f();
}

void CommitBell::fed(std::uint64_t count) {
  std::uint64_t seen = fed_.load();
  // A failed exchange reloads `seen`. With fed_ at 3 and count 5, if another thread stores 7
  // first, the loop ends and 7 stays.
  while (seen < count && !fed_.compare_exchange_weak(seen, count)) {
  }
}

std::uint64_t CommitBell::subscribe(std::function<void()> wake) {
  std::lock_guard l(mu_);
  const std::uint64_t id = next_++;
  subs_.emplace(id, std::move(wake));
  return id;
}

void CommitBell::unsubscribe(std::uint64_t id) {
  std::lock_guard l(mu_);
  subs_.erase(id);
}

// ---- OpenStores ----

std::shared_ptr<const void> OpenStores::token() {
  struct Token {
    explicit Token(std::shared_ptr<OpenStores> s) : stores(std::move(s)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    std::shared_ptr<OpenStores> stores;
    ~Token() {
      {
        std::lock_guard l(stores->mu_);
        --stores->open_;
      }
      stores->cv_.notify_all();
    }
  };
  {
    std::lock_guard l(mu_);
    ++open_;
  }
  // The token keeps the counter alive: a store may close after the session state is gone.
  return std::make_shared<const Token>(shared_from_this());
}

bool OpenStores::wait_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(mu_);
  // The count is checked before waiting, so a past deadline still gives true when nothing is open.
  return cv_.wait_until(l, deadline, [&] { return open_ == 0; });
}

std::size_t OpenStores::open() {
  std::lock_guard l(mu_);
  return open_;
}

// ---- WorkerWaits ----

std::optional<std::uint64_t> WorkerWaits::add(std::function<void()> abandon) {
  std::lock_guard l(mu_);
  // Checked under the lock that abandon_all swaps under, so a wait is either answered there or
  // refused here.
  if (gone_) return std::nullopt;
  const std::uint64_t id = next_++;
  waits_.emplace(id, std::move(abandon));
  return id;
}

void WorkerWaits::remove(std::uint64_t id) {
  std::lock_guard l(mu_);
  waits_.erase(id);
}

void WorkerWaits::abandon_all() {
  std::map<std::uint64_t, std::function<void()>> waits;
  {
    std::lock_guard l(mu_);
    gone_ = true;
    waits.swap(waits_);
  }
  for (auto& [id, abandon] : waits) abandon();
}

// ---- Runtime ----

namespace {

constexpr const char* kThreadName = "store-ffi";

std::mutex live_mu;
std::size_t live_runtimes = 0;

}  // namespace

// A limit of 0 becomes 1: with no slot, every job would queue and none would finish to start the
// next.
Runtime::Runtime(std::size_t pool_threads, std::size_t blocking_calls)
    : io_(std::make_unique<asio::io_context>()),
      work_(asio::make_work_guard(*io_)),
      pool_(std::make_unique<store_client::BlockingPool>(kThreadName, pool_threads, std::chrono::seconds(10), false)),
      blocking_limit_(blocking_calls == 0 ? 1 : blocking_calls) {}

std::expected<std::shared_ptr<Runtime>, SessionError> Runtime::start(std::size_t pool_threads,
                                                                     std::size_t blocking_calls) {
  auto* rt = new Runtime(pool_threads, blocking_calls);
  try {
    for (std::size_t i = 0; i < kWorkerThreads; ++i) {
      // The raw pointer stays valid because teardown joins the workers before it resets io_.
      rt->workers_.emplace_back([io = rt->io_.get(), first = i == 0] {
        pthread_setname_np(pthread_self(), kThreadName);
        if (first) {
          io->run();
        } else {
          store_client::run_when_wanted(*io);
        }
      });
    }
  } catch (const std::system_error& e) {
    rt->teardown();
    delete rt;
    return std::unexpected(SessionError::from_io(IoError::from_errno(e.code().value())));
  }
  // Kept apart from workers_, since a joined thread no longer reports its id. Unchanged from here
  // on, so wait_workers reads them without a lock.
  for (const auto& t : rt->workers_) rt->worker_ids_.push_back(t.get_id());
  {
    std::lock_guard l(live_mu);
    ++live_runtimes;
  }
  return std::shared_ptr<Runtime>(rt, &Runtime::release);
}

void Runtime::begin_stop() {
  std::deque<Waiting> waiting;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    waiting.swap(blocking_waiting_);
  }
  for (auto& w : waiting) w.abandon();
}

void Runtime::stop() {
  {
    std::lock_guard l(mu_);
    if (stopping_) return;
  }
  begin_stop();
  // Nobody waits: a pool job may run for long.
  std::thread([self = shared_from_this()] { self->teardown(); }).detach();
}

void Runtime::teardown() {
  work_.reset();
  io_->stop();
  store_client::release_extra_threads(*io_);
  for (auto& t : workers_) t.join();
  {
    // Announced before the pool drains, so wait_workers does not wait for long pool jobs.
    std::lock_guard l(joined_mu_);
    workers_joined_ = true;
  }
  joined_cv_.notify_all();
  // Blocking calls that wait for the workers would hold their pool threads for ever.
  waits_->abandon_all();
  // The pool first: its jobs hand their results to the io_context. Frames still queued there
  // go with it.
  pool_.reset();
  // Destroying a suspended task_frame runs its FrameGuard, which answers a caller still in
  // wait_call.
  io_.reset();
  torn_down_.store(true);
}

void Runtime::release(Runtime* rt) {
  if (rt->torn_down_.load()) {
    delete rt;
    return;
  }
  // The last reference may go on any thread; the take-down runs on its own.
  std::thread([rt] {
    rt->begin_stop();
    rt->teardown();
    delete rt;
  }).detach();
}

bool Runtime::wait_workers(std::chrono::steady_clock::time_point deadline) {
  const auto self = std::this_thread::get_id();
  for (const auto& id : worker_ids_)
    if (id == self) return false;
  std::unique_lock l(joined_mu_);
  return joined_cv_.wait_until(l, deadline, [&] { return workers_joined_; });
}

Runtime::~Runtime() {
  std::lock_guard l(live_mu);
  --live_runtimes;
}

std::size_t Runtime::live() {
  std::lock_guard l(live_mu);
  return live_runtimes;
}

bool Runtime::submit_blocking(std::function<void()> job, std::function<void()> abandon) {
  auto run = [this, job = std::move(job)]() mutable {
    job();
    finish_blocking();
  };
  std::lock_guard l(mu_);
  // On false neither function runs, so the caller must answer its own wait.
  if (stopping_) return false;
  if (blocking_running_ < blocking_limit_) {
    ++blocking_running_;
    pool_->post(std::move(run));
  } else {
    blocking_waiting_.push_back({std::move(run), std::move(abandon)});
  }
  return true;
}

void Runtime::finish_blocking() {
  std::lock_guard l(mu_);
  if (blocking_waiting_.empty()) {
    --blocking_running_;
    return;
  }
  // The ending job's slot passes on, so the count stays: at limit 2, a third job starts when one
  // ends and blocking_running_ remains 2.
  pool_->post(std::move(blocking_waiting_.front().run));
  blocking_waiting_.pop_front();
}

}  // namespace store_ffi
