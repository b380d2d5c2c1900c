#pragma once

// The BLAKE3 hash tree of a blob cut at chunk groups of 16 chunks (16 KiB), its outboard form
// (the parent nodes in pre-order), the range answer that proves a run of chunks, and the
// incremental verifier of such an answer. Pure functions: no I/O, no threads.
//
// A range answer is the blob size as 8 bytes little-endian, then, in pre-order, every parent
// node (64 bytes: left and right chaining value) on the paths to the groups that cover the
// asked chunks, and those groups' bytes as leaves. The tree above the groups is BLAKE3's own,
// so the root is the plain BLAKE3 hash of the blob.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store_core/blake3.h"
#include "store_core/bytes.h"
#include "store_core/hash.h"
#include "store_transport/stream.h"

namespace store_transport {

using store_core::Hash;
using store_core::blake3::ChainingValue;

inline constexpr std::uint64_t kChunkLen = 1024;
inline constexpr std::uint64_t kGroupChunks = 16;
inline constexpr std::uint64_t kGroupLen = kChunkLen * kGroupChunks;
inline constexpr std::size_t kSizeHeaderLen = 8;
inline constexpr std::size_t kParentLen = 64;

// The error of the blob layer: tree verification, the blob store and the blob-transfer protocol.
class BlobError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,       // the serving side does not hold the blob completely
    Refused,        // the serving side refused the request (a push, or an unknown kind)
    BadRequest,     // a request that does not decode
    Corrupt,        // a tree node or a leaf does not match the hash
    ShortAnswer,    // the answer ended before the tree said it would
    TrailingBytes,  // bytes after a complete answer
    OutOfOrder,     // a step of a get taken in the wrong order, or after a failure
    TooLarge,       // a blob beyond the store's size limit (carries the limit)
    Transport,      // the stream failed (carries the transport error)
    Database,       // the store's database failed (carries SQLite's text)
    Io,             // a file-system call failed (carries the system's text)
  };

  static BlobError not_found() { return BlobError(Kind::NotFound); }
  static BlobError refused() { return BlobError(Kind::Refused); }
  static BlobError bad_request() { return BlobError(Kind::BadRequest); }
  static BlobError corrupt() { return BlobError(Kind::Corrupt); }
  static BlobError short_answer() { return BlobError(Kind::ShortAnswer); }
  static BlobError trailing_bytes() { return BlobError(Kind::TrailingBytes); }
  static BlobError out_of_order() { return BlobError(Kind::OutOfOrder); }
  static BlobError too_large(std::uint64_t limit);
  static BlobError transport(TransportError e);
  static BlobError database(std::string text);
  static BlobError io(std::string text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint64_t limit() const { return value_; }
  const std::optional<TransportError>& transport_error() const { return transport_; }

  std::string display() const;
  std::string debug() const;
  void causes(std::vector<std::string>& out) const;

 private:
  explicit BlobError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::uint64_t value_ = 0;
  std::optional<TransportError> transport_;
};

template <class T>
using BlobResult = std::expected<T, BlobError>;

// A half-open run of 1024-byte chunks [first, end). The whole blob is [0, 2^64 - 1).
struct ChunkRange {
  std::uint64_t first = 0;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();

  static constexpr ChunkRange all() { return {}; }
  // The chunks that hold the bytes [offset, end_byte); end_byte > offset.
  static constexpr ChunkRange covering(std::uint64_t offset, std::uint64_t end_byte) {
    return {offset / kChunkLen, end_byte / kChunkLen + (end_byte % kChunkLen != 0 ? 1 : 0)};
  }
  constexpr bool empty() const { return first >= end; }
  constexpr bool is_all() const { return first == 0 && end == std::numeric_limits<std::uint64_t>::max(); }
  friend constexpr bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// Chunk groups of a blob: at least one (the empty blob has one empty group).
constexpr std::uint64_t group_count(std::uint64_t size) {
  return size == 0 ? 1 : size / kGroupLen + (size % kGroupLen != 0 ? 1 : 0);
}
// Bytes of the outboard: one parent node per group beyond the first.
constexpr std::uint64_t outboard_len(std::uint64_t size) { return (group_count(size) - 1) * kParentLen; }

// The half-open group run [first, end) that answers `range` in a blob of `size` bytes. The
// asked chunks are widened to whole groups and cut at the blob's end; a range wholly beyond the
// end is answered with the last group, which proves the size. Empty for an empty range.
struct GroupSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  friend constexpr bool operator==(const GroupSpan&, const GroupSpan&) = default;
};
GroupSpan answered_groups(std::uint64_t size, ChunkRange range);

// Bytes of the answer to `range` in a blob of `size`: the size header, 64 per parent node and
// the leaves. 0 for an empty range, which is answered with nothing at all.
std::uint64_t answer_len(std::uint64_t size, ChunkRange range);

// A blob's root hash (its plain BLAKE3 hash) and its outboard.
struct BlobTree {
  Hash root;
  Bytes outboard;
};
BlobTree build_tree(ByteSpan data);

// Pre-order walk over the nodes of an answer. Both the encoder and the verifier drive it, so
// the order of the items is fixed by (size, range) alone and never by the sender.
class TreeWalk {
 public:
  struct Node {
    std::uint64_t first_group = 0;  // the subtree covers groups [first_group, end_group)
    std::uint64_t end_group = 0;
    std::uint64_t parent_index = 0;  // parents: position in the outboard, in nodes
    ChainingValue cv{};              // the value the node must hash to (unless it is the root)
    bool is_root = false;
    bool is_leaf() const { return end_group - first_group == 1; }
  };

  TreeWalk(std::uint64_t size, ChunkRange range);

  bool done() const { return stack_.empty(); }
  // The next item; only while !done().
  const Node& current() const { return stack_.back(); }
  // Bytes of the current leaf in the blob.
  std::uint64_t leaf_offset() const { return current().first_group * kGroupLen; }
  std::uint64_t leaf_len() const;
  // Replaces the current parent by its children that the answer covers, left first.
  void descend(const ChainingValue& left, const ChainingValue& right);
  // Moves past the current leaf.
  void pop_leaf() { stack_.pop_back(); }

  std::uint64_t size() const { return size_; }
  GroupSpan groups() const { return want_; }

 private:
  std::uint64_t size_;
  GroupSpan want_;
  std::vector<Node> stack_;
};

// The whole answer to `range`, from the blob's bytes and outboard in memory.
Bytes encode_answer(ByteSpan data, ByteSpan outboard, ChunkRange range);

// Checks a tree built apart from its blob without hashing all of it: the outboard's length, and
// the first and last chunk groups proved against the root through the outboard. The groups
// between are not read, so this guards against a tree paired with the wrong blob, not against
// bytes changed after their tree was built. Corrupt on a mismatch.
BlobResult<void> check_tree_ends(ByteSpan data, const BlobTree& tree);

// A parent node as the verifier hands it on: the two children's chaining values.
struct TreeNode {
  ChainingValue left{};
  ChainingValue right{};
};

// A verified piece of the blob: its byte offset and bytes (one chunk group).
struct Leaf {
  std::uint64_t offset = 0;
  Bytes data;
};

// Checks an answer piece by piece against the root hash before anything is handed on. The
// caller reads exactly `next_len()` bytes for each item that `next()` names and feeds them in.
// After the first failure the decoder stays failed and takes nothing more.
class AnswerDecoder {
 public:
  enum class Next : std::uint8_t { Size, Parent, Leaf, Done, Failed };

  AnswerDecoder(const Hash& root, ChunkRange range);

  Next next() const;
  std::size_t next_len() const;
  // The blob offset of the leaf that next() names.
  std::uint64_t next_offset() const;
  // The items still to come, in order, as many as fit `budget` bytes (at least one while any is
  // left): a reader can take them in one go before feeding them in.
  struct Upcoming {
    bool leaf = false;
    std::uint64_t offset = 0;  // leaves only
    std::size_t len = 0;
  };
  void upcoming(std::size_t budget, std::vector<Upcoming>& out) const;

  // The announced size. The empty blob is checked against the root here; any other size is
  // checked by the tree nodes and leaves that depend on it.
  BlobResult<std::uint64_t> size_header(ByteSpan bytes);
  BlobResult<TreeNode> parent(ByteSpan bytes);
  BlobResult<Leaf> leaf(Bytes data);
  // The same for a leaf the caller keeps where it read it; gives the leaf's offset.
  BlobResult<std::uint64_t> leaf_in_place(ByteSpan data);

  // The announced size, once read.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  BlobError fail(BlobError e);

  Hash root_;
  ChunkRange range_;
  std::optional<std::uint64_t> size_;
  std::optional<TreeWalk> walk_;
  bool failed_ = false;
};

}  // namespace store_transport
