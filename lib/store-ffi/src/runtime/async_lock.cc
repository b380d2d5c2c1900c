/*
 * A mutex for coroutines that suspends waiters instead of blocking threads, and a set of such
 * mutexes by key. A contended lock() queues a waiter, and unlock() passes ownership to the oldest
 * one through its channel. The internal mu_ guards only the bookkeeping and isn't held across a
 * suspension.
 */
#include "runtime/async_lock.h"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace store_ffi {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  {
    std::lock_guard l(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(w);
  }
  // Leaves the queue however the wait ends, a frame destroyed at shutdown included; a grant
  // that came too late is passed on.
  struct Leave {
    AsyncMutex* m;
    std::shared_ptr<Waiter> w;
    bool done = false;
    bool take() {
      std::lock_guard l(m->mu_);
      done = true;
      if (w->granted) return true;
      std::erase(m->waiters_, w);
      return false;
    }
    ~Leave() {
      // take() has released mu_ by now, so unlock() can lock it again.
      if (!done && take()) m->unlock();
    }
  } leave{this, w};
  std::error_code ec;
  (void)co_await w->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // The granted flag decides, not ec: a grant that raced with a cancellation still yields the
  // guard.
  if (leave.take()) co_return Guard(this);
  throw asio::system_error(asio::error::operation_aborted);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard l(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard l(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::lock_guard l(mu_);
  if (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // locked_ stays true during the handover, so a newcomer can't overtake the queue.
    w->granted = true;
    w->ch.try_send(std::error_code{}, true);
    return;
  }
  locked_ = false;
}

// ---- KeyedLocks ----

asio::awaitable<KeyedLocks::Hold> KeyedLocks::lock(std::string key) {
  Hold hold;
  {
    std::lock_guard l(mu_);
    // The map holds weak pointers; entries nobody holds or awaits are swept here.
    std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
    auto& weak = locks_[key];
    hold.mutex = weak.lock();
    if (!hold.mutex) {
      hold.mutex = std::make_shared<AsyncMutex>();
      weak = hold.mutex;
    }
  }
  hold.guard = co_await hold.mutex->lock();
  co_return hold;
}

}  // namespace store_ffi
