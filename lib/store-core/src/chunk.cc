#include "store_core/chunk.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/fatal.h"
#include "store_core/memory.h"
#include "store_core/try.h"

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

namespace {

inline constexpr std::size_t kNoCut = static_cast<std::size_t>(-1);

// Scans the byte pairs [*pair, pairs) of b, carrying the rolling hash in *h; the first cut, or
// kNoCut with *pair and *h left where the scan stopped. Pairs before avg / 2 take the harder
// mask (normalised chunking), the rest the easier one.
std::size_t scan(const std::uint8_t* b, std::size_t* pair, std::size_t pairs, std::uint64_t* h,
                 const CutParams& p) {
  const std::uint64_t* gear = p.gear->gear.data();
  const std::uint64_t* gear_ls = p.gear->gear_ls.data();
  std::uint64_t hh = *h;
  std::size_t i = *pair;
  const std::size_t split = std::min(pairs, p.sizes.avg / 2);
  {
    const std::uint64_t mask = p.mask_s, mask_ls = p.mask_s << 1;
    for (; i < split; ++i) {
      const std::size_t a = 2 * i;
      hh = (hh << 2) + gear_ls[b[a]];
      // A cut at 0 (only possible with min < 2) would yield an empty segment forever.
      if ((hh & mask_ls) == 0 && a != 0) return a;
      hh += gear[b[a + 1]];
      if ((hh & mask) == 0) return a + 1;
    }
  }
  {
    const std::uint64_t mask = p.mask_l, mask_ls = p.mask_l << 1;
    for (; i < pairs; ++i) {
      const std::size_t a = 2 * i;
      hh = (hh << 2) + gear_ls[b[a]];
      if ((hh & mask_ls) == 0 && a != 0) return a;
      hh += gear[b[a + 1]];
      if ((hh & mask) == 0) return a + 1;
    }
  }
  *pair = i;
  *h = hh;
  return kNoCut;
}

}  // namespace

std::size_t cut_point(ByteSpan data, const CutParams& p) {
  const std::size_t n = data.size();
  if (n <= p.sizes.min) return n;
  const std::size_t end = std::min(n, p.sizes.max);
  std::size_t pair = p.sizes.min / 2;
  std::uint64_t h = 0;
  const std::size_t cut = scan(data.data(), &pair, end / 2, &h, p);
  return cut == kNoCut ? end : cut;
}

namespace {

// The scan carried on over a segment being read: every pair wholly within `data` (and within the
// maximum) is looked at once.
std::size_t scan_more(ByteSpan data, std::size_t* pair, std::uint64_t* h, const CutParams& p) {
  return scan(data.data(), pair, std::min(data.size(), p.sizes.max) / 2, h, p);
}

}  // namespace

}  // namespace chunk

std::expected<std::size_t, IoError> SpanSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), data_.size() - pos_);
  if (n != 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace {
// Segments and sealed runs are MiBs: the heap may have grown for them.
constexpr std::size_t kAdviseFrom = std::size_t{1} << 20;
}  // namespace

ChunkBytes::ChunkBytes(std::size_t capacity) : capacity_(capacity) {
  if (capacity == 0) return;
  data_ = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (data_ == nullptr) throw std::bad_alloc();
  // Not counted as a transfer at work: a small file's buffer is sized for a whole segment. The
  // segment's coding counts what it really holds.
  if (capacity >= kAdviseFrom) memory::advise_heap_growth(0);
}

ChunkBytes ChunkBytes::for_overwrite(std::size_t n) {
  ChunkBytes out(n);
  out.size_ = n;
  return out;
}

ChunkBytes ChunkBytes::copy_of(ByteSpan bytes) {
  ChunkBytes out = for_overwrite(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data_, bytes.data(), bytes.size());
  return out;
}

ChunkBytes::ChunkBytes(ChunkBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ChunkBytes& ChunkBytes::operator=(ChunkBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ChunkBytes::~ChunkBytes() { std::free(data_); }

void ChunkBytes::clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void ChunkBytes::shrink_to(std::size_t n) {
  size_ = std::min(size_, n);
  if (size_ == capacity_) return;
  if (size_ == 0) {
    clear();
    return;
  }
  // Shrinking gives the tail back where the block lies; glibc never moves it for that.
  if (auto* p = static_cast<std::uint8_t*>(std::realloc(data_, size_)); p != nullptr) data_ = p;
  capacity_ = size_;
}

namespace {

// Bytes read at a time once a segment holds its minimum: what is read past a cut is copied into
// the next segment, so the step bounds that copy.
std::size_t read_step(const chunk::Sizes& sizes) { return std::max<std::size_t>(sizes.avg / 8, 4096); }

}  // namespace

Chunker::Chunker(ByteSource& source, const chunk::Sizes& sizes, const chunk::Key& key)
    : Chunker(source, sizes, chunk::gear_table(key)) {}

Chunker::Chunker(ByteSource& source, const chunk::Sizes& sizes, const chunk::GearTable& gear)
    : source_(source),
      gear_(gear),
      params_(chunk::cut_params(sizes, gear_)),
      step_(read_step(sizes)),
      pair_(sizes.min / 2) {}

std::expected<bool, CoreError> Chunker::read_more() {
  const std::size_t have = cur_.size();
  const std::size_t want = have < params_.sizes.min ? params_.sizes.min - have + step_ : step_;
  const std::span<std::uint8_t> room = cur_.room().first(std::min(want, cur_.room().size()));
  for (;;) {
    auto got = source_.read(room);
    if (!got) {
      if (got.error().code == EINTR) continue;
      return std::unexpected(CoreError::io(std::move(got).error()));
    }
    if (*got == 0) return false;
    // A source claiming more than it was given room for cannot have written it.
    cur_.size_ += std::min(*got, room.size());
    return true;
  }
}

ChunkBytes Chunker::take(std::size_t cut) {
  ChunkBytes out = std::move(cur_);
  const std::size_t over = out.size() - cut;
  if (over > 0 || !eof_) {
    cur_ = ChunkBytes(params_.sizes.max);
    std::memcpy(cur_.data_, out.data() + cut, over);
    cur_.size_ = over;
  }
  out.shrink_to(cut);
  pair_ = params_.sizes.min / 2;
  hash_ = 0;
  return out;
}

std::expected<std::optional<ChunkBytes>, CoreError> Chunker::next_chunk() {
  if (cur_.data() == nullptr) {
    if (eof_) return std::optional<ChunkBytes>{};
    cur_ = ChunkBytes(params_.sizes.max);
  }
  const std::size_t max = params_.sizes.max;
  for (;;) {
    const std::size_t n = cur_.size();
    if (eof_ || n == max) {
      // The whole segment is here: the rule's own ending (a short last segment stays whole).
      if (n == 0) {
        cur_.clear();
        return std::optional<ChunkBytes>{};
      }
      std::size_t cut = n;
      if (n > params_.sizes.min) {
        cut = chunk::scan_more(cur_.span(), &pair_, &hash_, params_);
        if (cut == chunk::kNoCut) cut = std::min(n, max);
      }
      return std::optional<ChunkBytes>(take(cut));
    }
    // Only pairs wholly read are scanned, so a cut found now is the one the whole input gives.
    if (n > params_.sizes.min) {
      const std::size_t cut = chunk::scan_more(cur_.span(), &pair_, &hash_, params_);
      if (cut != chunk::kNoCut) return std::optional<ChunkBytes>(take(cut));
    }
    STORE_TRY(const bool more, read_more());
    if (!more) eof_ = true;
  }
}

}  // namespace store_core
