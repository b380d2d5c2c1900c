/*
 * Encodes a segment into k data and m parity shards with a coupled-layer (Clay) erasure code, and
 * rebuilds the data from k of them. Each shard is a node of alpha sub-chunks, one per layer.
 * Encode and decode lay out a grid of q·t nodes, mark the unknown ones as erased and have
 * transform compute them. It undoes the pairwise coupling, runs the Reed-Solomon coder on the
 * uncoupled layers, then couples the results again. The geometry, sub_len included, must be
 * settled before transform runs, since every size and index depends on it.
 */
#include "store_core/clay.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <utility>

#include "codec_internal.h"
#include "store_core/blake3.h"
#include "store_core/fatal.h"
#include "store_core/rs.h"
#include "store_core/try.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define STORE_CLAY_X86 1
#endif

namespace store_core::clay {

namespace {

// ---- GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 ----

constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  // Shift-and-add multiplication: x is reduced as soon as bit 8 appears, so it fits a byte after
  // each round. For example 0x80 times 2 shifts to 0x100 and becomes 0x1D after the XOR.
  unsigned x = a;
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    if ((b >> i) & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}

// A pair is stored as C = U ⊕ c·U' and C' = U' ⊕ c·U. Then C ⊕ c·C' = (1 ⊕ c²)·U, so kUncoupleSelf
// must be the inverse of 1 ⊕ c², and kUncoupleMate c times that. Otherwise uncoupling would not
// undo coupling.
static_assert(gf_mul(kUncoupleSelf, 1 ^ gf_mul(kCoupling, kCoupling)) == 1);
static_assert(gf_mul(kCoupling, kUncoupleSelf) == kUncoupleMate);

// Products of one constant: by every byte (the portable path) and by every nibble in the low and
// the high position (the shuffle paths).
struct alignas(32) ByteMul {
  // The vector paths use aligned 16-byte loads, which rely on lo at offset 0 and hi at offset 16
  // of a 32-aligned struct.
  std::uint8_t lo[16];
  std::uint8_t hi[16];
  std::uint8_t full[256];
};

constexpr ByteMul make_mul(std::uint8_t c) {
  ByteMul t{};
  for (unsigned v = 0; v < 16; ++v) {
    // Multiplication distributes over XOR, so two nibble products make a byte product: full[0xA7]
    // equals lo[7] ⊕ hi[0xA].
    t.lo[v] = gf_mul(c, static_cast<std::uint8_t>(v));
    t.hi[v] = gf_mul(c, static_cast<std::uint8_t>(v << 4));
  }
  for (unsigned v = 0; v < 256; ++v) t.full[v] = gf_mul(c, static_cast<std::uint8_t>(v));
  return t;
}

constexpr ByteMul kMulCoupling = make_mul(kCoupling);
constexpr ByteMul kMulSelf = make_mul(kUncoupleSelf);
constexpr ByteMul kMulMate = make_mul(kUncoupleMate);

// dst = x ⊕ c·y
void portable_add_mul(std::uint8_t* dst, const std::uint8_t* x, const std::uint8_t* y, const ByteMul& c,
                      std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = x[i] ^ c.full[y[i]];
}

// dst = a·x ⊕ b·y
void portable_mul_mul(std::uint8_t* dst, const std::uint8_t* x, const ByteMul& a, const std::uint8_t* y,
                      const ByteMul& b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = a.full[x[i]] ^ b.full[y[i]];
}

#ifdef STORE_CLAY_X86

__attribute__((target("avx2"))) inline __m256i avx2_mul(__m256i v, __m256i lo, __m256i hi) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i l = _mm256_and_si256(v, mask);
  // The shift works on 64-bit lanes and drags in bits of the neighbouring byte, which the mask
  // removes. A stray top bit in an index would make the shuffle return zero.
  const __m256i h = _mm256_and_si256(_mm256_srli_epi64(v, 4), mask);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

__attribute__((target("avx2"))) inline __m256i avx2_table(const std::uint8_t* t) {
  // The AVX2 shuffle looks up within each 128-bit half separately, so both halves need a copy of
  // the table.
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

__attribute__((target("avx2"))) void avx2_add_mul(std::uint8_t* dst, const std::uint8_t* x, const std::uint8_t* y,
                                                  const ByteMul& c, std::size_t n) {
  const __m256i lo = avx2_table(c.lo);
  const __m256i hi = avx2_table(c.hi);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(vx, avx2_mul(vy, lo, hi)));
  }
  // The tail goes through the byte table: for n = 100 the loop does 96 bytes and this call 4.
  portable_add_mul(dst + i, x + i, y + i, c, n - i);
}

__attribute__((target("avx2"))) void avx2_mul_mul(std::uint8_t* dst, const std::uint8_t* x, const ByteMul& a,
                                                  const std::uint8_t* y, const ByteMul& b, std::size_t n) {
  const __m256i alo = avx2_table(a.lo);
  const __m256i ahi = avx2_table(a.hi);
  const __m256i blo = avx2_table(b.lo);
  const __m256i bhi = avx2_table(b.hi);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i vy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_xor_si256(avx2_mul(vx, alo, ahi), avx2_mul(vy, blo, bhi)));
  }
  portable_mul_mul(dst + i, x + i, a, y + i, b, n - i);
}

__attribute__((target("ssse3"))) inline __m128i ssse3_mul(__m128i v, __m128i lo, __m128i hi) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i l = _mm_and_si128(v, mask);
  const __m128i h = _mm_and_si128(_mm_srli_epi64(v, 4), mask);
  return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

__attribute__((target("ssse3"))) void ssse3_add_mul(std::uint8_t* dst, const std::uint8_t* x, const std::uint8_t* y,
                                                    const ByteMul& c, std::size_t n) {
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(c.lo));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(c.hi));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(vx, ssse3_mul(vy, lo, hi)));
  }
  portable_add_mul(dst + i, x + i, y + i, c, n - i);
}

__attribute__((target("ssse3"))) void ssse3_mul_mul(std::uint8_t* dst, const std::uint8_t* x, const ByteMul& a,
                                                    const std::uint8_t* y, const ByteMul& b, std::size_t n) {
  const __m128i alo = _mm_load_si128(reinterpret_cast<const __m128i*>(a.lo));
  const __m128i ahi = _mm_load_si128(reinterpret_cast<const __m128i*>(a.hi));
  const __m128i blo = _mm_load_si128(reinterpret_cast<const __m128i*>(b.lo));
  const __m128i bhi = _mm_load_si128(reinterpret_cast<const __m128i*>(b.hi));
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(ssse3_mul(vx, alo, ahi), ssse3_mul(vy, blo, bhi)));
  }
  portable_mul_mul(dst + i, x + i, a, y + i, b, n - i);
}

#endif

struct ByteOps {
  void (*add_mul)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const ByteMul&, std::size_t);
  void (*mul_mul)(std::uint8_t*, const std::uint8_t*, const ByteMul&, const std::uint8_t*, const ByteMul&,
                  std::size_t);
};

// Follows the coder's kernel choice, so that one switch selects the instruction set for both.
ByteOps byte_ops() {
#ifdef STORE_CLAY_X86
  // The AVX-512 and GFNI kernels have no byte loops of their own here and share the AVX2 pair.
  // Portable leaves the switch for the fallback below.
  switch (rs::active_kernel()) {
    case rs::Kernel::Avx2:
    case rs::Kernel::Avx512:
    case rs::Kernel::Avx512Gfni:
    case rs::Kernel::Avx2Gfni: return {avx2_add_mul, avx2_mul_mul};
    case rs::Kernel::Ssse3: return {ssse3_add_mul, ssse3_mul_mul};
    case rs::Kernel::Portable: break;
  }
#endif
  return {portable_add_mul, portable_mul_mul};
}

// ---- geometry ----

// The parameter checks shared by encode and geometry; sub_len is left zero.
std::expected<ClayGeometry, CoreError> params(std::uint8_t k, std::uint8_t m, std::optional<std::uint8_t> d) {
  const CoreError bad = CoreError::invalid_params(k, m);
  if (k == 0 || m == 0) return std::unexpected(bad);
  const std::uint64_t total = std::uint64_t{k} + m;
  // When given, d must be k + m - 1: with k = 4 and m = 2 only 5 passes.
  if (d && std::uint64_t{*d} + 1 != total) return std::unexpected(bad);
  ClayGeometry g;
  g.k = k;
  g.m = m;
  g.d = total - 1;
  g.q = m;
  // Nodes form t groups of q. The division rounds up and virtual nodes fill the gap: k = 3, m = 2
  // gives total 5, t = 3, one virtual node and alpha = 2³ = 8.
  g.t = (total + g.q - 1) / g.q;
  g.virtual_count = g.q * g.t - total;
  // Checked at every step, so the power can neither overflow nor pass the limit.
  g.alpha = 1;
  for (std::uint64_t i = 0; i < g.t; ++i) {
    g.alpha *= g.q;
    if (g.alpha > kMaxAlpha) return std::unexpected(bad);
  }
  // Virtual nodes are sources to the coder, so its limits apply to the padded count, not to k.
  if (!rs::check_counts(g.sources(), g.m)) return std::unexpected(bad);
  return g;
}

// Bytes per node that one coder call covers when layers are coded together.
constexpr std::size_t kRunBytes = 64 * 1024;

// q^(t-1-y) for every group y: the weight of digit y in a layer number.
std::vector<std::uint64_t> digit_weights(const ClayGeometry& g) {
  std::vector<std::uint64_t> w(g.t, 1);
  // Digit 0 is the most significant, so weights grow from the last group backwards: q = 2, t = 3
  // gives 4, 2, 1.
  for (std::uint64_t y = g.t - 1; y-- > 0;) w[y] = w[y + 1] * g.q;
  return w;
}

}  // namespace

std::uint64_t digit(const ClayGeometry& g, std::uint64_t layer, std::uint64_t y) {
  std::uint64_t weight = 1;
  for (std::uint64_t i = y + 1; i < g.t; ++i) weight *= g.q;
  return (layer / weight) % g.q;
}

std::optional<Partner> partner(const ClayGeometry& g, std::uint64_t node, std::uint64_t layer) {
  const std::uint64_t x = node % g.q;
  const std::uint64_t y = node / g.q;
  const std::uint64_t zy = digit(g, layer, y);
  // A node whose column x equals the layer's digit for its group has no partner, and its sub-chunk
  // is stored uncoupled.
  if (zy == x) return std::nullopt;
  std::uint64_t weight = 1;
  for (std::uint64_t i = y + 1; i < g.t; ++i) weight *= g.q;
  // Swaps column and digit, which makes the relation symmetric. With q = 2, t = 3, node 3 (x = 1,
  // y = 1) in layer 5 meets digit 0 and pairs with node 2 in layer 7; from there the same rule
  // leads back to node 3 in layer 5.
  return Partner{y * g.q + zy, layer - zy * weight + x * weight};
}

// Recomputes the erased nodes in place from the others. What erased nodes hold is ignored, but
// their buffers must already have full length. Stored bytes are written only in the closing loop,
// after the last step that can fail, so an error leaves the nodes as they came.
std::expected<void, CoreError> transform(const ClayGeometry& g, std::span<Bytes> nodes,
                                         const std::vector<bool>& erased) {
  const std::size_t n = g.nodes();
  const std::size_t q = g.q;
  const std::size_t m = g.m;
  const std::size_t alpha = g.alpha;
  const std::size_t sub = g.sub_len;
  const std::size_t sources = g.sources();
  const std::size_t shard_len = alpha * sub;
  if (nodes.size() != n || erased.size() != n) {
    return std::unexpected(codec::detail::coder_error(rs::Error::wrong_original_count(n, nodes.size())));
  }
  for (const Bytes& b : nodes) {
    if (b.size() != shard_len) {
      return std::unexpected(codec::detail::coder_error(rs::Error::different_shard_size(shard_len, b.size())));
    }
  }

  const std::size_t e = static_cast<std::size_t>(std::count(erased.begin(), erased.end(), true));
  if (e == 0) return {};
  if (e > m) {
    const std::size_t present = n - e;
    const std::size_t have = present > g.virtual_count ? present - g.virtual_count : 0;
    return std::unexpected(CoreError::not_enough_shards(have, g.k));
  }

  const std::size_t t = g.t;
  const std::vector<std::uint64_t> weight = digit_weights(g);
  // The digits of every layer, worked out once: the loops below would otherwise divide for
  // every node of every layer.
  std::vector<std::uint16_t> digits(alpha * t);
  for (std::size_t z = 0; z < alpha; ++z) {
    std::size_t v = z;
    for (std::size_t y = t; y-- > 0;) {
      digits[z * t + y] = static_cast<std::uint16_t>(v % q);
      v /= q;
    }
  }
  const auto digit_of = [&](std::size_t z, std::size_t y) -> std::size_t { return digits[z * t + y]; };
  std::vector<std::uint8_t> lost(erased.begin(), erased.end());

  // Layers with fewer erased nodes unpaired come first: a later layer reads the uncoupled values
  // of erased partners from them.
  std::vector<std::uint32_t> score(alpha, 0);
  // A layer's score counts the erased nodes unpaired in it. If a survivor's partner is erased, the
  // partner's layer differs only in that group's digit and scores exactly one less, so ascending
  // order has it ready. With q = 2, t = 3 and nodes 0 and 2 lost, layers 6 and 7 score 0, layers 2
  // to 5 score 1, and layers 0 and 1 score 2.
  for (std::size_t j = 0; j < n; ++j) {
    if (!lost[j]) continue;
    for (std::size_t z = 0; z < alpha; ++z) {
      if (digit_of(z, j / q) == j % q) ++score[z];
    }
  }
  std::vector<std::uint32_t> order(alpha);
  std::iota(order.begin(), order.end(), 0u);
  // In encode the erased parities are exactly the last group, so every layer scores 1 and the
  // stable sort keeps the natural order.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return score[a] < score[b]; });

  // Layers of equal score never read each other, and the coder works symbol by symbol on whole
  // 64-byte blocks, so coding a run of such layers at once gives the bytes of coding them one by
  // one. Sub-chunks that are not whole blocks go one layer at a time.
  const std::size_t max_run = sub % 64 == 0 ? std::max<std::size_t>(1, kRunBytes / sub) : 1;

  // Uncoupled values are kept in processing order: layers of one score are neighbours, so a run
  // of them is one contiguous span per node and goes to the coder in one call. Every value is
  // written in its own layer before anything reads it.
  std::vector<std::uint32_t> rank(alpha);
  // The inverse of order: with nodes 0 and 2 lost as above, layer 6 has rank 0 and layer 0 has
  // rank 6.
  for (std::size_t i = 0; i < alpha; ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
  const auto uncoupled = std::make_unique_for_overwrite<std::uint8_t[]>(n * shard_len);
  // C and U take a layer number, U_at a position in processing order. Mixing them up still gives a
  // valid address, but another layer's data.
  const auto C = [&](std::size_t j, std::size_t z) { return nodes[j].data() + z * sub; };
  const auto U_at = [&](std::size_t j, std::size_t r) { return uncoupled.get() + j * shard_len + r * sub; };
  const auto U = [&](std::size_t j, std::size_t z) { return U_at(j, rank[z]); };

  bool erased_source = false;
  bool erased_parity = false;
  std::size_t erased_sources = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (!lost[j]) continue;
    if (j < sources) {
      erased_source = true;
      ++erased_sources;
    } else {
      erased_parity = true;
    }
  }

  const ByteOps ops = byte_ops();
  rs::Encoder encoder;
  rs::Decoder decoder;
  std::vector<rs::ShardRef> given_sources;
  std::vector<rs::ShardRef> given_recovery;
  given_sources.reserve(sources);
  given_recovery.reserve(m);
  std::vector<std::span<const std::uint8_t>> enc_in(sources);
  std::vector<std::span<std::uint8_t>> enc_out(m);
  Bytes scratch(erased_parity ? m * max_run * sub : 0);

  for (std::size_t first = 0; first < alpha;) {
    // A run ends at max_run or where the score changes, because layers of the next score may read
    // its results. With 4096-byte sub-chunks it holds at most 65536 / 4096 = 16 layers.
    std::size_t last = first + 1;
    while (last < alpha && last - first < max_run && score[order[last]] == score[order[first]]) ++last;
    const std::size_t bytes = (last - first) * sub;

    // The whole run is uncoupled before any coding, since one coder call reads the survivors
    // across all its layers.
    for (std::size_t r = first; r < last; ++r) {
      const std::size_t z = order[r];
      for (std::size_t j = 0; j < n; ++j) {
        if (lost[j]) continue;
        const std::size_t x = j % q;
        const std::size_t y = j / q;
        const std::size_t zy = digit_of(z, y);
        if (zy == x) {
          std::memcpy(U(j, z), C(j, z), sub);
          continue;
        }
        const std::size_t mate = y * q + zy;
        const std::size_t mate_layer = z - zy * weight[y] + x * weight[y];
        // A lost partner has no stored bytes, but its uncoupled value was restored in an earlier
        // run, so C ⊕ c·U' gives U. When both survive, the two stored values are enough and order
        // does not matter.
        if (lost[mate]) {
          ops.add_mul(U(j, z), C(j, z), U(mate, mate_layer), kMulCoupling, sub);
        } else {
          ops.mul_mul(U(j, z), C(j, z), kMulSelf, C(mate, mate_layer), kMulMate, sub);
        }
      }
    }

    if (erased_source) {
      given_sources.clear();
      given_recovery.clear();
      for (std::size_t j = 0; j < n; ++j) {
        if (lost[j]) continue;
        if (j < sources) {
          given_sources.push_back({j, {U_at(j, first), bytes}});
        } else {
          given_recovery.push_back({j - sources, {U_at(j, first), bytes}});
        }
      }
      auto restored = decoder.decode(sources, m, given_sources, given_recovery);
      if (!restored) return std::unexpected(codec::detail::coder_error(restored.error()));
      // A source left out would keep uninitialised bytes in the uncoupled buffer and spoil
      // everything computed from it, so a wrong count is fatal.
      if (restored->size() != erased_sources) fatal("RS вернул все недостающие data-шарды");
      for (const rs::ShardRef& r : *restored) std::memcpy(U_at(r.index, first), r.bytes.data(), bytes);
    }

    // Must follow the source restore: parity is computed from all sources, including those just
    // recovered.
    if (erased_parity) {
      for (std::size_t i = 0; i < sources; ++i) enc_in[i] = {U_at(i, first), bytes};
      for (std::size_t r = 0; r < m; ++r) {
        // The coder takes m outputs, so those of surviving parities go to scratch and leave their
        // uncoupled values alone.
        enc_out[r] = lost[sources + r] ? std::span<std::uint8_t>(U_at(sources + r, first), bytes)
                                         : std::span<std::uint8_t>(scratch.data() + r * max_run * sub, bytes);
      }
      auto ok = encoder.encode(sources, m, enc_in, enc_out);
      if (!ok) return std::unexpected(codec::detail::coder_error(ok.error()));
    }
    first = last;
  }

  // Every uncoupled value is known by now, so this works whether or not the partner was erased. It
  // cannot move into the loop above, where a partner's layer may belong to a later run.
  for (std::size_t l = 0; l < n; ++l) {
    if (!lost[l]) continue;
    const std::size_t x = l % q;
    const std::size_t y = l / q;
    for (std::size_t v = 0; v < alpha; ++v) {
      const std::size_t vy = digit_of(v, y);
      if (vy == x) {
        std::memcpy(C(l, v), U(l, v), sub);
      } else {
        ops.add_mul(C(l, v), U(l, v), U(y * q + vy, v - vy * weight[y] + x * weight[y]), kMulCoupling, sub);
      }
    }
  }
  return {};
}

namespace detail {

std::expected<EncodedStripe, CoreError> encode(codec::detail::SegmentInput in, std::uint8_t k, std::uint8_t m,
                                               std::uint8_t d, const codec::ShardHasher& hasher) {
  // Has to come first: it refuses k = 0, and the division below relies on that.
  STORE_TRY(ClayGeometry g, params(k, m, d));
  const std::uint64_t len = in.bytes.size();
  if (len > codec::kMaxSegmentLen) return std::unexpected(CoreError::corrupt_stripe("сегмент больше 4 ГиБ"));
  const std::uint64_t per_shard = (len + codec::kLengthPrefix + k - 1) / k;
  // Rounds up to whole sub-chunks, then to 64-byte blocks so that transform can code layers
  // together. A per_shard of 1000 with alpha 8 gives 125, then 128, for a shard of 1024 bytes.
  g.sub_len = ((per_shard + g.alpha - 1) / g.alpha + 63) / 64 * 64;
  const std::uint64_t shard_len = g.shard_len();
  STORE_TRY_VOID(codec::check_shard_len(k, shard_len));

  const Hash hash = blake3::hash(in.bytes);
  std::vector<Bytes> nodes = codec::detail::cut_data_shards(in, k, shard_len);
  const std::size_t n = g.nodes();
  // Nodes are ordered data, virtual, parity. The virtual ones stay zero and take part in the
  // coding as known sources.
  const std::size_t first_parity = k + g.virtual_count;
  nodes.reserve(n);
  while (nodes.size() < n) nodes.emplace_back(shard_len);
  std::vector<bool> erased(n, false);
  for (std::size_t j = first_parity; j < n; ++j) erased[j] = true;

  STORE_TRY_VOID(transform(g, nodes, erased));

  std::vector<Bytes> shards;
  shards.reserve(std::size_t{k} + m);
  // Virtual nodes are not stored, so shard k + r is node first_parity + r.
  for (std::size_t j = 0; j < k; ++j) shards.push_back(std::move(nodes[j]));
  for (std::size_t j = first_parity; j < n; ++j) shards.push_back(std::move(nodes[j]));

  EncodedStripe out;
  out.stripe = Stripe{hash, k, m, static_cast<std::uint32_t>(shard_len), codec::detail::hash_shards(shards, hasher),
                      StripeCode::Clay};
  out.shards = std::move(shards);
  return out;
}

}  // namespace detail

std::expected<EncodedStripe, CoreError> encode(ByteSpan segment, std::uint8_t k, std::uint8_t m, std::uint8_t d) {
  return detail::encode({segment, nullptr}, k, m, d);
}

std::expected<ClayGeometry, CoreError> geometry(const Stripe& stripe) {
  STORE_TRY(ClayGeometry g, params(stripe.k, stripe.m, std::nullopt));
  if (stripe.shard_hashes.size() != g.k + g.m) {
    return std::unexpected(CoreError::corrupt_stripe("число хэшей шардов не равно k+m"));
  }
  STORE_TRY_VOID(codec::check_shard_len(g.k, stripe.shard_len));
  // With alpha 8, a shard_len of 1024 passes, 1001 is no multiple and 1000 gives an odd 125. Even
  // sizes that are not whole 64-byte blocks are accepted, and transform codes those one layer at a
  // time.
  if (stripe.shard_len % g.alpha != 0 || (stripe.shard_len / g.alpha) % 2 != 0) {
    return std::unexpected(CoreError::corrupt_stripe("shard_len не кратен α или под-чанк нечётной длины"));
  }
  g.sub_len = stripe.shard_len / g.alpha;
  return g;
}

std::expected<std::vector<Bytes>, CoreError> decode(const ClayGeometry& g, std::span<const ShardView> shards) {
  if (shards.size() < g.k) return std::unexpected(CoreError::not_enough_shards(shards.size(), g.k));
  const std::size_t n = g.nodes();
  const std::size_t shard_len = g.shard_len();

  std::vector<Bytes> nodes(n);
  std::vector<bool> erased(n, true);
  std::vector<bool> filled(n, false);
  // Virtual nodes count as known although no shard fills them; the resize below gives them the
  // zeros that encode used.
  for (std::size_t j = g.k; j < g.k + g.virtual_count; ++j) erased[j] = false;
  // The k lowest shards only: when they are the data shards no transform runs at all.
  for (std::size_t i = 0; i < g.k; ++i) {
    // Shards are taken in the order given, so the shortcut below depends on the caller putting the
    // data shards first. A repeated index leaves only k - 1 nodes filled, and transform then
    // reports too few shards.
    const ShardView& s = shards[i];
    if (s.index >= g.k + g.m) {
      return std::unexpected(codec::detail::coder_error(rs::Error::invalid_recovery_index(g.m, s.index - g.k)));
    }
    if (s.bytes.size() != shard_len) {
      return std::unexpected(codec::detail::coder_error(rs::Error::different_shard_size(shard_len, s.bytes.size())));
    }
    const std::size_t j = g.internal(s.index);
    nodes[j].assign(s.bytes.begin(), s.bytes.end());
    erased[j] = false;
    filled[j] = true;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!filled[j]) nodes[j].resize(shard_len);
  }
  // With all data nodes present there is nothing to compute. Missing parity nodes then come back
  // as filler, not rebuilt, so callers should use only the first k entries.
  if (std::find(erased.begin(), erased.begin() + static_cast<std::ptrdiff_t>(g.k), true) ==
      erased.begin() + static_cast<std::ptrdiff_t>(g.k)) {
    return nodes;
  }
  STORE_TRY_VOID(transform(g, nodes, erased));
  return nodes;
}

}  // namespace store_core::clay

namespace store_core::codec {

std::expected<EncodedStripe, CoreError> encode_clay(ByteSpan segment, std::uint8_t k, std::uint8_t m) {
  // Computed in int because d must fit a byte: k = 200, m = 100 gives 299 and is refused, as is
  // the -1 from two zeros.
  const int d = int{k} + int{m} - 1;
  if (d < 0 || d > 255) return std::unexpected(CoreError::invalid_params(k, m));
  return clay::encode(segment, k, m, static_cast<std::uint8_t>(d));
}

std::expected<std::vector<Bytes>, CoreError> decode_clay(const Stripe& stripe, std::span<const ShardView> shards) {
  STORE_TRY(const ClayGeometry g, clay::geometry(stripe));
  STORE_TRY(std::vector<Bytes> nodes, clay::decode(g, shards));
  // Drops the virtual and parity nodes, leaving the k data shards in index order, not yet joined
  // into a segment.
  nodes.resize(g.k);
  return nodes;
}

}  // namespace store_core::codec
