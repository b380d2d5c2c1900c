#include "store_core/rs.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace store_core::rs {

using detail::Factor;
using detail::kLogZero;
using detail::MulTable;
using detail::Ops;

namespace {

constexpr std::uint32_t kPolynomial = 0x1002D;
constexpr std::uint32_t kModulus = 65535;  // order of the multiplicative group
constexpr std::array<std::uint16_t, 16> kCantorBasis = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E,
};

// Everything below is in the Cantor-basis representation, so that point x is simply x and the
// subspace spanned by the first i basis vectors is [0, 2^i).
struct Field {
  std::array<std::uint16_t, 65536> log{};  // log[0] = kModulus, which also reads as 0 mod 65535
  std::array<std::uint16_t, 65536> exp{};  // exp[kModulus] = exp[0], so sums need one fold only
  // skew[i][p >> (i + 1)]: log of the normalised subspace polynomial s_i at point p, the factor
  // of the level-i butterfly of the block starting at p.
  std::array<std::vector<std::uint16_t>, 16> skew;

  Field() {
    // Discrete logarithms in the polynomial basis, generator x.
    std::vector<std::uint16_t> poly_log(65536, 0);
    std::uint32_t state = 1;
    for (std::uint32_t i = 0; i < kModulus; ++i) {
      poly_log[state] = static_cast<std::uint16_t>(i);
      state <<= 1;
      if (state & 0x10000) state ^= kPolynomial;
    }
    // Cantor representation c stands for the XOR of the basis vectors of its bits.
    std::vector<std::uint16_t> to_poly(65536, 0);
    for (std::uint32_t c = 1; c < 65536; ++c) {
      to_poly[c] =
          static_cast<std::uint16_t>(to_poly[c & (c - 1)] ^ kCantorBasis[std::countr_zero(c)]);
    }
    log[0] = kModulus;
    for (std::uint32_t c = 1; c < 65536; ++c) {
      log[c] = poly_log[to_poly[c]];
      exp[log[c]] = static_cast<std::uint16_t>(c);
    }
    exp[kModulus] = exp[0];

    // s_0(x) = x and s_{i+1}(x) = s_i(x)·(s_i(x) + s_i(v_i)); each is linear, so its values on
    // the basis vectors v_b = 1 << b determine it.
    std::array<std::uint16_t, 16> cur{};
    for (unsigned b = 0; b < 16; ++b) cur[b] = static_cast<std::uint16_t>(1u << b);
    for (unsigned i = 0; i < 16; ++i) {
      std::array<std::uint16_t, 16> basis_image{};
      const std::uint16_t norm_log = log[cur[i]];
      for (unsigned b = 0; b < 16; ++b) {
        basis_image[b] = cur[b] == 0 ? 0 : exp[fold(log[cur[b]] + kModulus - norm_log)];
      }
      auto& row = skew[i];
      row.resize(std::size_t{1} << (15 - i));
      std::vector<std::uint16_t> value(row.size(), 0);
      for (std::size_t q = 1; q < row.size(); ++q) {
        value[q] = value[q & (q - 1)] ^ basis_image[i + 1 + std::countr_zero(q)];
      }
      for (std::size_t q = 0; q < row.size(); ++q)
        row[q] = value[q] == 0 ? kLogZero : log[value[q]];

      std::array<std::uint16_t, 16> next{};
      for (unsigned b = 0; b < 16; ++b) next[b] = mul(cur[b], cur[b] ^ cur[i]);
      cur = next;
    }
  }

  static std::uint32_t fold(std::uint32_t s) { return (s & 0xFFFF) + (s >> 16); }

  std::uint16_t mul(std::uint16_t a, std::uint16_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[fold(std::uint32_t{log[a]} + log[b])];
  }
  // a times the element of logarithm lb (lb != kLogZero).
  std::uint16_t mul_log(std::uint16_t a, std::uint16_t lb) const {
    return a == 0 ? 0 : exp[fold(std::uint32_t{log[a]} + lb)];
  }
};

const Field& field() {
  static const Field f;
  return f;
}

void make_table(std::uint16_t lg, MulTable& t) {
  const Field& f = field();
  for (unsigned k = 0; k < 4; ++k) {
    std::array<std::uint16_t, 16> prod{};
    for (unsigned v = 1; v < 16; ++v) {
      const unsigned low = std::countr_zero(v);
      prod[v] =
          prod[v & (v - 1)] ^
          (lg == kLogZero ? 0 : f.mul_log(static_cast<std::uint16_t>(1u << (4 * k + low)), lg));
    }
    for (unsigned v = 0; v < 16; ++v) {
      t.lo[k][v] = static_cast<std::uint8_t>(prod[v]);
      t.hi[k][v] = static_cast<std::uint8_t>(prod[v] >> 8);
    }
  }
  // Matrix byte 7 - i selects the input bits that make output bit i.
  std::array<std::uint16_t, 16> column{};
  for (unsigned b = 0; b < 16; ++b) {
    column[b] = lg == kLogZero ? 0 : f.mul_log(static_cast<std::uint16_t>(1u << b), lg);
  }
  auto matrix = [&](unsigned in_byte, unsigned out_byte) {
    std::uint64_t m = 0;
    for (unsigned i = 0; i < 8; ++i) {
      std::uint64_t row = 0;
      for (unsigned b = 0; b < 8; ++b) row |= std::uint64_t{(column[8 * in_byte + b] >> (8 * out_byte + i)) & 1u} << b;
      m |= row << (8 * (7 - i));
    }
    return m;
  };
  t.ll = matrix(0, 0);
  t.lh = matrix(1, 0);
  t.hl = matrix(0, 1);
  t.hh = matrix(1, 1);
}

struct alignas(64) Block {
  std::uint8_t b[64];
};

// ---- portable kernels: one symbol at a time through the log tables ----

inline std::uint16_t load_symbol(const std::uint8_t* block, unsigned t) {
  return static_cast<std::uint16_t>(block[t] | (block[32 + t] << 8));
}
inline void store_symbol(std::uint8_t* block, unsigned t, std::uint16_t s) {
  block[t] = static_cast<std::uint8_t>(s);
  block[32 + t] = static_cast<std::uint8_t>(s >> 8);
}

void portable_xor(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) x[i] ^= y[i];
}

void portable_mul(std::uint8_t* x, const std::uint8_t* y, Factor fa, std::size_t bytes) {
  const Field& f = field();
  if (fa.log == kLogZero) {
    std::memset(x, 0, bytes);
    return;
  }
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (unsigned t = 0; t < 32; ++t) {
      store_symbol(x + b, t, f.mul_log(load_symbol(y + b, t), fa.log));
    }
  }
}

void portable_mul_add(std::uint8_t* x, const std::uint8_t* y, Factor fa, std::size_t bytes) {
  if (fa.log == kLogZero) return;
  const Field& f = field();
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (unsigned t = 0; t < 32; ++t) {
      store_symbol(x + b, t, load_symbol(x + b, t) ^ f.mul_log(load_symbol(y + b, t), fa.log));
    }
  }
}

// x ^= y times the element of logarithm lb, over the 32 symbols of a block.
inline void mul_add_symbols(const Field& f, std::uint16_t* x, const std::uint16_t* y, std::uint16_t lb) {
  for (unsigned t = 0; t < 32; ++t) x[t] ^= f.mul_log(y[t], lb);
}

// Symbols of one block are all read before any is written, so a destination may be its source.
template <bool Inverse>
void portable_butterflies(std::uint8_t* x, std::uint8_t* y, const std::uint8_t* xs, const std::uint8_t* ys,
                          Factor fa, std::size_t bytes) {
  const Field& f = field();
  for (std::size_t b = 0; b < bytes; b += 64) {
    std::uint16_t xv[32], yv[32];
    for (unsigned t = 0; t < 32; ++t) {
      xv[t] = load_symbol(xs + b, t);
      yv[t] = load_symbol(ys + b, t);
    }
    if (Inverse) {
      for (unsigned t = 0; t < 32; ++t) yv[t] ^= xv[t];
      if (fa.log != kLogZero) mul_add_symbols(f, xv, yv, fa.log);
    } else {
      if (fa.log != kLogZero) mul_add_symbols(f, xv, yv, fa.log);
      for (unsigned t = 0; t < 32; ++t) yv[t] ^= xv[t];
    }
    for (unsigned t = 0; t < 32; ++t) {
      store_symbol(x + b, t, xv[t]);
      store_symbol(y + b, t, yv[t]);
    }
  }
}

void portable_fft2(std::uint8_t* x, std::uint8_t* y, const std::uint8_t* xs, const std::uint8_t* ys,
                   Factor fa, std::size_t bytes) {
  portable_butterflies<false>(x, y, xs, ys, fa, bytes);
}

void portable_ifft2(std::uint8_t* x, std::uint8_t* y, const std::uint8_t* xs,
                    const std::uint8_t* ys, Factor fa, std::size_t bytes) {
  portable_butterflies<true>(x, y, xs, ys, fa, bytes);
}

// Passes of two or three layers, block by block: a block of every source is read before any
// destination is written, so destinations may repeat (results that are thrown away). The
// blocks are split into symbols once for all layers.
template <unsigned L, bool Inverse>
void portable_pass(std::uint8_t* const* d, const std::uint8_t* const* s, const Factor* fs,
                   std::size_t bytes) {
  constexpr unsigned n = 1u << L;
  const Field& f = field();
  std::uint16_t v[n][32];
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (unsigned k = 0; k < n; ++k) {
      for (unsigned t = 0; t < 32; ++t) v[k][t] = load_symbol(s[k] + b, t);
    }
    for (unsigned r = 0; r < L; ++r) {
      const unsigned l = Inverse ? L - 1 - r : r, half = n >> (l + 1);
      for (unsigned i = 0; i < n / 2; ++i) {
        const unsigned g = i / half, k = 2 * half * g + i % half;
        std::uint16_t* x = v[k];
        std::uint16_t* y = v[k + half];
        const std::uint16_t lb = fs[(1u << l) - 1 + g].log;
        if (Inverse) {
          for (unsigned t = 0; t < 32; ++t) y[t] ^= x[t];
          if (lb != kLogZero) mul_add_symbols(f, x, y, lb);
        } else {
          if (lb != kLogZero) mul_add_symbols(f, x, y, lb);
          for (unsigned t = 0; t < 32; ++t) y[t] ^= x[t];
        }
      }
    }
    for (unsigned k = 0; k < n; ++k) {
      for (unsigned t = 0; t < 32; ++t) store_symbol(d[k] + b, t, v[k][t]);
    }
  }
}

void portable_combine(std::uint8_t* const* out, std::size_t outputs, const std::uint8_t* const* in,
                      std::size_t inputs, const Factor* fs, bool accumulate, std::size_t bytes) {
  const Field& f = field();
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (std::size_t e = 0; e < outputs; ++e) {
      std::uint16_t acc[32];
      for (unsigned t = 0; t < 32; ++t) acc[t] = accumulate ? load_symbol(out[e] + b, t) : 0;
      for (std::size_t p = 0; p < inputs; ++p) {
        const std::uint16_t lb = fs[e * inputs + p].log;
        if (lb == kLogZero) continue;
        for (unsigned t = 0; t < 32; ++t) acc[t] ^= f.mul_log(load_symbol(in[p] + b, t), lb);
      }
      for (unsigned t = 0; t < 32; ++t) store_symbol(out[e] + b, t, acc[t]);
    }
  }
}

constexpr Ops kPortableOps = {portable_xor,
                              portable_mul,
                              portable_mul_add,
                              portable_fft2,
                              portable_ifft2,
                              portable_pass<2, false>,
                              portable_pass<2, true>,
                              portable_pass<3, false>,
                              portable_pass<3, true>,
                              nullptr,
                              portable_combine};

const Ops* kernel_ops(Kernel k) {
  switch (k) {
    case Kernel::Portable: return &kPortableOps;
    case Kernel::Ssse3: return detail::ssse3_ops();
    case Kernel::Avx2: return detail::avx2_ops();
    case Kernel::Avx512: return detail::avx512_ops();
    case Kernel::Avx512Gfni: return detail::avx512_gfni_ops();
    case Kernel::Avx2Gfni: return detail::avx2_gfni_ops();
  }
  return nullptr;
}

std::atomic<const Ops*> g_ops{nullptr};
std::atomic<Kernel> g_kernel{Kernel::Portable};

const Ops& ops() {
  const Ops* o = g_ops.load(std::memory_order_acquire);
  if (o == nullptr) {
    const Kernel best = available_kernels().back();
    o = kernel_ops(best);
    g_kernel.store(best, std::memory_order_relaxed);
    g_ops.store(o, std::memory_order_release);
  }
  return *o;
}

// ---- shapes ----

// High rate: M = ceil_pow2(r); original i sits on point M + i, recovery j on point j.
// Low rate: M = ceil_pow2(o); original i sits on point i, recovery j on point M + j.
struct Shape {
  bool high = false;
  std::size_t o = 0, r = 0;
  unsigned m = 0;  // log2 M
  std::size_t M = 0;
  std::size_t chunks = 0;  // chunks of M originals (high) or of M recovery shards (low)
  std::size_t span = 0;    // points in use: (chunks + 1)·M

  std::size_t original_point(std::size_t i) const { return high ? M + i : i; }
  std::size_t recovery_point(std::size_t j) const { return high ? j : M + j; }
};

std::expected<Shape, Error> shape_of(std::size_t o, std::size_t r) {
  if (o == 0 || r == 0 || o > kMaxPoints || r > kMaxPoints ||
      std::bit_ceil(std::min(o, r)) + std::max(o, r) > kMaxPoints) {
    return std::unexpected(Error::unsupported_shard_count(o, r));
  }
  const std::size_t po = std::bit_ceil(o), pr = std::bit_ceil(r);
  Shape s;
  s.high = po > pr || (po == pr && o <= r);
  s.o = o;
  s.r = r;
  s.M = s.high ? pr : po;
  s.m = static_cast<unsigned>(std::countr_zero(s.M));
  s.chunks = s.high ? (o + s.M - 1) / s.M : (r + s.M - 1) / s.M;
  s.span = (s.chunks + 1) * s.M;
  return s;
}

// ---- work memory ----


// Shards are processed in column tiles so that a whole transform stays in cache.
constexpr std::size_t kTileBudget = 32 * 1024;

std::size_t tile_bytes(std::size_t buffers, std::size_t full_bytes) {
  std::size_t t = kTileBudget / buffers / 64 * 64;
  t = std::max<std::size_t>(t, 64);
  if (full_bytes > 0) t = std::min(t, full_bytes);
  return t;
}

// A final partial block of n bytes holds n/2 symbols: low bytes then high bytes. It is moved
// into a whole block (zero symbols after it) so that the kernels see one layout only.
void pack_tail(std::uint8_t* block, const std::uint8_t* src, std::size_t n) {
  std::memset(block, 0, 64);
  std::memcpy(block, src, n / 2);
  std::memcpy(block + 32, src + n / 2, n / 2);
}
void unpack_tail(std::uint8_t* dst, const std::uint8_t* block, std::size_t n) {
  std::memcpy(dst, block, n / 2);
  std::memcpy(dst + n / 2, block + 32, n / 2);
}

// Factor tables of the butterflies of every level below `levels` at every point below `span`.
class Skews {
 public:
  void build(unsigned levels, std::size_t span) {
    if (levels == levels_ && span == span_) return;
    levels_ = levels;
    span_ = span;
    std::size_t total = 0;
    for (unsigned i = 0; i < levels; ++i) {
      offset_[i] = total;
      total += (span + (std::size_t{2} << i) - 1) >> (i + 1);
    }
    logs_.assign(total, kLogZero);
    tables_.resize(total);
    const Field& f = field();
    for (unsigned i = 0; i < levels; ++i) {
      const std::size_t count = (span + (std::size_t{2} << i) - 1) >> (i + 1);
      for (std::size_t q = 0; q < count; ++q) {
        const std::uint16_t lg = f.skew[i][q];
        logs_[offset_[i] + q] = lg;
        make_table(lg, tables_[offset_[i] + q]);
      }
    }
  }
  Factor at(unsigned level, std::size_t point) const {
    const std::size_t k = offset_[level] + (point >> (level + 1));
    return Factor{logs_[k], &tables_[k]};
  }

 private:
  unsigned levels_ = ~0u;
  std::size_t span_ = 0;
  std::array<std::size_t, 16> offset_{};
  std::vector<std::uint16_t> logs_;
  std::vector<MulTable> tables_;
};

// One FFT layer i over the blocks starting at p in [first, min(end, count)), from src to dst.
void fft_layer(const std::uint8_t* const* src, std::uint8_t* const* dst, std::uint8_t* scratch,
               unsigned i, std::size_t shift, std::size_t first, std::size_t end,
               std::size_t count, std::size_t len, const Skews& sk, const Ops& op) {
  const std::size_t h = std::size_t{1} << i;
  const bool in_place = static_cast<const void*>(src) == static_cast<const void*>(dst);
  for (std::size_t p = first; p < std::min(end, count); p += 2 * h) {
    const Factor fa = sk.at(i, shift + p);
    const bool upper = p + h < count;
    for (std::size_t t = p; t < p + h; ++t) {
      if (!in_place) {
        op.fft2(dst[t], upper ? dst[t + h] : scratch, src[t], src[t + h], fa, len);
      } else if (fa.log == kLogZero) {
        if (upper) op.xor_into(dst[t + h], dst[t], len);
      } else if (upper) {
        op.fft2(dst[t], dst[t + h], dst[t], dst[t + h], fa, len);
      } else {
        op.mul_add(dst[t], dst[t + h], fa, len);
      }
    }
  }
}

// Layers per pass when `left` layers remain: three where the kernel has the eight-buffer pass,
// else two, else one; four go as two and two.
unsigned pass_layers(unsigned left, const Ops& op) {
  if (left >= 3 && left != 4 && op.fft8 != nullptr) return 3;
  return left >= 2 ? 2 : 1;
}

// Factors of a pass of `layers` layers over the group at p, top layer `top`, in the heap
// order of Ops::fft8: layer top - l takes 2^l factors, one per sub-group.
void pass_factors(Factor* f, unsigned layers, unsigned top, std::size_t p, std::size_t group,
                  const Skews& sk) {
  for (unsigned l = 0; l < layers; ++l) {
    for (std::size_t g = 0; g < (std::size_t{1} << l); ++g) {
      f[(1u << l) - 1 + g] = sk.at(top - l, p + g * (group >> l));
    }
  }
}

// Evaluates the polynomial whose novel-basis coefficients are in[0..2^m) at the points
// shift + 0 .. shift + 2^m - 1; only the first `count` values are wanted, and go to out. The
// top level reads `in`, the bottom level writes `out`, the levels between work in place on
// `work`; any of the three may be one array. Results past `count` that the bottom level
// makes go to `scratch` unless out is work. Layers go two or three at a time, each pass
// loading and storing a buffer once for all of them.
void fft(const std::uint8_t* const* in, std::uint8_t* const* work, std::uint8_t* const* out,
         std::uint8_t* scratch, unsigned m, std::size_t shift, std::size_t count, std::size_t len,
         const Skews& sk, const Ops& op) {
  if (m == 0) {
    if (out[0] != in[0]) std::memcpy(out[0], in[0], len);
    return;
  }
  const bool out_whole = static_cast<const void*>(out) == static_cast<const void*>(work);
  for (unsigned i = m; i > 0;) {
    const unsigned layers = pass_layers(i, op), top = i - 1;
    const bool bottom = layers == i;
    const std::uint8_t* const* src = i == m ? in : work;
    std::uint8_t* const* dst = bottom ? out : work;
    i -= layers;
    if (layers == 1) {
      fft_layer(src, dst, scratch, top, shift, 0, count, count, len, sk, op);
      continue;
    }
    const std::size_t n = std::size_t{1} << layers, q = std::size_t{1} << (top + 1 - layers),
                      group = n * q;
    const auto pass = layers == 3 ? op.fft8 : op.fft4;
    for (std::size_t p = 0; p < count; p += group) {
      Factor f[7];
      pass_factors(f, layers, top, shift + p, group, sk);
      for (std::size_t t = p; t < p + q; ++t) {
        const std::uint8_t* s8[8];
        std::uint8_t* d8[8];
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t x = t + k * q;
          s8[k] = src[x];
          d8[k] = !bottom || out_whole || x < count ? dst[x] : scratch;
        }
        pass(d8, s8, f, len);
      }
    }
  }
}

// One IFFT layer i over the blocks starting below in_count; the first layer may read `in`
// (with `zero` past in_count) instead of working in place.
void ifft_layer(const std::uint8_t* const* in, std::uint8_t* const* work, const std::uint8_t* zero,
                unsigned i, std::size_t shift, std::size_t in_count, std::size_t len,
                const Skews& sk, const Ops& op, bool from_in) {
  const std::size_t h = std::size_t{1} << i;
  for (std::size_t p = 0; p < in_count; p += 2 * h) {
    const Factor fa = sk.at(i, shift + p);
    for (std::size_t t = p; t < p + h; ++t) {
      if (from_in) {
        op.ifft2(work[t], work[t + h], in[t], t + h < in_count ? in[t + h] : zero, fa, len);
      } else if (fa.log == kLogZero) {
        op.xor_into(work[t + h], work[t], len);
      } else {
        op.ifft2(work[t], work[t + h], work[t], work[t + h], fa, len);
      }
    }
  }
}

// The inverse: values at shift + 0 .. shift + 2^m - 1 to novel-basis coefficients in `work`.
// Values from in_count on are zero: the first level takes them from `zero` and skips groups
// made only of them, which then stay zero. With in == work the caller must have zeroed them.
// Layers go in passes as in fft.
void ifft(const std::uint8_t* const* in, std::uint8_t* const* work, const std::uint8_t* zero,
          unsigned m, std::size_t shift, std::size_t in_count, std::size_t len, const Skews& sk,
          const Ops& op) {
  const bool copy_in = static_cast<const void*>(in) != static_cast<const void*>(work);
  const std::size_t n = std::size_t{1} << m;
  if (m == 0) {
    if (copy_in) std::memcpy(work[0], in[0], len);
    return;
  }
  for (unsigned i = 0; i < m;) {
    const bool from_in = i == 0 && copy_in;
    const unsigned layers = pass_layers(m - i, op);
    const std::size_t width = std::size_t{1} << layers, q = std::size_t{1} << i,
                      group = width * q;
    if (layers == 1) {
      ifft_layer(in, work, zero, i, shift, in_count, len, sk, op, from_in);
    } else {
      const auto pass = layers == 3 ? op.ifft8 : op.ifft4;
      for (std::size_t p = 0; p < in_count; p += group) {
        Factor f[7];
        pass_factors(f, layers, i + layers - 1, shift + p, group, sk);
        for (std::size_t t = p; t < p + q; ++t) {
          const std::uint8_t* s8[8];
          std::uint8_t* d8[8];
          for (std::size_t k = 0; k < width; ++k) {
            const std::size_t x = t + k * q;
            s8[k] = !from_in ? work[x] : x < in_count ? in[x] : zero;
            d8[k] = work[x];
          }
          pass(d8, s8, f, len);
        }
      }
    }
    if (from_in) {
      for (std::size_t t = (in_count + group - 1) / group * group; t < n; ++t)
        std::memset(work[t], 0, len);
    }
    i += layers;
  }
}

// Formal derivative in the novel basis. With the Cantor basis every s_i has derivative 1, so
// X_j' is the sum of X_{j - 2^b} over the bits b of j, and coefficient k of the derivative is
// the sum of coefficients k + 2^b over the bits b clear in k. Those lie above k, so going up
// from k = 0 reads only coefficients not yet overwritten.
void derivative(std::uint8_t* const* a, std::size_t n, std::size_t len, const Ops& op) {
  for (std::size_t k = 0; k < n; ++k) {
    bool first = true;
    for (std::size_t b = 1; b < n; b <<= 1) {
      if (k & b) continue;
      if (first) {
        std::memcpy(a[k], a[k + b], len);
        first = false;
      } else {
        op.xor_into(a[k], a[k + b], len);
      }
    }
    if (first) std::memset(a[k], 0, len);
  }
}

// Walsh-Hadamard transform modulo 65535, the group order of the logarithms.
void wht(std::vector<std::uint32_t>& a) {
  const std::size_t n = a.size();
  for (std::size_t h = 1; h < n; h <<= 1) {
    for (std::size_t i = 0; i < n; i += 2 * h) {
      for (std::size_t j = i; j < i + h; ++j) {
        const std::uint32_t u = a[j], v = a[j + h];
        std::uint32_t s = u + v, d = u + kModulus - v;
        if (s >= kModulus) s -= kModulus;
        if (d >= kModulus) d -= kModulus;
        a[j] = s;
        a[j + h] = d;
      }
    }
  }
}

std::vector<std::uint32_t> log_transform(std::size_t n) {
  const Field& f = field();
  std::vector<std::uint32_t> t(n);
  for (std::size_t x = 0; x < n; ++x) t[x] = f.log[x] % kModulus;
  wht(t);
  return t;
}

std::string num(std::size_t v) { return std::to_string(v); }

}  // namespace

// ---- errors ----

Error Error::unsupported_shard_count(std::size_t o, std::size_t r) {
  return {.kind = ErrorKind::UnsupportedShardCount, .original_count = o, .recovery_count = r};
}
Error Error::invalid_shard_size(std::size_t n) { return {.kind = ErrorKind::InvalidShardSize, .shard_bytes = n}; }
Error Error::different_shard_size(std::size_t n, std::size_t got) {
  return {.kind = ErrorKind::DifferentShardSize, .shard_bytes = n, .got = got};
}
Error Error::wrong_original_count(std::size_t o, std::size_t got) {
  return {.kind = ErrorKind::WrongOriginalCount, .original_count = o, .got = got};
}
Error Error::wrong_recovery_count(std::size_t r, std::size_t got) {
  return {.kind = ErrorKind::WrongRecoveryCount, .recovery_count = r, .got = got};
}
Error Error::invalid_original_index(std::size_t o, std::size_t index) {
  return {.kind = ErrorKind::InvalidOriginalIndex, .original_count = o, .index = index};
}
Error Error::invalid_recovery_index(std::size_t r, std::size_t index) {
  return {.kind = ErrorKind::InvalidRecoveryIndex, .recovery_count = r, .index = index};
}
Error Error::duplicate_original_index(std::size_t index) {
  return {.kind = ErrorKind::DuplicateOriginalIndex, .index = index};
}
Error Error::duplicate_recovery_index(std::size_t index) {
  return {.kind = ErrorKind::DuplicateRecoveryIndex, .index = index};
}
Error Error::not_enough_shards(std::size_t o, std::size_t original_received, std::size_t recovery_received) {
  return {.kind = ErrorKind::NotEnoughShards,
          .original_count = o,
          .original_received = original_received,
          .recovery_received = recovery_received};
}

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::UnsupportedShardCount:
      return "неподдерживаемое число шардов: " + num(original_count) + " исходных и " +
             num(recovery_count) + " восстановительных";
    case ErrorKind::InvalidShardSize:
      return "размер шарда " + num(shard_bytes) + " нулевой или нечётный";
    case ErrorKind::DifferentShardSize:
      return "шард размером " + num(got) + " вместо " + num(shard_bytes);
    case ErrorKind::WrongOriginalCount:
      return "дано " + num(got) + " исходных шардов вместо " + num(original_count);
    case ErrorKind::WrongRecoveryCount:
      return "дано " + num(got) + " буферов восстановления вместо " + num(recovery_count);
    case ErrorKind::InvalidOriginalIndex:
      return "индекс исходного шарда " + num(index) + " не меньше " + num(original_count);
    case ErrorKind::InvalidRecoveryIndex:
      return "индекс восстановительного шарда " + num(index) + " не меньше " + num(recovery_count);
    case ErrorKind::DuplicateOriginalIndex: return "исходный шард " + num(index) + " дан дважды";
    case ErrorKind::DuplicateRecoveryIndex:
      return "восстановительный шард " + num(index) + " дан дважды";
    case ErrorKind::NotEnoughShards:
      return "мало шардов: " + num(original_received) + " исходных и " + num(recovery_received) +
             " восстановительных, нужно " + num(original_count);
  }
  return {};
}

std::string Error::debug() const {
  auto rec = [](std::string name, std::initializer_list<std::pair<const char*, std::size_t>> fs) {
    name += " { ";
    bool first = true;
    for (const auto& [k, v] : fs) {
      if (!first) name += ", ";
      first = false;
      name += k;
      name += ": ";
      name += num(v);
    }
    return name + " }";
  };
  switch (kind) {
    case ErrorKind::UnsupportedShardCount:
      return rec("UnsupportedShardCount",
                 {{"original_count", original_count}, {"recovery_count", recovery_count}});
    case ErrorKind::InvalidShardSize:
      return rec("InvalidShardSize", {{"shard_bytes", shard_bytes}});
    case ErrorKind::DifferentShardSize:
      return rec("DifferentShardSize", {{"shard_bytes", shard_bytes}, {"got", got}});
    case ErrorKind::WrongOriginalCount:
      return rec("WrongOriginalCount", {{"original_count", original_count}, {"got", got}});
    case ErrorKind::WrongRecoveryCount:
      return rec("WrongRecoveryCount", {{"recovery_count", recovery_count}, {"got", got}});
    case ErrorKind::InvalidOriginalIndex:
      return rec("InvalidOriginalIndex", {{"original_count", original_count}, {"index", index}});
    case ErrorKind::InvalidRecoveryIndex:
      return rec("InvalidRecoveryIndex", {{"recovery_count", recovery_count}, {"index", index}});
    case ErrorKind::DuplicateOriginalIndex:
      return rec("DuplicateOriginalIndex", {{"index", index}});
    case ErrorKind::DuplicateRecoveryIndex:
      return rec("DuplicateRecoveryIndex", {{"index", index}});
    case ErrorKind::NotEnoughShards:
      return rec("NotEnoughShards", {{"original_count", original_count},
                                     {"original_received", original_received},
                                     {"recovery_received", recovery_received}});
  }
  return {};
}

// ---- kernels ----

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Portable: return "portable";
    case Kernel::Ssse3: return "ssse3";
    case Kernel::Avx2: return "avx2";
    case Kernel::Avx512: return "avx512";
    case Kernel::Avx512Gfni: return "avx512-gfni";
    case Kernel::Avx2Gfni: return "avx2-gfni";
  }
  return "?";
}

std::vector<Kernel> available_kernels() {
  std::vector<Kernel> ks{Kernel::Portable};
  if (detail::ssse3_ops() != nullptr) ks.push_back(Kernel::Ssse3);
  if (detail::avx2_ops() != nullptr) ks.push_back(Kernel::Avx2);
  if (detail::avx2_gfni_ops() != nullptr) ks.push_back(Kernel::Avx2Gfni);
  if (detail::avx512_ops() != nullptr) ks.push_back(Kernel::Avx512);
  if (detail::avx512_gfni_ops() != nullptr) ks.push_back(Kernel::Avx512Gfni);
  return ks;
}

Kernel active_kernel() {
  ops();
  return g_kernel.load(std::memory_order_relaxed);
}

bool set_kernel(Kernel kernel) {
  const Ops* o = kernel_ops(kernel);
  if (o == nullptr) return false;
  g_kernel.store(kernel, std::memory_order_relaxed);
  g_ops.store(o, std::memory_order_release);
  return true;
}

std::expected<void, Error> check_counts(std::size_t original_count, std::size_t recovery_count) {
  auto s = shape_of(original_count, recovery_count);
  if (!s) return std::unexpected(s.error());
  return {};
}

// ---- encoder ----

// The factors of Ops::encode8 when it can run this shape (eight originals on points 0..7, one
// chunk of recovery points): the IFFT's at point 0 must be zero, which the kernel takes for
// granted, and no other may be.
namespace {
bool fused_factors(const Shape& s, const Skews& sk, const Ops& op, Factor* f) {
  if (op.encode8 == nullptr || s.high || s.o != 8 || s.m != 3 || s.r < 5 || s.r > 7) return false;
  for (unsigned l = 0; l < 3; ++l) {
    if (sk.at(l, 0).log != kLogZero) return false;
  }
  const std::pair<unsigned, std::size_t> at[11] = {{0, 2}, {0, 4}, {0, 6}, {1, 4}, {2, 8}, {1, 8},
                                                   {1, 12}, {0, 8}, {0, 10}, {0, 12}, {0, 14}};
  for (unsigned k = 0; k < 11; ++k) {
    f[k] = sk.at(at[k].first, at[k].second);
    if (f[k].log == kLogZero) return false;
  }
  return true;
}
}  // namespace

struct Encoder::State {
  bool has_shape = false;
  Shape shape;
  Skews skews;
  std::vector<Block> arena;  // scratch tile, then the work tiles, then the staging blocks
  std::vector<Block> zeros;  // one tile, never written
  std::vector<std::uint8_t*> work, temp, out;
  std::vector<const std::uint8_t*> in;

  void encode_tile(std::size_t len, std::size_t tile, const Ops& op);
};

Encoder::Encoder() : state_(std::make_unique<State>()) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

// Low rate: the originals' polynomial (one IFFT) evaluated on every recovery chunk (one FFT
// each). High rate: the XOR of the IFFTs of the original chunks, each on its own points,
// evaluated on points 0..r-1 (one FFT).
void Encoder::State::encode_tile(std::size_t len, std::size_t tile, const Ops& op) {
  const Shape& s = shape;
  std::uint8_t* base = arena.data()->b;
  std::uint8_t* scratch = base;
  const std::uint8_t* zero = zeros.data()->b;
  std::size_t next = 1;
  if (!s.high) {
    for (std::size_t i = 0; i < s.M; ++i) work[i] = base + (next++) * tile;
    ifft(in.data(), work.data(), zero, s.m, 0, s.o, len, skews, op);
    for (std::size_t c = 0; c < s.chunks; ++c) {
      const std::size_t first = c * s.M;
      std::uint8_t* const* dst = out.data() + first;
      if (c + 1 < s.chunks) {
        // The coefficients are needed again: the top level copies them out.
        fft(work.data(), dst, dst, scratch, s.m, first + s.M, s.M, len, skews, op);
      } else {
        fft(work.data(), work.data(), dst, scratch, s.m, first + s.M, s.r - first, len, skews, op);
      }
    }
    return;
  }
  // Points r..M-1 of the result are not stored; scratch holds them.
  for (std::size_t j = 0; j < s.M; ++j) work[j] = j < s.r ? out[j] : base + (next++) * tile;
  if (s.chunks > 1) {
    for (std::size_t j = 0; j < s.M; ++j) temp[j] = base + (next++) * tile;
  }
  for (std::size_t c = 0; c < s.chunks; ++c) {
    const std::size_t first = c * s.M;
    const std::size_t count = std::min(s.M, s.o - first);
    ifft(in.data() + first, c == 0 ? work.data() : temp.data(), zero, s.m, first + s.M, count, len,
         skews, op);
    if (c > 0) {
      for (std::size_t j = 0; j < s.M; ++j) op.xor_into(work[j], temp[j], len);
    }
  }
  fft(work.data(), work.data(), work.data(), scratch, s.m, 0, s.r, len, skews, op);
}

std::expected<void, Error> Encoder::encode(std::size_t original_count, std::size_t recovery_count,
                                           std::span<const std::span<const std::uint8_t>> originals,
                                           std::span<const std::span<std::uint8_t>> recovery) {
  State& st = *state_;
  if (!st.has_shape || st.shape.o != original_count || st.shape.r != recovery_count) {
    auto s = shape_of(original_count, recovery_count);
    if (!s) return std::unexpected(s.error());
    st.shape = *s;
    st.has_shape = true;
  }
  const Shape& s = st.shape;
  if (originals.size() != s.o)
    return std::unexpected(Error::wrong_original_count(s.o, originals.size()));
  if (recovery.size() != s.r)
    return std::unexpected(Error::wrong_recovery_count(s.r, recovery.size()));
  const std::size_t bytes = originals[0].size();
  if (bytes == 0 || bytes % 2 != 0) return std::unexpected(Error::invalid_shard_size(bytes));
  for (const auto& sh : originals) {
    if (sh.size() != bytes) return std::unexpected(Error::different_shard_size(bytes, sh.size()));
  }
  for (const auto& sh : recovery) {
    if (sh.size() != bytes) return std::unexpected(Error::different_shard_size(bytes, sh.size()));
  }

  const Ops& op = ops();
  st.skews.build(s.m, s.span);
  const std::size_t full = bytes / 64 * 64;
  const std::size_t tail = bytes - full;
  Factor fused[11];
  const bool one_pass = full > 0 && fused_factors(s, st.skews, op, fused);
  if (one_pass) {
    const std::uint8_t* in[8];
    std::uint8_t* out[8];
    for (std::size_t i = 0; i < 8; ++i) in[i] = originals[i].data();
    for (std::size_t j = 0; j < s.r; ++j) out[j] = recovery[j].data();
    op.encode8(out, s.r, in, fused, full);
    if (tail == 0) return {};
  }
  // Scratch, then the work tiles: low rate M; high rate the M - r unstored points, and M
  // more for the chunks after the first.
  const std::size_t buffers = 1 + (s.high ? s.M - s.r + (s.chunks > 1 ? s.M : 0) : s.M);
  const std::size_t tile = tile_bytes(buffers, full);
  const std::size_t work_blocks = buffers * tile / 64;
  const std::size_t blocks = work_blocks + (tail != 0 ? s.o + s.r : 0);
  if (st.arena.size() < blocks) st.arena.resize(blocks);
  if (st.zeros.size() < tile / 64) st.zeros.resize(tile / 64);
  st.work.resize(s.M);
  st.temp.resize(s.M);
  st.in.resize(s.o);
  st.out.resize(s.r);

  for (std::size_t off = one_pass ? full : 0; off < full; off += tile) {
    const std::size_t len = std::min(tile, full - off);
    for (std::size_t i = 0; i < s.o; ++i) st.in[i] = originals[i].data() + off;
    for (std::size_t j = 0; j < s.r; ++j) st.out[j] = recovery[j].data() + off;
    st.encode_tile(len, tile, op);
  }
  if (tail != 0) {
    std::uint8_t* staging = st.arena[work_blocks].b;
    for (std::size_t i = 0; i < s.o; ++i) {
      pack_tail(staging + 64 * i, originals[i].data() + full, tail);
      st.in[i] = staging + 64 * i;
    }
    for (std::size_t j = 0; j < s.r; ++j) st.out[j] = staging + 64 * (s.o + j);
    st.encode_tile(64, tile, op);
    for (std::size_t j = 0; j < s.r; ++j) unpack_tail(recovery[j].data() + full, st.out[j], tail);
  }
  return {};
}

ShardBlock::ShardBlock(std::size_t count, std::size_t shard_bytes)
    : data_(count * shard_bytes == 0 ? nullptr : std::make_unique_for_overwrite<std::uint8_t[]>(count * shard_bytes)),
      count_(count),
      shard_bytes_(shard_bytes) {}

ShardBlock::ShardBlock(const ShardBlock& other) : ShardBlock(other.count_, other.shard_bytes_) {
  if (data_) std::memcpy(data_.get(), other.data_.get(), count_ * shard_bytes_);
}

ShardBlock& ShardBlock::operator=(const ShardBlock& other) {
  if (this != &other) *this = ShardBlock(other);
  return *this;
}

ShardBlock::ShardBlock(ShardBlock&& other) noexcept
    : data_(std::move(other.data_)),
      count_(std::exchange(other.count_, 0)),
      shard_bytes_(std::exchange(other.shard_bytes_, 0)) {}

ShardBlock& ShardBlock::operator=(ShardBlock&& other) noexcept {
  data_ = std::move(other.data_);
  count_ = std::exchange(other.count_, 0);
  shard_bytes_ = std::exchange(other.shard_bytes_, 0);
  return *this;
}

std::expected<ShardBlock, Error> encode(std::size_t original_count, std::size_t recovery_count,
                                        std::span<const std::span<const std::uint8_t>> originals) {
  if (auto c = check_counts(original_count, recovery_count); !c) return std::unexpected(c.error());
  if (originals.size() != original_count) {
    return std::unexpected(Error::wrong_original_count(original_count, originals.size()));
  }
  const std::size_t bytes = originals[0].size();
  if (bytes == 0 || bytes % 2 != 0) return std::unexpected(Error::invalid_shard_size(bytes));
  ShardBlock result(recovery_count, bytes);
  const std::vector<std::span<std::uint8_t>> views(result.begin(), result.end());
  Encoder enc;
  if (auto e = enc.encode(original_count, recovery_count, originals, views); !e) {
    return std::unexpected(e.error());
  }
  return result;
}

// ---- decoder ----

struct Decoder::State {
  // What the locator was last computed for.
  bool has_pattern = false;
  Shape shape;
  std::vector<bool> present_original, present_recovery;

  unsigned n = 0;                         // log2 of the domain
  std::size_t N = 0;                      // domain: points 0..N-1
  std::vector<std::uint16_t> factor_log;  // per point: Λ(x) where known, 1/Λ'(x) where erased
  std::vector<MulTable> factor_table;
  std::vector<std::uint32_t> log_wht;  // transform of log[0..N), kept per N
  Skews skews;
  std::vector<std::size_t> missing;  // missing originals, ascending
  std::size_t in_count = 0, out_count = 0;

  // Per call.
  std::vector<const std::uint8_t*> given_original, given_recovery, source;
  std::vector<Block> arena;
  std::vector<std::uint8_t*> work, target, outputs;
  std::vector<std::uint8_t> restored_bytes;
  std::vector<ShardRef> restored;

  // The decode as rows: with few originals missing, each is a sum of o surviving shards times
  // fixed factors, which costs e·o multiplies a column against the transforms' N·(log N + 1)
  // and reads every survivor once. The factors are found once per pattern by decoding unit
  // shards through the transforms, so both ways give the same shards to the bit.
  bool allow_rows = true;
  bool use_rows = false;
  bool rows_ready = false;
  std::vector<std::pair<bool, std::size_t>> survivors;  // o of them: (is recovery, index)
  std::vector<MulTable> row_table;                       // missing × o, row by row
  std::vector<Factor> row_factor;
  std::vector<const std::uint8_t*> row_in;
  std::vector<std::uint8_t*> row_out;

  // Checks the call and brings the locator up to date; the shard size on success.
  std::expected<std::size_t, Error> prepare(std::size_t original_count, std::size_t recovery_count,
                                            std::span<const ShardRef> originals,
                                            std::span<const ShardRef> recovery);
  void run(std::size_t bytes, std::uint8_t* const* outputs);
  void locate();
  bool rows_pay() const;
  void compute_rows();
  void run_rows(std::size_t bytes, std::uint8_t* const* outputs);
  void combine_rows(const Ops& op, std::uint8_t* const* outputs, const std::uint8_t* const* inputs,
                    std::size_t bytes);
  void decode_tile(std::size_t len, std::size_t tile, const Ops& op);
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

// Erasure decoding on the points 0..N-1, where the codeword is a polynomial f of degree below
// N - M. With Λ the polynomial vanishing on the erased points, f·Λ is known everywhere, and at
// an erased e, (f·Λ)'(e) = f(e)·Λ'(e). log Λ(x) = Σ log(x + e) over erased e is an XOR
// convolution of the erasure indicator with the log table, computed by Walsh-Hadamard
// transforms; at x = e the term log 0 ≡ 0 drops out and leaves log Λ'(e).
void Decoder::State::locate() {
  const Shape& s = shape;
  N = s.high ? std::bit_ceil(s.span) : std::bit_ceil(s.M + s.r);
  n = static_cast<unsigned>(std::countr_zero(N));

  // 0: known zero, 1: known value, 2: erased.
  std::vector<std::uint8_t> kind(N, 0);
  if (s.high) {
    for (std::size_t j = 0; j < s.M; ++j) kind[j] = j < s.r && present_recovery[j] ? 1 : 2;
  } else {
    for (std::size_t j = 0; j < s.r; ++j) kind[s.M + j] = present_recovery[j] ? 1 : 2;
    for (std::size_t x = s.M + s.r; x < N; ++x) kind[x] = 2;
  }
  for (std::size_t i = 0; i < s.o; ++i) kind[s.original_point(i)] = present_original[i] ? 1 : 2;

  if (log_wht.size() != N) log_wht = log_transform(N);
  std::vector<std::uint32_t> conv(N);
  for (std::size_t x = 0; x < N; ++x) conv[x] = kind[x] == 2 ? 1 : 0;
  wht(conv);
  for (std::size_t x = 0; x < N; ++x) {
    conv[x] = static_cast<std::uint32_t>(std::uint64_t{conv[x]} * log_wht[x] % kModulus);
  }
  wht(conv);
  const std::uint64_t inv_n = std::uint64_t{1} << (16 - n);  // 2^16 ≡ 1
  factor_log.assign(N, kLogZero);
  factor_table.resize(N);
  in_count = 0;
  for (std::size_t x = 0; x < N; ++x) {
    const auto lg = static_cast<std::uint32_t>(conv[x] * inv_n % kModulus);
    if (kind[x] == 1) {
      factor_log[x] = static_cast<std::uint16_t>(lg);
      in_count = x + 1;
    } else if (kind[x] == 2) {
      factor_log[x] = static_cast<std::uint16_t>((kModulus - lg) % kModulus);
    }
  }
  missing.clear();
  for (std::size_t i = 0; i < s.o; ++i) {
    if (!present_original[i]) missing.push_back(i);
  }
  out_count = s.original_point(missing.back()) + 1;
  for (std::size_t x = 0; x < N; ++x) {
    if (kind[x] == 1) make_table(factor_log[x], factor_table[x]);
  }
  for (std::size_t i : missing) {
    const std::size_t x = s.original_point(i);
    make_table(factor_log[x], factor_table[x]);
  }
  skews.build(n, N);
}

void Decoder::State::decode_tile(std::size_t len, std::size_t tile, const Ops& op) {
  std::uint8_t* base = arena.data()->b;
  for (std::size_t x = 0; x < N; ++x) {
    work[x] = base + x * tile;
    if (source[x] != nullptr) {
      op.mul(work[x], source[x], Factor{factor_log[x], &factor_table[x]}, len);
    } else {
      std::memset(work[x], 0, len);
    }
  }
  ifft(work.data(), work.data(), nullptr, n, 0, in_count, len, skews, op);
  derivative(work.data(), N, len, op);
  fft(work.data(), work.data(), work.data(), nullptr, n, 0, out_count, len, skews, op);
  for (std::size_t k = 0; k < missing.size(); ++k) {
    const std::size_t x = shape.original_point(missing[k]);
    op.mul(target[k], work[x], Factor{factor_log[x], &factor_table[x]}, len);
  }
}

std::expected<std::size_t, Error> Decoder::State::prepare(std::size_t original_count,
                                                          std::size_t recovery_count,
                                                          std::span<const ShardRef> originals,
                                                          std::span<const ShardRef> recovery) {
  auto shaped = shape_of(original_count, recovery_count);
  if (!shaped) return std::unexpected(shaped.error());
  const Shape& s = *shaped;

  std::size_t bytes = 0;
  auto check_size = [&](std::size_t got) -> std::expected<void, Error> {
    if (bytes == 0) {
      if (got == 0 || got % 2 != 0) return std::unexpected(Error::invalid_shard_size(got));
      bytes = got;
    } else if (got != bytes) {
      return std::unexpected(Error::different_shard_size(bytes, got));
    }
    return {};
  };
  given_original.assign(s.o, nullptr);
  given_recovery.assign(s.r, nullptr);
  for (const ShardRef& sh : originals) {
    if (sh.index >= s.o) return std::unexpected(Error::invalid_original_index(s.o, sh.index));
    if (given_original[sh.index] != nullptr) {
      return std::unexpected(Error::duplicate_original_index(sh.index));
    }
    if (auto c = check_size(sh.bytes.size()); !c) return std::unexpected(c.error());
    given_original[sh.index] = sh.bytes.data();
  }
  for (const ShardRef& sh : recovery) {
    if (sh.index >= s.r) return std::unexpected(Error::invalid_recovery_index(s.r, sh.index));
    if (given_recovery[sh.index] != nullptr) {
      return std::unexpected(Error::duplicate_recovery_index(sh.index));
    }
    if (auto c = check_size(sh.bytes.size()); !c) return std::unexpected(c.error());
    given_recovery[sh.index] = sh.bytes.data();
  }
  if (originals.size() + recovery.size() < s.o) {
    return std::unexpected(Error::not_enough_shards(s.o, originals.size(), recovery.size()));
  }
  if (originals.size() == s.o) {
    missing.clear();
    has_pattern = false;
    rows_ready = false;
    return bytes;
  }

  bool same = has_pattern && shape.o == s.o && shape.r == s.r;
  for (std::size_t i = 0; same && i < s.o; ++i) {
    same = present_original[i] == (given_original[i] != nullptr);
  }
  for (std::size_t j = 0; same && j < s.r; ++j) {
    same = present_recovery[j] == (given_recovery[j] != nullptr);
  }
  if (!same) {
    shape = s;
    present_original.assign(s.o, false);
    present_recovery.assign(s.r, false);
    for (std::size_t i = 0; i < s.o; ++i) present_original[i] = given_original[i] != nullptr;
    for (std::size_t j = 0; j < s.r; ++j) present_recovery[j] = given_recovery[j] != nullptr;
    locate();
    has_pattern = true;
    rows_ready = false;
    use_rows = allow_rows && rows_pay();
  }
  if (use_rows && !rows_ready) compute_rows();
  return bytes;
}

// Past a few thousand factors the tables outgrow the caches and the set-up the decode; the
// set-up decodes o unit shards of o/32 blocks each, which past a few hundred survivors costs
// more than it saves.
constexpr std::size_t kMaxRowFactors = 4096;
constexpr std::size_t kMaxRowSurvivors = 256;

bool Decoder::State::rows_pay() const {
  const std::size_t work = missing.size() * shape.o;
  return shape.o <= kMaxRowSurvivors && work <= kMaxRowFactors && work <= N * (n + 1);
}

// Survivor p (the o lowest present shards, originals first) is the unit symbol at position p of
// a shard of ceil(o / 32) blocks and zero elsewhere; the decode of that pattern restores at
// position p of missing original k its factor for survivor p. Decoding is linear symbol by
// symbol, and only the survivors are given, so the factors are those of this pattern's
// survivors alone.
void Decoder::State::compute_rows() {
  const Shape& s = shape;
  survivors.clear();
  for (std::size_t i = 0; i < s.o; ++i) {
    if (present_original[i]) survivors.emplace_back(false, i);
  }
  for (std::size_t j = 0; j < s.r && survivors.size() < s.o; ++j) {
    if (present_recovery[j]) survivors.emplace_back(true, j);
  }
  const std::size_t bytes = 64 * ((s.o + 31) / 32);
  std::vector<std::uint8_t> unit(s.o * bytes, 0);
  std::vector<ShardRef> unit_o, unit_r;
  for (std::size_t p = 0; p < s.o; ++p) {
    std::uint8_t* u = unit.data() + p * bytes;
    u[64 * (p / 32) + p % 32] = 1;
    (survivors[p].first ? unit_r : unit_o).push_back({survivors[p].second, std::span<const std::uint8_t>(u, bytes)});
  }
  State by_transform;
  by_transform.allow_rows = false;
  (void)by_transform.prepare(s.o, s.r, unit_o, unit_r);  // same shape, valid distinct indices
  const std::size_t e = missing.size();
  std::vector<std::uint8_t> restored_units(e * bytes);
  std::vector<std::uint8_t*> places(e);
  for (std::size_t k = 0; k < e; ++k) places[k] = restored_units.data() + k * bytes;
  by_transform.run(bytes, places.data());

  const Field& f = field();
  row_table.resize(e * s.o);
  row_factor.resize(e * s.o);
  for (std::size_t k = 0; k < e; ++k) {
    for (std::size_t p = 0; p < s.o; ++p) {
      const std::uint8_t* block = places[k] + 64 * (p / 32);
      const auto c = static_cast<std::uint16_t>(block[p % 32] | (block[32 + p % 32] << 8));
      const std::uint16_t lg = c == 0 ? kLogZero : f.log[c];
      make_table(lg, row_table[k * s.o + p]);
      row_factor[k * s.o + p] = Factor{lg, &row_table[k * s.o + p]};
    }
  }
  rows_ready = true;
}

// All missing originals from all survivors, a few outputs and inputs per kernel call.
void Decoder::State::combine_rows(const Ops& op, std::uint8_t* const* outputs,
                                  const std::uint8_t* const* inputs, std::size_t bytes) {
  const std::size_t o = shape.o, e = missing.size();
  Factor f[detail::kCombineOutputs * detail::kCombineInputs];
  for (std::size_t k0 = 0; k0 < e; k0 += detail::kCombineOutputs) {
    const std::size_t outs = std::min(detail::kCombineOutputs, e - k0);
    for (std::size_t p0 = 0; p0 < o; p0 += detail::kCombineInputs) {
      const std::size_t ins = std::min(detail::kCombineInputs, o - p0);
      for (std::size_t k = 0; k < outs; ++k) {
        for (std::size_t p = 0; p < ins; ++p) f[k * ins + p] = row_factor[(k0 + k) * o + p0 + p];
      }
      op.combine(outputs + k0, outs, inputs + p0, ins, f, p0 > 0, bytes);
    }
  }
}

void Decoder::State::run_rows(std::size_t bytes, std::uint8_t* const* outputs) {
  const Ops& op = ops();
  const std::size_t o = shape.o, e = missing.size();
  const std::size_t full = bytes / 64 * 64;
  const std::size_t tail = bytes - full;
  row_in.resize(o);
  for (std::size_t p = 0; p < o; ++p) {
    const auto [is_recovery, index] = survivors[p];
    row_in[p] = is_recovery ? given_recovery[index] : given_original[index];
  }
  if (full > 0) combine_rows(op, outputs, row_in.data(), full);
  if (tail != 0) {
    if (arena.size() < o + e) arena.resize(o + e);
    std::uint8_t* staging = arena.data()->b;
    for (std::size_t p = 0; p < o; ++p) {
      pack_tail(staging + 64 * p, row_in[p] + full, tail);
      row_in[p] = staging + 64 * p;
    }
    row_out.resize(e);
    for (std::size_t k = 0; k < e; ++k) row_out[k] = staging + 64 * (o + k);
    combine_rows(op, row_out.data(), row_in.data(), 64);
    for (std::size_t k = 0; k < e; ++k) unpack_tail(outputs[k] + full, row_out[k], tail);
  }
}

// Restores missing original k into outputs[k], each `bytes` long.
void Decoder::State::run(std::size_t bytes, std::uint8_t* const* outputs) {
  if (use_rows) {
    run_rows(bytes, outputs);
    return;
  }
  const Shape& s = shape;
  const Ops& op = ops();
  const std::size_t count = missing.size();
  const std::size_t full = bytes / 64 * 64;
  const std::size_t tail = bytes - full;
  const std::size_t tile = tile_bytes(N, full);
  const std::size_t work_blocks = N * tile / 64;
  const std::size_t blocks = work_blocks + (tail != 0 ? N + count : 0);
  if (arena.size() < blocks) arena.resize(blocks);
  work.resize(N);
  target.resize(count);
  source.assign(N, nullptr);

  auto point_source = [&](std::size_t x) -> const std::uint8_t* {
    if (s.high) {
      if (x < s.r) return given_recovery[x];
      if (x >= s.M && x < s.M + s.o) return given_original[x - s.M];
      return nullptr;
    }
    if (x < s.o) return given_original[x];
    if (x >= s.M && x < s.M + s.r) return given_recovery[x - s.M];
    return nullptr;
  };

  for (std::size_t off = 0; off < full; off += tile) {
    const std::size_t len = std::min(tile, full - off);
    for (std::size_t x = 0; x < N; ++x) {
      const std::uint8_t* p = point_source(x);
      source[x] = p == nullptr ? nullptr : p + off;
    }
    for (std::size_t k = 0; k < count; ++k) target[k] = outputs[k] + off;
    decode_tile(len, tile, op);
  }
  if (tail != 0) {
    std::uint8_t* staging = arena[work_blocks].b;
    for (std::size_t x = 0; x < N; ++x) {
      const std::uint8_t* p = point_source(x);
      if (p == nullptr) {
        source[x] = nullptr;
      } else {
        pack_tail(staging + 64 * x, p + full, tail);
        source[x] = staging + 64 * x;
      }
    }
    for (std::size_t k = 0; k < count; ++k) target[k] = staging + 64 * (N + k);
    decode_tile(64, tile, op);
    for (std::size_t k = 0; k < count; ++k) unpack_tail(outputs[k] + full, target[k], tail);
  }
}

std::expected<std::span<const ShardRef>, Error> Decoder::decode(
    std::size_t original_count, std::size_t recovery_count, std::span<const ShardRef> originals,
    std::span<const ShardRef> recovery) {
  State& st = *state_;
  auto bytes = st.prepare(original_count, recovery_count, originals, recovery);
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t count = st.missing.size();
  st.restored.clear();
  if (count == 0) return std::span<const ShardRef>(st.restored);
  st.restored_bytes.resize(count * *bytes);
  st.outputs.resize(count);
  for (std::size_t k = 0; k < count; ++k) st.outputs[k] = st.restored_bytes.data() + k * *bytes;
  st.run(*bytes, st.outputs.data());
  for (std::size_t k = 0; k < count; ++k) {
    st.restored.push_back(
        ShardRef{st.missing[k], std::span<const std::uint8_t>(st.outputs[k], *bytes)});
  }
  return std::span<const ShardRef>(st.restored);
}

std::expected<void, Error> Decoder::decode_into(std::size_t original_count,
                                               std::size_t recovery_count,
                                               std::span<const ShardRef> originals,
                                               std::span<const ShardRef> recovery,
                                               std::span<const std::span<std::uint8_t>> out) {
  State& st = *state_;
  auto bytes = st.prepare(original_count, recovery_count, originals, recovery);
  if (!bytes) return std::unexpected(bytes.error());
  if (out.size() != original_count) {
    return std::unexpected(Error::wrong_original_count(original_count, out.size()));
  }
  const std::size_t count = st.missing.size();
  st.outputs.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::span<std::uint8_t> o = out[st.missing[k]];
    if (o.size() != *bytes) return std::unexpected(Error::different_shard_size(*bytes, o.size()));
    st.outputs[k] = o.data();
  }
  if (count > 0) st.run(*bytes, st.outputs.data());
  return {};
}

std::expected<RestoredShards, Error> decode(std::size_t original_count, std::size_t recovery_count,
                                           std::span<const ShardRef> originals,
                                           std::span<const ShardRef> recovery) {
  Decoder::State st;
  auto bytes = st.prepare(original_count, recovery_count, originals, recovery);
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t count = st.missing.size();
  ShardBlock block(count, *bytes);
  st.outputs.resize(count);
  for (std::size_t k = 0; k < count; ++k) st.outputs[k] = block[k].data();
  if (count > 0) st.run(*bytes, st.outputs.data());
  return RestoredShards(std::move(st.missing), std::move(block));
}

}  // namespace store_core::rs
