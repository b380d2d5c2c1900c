#pragma once

// A bidirectional byte stream as the protocols above the transport see it. The QUIC endpoint
// implements it; tests may implement it in memory. Every await honours Asio cancellation
// (a cancelled read or write leaves the stream and its connection usable).

// A standard header first: Asio picks its allocator by macros that the standard library
// defines, and every translation unit must see the same choice.
#include <cstddef>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store_core/bytes.h"

namespace store_transport {

// Application code of a stream reset because its request did not end in time: by a protocol's
// serving side, and by the endpoint for a stream still waiting to be accepted.
inline constexpr std::uint64_t kResetSlowRequest = 6;
// Application code of a stream whose bytes the endpoint refused: the budget for streams not yet
// accepted was used up.
inline constexpr std::uint64_t kResetBusy = 7;

using store_core::ByteSpan;
using store_core::Bytes;

class TransportError {
 public:
  enum class Kind : std::uint8_t {
    Timeout,       // a time limit of ours ran out
    Cancelled,     // the awaiting operation was cancelled
    Closed,        // the connection or endpoint is closed (carries the reason text)
    Reset,         // the peer reset the stream (carries the code)
    EarlyEnd,      // the stream ended before the requested bytes (carries how many arrived)
    Refused,       // handshake refused: wrong key, ALPN not offered, no key
    Unreachable,   // no route, bad address, socket error
    Protocol,      // the peer broke the protocol
    Internal,
  };

  TransportError(Kind kind, std::string text = {}, std::uint64_t value = 0)
      : kind_(kind), text_(std::move(text)), value_(value) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // EarlyEnd: bytes that arrived; Reset: the application error code.
  std::uint64_t value() const { return value_; }
  std::string display() const;
  std::string debug() const;
  void causes(std::vector<std::string>&) const {}

 private:
  Kind kind_;
  std::string text_;
  std::uint64_t value_;
};

template <class T>
using Result = std::expected<T, TransportError>;

class Stream {
 public:
  virtual ~Stream() = default;

  // Writes every byte (waits for flow-control credit as needed).
  virtual asio::awaitable<Result<void>> write_all(ByteSpan data) = 0;
  // The same for bytes that `owner` keeps alive and unchanged: the stream may hold on to them
  // rather than to a copy until the peer has them.
  virtual asio::awaitable<Result<void>> write_held(std::shared_ptr<const void> owner, ByteSpan data) {
    (void)owner;
    return write_all(data);
  }
  // write_all for bytes that `owner` keeps alive only to be written: the stream copies them and
  // lets `owner` go as soon as it has its copy, which may be before the write returns.
  virtual asio::awaitable<Result<void>> write_copy(std::shared_ptr<const void> owner, ByteSpan data);
  // write_held over the concatenation of `runs`, in one request where the transport can take
  // them so: a held blob's answer is parents and leaves from two buffers, a run each. The runs
  // stay alive and unmoved until it returns.
  virtual asio::awaitable<Result<void>> write_held_runs(std::shared_ptr<const void> owner,
                                                        std::span<const ByteSpan> runs);
  // Waits until at most `below` written bytes are still held for the peer (not yet taken by it):
  // a writer with more to send can tell a peer that reads from one that does not.
  virtual asio::awaitable<Result<void>> drained(std::size_t below) = 0;
  // Takes send budget ahead for bytes the caller is about to bring into memory only to write them
  // (read from a store), so that they count before they exist: at most `want` bytes, waiting
  // until at least `least` of them fit. The stream's next writes use it before taking budget of
  // their own; what they leave goes back when the stream finishes or ends. A stream without a
  // send budget gives `want` at once.
  virtual asio::awaitable<Result<std::size_t>> reserve_send(std::size_t want, std::size_t least);
  // Ends our sending side; the peer reads end of stream after the data.
  virtual asio::awaitable<Result<void>> finish() = 0;
  // Fills `out` completely, or fails with EarlyEnd carrying the count that arrived.
  virtual asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) = 0;
  // Reads what is available (at least one byte); 0 means the peer finished its side.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Fills each of `parts` in turn, as read_exact over their concatenation (EarlyEnd carries the
  // count over all of them). The parts stay alive and unmoved until it returns. A transport that
  // can copy what arrives straight into the parts does so in one request.
  virtual asio::awaitable<Result<void>> read_parts(std::span<const std::span<std::uint8_t>> parts);
  // Abandons the stream in both directions with an application error code.
  virtual void reset(std::uint64_t code) = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace store_transport
