#pragma once

// The segment codec: a sealed segment spread over k data shards and m parity shards (plain
// Reed-Solomon or the Clay code of clay.h), the Stripe descriptor that records how, its compact
// form and key, and the mapping of plaintext byte ranges onto pieces of the data shards.
//
// Stripe buffer, shared by both codes: the segment length as u32 little-endian, the segment
// bytes, zero fill up to k × shard_len. Data shard i is the i-th shard_len piece of it; parity
// shards follow the data shards. Every function here is pure and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/debug.h"
#include "store_core/error.h"
#include "store_core/format.h"
#include "store_core/hash.h"

namespace store_core {

enum class StripeCode : std::uint8_t { Rs, Clay };

std::string_view stripe_code_name(StripeCode code);

// How one segment was encoded.
struct Stripe {
  Hash hash;                       // BLAKE3 of the sealed segment (not of the stripe buffer)
  std::uint8_t k = 0;              // data shards
  std::uint8_t m = 0;              // parity shards
  std::uint32_t shard_len = 0;     // bytes in every shard
  std::vector<Hash> shard_hashes;  // k+m, in shard index order
  StripeCode code = StripeCode::Rs;

  void encode(Writer& w) const;
  static Decoded<Stripe> decode(Reader& r);
  // Appends the compact form.
  void serialize(Bytes& out) const;
  // BLAKE3 of the byte 5 and the compact form: the name of the shards on storage nodes.
  Hash stripe_key() const;
  void debug(DebugOut& out) const;

  friend bool operator==(const Stripe&, const Stripe&) = default;
};

// A stripe with its k+m shards in index order, each shard_len bytes.
struct EncodedStripe {
  Stripe stripe;
  std::vector<Bytes> shards;
};

// What encoding one plaintext segment yields.
struct EncodedSegment {
  Stripe stripe;
  std::vector<Bytes> shards;
  crypto::Key segment_key{};  // the segment was encrypted under it; the manifest keeps it
  std::uint64_t plain_len = 0;

  friend bool operator==(const EncodedSegment&, const EncodedSegment&) = default;
};

// What a reader hands in for one shard index: nothing, or the bytes received, not yet verified.
// The bytes stay the caller's; decoding does not copy them before it needs to.
using ShardSlot = std::optional<ByteSpan>;

// A shard given to a decoder: its index in the stripe and its bytes.
struct ShardView {
  std::size_t index = 0;
  ByteSpan bytes;
};

// A run of bytes inside one data shard.
struct ShardPiece {
  std::size_t shard = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  void debug(DebugOut& out) const {
    out.record("ShardPiece").field("shard", shard).field("offset", offset).field("length", length);
  }
  friend bool operator==(const ShardPiece&, const ShardPiece&) = default;
};

namespace codec {

inline constexpr std::size_t kLengthPrefix = 4;
inline constexpr std::uint64_t kMaxShardLen = 64ull << 20;
// Segments are framed by a u32 length.
inline constexpr std::uint64_t kMaxSegmentLen = (1ull << 32) - 1;
inline constexpr std::uint8_t kStripeKeyPrefix = 0x05;

// The shard-length rules every stripe obeys, checked in this order: even and non-zero, at most
// 64 MiB, room for the length prefix in k shards.
std::expected<void, CoreError> check_shard_len(std::uint64_t k, std::uint64_t shard_len);

// Shard length of the plain Reed-Solomon code: ceil((L + 4) / k) rounded up to 64 bytes.
std::uint64_t rs_shard_len(std::uint64_t segment_len, std::uint64_t k);

// ---- plain Reed-Solomon stripes ----

std::expected<EncodedStripe, CoreError> encode_rs(ByteSpan segment, std::uint8_t k, std::uint8_t m);

// The k data shards in index order, from verified shards (length shard_len, matching hash, each
// index once, ascending). The coder is not called when every data shard is among them.
std::expected<std::vector<Bytes>, CoreError> decode_rs(const Stripe& stripe, std::span<const ShardView> shards);

// ---- segments ----

// The segment key of a plaintext under the epoch's segment subkey. A resumed upload recomputes
// it to check that a journaled segment still matches the file.
crypto::Key segment_key(const crypto::Key& subkey, ByteSpan plaintext);

// The hash of shard `index` of a stripe being encoded; it must be the shard's plain BLAKE3 hash.
// A caller that needs more of each shard's hashing than the hash (a blob tree) supplies one, so
// that every shard is read once. Called on the encoding thread, once per shard, in index order.
using ShardHasher = std::function<Hash(std::size_t index, ByteSpan shard)>;

// Keyed hash of the plaintext (the segment key), segment encryption, then the Clay code or plain
// Reed-Solomon. Deterministic: no random value enters. Without `hasher` shards get blake3::hash.
std::expected<EncodedSegment, CoreError> encode_segment(ByteSpan plaintext, std::uint8_t k, std::uint8_t m,
                                                        bool clay, const crypto::Key& key,
                                                        const ShardHasher& hasher = {});

// The sealed segment from one slot per shard index. Slots that are empty, of the wrong length
// or of the wrong hash only lower the count of usable shards.
std::expected<Bytes, CoreError> decode_stripe(const Stripe& stripe, std::span<const ShardSlot> slots);

// The slots that hold exactly shard_len bytes with the expected hash, as views of the slots'
// bytes, in ascending index order.
std::vector<ShardView> collect_shards(const Stripe& stripe, std::span<const ShardSlot> slots);

// The segment bytes of a joined stripe buffer, checked against the stripe's hash.
std::expected<Bytes, CoreError> unwrap_segment(const Stripe& stripe, ByteSpan buffer);

// The pieces of the data shards that hold the sealed 64 KiB chunks covering plaintext bytes
// [start, end) of a segment of `plain_len` bytes (start < end <= plain_len).
std::expected<std::vector<ShardPiece>, CoreError> shard_ranges(const Stripe& stripe, std::uint64_t plain_len,
                                                               std::uint64_t start, std::uint64_t end);

// The fetched pieces, one byte string per piece, joined into the run of sealed chunks.
std::expected<Bytes, CoreError> join_pieces(std::span<const ShardPiece> pieces, std::span<const Bytes> fetched);

}  // namespace codec

}  // namespace store_core
