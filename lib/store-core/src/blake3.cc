/*
 * Wraps the BLAKE3 C library in an incremental hasher and exposes the steps of its hash tree, so
 * that parts of an input can be hashed apart and joined into the hash of the whole. The hasher is
 * fed through update and read by the finalize calls, which leave its state unchanged, so more data
 * can follow. For tree work, chaining values are taken at each part's chunk counter and merged by
 * parent_cv. Only the topmost merge, or a lone chunk, goes through a root function.
 */
#include "store_core/blake3.h"

#include <blake3.h>

#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "store_core/fatal.h"

extern "C" {
void store_blake3_init(void);
void store_blake3_chunk_cv(const std::uint8_t* input, std::size_t len, std::uint64_t counter, int root,
                           std::uint8_t out[32]);
void store_blake3_parent_cv(const std::uint8_t left[32], const std::uint8_t right[32], int root,
                            std::uint8_t out[32]);
int store_blake3_subtree_cv(const std::uint8_t* input, std::size_t len, std::uint64_t counter,
                            std::uint8_t out[32]);
int store_blake3_subtree_cvs(const std::uint8_t* input, std::size_t len, std::uint64_t counter,
                             std::size_t group_chunks, std::uint8_t* out);
}

namespace store_core::blake3 {

namespace {
// The CPU-feature detection writes a plain global on first use; run it once before any thread
// can race on it.
struct InitSimd {
  InitSimd() { store_blake3_init(); }
} const init_simd;
}  // namespace

struct Hasher::State {
  blake3_hasher h;
};
Hasher::State& Hasher::state() { return *std::launder(reinterpret_cast<State*>(state_.data())); }
const Hasher::State& Hasher::state() const { return *std::launder(reinterpret_cast<const State*>(state_.data())); }

Hasher::Hasher() {
  // The C state is built inside the raw bytes of state_, so its size and alignment must fit them;
  // being trivially copyable lets the copy operations below copy bare bytes.
  static_assert(sizeof(State) == kStateLen && alignof(State) <= 8 && std::is_trivially_copyable_v<State>);
  new (state_.data()) State;
  blake3_hasher_init(&state().h);
}

Hasher Hasher::keyed(const Key& key) {
  Hasher out;
  blake3_hasher_init_keyed(&out.state().h, key.data());
  return out;
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher out;
  blake3_hasher_init_derive_key_raw(&out.state().h, context.data(), context.size());
  return out;
}

// After keyed or derive_key the state holds key material.
Hasher::~Hasher() { secure_zero(state_.data(), state_.size()); }
// A move is a plain copy: the source keeps its state, key included, until its own destructor runs.
Hasher::Hasher(Hasher&& o) noexcept : state_(o.state_) {}
Hasher& Hasher::operator=(Hasher&& o) noexcept {
  state_ = o.state_;
  return *this;
}
Hasher::Hasher(const Hasher& o) : state_(o.state_) {}
Hasher& Hasher::operator=(const Hasher& o) {
  state_ = o.state_;
  return *this;
}

Hasher& Hasher::update(ByteSpan data) {
  blake3_hasher_update(&state().h, data.data(), data.size());
  return *this;
}

Hash Hasher::finalize() const {
  Hash out;
  blake3_hasher_finalize(&state().h, out.data(), out.size);
  return out;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  blake3_hasher_finalize_seek(&state().h, seek, out.data(), out.size());
}

Hash hash(ByteSpan data) { return Hasher().update(data).finalize(); }

Hash keyed_hash(const Key& key, ByteSpan data) { return Hasher::keyed(key).update(data).finalize(); }

Key derive_key(std::string_view context, ByteSpan material) {
  Key out;
  auto h = Hasher::derive_key(context).update(material).finalize();
  out = h.bytes;
  return out;
}

ChainingValue chunk_cv(ByteSpan input, std::uint64_t counter) {
  // Hashing only the first 1024 bytes would give a wrong value without a word.
  if (input.size() > kChunkLen) fatal("blake3: кусок длиннее 1024 байт");
  ChainingValue out;
  store_blake3_chunk_cv(input.data(), input.size(), counter, 0, out.data());
  return out;
}

// The counter is the index of the input's first chunk in the whole message; a wrong one gives a
// different value. Inputs over one chunk need a heap buffer, hence the bad_alloc.
ChainingValue subtree_cv(ByteSpan input, std::uint64_t counter) {
  ChainingValue out;
  if (store_blake3_subtree_cv(input.data(), input.size(), counter, out.data()) != 0) throw std::bad_alloc();
  return out;
}

void subtree_cvs(ByteSpan input, std::uint64_t counter, std::uint64_t subtree_chunks,
                 std::span<ChainingValue> out) {
  static_assert(sizeof(ChainingValue) == kOutLen);
  const std::uint64_t subtree_len = subtree_chunks * kChunkLen;
  // The last subtree may be short: 40 KiB in subtrees of 16 chunks (16 KiB) gives 3 values, the
  // last over 8 chunks. Empty input still yields one.
  const std::uint64_t count = input.empty() ? 1 : (input.size() + subtree_len - 1) / subtree_len;
  // The C side writes its values without knowing the room in out, and its level-by-level pairing
  // stays within a group only for powers of two.
  if (subtree_chunks == 0 || (subtree_chunks & (subtree_chunks - 1)) != 0 || out.size() != count) {
    fatal("blake3: размер поддерева не степень двойки или не то число выходов");
  }
  if (store_blake3_subtree_cvs(input.data(), input.size(), counter, subtree_chunks,
                               out.data()->data()) != 0) {
    throw std::bad_alloc();
  }
}

ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right) {
  ChainingValue out;
  store_blake3_parent_cv(left.data(), right.data(), 0, out.data());
  return out;
}

// Only for a message that fits one chunk whole: the root flag makes this the final hash, which
// cannot serve as a child in parent_cv.
Hash root_from_chunk(ByteSpan input) {
  if (input.size() > kChunkLen) fatal("blake3: кусок длиннее 1024 байт");
  Hash out;
  store_blake3_chunk_cv(input.data(), input.size(), 0, 1, out.data());
  return out;
}

Hash root_from_parent(const ChainingValue& left, const ChainingValue& right) {
  Hash out;
  store_blake3_parent_cv(left.data(), right.data(), 1, out.data());
  return out;
}

std::uint64_t left_subtree_chunks(std::uint64_t chunks) {
  // A tree of one chunk (or none) has no left subtree.
  if (chunks < 2) fatal("blake3: левое поддерево дерева меньше двух кусков");
  // The largest power of two below `chunks`; doubling in a loop would overflow above 2^63.
  return std::bit_floor(chunks - 1);
}

}  // namespace store_core::blake3
