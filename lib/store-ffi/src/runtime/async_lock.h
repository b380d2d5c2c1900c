#pragma once

// The session's async locks, which a waiting task holds without holding a thread:
// - AsyncMutex: one holder, waiters served in order;
// - KeyedLocks: one AsyncMutex per key (a file's path), alive while it is held or awaited.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace store_ffi {

// An async mutex with one holder: a waiter suspends its task, and a waiter whose await is
// cancelled leaves the queue. Waiters are served in order. The guard may be moved to and
// released on any thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock();
  // The guard when free now; an empty one otherwise.
  Guard try_lock();
  // Callers queued behind the holder; tests read it.
  std::size_t waiting();

 private:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
    Channel ch;
    bool granted = false;
  };
  void unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// One async lock per key in this process, for work on one file that must not interleave with
// another's (a part file, an upload journal). A key's lock lives while a hold of it does.
class KeyedLocks {
 public:
  struct Hold {
    std::shared_ptr<AsyncMutex> mutex;  // outlives the guard
    AsyncMutex::Guard guard;
  };
  // The key's lock once every earlier holder has let go; the wait may be cancelled.
  asio::awaitable<Hold> lock(std::string key);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<AsyncMutex>> locks_;
};

}  // namespace store_ffi
