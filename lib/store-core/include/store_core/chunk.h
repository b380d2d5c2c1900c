#pragma once

// Content-defined chunking: FastCDC in its 2020 form (normalised chunking at level 1, two bytes
// a hash step) over gear tables derived from a 32-byte chunking key, so that cut points reveal
// nothing about content to someone without the key. The cuts depend only on the bytes and the
// key, never on how the source delivers them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "store_core/bytes.h"
#include "store_core/error.h"

namespace store_core {

namespace chunk {

using Key = std::array<std::uint8_t, 32>;

struct GearTable {
  std::array<std::uint64_t, 256> gear{};
  std::array<std::uint64_t, 256> gear_ls{};  // each entry of `gear` shifted left by one bit
};

// GEAR: the first 2048 bytes of the extendable output of BLAKE3 in key-derivation mode with the
// chunk-gear context over `key`, as 256 little-endian u64 values.
GearTable gear_table(const Key& key);

// Masks of FastCDC 2020 indexed by their number of set bits; entries 0 to 4 are zero.
extern const std::array<std::uint64_t, 26> kMasks;

// Segment size bounds in bytes.
struct Sizes {
  std::size_t min = 0;
  std::size_t avg = 0;
  std::size_t max = 0;
};

// The uploader's segment sizes: 4 MiB, 8 MiB, 16 MiB.
inline constexpr Sizes kUploadSizes{std::size_t{4} << 20, std::size_t{8} << 20, std::size_t{16} << 20};

// What the cut rule needs besides the bytes.
struct CutParams {
  Sizes sizes;
  std::uint64_t mask_s = 0;
  std::uint64_t mask_l = 0;
  const GearTable* gear = nullptr;
};

// mask_s = kMasks[b + 1], mask_l = kMasks[b - 1] with b = round(log2(avg)). An average outside
// 1 <= b <= 24, or a zero maximum, is a programming error and stops the program.
CutParams cut_params(const Sizes& sizes, const GearTable& gear);

// Length of the first segment of `data` (at most sizes.max bytes are looked at). Never 0 for
// non-empty data.
std::size_t cut_point(ByteSpan data, const CutParams& params);

}  // namespace chunk

// Where the chunker reads from. One read at a time, from the chunker's thread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most out.size() bytes into `out` and returns how many; 0 means the end of input.
  // An IoError whose code is EINTR means "interrupted, call again"; any other error is final.
  virtual std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
};

// A source over bytes in memory, which must outlive it.
class SpanSource : public ByteSource {
 public:
  explicit SpanSource(ByteSpan data) : data_(data) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override;

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// A segment's bytes: one allocation, never zero-filled, given back in place down to its exact
// size once the cut is known, so the bytes read from the source are the ones handed on.
class ChunkBytes {
 public:
  ChunkBytes() = default;
  explicit ChunkBytes(std::size_t capacity);
  ChunkBytes(ChunkBytes&& other) noexcept;
  ChunkBytes& operator=(ChunkBytes&& other) noexcept;
  ChunkBytes(const ChunkBytes&) = delete;
  ChunkBytes& operator=(const ChunkBytes&) = delete;
  ~ChunkBytes();

  // n bytes for the owner to fill, not zero-filled first.
  static ChunkBytes for_overwrite(std::size_t n);
  static ChunkBytes copy_of(ByteSpan bytes);

  const std::uint8_t* data() const { return data_; }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteSpan span() const { return {data_, size_}; }
  operator ByteSpan() const { return span(); }  // NOLINT: read as bytes wherever bytes are read
  Bytes to_bytes() const { return Bytes(data_, data_ + size_); }

  // Frees the bytes.
  void clear();
  // Keeps the first n bytes and gives the rest of the allocation back.
  void shrink_to(std::size_t n);

 private:
  friend class Chunker;
  std::span<std::uint8_t> room() { return {data_ + size_, capacity_ - size_}; }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Cuts one file into segments. Reads into the segment being cut, a step at a time, and scans as
// the bytes come; at the cut only what was read past it is copied into the next segment. The
// source must outlive the chunker.
class Chunker {
 public:
  Chunker(ByteSource& source, const chunk::Sizes& sizes, const chunk::Key& key);
  Chunker(ByteSource& source, const chunk::Sizes& sizes, const chunk::GearTable& gear);
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // The next segment, nullopt once the input is exhausted (and on every call after that), or Io
  // with the source's error; after an error the chunker is abandoned.
  std::expected<std::optional<ChunkBytes>, CoreError> next_chunk();

 private:
  // One read into the segment's free room; false at the end of input.
  std::expected<bool, CoreError> read_more();
  ChunkBytes take(std::size_t cut);

  ByteSource& source_;
  chunk::GearTable gear_;
  chunk::CutParams params_;
  std::size_t step_;
  ChunkBytes cur_;
  // Where the scan of cur_ stands: the next byte pair and the rolling hash.
  std::size_t pair_;
  std::uint64_t hash_ = 0;
  bool eof_ = false;
};

}  // namespace store_core
