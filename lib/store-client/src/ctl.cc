/*
 * Exchanges length-prefixed records over a transport stream. A frame is a four-byte length, lowest
 * byte first, followed by the body, and both directions check the length against the caller's
 * maximum. exchange sends one request, ends the sending side and then reads one reply.
 */
#include "store_client/ctl.h"

#include <array>

namespace store_client::ctl {

using store_proto::FrameError;
using store_proto::FrameResult;

asio::awaitable<FrameResult<void>> write_frame(store_transport::Stream& stream, store_core::ByteSpan record,
                                               std::size_t max) {
  // Checked before the length is narrowed to 32 bits and before the frame is allocated.
  if (auto ok = store_proto::check_frame_len(record.size(), max); !ok) co_return std::unexpected(ok.error());
  // One write for header and body keeps small requests in one packet.
  store_core::Bytes frame(4 + record.size());
  const auto len = static_cast<std::uint32_t>(record.size());
  // A record of 258 bytes gets the header 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
  std::copy(record.begin(), record.end(), frame.begin() + 4);
  auto w = co_await stream.write_all(frame);
  if (!w) co_return std::unexpected(FrameError::stream(w.error().display()));
  co_return FrameResult<void>{};
}

asio::awaitable<FrameResult<store_core::Bytes>> read_frame(store_transport::Stream& stream, std::size_t max) {
  std::array<std::uint8_t, 4> header{};
  auto h = co_await stream.read_exact(header);
  if (!h) co_return std::unexpected(FrameError::stream(h.error().display()));
  // Each byte is widened before the shift; as a plain int, a top byte of 128 or more shifted by 24
  // would not fit.
  const std::size_t len = static_cast<std::size_t>(header[0]) | (static_cast<std::size_t>(header[1]) << 8) |
                          (static_cast<std::size_t>(header[2]) << 16) | (static_cast<std::size_t>(header[3]) << 24);
  // The length was chosen by the other side, so it is checked before that much memory is
  // allocated.
  if (auto ok = store_proto::check_frame_len(len, max); !ok) co_return std::unexpected(ok.error());
  store_core::Bytes body(len);
  // A zero length skips the second read and returns an empty body.
  if (len > 0) {
    auto b = co_await stream.read_exact(body);
    if (!b) co_return std::unexpected(FrameError::stream(b.error().display()));
  }
  co_return body;
}

asio::awaitable<FrameResult<store_core::Bytes>> exchange(store_transport::Stream& stream, store_core::ByteSpan request,
                                                         std::size_t max) {
  if (auto w = co_await write_frame(stream, request, max); !w) co_return std::unexpected(w.error());
  // Finishing marks the end of the request for the peer before the reply is awaited, so a stream
  // carries one request only.
  auto f = co_await stream.finish();
  if (!f) co_return std::unexpected(FrameError::stream(f.error().display()));
  co_return co_await read_frame(stream, max);
}

}  // namespace store_client::ctl
