#include "store_client/net/runtime_threads.h"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace store_client {

namespace detail {

struct ThreadDemand {
  std::mutex mu;
  // Set by run_when_wanted.
  asio::io_context* io = nullptr;
  std::condition_variable cv;
  std::size_t wanted = 0;
  // Threads of run_when_wanted inside the io_context's run().
  std::size_t running = 0;
  bool leave_posted = false;
  bool released = false;
};

namespace {

// Thrown by a handler out of an extra thread's run(): the one way to have one thread leave
// run() while the others go on, and it keeps run()'s own per-thread caches for the turns between.
struct Leave {};

thread_local const ThreadDemand* extra_of = nullptr;

// One demand per io_context, kept as long as the io_context or a MoreThreads of it lives.
class DemandService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit DemandService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), demand(std::make_shared<ThreadDemand>()) {}
  const std::shared_ptr<ThreadDemand> demand;

 private:
  void shutdown() override {}
};

std::shared_ptr<ThreadDemand> demand_of(asio::execution_context& ctx) {
  return asio::use_service<DemandService>(ctx).demand;
}

// Called with the lock held, once nothing wants the extra threads: a handler that whichever
// extra thread runs it takes out of run(). The first thread passes it on.
void post_leave(const std::shared_ptr<ThreadDemand>& d) {
  if (d->leave_posted || d->running == 0 || d->io == nullptr) return;
  d->leave_posted = true;
  asio::post(*d->io, [d] {
    std::lock_guard l(d->mu);
    d->leave_posted = false;
    if (d->wanted > 0 || d->running == 0) return;
    if (extra_of == d.get()) throw Leave{};
    post_leave(d);
  });
}

}  // namespace

}  // namespace detail

MoreThreads::MoreThreads(const asio::any_io_executor& ex)
    : demand_(detail::demand_of(asio::query(ex, asio::execution::context))) {
  {
    std::lock_guard l(demand_->mu);
    ++demand_->wanted;
  }
  demand_->cv.notify_all();
}

MoreThreads& MoreThreads::operator=(MoreThreads&& other) noexcept {
  if (this != &other) {
    reset();
    demand_ = std::move(other.demand_);
  }
  return *this;
}

MoreThreads::~MoreThreads() { reset(); }

void MoreThreads::reset() {
  if (!demand_) return;
  std::lock_guard l(demand_->mu);
  if (--demand_->wanted == 0) detail::post_leave(demand_);
  demand_.reset();
}

void run_when_wanted(asio::io_context& io) {
  const auto demand = detail::demand_of(io);
  detail::extra_of = demand.get();
  {
    std::lock_guard l(demand->mu);
    demand->io = &io;
  }
  for (;;) {
    {
      std::unique_lock l(demand->mu);
      demand->cv.wait(l, [&] { return demand->wanted > 0 || demand->released; });
      if (demand->released || io.stopped()) return;
      ++demand->running;
    }
    try {
      io.run();
    } catch (const detail::Leave&) {
    }
    std::lock_guard l(demand->mu);
    --demand->running;
    if (io.stopped()) return;
    // Wanted again meanwhile, or another extra thread still to leave.
    if (demand->wanted == 0) detail::post_leave(demand);
  }
}

std::size_t extra_threads_running(asio::io_context& io) {
  const auto demand = detail::demand_of(io);
  std::lock_guard l(demand->mu);
  return demand->running;
}

void release_extra_threads(asio::io_context& io) {
  const auto demand = detail::demand_of(io);
  {
    std::lock_guard l(demand->mu);
    demand->released = true;
  }
  demand->cv.notify_all();
}

}  // namespace store_client
