#include "store_core/chunk.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/fatal.h"

namespace store_core {

namespace chunk {

const std::array<std::uint64_t, 26> kMasks = {
    0,
    0,
    0,
    0,
    0,
    0x0000000001804110,  // 5
    0x0000000001803110,
    0x0000000018035100,
    0x0000001800035300,
    0x0000019000353000,
    0x0000590003530000,  // 10
    0x0000d90003530000,
    0x0000d90103530000,
    0x0000d90303530000,
    0x0000d90313530000,
    0x0000d90f03530000,  // 15
    0x0000d90303537000,
    0x0000d90703537000,
    0x0000d90707537000,
    0x0000d91707537000,
    0x0000d91747537000,  // 20
    0x0000d91767537000,
    0x0000d93767537000,
    0x0000d93777537000,
    0x0000d93777577000,
    0x0000db3777577000,  // 25
};

GearTable gear_table(const Key& key) {
  std::array<std::uint8_t, 256 * 8> out;
  blake3::Hasher::derive_key(contexts::kChunkGear).update(key).finalize_xof(out);
  GearTable t;
  for (std::size_t i = 0; i < 256; ++i) {
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < 8; ++j) v |= std::uint64_t{out[8 * i + j]} << (8 * j);
    t.gear[i] = v;
    t.gear_ls[i] = v << 1;
  }
  return t;
}

CutParams cut_params(const Sizes& sizes, const GearTable& gear) {
  if (sizes.max == 0) fatal("размер сегмента: нулевой максимум");
  // round() rounds halves away from zero; log2 of an integer is never exactly a half anyway.
  const double b = sizes.avg == 0 ? -1.0 : std::round(std::log2(static_cast<double>(sizes.avg)));
  if (b < 1.0 || b > 24.0) fatal("размер сегмента: средний размер вне таблицы масок");
  const auto bits = static_cast<std::size_t>(b);
  return CutParams{sizes, kMasks[bits + 1], kMasks[bits - 1], &gear};
}

std::size_t cut_point(ByteSpan data, const CutParams& p) {
  const std::size_t n = data.size();
  const Sizes& s = p.sizes;
  if (n <= s.min) return n;
  const std::size_t center = n < s.avg ? n : s.avg;
  const std::size_t end = std::min(n, s.max);

  const std::uint64_t* gear = p.gear->gear.data();
  const std::uint64_t* gear_ls = p.gear->gear_ls.data();
  const std::uint8_t* b = data.data();
  std::uint64_t h = 0;
  std::size_t i = s.min / 2;

  // Normalised chunking: the harder mask before the average, the easier one after it.
  {
    const std::uint64_t mask = p.mask_s, mask_ls = p.mask_s << 1;
    for (; i < center / 2; ++i) {
      const std::size_t a = 2 * i;
      h = (h << 2) + gear_ls[b[a]];
      // A cut at 0 (only possible with min < 2) would yield an empty segment forever.
      if ((h & mask_ls) == 0 && a != 0) return a;
      h += gear[b[a + 1]];
      if ((h & mask) == 0) return a + 1;
    }
  }
  {
    const std::uint64_t mask = p.mask_l, mask_ls = p.mask_l << 1;
    for (; i < end / 2; ++i) {
      const std::size_t a = 2 * i;
      h = (h << 2) + gear_ls[b[a]];
      if ((h & mask_ls) == 0 && a != 0) return a;
      h += gear[b[a + 1]];
      if ((h & mask) == 0) return a + 1;
    }
  }
  return end;
}

}  // namespace chunk

std::expected<std::size_t, IoError> SpanSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), data_.size() - pos_);
  if (n != 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Chunker::Chunker(ByteSource& source, const chunk::Sizes& sizes, const chunk::Key& key)
    : Chunker(source, sizes, chunk::gear_table(key)) {}

Chunker::Chunker(ByteSource& source, const chunk::Sizes& sizes, const chunk::GearTable& gear)
    : source_(source), gear_(gear), params_(chunk::cut_params(sizes, gear_)), buf_(sizes.max) {}

std::expected<void, CoreError> Chunker::fill() {
  while (!eof_ && len_ < buf_.size()) {
    const std::span<std::uint8_t> free(buf_.data() + len_, buf_.size() - len_);
    auto got = source_.read(free);
    if (!got) {
      if (got.error().code == EINTR) continue;
      return std::unexpected(CoreError::io(std::move(got).error()));
    }
    if (*got == 0) {
      eof_ = true;
      break;
    }
    // A source claiming more than it was given room for cannot have written it.
    len_ += std::min(*got, free.size());
  }
  return {};
}

std::expected<std::optional<Bytes>, CoreError> Chunker::next_chunk() {
  STORE_TRY_VOID(fill());
  if (len_ == 0) return std::optional<Bytes>{};
  const std::size_t cut = chunk::cut_point(ByteSpan(buf_.data(), len_), params_);
  Bytes segment(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(cut));
  std::memmove(buf_.data(), buf_.data() + cut, len_ - cut);
  len_ -= cut;
  return std::optional<Bytes>(std::move(segment));
}

}  // namespace store_core
