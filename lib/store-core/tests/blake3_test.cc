/*
 * Holds the BLAKE3 wrapper to two references: a JSON file of vectors for the hasher, and the
 * hasher itself for the tree functions. Input bytes come from one repeating pattern, cut into
 * spans as each test needs. The hasher tests cover the three modes, extended output, piecewise
 * updates and forks. The tree tests build root or subtree values out of chunk and parent values,
 * where the counter passed in must be the chunk's position in the whole input, and compare them
 * with a one-shot result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "store_core/blake3.h"

namespace store_core::blake3 {
namespace {

constexpr std::string_view kVectorContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// The pattern has to match the one behind the JSON hashes. Its period 251 does not divide 1024, so
// neighbouring chunks differ: byte 1024 is 20, not 0, and swapped chunks would show.
Bytes vector_input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

TEST(Blake3, OfficialVectors) {
  std::ifstream f(BLAKE3_VECTORS_JSON);
  ASSERT_TRUE(f) << "missing " << BLAKE3_VECTORS_JSON;
  const auto doc = nlohmann::json::parse(f);
  const std::string key_text = doc["key"];
  Key key;
  std::copy(key_text.begin(), key_text.end(), key.begin());
  // An empty case list would let the loop below pass without checking anything.
  ASSERT_GT(doc["cases"].size(), 20u);
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    const Bytes in = vector_input(len);
    const std::string want_hash = c["hash"], want_keyed = c["keyed_hash"], want_derive = c["derive_key"];
    SCOPED_TRACE(len);
    // The vectors hold extended output in hex; its first 32 bytes, 64 digits, are the ordinary
    // hash.
    EXPECT_EQ(hash(in).to_string(), want_hash.substr(0, 64));
    EXPECT_EQ(keyed_hash(key, in).to_string(), want_keyed.substr(0, 64));
    EXPECT_EQ(to_hex(derive_key(kVectorContext, in)), want_derive.substr(0, 64));

    // Extended output, whole and from an offset, in each mode.
    Bytes out(want_hash.size() / 2);
    Hasher().update(in).finalize_xof(out);
    EXPECT_EQ(to_hex(out), want_hash);
    Hasher::keyed(key).update(in).finalize_xof(out);
    EXPECT_EQ(to_hex(out), want_keyed);
    OutputReader reader(Hasher::derive_key(kVectorContext).update(in));
    // Splitting at 50 makes the second fill start inside a 64-byte output block, so the reader has
    // to remember its offset. The vector must be longer than 50 bytes, or the subtraction would
    // wrap.
    Bytes first(50), rest(out.size() - 50);
    reader.fill(first);
    reader.fill(rest);
    EXPECT_EQ(to_hex(first) + to_hex(rest), want_derive);
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  const Bytes in = vector_input(10000);
  Hasher h;
  // Steps of 7 straddle block and chunk borders; the last one is short, 10000 − 9996 = 4 bytes.
  for (std::size_t i = 0; i < in.size(); i += 7) h.update(ByteSpan(in).subspan(i, std::min<std::size_t>(7, in.size() - i)));
  EXPECT_EQ(h.finalize(), hash(in));
  Hasher copy = h;
  EXPECT_EQ(copy.finalize(), h.finalize());
}

// A hasher forked mid-input (as each piece's nonce forks the segment's) goes on alone: copies,
// moves and assignments share no state with the one they came from.
TEST(Blake3, ForkedHashersGoOnAlone) {
  const Bytes in = vector_input(5000);
  // The fork at 3000 falls 952 bytes into the third chunk, so a copy must carry a half-filled
  // chunk along with the finished ones.
  const ByteSpan head = ByteSpan(in).first(3000), a = ByteSpan(in).subspan(3000, 1000), b = ByteSpan(in).subspan(4000);
  const auto joined = [&](ByteSpan tail) {
    Bytes all(head.begin(), head.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return hash(all);
  };
  Hasher base;
  base.update(head);
  Hasher copied = base;
  copied.update(a);
  Hasher taken = base;
  Hasher moved = std::move(taken);
  moved.update(b);
  Hasher assigned;
  // Old input in the target must vanish on assignment, not be mixed into the new state.
  assigned.update(b);
  assigned = base;
  assigned.update(a);
  // Finalized after the forks took more input, so any state they shared with base would show here.
  EXPECT_EQ(base.finalize(), hash(head));
  EXPECT_EQ(copied.finalize(), joined(a));
  EXPECT_EQ(moved.finalize(), joined(b));
  EXPECT_EQ(assigned.finalize(), joined(a));
  Hasher keyed = Hasher::keyed(Key{7});
  Hasher keyed_copy = keyed;
  keyed.update(a);
  EXPECT_EQ(keyed_copy.update(a).finalize(), keyed_hash(Key{7}, a));
  EXPECT_EQ(keyed.finalize(), keyed_hash(Key{7}, a));
}

// Root of a whole input computed from the tree functions alone, the way a verifier rebuilds it.
Hash tree_root(ByteSpan in) {
  // Empty input still counts as one chunk; rounding up alone would give 0.
  const std::uint64_t chunks = in.empty() ? 1 : (in.size() + kChunkLen - 1) / kChunkLen;
  if (chunks == 1) return root_from_chunk(in);
  // 5000 bytes make 5 chunks: the left subtree takes 4 (4096 bytes) and the right one the last 904
  // bytes, with counter 4.
  const std::uint64_t left = left_subtree_chunks(chunks);
  const auto l = subtree_cv(in.first(left * kChunkLen), 0);
  const auto r = subtree_cv(in.subspan(left * kChunkLen), left);
  // The last merge needs the root form; parent_cv would give an inner chaining value, not the
  // hash.
  return root_from_parent(l, r);
}

TEST(Blake3Tree, RootsMatchThePlainHasher) {
  const Bytes in = vector_input(70 * 1024 + 3);
  for (std::size_t len : {0, 1, 1023, 1024, 1025, 2048, 2049, 3072, 4096, 5000, 8192, 31744, 65536, 70 * 1024 + 3}) {
    EXPECT_EQ(tree_root(ByteSpan(in).first(len)), hash(ByteSpan(in).first(len))) << len;
  }
}

TEST(Blake3Tree, SubtreesComposeFromChunksAndParents) {
  const Bytes in = vector_input(8 * 1024);
  // Eight chunks at counter 8 as a balanced tree of chunk_cv and parent_cv.
  std::vector<ChainingValue> level;
  for (int i = 0; i < 8; ++i) level.push_back(chunk_cv(ByteSpan(in).subspan(i * kChunkLen, kChunkLen), 8 + i));
  while (level.size() > 1) {
    std::vector<ChainingValue> up;
    for (std::size_t i = 0; i < level.size(); i += 2) up.push_back(parent_cv(level[i], level[i + 1]));
    level = up;
  }
  EXPECT_EQ(subtree_cv(in, 8), level[0]);
  // The counter matters: the same bytes at another position give another value.
  EXPECT_NE(subtree_cv(in, 16), level[0]);
  EXPECT_NE(chunk_cv(ByteSpan(in).first(kChunkLen), 0), chunk_cv(ByteSpan(in).first(kChunkLen), 1));
  EXPECT_EQ(left_subtree_chunks(2), 1u);
  EXPECT_EQ(left_subtree_chunks(3), 2u);
  // A full power of two is split in half, since the right side may not be empty: 4 gives 2, not 4.
  EXPECT_EQ(left_subtree_chunks(4), 2u);
  EXPECT_EQ(left_subtree_chunks(5), 4u);
  EXPECT_EQ(left_subtree_chunks(1025), 1024u);
  EXPECT_EQ(left_subtree_chunks((std::uint64_t{1} << 63) + 1), std::uint64_t{1} << 63);
  EXPECT_EQ(left_subtree_chunks(~std::uint64_t{0}), std::uint64_t{1} << 63);
}

TEST(Blake3Tree, ChunkFunctionsTakeOneChunkAtMost) {
  const Bytes in = vector_input(2000);
  EXPECT_EQ(root_from_chunk(ByteSpan(in).first(kChunkLen)), hash(ByteSpan(in).first(kChunkLen)));
  EXPECT_EQ(chunk_cv(ByteSpan(in).first(kChunkLen), 3), subtree_cv(ByteSpan(in).first(kChunkLen), 3));
}

// Outside their contract the tree functions stop the process instead of hashing a prefix.
TEST(Blake3TreeDeathTest, RefusesWhatIsOutsideTheContract) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes in = vector_input(2000);
  EXPECT_DEATH(root_from_chunk(in), "blake3");
  EXPECT_DEATH(root_from_chunk(ByteSpan(in).first(kChunkLen + 1)), "blake3");
  EXPECT_DEATH(chunk_cv(ByteSpan(in).first(kChunkLen + 1), 0), "blake3");
  EXPECT_DEATH(left_subtree_chunks(1), "blake3");
  EXPECT_DEATH(left_subtree_chunks(0), "blake3");
}

// The batched form against subtree_cv on each subtree: whole and partial last subtrees, one
// input shorter than a subtree, more subtrees than one batch holds, and a counter offset.
TEST(Blake3Tree, BatchedSubtreesMatchOneByOne) {
  struct Case {
    std::size_t len;
    std::uint64_t subtree_chunks;
    std::uint64_t first_subtree;
  };
  const Case cases[] = {
      {0, 16, 0},          {1, 16, 0},           {16 * 1024, 16, 0},     {3 * 16 * 1024 + 5, 16, 2},
      {70 * 16 * 1024, 16, 0}, {5000, 1, 3},     {130 * 2048 + 1, 2, 5}, {4 * 1024, 8, 1},
  };
  const Bytes in = vector_input(70 * 16 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes in subtrees of " << c.subtree_chunks);
    const ByteSpan data = ByteSpan(in).first(c.len);
    const std::uint64_t len = c.subtree_chunks * kChunkLen;
    // Same rule as for chunks: zero bytes still make one subtree. 130 · 2048 + 1 bytes in subtrees
    // of 2 chunks make 131, the last holding a single byte.
    const std::size_t count = c.len == 0 ? 1 : (c.len + len - 1) / len;
    std::vector<ChainingValue> got(count);
    subtree_cvs(data, c.first_subtree * c.subtree_chunks, c.subtree_chunks, got);
    for (std::size_t i = 0; i < count; ++i) {
      const ByteSpan part = data.subspan(i * len, std::min<std::size_t>(len, c.len - i * len));
      ASSERT_EQ(got[i], subtree_cv(part, (c.first_subtree + i) * c.subtree_chunks)) << "subtree " << i;
    }
  }
}

}  // namespace
}  // namespace store_core::blake3
