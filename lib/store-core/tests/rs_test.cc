/*
 * Checks an erasure code from three sides: fixed digests of recovery shards, a slow model that
 * interpolates the same shards directly in the 16-bit field, and round trips that drop shards and
 * compare what the decoder restores. Input comes from a seeded generator or a ChaCha8 stream, so a
 * failing case repeats exactly. The data goes through encode, then a choice of survivors, then
 * decode and a byte comparison with the originals. The selected kernel is state shared by the
 * tests; for_each_kernel changes it and puts it back, and the last test relies on that. The model
 * is only as good as its basis table, which has a test of its own.
 */
#include "store_core/rs.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace rs = store_core::rs;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- ChaCha8 keystream: the source of the known-answer originals ----

class ChaCha8 {
 public:
  // Words 0 to 3 are the cipher's constants and words 4 to 11 the key, here 32 bytes all equal to
  // the seed: the multiplication copies the byte into each of the four places, so seed 121 (0x79)
  // gives 0x79797979. Words 12 to 15, the block counter and nonce, stay zero.
  explicit ChaCha8(std::uint8_t seed) {
    state_ = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 4; i < 12; ++i) state_[i] = 0x01010101u * seed;
  }

  // Works in whole 64-byte blocks and drops what exceeds n, so a second call would go on at the
  // next block and not at the next byte. The known-answer test takes multiples of 1024 in one
  // call, where nothing is dropped.
  Bytes take(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      const auto block = next_block();
      out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(n);
    return out;
  }

 private:
  // The arguments a to d are indices into x, which is changed in place. Each step reads what the
  // one before it wrote, so the order is part of the cipher.
  static void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
  }

  // Eight rounds are four passes of this loop, each mixing the four columns and then the four
  // diagonals. The input state is added to the mixed copy, and the sums are written with the low
  // byte first whatever the byte order of the machine.
  std::array<std::uint8_t, 64> next_block() {
    auto x = state_;
    for (int round = 0; round < 8; round += 2) {
      quarter(x, 0, 4, 8, 12);
      quarter(x, 1, 5, 9, 13);
      quarter(x, 2, 6, 10, 14);
      quarter(x, 3, 7, 11, 15);
      quarter(x, 0, 5, 10, 15);
      quarter(x, 1, 6, 11, 12);
      quarter(x, 2, 7, 8, 13);
      quarter(x, 3, 4, 9, 14);
    }
    std::array<std::uint8_t, 64> out{};
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t w = x[i] + state_[i];
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(w >> (8 * b));
    }
    // Words 12 and 13 form one 64-bit counter with a carry. It moves on after the block is made,
    // so the first block uses counter 0; without this step all blocks would be equal.
    if (++state_[12] == 0) ++state_[13];
    return out;
  }

  // Holds the input of the next block; next_block mixes a copy and changes only the counter here.
  std::array<std::uint32_t, 16> state_{};
};

// High nibble first and lower case, to match the digest strings in the known-answer cases.
std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// ---- a slow, obviously correct model of the code ----

constexpr std::array<std::uint16_t, 16> kBasis = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

// Product in GF(2^16) with elements as polynomials over GF(2): the first loop multiplies without
// carries, the second reduces modulo x^16 + x^5 + x^3 + x^2 + 1. For 0x8000 times 2 the raw
// product is 0x10000, and clearing bit 16 leaves 0x002D.
std::uint16_t poly_mul(std::uint16_t a, std::uint16_t b) {
  std::uint32_t r = 0;
  for (int i = 0; i < 16; ++i) {
    if ((b >> i) & 1) r ^= std::uint32_t{a} << i;
  }
  // Goes from the top down because clearing bit i can set lower bits that are themselves still at
  // 16 or above; going upwards would leave those behind.
  for (int i = 31; i >= 16; --i) {
    if ((r >> i) & 1) r ^= 0x1002Du << (i - 16);
  }
  return static_cast<std::uint16_t>(r);
}

// Field elements in the Cantor-basis representation, multiplied through the polynomial basis.
class Model {
 public:
  // Bit b of a Cantor-form value selects kBasis[b], so 3 maps to 0x0001 ^ 0xACCA = 0xACCB. The map
  // is linear: adding is XOR in both forms and only multiplication needs the tables. The second
  // table is the inverse of the first only if no two values of c give the same p.
  Model() : to_poly_(65536), to_cantor_(65536) {
    for (std::uint32_t c = 0; c < 65536; ++c) {
      std::uint16_t p = 0;
      for (int b = 0; b < 16; ++b) {
        if ((c >> b) & 1) p ^= kBasis[b];
      }
      to_poly_[c] = p;
      to_cantor_[p] = static_cast<std::uint16_t>(c);
    }
  }

  // There are 65536 inputs and as many possible outputs, so if each output is hit, none is hit
  // twice and to_cantor_ has no slot left at its initial zero by accident.
  bool basis_independent() const {
    std::vector<bool> seen(65536, false);
    for (std::uint16_t p : to_poly_) seen[p] = true;
    return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
  }
  std::uint16_t poly(std::uint16_t c) const { return to_poly_[c]; }

  std::uint16_t mul(std::uint16_t a, std::uint16_t b) const {
    return to_cantor_[poly_mul(to_poly_[a], to_poly_[b])];
  }
  // Raises a to the power 65534 by repeated squaring, which is the inverse because a^65535 = 1 for
  // nonzero a. Starting from 1 is right in the Cantor form too, since the first basis element is
  // 1. Zero has no inverse and gives 0.
  std::uint16_t inv(std::uint16_t a) const {
    std::uint16_t result = 1, base = a;
    for (std::uint32_t e = 65534; e != 0; e >>= 1) {
      if (e & 1) result = mul(result, base);
      base = mul(base, base);
    }
    return result;
  }

  // Weights w_l with P(y) = Σ w_l·P(x_l) for every P of degree below |xs|.
  std::vector<std::uint16_t> lagrange(const std::vector<std::uint16_t>& xs, std::uint16_t y) const {
    // The points must be distinct, or a denominator becomes zero. Differences are XORs, as the
    // field has characteristic 2. If y is itself one of the points, its weight comes out as 1 and
    // the others as 0, so the value stored there is returned unchanged.
    std::vector<std::uint16_t> w(xs.size());
    for (std::size_t l = 0; l < xs.size(); ++l) {
      std::uint16_t num = 1, den = 1;
      for (std::size_t k = 0; k < xs.size(); ++k) {
        if (k == l) continue;
        num = mul(num, y ^ xs[k]);
        den = mul(den, xs[l] ^ xs[k]);
      }
      w[l] = mul(num, inv(den));
    }
    return w;
  }

 private:
  std::vector<std::uint16_t> to_poly_, to_cantor_;
};

// The tables are built once, on first use, and shared from then on as a constant; filling 65536
// entries for each encoded case would be repeated work.
const Model& model() {
  static const Model m;
  return m;
}

// Symbol t of a shard, as the block layout places it.
std::vector<std::uint16_t> symbols(std::span<const std::uint8_t> shard) {
  // A 64-byte block holds the low bytes of 32 symbols and then their high bytes; a shorter tail is
  // split in half the same way. With 66 bytes, symbols 0 to 31 come from the block and symbol 32
  // from bytes 64 (low) and 65 (high). The size must be even, as an odd last byte would be left
  // out.
  std::vector<std::uint16_t> s;
  const std::size_t full = shard.size() / 64 * 64;
  for (std::size_t b = 0; b < full; b += 64) {
    for (std::size_t t = 0; t < 32; ++t)
      s.push_back(static_cast<std::uint16_t>(shard[b + t] | shard[b + 32 + t] << 8));
  }
  const std::size_t half = (shard.size() - full) / 2;
  for (std::size_t t = 0; t < half; ++t) {
    s.push_back(static_cast<std::uint16_t>(shard[full + t] | shard[full + half + t] << 8));
  }
  return s;
}

// The exact inverse of symbols() for an even byte count; s must hold bytes / 2 symbols. The index
// k runs on from the whole blocks into the tail.
Bytes from_symbols(const std::vector<std::uint16_t>& s, std::size_t bytes) {
  Bytes out(bytes);
  const std::size_t full = bytes / 64 * 64;
  std::size_t k = 0;
  for (std::size_t b = 0; b < full; b += 64) {
    for (std::size_t t = 0; t < 32; ++t, ++k) {
      out[b + t] = static_cast<std::uint8_t>(s[k]);
      out[b + 32 + t] = static_cast<std::uint8_t>(s[k] >> 8);
    }
  }
  const std::size_t half = (bytes - full) / 2;
  for (std::size_t t = 0; t < half; ++t, ++k) {
    out[full + t] = static_cast<std::uint8_t>(s[k]);
    out[full + half + t] = static_cast<std::uint8_t>(s[k] >> 8);
  }
  return out;
}

// Recovery shards straight from the definition of the two forms, by Lagrange interpolation.
std::vector<Bytes> model_encode(std::size_t o, std::size_t r, const std::vector<Bytes>& originals) {
  const Model& f = model();
  // M is the smaller of the two counts after rounding each up to a power of two, and it fixes
  // which points the shards sit on. 12+6 rounds to 16 and 8, so it takes the high form with M = 8.
  // 8+6 rounds to 8 and 8 with more originals than recovery shards, so it takes the low form,
  // while 6+8 takes the high one.
  const std::size_t po = std::bit_ceil(o), pr = std::bit_ceil(r);
  const bool high = po > pr || (po == pr && o <= r);
  const std::size_t M = high ? pr : po;
  const std::size_t bytes = originals[0].size();
  std::vector<std::vector<std::uint16_t>> data;
  for (const Bytes& b : originals) data.push_back(symbols(b));
  const std::size_t count = data[0].size();

  std::vector<Bytes> out;
  for (std::size_t j = 0; j < r; ++j) {
    std::vector<std::uint16_t> value(count, 0);
    // Each chunk of values is one polynomial of degree below M, read at its points.
    auto add_chunk = [&](std::size_t base_point, std::size_t first, std::size_t y) {
      std::vector<std::uint16_t> xs(M);
      for (std::size_t l = 0; l < M; ++l) xs[l] = static_cast<std::uint16_t>(base_point + l);
      const auto w = f.lagrange(xs, static_cast<std::uint16_t>(y));
      // The weights cover all M points, but points past the last original count as zero shards and
      // are skipped. In 12+6 the second chunk has originals 8 to 11 on points 16 to 19, and points
      // 20 to 23 add nothing.
      for (std::size_t l = 0; l < M && first + l < o; ++l) {
        for (std::size_t t = 0; t < count; ++t) value[t] ^= f.mul(w[l], data[first + l][t]);
      }
    };
    // High form: recovery shards sit on points 0 to r-1 and chunk c of the originals on the M
    // points from (c+1)*M; shard j is the XOR of all chunk polynomials read at point j.
    if (high) {
      for (std::size_t c = 0; c * M < o; ++c) add_chunk((c + 1) * M, c * M, j);
    } else {
      // Low form: the originals fit in one chunk on points 0 to M-1, and recovery shard j is that
      // polynomial read at point M + j. For 8+6 these are points 8 to 13.
      add_chunk(0, 0, M + j);
    }
    out.push_back(from_symbols(value, bytes));
  }
  return out;
}

// ---- helpers ----

std::vector<Bytes> random_shards(std::mt19937_64& rng, std::size_t count, std::size_t bytes) {
  // The generator is passed by reference and moves on, so successive calls give different data
  // while the fixed seed in each test keeps the whole sequence repeatable.
  std::vector<Bytes> v(count, Bytes(bytes));
  for (Bytes& b : v) {
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  }
  return v;
}

// The shards of a block as separate byte strings, for comparing.
std::vector<Bytes> copies(const rs::ShardBlock& block) {
  std::vector<Bytes> out;
  for (const auto s : block) out.emplace_back(s.begin(), s.end());
  return out;
}

// The spans point into v, which must outlive them and must not be resized while they are in use.
std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& v) {
  return {v.begin(), v.end()};
}

// Runs the body once per kernel the processor has, restoring the default afterwards.
template <class F>
void for_each_kernel(F&& body) {
  const rs::Kernel before = rs::active_kernel();
  for (rs::Kernel k : rs::available_kernels()) {
    ASSERT_TRUE(rs::set_kernel(k));
    SCOPED_TRACE(std::string(rs::kernel_name(k)));
    // A fatal assertion inside the body only leaves the body, so the loop still goes on to the
    // next kernel and the earlier one is selected again at the end.
    body();
  }
  rs::set_kernel(before);
}

// Decodes with the given originals and recovery shards present and checks every missing one.
void expect_round_trip(rs::Decoder& dec, std::size_t o, std::size_t r,
                       const std::vector<Bytes>& originals, const rs::ShardBlock& recovery,
                       const std::vector<bool>& keep_original,
                       const std::vector<bool>& keep_recovery) {
  // The survivors must number at least o for decoding to succeed. Missing indices are gathered in
  // ascending order, so the checks below also demand that order from the decoder. A failed
  // assertion leaves only this helper, which is why callers in loops test HasFatalFailure()
  // afterwards.
  std::vector<rs::ShardRef> given_o, given_r;
  std::vector<std::size_t> expected_missing;
  for (std::size_t i = 0; i < o; ++i) {
    if (keep_original[i]) {
      given_o.push_back({i, originals[i]});
    } else {
      expected_missing.push_back(i);
    }
  }
  for (std::size_t j = 0; j < r; ++j) {
    if (keep_recovery[j]) given_r.push_back({j, recovery[j]});
  }
  auto restored = dec.decode(o, r, given_o, given_r);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  ASSERT_EQ(restored->size(), expected_missing.size());
  for (std::size_t k = 0; k < restored->size(); ++k) {
    const rs::ShardRef& s = (*restored)[k];
    ASSERT_EQ(s.index, expected_missing[k]);
    // Comparing with both end iterators makes a restored shard of the wrong length fail as well.
    ASSERT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), originals[s.index].begin(),
                           originals[s.index].end()))
        << "original " << s.index << " of " << o << "+" << r;
  }
}

// Keeps exactly `keep` of the o+r shards, chosen at random.
std::pair<std::vector<bool>, std::vector<bool>> random_subset(std::mt19937_64& rng, std::size_t o,
                                                              std::size_t r, std::size_t keep) {
  // Shuffles the indices of all o+r shards and keeps the first `keep`, which must not exceed o+r.
  // Indices from o on are recovery shards: for 8+6, index 9 is recovery shard 1.
  std::vector<std::size_t> idx(o + r);
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), rng);
  std::vector<bool> ko(o, false), kr(r, false);
  for (std::size_t k = 0; k < keep; ++k) {
    if (idx[k] < o) {
      ko[idx[k]] = true;
    } else {
      kr[idx[k] - o] = true;
    }
  }
  return {ko, kr};
}

// ---- known answers ----

TEST(RsKnownAnswer, RecoveryShardsMatchPublishedDigests) {
  struct Case {
    std::size_t o, r;
    std::uint8_t seed;
    const char* sha256;
  };
  const Case cases[] = {
      {2, 1, 121, "7fc8ed9211851121e4a80cf995b113f498c20646e18dc312db7d27efd6cd60d2"},
      {2, 3, 123, "f682a6c87c2bcd3e0feddbeff5c34f9d14026b78c44e5fdb5cf3cf71ec15e1f4"},
      {8, 6, 186, "44ffaeac7c1585d8b8c3afd813ea388b3dcceeebe3ef46bab4219df554ef057f"},
  };
  // libsodium returns 0 on the first initialization, 1 if it was already done and a negative value
  // on failure, so both of the first two are accepted.
  ASSERT_GE(sodium_init(), 0);
  for_each_kernel([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.o) + "+" + std::to_string(c.r));
      // One continuous stream is cut into 1024-byte originals. The spans below point into it, so
      // it has to live until the encoding is done.
      const Bytes stream = ChaCha8(c.seed).take(c.o * 1024);
      std::vector<std::span<const std::uint8_t>> originals;
      for (std::size_t i = 0; i < c.o; ++i) originals.emplace_back(stream.data() + 1024 * i, 1024);
      auto recovery = rs::encode(c.o, c.r, originals);
      ASSERT_TRUE(recovery.has_value()) << recovery.error().display();
      crypto_hash_sha256_state h;
      crypto_hash_sha256_init(&h);
      // The digest covers the recovery shards joined in index order without separators, so a
      // swapped pair fails just as a wrong byte does.
      for (const auto s : *recovery) crypto_hash_sha256_update(&h, s.data(), s.size());
      std::array<std::uint8_t, 32> digest{};
      crypto_hash_sha256_final(&h, digest.data());
      EXPECT_EQ(hex(digest), c.sha256);
    }
  });
}

// ---- against the model ----

// The decoder's formal derivative relies on every subspace polynomial having derivative 1,
// which holds exactly when the basis is a Cantor chain: b0 = 1 and b_i^2 + b_i = b_(i-1).
TEST(RsModel, BasisIsAnIndependentCantorChain) {
  // Independence makes the model's two tables true inverses, and the chain is checked with
  // poly_mul alone, in the polynomial form of the basis. The other model tests mean something only
  // while this one passes.
  const Model& f = model();
  EXPECT_TRUE(f.basis_independent());
  EXPECT_EQ(kBasis[0], 1);
  for (int i = 1; i < 16; ++i) {
    EXPECT_EQ(poly_mul(kBasis[i], kBasis[i]) ^ kBasis[i], kBasis[i - 1]) << i;
  }
}

TEST(RsModel, EncodeMatchesInterpolation) {
  struct Case {
    std::size_t o, r, bytes;
  };
  // The shapes lie on both sides of the powers of two where the form or chunk size changes: 64+65
  // takes the low form with M = 64, while 65+64 takes the high form with a second chunk holding a
  // single original. Sizes such as 2, 62, 66 and 130 cover a tail alone and a tail after whole
  // blocks.
  const std::vector<Case> fixed = {
      {1, 1, 64},
      {1, 5, 66},
      {5, 1, 64},
      {2, 2, 2},
      {3, 3, 128},
      {4, 2, 64},
      {2, 4, 62},
      {8, 6, 130},
      {6, 8, 64},
      {12, 6, 64},
      {40, 3, 70},
      {3, 40, 64},
      {17, 17, 64},
      {16, 16, 64},
      {64, 65, 64},
      {65, 64, 64},
      {100, 30, 4},
      {30, 100, 64},
      {255, 1, 64},
      {1, 255, 6},
      {33, 200, 64},
      {200, 33, 64},
      // Shards of many column tiles, the last one short, then a partial block.
      {8, 6, 65536 + 130},
      // Eight originals on one chunk of recovery points go through the one-pass encoder where
      // the kernel has it: every recovery count it takes, whole blocks with and without a
      // partial one after them, and a partial block alone.
      {8, 5, 64 * 33 + 10},
      {8, 7, 64 * 33},
      {8, 6, 62},
      {40, 3, 20002},
      {3, 40, 9000},
  };
  std::mt19937_64 rng(7);
  std::vector<Case> cases = fixed;
  for (int k = 0; k < 12; ++k) {
    // Counts fall in 1 to 80 and sizes are even, from 2 to 160 bytes. Braced initializers are
    // evaluated left to right, so the three draws land in the same fields with any compiler.
    cases.push_back({1 + rng() % 80, 1 + rng() % 80, 2 * (1 + rng() % 80)});
  }
  // One encoder serves all shapes and kernels, so anything it keeps from an earlier call would
  // show up as a wrong shard in a later one.
  rs::Encoder enc;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.o) + "+" + std::to_string(c.r) + " x" + std::to_string(c.bytes));
    const auto originals = random_shards(rng, c.o, c.bytes);
    // Computed once outside the kernel loop: the model uses no kernel, and interpolation is by far
    // the slow part.
    const auto expected = model_encode(c.o, c.r, originals);
    for_each_kernel([&] {
      auto got = rs::encode(c.o, c.r, views(originals));
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(copies(*got), expected);
      // A reused encoder writing into caller buffers gives the same shards.
      std::vector<Bytes> into(c.r, Bytes(c.bytes, 0xEE));
      // The buffers start filled with 0xEE, so bytes the encoder fails to write do not pass for
      // zeros it computed.
      std::vector<std::span<std::uint8_t>> out(into.begin(), into.end());
      ASSERT_TRUE(enc.encode(c.o, c.r, views(originals), out).has_value());
      EXPECT_EQ(into, expected);
    });
  }
}

// With one recovery shard every chunk is a constant, so the shard is the XOR of the originals.
TEST(RsModel, SingleRecoveryShardIsParity) {
  std::mt19937_64 rng(11);
  // 65535 originals and one recovery shard together use all 65536 points of the field, so this is
  // the longest parity case that can exist.
  for (std::size_t o : {1u, 2u, 7u, 1000u, 65535u}) {
    const auto originals = random_shards(rng, o, 64);
    Bytes parity(64, 0);
    for (const Bytes& s : originals) {
      for (std::size_t i = 0; i < 64; ++i) parity[i] ^= s[i];
    }
    auto got = rs::encode(o, 1, views(originals));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(copies(*got)[0], parity) << o;
  }
}

// ---- decoding ----

TEST(RsDecode, EveryEightOfFourteen) {
  std::mt19937_64 rng(3);
  for (std::size_t bytes : {64u, 130u}) {
    const auto originals = random_shards(rng, 8, bytes);
    auto recovery = rs::encode(8, 6, views(originals));
    ASSERT_TRUE(recovery.has_value());
    for_each_kernel([&] {
      rs::Decoder dec;
      // Bits 0 to 7 of the mask choose originals and bits 8 to 13 recovery shards. Exactly eight
      // set bits is the fewest that can decode 8+6, and there are 3003 such masks, including the
      // one where no original is missing. The same decoder goes through all of them, so its
      // pattern changes with each call.
      for (unsigned mask = 0; mask < (1u << 14); ++mask) {
        if (std::popcount(mask) != 8) continue;
        std::vector<bool> ko(8), kr(6);
        for (int i = 0; i < 8; ++i) ko[i] = (mask >> i) & 1;
        for (int j = 0; j < 6; ++j) kr[j] = (mask >> (8 + j)) & 1;
        SCOPED_TRACE(mask);
        expect_round_trip(dec, 8, 6, originals, *recovery, ko, kr);
        if (HasFatalFailure()) return;
      }
    });
  }
}

TEST(RsDecode, RandomErasuresAcrossShapes) {
  struct Case {
    std::size_t o, r, bytes;
  };
  const std::vector<Case> cases = {
      {1, 1, 64},     {1, 3, 2},     {3, 1, 64},       {2, 2, 126},         {4, 4, 64},
      {5, 3, 192},    {3, 5, 64},    {16, 4, 64},      {4, 16, 10},         {12, 6, 64},
      {40, 3, 64},    {3, 40, 64},   {64, 64, 64},     {65, 63, 66},        {63, 65, 64},
      {100, 28, 64},  {28, 100, 64}, {255, 1, 64},     {1, 255, 64},        {200, 55, 64},
      {500, 20, 64},  {20, 500, 64}, {1000, 1000, 64}, {8, 6, 65536 + 130}, {100, 28, 20002},
      {12, 40, 9000},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.o) + "+" + std::to_string(c.r) + " x" + std::to_string(c.bytes));
    const auto originals = random_shards(rng, c.o, c.bytes);
    auto recovery = rs::encode(c.o, c.r, views(originals));
    ASSERT_TRUE(recovery.has_value());
    for_each_kernel([&] {
      rs::Decoder dec;
      for (int trial = 0; trial < 6; ++trial) {
        // Exactly o shards, and a few more than that: extra shards must not disturb the result.
        const std::size_t keep = std::min(c.o + c.r, c.o + (trial % 3 == 2 ? c.r / 2 : 0));
        // For 8+6 the six trials keep 8, 8, 11, 8, 8 and 11 shards. Where r is 1 the extra half
        // rounds down to zero and all trials keep exactly o.
        auto [ko, kr] = random_subset(rng, c.o, c.r, keep);
        expect_round_trip(dec, c.o, c.r, originals, *recovery, ko, kr);
        if (HasFatalFailure()) return;
      }
    });
  }
}

TEST(RsDecode, LargestShapes) {
  struct Case {
    std::size_t o, r;
  };
  // Each shape fills the 65536 field points completely. 57344+8192, for one, has M = 8192, with
  // recovery on points 0 to 8191 and seven chunks of originals on 8192 to 65535. A point index
  // that overflows 16 bits would show here first.
  const Case cases[] = {{32768, 32768}, {65535, 1}, {1, 65535}, {57344, 8192}, {8192, 57344}};
  std::mt19937_64 rng(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.o) + "+" + std::to_string(c.r));
    const auto originals = random_shards(rng, c.o, 64);
    auto recovery = rs::encode(c.o, c.r, views(originals));
    ASSERT_TRUE(recovery.has_value()) << recovery.error().display();
    auto [ko, kr] = random_subset(rng, c.o, c.r, c.o);
    rs::Decoder dec;
    expect_round_trip(dec, c.o, c.r, originals, *recovery, ko, kr);
  }
}

// A decoder reused with the same erasure pattern reuses its locator; new data must still be
// decoded afresh, and a changed pattern must not reuse the old locator.
TEST(RsDecode, ReusedDecoderFollowsDataAndPattern) {
  std::mt19937_64 rng(13);
  rs::Decoder dec;
  const std::vector<bool> ko1 = {false, true, true, false, true, true, false, true};
  const std::vector<bool> kr1 = {true, true, false, true, false, false};
  const std::vector<bool> ko2 = {true, false, true, false, true, true, true, false};
  const std::vector<bool> kr2 = {false, true, true, false, true, false};
  // Both patterns lose three originals and keep three recovery shards, so exactly eight survive. A
  // round decodes the first pattern twice in a row, then the second; the next round returns to the
  // first with new bytes and a longer shard: 66, 130, then 194 bytes.
  for (int round = 0; round < 3; ++round) {
    const auto originals = random_shards(rng, 8, 64 * (round + 1) + 2);
    auto recovery = rs::encode(8, 6, views(originals));
    ASSERT_TRUE(recovery.has_value());
    expect_round_trip(dec, 8, 6, originals, *recovery, ko1, kr1);
    expect_round_trip(dec, 8, 6, originals, *recovery, ko1, kr1);
    expect_round_trip(dec, 8, 6, originals, *recovery, ko2, kr2);
  }
  // Another shape on the same decoder.
  const auto originals = random_shards(rng, 12, 64);
  // In the model's terms 8+6 is the low form and 12+6 the high one, so the reused decoder also has
  // to cross from one layout to the other.
  auto recovery = rs::encode(12, 6, views(originals));
  ASSERT_TRUE(recovery.has_value());
  auto [ko, kr] = random_subset(rng, 12, 6, 12);
  expect_round_trip(dec, 12, 6, originals, *recovery, ko, kr);
}

// Restoring into the caller's buffers: each missing original lands in its own place, the places
// of given originals stay as they were, and a wrong place count or size writes nothing.
TEST(RsDecode, DecodeIntoFillsOnlyTheMissingPlaces) {
  std::mt19937_64 rng(23);
  const auto originals = random_shards(rng, 5, 130);
  auto recovery = rs::encode(5, 3, views(originals));
  ASSERT_TRUE(recovery.has_value());
  // Given out of index order on purpose. Originals 0, 2 and 3 are missing, and two originals with
  // three recovery shards make just the five needed.
  const std::vector<rs::ShardRef> given_o = {{4, originals[4]}, {1, originals[1]}};
  const std::vector<rs::ShardRef> given_r = {
      {2, (*recovery)[2]}, {0, (*recovery)[0]}, {1, (*recovery)[1]}};
  std::vector<Bytes> places(5, Bytes(130, 0xEE));
  places[1].clear();  // a given original's place may be empty
  // Built after place 1 was cleared, since a span keeps the size it was made with.
  std::vector<std::span<std::uint8_t>> out(places.begin(), places.end());
  rs::Decoder dec;

  std::vector<std::span<std::uint8_t>> too_few(out.begin(), out.begin() + 4);
  EXPECT_EQ(dec.decode_into(5, 3, given_o, given_r, too_few).error().kind,
            rs::ErrorKind::WrongOriginalCount);
  Bytes short_place(128);
  // A copy of the spans, so that shrinking place 3 leaves `out` intact for the good call below.
  // Place 0 is a missing original, which a decoder that wrote before checking the later places
  // would already have overwritten.
  auto bad = out;
  bad[3] = short_place;
  EXPECT_EQ(dec.decode_into(5, 3, given_o, given_r, bad).error().kind,
            rs::ErrorKind::DifferentShardSize);
  EXPECT_EQ(places[0], Bytes(130, 0xEE));

  ASSERT_TRUE(dec.decode_into(5, 3, given_o, given_r, out).has_value());
  for (std::size_t i : {0, 2, 3}) EXPECT_EQ(places[i], originals[i]) << i;
  EXPECT_EQ(places[4], Bytes(130, 0xEE));
  EXPECT_TRUE(places[1].empty());
}

TEST(RsDecode, FreeFunctionReturnsMissingInOrderAndNothingWhenComplete) {
  std::mt19937_64 rng(17);
  const auto originals = random_shards(rng, 5, 64);
  auto recovery = rs::encode(5, 3, views(originals));
  ASSERT_TRUE(recovery.has_value());
  const std::vector<rs::ShardRef> given_o = {{4, originals[4]}, {1, originals[1]}};
  const std::vector<rs::ShardRef> given_r = {
      {2, (*recovery)[2]}, {0, (*recovery)[0]}, {1, (*recovery)[1]}};
  auto restored = rs::decode(5, 3, given_o, given_r);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  // Ascending by index, although the survivors were handed in as 4, 1 and 2, 0, 1.
  const std::vector<std::pair<std::size_t, Bytes>> expected = {
      {0, originals[0]}, {2, originals[2]}, {3, originals[3]}};
  std::vector<std::pair<std::size_t, Bytes>> got;
  for (const rs::ShardRef s : *restored) got.emplace_back(s.index, Bytes(s.bytes.begin(), s.bytes.end()));
  EXPECT_EQ(got, expected);

  std::vector<rs::ShardRef> all;
  for (std::size_t i = 0; i < 5; ++i) all.push_back({i, originals[i]});
  // With all originals present and no recovery shards, decoding succeeds with an empty result and
  // is not an error.
  auto none = rs::decode(5, 3, all, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Few missing originals are restored as sums of the survivors, many through the transforms; a
// decoder switches between the two as its pattern changes. Every class of pattern, on every
// kernel, against the originals: data shards lost and parity standing in, exactly m lost, more
// shards than needed, shards handed in any order, partial final blocks, more survivors than one
// kernel call takes and more missing than one call writes.
TEST(RsDecode, EveryPatternClassOnEveryKernel) {
  struct Case {
    const char* what;
    std::size_t o, r;
    std::vector<std::size_t> lost;  // shard indices, recovery ones from o on
    bool extra;                     // every other shard given too
  };
  const std::vector<Case> cases = {
      {"two data lost", 8, 6, {0, 1}, false},
      {"two data lost, all others given", 8, 6, {0, 1}, true},
      {"one data, one parity lost", 8, 6, {5, 9}, false},
      {"m data lost", 8, 6, {0, 1, 2, 3, 4, 5}, false},
      {"m lost, mixed", 8, 6, {1, 3, 8, 10, 12, 13}, false},
      {"three data, two parity lost, the rest given", 8, 6, {1, 4, 6, 8, 13}, true},
      {"Clay layer, m lost", 12, 6, {0, 2, 4, 6, 8, 10}, false},
      {"more survivors than a kernel call", 40, 3, {0, 17, 39}, false},
      {"many lost: the transforms", 64, 64, {}, false},
  };
  std::mt19937_64 rng(29);
  for (const Case& c : cases) {
    std::vector<std::size_t> lost = c.lost;
    // An empty list stands for a generated one: the multiples of 3 modulo 64. As 3 and 64 share no
    // factor, the 40 indices are distinct, and all are below 64, so only originals are lost.
    if (lost.empty()) {
      for (std::size_t i = 0; i < 40; ++i) lost.push_back(i * 3 % 64);
    }
    for (std::size_t bytes : {64u, 130u, 4096u + 62u}) {
      SCOPED_TRACE(std::string(c.what) + " x" + std::to_string(bytes));
      const auto originals = random_shards(rng, c.o, bytes);
      auto recovery = rs::encode(c.o, c.r, views(originals));
      ASSERT_TRUE(recovery.has_value());
      std::vector<bool> gone(c.o + c.r, false);
      for (std::size_t i : lost) gone[i] = true;
      // Survivors, the fewest that decode unless `extra`, in a shuffled order.
      std::vector<rs::ShardRef> given_o, given_r;
      std::size_t taken = 0;
      for (std::size_t i = 0; i < c.o + c.r; ++i) {
        // Without `extra`, survivors are taken in index order until there are o of them. For 8+6
        // with originals 0 and 1 lost, these are originals 2 to 7 and recovery shards 0 and 1;
        // with `extra` all twelve remaining shards are given.
        if (gone[i] || (!c.extra && taken == c.o)) continue;
        ++taken;
        if (i < c.o) {
          given_o.push_back({i, originals[i]});
        } else {
          given_r.push_back({i - c.o, (*recovery)[i - c.o]});
        }
      }
      std::shuffle(given_o.begin(), given_o.end(), rng);
      std::shuffle(given_r.begin(), given_r.end(), rng);
      for_each_kernel([&] {
        rs::Decoder dec;
        for (int round = 0; round < 2; ++round) {  // the second on the pattern the first left
          // Fresh places in each round, filled with 0xA5 where an original is missing, so the
          // second round cannot pass on bytes the first one left. Places of the originals not lost
          // stay empty.
          std::vector<Bytes> places(c.o);
          for (std::size_t i : lost) {
            if (i < c.o) places[i].assign(bytes, 0xA5);
          }
          const std::vector<std::span<std::uint8_t>> out(places.begin(), places.end());
          auto ok = dec.decode_into(c.o, c.r, given_o, given_r, out);
          ASSERT_TRUE(ok.has_value()) << ok.error().display();
          for (std::size_t i : lost) {
            if (i < c.o) {
              ASSERT_EQ(places[i], originals[i]) << "original " << i << ", round " << round;
            }
          }
        }
      });
    }
  }
}

TEST(RsDecode, DecoderSwitchesBetweenRowsAndTransforms) {
  std::mt19937_64 rng(31);
  const auto originals = random_shards(rng, 64, 194);
  auto recovery = rs::encode(64, 64, views(originals));
  ASSERT_TRUE(recovery.has_value());
  for_each_kernel([&] {
    rs::Decoder dec;
    // The loss goes up and down so that the decoder has to drop what it prepared for the earlier
    // pattern; the pattern for 2 comes back after the one for 40.
    for (std::size_t lost : {2u, 40u, 2u, 3u, 64u, 1u}) {
      SCOPED_TRACE(lost);
      std::vector<bool> ko(64, true), kr(64, false);
      // The steps 5 and 7 are odd, so modulo 64 the indices do not repeat and exactly `lost`
      // originals go while `lost` recovery shards stand in, leaving 64 in total. A loss of 2
      // removes originals 2 and 7 and supplies recovery shards 1 and 8.
      for (std::size_t i = 0; i < lost; ++i) ko[(i * 5 + lost) % 64] = false;
      for (std::size_t j = 0; j < lost; ++j) kr[(j * 7 + 1) % 64] = true;
      expect_round_trip(dec, 64, 64, originals, *recovery, ko, kr);
      if (HasFatalFailure()) return;
    }
  });
}

// ---- refusals ----

TEST(RsErrors, CountRule) {
  struct Case {
    std::size_t o, r;
    bool ok;
  };
  // A sum of at most 65536 is not enough, because the smaller side is rounded up to a power of
  // two. In the model's layout 32769+32767 has M = 32768, which puts the last original on point
  // 65536, one past the field; 49152+16384 ends exactly on point 65535 and fits.
  const Case cases[] = {
      {1, 1, true},          {65535, 1, true},      {1, 65535, true},     {32768, 32768, true},
      {32769, 32767, false}, {32767, 32769, false}, {0, 1, false},        {1, 0, false},
      {65536, 1, false},     {1, 65536, false},     {49152, 16384, true}, {49153, 16384, false},
      {1u << 20, 1, false},
  };
  for (const Case& c : cases) {
    auto res = rs::check_counts(c.o, c.r);
    EXPECT_EQ(res.has_value(), c.ok) << c.o << "+" << c.r;
    if (!c.ok) {
      EXPECT_EQ(res.error(), rs::Error::unsupported_shard_count(c.o, c.r));
    }
  }
}

TEST(RsErrors, EncodeRefusals) {
  const Bytes a(64, 1), b(64, 2), odd(63, 3), shorter(62, 4), empty;
  struct Case {
    const char* name;
    std::size_t o, r;
    std::vector<std::span<const std::uint8_t>> originals;
    rs::Error error;
  };
  // The whole error is compared, numbers included: the expected count or size comes first and the
  // one received second.
  const std::vector<Case> cases = {
      {"counts", 2, 0, {a, b}, rs::Error::unsupported_shard_count(2, 0)},
      {"too few originals", 3, 2, {a, b}, rs::Error::wrong_original_count(3, 2)},
      {"odd size", 2, 2, {odd, odd}, rs::Error::invalid_shard_size(63)},
      {"empty", 2, 2, {empty, empty}, rs::Error::invalid_shard_size(0)},
      {"sizes differ", 2, 2, {a, shorter}, rs::Error::different_shard_size(64, 62)},
  };
  for (const Case& c : cases) {
    auto res = rs::encode(c.o, c.r, c.originals);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error(), c.error) << c.name << ": " << res.error().debug();
  }

  // Output buffers of the reusable encoder are checked as well.
  rs::Encoder enc;
  // The inputs are valid here, so the refusals can come only from the output side: one buffer
  // where two are needed, then a second buffer of 62 bytes instead of 64.
  Bytes r0(64), r1(62);
  const std::vector<std::span<const std::uint8_t>> in = {a, b};
  std::vector<std::span<std::uint8_t>> one = {r0};
  std::vector<std::span<std::uint8_t>> bad = {r0, r1};
  EXPECT_EQ(enc.encode(2, 2, in, one).error(), rs::Error::wrong_recovery_count(2, 1));
  EXPECT_EQ(enc.encode(2, 2, in, bad).error(), rs::Error::different_shard_size(64, 62));
}

TEST(RsErrors, DecodeRefusals) {
  const Bytes a(64, 1), b(64, 2), shorter(62, 3), odd(3, 4);
  struct Case {
    const char* name;
    std::size_t o, r;
    std::vector<rs::ShardRef> originals, recovery;
    rs::Error error;
  };
  // Bad indices equal the count, the first value out of range. The duplicate cases hand in three
  // shards where three are needed, so a decoder that merely counted them would accept. With no
  // shards there is no size to judge, and the shortage is what gets reported.
  const std::vector<Case> cases = {
      {"counts", 0, 3, {}, {}, rs::Error::unsupported_shard_count(0, 3)},
      {"original index", 3, 2, {{3, a}}, {{0, b}, {1, b}}, rs::Error::invalid_original_index(3, 3)},
      {"recovery index", 3, 2, {{0, a}}, {{0, b}, {2, b}}, rs::Error::invalid_recovery_index(2, 2)},
      {"duplicate original",
       3,
       2,
       {{1, a}, {1, a}},
       {{0, b}},
       rs::Error::duplicate_original_index(1)},
      {"duplicate recovery",
       3,
       2,
       {{0, a}},
       {{1, b}, {1, b}},
       rs::Error::duplicate_recovery_index(1)},
      {"sizes differ",
       3,
       2,
       {{0, a}},
       {{0, shorter}, {1, b}},
       rs::Error::different_shard_size(64, 62)},
      {"odd size", 3, 2, {{0, odd}}, {{0, odd}, {1, odd}}, rs::Error::invalid_shard_size(3)},
      {"too few", 3, 2, {{0, a}}, {{1, b}}, rs::Error::not_enough_shards(3, 1, 1)},
      {"none", 3, 2, {}, {}, rs::Error::not_enough_shards(3, 0, 0)},
  };
  for (const Case& c : cases) {
    auto res = rs::decode(c.o, c.r, c.originals, c.recovery);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error(), c.error) << c.name << ": " << res.error().debug();
  }
}

TEST(RsErrors, TextForms) {
  // Three different numbers, so a swapped field is visible. The two texts order them differently:
  // debug() starts with the needed count, display() ends with it.
  const rs::Error e = rs::Error::not_enough_shards(8, 3, 4);
  EXPECT_EQ(e.debug(),
            "NotEnoughShards { original_count: 8, original_received: 3, recovery_received: 4 }");
  EXPECT_EQ(e.display(), "мало шардов: 3 исходных и 4 восстановительных, нужно 8");
  EXPECT_EQ(rs::Error::duplicate_recovery_index(5).debug(), "DuplicateRecoveryIndex { index: 5 }");
}

// ---- kernels ----

TEST(RsKernel, PortableAlwaysThereAndSelectable) {
  const auto ks = rs::available_kernels();
  ASSERT_FALSE(ks.empty());
  EXPECT_EQ(ks.front(), rs::Kernel::Portable);
  const rs::Kernel before = rs::active_kernel();
  // The default is the last kernel in the list and the portable one is the first. This holds only
  // while the tests run before it have restored the kernel they found, and so this one restores it
  // too.
  EXPECT_EQ(before, ks.back());
  for (rs::Kernel k : ks) {
    ASSERT_TRUE(rs::set_kernel(k));
    EXPECT_EQ(rs::active_kernel(), k);
  }
  rs::set_kernel(before);
}

}  // namespace
