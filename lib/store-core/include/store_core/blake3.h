#pragma once

// BLAKE3 over byte spans: plain, keyed and key-derivation hashing, extendable output, and the
// tree pieces (chunk, chunk-group and parent chaining values) that verified streaming needs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "store_core/bytes.h"
#include "store_core/hash.h"

namespace store_core::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

using Key = std::array<std::uint8_t, kKeyLen>;
using ChainingValue = std::array<std::uint8_t, kOutLen>;

Hash hash(ByteSpan data);
Hash keyed_hash(const Key& key, ByteSpan data);
// derive_key(context, material): 32 bytes.
Key derive_key(std::string_view context, ByteSpan material);

class Hasher {
 public:
  Hasher();
  static Hasher keyed(const Key& key);
  static Hasher derive_key(std::string_view context);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&);
  Hasher& operator=(const Hasher&);

  Hasher& update(ByteSpan data);
  Hash finalize() const;
  // Fills `out` with the extendable output starting at byte `seek`.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

 private:
  // The C library's hasher kept in place (its size is checked where it is known): a hash, a
  // copy of a hasher, or a one-shot hash per piece or per placement score allocates nothing.
  static constexpr std::size_t kStateLen = 1912;
  struct State;
  State& state();
  const State& state() const;
  alignas(8) std::array<std::uint8_t, kStateLen> state_;
};

// Extendable output read in order, from any of the three modes.
class OutputReader {
 public:
  explicit OutputReader(Hasher h) : hasher_(std::move(h)) {}
  void fill(std::span<std::uint8_t> out) {
    hasher_.finalize_xof(out, pos_);
    pos_ += out.size();
  }
  std::uint64_t position() const { return pos_; }

 private:
  Hasher hasher_;
  std::uint64_t pos_ = 0;
};

// ---- Tree functions for verified streaming (plain-hash mode) ----
//
// A tree over chunks of 1024 bytes: a subtree covering a power-of-two number of whole chunks
// starting at chunk `counter` (aligned to its size) has a chaining value; two adjacent
// subtrees combine through parent_cv. The root is finalised from the last node: either the lone
// chunk (root_from_chunk) or the top parent (root_from_parent).

// Chaining value of `input` (at most 1024 bytes, at least one byte unless it is the only chunk)
// as the non-root chunk number `counter`. Longer input is a fault of the caller: fatal.
ChainingValue chunk_cv(ByteSpan input, std::uint64_t counter);
// Chaining value of a subtree whose input is `input` (whole chunks, any count ≥ 1, the last
// possibly partial) starting at chunk `counter`: chunks combined the way the full hash combines
// them. Not a root.
ChainingValue subtree_cv(ByteSpan input, std::uint64_t counter);
// Chaining values of the consecutive subtrees of `subtree_chunks` chunks (a power of two) that
// cover `input` from chunk `counter` (a multiple of it), the last one possibly shorter; `out`
// holds one per subtree (one for an empty input). The same values as subtree_cv on each, with
// the chunks and the parents of every level hashed many at a time.
void subtree_cvs(ByteSpan input, std::uint64_t counter, std::uint64_t subtree_chunks,
                 std::span<ChainingValue> out);
ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right);
// Root hash of a one-chunk input (counter 0), at most 1024 bytes (longer: fatal).
Hash root_from_chunk(ByteSpan input);
// Root hash of a tree whose top node is the parent of `left` and `right`.
Hash root_from_parent(const ChainingValue& left, const ChainingValue& right);

// Number of chunks in the left subtree of a tree of `chunks` chunks (> 1, else fatal): the
// largest power of two strictly below it.
std::uint64_t left_subtree_chunks(std::uint64_t chunks);

}  // namespace store_core::blake3
