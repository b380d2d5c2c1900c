#pragma once

// The io_context's threads after the first. A download keeps two threads busy opening packets
// and handing pieces on; an upload's packets keep one, and a second thread beside it mostly
// wakes, takes a handler the first would have run a moment later, and sleeps again: the two
// contend for the io_context's queue, its timers and the heap, and each wake-up is dear on a
// virtual machine. So those threads run the io_context only while some work asks for them.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <memory>

namespace store_client {

namespace detail {
struct ThreadDemand;
}

// While one lives, the threads of its io_context waiting in run_when_wanted run it too.
class MoreThreads {
 public:
  MoreThreads() = default;
  explicit MoreThreads(const asio::any_io_executor& ex);
  MoreThreads(MoreThreads&& other) noexcept = default;
  MoreThreads& operator=(MoreThreads&& other) noexcept;
  MoreThreads(const MoreThreads&) = delete;
  MoreThreads& operator=(const MoreThreads&) = delete;
  ~MoreThreads();

 private:
  void reset();
  std::shared_ptr<detail::ThreadDemand> demand_;
};

// A thread's whole life beside the one running `io`: runs `io` while some MoreThreads of it
// lives; returns once `io` has stopped or release_extra_threads has been called for it.
void run_when_wanted(asio::io_context& io);

// Threads of run_when_wanted inside `io`'s run() now.
std::size_t extra_threads_running(asio::io_context& io);

// Every thread in run_when_wanted of `io` returns, now or once its current turn ends; later
// ones return at once. For the owner's shutdown, before it joins them.
void release_extra_threads(asio::io_context& io);

}  // namespace store_client
