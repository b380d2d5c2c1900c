#pragma once

// The Stream of a QUIC bidirectional stream, over its connection's state. Any thread.

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <cstdint>
#include <memory>
#include <span>

#include "conn_impl.h"
#include "store_transport/stream.h"

namespace store_transport::detail {

// The Stream of a QUIC bidirectional stream; it keeps its connection open.
class QuicStream final : public Stream {
 public:
  QuicStream(ConnectionPtr conn, std::shared_ptr<ConnImpl> impl, std::shared_ptr<StreamState> state);
  ~QuicStream() override;

  asio::awaitable<Result<void>> write_all(ByteSpan data) override;
  asio::awaitable<Result<void>> write_held(std::shared_ptr<const void> owner, ByteSpan data) override;
  asio::awaitable<Result<void>> write_copy(std::shared_ptr<const void> owner, ByteSpan data) override;
  asio::awaitable<Result<void>> write_held_runs(std::shared_ptr<const void> owner,
                                                std::span<const ByteSpan> runs) override;
  asio::awaitable<Result<void>> drained(std::size_t below) override;
  asio::awaitable<Result<std::size_t>> reserve_send(std::size_t want, std::size_t least) override;
  asio::awaitable<Result<void>> finish() override;
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) override;
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  asio::awaitable<Result<void>> read_parts(std::span<const std::span<std::uint8_t>> parts) override;
  void reset(std::uint64_t code) override;

  std::int64_t id() const { return state_->id; }

 private:
  ConnectionPtr conn_;
  std::shared_ptr<ConnImpl> impl_;
  std::shared_ptr<StreamState> state_;
  Strand strand_;
};

}  // namespace store_transport::detail
