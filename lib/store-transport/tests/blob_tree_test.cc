#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "store_core/blake3.h"
#include "store_transport/blob_tree.h"
#include "support/pseudo_random.h"

namespace store_transport {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

using test_support::pseudo_random;

// Feeds an answer to the verifier the way the transfer does, piece by piece.
struct Outcome {
  std::vector<Leaf> leaves;
  std::optional<BlobError::Kind> error;
};

Outcome decode(const Hash& root, ChunkRange range, ByteSpan answer) {
  AnswerDecoder d(root, range);
  Outcome out;
  std::size_t pos = 0;
  for (auto next = d.next(); next != AnswerDecoder::Next::Done; next = d.next()) {
    const std::size_t n = d.next_len();
    if (answer.size() - pos < n) {
      out.error = BlobError::Kind::ShortAnswer;
      return out;
    }
    const ByteSpan piece = answer.subspan(pos, n);
    pos += n;
    std::optional<BlobError> err;
    if (next == AnswerDecoder::Next::Size) {
      if (auto r = d.size_header(piece); !r) err = r.error();
    } else if (next == AnswerDecoder::Next::Parent) {
      if (auto r = d.parent(piece); !r) err = r.error();
    } else {
      auto r = d.leaf(Bytes(piece.begin(), piece.end()));
      if (r) out.leaves.push_back(std::move(*r));
      else err = r.error();
    }
    if (err) {
      out.error = err->kind();
      EXPECT_EQ(d.next(), AnswerDecoder::Next::Failed);
      return out;
    }
  }
  if (pos != answer.size()) out.error = BlobError::Kind::TrailingBytes;
  return out;
}

// Every delivered leaf is the blob's own bytes at its offset, in increasing order.
void expect_true_leaves(const std::vector<Leaf>& leaves, ByteSpan blob) {
  std::uint64_t next_offset = 0;
  for (const auto& leaf : leaves) {
    EXPECT_GE(leaf.offset, next_offset);
    ASSERT_LE(leaf.offset + leaf.data.size(), blob.size());
    EXPECT_TRUE(std::equal(leaf.data.begin(), leaf.data.end(), blob.begin() + static_cast<std::ptrdiff_t>(leaf.offset)));
    next_offset = leaf.offset + leaf.data.size();
  }
}

TEST(BlobTree, RootIsThePlainHashAndTheWholeAnswerRoundTrips) {
  const std::uint64_t sizes[] = {0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 100000, kMiB + 1, 8 * kMiB};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes blob = pseudo_random(size, size);
    const BlobTree tree = build_tree(blob);
    EXPECT_EQ(tree.root, store_core::blake3::hash(blob));
    EXPECT_EQ(tree.outboard.size(), outboard_len(size));

    const Bytes answer = encode_answer(blob, tree.outboard, ChunkRange::all());
    EXPECT_EQ(answer.size(), answer_len(size, ChunkRange::all()));
    EXPECT_EQ(answer.size(), size + kSizeHeaderLen + outboard_len(size));
    const Outcome got = decode(tree.root, ChunkRange::all(), answer);
    ASSERT_FALSE(got.error);
    Bytes joined;
    for (const auto& leaf : got.leaves) joined.insert(joined.end(), leaf.data.begin(), leaf.data.end());
    EXPECT_EQ(joined, blob);
    // The empty blob has no leaf at all; every other blob one per group.
    EXPECT_EQ(got.leaves.size(), size == 0 ? 0 : group_count(size));
  }
}

// A tree built elsewhere passes with its own blob; paired with other bytes at either end, with
// another root or with another outboard, it does not.
TEST(BlobTree, TreeEndsCheckCatchesATreeOfOtherBytes) {
  const std::uint64_t sizes[] = {0, 1, 16384, 16385, 2 * kGroupLen, 100000};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes blob = pseudo_random(size, size + 7);
    const BlobTree tree = build_tree(blob);
    EXPECT_TRUE(check_tree_ends(blob, tree));

    const BlobTree other = build_tree(pseudo_random(size, size + 8));
    EXPECT_FALSE(check_tree_ends(blob, {build_tree(pseudo_random(size + 1, size)).root, tree.outboard}));
    if (size > kGroupLen) {
      EXPECT_FALSE(check_tree_ends(blob, {tree.root, other.outboard}));
    }
    if (size == 0) continue;
    Bytes longer = tree.outboard;
    longer.resize(longer.size() + kParentLen);
    EXPECT_FALSE(check_tree_ends(blob, {tree.root, longer}));
    for (const std::uint64_t at : {std::uint64_t{0}, size - 1}) {
      Bytes changed = blob;
      changed[at] ^= 0x80;
      const auto r = check_tree_ends(changed, tree);
      ASSERT_FALSE(r) << "byte " << at;
      EXPECT_EQ(r.error().kind(), BlobError::Kind::Corrupt);
    }
    EXPECT_FALSE(check_tree_ends(ByteSpan(blob).first(size - 1), tree)) << "a byte short";
  }
}

TEST(BlobTree, AnswerLengthsCountHeaderNodesAndLeaves) {
  struct Case {
    std::uint64_t size;
    ChunkRange range;
    GroupSpan groups;
    std::uint64_t len;
  };
  const Case cases[] = {
      // Bytes 5000..7999 of a 100,000-byte blob: group 0 and the three parents above it.
      {100000, ChunkRange::covering(5000, 8000), {0, 1}, 16384 + 8 + 3 * 64},
      {100000, ChunkRange::all(), {0, 7}, 100392},
      {100000, {1, 2}, {0, 1}, 16584},
      // The last group is short (1,696 bytes), under the root and the parent of groups 4..6.
      {100000, {97, 98}, {6, 7}, 1696 + 8 + 2 * 64},
      // Wholly beyond the end: the last group, which proves the size.
      {100000, {1000, 1001}, {6, 7}, 1696 + 8 + 2 * 64},
      {1000, {1, 2}, {0, 1}, 1000 + 8},
      {0, ChunkRange::all(), {0, 1}, 8},
      {16384, ChunkRange::all(), {0, 1}, 16384 + 8},
      {16385, ChunkRange::all(), {0, 2}, 16385 + 8 + 64},
      // An empty range is answered with nothing.
      {100000, {5, 5}, {0, 0}, 0},
      // 4 KiB across a group boundary of a 64 MiB blob: two groups; their paths share 10 parents
      // and part below the parent of groups 96..103, 2 more each.
      {64 * kMiB, ChunkRange::covering(16384 * 100 - 2048, 16384 * 100 + 2048), {99, 101}, 2 * 16384 + 8 + 14 * 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " [" << c.range.first << ", " << c.range.end << ")");
    EXPECT_EQ(answered_groups(c.size, c.range), c.groups);
    EXPECT_EQ(answer_len(c.size, c.range), c.len);
  }
  EXPECT_LE(answer_len(64 * kMiB, ChunkRange::covering(16384 * 100 - 2048, 16384 * 100 + 2048)), 34u * 1024);
}

TEST(BlobTree, EveryRangeDeliversExactlyItsGroupsVerified) {
  const Bytes blob = pseudo_random(100000);
  const BlobTree tree = build_tree(blob);
  const std::uint64_t points[] = {0, 1, 15, 16, 17, 31, 32, 48, 63, 64, 80, 96, 97, 98, 99, 200};
  for (std::uint64_t first : points) {
    for (std::uint64_t end : points) {
      if (end <= first) continue;
      const ChunkRange range{first, end};
      SCOPED_TRACE(testing::Message() << "[" << first << ", " << end << ")");
      const Bytes answer = encode_answer(blob, tree.outboard, range);
      EXPECT_EQ(answer.size(), answer_len(blob.size(), range));
      const Outcome got = decode(tree.root, range, answer);
      ASSERT_FALSE(got.error);
      const GroupSpan groups = answered_groups(blob.size(), range);
      ASSERT_EQ(got.leaves.size(), groups.end - groups.first);
      for (std::size_t i = 0; i < got.leaves.size(); ++i) EXPECT_EQ(got.leaves[i].offset, (groups.first + i) * kGroupLen);
      expect_true_leaves(got.leaves, blob);
    }
  }
}

TEST(BlobTree, AnyAlteredByteFailsBeforeItsLeafIsDelivered) {
  const Bytes blob = pseudo_random(100000);
  const BlobTree tree = build_tree(blob);
  for (const ChunkRange range : {ChunkRange::all(), ChunkRange{20, 70}}) {
    const Bytes answer = encode_answer(blob, tree.outboard, range);
    // The layout of the answer, to know which leaf a position belongs to.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> leaf_at;  // answer position → blob offset
    // A size that keeps the tree's shape is only disproved by the last group, so the header is
    // altered only where the answer holds that group.
    std::vector<std::uint64_t> positions;
    if (range.is_all()) positions = {0, 3, 7};
    std::uint64_t pos = kSizeHeaderLen;
    for (TreeWalk walk(blob.size(), range); !walk.done();) {
      if (walk.current().is_leaf()) {
        for (std::uint64_t at : {pos, pos + walk.leaf_len() / 2, pos + walk.leaf_len() - 1}) {
          positions.push_back(at);
          leaf_at.emplace_back(at, walk.leaf_offset());
        }
        pos += walk.leaf_len();
        walk.pop_leaf();
      } else {
        positions.push_back(pos);
        positions.push_back(pos + 63);
        pos += kParentLen;
        walk.descend({}, {});
      }
    }
    ASSERT_EQ(pos, answer.size());
    for (std::uint64_t at : positions) {
      SCOPED_TRACE(at);
      Bytes bad = answer;
      bad[at] ^= 0x40;
      const Outcome got = decode(tree.root, range, bad);
      ASSERT_TRUE(got.error);
      expect_true_leaves(got.leaves, blob);
      for (const auto& [where, offset] : leaf_at) {
        if (where != at) continue;
        for (const auto& leaf : got.leaves) EXPECT_LT(leaf.offset, offset);
      }
    }
  }
}

TEST(BlobTree, AWrongSizeIsCaughtByTheTree) {
  const Bytes blob = pseudo_random(100000);
  const BlobTree tree = build_tree(blob);
  const Bytes answer = encode_answer(blob, tree.outboard, ChunkRange::all());
  const std::uint64_t sizes[] = {99999, 100001, 100000 + 16384, 98304, 0, std::uint64_t{1} << 63,
                                 std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    Bytes bad = answer;
    for (std::size_t i = 0; i < 8; ++i) bad[i] = static_cast<std::uint8_t>(size >> (8 * i));
    // Give the verifier all the bytes the false size asks for, so only the hashes can stop it.
    bad.resize(std::max<std::uint64_t>(bad.size(), std::min<std::uint64_t>(answer_len(size, ChunkRange::all()), 1 << 20)));
    const Outcome got = decode(tree.root, ChunkRange::all(), bad);
    ASSERT_TRUE(got.error);
    EXPECT_NE(*got.error, BlobError::Kind::TrailingBytes);
    expect_true_leaves(got.leaves, blob);
  }
  // The empty blob's size is checked against the root at once.
  AnswerDecoder d(tree.root, ChunkRange::all());
  const std::uint8_t zero[8] = {};
  ASSERT_FALSE(d.size_header(zero));
}

TEST(BlobTree, ShortOverlappingAndOversizedAnswersAreRefused) {
  const Bytes blob = pseudo_random(100000);
  const BlobTree tree = build_tree(blob);
  const ChunkRange range{0, 48};  // groups 0..2
  const Bytes answer = encode_answer(blob, tree.outboard, range);

  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{100}, answer.size() - 1}) {
    SCOPED_TRACE(cut);
    const Outcome got = decode(tree.root, range, ByteSpan(answer).first(cut));
    EXPECT_EQ(got.error, BlobError::Kind::ShortAnswer);
    expect_true_leaves(got.leaves, blob);
  }

  // The first group sent twice in place of the second: an overlap is caught as a forged leaf.
  const Bytes group0(blob.begin(), blob.begin() + kGroupLen);
  Bytes overlapping = answer;
  {
    // Where the second leaf sits in the answer.
    std::size_t pos = kSizeHeaderLen, leaves = 0, at = 0;
    for (TreeWalk walk(blob.size(), range); !walk.done();) {
      if (walk.current().is_leaf()) {
        if (leaves++ == 1) at = pos;
        pos += walk.leaf_len();
        walk.pop_leaf();
      } else {
        pos += kParentLen;
        walk.descend({}, {});
      }
    }
    std::copy(group0.begin(), group0.end(), overlapping.begin() + static_cast<std::ptrdiff_t>(at));
  }
  Outcome got = decode(tree.root, range, overlapping);
  EXPECT_EQ(got.error, BlobError::Kind::Corrupt);
  ASSERT_EQ(got.leaves.size(), 1u);
  EXPECT_EQ(got.leaves[0].offset, 0u);

  // A complete answer followed by a repeat of its last leaf.
  Bytes repeated = answer;
  repeated.insert(repeated.end(), answer.end() - static_cast<std::ptrdiff_t>(kGroupLen), answer.end());
  got = decode(tree.root, range, repeated);
  EXPECT_EQ(got.error, BlobError::Kind::TrailingBytes);
}

TEST(BlobTree, StepsTakenOutOfOrderAreRefused) {
  const Bytes blob = pseudo_random(40000);
  const BlobTree tree = build_tree(blob);
  AnswerDecoder d(tree.root, ChunkRange::all());
  EXPECT_EQ(d.next(), AnswerDecoder::Next::Size);
  const std::uint8_t node[64] = {};
  EXPECT_EQ(d.parent(node).error().kind(), BlobError::Kind::OutOfOrder);
  const Bytes answer = encode_answer(blob, tree.outboard, ChunkRange::all());
  ASSERT_TRUE(d.size_header(ByteSpan(answer).first(8)));
  EXPECT_EQ(d.next(), AnswerDecoder::Next::Parent);
  EXPECT_EQ(d.leaf(Bytes(kGroupLen)).error().kind(), BlobError::Kind::OutOfOrder);
  // Out-of-order calls do not spoil the verification that follows.
  EXPECT_TRUE(d.parent(ByteSpan(answer).subspan(8, 64)));
}

}  // namespace
}  // namespace store_transport
