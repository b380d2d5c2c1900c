#pragma once

// Waiters: the pending completion of one await, which suspends a coroutine until code on a
// strand completes it from any thread. The endpoint is built on these, and so is any helper
// that parks coroutines on a strand of its own (the store client's latch). The names stay in
// `detail`: they are machinery for such helpers, not for protocol code.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/defer.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "store_transport/stream.h"

namespace store_transport::detail {

using Strand = asio::strand<asio::any_io_executor>;

class WaiterBase;

// The waiters still pending whose awaiting coroutines run on one execution context. When the
// context shuts down, the handler of each is destroyed unrun, as Asio does with its own pending
// operations, and the coroutine it would have resumed goes with it. Otherwise a waiter kept by
// an object that its own coroutine holds (a latch in the coroutine's queue, a connection of the
// client it runs on) keeps the coroutine, the object and all they hold alive for good. Any thread.
class PendingWaiters {
 public:
  // The list of `ctx`, made with its first waiter; it outlives the context for the waiters
  // that do.
  static std::shared_ptr<PendingWaiters> of(asio::execution_context& ctx);
  // Nothing is listed once the context has shut down: no coroutine of it runs any more.
  void add(WaiterBase* w);
  void remove(WaiterBase* w);
  // Abandons every waiter listed, outside the lock.
  void shutdown();

 private:
  std::mutex mu_;
  bool shut_ = false;
  WaiterBase* head_ = nullptr;
};

class WaiterBase {
 public:
  virtual ~WaiterBase() { leave(); }

 protected:
  // Joins the list of the context whose executor `ex` is; `self` owns this waiter.
  template <class Executor>
  void enlist(const Executor& ex, std::weak_ptr<WaiterBase> self) {
    self_ = std::move(self);
    list_ = PendingWaiters::of(asio::query(ex, asio::execution::context));
    list_->add(this);
  }
  void leave() {
    if (list_) list_->remove(this);
  }

 private:
  friend class PendingWaiters;
  // Destroys the handler unrun unless the waiter has completed; called once its context is gone.
  virtual void abandon() = 0;

  std::shared_ptr<PendingWaiters> list_;
  std::weak_ptr<WaiterBase> self_;
  // Under the list's lock.
  WaiterBase* prev_ = nullptr;
  WaiterBase* next_ = nullptr;
  bool listed_ = false;
};

// The pending completion of one await. Completes at most once, from any thread; the awaiting
// coroutine resumes on its own executor.
template <class T>
class Waiter : public WaiterBase {
 public:
  bool complete(Result<T> r) {
    if (!claim()) return false;
    leave();
    deliver(std::move(r));
    return true;
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 protected:
  // True for the one caller that may end the waiter: its completion or its abandonment.
  bool claim() { return !done_.exchange(true, std::memory_order_acq_rel); }

 private:
  virtual void deliver(Result<T> r) = 0;
  std::atomic<bool> done_{false};
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

template <class T, class Handler>
class WaiterImpl final : public Waiter<T> {
 public:
  explicit WaiterImpl(Handler h) : slot_(asio::get_associated_cancellation_slot(h)), handler_(std::move(h)) {}

  // Lists the waiter with the awaiting coroutine's context and routes a cancellation of the
  // coroutine to `cancel(waiter)` on the strand.
  template <class Cancel>
  void arm(const std::shared_ptr<WaiterImpl>& self, const Strand& strand, Cancel cancel) {
    this->enlist(asio::get_associated_executor(*handler_), self);
    if (!slot_.is_connected()) return;
    std::weak_ptr<WaiterImpl> weak = self;
    slot_.assign([weak, strand, cancel](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      asio::post(strand, [weak, cancel]() {
        if (auto w = weak.lock(); w && !w->done()) cancel(WaiterPtr<T>(w));
      });
    });
  }

 private:
  void deliver(Result<T> r) override {
    auto ex = asio::get_associated_executor(*handler_);
    Handler h = std::move(*handler_);
    handler_.reset();
    // The slot is cleared where it was assigned: on the awaiting coroutine's executor. Deferred,
    // not posted: the resumption continues the strand's current work on this thread instead of
    // waking another one, which on a request/answer path costs more than the work itself.
    asio::defer(ex, [h = std::move(h), slot = slot_, r = std::move(r)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(r));
    });
  }

  void abandon() override {
    if (!this->claim()) return;
    // Nothing runs on the context any more; the slot lives in the coroutine the handler owns.
    if (slot_.is_connected()) slot_.clear();
    handler_.reset();
  }

  asio::cancellation_slot slot_;
  std::optional<Handler> handler_;
};

// Suspends the awaiting coroutine: `start(waiter)` runs on `strand` and arranges for the waiter
// to be completed; a cancellation runs `cancel(waiter)` there, which must complete it.
template <class T, class Start, class Cancel>
asio::awaitable<Result<T>> suspend(const Strand& strand, Start start, Cancel cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [](auto handler, Strand strand, Start start, Cancel cancel) {
        using Impl = WaiterImpl<T, std::decay_t<decltype(handler)>>;
        auto w = std::make_shared<Impl>(std::move(handler));
        w->arm(w, strand, std::move(cancel));
        // The awaiting coroutine is about to suspend: its thread may as well run the start.
        asio::defer(strand, [w, start = std::move(start)]() mutable { start(WaiterPtr<T>(w)); });
      },
      asio::use_awaitable, strand, std::move(start), std::move(cancel));
}

// Runs `fn` on the strand and returns its result.
template <class T, class Fn>
asio::awaitable<Result<T>> on_strand(const Strand& strand, Fn fn) {
  return suspend<T>(
      strand, [fn = std::move(fn)](WaiterPtr<T> w) mutable { w->complete(fn()); }, [](WaiterPtr<T>) {});
}

}  // namespace store_transport::detail
