#pragma once

// An operation raced against a timer. The race always runs on a strand: the two sides may
// complete on two threads of a pool, and the winner's cancellation of the loser would otherwise
// reach a cancellation slot that the loser is clearing on another thread at the same moment.

#include <cstddef>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <typeinfo>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace store_transport {

namespace detail {

// By type: this Asio's any_executor::target() casts without checking it.
inline bool is_strand(const asio::any_io_executor& ex) {
  const auto& type = ex.target_type();
  return type == typeid(asio::strand<asio::any_io_executor>) ||
         type == typeid(asio::strand<asio::io_context::executor_type>);
}

template <class T>
asio::awaitable<std::optional<T>> race(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  std::error_code ec;
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto v = co_await (std::move(op) || std::move(wait));
  if (v.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(v));
}

}  // namespace detail

// Runs `op` on a strand: where it is, or on a new one of the current executor. A caller that
// races several operations in turn moves there once instead of at every race.
template <class T>
asio::awaitable<T> on_a_strand(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  if (detail::is_strand(ex)) co_return co_await std::move(op);
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

// The result of `op`, or nullopt when `deadline` came first; `op` has been cancelled and has
// ended by then.
template <class T>
asio::awaitable<std::optional<T>> until(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  auto raced = detail::race(std::move(op), deadline);
  return on_a_strand(std::move(raced));
}

// The same with a limit from now; a negative limit has already passed.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto left = std::max(limit, std::chrono::nanoseconds::zero());
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto deadline =
      left >= room ? std::chrono::steady_clock::time_point::max()
                   : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  return until(std::move(op), deadline);
}

}  // namespace store_transport
