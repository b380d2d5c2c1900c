#pragma once

// Frames of the node-control protocol: a 4-byte little-endian length and one versioned record,
// at most kCtlFrameLimit bytes each way. One request frame and one answer frame per stream.

#include <cstddef>

#include <asio/awaitable.hpp>

#include "store_core/bytes.h"
#include "store_proto/ctl.h"
#include "store_proto/frame.h"
#include "store_transport/stream.h"

namespace store_client::ctl {

inline constexpr std::string_view kCtlAlpn = "/store/ctl/1";

// Writes one frame; a record longer than `max` is refused before anything is written.
asio::awaitable<store_proto::FrameResult<void>> write_frame(store_transport::Stream& stream,
                                                            store_core::ByteSpan record, std::size_t max);
// Reads one frame; an announced length above `max` is refused before its body is read.
asio::awaitable<store_proto::FrameResult<store_core::Bytes>> read_frame(store_transport::Stream& stream,
                                                                        std::size_t max);

// One request and its answer on a fresh stream: request frame, send side finished, answer frame.
asio::awaitable<store_proto::FrameResult<store_core::Bytes>> exchange(store_transport::Stream& stream,
                                                                      store_core::ByteSpan request,
                                                                      std::size_t max);

}  // namespace store_client::ctl
