/*
 * Forwards a stream's reads, writes, finish and reset to a ConnImpl, which works on the matching
 * StreamState. An awaited operation goes through a start_ helper that gives detail::suspend the
 * connection's strand, one step that starts the operation with a waiter and one for cancellation.
 * Reset and destruction have no result to wait for, so they are posted to the same strand. The
 * closures hold shared pointers to the connection and stream state instead of the QuicStream, so
 * an operation already started does not need the handle.
 */
#include "quic_stream.h"

#include <asio/post.hpp>

namespace store_transport {

using detail::ConnImpl;
using detail::StreamState;
using detail::WaiterPtr;

// The awaitables are made by plain functions: g++ 12 mishandles lambdas built inside coroutine
// bodies.
namespace {

asio::awaitable<Result<void>> start_write(std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> s,
                                          ByteSpan data, std::shared_ptr<const void> owner = nullptr,
                                          bool copy = false) {
  const auto strand = impl->strand();
  return detail::suspend<void>(
      strand, [impl, s, data, owner = std::move(owner), copy](WaiterPtr<void> w) mutable {
        // The closure is mutable so that the owner can be moved out of it into the write; a second
        // run would pass a null owner.
        impl->write(s, data, std::move(owner), w, copy);
      },
      [impl, s](WaiterPtr<void> w) { impl->cancel_write(s, w); });
}

asio::awaitable<Result<void>> start_write_runs(std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> s,
                                               std::span<const ByteSpan> runs, std::shared_ptr<const void> owner) {
  const auto strand = impl->strand();
  // Only the outer span is captured, so the array of runs, not just the bytes they point to, must
  // outlive the caller's expression. Cancellation shares cancel_write with the single-buffer
  // write.
  return detail::suspend<void>(
      strand, [impl, s, runs, owner](WaiterPtr<void> w) { impl->write_runs(s, runs, owner, w); },
      [impl, s](WaiterPtr<void> w) { impl->cancel_write(s, w); });
}

asio::awaitable<Result<void>> start_drained(std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> s,
                                            std::size_t below) {
  const auto strand = impl->strand();
  return detail::suspend<void>(
      strand, [impl, s, below](WaiterPtr<void> w) { impl->drained(s, below, w); },
      [impl, s](WaiterPtr<void> w) { impl->cancel_drained(s, w); });
}

asio::awaitable<Result<std::size_t>> start_reserve(std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> s,
                                                   std::size_t want, std::size_t least) {
  const auto strand = impl->strand();
  return detail::suspend<std::size_t>(
      strand, [impl, s, want, least](WaiterPtr<std::size_t> w) { impl->reserve_send(s, want, least, w); },
      [impl, s](WaiterPtr<std::size_t> w) { impl->cancel_reserve(s, w); });
}

asio::awaitable<Result<void>> start_finish(std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> s) {
  const auto strand = impl->strand();
  // Cancelling ends only the wait, with Cancelled: unlike the other helpers, nothing here asks the
  // connection to withdraw the finish.
  return detail::suspend<void>(
      strand, [impl, s](WaiterPtr<void> w) { impl->finish_stream(s, w); },
      [](WaiterPtr<void> w) { w->complete(std::unexpected(TransportError(TransportError::Kind::Cancelled))); });
}

asio::awaitable<Result<std::size_t>> start_read(std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> s,
                                                std::span<std::uint8_t> out, bool exact) {
  const auto strand = impl->strand();
  return detail::suspend<std::size_t>(
      strand, [impl, s, out, exact](WaiterPtr<std::size_t> w) { impl->read(s, out, exact, w); },
      [impl, s](WaiterPtr<std::size_t> w) { impl->cancel_read(s, w); });
}

asio::awaitable<Result<std::size_t>> start_read_parts(std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> s,
                                                      std::span<const std::span<std::uint8_t>> parts) {
  const auto strand = impl->strand();
  return detail::suspend<std::size_t>(
      strand, [impl, s, parts](WaiterPtr<std::size_t> w) { impl->read_parts(s, parts, w); },
      [impl, s](WaiterPtr<std::size_t> w) { impl->cancel_read(s, w); });
}

}  // namespace

namespace detail {

// The strand comes from impl_, because the parameter impl has been moved from by then; this needs
// impl_ declared before strand_.
QuicStream::QuicStream(ConnectionPtr conn, std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), impl_(std::move(impl)), state_(std::move(state)), strand_(impl_->strand()) {}

QuicStream::~QuicStream() {
  // Captures copies of the pointers, not this, since the posted handler runs after the object is
  // gone.
  asio::post(strand_, [impl = impl_, s = state_] { impl->detach_stream(s); });
}

// Passes no owner and leaves copy false, so nothing in this layer keeps the bytes alive while the
// write is pending.
asio::awaitable<Result<void>> QuicStream::write_all(ByteSpan data) { return start_write(impl_, state_, data); }

asio::awaitable<Result<void>> QuicStream::write_held(std::shared_ptr<const void> owner, ByteSpan data) {
  return start_write(impl_, state_, data, std::move(owner));
}

asio::awaitable<Result<void>> QuicStream::write_copy(std::shared_ptr<const void> owner, ByteSpan data) {
  return start_write(impl_, state_, data, std::move(owner), true);
}

asio::awaitable<Result<void>> QuicStream::write_held_runs(std::shared_ptr<const void> owner,
                                                         std::span<const ByteSpan> runs) {
  return start_write_runs(impl_, state_, runs, std::move(owner));
}

asio::awaitable<Result<void>> QuicStream::drained(std::size_t below) { return start_drained(impl_, state_, below); }

asio::awaitable<Result<std::size_t>> QuicStream::reserve_send(std::size_t want, std::size_t least) {
  return start_reserve(impl_, state_, want, least);
}

asio::awaitable<Result<void>> QuicStream::finish() { return start_finish(impl_, state_); }

asio::awaitable<Result<void>> QuicStream::read_exact(std::span<std::uint8_t> out) {
  // As a coroutine, this reads impl_ and state_ only once awaited, so the stream must still exist
  // then; read_some copies both at the call. The byte count is dropped on success, as exact was
  // requested.
  auto r = co_await start_read(impl_, state_, out, true);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> out) {
  return start_read(impl_, state_, out, false);
}

asio::awaitable<Result<void>> QuicStream::read_parts(std::span<const std::span<std::uint8_t>> parts) {
  auto r = co_await start_read_parts(impl_, state_, parts);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

void QuicStream::reset(std::uint64_t code) {
  // The strand runs handlers in posting order, so a reset followed by destruction reaches the
  // connection before the detach.
  asio::post(strand_, [impl = impl_, s = state_, code] { impl->reset_stream(s, code); });
}

}  // namespace detail
}  // namespace store_transport
