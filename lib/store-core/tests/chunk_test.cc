/*
 * Tests content-defined chunking: the gear table derived from a key, the masks chosen for an
 * average size, the cut rule, and the Chunker that applies it to a stream of reads. ScriptedSource
 * plays a source with short reads, interruptions or a failure, and cut_all drains a Chunker into a
 * list of segments. Segment lengths are then compared with hand-worked numbers, with cut_point run
 * over the whole input, or with the size bounds. Joining the segments again shows that no byte is
 * lost or moved.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "store_core/blake3.h"
#include "store_core/chunk.h"
#include "store_core/contexts.h"

namespace store_core {
namespace {

using chunk::Sizes;

constexpr Sizes kSmall{256, 1024, 4096};

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() >> 56);
  return b;
}

chunk::Key key_of(std::uint8_t v) {
  chunk::Key k;
  k.fill(v);
  return k;
}

// gear_ls has to stay the gear entry shifted left by one, the relation
// ComesFromTheDerivedKeyStream checks for derived tables.
chunk::GearTable constant_gear(std::uint64_t g) {
  chunk::GearTable t;
  t.gear.fill(g);
  t.gear_ls.fill(g << 1);
  return t;
}

// Delivers `data` in reads whose sizes come from `next_size`; every `interrupt_every`-th call
// fails with EINTR first; with `fail_after` set, fails with EIO once that many bytes are out.
class ScriptedSource : public ByteSource {
 public:
  ScriptedSource(ByteSpan data, std::function<std::size_t()> next_size, int interrupt_every = 0,
                 std::optional<std::size_t> fail_after = std::nullopt)
      : data_(data), next_size_(std::move(next_size)), interrupt_every_(interrupt_every), fail_after_(fail_after) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    ++calls_;
    // Returns before pos_ moves, so a repeated call loses nothing. Failed calls count too: with 3,
    // calls 3, 6 and 9 fail.
    if (interrupt_every_ && calls_ % interrupt_every_ == 0) return std::unexpected(IoError{"interrupted", EINTR});
    if (fail_after_ && pos_ >= *fail_after_) return std::unexpected(IoError::from_errno(EIO, "чтение файла"));
    // A scripted size of 0 is raised to 1, since a 0-byte read would be taken for the end of
    // input.
    std::size_t n = std::min({out.size(), data_.size() - pos_, std::max<std::size_t>(next_size_(), 1)});
    if (fail_after_) n = std::min(n, *fail_after_ - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  ByteSpan data_;
  std::function<std::size_t()> next_size_;
  int interrupt_every_;
  std::optional<std::size_t> fail_after_;
  std::size_t pos_ = 0;
  int calls_ = 0;
};

template <class Make>
std::vector<Bytes> cut_all(ByteSource& src, const Sizes& sizes, const Make& gear_or_key) {
  Chunker c(src, sizes, gear_or_key);
  std::vector<Bytes> out;
  for (;;) {
    auto next = c.next_chunk();
    EXPECT_TRUE(next) << (next ? "" : next.error().display());
    // Two layers: a failed result is an error, a successful but empty one is the end of input.
    if (!next || !*next) break;
    out.push_back((*next)->to_bytes());
  }
  // Once exhausted, it stays exhausted.
  auto again = c.next_chunk();
  EXPECT_TRUE(again && !*again);
  return out;
}

std::vector<std::size_t> lengths(const std::vector<Bytes>& segs) {
  std::vector<std::size_t> out;
  for (const auto& s : segs) out.push_back(s.size());
  return out;
}

Bytes joined(const std::vector<Bytes>& segs) {
  Bytes out;
  for (const auto& s : segs) out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(ChunkGear, ComesFromTheDerivedKeyStream) {
  const auto key = key_of(0x42);
  const auto t = chunk::gear_table(key);
  // The first 32 bytes of the stream are derive_key(context, key).
  const auto dk = blake3::derive_key(contexts::kChunkGear, key);
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    // Entries are little-endian: entry i takes bytes 8i to 8i+7, so the 32 bytes of dk give
    // entries 0 to 3.
    for (std::size_t j = 0; j < 8; ++j) v |= std::uint64_t{dk[8 * i + j]} << (8 * j);
    EXPECT_EQ(t.gear[i], v) << i;
  }
  // The rest continues the same extendable output, entry 255 included.
  std::array<std::uint8_t, 8> last;
  blake3::Hasher::derive_key(contexts::kChunkGear).update(key).finalize_xof(last, 255 * 8);
  std::uint64_t v255 = 0;
  for (std::size_t j = 0; j < 8; ++j) v255 |= std::uint64_t{last[j]} << (8 * j);
  EXPECT_EQ(t.gear[255], v255);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(t.gear_ls[i], t.gear[i] << 1) << i;

  EXPECT_NE(chunk::gear_table(key_of(0x43)).gear, t.gear);
}

TEST(ChunkMasks, TableAndSelection) {
  const std::uint64_t expected[26] = {
      0, 0, 0, 0, 0, 0x1804110, 0x1803110, 0x18035100, 0x1800035300, 0x19000353000, 0x590003530000,
      0xd90003530000, 0xd90103530000, 0xd90303530000, 0xd90313530000, 0xd90f03530000, 0xd90303537000,
      0xd90703537000, 0xd90707537000, 0xd91707537000, 0xd91747537000, 0xd91767537000, 0xd93767537000,
      0xd93777537000, 0xd93777577000, 0xdb3777577000,
  };
  for (int n = 0; n < 26; ++n) {
    EXPECT_EQ(chunk::kMasks[n], expected[n]) << n;
    // A cut needs all masked bits to be zero, so on random data a mask of n bits is met about once
    // in 2^n positions. Below 5 the table holds zero masks, which match at once.
    if (n >= 5) {
      EXPECT_EQ(std::popcount(chunk::kMasks[n]), n) << n;
    }
  }

  struct Case {
    std::size_t avg;
    int s, l;  // mask indices
  };
  // The average's log2 is rounded to the nearest integer; one more indexes mask_s, one less
  // mask_l. For 1024 that is 10, hence 11 and 9; for 3 it is 1.58, rounded to 2, hence 3 and 1.
  const Case cases[] = {
      {std::size_t{8} << 20, 24, 22},  // the uploader's average
      {1024, 11, 9},
      {181, 8, 6},  // log2 = 7.4998: rounds down
      {182, 9, 7},  // log2 = 7.5078: rounds up
      {2, 2, 0},
      {3, 3, 1},  // log2 = 1.58
      {std::size_t{1} << 24, 25, 23},
  };
  const auto gear = chunk::gear_table(key_of(1));
  for (const auto& c : cases) {
    const auto p = chunk::cut_params({1, c.avg, 2 * c.avg}, gear);
    EXPECT_EQ(p.mask_s, chunk::kMasks[c.s]) << c.avg;
    EXPECT_EQ(p.mask_l, chunk::kMasks[c.l]) << c.avg;
  }
}

TEST(ChunkerDeathTest, AverageOutsideTheMaskTableIsAnInternalFault) {
  const auto gear = chunk::gear_table(key_of(1));
  EXPECT_DEATH(chunk::cut_params({1, 1, 8}, gear), "");
  EXPECT_DEATH(chunk::cut_params({1, std::size_t{1} << 25, std::size_t{1} << 26}, gear), "");
  EXPECT_DEATH(chunk::cut_params({1, 0, 8}, gear), "");
}

TEST(Chunker, KnownCutsWithConstantGear) {
  // A zero gear meets every mask at once: each segment ends at the first position looked at,
  // 2·floor(min/2) bytes in. The gear −2^12 keeps bit 12 (in both masks for avg 256) set in
  // every hash state, so no cut is ever found and segments run to max.
  const auto zero = constant_gear(0);
  // Each step doubles the hash and adds −2^12, so it goes from −1 to −3 to −7 times 2^12: an odd
  // multiple every time, which is why bit 12 stays set.
  const auto never = constant_gear(~std::uint64_t{0xfff});
  struct Case {
    const char* what;
    const chunk::GearTable* gear;
    Sizes sizes;
    std::size_t input;
    std::vector<std::size_t> segments;
  };
  // A remainder no longer than min is returned whole. With min 257 the first look is at 2 · 128 =
  // 256, so 1000 splits into three times 256 and 232; 250 with min 100 leaves 50.
  const Case cases[] = {
      {"zero gear, even min", &zero, {256, 512, 1024}, 1000, {256, 256, 256, 232}},
      {"zero gear, odd min", &zero, {257, 512, 1024}, 1000, {256, 256, 256, 232}},
      {"zero gear, rest above min", &zero, {100, 512, 1024}, 250, {100, 100, 50}},
      {"no cut: 2·max + 1", &never, {64, 256, 1024}, 2049, {1024, 1024, 1}},
      {"no cut: exact max", &never, {64, 256, 1024}, 1024, {1024}},
      {"below min", &zero, {256, 512, 1024}, 256, {256}},
      {"empty", &zero, {256, 512, 1024}, 0, {}},
      // With min below 2 a cut at 0 would repeat forever; the first segment is still not empty.
      {"zero gear, min 0", &zero, {0, 4, 16}, 5, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    // The content cannot affect the lengths, as the gear has one value for every byte; it matters
    // for the joined comparison.
    const Bytes data = random_bytes(c.input, 7);
    SpanSource src(data);
    const auto segs = cut_all(src, c.sizes, *c.gear);
    EXPECT_EQ(lengths(segs), c.segments) << c.what;
    EXPECT_EQ(joined(segs), data) << c.what;
  }
}

TEST(Chunker, CutsDoNotDependOnReadSizes) {
  const Bytes data = random_bytes(300'000, 1);
  const auto key = key_of(9);
  const auto gear = chunk::gear_table(key);
  // Odd bounds put the pair scan's ends and the mask switch mid-pair.
  for (const Sizes sizes : {kSmall, Sizes{301, 1001, 2999}}) {
    // Reference: the cut rule applied to the whole input, one segment after another.
    const auto params = chunk::cut_params(sizes, gear);
    std::vector<std::size_t> expected;
    // cut_point sees at most max bytes at a time. The loop relies on it returning at least 1 for a
    // non-empty rest.
    for (std::size_t pos = 0; pos < data.size();) {
      const std::size_t rest = std::min(data.size() - pos, sizes.max);
      const std::size_t n = chunk::cut_point(ByteSpan(data).subspan(pos, rest), params);
      expected.push_back(n);
      pos += n;
    }
    // With cuts at max alone, kSmall would give 74 segments (300000 / 4096, rounded up), so
    // passing 100 needs cuts found in the content.
    ASSERT_GT(expected.size(), 100u);

    std::mt19937 rng(3);
    struct Case {
      const char* what;
      std::function<std::size_t()> size;
      int interrupt_every;
    };
    const Case cases[] = {
        {"1-byte reads", [] { return std::size_t{1}; }, 0},
        {"1 MiB reads", [] { return std::size_t{1} << 20; }, 0},
        {"odd reads", [] { return std::size_t{4097}; }, 0},
        {"random reads", [&rng] { return std::size_t{rng() % 9000}; }, 0},
        {"interrupted reads", [] { return std::size_t{333}; }, 3},
    };
    for (const auto& c : cases) {
      ScriptedSource src(data, c.size, c.interrupt_every);
      // Built from the key, while the reference used gear_table(key), so this also checks the
      // table the Chunker derives for itself.
      const auto segs = cut_all(src, sizes, key);
      EXPECT_EQ(lengths(segs), expected) << c.what << " min " << sizes.min;
      EXPECT_EQ(joined(segs), data) << c.what << " min " << sizes.min;
    }
  }
}

TEST(Chunker, InterruptedFirstReadIsRepeated) {
  const Bytes data = random_bytes(20'000, 2);
  SpanSource plain(data);
  const auto want = cut_all(plain, kSmall, key_of(5));

  int calls = 0;
  ScriptedSource inner(data, [] { return std::size_t{1} << 20; });
  // ScriptedSource cannot fail just its first call: with interrupt_every 1 each call would fail.
  // This wrapper does, then passes every later call on.
  struct FirstInterrupted : ByteSource {
    ByteSource& inner;
    int& calls;
    FirstInterrupted(ByteSource& i, int& c) : inner(i), calls(c) {}
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
      if (calls++ == 0) return std::unexpected(IoError{"interrupted", EINTR});
      return inner.read(out);
    }
  } src(inner, calls);
  EXPECT_EQ(cut_all(src, kSmall, key_of(5)), want);
  EXPECT_GT(calls, 1);
}

TEST(Chunker, SegmentBoundsOnRandomData) {
  for (const Sizes sizes : {kSmall, Sizes{301, 1000, 3000}, Sizes{64, 64, 128}}) {
    const Bytes data = random_bytes(200'000, sizes.min);
    SpanSource src(data);
    const auto segs = cut_all(src, sizes, key_of(3));
    ASSERT_GT(segs.size(), 1u);
    // The last segment is left out of the lower bound, as it takes whatever remains. For an odd
    // min the bound is one less: 301 allows 300.
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      EXPECT_GE(segs[i].size(), 2 * (sizes.min / 2)) << sizes.min << " #" << i;
      EXPECT_LE(segs[i].size(), sizes.max) << sizes.min << " #" << i;
    }
    EXPECT_LE(segs.back().size(), sizes.max);
    EXPECT_EQ(joined(segs), data);
  }
}

TEST(Chunker, OtherKeysCutElsewhere) {
  const Bytes data = random_bytes(100'000, 4);
  SpanSource a(data), b(data), again(data);
  const auto first = lengths(cut_all(a, kSmall, key_of(1)));
  EXPECT_NE(lengths(cut_all(b, kSmall, key_of(2))), first);
  EXPECT_EQ(lengths(cut_all(again, kSmall, key_of(1))), first);
}

TEST(Chunker, ReadErrorBecomesIo) {
  const Bytes data = random_bytes(10'000, 5);
  // Bytes 0 to 5999 can be read; after that every call fails with EIO.
  ScriptedSource src(data, [] { return std::size_t{1000}; }, 0, 6000);
  Chunker c(src, kSmall, key_of(1));
  std::size_t delivered = 0;
  for (;;) {
    auto next = c.next_chunk();
    if (!next) {
      EXPECT_EQ(next.error().kind(), CoreError::Kind::Io);
      EXPECT_EQ(next.error().display(), "ввод-вывод: чтение файла: Input/output error (os error 5)");
      break;
    }
    ASSERT_TRUE(*next) << "the error must not be swallowed as an end of input";
    delivered += (*next)->size();
  }
  // Segments cut before the failure come from whole buffers only.
  EXPECT_LE(delivered, 6000u);
}

TEST(Chunker, UploadSizesKeepSmallFilesWhole) {
  // The border case: a file of exactly min bytes must still come out as one segment.
  const Bytes data = random_bytes(chunk::kUploadSizes.min, 6);
  SpanSource src(data);
  const auto segs = cut_all(src, chunk::kUploadSizes, key_of(8));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], data);
}

}  // namespace
}  // namespace store_core
