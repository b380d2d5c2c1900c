/*
 * Builds BLAKE3 trees over blobs in groups of chunks, encodes the part of a blob that answers a
 * chunk range, and checks such an answer piece by piece against a root hash. build_tree lays the
 * parent nodes out in pre-order; TreeWalk visits the same order for a given size and range, and
 * both encode_answer and AnswerDecoder step it, so the two sides agree on the kind and length of
 * each piece without framing. The decoder takes the size header first, then parents and leaves,
 * and each verified parent supplies the values its children are checked against. A failed check is
 * final, while a call out of turn leaves the decoder as it was.
 */
#include "store_transport/blob_tree.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "store_core/debug.h"
#include "store_core/try.h"

namespace store_transport {

namespace b3 = store_core::blake3;

// ---- BlobError ----

BlobError BlobError::too_large(std::uint64_t limit) {
  // Each factory fills only the field that its kind uses; display(), debug() and causes() pick the
  // field by kind.
  BlobError e(Kind::TooLarge);
  e.value_ = limit;
  return e;
}

// This kind must come with its inner error: debug() and causes() dereference transport_ without a
// test.
BlobError BlobError::transport(TransportError t) {
  BlobError e(Kind::Transport);
  e.transport_ = std::move(t);
  return e;
}

BlobError BlobError::database(std::string text) {
  BlobError e(Kind::Database);
  e.text_ = std::move(text);
  return e;
}

BlobError BlobError::io(std::string text) {
  BlobError e(Kind::Io);
  e.text_ = std::move(text);
  return e;
}

// Gives the top line only. The inner text of the Transport, Database and Io kinds comes from
// causes(), so a caller that prints both does not repeat itself.
std::string BlobError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "блоб не найден";
    case Kind::Refused: return "запрос блоба отклонён";
    case Kind::BadRequest: return "неверный запрос блоба";
    case Kind::Corrupt: return "блоб не прошёл проверку хеша";
    case Kind::ShortAnswer: return "ответ на запрос блоба оборвался";
    case Kind::TrailingBytes: return "лишние байты после ответа на запрос блоба";
    case Kind::OutOfOrder: return "шаг запроса блоба не по порядку";
    case Kind::TooLarge: return fmt::format("блоб больше {} байт", value_);
    case Kind::Transport: return "передача блоба";
    case Kind::Database: return "база блобов";
    case Kind::Io: return "папка блобов";
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added kind.
  return {};
}

std::string BlobError::debug() const {
  store_core::DebugOut o;
  switch (kind_) {
    case Kind::NotFound: o.unit("NotFound"); break;
    case Kind::Refused: o.unit("Refused"); break;
    case Kind::BadRequest: o.unit("BadRequest"); break;
    case Kind::Corrupt: o.unit("Corrupt"); break;
    case Kind::ShortAnswer: o.unit("ShortAnswer"); break;
    case Kind::TrailingBytes: o.unit("TrailingBytes"); break;
    case Kind::OutOfOrder: o.unit("OutOfOrder"); break;
    case Kind::TooLarge: o.tuple("TooLarge", value_); break;
    // The inner error is already in debug form, so it goes in as raw text.
    case Kind::Transport: o.raw("Transport(" + transport_->debug() + ")"); break;
    case Kind::Database: o.tuple("Database", text_); break;
    case Kind::Io: o.tuple("Io", text_); break;
  }
  return std::move(o).take();
}

// Appends from the outside in: a transport error adds its own line first and then whatever lies
// beneath it. Kinds without an inner error append nothing.
void BlobError::causes(std::vector<std::string>& out) const {
  switch (kind_) {
    case Kind::Transport:
      out.push_back(transport_->display());
      transport_->causes(out);
      break;
    case Kind::Database:
    case Kind::Io: out.push_back(text_); break;
    default: break;
  }
}

// ---- Tree shape ----

namespace {

// Rounds up by testing the remainder instead of adding kChunkLen - 1, which could wrap for a size
// near 2^64. An empty blob has 0 chunks.
std::uint64_t chunk_count(std::uint64_t size) { return size / kChunkLen + (size % kChunkLen != 0 ? 1 : 0); }

// Splits a subtree of groups [a, b) (b - a > 1) the way BLAKE3 splits its chunks: since a group
// is a power of two of chunks, the chunk-level split always falls on a group boundary.
std::uint64_t split(std::uint64_t a, std::uint64_t b) { return a + b3::left_subtree_chunks(b - a); }

// Both spans are half-open, so neighbours do not meet: [0, 4) and [4, 5) give false.
bool intersects(std::uint64_t a, std::uint64_t b, const GroupSpan& want) { return a < want.end && want.first < b; }

// Only the last group can be shorter than kGroupLen. The group must start within the blob, or the
// subtraction wraps.
std::uint64_t leaf_len_of(std::uint64_t size, std::uint64_t group) {
  return std::min(kGroupLen, size - group * kGroupLen);
}

// BLAKE3 mixes the chunk counter into each chunk, so equal bytes at another group index give
// another value; the index must be the group's real place.
ChainingValue group_cv(ByteSpan group, std::uint64_t index) { return b3::subtree_cv(group, index * kGroupChunks); }

}  // namespace

GroupSpan answered_groups(std::uint64_t size, ChunkRange range) {
  if (range.empty()) return {};
  const std::uint64_t groups = group_count(size);
  const std::uint64_t chunks = chunk_count(size);
  // A range that starts past the end is answered with the last group, whose check also ties the
  // claimed size to the root. The empty blob, with 0 chunks, takes this branch too.
  if (range.first >= chunks) return {groups - 1, groups};
  const std::uint64_t end_chunk = std::min(range.end, chunks);
  // Widens the range to whole groups. If a group held 16 chunks, chunks [20, 33) would give groups
  // [1, 3): 20 / 16 is 1, and 33 / 16 is 2 with a remainder, so 3.
  return {range.first / kGroupChunks, end_chunk / kGroupChunks + (end_chunk % kGroupChunks != 0 ? 1 : 0)};
}

namespace {

// Parents of the subtree [a, b) that an answer for `want` carries: all of a subtree wholly
// inside, none of one wholly outside; only the two edges of the span are walked down.
std::uint64_t parents_in(std::uint64_t a, std::uint64_t b, const GroupSpan& want) {
  if (b - a == 1 || !intersects(a, b, want)) return 0;
  // A binary tree with n leaves has n - 1 parents, so a wholly wanted subtree needs no descent.
  if (want.first <= a && b <= want.end) return b - a - 1;
  const std::uint64_t m = split(a, b);
  // The 1 is this subtree's own parent. For 5 groups and want [4, 5), the root splits at 4, the
  // left side adds 0 and the right side is a leaf, so the answer carries one parent.
  return 1 + parents_in(a, m, want) + parents_in(m, b, want);
}

}  // namespace

// Must agree with what encode_answer writes, which reserves its buffer by this number.
std::uint64_t answer_len(std::uint64_t size, ChunkRange range) {
  if (range.empty()) return 0;
  const GroupSpan want = answered_groups(size, range);
  const std::uint64_t groups = group_count(size);
  // The last group may be short, so a span that reaches it ends at the blob's size and not at a
  // group boundary.
  const std::uint64_t to = want.end == groups ? size : want.end * kGroupLen;
  const std::uint64_t leaves = size == 0 ? 0 : to - want.first * kGroupLen;
  // Parents stay far below 2^58 bytes; only a size near 2^64 can overflow the sum: saturate.
  const std::uint64_t overhead = kSizeHeaderLen + parents_in(0, groups, want) * kParentLen;
  // Compared by subtracting from the maximum, since adding first could already have wrapped.
  return leaves > std::numeric_limits<std::uint64_t>::max() - overhead ? std::numeric_limits<std::uint64_t>::max()
                                                                        : leaves + overhead;
}

// ---- Building ----

namespace {

// Chaining value of groups [a, b) from the groups' own values, writing the parents of the
// subtree into the outboard at their pre-order places (this subtree's own parent, if any, at
// node `index`).
ChainingValue build_subtree(std::span<const ChainingValue> leaves, std::uint64_t a, std::uint64_t b,
                            std::uint64_t index, Bytes& outboard) {
  if (b - a == 1) return leaves[a];
  const std::uint64_t m = split(a, b);
  const ChainingValue l = build_subtree(leaves, a, m, index + 1, outboard);
  // The left subtree of m - a groups owns m - a - 1 nodes starting at index + 1, so the right one
  // starts at index + (m - a).
  const ChainingValue r = build_subtree(leaves, m, b, index + (m - a), outboard);
  std::uint8_t* node = outboard.data() + index * kParentLen;
  std::memcpy(node, l.data(), l.size());
  std::memcpy(node + 32, r.data(), r.size());
  return b3::parent_cv(l, r);
}

}  // namespace

BlobTree build_tree(ByteSpan data) {
  BlobTree tree;
  const std::uint64_t groups = group_count(data.size());
  tree.outboard.resize(outboard_len(data.size()));
  // A single group has no parent above it: the root is the plain hash of the data.
  if (groups == 1) {
    tree.root = b3::hash(data);
    return tree;
  }
  // The groups' values in one batched pass; the parents above them are a sixteenth as many.
  std::vector<ChainingValue> leaves(groups);
  b3::subtree_cvs(data, 0, kGroupChunks, leaves);
  // The root parent is handled here and not in build_subtree, because BLAKE3 finalises the root
  // with a flag of its own and parent_cv would give a different value.
  const std::uint64_t m = split(0, groups);
  const ChainingValue l = build_subtree(leaves, 0, m, 1, tree.outboard);
  // Node 0 is the root and the left subtree fills nodes 1 to m - 1. With 5 groups m is 4: the left
  // side writes nodes 1 to 3, and the right side is a leaf that writes none.
  const ChainingValue r = build_subtree(leaves, m, groups, m, tree.outboard);
  std::memcpy(tree.outboard.data(), l.data(), l.size());
  std::memcpy(tree.outboard.data() + 32, r.data(), r.size());
  tree.root = b3::root_from_parent(l, r);
  return tree;
}

// ---- Walk ----

TreeWalk::TreeWalk(std::uint64_t size, ChunkRange range) : size_(size), want_(answered_groups(size, range)) {
  // The empty blob has no node and no leaf: its size alone is checked against the root.
  if (size == 0 || want_.first >= want_.end) return;
  // The root carries no chaining value; is_root tells the decoder to compare with the root hash
  // instead.
  Node root;
  root.first_group = 0;
  root.end_group = group_count(size);
  root.is_root = true;
  stack_.push_back(root);
}

// Valid only while the walk is not done and stands at a leaf.
std::uint64_t TreeWalk::leaf_len() const { return leaf_len_of(size_, current().first_group); }

// Replaces the current parent with those of its children that touch the wanted span. The node
// indexes follow the same arithmetic as build_subtree, so they point at the right place in the
// outboard.
void TreeWalk::descend(const ChainingValue& left, const ChainingValue& right) {
  // Copied, because the pop destroys the element it came from.
  const Node parent = stack_.back();
  stack_.pop_back();
  const std::uint64_t m = split(parent.first_group, parent.end_group);
  // Right goes on the stack first so that the left subtree comes out first.
  if (intersects(m, parent.end_group, want_)) {
    stack_.push_back({m, parent.end_group, parent.parent_index + (m - parent.first_group), right, false});
  }
  if (intersects(parent.first_group, m, want_)) {
    stack_.push_back({parent.first_group, m, parent.parent_index + 1, left, false});
  }
}

// ---- Encoding ----

Bytes encode_answer(ByteSpan data, ByteSpan outboard, ChunkRange range) {
  Bytes out;
  if (range.empty()) return out;
  out.reserve(answer_len(data.size(), range));
  std::uint64_t size = data.size();
  // Little-endian, lowest byte first: a size of 258 starts with the bytes 2 and 1. size_header()
  // reads it back the same way.
  for (std::size_t i = 0; i < kSizeHeaderLen; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  for (TreeWalk walk(size, range); !walk.done();) {
    if (walk.current().is_leaf()) {
      const auto leaf = data.subspan(walk.leaf_offset(), walk.leaf_len());
      out.insert(out.end(), leaf.begin(), leaf.end());
      walk.pop_leaf();
    } else {
      // The outboard has to belong to this data; nothing is hashed while encoding, so a mismatch
      // shows only when the answer is verified.
      const auto node = outboard.subspan(walk.current().parent_index * kParentLen, kParentLen);
      out.insert(out.end(), node.begin(), node.end());
      // The walk merely carries the values for a verifier, so empty ones do here.
      walk.descend({}, {});
    }
  }
  return out;
}

// ---- Verifying ----

AnswerDecoder::AnswerDecoder(const Hash& root, ChunkRange range) : root_(root), range_(range) {}

// The order of the tests matters: a failure hides everything else, an empty range is done before a
// size is asked for, and walk_ is looked at only once size_header() has set it together with
// size_.
AnswerDecoder::Next AnswerDecoder::next() const {
  if (failed_) return Next::Failed;
  if (range_.empty()) return Next::Done;
  if (!size_) return Next::Size;
  if (walk_->done()) return Next::Done;
  return walk_->current().is_leaf() ? Next::Leaf : Next::Parent;
}

std::size_t AnswerDecoder::next_len() const {
  switch (next()) {
    case Next::Size: return kSizeHeaderLen;
    case Next::Parent: return kParentLen;
    case Next::Leaf: return static_cast<std::size_t>(walk_->leaf_len());
    case Next::Done:
    case Next::Failed: return 0;
  }
  return 0;
}

std::uint64_t AnswerDecoder::next_offset() const { return next() == Next::Leaf ? walk_->leaf_offset() : 0; }

// Lists the pieces that come next within a byte budget, without advancing the decoder.
void AnswerDecoder::upcoming(std::size_t budget, std::vector<Upcoming>& out) const {
  out.clear();
  const Next n = next();
  // Until the size is known the shape of the tree is not, so there is nothing to foretell.
  if (n != Next::Parent && n != Next::Leaf) return;
  // The order is fixed by (size, range): a copy of the walk goes on without the values.
  TreeWalk walk = *walk_;
  std::size_t total = 0;
  while (!walk.done()) {
    Upcoming u;
    if (walk.current().is_leaf()) {
      u = {true, walk.leaf_offset(), static_cast<std::size_t>(walk.leaf_len())};
    } else {
      u = {false, 0, kParentLen};
    }
    // The first piece is taken even when it exceeds the budget, so a caller always has something
    // to ask for.
    if (!out.empty() && total + u.len > budget) break;
    total += u.len;
    out.push_back(u);
    if (u.leaf) {
      walk.pop_leaf();
    } else {
      walk.descend({}, {});
    }
  }
}

// After this next() answers Failed, so each later step is turned down as out of order.
BlobError AnswerDecoder::fail(BlobError e) {
  failed_ = true;
  return e;
}

BlobResult<std::uint64_t> AnswerDecoder::size_header(ByteSpan bytes) {
  if (next() != Next::Size || bytes.size() != kSizeHeaderLen) return std::unexpected(BlobError::out_of_order());
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < kSizeHeaderLen; ++i) size |= std::uint64_t{bytes[i]} << (8 * i);
  // The empty blob has no later piece that could expose a false size, so its root is checked here.
  // For any other size the header stays a claim until the pieces that follow are verified.
  if (size == 0 && b3::hash({}) != root_) return std::unexpected(fail(BlobError::corrupt()));
  size_ = size;
  walk_.emplace(size, range_);
  return size;
}

BlobResult<TreeNode> AnswerDecoder::parent(ByteSpan bytes) {
  if (next() != Next::Parent || bytes.size() != kParentLen) return std::unexpected(BlobError::out_of_order());
  TreeNode node;
  std::memcpy(node.left.data(), bytes.data(), 32);
  std::memcpy(node.right.data(), bytes.data() + 32, 32);
  const auto& cur = walk_->current();
  // The root is finalised differently from inner nodes, so it is compared with the root hash and
  // the others with the value their parent gave.
  const bool ok = cur.is_root ? b3::root_from_parent(node.left, node.right) == root_
                              : b3::parent_cv(node.left, node.right) == cur.cv;
  if (!ok) return std::unexpected(fail(BlobError::corrupt()));
  // Only verified values are handed down, which is what lets the children be checked against them.
  walk_->descend(node.left, node.right);
  return node;
}

// Takes the buffer over, but moves it into the result only after the check has passed.
BlobResult<Leaf> AnswerDecoder::leaf(Bytes data) {
  STORE_TRY(const std::uint64_t offset, leaf_in_place(data));
  return Leaf{offset, std::move(data)};
}

BlobResult<std::uint64_t> AnswerDecoder::leaf_in_place(ByteSpan data) {
  if (next() != Next::Leaf || data.size() != walk_->leaf_len()) return std::unexpected(BlobError::out_of_order());
  const auto& cur = walk_->current();
  // A leaf is the root when the blob is one group; then the plain hash applies, as in build_tree.
  const bool ok = cur.is_root ? b3::hash(data) == root_ : group_cv(data, cur.first_group) == cur.cv;
  if (!ok) return std::unexpected(fail(BlobError::corrupt()));
  // Read before the pop, after which the walk stands at the next node.
  const std::uint64_t offset = walk_->leaf_offset();
  walk_->pop_leaf();
  return offset;
}

// ---- Checking a tree built elsewhere ----

namespace {

// Feeds a whole answer held in memory to a verifier.
BlobResult<void> verify_answer(const Hash& root, ChunkRange range, ByteSpan answer) {
  AnswerDecoder d(root, range);
  std::size_t pos = 0;
  // Ends at Done alone: a step that fails returns its error from the loop before Failed could be
  // seen here.
  for (auto next = d.next(); next != AnswerDecoder::Next::Done; next = d.next()) {
    const std::size_t n = d.next_len();
    // pos stays within the answer, so the subtraction cannot wrap.
    if (answer.size() - pos < n) return std::unexpected(BlobError::short_answer());
    const ByteSpan piece = answer.subspan(pos, n);
    pos += n;
    if (next == AnswerDecoder::Next::Size) {
      STORE_TRY_VOID(d.size_header(piece));
    } else if (next == AnswerDecoder::Next::Parent) {
      STORE_TRY_VOID(d.parent(piece));
    } else {
      STORE_TRY_VOID(d.leaf_in_place(piece));
    }
  }
  return {};
}

}  // namespace

// Encodes and verifies just the first and the last group with the parents above them, so the cost
// does not grow with the groups in between, which are not examined.
BlobResult<void> check_tree_ends(ByteSpan data, const BlobTree& tree) {
  // Must come first: encode_answer cuts nodes out of the outboard and would run past the end of a
  // shorter one.
  if (tree.outboard.size() != outboard_len(data.size())) return std::unexpected(BlobError::corrupt());
  const std::uint64_t last = group_count(data.size()) - 1;
  for (const std::uint64_t group : {std::uint64_t{0}, last}) {
    // One chunk is enough to ask for, since answered_groups widens it to the whole group.
    const ChunkRange range{group * kGroupChunks, group * kGroupChunks + 1};
    STORE_TRY_VOID(verify_answer(tree.root, range, encode_answer(data, tree.outboard, range)));
    // With a single group the first is also the last, and a second pass would repeat it.
    if (last == 0) break;
  }
  return {};
}

}  // namespace store_transport
