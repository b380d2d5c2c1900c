#pragma once

// Pieces shared by the two stripe codes (codec.cc and clay.cc).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "store_core/codec.h"
#include "store_core/rs.h"

namespace store_core::codec::detail {

// The bytes to encode. When `owner` is set it holds them and is emptied as soon as the data
// shards are cut, so that a sealed segment does not live on beside its shards.
struct SegmentInput {
  ByteSpan bytes;
  Bytes* owner = nullptr;
};

CoreError coder_error(const rs::Error& e);

// The stripe buffer (length prefix, segment, zero fill), built once at k × shard_len and cut
// into the k data shards.
std::vector<Bytes> cut_data_shards(SegmentInput in, std::size_t k, std::size_t shard_len);

// Each shard's hash from `hasher`, or blake3::hash without one.
std::vector<Hash> hash_shards(const std::vector<Bytes>& shards, const ShardHasher& hasher);

std::expected<EncodedStripe, CoreError> encode_rs(SegmentInput in, std::uint8_t k, std::uint8_t m,
                                                  const ShardHasher& hasher = {});

// encode_rs of the segment sealed under segment_key, the sealing done into the shards.
std::expected<EncodedStripe, CoreError> seal_rs(const crypto::Key& segment_key, ByteSpan plaintext, std::uint8_t k,
                                                std::uint8_t m, const ShardHasher& hasher = {});

}  // namespace store_core::codec::detail

namespace store_core::clay::detail {

std::expected<EncodedStripe, CoreError> encode(codec::detail::SegmentInput in, std::uint8_t k, std::uint8_t m,
                                               std::uint8_t d, const codec::ShardHasher& hasher = {});

}  // namespace store_core::clay::detail
