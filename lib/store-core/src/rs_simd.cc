// Multiplication kernels. A symbol times a constant is a linear map of its 16 bits: the XOR of
// the products of its four nibbles, each a 16-entry lookup (pshufb) for the low and for the
// high byte, or with GFNI four 8x8 bit-matrix transforms of its two bytes. The block layout (32
// low bytes, then 32 high bytes) puts a register of low bytes beside a register of the matching
// high bytes; an AVX-512 register holds the whole block and meets the other byte half by
// swapping its 256-bit halves. The kernels themselves are written once, in rs_kernels.inc, and
// compiled per instruction set under a target pragma; the rest of the build stays at the
// baseline, and the processor is checked before a kernel is handed out. clang ignores the GCC
// pragma, so there every function of a region gets the target attribute instead.

#include "store_core/rs.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#define RS_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define RS_TARGET_BEGIN(isa) RS_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define RS_TARGET_END RS_PRAGMA(clang attribute pop)
#else
#define RS_TARGET_BEGIN(isa) RS_PRAGMA(GCC push_options) RS_PRAGMA(GCC target(isa))
#define RS_TARGET_END RS_PRAGMA(GCC pop_options)
#endif

namespace store_core::rs::detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

RS_TARGET_BEGIN("ssse3")
namespace ssse3 {

// Block: bytes 0-15 with 32-47, and 16-31 with 48-63.
struct V {
  struct Block {
    __m128i lo0, lo1, hi0, hi1;
  };
  struct Table {
    __m128i lo[4], hi[4];
  };
  [[gnu::always_inline]] static Table table(const MulTable& t) {
    Table r;
    for (int k = 0; k < 4; ++k) {
      r.lo[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[k]));
      r.hi[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[k]));
    }
    return r;
  }
  [[gnu::always_inline]] static __m128i ld(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  [[gnu::always_inline]] static void st(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  [[gnu::always_inline]] static Block load(const std::uint8_t* p) { return {ld(p), ld(p + 16), ld(p + 32), ld(p + 48)}; }
  [[gnu::always_inline]] static void store(std::uint8_t* p, const Block& b) {
    st(p, b.lo0);
    st(p + 16, b.lo1);
    st(p + 32, b.hi0);
    st(p + 48, b.hi1);
  }
  [[gnu::always_inline]] static Block add(const Block& a, const Block& b) {
    return {_mm_xor_si128(a.lo0, b.lo0), _mm_xor_si128(a.lo1, b.lo1), _mm_xor_si128(a.hi0, b.hi0),
            _mm_xor_si128(a.hi1, b.hi1)};
  }
  [[gnu::always_inline]] static void mul_pair(const Table& t, __m128i lo, __m128i hi, __m128i& plo, __m128i& phi) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i n0 = _mm_and_si128(lo, mask);
    const __m128i n1 = _mm_and_si128(_mm_srli_epi64(lo, 4), mask);
    const __m128i n2 = _mm_and_si128(hi, mask);
    const __m128i n3 = _mm_and_si128(_mm_srli_epi64(hi, 4), mask);
    plo = _mm_xor_si128(
        _mm_xor_si128(_mm_shuffle_epi8(t.lo[0], n0), _mm_shuffle_epi8(t.lo[1], n1)),
        _mm_xor_si128(_mm_shuffle_epi8(t.lo[2], n2), _mm_shuffle_epi8(t.lo[3], n3)));
    phi = _mm_xor_si128(
        _mm_xor_si128(_mm_shuffle_epi8(t.hi[0], n0), _mm_shuffle_epi8(t.hi[1], n1)),
        _mm_xor_si128(_mm_shuffle_epi8(t.hi[2], n2), _mm_shuffle_epi8(t.hi[3], n3)));
  }
  [[gnu::always_inline]] static Block mul(const Table& t, const Block& y) {
    Block p;
    mul_pair(t, y.lo0, y.hi0, p.lo0, p.hi0);
    mul_pair(t, y.lo1, y.hi1, p.lo1, p.hi1);
    return p;
  }
  [[gnu::always_inline]] static Block mul_add(const Table& t, const Block& y, const Block& x) { return add(x, mul(t, y)); }
};

#include "rs_kernels.inc"

}  // namespace ssse3
RS_TARGET_END

RS_TARGET_BEGIN("avx2")
namespace avx2 {

// The tables stay in memory and are broadcast at each use: a broadcast load takes no shuffle
// port, which the lookups saturate, and a pass over several factors would spill them anyway.
struct V {
  struct Block {
    __m256i lo, hi;
  };
  using Table = const MulTable*;
  [[gnu::always_inline]] static Table table(const MulTable& t) { return &t; }
  [[gnu::always_inline]] static __m256i row(const std::uint8_t* r) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(r)));
  }
  // The same broadcast, which the compiler may neither merge with another of the same row nor
  // hoist out of a loop: left alone in the one-pass encoder it keeps factors used twice in a
  // column in registers it does not have and spills them, and a reload from the stack costs
  // what the broadcast does.
  [[gnu::always_inline]] static __m256i row_here(const std::uint8_t* r) {
    __m256i v;
    asm volatile("vbroadcasti128 %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const __m128i*>(r)));
    return v;
  }
  [[gnu::always_inline]] static Block load(const std::uint8_t* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
  }
  [[gnu::always_inline]] static void store(std::uint8_t* p, const Block& b) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), b.lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), b.hi);
  }
  [[gnu::always_inline]] static Block add(const Block& a, const Block& b) {
    return {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)};
  }
  // x ^= y·t and u ^= v·t, each row of the table broadcast once for both.
  [[gnu::always_inline]] static void mul_add2(Table t, const Block& y, Block& x, const Block& v, Block& u) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m256i ys = k == 0 ? y.lo : k == 1 ? _mm256_srli_epi64(y.lo, 4) : k == 2 ? y.hi : _mm256_srli_epi64(y.hi, 4);
      const __m256i vs = k == 0 ? v.lo : k == 1 ? _mm256_srli_epi64(v.lo, 4) : k == 2 ? v.hi : _mm256_srli_epi64(v.hi, 4);
      const __m256i ny = _mm256_and_si256(ys, mask), nv = _mm256_and_si256(vs, mask);
      const __m256i lo = row_here(t->lo[k]);
      x.lo = _mm256_xor_si256(x.lo, _mm256_shuffle_epi8(lo, ny));
      u.lo = _mm256_xor_si256(u.lo, _mm256_shuffle_epi8(lo, nv));
      const __m256i hi = row_here(t->hi[k]);
      x.hi = _mm256_xor_si256(x.hi, _mm256_shuffle_epi8(hi, ny));
      u.hi = _mm256_xor_si256(u.hi, _mm256_shuffle_epi8(hi, nv));
    }
  }
  [[gnu::always_inline]] static Block mul(Table t, const Block& y) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i n0 = _mm256_and_si256(y.lo, mask);
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(y.lo, 4), mask);
    const __m256i n2 = _mm256_and_si256(y.hi, mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(y.hi, 4), mask);
    return {_mm256_xor_si256(
                _mm256_xor_si256(_mm256_shuffle_epi8(row(t->lo[0]), n0), _mm256_shuffle_epi8(row(t->lo[1]), n1)),
                _mm256_xor_si256(_mm256_shuffle_epi8(row(t->lo[2]), n2), _mm256_shuffle_epi8(row(t->lo[3]), n3))),
            _mm256_xor_si256(
                _mm256_xor_si256(_mm256_shuffle_epi8(row(t->hi[0]), n0), _mm256_shuffle_epi8(row(t->hi[1]), n1)),
                _mm256_xor_si256(_mm256_shuffle_epi8(row(t->hi[2]), n2), _mm256_shuffle_epi8(row(t->hi[3]), n3)))};
  }
  [[gnu::always_inline]] static Block mul_add(Table t, const Block& y, const Block& x) {
    return add(x, mul(t, y));
  }
};

#include "rs_kernels.inc"

}  // namespace avx2
RS_TARGET_END

RS_TARGET_BEGIN("avx2,avx512f,avx512bw")
namespace avx512 {

// Swaps the low-byte and high-byte halves of a block. (The masked forms: the plain ones leave
// their pass-through operand undefined, which g++ 12 warns about.)
[[gnu::always_inline]] inline __m512i swap_halves(__m512i v) { return _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0x4E); }
[[gnu::always_inline]] inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
using U64x8 = unsigned long long __attribute__((vector_size(64)));
[[gnu::always_inline]] inline __m512i shift4(__m512i v) { return reinterpret_cast<__m512i>(reinterpret_cast<U64x8>(v) >> 4); }

// The output's low half looks up nibbles 0 and 1 in the block and 2 and 3 in its swap; the high
// half the other way round, so each table holds a low-byte table below a high-byte one.
struct V {
  using Block = __m512i;
  struct Table {
    __m512i t[4];
  };
  [[gnu::always_inline]] static __m512i pair(const std::uint8_t* low, const std::uint8_t* high) {
    const __m256i l = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i h = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)));
    return _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(l), h, 1);
  }
  [[gnu::always_inline]] static Table table(const MulTable& t) {
    return {{pair(t.lo[0], t.hi[2]), pair(t.lo[1], t.hi[3]), pair(t.lo[2], t.hi[0]),
             pair(t.lo[3], t.hi[1])}};
  }
  [[gnu::always_inline]] static Block load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  [[gnu::always_inline]] static void store(std::uint8_t* p, Block b) { _mm512_storeu_si512(p, b); }
  [[gnu::always_inline]] static Block add(Block a, Block b) { return _mm512_xor_si512(a, b); }
  [[gnu::always_inline]] static void lookups(const Table& t, Block y, __m512i& a, __m512i& b, __m512i& c, __m512i& d) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const __m512i s = swap_halves(y);
    a = _mm512_shuffle_epi8(t.t[0], _mm512_and_si512(y, mask));
    b = _mm512_shuffle_epi8(t.t[1], _mm512_and_si512(shift4(y), mask));
    c = _mm512_shuffle_epi8(t.t[2], _mm512_and_si512(s, mask));
    d = _mm512_shuffle_epi8(t.t[3], _mm512_and_si512(shift4(s), mask));
  }
  [[gnu::always_inline]] static Block mul(const Table& t, Block y) {
    __m512i a, b, c, d;
    lookups(t, y, a, b, c, d);
    return _mm512_xor_si512(xor3(a, b, c), d);
  }
  [[gnu::always_inline]] static Block mul_add(const Table& t, Block y, Block x) {
    __m512i a, b, c, d;
    lookups(t, y, a, b, c, d);
    return xor3(xor3(a, b, c), d, x);
  }
};

#include "rs_kernels.inc"

}  // namespace avx512
RS_TARGET_END

RS_TARGET_BEGIN("avx2,avx512f,avx512bw,gfni")
namespace avx512_gfni {

[[gnu::always_inline]] inline __m512i swap_halves(__m512i v) { return _mm512_maskz_shuffle_i64x2(0xFF, v, v, 0x4E); }

// The block's own half goes through the diagonal matrices (ll below, hh above), its swapped
// half through the cross ones (lh below, hl above).
struct V {
  using Block = __m512i;
  struct Table {
    __m512i same, cross;
  };
  [[gnu::always_inline]] static __m512i halves(std::uint64_t low, std::uint64_t high) {
    const auto l = static_cast<long long>(low), h = static_cast<long long>(high);
    return _mm512_set_epi64(h, h, h, h, l, l, l, l);
  }
  [[gnu::always_inline]] static Table table(const MulTable& t) { return {halves(t.ll, t.hh), halves(t.lh, t.hl)}; }
  [[gnu::always_inline]] static Block load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  [[gnu::always_inline]] static void store(std::uint8_t* p, Block b) { _mm512_storeu_si512(p, b); }
  [[gnu::always_inline]] static Block add(Block a, Block b) { return _mm512_xor_si512(a, b); }
  [[gnu::always_inline]] static Block mul(const Table& t, Block y) {
    return _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(y, t.same, 0),
                            _mm512_gf2p8affine_epi64_epi8(swap_halves(y), t.cross, 0));
  }
  [[gnu::always_inline]] static Block mul_add(const Table& t, Block y, Block x) {
    return _mm512_ternarylogic_epi64(x, _mm512_gf2p8affine_epi64_epi8(y, t.same, 0),
                                     _mm512_gf2p8affine_epi64_epi8(swap_halves(y), t.cross, 0),
                                     0x96);
  }
};

#include "rs_kernels.inc"

}  // namespace avx512_gfni
RS_TARGET_END

RS_TARGET_BEGIN("avx2,gfni")
namespace avx2_gfni {

// The 256-bit form of the GFNI kernel, for processors with GFNI but no AVX-512: four affine
// transforms per block, one per pair of byte halves.
struct V {
  struct Block {
    __m256i lo, hi;
  };
  struct Table {
    __m256i ll, lh, hl, hh;
  };
  [[gnu::always_inline]] static __m256i m(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  [[gnu::always_inline]] static Table table(const MulTable& t) { return {m(t.ll), m(t.lh), m(t.hl), m(t.hh)}; }
  [[gnu::always_inline]] static Block load(const std::uint8_t* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
  }
  [[gnu::always_inline]] static void store(std::uint8_t* p, const Block& b) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), b.lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), b.hi);
  }
  [[gnu::always_inline]] static Block add(const Block& a, const Block& b) {
    return {_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)};
  }
  [[gnu::always_inline]] static Block mul(const Table& t, const Block& y) {
    return {_mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(y.lo, t.ll, 0), _mm256_gf2p8affine_epi64_epi8(y.hi, t.lh, 0)),
            _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(y.hi, t.hh, 0), _mm256_gf2p8affine_epi64_epi8(y.lo, t.hl, 0))};
  }
  [[gnu::always_inline]] static Block mul_add(const Table& t, const Block& y, const Block& x) { return add(x, mul(t, y)); }
};

#include "rs_kernels.inc"

}  // namespace avx2_gfni
RS_TARGET_END

// Eight blocks and seven lookup tables do not fit the registers of the pshufb kernels; the
// spills cost more than the third layer saves.
constexpr Ops kSsse3Ops = ssse3::kernel_ops<ssse3::V>(false, true);
constexpr Ops kAvx2Ops = avx2::kernel_ops<avx2::V>(false, true);
constexpr Ops kAvx512Ops = avx512::kernel_ops<avx512::V>(false, true);
constexpr Ops kAvx512GfniOps = avx512_gfni::kernel_ops<avx512_gfni::V>(true, true);
constexpr Ops kAvx2GfniOps = avx2_gfni::kernel_ops<avx2_gfni::V>(false, true);

bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace

const Ops* ssse3_ops() { return __builtin_cpu_supports("ssse3") ? &kSsse3Ops : nullptr; }
const Ops* avx2_ops() { return __builtin_cpu_supports("avx2") ? &kAvx2Ops : nullptr; }
const Ops* avx512_ops() { return has_avx512() ? &kAvx512Ops : nullptr; }
const Ops* avx512_gfni_ops() {
  return has_avx512() && __builtin_cpu_supports("gfni") ? &kAvx512GfniOps : nullptr;
}
const Ops* avx2_gfni_ops() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni") ? &kAvx2GfniOps : nullptr;
}

#else

const Ops* ssse3_ops() { return nullptr; }
const Ops* avx2_ops() { return nullptr; }
const Ops* avx512_ops() { return nullptr; }
const Ops* avx512_gfni_ops() { return nullptr; }
const Ops* avx2_gfni_ops() { return nullptr; }

#endif

}  // namespace store_core::rs::detail
