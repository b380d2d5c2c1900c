#pragma once

// A pair of connected in-memory streams with bounded buffering (so a writer waits for its
// reader, as it would for flow-control credit) and faults that a test can inject into what one
// end sends. Both ends live on one executor and are used from the thread that runs it.

// Standard headers first: see blob_transfer.h.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "store_transport/stream.h"

namespace store_transport {

// Faults applied to the bytes one end writes, counted from its first byte.
struct MemoryStreamFaults {
  // Bytes past this count are dropped and the side ends as if finished: a short answer.
  std::optional<std::uint64_t> cut_after;
  // The byte at this position is XOR-ed with `flip_mask`.
  std::optional<std::uint64_t> flip_at;
  std::uint8_t flip_mask = 0x01;
};

namespace memory_stream_detail {

// One direction: what one end writes and the other reads.
struct Pipe {
  explicit Pipe(const asio::any_io_executor& ex, std::size_t window) : readable(ex), writable(ex), window(window) {
    readable.expires_at(asio::steady_timer::time_point::max());
    writable.expires_at(asio::steady_timer::time_point::max());
  }

  std::size_t buffered() const { return buf.size() - rpos; }

  Bytes buf;
  std::size_t rpos = 0;
  bool finished = false;                // the writer ended its side
  std::optional<std::uint64_t> reset;   // the writer abandoned it: the reader sees Reset
  std::optional<std::uint64_t> stopped; // the reader abandoned it: the writer sees Reset
  asio::steady_timer readable;          // waits of the reader, woken by cancel()
  asio::steady_timer writable;          // waits of the writer
  std::size_t window;
  std::uint64_t written = 0;
  MemoryStreamFaults faults;
};

// Waits until woken; false when the awaiting operation itself was cancelled.
inline asio::awaitable<bool> wait_on(asio::steady_timer& t) {
  std::error_code ec;
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace memory_stream_detail

class MemoryStream final : public Stream {
  using Pipe = memory_stream_detail::Pipe;

 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}

  // Dropping an end abandons whatever it has not finished, as a dropped QUIC stream would.
  ~MemoryStream() override {
    if (!out_->finished && !out_->reset) out_->reset = 0;
    if (!in_->stopped) in_->stopped = 0;
    out_->readable.cancel();
    in_->writable.cancel();
  }

  asio::awaitable<Result<void>> write_all(ByteSpan data) override {
    Pipe& p = *out_;
    while (!data.empty()) {
      if (p.stopped) co_return std::unexpected(TransportError(TransportError::Kind::Reset, {}, *p.stopped));
      if (p.reset || p.finished) co_return std::unexpected(TransportError(TransportError::Kind::Closed, "поток закрыт"));
      if (p.buffered() >= p.window) {
        if (!co_await memory_stream_detail::wait_on(p.writable)) {
          co_return std::unexpected(TransportError(TransportError::Kind::Cancelled));
        }
        continue;
      }
      std::size_t n = std::min(data.size(), p.window - p.buffered());
      if (p.faults.cut_after) {
        const std::uint64_t room = *p.faults.cut_after - std::min(*p.faults.cut_after, p.written);
        if (room == 0) {
          // The rest vanishes and the side ends: the reader sees a clean, early end.
          p.finished = true;
          p.readable.cancel();
          co_return Result<void>{};
        }
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
      }
      const std::size_t at = p.buf.size();
      p.buf.insert(p.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      if (p.faults.flip_at && *p.faults.flip_at >= p.written && *p.faults.flip_at < p.written + n) {
        p.buf[at + static_cast<std::size_t>(*p.faults.flip_at - p.written)] ^= p.faults.flip_mask;
      }
      p.written += n;
      data = data.subspan(n);
      p.readable.cancel();
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> drained(std::size_t below) override {
    Pipe& p = *out_;
    while (p.buffered() > below) {
      if (p.stopped) co_return std::unexpected(TransportError(TransportError::Kind::Reset, {}, *p.stopped));
      if (!co_await memory_stream_detail::wait_on(p.writable)) {
        co_return std::unexpected(TransportError(TransportError::Kind::Cancelled));
      }
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> finish() override {
    Pipe& p = *out_;
    if (p.reset) co_return std::unexpected(TransportError(TransportError::Kind::Closed, "поток закрыт"));
    p.finished = true;
    p.readable.cancel();
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = co_await read_some(out.subspan(got));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return std::unexpected(TransportError(TransportError::Kind::EarlyEnd, {}, got));
      got += *n;
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    Pipe& p = *in_;
    for (;;) {
      if (p.reset) co_return std::unexpected(TransportError(TransportError::Kind::Reset, {}, *p.reset));
      if (p.stopped) co_return std::unexpected(TransportError(TransportError::Kind::Closed, "поток закрыт"));
      if (out.empty()) co_return std::size_t{0};
      if (p.buffered() > 0) {
        const std::size_t n = std::min(out.size(), p.buffered());
        std::memcpy(out.data(), p.buf.data() + p.rpos, n);
        p.rpos += n;
        if (p.rpos == p.buf.size()) {
          p.buf.clear();
          p.rpos = 0;
        } else if (p.rpos > p.window) {
          p.buf.erase(p.buf.begin(), p.buf.begin() + static_cast<std::ptrdiff_t>(p.rpos));
          p.rpos = 0;
        }
        p.writable.cancel();
        co_return n;
      }
      if (p.finished) co_return std::size_t{0};
      if (!co_await memory_stream_detail::wait_on(p.readable)) {
        co_return std::unexpected(TransportError(TransportError::Kind::Cancelled));
      }
    }
  }

  void reset(std::uint64_t code) override {
    if (!out_->finished && !out_->reset) out_->reset = code;
    if (!in_->stopped) in_->stopped = code;
    out_->readable.cancel();
    in_->writable.cancel();
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

struct MemoryStreamPair {
  StreamPtr a;
  StreamPtr b;
};

// Two connected ends. Each direction buffers at most `window` bytes; `a_faults` apply to what
// `a` writes, `b_faults` to what `b` writes.
inline MemoryStreamPair memory_stream_pair(const asio::any_io_executor& ex, std::size_t window = 256 * 1024,
                                           MemoryStreamFaults a_faults = {}, MemoryStreamFaults b_faults = {}) {
  auto ab = std::make_shared<memory_stream_detail::Pipe>(ex, window);
  auto ba = std::make_shared<memory_stream_detail::Pipe>(ex, window);
  ab->faults = a_faults;
  ba->faults = b_faults;
  return {std::make_unique<MemoryStream>(ba, ab), std::make_unique<MemoryStream>(ab, ba)};
}

}  // namespace store_transport
