/*
 * Tests the Clay erasure code: its geometry, the pairing of nodes across layers, encoding,
 * decoding and the agreement of the compute kernels. A segment becomes k data and m parity shards;
 * internally these sit among zero-filled virtual nodes, each node split into alpha layers. The
 * helpers gf_mul, internal_nodes and uncouple redo the field arithmetic and the decoupling on
 * their own, so an encoded stripe can be checked layer by layer against plain Reed–Solomon. The
 * decoding tests then drop shards or fill them with garbage and expect the exact originals or a
 * given error.
 */
#include "store_core/clay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store_core/codec.h"
#include "store_core/rs.h"

namespace store_core::clay {
namespace {

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

template <class T>
std::string outcome(const std::expected<T, CoreError>& r) {
  return r ? std::string("ok") : full_text(r.error());
}

// The last argument has to be k + m − 1, which is 13 for 8+6; EncodeRefusesParameters expects 12
// and 14 to be turned away.
EncodedStripe encode_ok(std::size_t len, std::uint8_t k, std::uint8_t m, std::uint64_t seed = 1) {
  auto r = encode(random_bytes(len, seed), k, m, static_cast<std::uint8_t>(k + m - 1));
  EXPECT_TRUE(r) << full_text(r.error());
  return std::move(r).value();
}

std::vector<ShardView> views_of(const std::vector<Bytes>& shards, const std::vector<std::size_t>& indices) {
  std::vector<ShardView> v;
  for (std::size_t i : indices) v.push_back({i, shards[i]});
  return v;
}

// GF(2^8) over 0x11D, written out here so that the checks below do not lean on the codec's tables.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    // Doubling: when the top bit falls out, 0x11D is subtracted, of which the cast leaves 0x1D. So
    // gf_mul(0x80, 2) is 0x1D.
    a = static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    b >>= 1;
  }
  return r;
}

// Coupled values of every internal node: the stored shards, zeros for the virtual nodes.
std::vector<Bytes> internal_nodes(const ClayGeometry& g, const std::vector<Bytes>& shards) {
  std::vector<Bytes> c(g.nodes(), Bytes(g.shard_len(), 0));
  // Virtual nodes lie between data and parity: for 8+6, shards 0 to 7 stay in place, nodes 8 to 11
  // are virtual and shard 8 becomes node 12.
  for (std::size_t s = 0; s < shards.size(); ++s) c[g.internal(s)] = shards[s];
  return c;
}

// Uncoupled values from coupled ones alone: C = U ⊕ 2·U* and C* = U* ⊕ 2·U give
// U = (C ⊕ 2·C*) / 5.
std::vector<Bytes> uncouple(const ClayGeometry& g, const std::vector<Bytes>& c) {
  // Substituting gives C ⊕ 2·C* = U ⊕ 4·U, since the two 2·U* cancel, and 1 ⊕ 4 is 5. The search
  // ends because every nonzero field element has an inverse.
  std::uint8_t inv5 = 1;
  while (gf_mul(5, inv5) != 1) ++inv5;
  std::vector<Bytes> u(c.size(), Bytes(g.shard_len()));
  for (std::size_t j = 0; j < g.nodes(); ++j) {
    for (std::size_t z = 0; z < g.alpha; ++z) {
      const auto p = partner(g, j, z);
      for (std::size_t b = 0; b < g.sub_len; ++b) {
        const std::uint8_t own = c[j][z * g.sub_len + b];
        // The partner's value comes from its own layer, not from z. A node without a partner is
        // stored uncoupled, so U equals C there.
        u[j][z * g.sub_len + b] =
            p ? gf_mul(inv5, own ^ gf_mul(2, c[p->node][p->layer * g.sub_len + b])) : own;
      }
    }
  }
  return u;
}

// ---- geometry ----

TEST(ClayGeometry, ParametersAndShardLengths) {
  struct Case {
    std::uint8_t k, m;
    std::size_t len;
    // For 8+6, q is m = 6; 14 shards are padded to 18 nodes by 4 virtual ones, giving t = 3
    // groups, alpha = 6^3 = 216 layers and 8 + 4 = 12 sources. sub_len grows in steps of 64:
    // 110588 bytes plus a 4-byte length prefix fill 8 · 13824 = 110592 exactly, so one byte more
    // moves it from 64 to 128.
    std::uint64_t q, t, n, virtual_count, alpha, sources, sub_len, shard_len;
  } cases[] = {
      {8, 6, 100000, 6, 3, 18, 4, 216, 12, 64, 13824},
      {8, 6, 1048832, 6, 3, 18, 4, 216, 12, 640, 138240},
      {8, 6, 0, 6, 3, 18, 4, 216, 12, 64, 13824},
      {8, 6, 110588, 6, 3, 18, 4, 216, 12, 64, 13824},
      {8, 6, 110589, 6, 3, 18, 4, 216, 12, 128, 27648},
      {1, 2, 0, 2, 2, 4, 1, 4, 2, 64, 256},
      {8, 1, 100000, 1, 9, 9, 0, 1, 8, 12544, 12544},
      {22, 2, 0, 2, 12, 24, 0, 4096, 22, 64, 262144},
      {1, 64, 0, 64, 2, 128, 63, 4096, 64, 64, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.k} << "+" << int{c.m} << " L=" << c.len);
    const EncodedStripe coded = encode_ok(c.len, c.k, c.m);
    EXPECT_EQ(coded.stripe.shard_len, c.shard_len);
    EXPECT_EQ(coded.stripe.code, StripeCode::Clay);
    const ClayGeometry g = geometry(coded.stripe).value();
    EXPECT_EQ(g, (ClayGeometry{c.k, c.m, std::uint64_t{c.k} + c.m - 1u, c.q, c.t, c.virtual_count, c.alpha,
                               c.sub_len}));
    EXPECT_EQ(g.nodes(), c.n);
    EXPECT_EQ(g.sources(), c.sources);
  }
  EXPECT_EQ(debug_text(geometry(encode_ok(0, 8, 6).stripe).value()),
            "ClayGeometry { k: 8, m: 6, d: 13, q: 6, t: 3, virtual_count: 4, alpha: 216, sub_len: 64 }");
}

TEST(ClayGeometry, EncodeRefusesParameters) {
  // 22+2 with 2^12 = 4096 layers is accepted above, while 23+2 would pad to 26 nodes and 2^13 =
  // 8192 layers, and 1+65 would need 65^2 = 4225. A wrong third argument is reported with the same
  // text, which names k and m alone.
  struct Case {
    std::uint8_t k, m, d;
  } cases[] = {{0, 6, 5}, {8, 0, 7}, {8, 6, 12}, {8, 6, 14}, {23, 2, 24}, {1, 65, 65}, {200, 55, 254}};
  const Bytes segment(100, 1);
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(encode(segment, c.k, c.m, c.d)),
              "неверные параметры кодирования k=" + std::to_string(c.k) + ", m=" + std::to_string(c.m));
  }
}

TEST(ClayGeometry, StoredStripeChecksInOrder) {
  const Stripe good = encode_ok(1000, 8, 6).stripe;
  struct Case {
    const char* name;
    void (*mutate)(Stripe&);
    std::string want;
  } cases[] = {
      {"params first",
       [](Stripe& s) {
         // The parameters, the hash count (14 instead of 25) and shard_len are all wrong here; the
         // parameters must be the ones named.
         s.k = 23;
         s.m = 2;
         s.shard_len = 0;
       },
       "неверные параметры кодирования k=23, m=2"},
      {"zero m", [](Stripe& s) { s.m = 0; }, "неверные параметры кодирования k=8, m=0"},
      {"hashes before lengths",
       [](Stripe& s) {
         s.shard_hashes.pop_back();
         s.shard_len = 0;
       },
       "повреждённый страйп: число хэшей шардов не равно k+m"},
      {"zero", [](Stripe& s) { s.shard_len = 0; }, "повреждённый страйп: shard_len нулевой или нечётный"},
      {"odd", [](Stripe& s) { s.shard_len = 13825; }, "повреждённый страйп: shard_len нулевой или нечётный"},
      {"long", [](Stripe& s) { s.shard_len = 67108864 + 216 * 2; }, "повреждённый страйп: shard_len больше предела"},
      {"odd sub-chunk", [](Stripe& s) { s.shard_len = 648; },
       "повреждённый страйп: shard_len не кратен α или под-чанк нечётной длины"},
      {"not whole layers", [](Stripe& s) { s.shard_len = 13826; },
       "повреждённый страйп: shard_len не кратен α или под-чанк нечётной длины"},
      {"prefix",
       [](Stripe& s) {
         // With k = 1 and shard_len = 2 the data holds 2 bytes, less than the 4-byte length
         // prefix. m = 1 makes alpha 1, so the divisibility rule is met and cannot hide this one.
         s.k = 1;
         s.m = 1;
         s.shard_len = 2;
         s.shard_hashes.resize(2);
       },
       "повреждённый страйп: k·shard_len меньше префикса длины"},
      {"made elsewhere: any even sub-chunk", [](Stripe& s) { s.shard_len = 216 * 2; }, "ok"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so changes do not add up. Against alpha = 216, 648 is
    // three bytes per layer, 13826 is two over 64 · 216, and 432 is an even 2 per layer, which
    // passes although encode itself works in steps of 64.
    Stripe s = good;
    c.mutate(s);
    EXPECT_EQ(outcome(geometry(s)), c.want) << c.name;
  }
}

TEST(ClayPairing, KnownPairsAndDigits) {
  const ClayGeometry g = geometry(encode_ok(0, 8, 6).stripe).value();
  struct Digits {
    // Digits are base q with digit 0 the most significant: 40 = 1·36 + 0·6 + 4.
    std::uint64_t layer, d0, d1, d2;
  } digits[] = {{0, 0, 0, 0}, {40, 1, 0, 4}, {112, 3, 0, 4}, {18, 0, 3, 0}, {215, 5, 5, 5}};
  for (const Digits& d : digits) {
    EXPECT_EQ(digit(g, d.layer, 0), d.d0);
    EXPECT_EQ(digit(g, d.layer, 1), d.d1);
    EXPECT_EQ(digit(g, d.layer, 2), d.d2);
  }
  // Node 3 is position 3 in group 0, and digit 0 of layer 40 is 1. Pairing swaps the two: node 1,
  // in the layer with digit 0 set to 3, 40 + 2·36 = 112. Node 9 is position 3 in group 1 and layer
  // 18 has digit 1 equal to 3; equal values mean no partner.
  struct Pair {
    std::uint64_t node, layer;
    std::optional<Partner> want;
  } pairs[] = {
      {13, 0, Partner{12, 1}}, {12, 1, Partner{13, 0}}, {3, 40, Partner{1, 112}},
      {1, 112, Partner{3, 40}}, {9, 18, std::nullopt},   {12, 0, std::nullopt},
  };
  for (const Pair& p : pairs) EXPECT_EQ(partner(g, p.node, p.layer), p.want) << p.node << "@" << p.layer;

  // Pairing is an involution inside each group, with exactly one unpaired node per group and layer.
  for (std::uint64_t z = 0; z < g.alpha; ++z) {
    std::vector<int> unpaired(g.t, 0);
    for (std::uint64_t j = 0; j < g.nodes(); ++j) {
      const auto p = partner(g, j, z);
      if (!p) {
        ++unpaired[j / g.q];
        continue;
      }
      EXPECT_EQ(p->node / g.q, j / g.q);
      EXPECT_NE(p->node, j);
      EXPECT_EQ(partner(g, p->node, p->layer), (Partner{j, z}));
    }
    for (int u : unpaired) EXPECT_EQ(u, 1);
  }
}

// ---- encoding ----

TEST(ClayEncode, OneParityShardIsPlainReedSolomon) {
  // With m = 1, q is 1, so each group has one node, nothing is coupled and alpha is 1. What is
  // left is the inner code alone.
  struct Case {
    std::uint8_t k;
    std::size_t len;
  } cases[] = {{8, 0}, {8, 5000}, {8, 100000}, {3, 777}, {1, 60}};
  for (const Case& c : cases) {
    const Bytes segment = random_bytes(c.len, c.len);
    const EncodedStripe clay = encode(segment, c.k, 1, c.k).value();
    const EncodedStripe plain = codec::encode_rs(segment, c.k, 1).value();
    EXPECT_EQ(clay.shards, plain.shards) << c.len;
    Stripe relabelled = plain.stripe;
    relabelled.code = StripeCode::Clay;
    EXPECT_EQ(clay.stripe, relabelled);
  }
}

TEST(ClayEncode, EveryLayerIsACodewordOfTheInnerCode) {
  struct Case {
    std::uint8_t k, m;
    std::size_t len;
  } cases[] = {{8, 6, 3000}, {8, 6, 120000}, {1, 2, 100}, {3, 3, 5000}, {2, 5, 900},
               {5, 3, 7000}, {4, 4, 4000},  {10, 4, 9000}, {22, 2, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.k} << "+" << int{c.m});
    const Bytes segment = random_bytes(c.len, c.k * 100 + c.m);
    const EncodedStripe coded = encode(segment, c.k, c.m, static_cast<std::uint8_t>(c.k + c.m - 1)).value();
    const ClayGeometry g = geometry(coded.stripe).value();

    // The data shards stay the pieces of the stripe buffer.
    const EncodedStripe plain = codec::encode_rs(segment, c.k, 1).value();
    Bytes buffer, joined;
    for (std::size_t i = 0; i < c.k; ++i) {
      buffer.insert(buffer.end(), plain.shards[i].begin(), plain.shards[i].end());
      joined.insert(joined.end(), coded.shards[i].begin(), coded.shards[i].end());
    }
    // The Reed–Solomon shards can be shorter, since Clay rounds up to whole layers; the missing
    // tail of the buffer is zeros.
    buffer.resize(joined.size());
    EXPECT_EQ(joined, buffer);

    const std::vector<Bytes> u = uncouple(g, internal_nodes(g, coded.shards));
    // Internal nodes 0 to o − 1 are data and virtual nodes, the sources; the m parity nodes
    // follow, so recovery piece r belongs to node o + r.
    const std::size_t o = g.sources();
    bool all_layers = true;
    for (std::size_t z = 0; z < g.alpha && all_layers; ++z) {
      std::vector<std::span<const std::uint8_t>> sources;
      for (std::size_t j = 0; j < o; ++j) sources.emplace_back(u[j].data() + z * g.sub_len, g.sub_len);
      const auto recovery = rs::encode(o, g.m, sources).value();
      for (std::size_t r = 0; r < g.m; ++r) {
        all_layers = all_layers && std::equal(recovery[r].begin(), recovery[r].end(),
                                              u[o + r].begin() + static_cast<std::ptrdiff_t>(z * g.sub_len));
      }
      EXPECT_TRUE(all_layers) << "layer " << z;
    }
  }
}

TEST(ClayEncode, SameSegmentSameShards) {
  const Bytes segment = random_bytes(50000, 3);
  EXPECT_EQ(encode(segment, 8, 6, 13)->shards, encode(segment, 8, 6, 13)->shards);
  EXPECT_EQ(encode(segment, 8, 6, 13)->stripe, encode(segment, 8, 6, 13)->stripe);
}

// ---- decoding ----

TEST(ClayDecode, DataShardsFirstRunNoTransform) {
  const EncodedStripe coded = encode_ok(9000, 8, 6);
  const ClayGeometry g = geometry(coded.stripe).value();
  std::vector<Bytes> shards = coded.shards;
  for (std::size_t s = 8; s < 14; ++s) shards[s] = Bytes(g.shard_len(), 0xEE);  // never looked at
  const std::vector<Bytes> nodes = decode(g, views_of(shards, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})).value();
  ASSERT_EQ(nodes.size(), 18u);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(nodes[j], coded.shards[j]);
  // Virtual and parity nodes stay zero: no transform ran.
  for (std::size_t j = 8; j < 18; ++j) EXPECT_EQ(nodes[j], Bytes(g.shard_len(), 0)) << j;
}

TEST(ClayDecode, MissingDataShardFromTheLowestIndices) {
  const EncodedStripe coded = encode_ok(20000, 8, 6);
  const ClayGeometry g = geometry(coded.stripe).value();
  // Shards 0, 1, 3..7 and parity 8 are the eight lowest; 9..13 are garbage and must be ignored.
  std::vector<Bytes> shards = coded.shards;
  for (std::size_t s = 9; s < 14; ++s) shards[s] = Bytes(g.shard_len(), 0x5A);
  const std::vector<Bytes> nodes = decode(g, views_of(shards, {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})).value();
  // Every shard is rebuilt, even 9 to 13, which came in as garbage: the result holds recomputed
  // parity, not the shards passed in.
  for (std::size_t s = 0; s < 14; ++s) EXPECT_EQ(nodes[g.internal(s)], coded.shards[s]) << "shard " << s;

  EXPECT_EQ(codec::decode_clay(coded.stripe, views_of(coded.shards, {0, 1, 3, 4, 5, 6, 7, 8})).value(),
            std::vector<Bytes>(coded.shards.begin(), coded.shards.begin() + 8));
}

TEST(ClayDecode, EveryErasurePatternOfSmallCodes) {
  struct Case {
    std::uint8_t k, m;
  } cases[] = {{1, 2}, {3, 3}, {2, 5}, {5, 3}, {4, 4}, {1, 1}, {6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.k} << "+" << int{c.m});
    const EncodedStripe coded = encode_ok(c.k * 150u, c.k, c.m, c.k);
    const ClayGeometry g = geometry(coded.stripe).value();
    const unsigned total = c.k + c.m;
    for (unsigned mask = 0; mask < (1u << total); ++mask) {
      if (std::popcount(mask) < c.k) continue;
      std::vector<std::size_t> indices;
      for (std::size_t s = 0; s < total; ++s) {
        if (mask & (1u << s)) indices.push_back(s);
      }
      const auto nodes = decode(g, views_of(coded.shards, indices));
      ASSERT_TRUE(nodes) << mask << ": " << full_text(nodes.error());
      // Indices ascend, so this asks whether the k-th lowest survivor is a parity shard. For 3+3,
      // {0, 1, 4} needs the transform; {0, 1, 2, 5} does not, its parity nodes stay zero and just
      // the data is compared.
      const bool transformed = indices[c.k - 1] >= c.k;
      for (std::size_t s = 0; s < (transformed ? total : c.k); ++s) {
        ASSERT_EQ((*nodes)[g.internal(s)], coded.shards[s]) << "mask " << mask << " shard " << s;
      }
    }
  }
}

TEST(ClayDecode, TooFewShards) {
  const EncodedStripe coded = encode_ok(1000, 8, 6);
  const ClayGeometry g = geometry(coded.stripe).value();
  EXPECT_EQ(outcome(decode(g, views_of(coded.shards, {0, 2, 4, 6, 8, 10, 12}))),
            "недостаточно целых шардов: есть 7, нужно 8");

  // Seven erased nodes of eighteen, four of them virtual: seven shards are left.
  std::vector<Bytes> nodes = internal_nodes(g, coded.shards);
  std::vector<bool> erased(18, false);
  // Three data and four parity nodes are gone. Virtual nodes do not count as shards, so 5 data and
  // 2 parity make 7.
  for (std::size_t j : {0, 1, 2, 12, 13, 14, 15}) erased[j] = true;
  EXPECT_EQ(outcome(transform(g, nodes, erased)), "недостаточно целых шардов: есть 7, нужно 8");
  EXPECT_EQ(nodes, internal_nodes(g, coded.shards));
}

TEST(ClayDecode, RefusesShardsItCannotPlace) {
  const EncodedStripe coded = encode_ok(1000, 8, 6);
  const ClayGeometry g = geometry(coded.stripe).value();
  std::vector<ShardView> given = views_of(coded.shards, {0, 1, 2, 3, 4, 5, 6});
  const Bytes extra(g.shard_len(), 0);
  // Index 14 is one past the last shard. The count is eight, so the refusal is about the index,
  // and further down about the 100-byte length.
  given.push_back({14, extra});
  EXPECT_EQ(decode(g, given).error().kind(), CoreError::Kind::ReedSolomon);
  given.back() = {13, ByteSpan(coded.shards[13]).first(100)};
  EXPECT_EQ(decode(g, given).error().kind(), CoreError::Kind::ReedSolomon);
}

// Every kernel gives the same shards, also on sub-chunks that are no multiple of a register.
TEST(ClayKernels, AllKernelsAgree) {
  const Bytes segment = random_bytes(40000, 21);
  ClayGeometry odd = geometry(encode_ok(0, 8, 6).stripe).value();
  // 34 is 32 + 2, so 16- and 32-byte registers leave a tail to be handled separately; a shard
  // becomes 216 · 34 = 7344 bytes.
  odd.sub_len = 34;
  const std::vector<Bytes> data = [&] {
    std::vector<Bytes> d;
    for (std::uint64_t i = 0; i < 8; ++i) d.push_back(random_bytes(odd.shard_len(), 100 + i));
    return d;
  }();

  std::vector<Bytes> first_shards, first_nodes;
  for (const rs::Kernel kernel : rs::available_kernels()) {
    SCOPED_TRACE(std::string(rs::kernel_name(kernel)));
    ASSERT_TRUE(rs::set_kernel(kernel));
    const std::vector<Bytes> shards = encode(segment, 8, 6, 13).value().shards;

    std::vector<Bytes> nodes(18, Bytes(odd.shard_len(), 0));
    std::copy(data.begin(), data.end(), nodes.begin());
    std::vector<bool> erased(18, false);
    // Encoding is the transform with all parity erased: nodes 8 to 11 stay zero as virtual nodes,
    // and 12 to 17 are computed.
    for (std::size_t j = 12; j < 18; ++j) erased[j] = true;
    ASSERT_TRUE(transform(odd, nodes, erased));
    const std::vector<Bytes> full = nodes;
    // Lose three data shards and three parity shards, then get them back.
    std::fill(erased.begin(), erased.end(), false);
    // Six lost nodes is the most that m = 6 allows. They are zeroed so that leftover bytes cannot
    // make the comparison pass.
    for (std::size_t j : {2, 5, 7, 12, 14, 17}) {
      erased[j] = true;
      std::fill(nodes[j].begin(), nodes[j].end(), 0);
    }
    ASSERT_TRUE(transform(odd, nodes, erased));
    EXPECT_EQ(nodes, full);

    if (first_shards.empty()) {
      first_shards = shards;
      first_nodes = full;
    }
    EXPECT_EQ(shards, first_shards);
    EXPECT_EQ(full, first_nodes);
  }
  rs::set_kernel(rs::available_kernels().back());
}

}  // namespace
}  // namespace store_core::clay
