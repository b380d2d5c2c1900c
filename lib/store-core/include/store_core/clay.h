#pragma once

// The coupled-layer (Clay) code at repair degree d = k+m-1. It keeps the stripe buffer and data
// shards of plain Reed-Solomon; every shard is cut into alpha layers, and in each layer the
// uncoupled sub-chunks of all n internal nodes form one codeword of the GF(2^16) coder (O
// sources, m recovery). Paired sub-chunks are coupled by a fixed 2×2 transform over GF(2^8)
// (polynomial 0x11D, coefficient 2). Other devices decode what we write: every step is fixed
// to the bit.
//
// Internal node j = (x = j mod q, y = j div q). Internal 0..k-1 are the data shards, then come
// the virtual nodes (always zero when coupled, never stored), then the last group: the parity
// shards. Layer z is read as t base-q digits, most significant first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "store_core/codec.h"
#include "store_core/debug.h"
#include "store_core/error.h"

namespace store_core {

struct ClayGeometry {
  std::uint64_t k = 0;
  std::uint64_t m = 0;
  std::uint64_t d = 0;
  std::uint64_t q = 0;              // nodes per group
  std::uint64_t t = 0;              // groups
  std::uint64_t virtual_count = 0;
  std::uint64_t alpha = 0;          // layers per shard, q^t
  std::uint64_t sub_len = 0;        // bytes per layer of one shard

  std::uint64_t nodes() const { return q * t; }
  // Source shards of the inner code in every layer.
  std::uint64_t sources() const { return nodes() - m; }
  std::uint64_t shard_len() const { return alpha * sub_len; }
  // Internal node of stored shard index s.
  std::uint64_t internal(std::uint64_t s) const { return s < k ? s : s + virtual_count; }

  void debug(DebugOut& out) const {
    out.record("ClayGeometry")
        .field("k", k)
        .field("m", m)
        .field("d", d)
        .field("q", q)
        .field("t", t)
        .field("virtual_count", virtual_count)
        .field("alpha", alpha)
        .field("sub_len", sub_len);
  }
  friend bool operator==(const ClayGeometry&, const ClayGeometry&) = default;
};

namespace clay {

inline constexpr std::uint64_t kMaxAlpha = 4096;

// The other half of a coupled pair in GF(2^8): 0xA7 = 1/(1 ⊕ 2·2), 0x53 = 2·0xA7.
inline constexpr std::uint8_t kCoupling = 2;
inline constexpr std::uint8_t kUncoupleSelf = 0xA7;
inline constexpr std::uint8_t kUncoupleMate = 0x53;

// Digit y (0 = most significant) of layer z.
std::uint64_t digit(const ClayGeometry& g, std::uint64_t layer, std::uint64_t y);

struct Partner {
  std::uint64_t node = 0;
  std::uint64_t layer = 0;
  friend bool operator==(const Partner&, const Partner&) = default;
};
// The node and layer paired with (node, layer); nullopt when the node is unpaired there.
std::optional<Partner> partner(const ClayGeometry& g, std::uint64_t node, std::uint64_t layer);

std::expected<EncodedStripe, CoreError> encode(ByteSpan segment, std::uint8_t k, std::uint8_t m, std::uint8_t d);

// The geometry of a stored stripe, checked: parameters, shard-hash count, shard-length rules,
// whole even sub-chunks.
std::expected<ClayGeometry, CoreError> geometry(const Stripe& stripe);

// The n internal node buffers (0..k-1 are the data shards) from verified shards in ascending
// index order. Only the k lowest are used; no transform runs when they are the data shards.
std::expected<std::vector<Bytes>, CoreError> decode(const ClayGeometry& g, std::span<const ShardView> shards);

// Fills in the coupled values of the erased internal nodes in place. `nodes` holds n buffers of
// shard_len bytes (missing ones zero), `erased` one flag per node. Used by encode and decode.
std::expected<void, CoreError> transform(const ClayGeometry& g, std::span<Bytes> nodes,
                                         const std::vector<bool>& erased);

}  // namespace clay

namespace codec {

// The Clay counterparts of encode_rs / decode_rs: d = k+m-1, the k data shards in index order.
std::expected<EncodedStripe, CoreError> encode_clay(ByteSpan segment, std::uint8_t k, std::uint8_t m);
std::expected<std::vector<Bytes>, CoreError> decode_clay(const Stripe& stripe, std::span<const ShardView> shards);

}  // namespace codec

}  // namespace store_core
