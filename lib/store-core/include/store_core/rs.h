#pragma once

// Systematic Reed-Solomon erasure coder over GF(2^16) on the additive-FFT basis of Lin, Chung
// and Han. Other devices decode the recovery shards we write, so the code is fixed to the bit:
// field polynomial 0x1002D, symbols stored in the Cantor-basis representation, point x being
// the element whose Cantor representation is x.
//
// A shard is a run of 64-byte blocks; block b holds 32 symbols, their low bytes at 64b+0..31
// and their high bytes at 64b+32..63. A final partial block of n bytes (n even, below 64) holds
// n/2 symbols: low bytes first, then high bytes.
//
// Every function may run on any thread; an Encoder or Decoder object is used by one thread at
// a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store_core::rs {

// The largest number of points; o and r must also satisfy
// ceil_pow2(min(o, r)) + max(o, r) <= kMaxPoints.
inline constexpr std::size_t kMaxPoints = 65536;

enum class ErrorKind : std::uint8_t {
  UnsupportedShardCount,   // original_count, recovery_count
  InvalidShardSize,        // shard_bytes: zero or odd
  DifferentShardSize,      // shard_bytes (expected), got
  WrongOriginalCount,      // original_count (expected), got: encode needs every original
  WrongRecoveryCount,      // recovery_count (expected), got: output buffers of encode
  InvalidOriginalIndex,    // original_count, index
  InvalidRecoveryIndex,    // recovery_count, index
  DuplicateOriginalIndex,  // index
  DuplicateRecoveryIndex,  // index
  NotEnoughShards,         // original_count, original_received, recovery_received
};

// The coder's error. Only the fields named beside the kind above carry meaning; the others
// stay zero.
struct Error {
  ErrorKind kind = ErrorKind::UnsupportedShardCount;
  std::size_t original_count = 0;
  std::size_t recovery_count = 0;
  std::size_t shard_bytes = 0;
  std::size_t got = 0;
  std::size_t index = 0;
  std::size_t original_received = 0;
  std::size_t recovery_received = 0;

  static Error unsupported_shard_count(std::size_t original_count, std::size_t recovery_count);
  static Error invalid_shard_size(std::size_t shard_bytes);
  static Error different_shard_size(std::size_t shard_bytes, std::size_t got);
  static Error wrong_original_count(std::size_t original_count, std::size_t got);
  static Error wrong_recovery_count(std::size_t recovery_count, std::size_t got);
  static Error invalid_original_index(std::size_t original_count, std::size_t index);
  static Error invalid_recovery_index(std::size_t recovery_count, std::size_t index);
  static Error duplicate_original_index(std::size_t index);
  static Error duplicate_recovery_index(std::size_t index);
  static Error not_enough_shards(std::size_t original_count, std::size_t original_received,
                                 std::size_t recovery_received);

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// A shard handed to the decoder, or restored by it: its index among the originals (or among
// the recovery shards) and its bytes.
struct ShardRef {
  std::size_t index = 0;
  std::span<const std::uint8_t> bytes;
};

// Shards of one size in one block of memory: one allocation however many shards there are, so
// that a freed result goes back to the allocator as one piece it keeps for the next call instead
// of several it hands back to the system. The bytes start uninitialised (the coder writes every
// one). Shard i is operator[](i); iteration yields each shard as a span.
class ShardBlock {
 public:
  template <typename Byte>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<Byte>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::span<Byte>;

    Iterator() = default;
    Iterator(Byte* at, std::size_t stride) : at_(at), stride_(stride) {}
    std::span<Byte> operator*() const { return {at_, stride_}; }
    Iterator& operator++() {
      at_ += stride_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    Byte* at_ = nullptr;
    std::size_t stride_ = 0;
  };

  ShardBlock() = default;
  ShardBlock(std::size_t count, std::size_t shard_bytes);
  ShardBlock(const ShardBlock& other);
  ShardBlock& operator=(const ShardBlock& other);
  ShardBlock(ShardBlock&& other) noexcept;
  ShardBlock& operator=(ShardBlock&& other) noexcept;
  ~ShardBlock() = default;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t shard_bytes() const { return shard_bytes_; }
  std::span<std::uint8_t> operator[](std::size_t i) { return {data_.get() + i * shard_bytes_, shard_bytes_}; }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return {data_.get() + i * shard_bytes_, shard_bytes_};
  }
  Iterator<std::uint8_t> begin() { return {data_.get(), shard_bytes_}; }
  Iterator<std::uint8_t> end() { return {data_.get() + count_ * shard_bytes_, shard_bytes_}; }
  Iterator<const std::uint8_t> begin() const { return {data_.get(), shard_bytes_}; }
  Iterator<const std::uint8_t> end() const { return {data_.get() + count_ * shard_bytes_, shard_bytes_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t count_ = 0;
  std::size_t shard_bytes_ = 0;
};

// The originals a free decode restored: (*this)[k] is the k-th missing original, its index and
// its bytes, which live in one block owned by this object.
class RestoredShards {
 public:
  RestoredShards() = default;
  RestoredShards(std::vector<std::size_t> indices, ShardBlock shards)
      : indices_(std::move(indices)), shards_(std::move(shards)) {}

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ShardRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ShardRef;

    Iterator() = default;
    Iterator(const RestoredShards* of, std::size_t k) : of_(of), k_(k) {}
    ShardRef operator*() const { return (*of_)[k_]; }
    Iterator& operator++() {
      ++k_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++k_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.k_ == b.k_; }

   private:
    const RestoredShards* of_ = nullptr;
    std::size_t k_ = 0;
  };

  std::size_t size() const { return indices_.size(); }
  bool empty() const { return indices_.empty(); }
  ShardRef operator[](std::size_t k) const { return {indices_[k], shards_[k]}; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, indices_.size()}; }

 private:
  std::vector<std::size_t> indices_;
  ShardBlock shards_;
};

// Ok when o originals and r recovery shards form a supported code.
std::expected<void, Error> check_counts(std::size_t original_count, std::size_t recovery_count);

// The r recovery shards, in index order, of the o originals given in index order.
std::expected<ShardBlock, Error> encode(
    std::size_t original_count, std::size_t recovery_count,
    std::span<const std::span<const std::uint8_t>> originals);

// Every original missing from `originals`, in ascending index order, restored from the given
// originals and recovery shards (all of one size, each index at most once, o of them at least).
std::expected<RestoredShards, Error> decode(std::size_t original_count, std::size_t recovery_count,
                                           std::span<const ShardRef> originals,
                                           std::span<const ShardRef> recovery);

// An encoder that keeps its tables and work memory between calls, for callers that code many
// small stripes of one shape (the Clay layers).
class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // Writes recovery shard j into recovery[j]; every buffer has the originals' size and none
  // overlaps an original. On error the buffers are left untouched.
  std::expected<void, Error> encode(std::size_t original_count, std::size_t recovery_count,
                                    std::span<const std::span<const std::uint8_t>> originals,
                                    std::span<const std::span<std::uint8_t>> recovery);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A decoder that keeps its tables, its last erasure pattern and its buffers between calls.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // The missing originals in ascending index order. The views point into this decoder and stay
  // valid until its next call or its end.
  std::expected<std::span<const ShardRef>, Error> decode(std::size_t original_count,
                                                         std::size_t recovery_count,
                                                         std::span<const ShardRef> originals,
                                                         std::span<const ShardRef> recovery);

  // The same, restoring each missing original i straight into out[i] (o buffers, indexed by
  // original; those of given originals are not touched and may be empty), so that no buffer of
  // the decoder's own holds the shards. On error nothing is written.
  std::expected<void, Error> decode_into(std::size_t original_count, std::size_t recovery_count,
                                         std::span<const ShardRef> originals,
                                         std::span<const ShardRef> recovery,
                                         std::span<const std::span<std::uint8_t>> out);

 private:
  // The free decode restores straight into the vectors it returns.
  friend std::expected<RestoredShards, Error> decode(std::size_t, std::size_t, std::span<const ShardRef>,
                                                      std::span<const ShardRef>);
  struct State;
  std::unique_ptr<State> state_;
};

// The multiplication kernels. All give identical shards; the choice only changes speed.
// Avx512 needs AVX-512 F and BW; Avx512Gfni also GFNI, whose affine byte transform multiplies
// by a constant in two instructions instead of eight table lookups; Avx2Gfni is that transform on
// 256-bit registers, for processors with GFNI but no AVX-512.
enum class Kernel : std::uint8_t { Portable, Ssse3, Avx2, Avx512, Avx512Gfni, Avx2Gfni };

std::string_view kernel_name(Kernel kernel);
// Kernels this processor can run, slowest first; Portable is always there.
std::vector<Kernel> available_kernels();
// The kernel in use; the fastest available one unless set_kernel chose another.
Kernel active_kernel();
// False (and no change) when the processor cannot run the kernel.
bool set_kernel(Kernel kernel);

namespace detail {

// Products of one constant with each nibble value at each nibble position of a symbol:
// lo[k][v] and hi[k][v] are the low and high bytes of (v << 4k) times the constant. The same
// map as four 8x8 bit matrices in the form of the GFNI affine instruction: low byte of the
// product from the low byte of the symbol (ll), from its high byte (lh), and so on.
struct alignas(64) MulTable {
  std::uint8_t lo[4][16];
  std::uint8_t hi[4][16];
  std::uint64_t ll, lh, hl, hh;
};

// A multiplier as the kernels take it: its logarithm (kLogZero for zero) and its table.
inline constexpr std::uint16_t kLogZero = 0xFFFF;
struct Factor {
  std::uint16_t log = kLogZero;
  const MulTable* table = nullptr;
};

// Buffer kernels over whole 64-byte blocks (bytes is a multiple of 64). Pointers need no
// alignment. The butterflies read their sources before writing: a destination is either its
// own source (in place) or a buffer that no source overlaps.
struct Ops {
  void (*xor_into)(std::uint8_t* x, const std::uint8_t* y, std::size_t bytes);           // x ^= y
  void (*mul)(std::uint8_t* x, const std::uint8_t* y, Factor f, std::size_t bytes);      // x = y·f
  void (*mul_add)(std::uint8_t* x, const std::uint8_t* y, Factor f, std::size_t bytes);  // x ^= y·f
  // FFT butterfly: x = xs ^ ys·f, y = ys ^ x.
  void (*fft2)(std::uint8_t* x, std::uint8_t* y, const std::uint8_t* xs, const std::uint8_t* ys,
               Factor f, std::size_t bytes);
  // IFFT butterfly, the inverse: y = ys ^ xs, x = xs ^ y·f.
  void (*ifft2)(std::uint8_t* x, std::uint8_t* y, const std::uint8_t* xs, const std::uint8_t* ys,
                Factor f, std::size_t bytes);
  // Two FFT layers in one pass over four buffers: fft2 on (0, 2) and (1, 3) by f[0], then on
  // (0, 1) by f[1] and (2, 3) by f[2]. Each d[k] is s[k] or overlaps no source; several d[k]
  // may be one buffer for results that are thrown away.
  void (*fft4)(std::uint8_t* const* d, const std::uint8_t* const* s, const Factor* f,
               std::size_t bytes);
  // Undoes fft4: ifft2 on (0, 1) by f[1] and (2, 3) by f[2], then on (0, 2) and (1, 3) by f[0].
  void (*ifft4)(std::uint8_t* const* d, const std::uint8_t* const* s, const Factor* f,
                std::size_t bytes);
  // Three layers over eight buffers, factors f[0] (top), f[1..2], f[3..6]; null where the
  // kernel lacks the registers for it.
  void (*fft8)(std::uint8_t* const* d, const std::uint8_t* const* s, const Factor* f,
               std::size_t bytes);
  void (*ifft8)(std::uint8_t* const* d, const std::uint8_t* const* s, const Factor* f,
                std::size_t bytes);
  // The low-rate code of eight originals, `outputs` (5 to 7) recovery shards, in one pass over
  // the shards; the eleven non-zero factors of its butterflies in the order of rs_kernels.inc.
  // Null where the kernel does better with the passes above.
  void (*encode8)(std::uint8_t* const* out, std::size_t outputs, const std::uint8_t* const* in,
                  const Factor* f, std::size_t bytes);
  // out[e] = (accumulate ? out[e] : 0) ^ sum over p of in[p]·f[e·inputs + p], for `outputs` (1 to
  // kCombineOutputs) buffers from `inputs` (1 to kCombineInputs) in one pass: each input block
  // is loaded once for all outputs. No output overlaps an input.
  void (*combine)(std::uint8_t* const* out, std::size_t outputs, const std::uint8_t* const* in,
                  std::size_t inputs, const Factor* f, bool accumulate, std::size_t bytes);
};
inline constexpr std::size_t kCombineOutputs = 4;
inline constexpr std::size_t kCombineInputs = 16;

// The SIMD kernels of rs_simd.cc; null where the build has none.
const Ops* ssse3_ops();
const Ops* avx2_ops();
const Ops* avx512_ops();
const Ops* avx512_gfni_ops();
const Ops* avx2_gfni_ops();

}  // namespace detail

}  // namespace store_core::rs
