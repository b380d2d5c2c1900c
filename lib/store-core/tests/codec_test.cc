/*
 * Tests a segment codec that puts a 4-byte little-endian length and zero fill around a segment,
 * cuts the result into k data shards, adds m parity shards and describes them all in a Stripe. The
 * checks run from shard lengths through encoding, the descriptor's byte form and whole-stripe
 * decoding to reading a plaintext range from pieces of data shards. Rs and Clay often go through
 * the same case tables, so their shared behaviour is pinned once. Expected errors are compared as
 * full text, so changing a message or the order of two checks fails a test. Inputs come from
 * seeded generators and repeat from run to run.
 */
#include "store_core/codec.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store_core/blake3.h"
#include "store_core/clay.h"
#include "store_core/crypto.h"
#include "store_core/rs.h"

namespace store_core {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the same
// namespace as Stripe, outside the nested codec namespace. A failed comparison then shows the
// descriptor's fields and not its raw bytes.
void PrintTo(const Stripe& s, std::ostream* os) { *os << debug_text(s); }

namespace codec {
namespace {

// The standard fixes the output of mt19937_64 for a given seed, so the same n and seed give the
// same bytes on every platform. Each byte is the low eight bits of one draw, which makes a shorter
// result with the same seed a prefix of a longer one.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

crypto::Key key_of(std::uint8_t v) {
  crypto::Key k;
  k.fill(v);
  return k;
}

Hash hash_of(std::uint8_t v) {
  Hash h;
  h.bytes.fill(v);
  return h;
}

// "ok", or the full text of the error.
template <class T>
std::string outcome(const std::expected<T, CoreError>& r) {
  // The value of a success is dropped here, so a test that cares about the payload has to check it
  // separately.
  return r ? std::string("ok") : full_text(r.error());
}

// Each slot is a view into the given shards, not a copy, so the shards must outlive the returned
// vector.
std::vector<ShardSlot> slots_of(const std::vector<Bytes>& shards) {
  return std::vector<ShardSlot>(shards.begin(), shards.end());
}

// Read-only zero pages of any size without committing memory, for inputs at the size limits.
class ZeroRegion {
 public:
  explicit ZeroRegion(std::size_t size) : size_(size) {
    // The mapping reserves address space only: MAP_NORESERVE asks for no swap to back it, and
    // reads of untouched anonymous pages give zeros. That makes a 4 GiB input affordable.
    data_ = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null. Turning it into null gives ok() and
    // the destructor a single value to test.
    if (data_ == MAP_FAILED) data_ = nullptr;
  }
  ~ZeroRegion() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  // The object owns its mapping, so a copy would unmap the same range twice. Declaring the copy
  // operations also keeps the compiler from adding move operations.
  ZeroRegion(const ZeroRegion&) = delete;
  ZeroRegion& operator=(const ZeroRegion&) = delete;
  // After a failed mapping this would pair a null pointer with a nonzero size, so ok() has to be
  // checked before the span is used.
  ByteSpan span() const { return {static_cast<const std::uint8_t*>(data_), size_}; }
  bool ok() const { return data_ != nullptr; }

 private:
  void* data_ = nullptr;
  std::size_t size_;
};

using Encode = std::expected<EncodedStripe, CoreError> (*)(ByteSpan, std::uint8_t, std::uint8_t);

// ---- shard lengths and the stripe buffer ----

TEST(ShardLen, RulesApplyInOrder) {
  // The rules are tried in the order nonzero and even, at most 67108864, then k·shard_len of at
  // least 4 so that the length prefix fits. With k=1 a shard_len of 2 fails the last rule, while
  // k=2 with the same shard_len gives exactly 4 and passes.
  struct Case {
    std::uint64_t k, shard_len;
    std::string want;
  } cases[] = {
      {8, 0, "повреждённый страйп: shard_len нулевой или нечётный"},
      {8, 1, "повреждённый страйп: shard_len нулевой или нечётный"},
      {8, 13825, "повреждённый страйп: shard_len нулевой или нечётный"},
      // Odd and too long: the first rule speaks.
      {1, 67108865, "повреждённый страйп: shard_len нулевой или нечётный"},
      {1, 67108866, "повреждённый страйп: shard_len больше предела"},
      {1, 67108864, "ok"},
      {1, 2, "повреждённый страйп: k·shard_len меньше префикса длины"},
      {2, 2, "ok"},
      {1, 4, "ok"},
      {8, 64, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_shard_len(c.k, c.shard_len)), c.want) << c.k << " " << c.shard_len;
  }
}

TEST(ShardLen, ReedSolomonRoundsUpToWholeBlocks) {
  // The length is the segment plus the 4-byte prefix, divided by k and rounded up, then rounded up
  // to a multiple of 64. For 100000 bytes and k=8, 100004 / 8 rounds up to 12501 and then to 196 ·
  // 64 = 12544. The last case gives 67108928, above the limit that check_shard_len sets: this
  // function computes a length and does not judge it.
  struct Case {
    std::uint64_t len, k, shard_len;
  } cases[] = {
      {100000, 8, 12544}, {0, 8, 64},   {0, 1, 64},           {60, 1, 64},
      {61, 1, 128},       {508, 8, 64}, {509, 8, 128},        {1000, 1, 1024},
      {67108860, 1, 67108864},          {67108861, 1, 67108928},
  };
  for (const Case& c : cases) EXPECT_EQ(rs_shard_len(c.len, c.k), c.shard_len) << c.len << "/" << c.k;
}

TEST(EncodeRs, DataShardsAreTheStripeBuffer) {
  // zero_fill is what remains after prefix and segment: for 100000 bytes, 8 · 12544 − 100004 =
  // 348. At 508 bytes nothing remains, and one byte more doubles the shard to 128 and leaves 511
  // bytes of fill.
  struct Case {
    std::size_t len;
    std::uint8_t k, m;
    std::size_t shard_len, zero_fill;
  } cases[] = {
      {100000, 8, 6, 12544, 348},
      {0, 8, 6, 64, 508},
      {508, 8, 6, 64, 0},  // L + 4 fills the shards exactly
      {509, 8, 6, 128, 511},
      {1000, 1, 2, 1024, 20},
      {37, 3, 1, 64, 151},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const Bytes segment = random_bytes(c.len, c.len);
    auto r = encode_rs(segment, c.k, c.m);
    ASSERT_TRUE(r) << full_text(r.error());
    const Stripe& s = r->stripe;
    EXPECT_EQ(s.shard_len, c.shard_len);
    EXPECT_EQ(s.k, c.k);
    EXPECT_EQ(s.m, c.m);
    EXPECT_EQ(s.code, StripeCode::Rs);
    EXPECT_EQ(s.hash, blake3::hash(segment));
    ASSERT_EQ(r->shards.size(), std::size_t{c.k} + c.m);

    // The expected buffer is built by hand, so the prefix's byte order is checked independently of
    // the encoder. A length of 100000, or 0x186A0, gives A0 86 01 00.
    Bytes buffer = {static_cast<std::uint8_t>(c.len), static_cast<std::uint8_t>(c.len >> 8),
                    static_cast<std::uint8_t>(c.len >> 16), static_cast<std::uint8_t>(c.len >> 24)};
    buffer.insert(buffer.end(), segment.begin(), segment.end());
    buffer.resize(buffer.size() + c.zero_fill);
    ASSERT_EQ(buffer.size(), c.k * c.shard_len);
    Bytes joined;
    // Joining only the first k shards shows that the code is systematic: the data shards are
    // consecutive cuts of the buffer, with nothing reordered or transformed.
    for (std::size_t i = 0; i < c.k; ++i) joined.insert(joined.end(), r->shards[i].begin(), r->shards[i].end());
    EXPECT_EQ(joined, buffer);

    // Parity is the coder's recovery over the data shards; every hash is of its shard.
    const std::vector<std::span<const std::uint8_t>> data(r->shards.begin(), r->shards.begin() + c.k);
    const auto parity = rs::encode(c.k, c.m, data).value();
    for (std::size_t j = 0; j < c.m; ++j) EXPECT_TRUE(std::ranges::equal(r->shards[c.k + j], parity[j])) << j;
    ASSERT_EQ(s.shard_hashes.size(), r->shards.size());
    for (std::size_t i = 0; i < r->shards.size(); ++i) {
      EXPECT_EQ(r->shards[i].size(), c.shard_len);
      EXPECT_EQ(s.shard_hashes[i], blake3::hash(r->shards[i]));
    }
  }
}

TEST(EncodeStripe, RefusesParametersThenLengthThenShardLength) {
  // 2^32 bytes is the first length that a 4-byte prefix cannot express.
  const ZeroRegion huge(std::size_t{1} << 32);
  const ZeroRegion limit(67108861);
  ASSERT_TRUE(huge.ok() && limit.ok());
  const Bytes small(10);
  // The rows that break two rules fix the order: a 4 GiB segment with k=0 must report the
  // parameters, not the length. In the last row 67108861 bytes plus the prefix come to one byte
  // over the largest shard, and with k=1 there is no second data shard to take it.
  struct Case {
    ByteSpan segment;
    std::uint8_t k, m;
    std::string want;
  } cases[] = {
      {small, 0, 6, "неверные параметры кодирования k=0, m=6"},
      {small, 8, 0, "неверные параметры кодирования k=8, m=0"},
      {huge.span(), 0, 6, "неверные параметры кодирования k=0, m=6"},
      {huge.span(), 8, 6, "повреждённый страйп: сегмент больше 4 ГиБ"},
      {huge.span().first(67108861), 1, 1, "повреждённый страйп: shard_len больше предела"},
  };
  // Both encoders must give the same text for each row, so the shared checks cannot drift apart
  // between the codes.
  for (const Encode encode : {Encode{encode_rs}, Encode{encode_clay}}) {
    for (const Case& c : cases) {
      EXPECT_EQ(outcome(encode(c.segment, c.k, c.m)), c.want) << c.segment.size();
    }
  }
}

// ---- decode_rs ----

struct RsFixture {
  // Members are initialised in declaration order and coded is built from segment, so segment must
  // stay first.
  Bytes segment = random_bytes(5000, 3);
  EncodedStripe coded = encode_rs(segment, 8, 6).value();

  // The views point into this fixture's shards, so the fixture must outlive them.
  std::vector<ShardView> views(std::initializer_list<std::size_t> indices) const {
    std::vector<ShardView> v;
    for (std::size_t i : indices) v.push_back({i, coded.shards[i]});
    return v;
  }
  std::vector<Bytes> data() const { return {coded.shards.begin(), coded.shards.begin() + 8}; }
};

TEST(DecodeRs, AllDataShardsAreReturnedWithoutTheCoder) {
  const RsFixture f;
  EXPECT_EQ(decode_rs(f.coded.stripe, f.views({0, 1, 2, 3, 4, 5, 6, 7})).value(), f.data());
  // A parity shard the coder would refuse shows that it is not called.
  std::vector<ShardView> with_bad_parity = f.views({0, 1, 2, 3, 4, 5, 6, 7});
  // Kept as a named local because the view pushed below only borrows its bytes.
  const Bytes short_parity(10);
  with_bad_parity.push_back({13, short_parity});
  EXPECT_EQ(decode_rs(f.coded.stripe, with_bad_parity).value(), f.data());
}

TEST(DecodeRs, RestoresMissingDataShards) {
  const RsFixture f;
  // The first set lacks six data shards, as many as there are parity shards, which is the most an
  // 8+6 stripe can lose. The second lacks a single data shard, and the last passes more shards
  // than are needed.
  const std::vector<std::vector<ShardView>> sets = {
      f.views({0, 1, 8, 9, 10, 11, 12, 13}),
      f.views({0, 1, 2, 3, 4, 5, 6, 13}),
      f.views({2, 4, 6, 7, 8, 10, 12, 13}),
      f.views({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
  };
  for (const auto& set : sets) EXPECT_EQ(decode_rs(f.coded.stripe, set).value(), f.data());
  // Seven shards are one below k, and the count is refused with a codec error, not one from the
  // coder.
  EXPECT_EQ(outcome(decode_rs(f.coded.stripe, f.views({0, 1, 2, 8, 9, 10, 11}))),
            "недостаточно целых шардов: есть 7, нужно 8");
}

TEST(DecodeRs, EveryGivenShardGoesToTheCoder) {
  const RsFixture f;
  // Data shard 0 is missing; the thirteenth shard is too short. Given only k shards the coder
  // could succeed; given all, it must refuse.
  std::vector<ShardView> given = f.views({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // Two bytes off keeps the length even, so the shard is wrong only in differing from its
  // neighbours.
  const Bytes short_parity(f.coded.stripe.shard_len - 2);
  given.push_back({13, short_parity});
  std::vector<rs::ShardRef> originals, recovery;
  // The coder numbers originals and recovery shards separately, each from zero, while a stripe
  // numbers them in one run. Stripe shard 13 is therefore recovery shard 13 − 8 = 5.
  for (const auto& g : given) (g.index < 8 ? originals : recovery).push_back({g.index < 8 ? g.index : g.index - 8, g.bytes});
  // The expected error is taken from the coder itself, so the test does not depend on how the
  // coder words it.
  const rs::Error coder = rs::decode(8, 6, originals, recovery).error();

  const auto r = decode_rs(f.coded.stripe, given);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::reed_solomon(coder.display(), coder.debug()));
  EXPECT_EQ(r.error().kind(), CoreError::Kind::ReedSolomon);
  // The coder's text appears twice because the full text joins the error's own message, which
  // already includes it, with the message of its cause.
  EXPECT_EQ(full_text(r.error()), "reed-solomon: " + coder.display() + ": " + coder.display());
  EXPECT_EQ(r.error().debug(), "ReedSolomon(" + coder.debug() + ")");
}

// ---- the Stripe descriptor ----

Stripe small_stripe(StripeCode code) {
  // The smallest consistent descriptor: k+m is 2 and there are two shard hashes. The hashes are
  // fill patterns that match no shard, so it suits tests of the descriptor's form, not decoding.
  return Stripe{hash_of(0xAA), 1, 1, 300, {hash_of(1), hash_of(2)}, code};
}

TEST(StripeForm, CompactBytesAndDebugText) {
  Bytes want(32, 0xAA);
  // After the 32-byte hash come k and m as single bytes, shard_len as a varint, and the number of
  // hashes. The length 300 does not fit seven bits: its low seven bits are 0x2C, stored as 0xAC
  // with the continuation bit, and the rest is 0x02.
  want.insert(want.end(), {1, 1, 0xAC, 0x02, 0x02});
  want.insert(want.end(), 32, 1);
  want.insert(want.end(), 32, 2);
  // The code is the final byte, 0 for Rs and 1 for Clay.
  want.push_back(0);
  EXPECT_EQ(encode_to_vec(small_stripe(StripeCode::Rs)), want);
  want.back() = 1;
  EXPECT_EQ(encode_to_vec(small_stripe(StripeCode::Clay)), want);

  // serialize appends.
  Bytes out = {9, 9};
  small_stripe(StripeCode::Clay).serialize(out);
  EXPECT_EQ(out.size(), 2 + want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 2));

  const auto hex_of = [](const char* byte) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += byte;
    return out;
  };
  EXPECT_EQ(debug_text(small_stripe(StripeCode::Clay)),
            "Stripe { hash: Hash(" + hex_of("aa") + "), k: 1, m: 1, shard_len: 300, shard_hashes: [Hash(" +
                hex_of("01") + "), Hash(" + hex_of("02") + ")], code: Clay }");
}

TEST(StripeForm, SizesForEightPlusSix) {
  // With 14 shards the form takes 32 + 1 + 1 bytes for hash, k and m, 2 for shard_len, 1 for the
  // count, 14 · 32 = 448 for the hashes and 1 for the code, 486 in all. A shard_len of 138240 is
  // above 16383 and needs a third varint byte, which gives 487.
  struct Case {
    std::size_t len;
    std::uint32_t shard_len;
    std::size_t compact;
  } cases[] = {{100000, 13824, 486}, {1048832, 138240, 487}};
  for (const Case& c : cases) {
    const auto r = encode_clay(Bytes(c.len, 7), 8, 6).value();
    EXPECT_EQ(r.stripe.shard_len, c.shard_len);
    EXPECT_EQ(encode_to_vec(r.stripe).size(), c.compact);
    const Bytes compact = encode_to_vec(r.stripe);
    Reader reader(compact);
    EXPECT_EQ(Stripe::decode(reader).value(), r.stripe);
    // Decoding must consume exactly what serialize wrote, since a reader may hold further data
    // after the stripe.
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(StripeForm, DecodeRefusals) {
  const Bytes good = encode_to_vec(small_stripe(StripeCode::Rs));
  // Each proper prefix must be reported as short input, wherever the cut falls: inside a hash,
  // between fields or just before the code byte.
  for (std::size_t n = 0; n < good.size(); ++n) {
    Reader r(ByteSpan(good).first(n));
    EXPECT_EQ(Stripe::decode(r).error(), EncodingError::Kind::InputTooShort) << n;
  }
  Bytes bad_code = good;
  bad_code.back() = 2;
  Reader r1(bad_code);
  EXPECT_EQ(Stripe::decode(r1).error(), EncodingError::Kind::Rejected);

  // A shard_len above u32.
  Bytes wide(good.begin(), good.begin() + 34);
  // The first four bytes carry 28 set bits and 0x10 adds bit 32, so the value just passes the
  // 32-bit range. It has to be refused, not cut down to its low bits.
  wide.insert(wide.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00});
  Reader r2(wide);
  EXPECT_EQ(Stripe::decode(r2).error(), EncodingError::Kind::MalformedVarint);
}

TEST(StripeKey, HashOfFiveAndTheCompactForm) {
  const Stripe base = small_stripe(StripeCode::Rs);
  // The key hashes a leading byte 5 before the compact form, so it differs from a plain hash of
  // the serialized descriptor.
  Bytes prefixed = {5};
  base.serialize(prefixed);
  EXPECT_EQ(base.stripe_key(), blake3::hash(prefixed));

  // The first variant stays unchanged and each of the other six alters a different field. Seven
  // distinct keys show that no field is left out of the hash.
  std::vector<Stripe> variants(7, base);
  variants[1].hash.bytes[31] ^= 1;
  variants[2].k = 2;
  variants[3].m = 2;
  variants[4].shard_len = 302;
  variants[5].shard_hashes[1].bytes[0] ^= 1;
  variants[6].code = StripeCode::Clay;
  std::set<Hash> keys;
  for (const Stripe& s : variants) keys.insert(s.stripe_key());
  EXPECT_EQ(keys.size(), variants.size());
}

// ---- encode_segment ----

// Memory nobody may read: a plaintext there crashes whatever hashes or seals it.
class UnreadableRegion {
 public:
  explicit UnreadableRegion(std::size_t size) : size_(size) {
    // PROT_NONE makes a read of the region fault, unlike the zero pages above, which can be read
    // freely.
    data_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data_ == MAP_FAILED) data_ = nullptr;
  }
  ~UnreadableRegion() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  UnreadableRegion(const UnreadableRegion&) = delete;
  UnreadableRegion& operator=(const UnreadableRegion&) = delete;
  ByteSpan span() const { return {static_cast<const std::uint8_t*>(data_), size_}; }
  bool ok() const { return data_ != nullptr; }

 private:
  void* data_ = nullptr;
  std::size_t size_;
};

TEST(EncodeSegment, RefusesParametersBeforeAnything) {
  // 200+56 makes 256 shards and is refused for both codes, while the 200+55 encoded at the end of
  // the test makes 255 and passes for Rs.
  struct Case {
    std::uint8_t k, m;
    bool clay;
    std::string want;
  } cases[] = {
      {0, 6, false, "неверные параметры кодирования k=0, m=6"},
      {8, 0, true, "неверные параметры кодирования k=8, m=0"},
      {0, 0, false, "неверные параметры кодирования k=0, m=0"},
      {200, 56, false, "неверные параметры кодирования k=200, m=56"},
      {200, 56, true, "неверные параметры кодирования k=200, m=56"},
  };
  // The refusal comes before the plaintext is touched: nothing is hashed or sealed.
  const UnreadableRegion unreadable(1 << 20);
  ASSERT_TRUE(unreadable.ok());
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(encode_segment(unreadable.span(), c.k, c.m, c.clay, key_of(1))), c.want)
        << int{c.k} << "+" << int{c.m};
  }
  EXPECT_EQ(outcome(encode_segment(random_bytes(1000, 1), 200, 55, false, key_of(1))), "ok");
}

TEST(EncodeSegment, DeterministicUnderTheCallersKey) {
  const Bytes plain = random_bytes(150000, 2);
  for (const bool clay : {false, true}) {
    const EncodedSegment a = encode_segment(plain, 8, 6, clay, key_of(1)).value();
    const EncodedSegment b = encode_segment(plain, 8, 6, clay, key_of(1)).value();
    // The segment key depends on the caller's key, so another caller key changes the sealed bytes,
    // and with them the shards and the stripe key.
    const EncodedSegment other = encode_segment(plain, 8, 6, clay, key_of(2)).value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.stripe.stripe_key(), b.stripe.stripe_key());
    EXPECT_NE(a.segment_key, other.segment_key);
    EXPECT_NE(a.shards, other.shards);
    EXPECT_NE(a.stripe.stripe_key(), other.stripe.stripe_key());

    // The segment key is the plaintext's keyed hash under the caller's key. Equal plaintext under
    // an equal key therefore seals to equal bytes, which is what makes the whole result
    // repeatable.
    EXPECT_EQ(a.segment_key, blake3::keyed_hash(key_of(1), plain).bytes);
    EXPECT_EQ(a.plain_len, plain.size());
    EXPECT_EQ(a.stripe.code, clay ? StripeCode::Clay : StripeCode::Rs);
    // The stripe's hash covers the sealed bytes, not the plaintext, so a stripe can be verified by
    // someone who has no key.
    EXPECT_EQ(a.stripe.hash, blake3::hash(crypto::encrypt_segment(a.segment_key, plain)));
  }
}

// A caller's hasher sees every finished shard once, parity included, and its values are the
// stripe's shard hashes; with one that hashes plainly the segment is the same as without.
TEST(EncodeSegment, ACallersHasherSeesEachFinishedShardOnce) {
  const Bytes plain = random_bytes(100000, 3);
  for (const bool clay : {false, true}) {
    SCOPED_TRACE(clay ? "clay" : "rs");
    std::vector<std::pair<std::size_t, Bytes>> seen;
    const ShardHasher plain_hash = [&seen](std::size_t index, ByteSpan shard) {
      // The bytes are copied during the call, and the comparison with the returned shards below
      // shows that a shard does not change after it is hashed.
      seen.emplace_back(index, Bytes(shard.begin(), shard.end()));
      return blake3::hash(shard);
    };
    const EncodedSegment with = encode_segment(plain, 8, 6, clay, key_of(5), plain_hash).value();
    EXPECT_EQ(with, encode_segment(plain, 8, 6, clay, key_of(5)).value());
    ASSERT_EQ(seen.size(), with.shards.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The index must equal the position in seen, so the hasher is called in shard order, data
      // shards first and parity after them.
      EXPECT_EQ(seen[i].first, i);
      EXPECT_EQ(seen[i].second, with.shards[i]) << "shard " << i;
    }

    // This hasher ignores the bytes, which proves that its return value goes into the stripe
    // unchanged and is not recomputed.
    const ShardHasher marked = [](std::size_t index, ByteSpan) { return hash_of(static_cast<std::uint8_t>(index)); };
    const EncodedSegment odd = encode_segment(plain, 8, 6, clay, key_of(5), marked).value();
    for (std::size_t i = 0; i < odd.stripe.shard_hashes.size(); ++i) {
      EXPECT_EQ(odd.stripe.shard_hashes[i], hash_of(static_cast<std::uint8_t>(i)));
    }
  }
}

TEST(EncodeSegment, RoundTripsThroughDecodeAndDecrypt) {
  // The same plaintext needs different shard lengths: Rs rounds to 64 bytes, while the Clay
  // lengths here are multiples of 13824, so even an empty Clay segment takes 13824 bytes per
  // shard.
  struct Case {
    std::size_t len;
    bool clay;
    std::uint32_t shard_len;
  } cases[] = {
      {0, false, 64},        {0, true, 13824},       {1, false, 64},          {1, true, 13824},
      {100000, false, 12608}, {100000, true, 13824}, {200000, false, 25152}, {200000, true, 27648},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << (c.clay ? " clay" : " rs"));
    const Bytes plain = random_bytes(c.len, c.len + 10);
    const EncodedSegment e = encode_segment(plain, 8, 6, c.clay, key_of(9)).value();
    EXPECT_EQ(e.stripe.shard_len, c.shard_len);
    const Bytes sealed = decode_stripe(e.stripe, slots_of(e.shards)).value();
    EXPECT_EQ(sealed.size(), crypto::sealed_segment_len(c.len));
    EXPECT_EQ(blake3::hash(sealed), e.stripe.hash);
    Bytes padded = crypto::decrypt_segment(e.segment_key, sealed, 0, c.len).value();
    ASSERT_GE(padded.size(), c.len);
    // Decryption returns the plaintext with its padding, so the true length has to be known
    // separately; here it comes from the case.
    padded.resize(c.len);
    EXPECT_EQ(padded, plain);
  }
  // The empty segment: only the zero prefix and zero fill, hash of the empty string.
  const EncodedSegment empty = encode_segment({}, 8, 6, false, key_of(9)).value();
  EXPECT_EQ(empty.stripe.hash, blake3::hash({}));
  // A length of zero makes the prefix itself zero, so shard 0 is as blank as the rest.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(empty.shards[i], Bytes(64, 0));
}

// Sealed a piece at a time into the shards, an Rs segment is exactly the sealed segment coded
// whole: pieces that straddle shards, a padded tail, one shard and many.
TEST(EncodeSegment, RsShardsAreTheWholeSealedSegmentCoded) {
  // 65535, 65536 and 65537 lie around the size of one sealed piece, 65536 bytes of plaintext. With
  // 1+1 a single data shard takes all the pieces, and with 16+4 a shard boundary often falls
  // inside one.
  struct Case {
    std::size_t len;
    std::uint8_t k, m;
  } cases[] = {
      {1, 8, 6},      {65535, 8, 6}, {65536, 8, 6},    {65537, 8, 6},   {300001, 8, 6},
      {300001, 1, 1}, {131072, 3, 2}, {1 << 20, 7, 5}, {2000003, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " " << int{c.k} << "+" << int{c.m});
    const Bytes plain = random_bytes(c.len, c.len);
    const EncodedSegment e = encode_segment(plain, c.k, c.m, false, key_of(4)).value();
    // The reference seals the plaintext in one go under the same segment key and then codes it, so
    // any difference comes from the piecewise path.
    const EncodedStripe whole = encode_rs(crypto::encrypt_segment(e.segment_key, plain), c.k, c.m).value();
    EXPECT_EQ(e.stripe, whole.stripe);
    EXPECT_EQ(e.shards, whole.shards);
  }
}

// ---- decode_stripe ----

struct SubsetCase {
  StripeCode code;
  std::size_t len;
  unsigned stride = 1;  // every stride-th subset, to keep the slower cases short
};

class EveryEightOfFourteen : public testing::TestWithParam<SubsetCase> {};

TEST_P(EveryEightOfFourteen, DecodesBitExactly) {
  const SubsetCase c = GetParam();
  const Bytes segment = random_bytes(c.len, 77 + c.len);
  const EncodedStripe coded = (c.code == StripeCode::Clay ? encode_clay : encode_rs)(segment, 8, 6).value();
  std::size_t subsets = 0;
  std::size_t decoded = 0;
  for (unsigned mask = 0; mask < (1u << 14); ++mask) {
    // Exactly eight set bits means exactly k shards, the fewest that can decode, so there are no
    // spare shards to hide a fault.
    if (std::popcount(mask) != 8) continue;
    // The counter advances before the stride test, so subsets still ends at the full total when
    // most of them are skipped.
    if (subsets++ % c.stride != 0) continue;
    ++decoded;
    std::vector<ShardSlot> slots(14);
    for (std::size_t i = 0; i < 14; ++i) {
      if (mask & (1u << i)) slots[i] = ByteSpan(coded.shards[i]);
    }
    const auto r = decode_stripe(coded.stripe, slots);
    ASSERT_TRUE(r) << "mask " << mask << ": " << full_text(r.error());
    ASSERT_EQ(*r, segment) << "mask " << mask;
  }
  // Choosing 8 of 14 gives 3003 subsets. With a stride of 5 the decoded number is (3003 + 4) / 5 =
  // 601, and checking both shows that the loop really ran.
  EXPECT_EQ(subsets, 3003u);
  EXPECT_EQ(decoded, (3003u + c.stride - 1) / c.stride);
}

// Lengths at the edges of the shard length: empty, L + 4 filling the shards exactly, one more.
// A Clay decode runs all 216 layers whatever the length, so the first Clay length past the
// smallest shard takes every fifth subset only.
INSTANTIATE_TEST_SUITE_P(Segments, EveryEightOfFourteen,
                         testing::Values(SubsetCase{StripeCode::Rs, 0}, SubsetCase{StripeCode::Rs, 508},
                                         SubsetCase{StripeCode::Rs, 509}, SubsetCase{StripeCode::Rs, 40000},
                                         SubsetCase{StripeCode::Clay, 0}, SubsetCase{StripeCode::Clay, 110588},
                                         SubsetCase{StripeCode::Clay, 110589, 5}),
                         [](const testing::TestParamInfo<SubsetCase>& info) {
                           // Test names have to be unique within the suite, and the code name
                           // together with the length tells all the cases apart.
                           return std::string(stripe_code_name(info.param.code)) + "_" +
                                  std::to_string(info.param.len);
                         });

TEST(DecodeStripe, UnusableSlotsOnlyLowerTheCount) {
  for (const Encode encode : {Encode{encode_rs}, Encode{encode_clay}}) {
    // Long enough that every data shard of both codes holds segment bytes.
    const Bytes segment = random_bytes(105000, 5);
    const EncodedStripe coded = encode(segment, 8, 6).value();
    const Stripe& s = coded.stripe;
    // Each call builds a fresh set with eight filled slots, exactly k, so spoiling any one of them
    // must drop the decode below the threshold.
    const auto exactly_k = [&] {
      std::vector<ShardSlot> slots(14);
      for (std::size_t i : {1, 3, 4, 6, 9, 10, 12, 13}) slots[i] = ByteSpan(coded.shards[i]);
      return slots;
    };
    EXPECT_EQ(decode_stripe(s, exactly_k()).value(), segment);

    std::vector<ShardSlot> one_short = slots_of(coded.shards);
    // Thirteen good shards would be plenty to decode. The refusal is about the slot count: slots
    // are matched to shards by position, so a missing shard must be an empty slot, not a shorter
    // list.
    one_short.pop_back();
    EXPECT_EQ(outcome(decode_stripe(s, one_short)), "повреждённый страйп: ожидался слот на каждый из k+m шардов");

    Bytes flipped = coded.shards[4];
    flipped[100] ^= 1;
    auto corrupt = exactly_k();
    corrupt[4] = ByteSpan(flipped);
    EXPECT_EQ(outcome(decode_stripe(s, corrupt)), "недостаточно целых шардов: есть 7, нужно 8");

    Bytes longer = coded.shards[4];
    longer.push_back(0);
    auto too_long = exactly_k();
    // The shard's original bytes are all there, but the extra one makes its length wrong, so the
    // slot counts as missing.
    too_long[4] = ByteSpan(longer);
    EXPECT_EQ(outcome(decode_stripe(s, too_long)), "недостаточно целых шардов: есть 7, нужно 8");
    // The overlong shard stays in place while another good one brings the count back to eight,
    // which shows that a bad slot is skipped and does not fail the stripe.
    too_long[5] = ByteSpan(coded.shards[5]);
    EXPECT_EQ(decode_stripe(s, too_long).value(), segment);

    // Shards in each other's slots fail their hashes.
    auto swapped = exactly_k();
    // Both shards are intact, but each is checked against the hash at its own position, so two are
    // lost and six remain.
    std::swap(swapped[1], swapped[3]);
    EXPECT_EQ(outcome(decode_stripe(s, swapped)), "недостаточно целых шардов: есть 6, нужно 8");
  }
}

TEST(DecodeStripe, StripeHashMustDescribeTheShards) {
  for (const Encode encode : {Encode{encode_rs}, Encode{encode_clay}}) {
    const Bytes segment = random_bytes(3000, 6);
    const EncodedStripe coded = encode(segment, 8, 6).value();
    Stripe altered = coded.stripe;
    // Only the segment hash is altered, so each shard still passes its own check. The mismatch
    // shows up only once the segment has been rebuilt and hashed.
    altered.hash.bytes[0] ^= 0x80;
    const auto r = decode_stripe(altered, slots_of(coded.shards));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::hash_mismatch(altered.hash, blake3::hash(segment)));
    EXPECT_EQ(full_text(r.error()), "хэш не совпал: ожидался " + altered.hash.to_string() + ", получен " +
                                        blake3::hash(segment).to_string());
  }
}

TEST(DecodeStripe, StripeChecksInOrder) {
  const Bytes segment = random_bytes(3000, 7);
  const EncodedStripe rs_coded = encode_rs(segment, 8, 6).value();
  const EncodedStripe clay_coded = encode_clay(segment, 8, 6).value();
  // Rows that break two rules fix the order, which differs between the codes. A zero shard_len
  // with 13 slots reports the slots for Rs but shard_len for Clay, because Clay checks its
  // geometry before the slot count. A Clay shard_len of 648 is 216 · 3, so it divides into 216
  // layers but leaves sub-chunks of 3 bytes, an odd length.
  struct Case {
    const char* name;
    StripeCode code;
    void (*mutate)(Stripe&);
    std::size_t slots;
    std::string want;
  } cases[] = {
      {"rs k=0", StripeCode::Rs, [](Stripe& s) { s.k = 0; }, 13, "неверные параметры кодирования k=0, m=6"},
      {"rs hashes", StripeCode::Rs, [](Stripe& s) { s.shard_hashes.pop_back(); }, 13,
       "повреждённый страйп: число хэшей шардов не равно k+m"},
      {"rs slots", StripeCode::Rs, [](Stripe& s) { s.shard_len = 0; }, 13,
       "повреждённый страйп: ожидался слот на каждый из k+m шардов"},
      {"rs zero", StripeCode::Rs, [](Stripe& s) { s.shard_len = 0; }, 14,
       "повреждённый страйп: shard_len нулевой или нечётный"},
      {"rs odd", StripeCode::Rs, [](Stripe& s) { s.shard_len = 12545; }, 14,
       "повреждённый страйп: shard_len нулевой или нечётный"},
      {"rs long", StripeCode::Rs, [](Stripe& s) { s.shard_len = 67108866; }, 14,
       "повреждённый страйп: shard_len больше предела"},
      {"rs prefix", StripeCode::Rs,
       [](Stripe& s) {
         s.k = 1;
         s.m = 1;
         s.shard_len = 2;
         s.shard_hashes.resize(2);
       },
       2, "повреждённый страйп: k·shard_len меньше префикса длины"},
      {"clay alpha", StripeCode::Clay,
       [](Stripe& s) {
         s.k = 23;
         s.m = 2;
       },
       3, "неверные параметры кодирования k=23, m=2"},
      {"clay hashes", StripeCode::Clay, [](Stripe& s) { s.shard_hashes.pop_back(); }, 13,
       "повреждённый страйп: число хэшей шардов не равно k+m"},
      {"clay zero", StripeCode::Clay, [](Stripe& s) { s.shard_len = 0; }, 13,
       "повреждённый страйп: shard_len нулевой или нечётный"},
      {"clay sub-chunk", StripeCode::Clay, [](Stripe& s) { s.shard_len = 648; }, 13,
       "повреждённый страйп: shard_len не кратен α или под-чанк нечётной длины"},
      {"clay slots", StripeCode::Clay, [](Stripe&) {}, 13,
       "повреждённый страйп: ожидался слот на каждый из k+m шардов"},
  };
  for (const Case& c : cases) {
    const EncodedStripe& coded = c.code == StripeCode::Rs ? rs_coded : clay_coded;
    // Each case alters its own copy, so the coded stripes stay intact for the cases that follow.
    Stripe s = coded.stripe;
    c.mutate(s);
    std::vector<ShardSlot> slots = slots_of(coded.shards);
    // Trimming the slots after the change lets one row break both the descriptor and the slot
    // count.
    slots.resize(c.slots);
    EXPECT_EQ(outcome(decode_stripe(s, slots)), c.want) << c.name;
  }
}

TEST(CollectShards, KeepsVerifiedSlotsAsViews) {
  const Bytes segment = random_bytes(3000, 8);
  const EncodedStripe coded = encode_rs(segment, 8, 6).value();
  std::vector<ShardSlot> slots = slots_of(coded.shards);
  // Three ways to be unusable: slot 0 is empty, slot 5 has the right length but other content, and
  // slot 9 holds only the first 10 bytes of the right shard.
  slots[0].reset();
  const Bytes wrong(coded.stripe.shard_len, 0);
  slots[5] = ByteSpan(wrong);
  slots[9] = ByteSpan(coded.shards[9]).first(10);
  const auto got = collect_shards(coded.stripe, slots);
  std::vector<std::size_t> indices;
  for (const ShardView& v : got) {
    indices.push_back(v.index);
    // Equal pointers show that the result borrows the caller's bytes, so the shards must stay
    // alive while the views are in use.
    EXPECT_EQ(v.bytes.data(), coded.shards[v.index].data());
  }
  EXPECT_EQ(indices, (std::vector<std::size_t>{1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 13}));
  // Fewer slots than shards are read as far as they go.
  slots.resize(3);
  // Slot 0 is still empty, so of the three slots left only 1 and 2 count.
  EXPECT_EQ(collect_shards(coded.stripe, slots).size(), 2u);
}

TEST(UnwrapSegment, PrefixLengthAndHash) {
  const Bytes body = {1, 2, 3, 4};
  const Stripe s{blake3::hash(body), 1, 1, 8, {}, StripeCode::Rs};
  // The prefix {0, 0, 0, 1} reads little-endian as 16777216, far more than the 4 bytes that
  // follow; read the other way it would be 1 and fail on the hash. A prefix of 3 fits the buffer,
  // so only the hash of the shortened segment exposes it.
  struct Case {
    Bytes buffer;
    std::string want;
  } cases[] = {
      {{4, 0, 0}, "повреждённый страйп: страйп короче префикса длины"},
      {{5, 0, 0, 0, 1, 2, 3, 4}, "повреждённый страйп: длина сегмента больше страйпа"},
      {{0, 0, 0, 1, 1, 2, 3, 4}, "повреждённый страйп: длина сегмента больше страйпа"},
      {{4, 0, 0, 0, 1, 2, 3, 4}, "ok"},
      {{4, 0, 0, 0, 1, 2, 3, 4, 9, 9}, "ok"},  // the fill after the segment is not examined
      {{3, 0, 0, 0, 1, 2, 3, 4},
       "хэш не совпал: ожидался " + blake3::hash(body).to_string() + ", получен " +
           blake3::hash(Bytes{1, 2, 3}).to_string()},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(unwrap_segment(s, c.buffer)), c.want) << c.buffer.size();
  EXPECT_EQ(unwrap_segment(s, Bytes{4, 0, 0, 0, 1, 2, 3, 4, 0}).value(), body);
}

// ---- byte ranges ----

TEST(ShardRanges, KnownMapping) {
  // k = 8, a 200,000-byte plaintext: sealed 200,768 bytes, shard_len 25,152.
  const Stripe s{Hash{}, 8, 6, 25152, {}, StripeCode::Rs};
  // A range grows to whole sealed chunks, since a chunk can only be opened entire. Each full one
  // takes 65536 + 16 = 65552 bytes and the prefix shifts it by 4. Chunk 1 thus starts at 65556,
  // which is 2 · 25152 + 15252, so its first piece is in shard 2 at offset 15252 and runs 9900
  // bytes to the shard's end. The piece in shard 5 ends at 131108 − 125760 = 5348.
  struct Case {
    std::uint64_t start, end;
    std::vector<ShardPiece> want;
  } cases[] = {
      // Chunk 1 only: sealed 65,552..131,104, stripe buffer 65,556..131,108.
      {70000, 70001, {{2, 15252, 9900}, {3, 0, 25152}, {4, 0, 25152}, {5, 0, 5348}}},
      {0, 1, {{0, 4, 25148}, {1, 0, 25152}, {2, 0, 15252}}},
      // The last chunk is short: the sealed segment ends at 200,768.
      {199999, 200000, {{7, 20596, 4112}}},
      {131072, 131073, {{5, 5348, 19804}, {6, 0, 25152}, {7, 0, 20596}}},
  };
  for (const Case& c : cases) {
    const auto got = shard_ranges(s, 200000, c.start, c.end).value();
    EXPECT_EQ(debug_text(got), debug_text(c.want)) << c.start;
  }
}

TEST(ShardRanges, FetchedPiecesDecryptToTheRange) {
  const Bytes plain = random_bytes(200000, 11);
  struct Range {
    std::uint64_t start, end;
  } ranges[] = {{70000, 70001}, {0, 1}, {65535, 65537}, {0, 200000}, {199999, 200000}, {131072, 196608}};
  for (const bool clay : {false, true}) {
    const EncodedSegment e = encode_segment(plain, 8, 6, clay, key_of(4)).value();
    for (const Range& r : ranges) {
      SCOPED_TRACE(testing::Message() << r.start << ".." << r.end << (clay ? " clay" : " rs"));
      const auto pieces = shard_ranges(e.stripe, plain.size(), r.start, r.end).value();
      std::vector<Bytes> fetched;
      for (const ShardPiece& p : pieces) {
        // Pieces come only from the eight data shards, which hold the stripe buffer as it is, so a
        // range is read without decoding, for Clay as well as Rs.
        ASSERT_LT(p.shard, 8u);
        const Bytes& shard = e.shards[p.shard];
        fetched.emplace_back(shard.begin() + static_cast<std::ptrdiff_t>(p.offset),
                             shard.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length));
      }
      const Bytes run = join_pieces(pieces, fetched).value();
      const std::uint64_t chunk = r.start / crypto::kPieceLen;
      // The joined run starts at a chunk boundary, not at the requested byte, so decryption needs
      // the number of its first chunk. It also takes the whole plaintext length, even for a
      // partial run.
      const Bytes padded = crypto::decrypt_segment(e.segment_key, run, chunk, plain.size()).value();
      // The number of decrypted bytes that come before the requested range. For a start of 70000
      // the chunk is 1 and the skip is 70000 − 65536 = 4464.
      const std::uint64_t skip = r.start - chunk * crypto::kPieceLen;
      ASSERT_GE(padded.size(), skip + (r.end - r.start));
      EXPECT_TRUE(std::equal(plain.begin() + static_cast<std::ptrdiff_t>(r.start),
                             plain.begin() + static_cast<std::ptrdiff_t>(r.end),
                             padded.begin() + static_cast<std::ptrdiff_t>(skip)));

      // One byte missing from the last piece must be noticed while joining, before a short run can
      // reach decryption.
      fetched.back().pop_back();
      EXPECT_EQ(outcome(join_pieces(pieces, fetched)), "повреждённый страйп: длина куска не равна длине отрезка");
    }
  }
}

TEST(ShardRanges, Refusals) {
  // The largest 64-bit value drives the length arithmetic towards overflow. 255 shards of 67108864
  // bytes hold about 17 GB, so these ranges must be refused and must not wrap round into a valid
  // offset.
  const std::uint64_t max = ~std::uint64_t{0};
  // A shard_len of 25096 gives 8 · 25096 = 200768 bytes, four short because of the prefix, while
  // 25097 gives 200776 and passes although it is odd: the rules of check_shard_len are not applied
  // here. Empty and reversed ranges get the same refusal as one that ends past the plaintext.
  struct Case {
    std::uint8_t k;
    std::uint32_t shard_len;
    std::uint64_t plain_len, start, end;
    std::string want;
  } cases[] = {
      {8, 0, 100, 0, 1, "повреждённый страйп: пустая геометрия страйпа"},
      {0, 64, 100, 0, 1, "повреждённый страйп: пустая геометрия страйпа"},
      // 200,000 bytes seal to 200,768: they need 200,772 bytes of stripe buffer.
      {8, 25096, 200000, 199999, 200000, "повреждённый страйп: диапазон вне страйпа"},
      {8, 25097, 200000, 199999, 200000, "ok"},
      {8, 25152, 200000, 5, 5, "повреждённый страйп: диапазон вне страйпа"},
      {8, 25152, 200000, 131072, 65536, "повреждённый страйп: диапазон вне страйпа"},
      {8, 25152, 200000, 0, 200001, "повреждённый страйп: диапазон вне страйпа"},
      {255, 67108864, max, max - 1, max, "повреждённый страйп: диапазон вне страйпа"},
      {255, 67108864, max / 2, max / 2 - 1, max / 2, "повреждённый страйп: диапазон вне страйпа"},
  };
  for (const Case& c : cases) {
    const Stripe s{Hash{}, c.k, 6, c.shard_len, {}, StripeCode::Rs};
    EXPECT_EQ(outcome(shard_ranges(s, c.plain_len, c.start, c.end)), c.want) << c.start << ".." << c.end;
  }
}

TEST(JoinPieces, CountAndLengths) {
  // The offset of 10 has no effect on joining; only the lengths and the order of the pieces count.
  const std::vector<ShardPiece> pieces = {{0, 10, 2}, {1, 0, 3}};
  EXPECT_EQ(join_pieces(pieces, std::vector<Bytes>{{1, 2}, {3, 4, 5}}).value(), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(outcome(join_pieces(pieces, std::vector<Bytes>{{1, 2}})),
            "повреждённый страйп: число кусков не равно числу отрезков");
  EXPECT_EQ(outcome(join_pieces(pieces, std::vector<Bytes>{{1, 2}, {3, 4}})),
            "повреждённый страйп: длина куска не равна длине отрезка");
  // The total is still 5 bytes, as the pieces ask, so this passes only if each length is compared
  // on its own and not just the sum.
  EXPECT_EQ(outcome(join_pieces(pieces, std::vector<Bytes>{{1, 2, 0}, {3, 4}})),
            "повреждённый страйп: длина куска не равна длине отрезка");
}

}  // namespace
}  // namespace codec
}  // namespace store_core
