// Table-lookup multiplication kernels: a symbol times a constant is the XOR of the products of
// its four nibbles, each a 16-entry lookup (pshufb) for the low and for the high byte. The
// block layout (32 low bytes, then 32 high bytes) puts a register of low bytes beside a
// register of the matching high bytes. Function target attributes keep the rest of the build
// at the baseline instruction set; the processor is checked before a kernel is handed out.

#include "store_core/rs.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace store_core::rs::detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// ---- AVX2: one 64-byte block is one register of low bytes and one of high bytes ----

struct Tab256 {
  __m256i lo[4];
  __m256i hi[4];
};

__attribute__((target("avx2"))) inline Tab256 load256(const MulTable& t) {
  Tab256 r;
  for (int k = 0; k < 4; ++k) {
    r.lo[k] =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo[k])));
    r.hi[k] =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.hi[k])));
  }
  return r;
}

__attribute__((target("avx2"))) inline void mul256(const Tab256& t, __m256i lo, __m256i hi,
                                                   __m256i& plo, __m256i& phi) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i n0 = _mm256_and_si256(lo, mask);
  const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), mask);
  const __m256i n2 = _mm256_and_si256(hi, mask);
  const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), mask);
  plo = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[0], n0), _mm256_shuffle_epi8(t.lo[1], n1)),
      _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[2], n2), _mm256_shuffle_epi8(t.lo[3], n3)));
  phi = _mm256_xor_si256(
      _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[0], n0), _mm256_shuffle_epi8(t.hi[1], n1)),
      _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[2], n2), _mm256_shuffle_epi8(t.hi[3], n3)));
}

__attribute__((target("avx2"))) inline __m256i load(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline void store(std::uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"))) void avx2_xor(std::uint8_t* x, const std::uint8_t* y,
                                              std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; b += 64) {
    store(x + b, _mm256_xor_si256(load(x + b), load(y + b)));
    store(x + b + 32, _mm256_xor_si256(load(x + b + 32), load(y + b + 32)));
  }
}

__attribute__((target("avx2"))) void avx2_mul(std::uint8_t* x, const std::uint8_t* y, Factor f,
                                              std::size_t bytes) {
  const Tab256 t = load256(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    __m256i plo, phi;
    mul256(t, load(y + b), load(y + b + 32), plo, phi);
    store(x + b, plo);
    store(x + b + 32, phi);
  }
}

__attribute__((target("avx2"))) void avx2_mul_add(std::uint8_t* x, const std::uint8_t* y, Factor f,
                                                  std::size_t bytes) {
  const Tab256 t = load256(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    __m256i plo, phi;
    mul256(t, load(y + b), load(y + b + 32), plo, phi);
    store(x + b, _mm256_xor_si256(load(x + b), plo));
    store(x + b + 32, _mm256_xor_si256(load(x + b + 32), phi));
  }
}

__attribute__((target("avx2"))) void avx2_fft2(std::uint8_t* x, std::uint8_t* y,
                                               const std::uint8_t* xs, const std::uint8_t* ys,
                                               Factor f, std::size_t bytes) {
  const Tab256 t = load256(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    const __m256i ylo = load(ys + b), yhi = load(ys + b + 32);
    __m256i plo, phi;
    mul256(t, ylo, yhi, plo, phi);
    const __m256i xlo = _mm256_xor_si256(load(xs + b), plo);
    const __m256i xhi = _mm256_xor_si256(load(xs + b + 32), phi);
    store(x + b, xlo);
    store(x + b + 32, xhi);
    store(y + b, _mm256_xor_si256(ylo, xlo));
    store(y + b + 32, _mm256_xor_si256(yhi, xhi));
  }
}

__attribute__((target("avx2"))) void avx2_ifft2(std::uint8_t* x, std::uint8_t* y,
                                                const std::uint8_t* xs, const std::uint8_t* ys,
                                                Factor f, std::size_t bytes) {
  const Tab256 t = load256(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    const __m256i xlo = load(xs + b), xhi = load(xs + b + 32);
    const __m256i ylo = _mm256_xor_si256(load(ys + b), xlo);
    const __m256i yhi = _mm256_xor_si256(load(ys + b + 32), xhi);
    store(y + b, ylo);
    store(y + b + 32, yhi);
    __m256i plo, phi;
    mul256(t, ylo, yhi, plo, phi);
    store(x + b, _mm256_xor_si256(xlo, plo));
    store(x + b + 32, _mm256_xor_si256(xhi, phi));
  }
}

// ---- SSSE3: a block is two pairs of registers, bytes 0-15 with 32-47 and 16-31 with 48-63 ----

struct Tab128 {
  __m128i lo[4];
  __m128i hi[4];
};

__attribute__((target("ssse3"))) inline Tab128 load128(const MulTable& t) {
  Tab128 r;
  for (int k = 0; k < 4; ++k) {
    r.lo[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.lo[k]));
    r.hi[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.hi[k]));
  }
  return r;
}

__attribute__((target("ssse3"))) inline void mul128(const Tab128& t, __m128i lo, __m128i hi,
                                                    __m128i& plo, __m128i& phi) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i n0 = _mm_and_si128(lo, mask);
  const __m128i n1 = _mm_and_si128(_mm_srli_epi64(lo, 4), mask);
  const __m128i n2 = _mm_and_si128(hi, mask);
  const __m128i n3 = _mm_and_si128(_mm_srli_epi64(hi, 4), mask);
  plo = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.lo[0], n0), _mm_shuffle_epi8(t.lo[1], n1)),
                      _mm_xor_si128(_mm_shuffle_epi8(t.lo[2], n2), _mm_shuffle_epi8(t.lo[3], n3)));
  phi = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.hi[0], n0), _mm_shuffle_epi8(t.hi[1], n1)),
                      _mm_xor_si128(_mm_shuffle_epi8(t.hi[2], n2), _mm_shuffle_epi8(t.hi[3], n3)));
}

__attribute__((target("ssse3"))) inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((target("ssse3"))) inline void store16(std::uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

__attribute__((target("ssse3"))) void ssse3_xor(std::uint8_t* x, const std::uint8_t* y,
                                                std::size_t bytes) {
  for (std::size_t b = 0; b < bytes; b += 16) {
    store16(x + b, _mm_xor_si128(load16(x + b), load16(y + b)));
  }
}

__attribute__((target("ssse3"))) void ssse3_mul(std::uint8_t* x, const std::uint8_t* y, Factor f,
                                                std::size_t bytes) {
  const Tab128 t = load128(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (std::size_t h = 0; h < 32; h += 16) {
      __m128i plo, phi;
      mul128(t, load16(y + b + h), load16(y + b + h + 32), plo, phi);
      store16(x + b + h, plo);
      store16(x + b + h + 32, phi);
    }
  }
}

__attribute__((target("ssse3"))) void ssse3_mul_add(std::uint8_t* x, const std::uint8_t* y,
                                                    Factor f, std::size_t bytes) {
  const Tab128 t = load128(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (std::size_t h = 0; h < 32; h += 16) {
      __m128i plo, phi;
      mul128(t, load16(y + b + h), load16(y + b + h + 32), plo, phi);
      store16(x + b + h, _mm_xor_si128(load16(x + b + h), plo));
      store16(x + b + h + 32, _mm_xor_si128(load16(x + b + h + 32), phi));
    }
  }
}

__attribute__((target("ssse3"))) void ssse3_fft2(std::uint8_t* x, std::uint8_t* y,
                                                 const std::uint8_t* xs, const std::uint8_t* ys,
                                                 Factor f, std::size_t bytes) {
  const Tab128 t = load128(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (std::size_t h = b; h < b + 32; h += 16) {
      const __m128i ylo = load16(ys + h), yhi = load16(ys + h + 32);
      __m128i plo, phi;
      mul128(t, ylo, yhi, plo, phi);
      const __m128i xlo = _mm_xor_si128(load16(xs + h), plo);
      const __m128i xhi = _mm_xor_si128(load16(xs + h + 32), phi);
      store16(x + h, xlo);
      store16(x + h + 32, xhi);
      store16(y + h, _mm_xor_si128(ylo, xlo));
      store16(y + h + 32, _mm_xor_si128(yhi, xhi));
    }
  }
}

__attribute__((target("ssse3"))) void ssse3_ifft2(std::uint8_t* x, std::uint8_t* y,
                                                  const std::uint8_t* xs, const std::uint8_t* ys,
                                                  Factor f, std::size_t bytes) {
  const Tab128 t = load128(*f.table);
  for (std::size_t b = 0; b < bytes; b += 64) {
    for (std::size_t h = b; h < b + 32; h += 16) {
      const __m128i xlo = load16(xs + h), xhi = load16(xs + h + 32);
      const __m128i ylo = _mm_xor_si128(load16(ys + h), xlo);
      const __m128i yhi = _mm_xor_si128(load16(ys + h + 32), xhi);
      store16(y + h, ylo);
      store16(y + h + 32, yhi);
      __m128i plo, phi;
      mul128(t, ylo, yhi, plo, phi);
      store16(x + h, _mm_xor_si128(xlo, plo));
      store16(x + h + 32, _mm_xor_si128(xhi, phi));
    }
  }
}

constexpr Ops kAvx2Ops = {avx2_xor, avx2_mul, avx2_mul_add, avx2_fft2, avx2_ifft2};
constexpr Ops kSsse3Ops = {ssse3_xor, ssse3_mul, ssse3_mul_add, ssse3_fft2, ssse3_ifft2};

}  // namespace

const Ops* ssse3_ops() { return __builtin_cpu_supports("ssse3") ? &kSsse3Ops : nullptr; }
const Ops* avx2_ops() { return __builtin_cpu_supports("avx2") ? &kAvx2Ops : nullptr; }

#else

const Ops* ssse3_ops() { return nullptr; }
const Ops* avx2_ops() { return nullptr; }

#endif

}  // namespace store_core::rs::detail
