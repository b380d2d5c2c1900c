/*
 * Turns a segment into k data shards and m parity shards, and turns shards back into the checked
 * segment. Encoding derives a key from the plaintext, seals it, puts a length prefix before the
 * sealed bytes, cuts that into data shards, adds parity and records the hash of the sealed segment
 * and of each shard in a Stripe. Decoding runs the other way: collect_shards drops what does not
 * match its hash, the coder restores absent data shards, and checked_segment compares the joined
 * buffer with the stripe's hash. Reed-Solomon is done here with the rs coder, while Clay stripes
 * are handed to the clay functions and share the helpers. For partial reads, shard_ranges names
 * the shard pieces that cover a plaintext range and join_pieces puts the fetched bytes together.
 */
#include "store_core/codec.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "codec_internal.h"
#include "store_core/blake3.h"
#include "store_core/clay.h"
#include "store_core/fatal.h"
#include "store_core/memory.h"
#include "store_core/rs.h"
#include "store_core/try.h"

namespace store_core {

std::string_view stripe_code_name(StripeCode code) { return code == StripeCode::Clay ? "Clay" : "Rs"; }

// The order of the writes is the format: decode reads the fields in the same order, and stripe_key
// hashes these bytes, so moving or adding a field changes both stored stripes and their keys.
void Stripe::encode(Writer& w) const {
  w.fixed(hash);
  w.u8(k);
  w.u8(m);
  w.varint(shard_len);
  w.list(shard_hashes, [](Writer& out, const Hash& h) { out.fixed(h); });
  w.index(code == StripeCode::Clay ? 1 : 0);
}

// Stops at the first field the reader refuses. The fields are not checked against each other here:
// decode_stripe is where the geometry and the number of shard hashes are tested before use.
Decoded<Stripe> Stripe::decode(Reader& r) {
  Stripe s;
  STORE_TRY(s.hash, r.fixed_id<Hash>());
  STORE_TRY(s.k, r.u8());
  STORE_TRY(s.m, r.u8());
  STORE_TRY(s.shard_len, r.u32());
  STORE_TRY(s.shard_hashes, r.list([](Reader& in) { return in.fixed_id<Hash>(); }));
  STORE_TRY(const std::uint32_t code, r.index(2));
  s.code = code == 1 ? StripeCode::Clay : StripeCode::Rs;
  return s;
}

// Appends to out and keeps what it already holds.
void Stripe::serialize(Bytes& out) const {
  Writer w;
  encode(w);
  out.insert(out.end(), w.data().begin(), w.data().end());
}

// Hashes one prefix byte followed by the encoded fields, so the key covers the geometry, the code
// and every shard hash, and its input differs from the plain serialized form by that leading byte.
Hash Stripe::stripe_key() const {
  Writer w(40 + 32 * shard_hashes.size());
  w.u8(codec::kStripeKeyPrefix);
  encode(w);
  return blake3::hash(w.data());
}

void Stripe::debug(DebugOut& out) const {
  struct Code {
    StripeCode c;
    std::string debug() const { return std::string(stripe_code_name(c)); }
  };
  out.record("Stripe")
      .field("hash", hash)
      .field("k", k)
      .field("m", m)
      .field("shard_len", shard_len)
      .field("shard_hashes", shard_hashes)
      .field("code", Code{code});
}

namespace codec {

namespace detail {

CoreError coder_error(const rs::Error& e) { return CoreError::reed_solomon(e.display(), e.debug()); }

namespace {

// The k data shards of [length prefix ‖ sealed segment ‖ zero fill], written in order as the
// bytes come: no k × shard_len copy is made, and only the fill is zeroed.
class ShardWriter {
 public:
  // Reserving all shards up front lets append fill them without reallocating, and the growth
  // advice is given before the first byte is written. The prefix is little-endian, as
  // checked_segment reads it: a length of 300 is stored as 44, 1 and then zeros.
  ShardWriter(std::size_t k, std::size_t shard_len, std::uint64_t segment_len) : shard_len_(shard_len), shards_(k) {
    for (Bytes& s : shards_) s.reserve(shard_len);
    memory::advise_heap_growth(k * shard_len);
    std::array<std::uint8_t, kLengthPrefix> prefix;
    for (std::size_t i = 0; i < kLengthPrefix; ++i) prefix[i] = static_cast<std::uint8_t>(segment_len >> (8 * i));
    append(prefix);
  }

  // Spreads the bytes over the shards in index order, splitting at shard borders. With 10 bytes of
  // room left and 25 coming in, 10 finish the current shard and 15 open the next. The prefix and
  // all appended bytes together must fit in k × shard_len, since at_ is not compared with the
  // number of shards.
  void append(ByteSpan bytes) {
    while (!bytes.empty()) {
      Bytes& shard = shards_[at_];
      const std::size_t n = std::min(bytes.size(), shard_len_ - shard.size());
      shard.insert(shard.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      // Moving on as soon as a shard is full keeps n above zero on the next turn, which the loop
      // needs in order to end.
      if (shard.size() == shard_len_) ++at_;
    }
  }

  // Brings each shard to full length with zeros, including shards no byte ever reached. It
  // consumes the writer, hence the rvalue qualifier.
  std::vector<Bytes> finish() && {
    for (Bytes& s : shards_) s.resize(shard_len_);
    return std::move(shards_);
  }

 private:
  std::size_t shard_len_;
  std::vector<Bytes> shards_;
  // Index of the shard being filled; it equals k once all of them are full.
  std::size_t at_ = 0;
};

// Parity straight into the shards the stripe keeps (no second copy of it), then the stripe.
std::expected<EncodedStripe, CoreError> finish_rs(const Hash& hash, std::vector<Bytes> shards, std::uint8_t k,
                                                  std::uint8_t m, std::uint64_t shard_len, const ShardHasher& hasher) {
  // These spans point at the shards' heap buffers, not at the Bytes objects, so they stay valid
  // when the reserve below moves those objects to a larger array.
  const std::vector<std::span<const std::uint8_t>> originals(shards.begin(), shards.end());
  shards.reserve(std::size_t{k} + m);
  // Reserve, advise, then resize: the zero fill in the last step is the first write to the parity
  // buffers, so the advice has to come before it.
  for (std::size_t j = 0; j < m; ++j) shards.emplace_back().reserve(shard_len);
  memory::advise_heap_growth(std::size_t{m} * shard_len);
  for (std::size_t j = 0; j < m; ++j) shards[k + j].resize(shard_len);
  const std::vector<std::span<std::uint8_t>> parity(shards.begin() + k, shards.end());
  rs::Encoder encoder;
  if (auto e = encoder.encode(k, m, originals, parity); !e) return std::unexpected(coder_error(e.error()));

  EncodedStripe out;
  // The hashes must be taken before shards is moved out below. Both lists are in the same order,
  // data shards 0 to k-1 and then parity, and collect_shards relies on that when it pairs slot i
  // with hash i.
  out.stripe = Stripe{hash, k, m, static_cast<std::uint32_t>(shard_len), hash_shards(shards, hasher), StripeCode::Rs};
  out.shards = std::move(shards);
  return out;
}

// The segment limit is tested first so that the rounding in rs_shard_len works on a bounded
// number. Callers have already refused k == 0, which would divide by zero there.
std::expected<std::uint64_t, CoreError> checked_rs_shard_len(std::uint64_t segment_len, std::uint8_t k) {
  if (segment_len > kMaxSegmentLen) return std::unexpected(CoreError::corrupt_stripe("сегмент больше 4 ГиБ"));
  const std::uint64_t shard_len = rs_shard_len(segment_len, k);
  STORE_TRY_VOID(check_shard_len(k, shard_len));
  return shard_len;
}

}  // namespace

std::vector<Bytes> cut_data_shards(SegmentInput in, std::size_t k, std::size_t shard_len) {
  ShardWriter writer(k, shard_len, in.bytes.size());
  writer.append(in.bytes);
  // in.bytes may view the owner's memory, so it must not be read after this. Swapping with an
  // empty Bytes gives the memory back, whereas clear() would keep the capacity.
  if (in.owner != nullptr) Bytes().swap(*in.owner);
  return std::move(writer).finish();
}

// The hasher receives the shard's index as well as its bytes; result i belongs to shard i.
std::vector<Hash> hash_shards(const std::vector<Bytes>& shards, const ShardHasher& hasher) {
  std::vector<Hash> out;
  out.reserve(shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) out.push_back(hasher ? hasher(i, shards[i]) : blake3::hash(shards[i]));
  return out;
}

std::expected<EncodedStripe, CoreError> encode_rs(SegmentInput in, std::uint8_t k, std::uint8_t m,
                                                  const ShardHasher& hasher) {
  if (k == 0 || m == 0) return std::unexpected(CoreError::invalid_params(k, m));
  STORE_TRY(const std::uint64_t shard_len, checked_rs_shard_len(in.bytes.size(), k));
  // The hash has to come before the cut, because cut_data_shards may free the memory behind
  // in.bytes.
  const Hash hash = blake3::hash(in.bytes);
  return finish_rs(hash, cut_data_shards(in, k, shard_len), k, m, shard_len, hasher);
}

std::expected<EncodedStripe, CoreError> seal_rs(const crypto::Key& segment_key, ByteSpan plaintext, std::uint8_t k,
                                                std::uint8_t m, const ShardHasher& hasher) {
  if (k == 0 || m == 0) return std::unexpected(CoreError::invalid_params(k, m));
  // The sealed length follows from the plaintext length alone, so the shard length and the prefix
  // are settled before any byte is sealed.
  const std::uint64_t len = crypto::sealed_segment_len(plaintext.size());
  STORE_TRY(const std::uint64_t shard_len, checked_rs_shard_len(len, k));
  ShardWriter writer(k, shard_len, len);
  blake3::Hasher hasher_of_stripe;
  // The piece is only lent for the duration of the call, so it is both hashed and copied here.
  // Hashing in sealing order gives the same stripe hash as hashing the whole sealed segment at
  // once.
  crypto::seal_segment(segment_key, plaintext, [&](ByteSpan piece) {
    hasher_of_stripe.update(piece);
    writer.append(piece);
  });
  return finish_rs(hasher_of_stripe.finalize(), std::move(writer).finish(), k, m, shard_len, hasher);
}

}  // namespace detail

// Accepts an even, nonzero shard_len up to kMaxShardLen whose k shards can hold at least the
// length prefix. Encoding and decoding of Rs stripes both pass through it.
std::expected<void, CoreError> check_shard_len(std::uint64_t k, std::uint64_t shard_len) {
  if (shard_len < 2 || shard_len % 2 != 0) return std::unexpected(CoreError::corrupt_stripe("shard_len нулевой или нечётный"));
  if (shard_len > kMaxShardLen) return std::unexpected(CoreError::corrupt_stripe("shard_len больше предела"));
  if (k * shard_len < kLengthPrefix) {
    return std::unexpected(CoreError::corrupt_stripe("k·shard_len меньше префикса длины"));
  }
  return {};
}

// Divides prefix plus segment among k shards rounding up, then rounds up to a multiple of 64. If
// the two add up to 1000 bytes and k is 4, each shard needs 250 bytes and gets 256. k must not be
// zero.
std::uint64_t rs_shard_len(std::uint64_t segment_len, std::uint64_t k) {
  const std::uint64_t per_shard = (segment_len + kLengthPrefix + k - 1) / k;
  return (per_shard + 63) / 64 * 64;
}

std::expected<EncodedStripe, CoreError> encode_rs(ByteSpan segment, std::uint8_t k, std::uint8_t m) {
  // No owner is passed, so the caller's segment is left as it is.
  return detail::encode_rs({segment, nullptr}, k, m);
}

namespace {

struct CoderInputs {
  std::vector<rs::ShardRef> originals;
  std::vector<rs::ShardRef> recovery;
};

// Every shard goes to the coder, not only k of them.
CoderInputs coder_inputs(std::span<const ShardView> shards, std::size_t k) {
  CoderInputs in;
  for (const ShardView& s : shards) {
    if (s.index < k) {
      in.originals.push_back({s.index, s.bytes});
    } else {
      // The coder counts recovery shards from zero: with k = 4, stripe shard 5 is recovery shard
      // 1.
      in.recovery.push_back({s.index - k, s.bytes});
    }
  }
  return in;
}

}  // namespace

// Returns the k data shards in index order. The shards are taken as given, with no hash check, and
// the length for restored ones is read from the first shard passed to the coder, so they should
// come from collect_shards or be checked likewise.
std::expected<std::vector<Bytes>, CoreError> decode_rs(const Stripe& stripe, std::span<const ShardView> shards) {
  const std::size_t k = stripe.k;
  if (shards.size() < k) return std::unexpected(CoreError::not_enough_shards(shards.size(), k));

  std::vector<Bytes> slots(k);
  std::vector<bool> filled(k, false);
  std::size_t have = 0;
  for (const ShardView& s : shards) {
    if (s.index >= k) continue;
    slots[s.index].assign(s.bytes.begin(), s.bytes.end());
    // A data shard given twice counts once. Otherwise have could reach k while a slot was still
    // empty.
    if (!filled[s.index]) ++have;
    filled[s.index] = true;
  }
  // With every data shard present there is nothing to restore, and the coder is not run.
  if (have == k) return slots;

  auto [originals, recovery] = coder_inputs(shards, k);
  // The missing shards are restored straight into their slots.
  const std::size_t shard_len = originals.empty() ? recovery.front().bytes.size() : originals.front().bytes.size();
  std::vector<std::span<std::uint8_t>> places(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (!filled[i]) {
      // The slot is resized before its span is taken, as resizing can move the buffer. Slots
      // already filled keep an empty span in places.
      slots[i].resize(shard_len);
      places[i] = slots[i];
    }
  }
  rs::Decoder decoder;
  if (auto d = decoder.decode_into(k, stripe.m, originals, recovery, places); !d) {
    return std::unexpected(detail::coder_error(d.error()));
  }
  return slots;
}

// The key is a keyed hash of the plaintext, so the same subkey and plaintext give the same segment
// key. The piece nonces derive from that key too, so the sealed bytes and the stripe hash repeat
// as well.
crypto::Key segment_key(const crypto::Key& subkey, ByteSpan plaintext) {
  Hash keyed = blake3::keyed_hash(subkey, plaintext);
  crypto::Key out = keyed.bytes;
  secure_zero(keyed.bytes);
  return out;
}

std::expected<EncodedSegment, CoreError> encode_segment(ByteSpan plaintext, std::uint8_t k, std::uint8_t m,
                                                        bool clay, const crypto::Key& key,
                                                        const ShardHasher& hasher) {
  // The sum is formed in unsigned, wider than the 8-bit arguments: 200 + 55 passes as 255, while
  // 200 + 56 is refused. The limit also makes k + m - 1 fit the 8-bit argument of the Clay encoder
  // below.
  if (k == 0 || m == 0 || unsigned{k} + m >= 256) return std::unexpected(CoreError::invalid_params(k, m));

  EncodedSegment out;
  out.segment_key = segment_key(key, plaintext);
  out.plain_len = plaintext.size();

  std::expected<EncodedStripe, CoreError> coded;
  if (clay) {
    // The sealed segment is passed as its own owner, so its memory can be released once the data
    // shards are cut.
    Bytes sealed = crypto::encrypt_segment(out.segment_key, plaintext);
    coded = clay::detail::encode({sealed, &sealed}, k, m, static_cast<std::uint8_t>(k + m - 1), hasher);
  } else {
    // Sealed a piece at a time straight into the data shards: no sealed copy of the segment.
    coded = detail::seal_rs(out.segment_key, plaintext, k, m, hasher);
  }
  if (!coded) {
    // out is dropped on this path, so its key is wiped first.
    secure_zero(out.segment_key);
    return std::unexpected(std::move(coded).error());
  }
  out.stripe = std::move(coded->stripe);
  out.shards = std::move(coded->shards);
  return out;
}

namespace {

// Takes the first k entries and ignores the rest; the caller must pass at least k.
Bytes join_data_shards(std::span<const Bytes> shards, std::size_t k, std::size_t shard_len) {
  Bytes joined;
  joined.reserve(k * shard_len);
  for (std::size_t i = 0; i < k; ++i) joined.insert(joined.end(), shards[i].begin(), shards[i].end());
  return joined;
}

// The k data shards of an Rs stripe in one k × shard_len buffer: each given data shard copied
// in once, the missing ones restored by the coder straight into their places. One block, and no
// buffer per shard, so that a read faults in no more fresh pages than its result needs.
std::expected<Bytes, CoreError> join_rs(const Stripe& stripe, std::span<const ShardView> shards) {
  const std::size_t k = stripe.k;
  const std::size_t len = stripe.shard_len;
  if (shards.size() < k) return std::unexpected(CoreError::not_enough_shards(shards.size(), k));
  std::vector<const std::uint8_t*> given(k, nullptr);
  std::size_t have = 0;
  for (const ShardView& s : shards) {
    if (s.index >= k) continue;
    // A repeated index replaces the pointer but is not counted again, so have is the number of
    // different data shards.
    if (given[s.index] == nullptr) ++have;
    given[s.index] = s.bytes.data();
  }
  // Appended in index order: only the places the coder fills are zeroed first.
  Bytes joined;
  joined.reserve(k * len);
  std::vector<bool> filled(k, false);
  for (std::size_t i = 0; i < k; ++i) {
    if (given[i] != nullptr) {
      // Reads exactly len bytes from a bare pointer, so each shard must be that long.
      // collect_shards ensures it by dropping slots of another size.
      joined.insert(joined.end(), given[i], given[i] + len);
      filled[i] = true;
    } else {
      joined.resize(joined.size() + len);
    }
  }
  if (have == k) return joined;

  auto [originals, recovery] = coder_inputs(shards, k);
  std::vector<std::span<std::uint8_t>> places(k);
  for (std::size_t i = 0; i < k; ++i) {
    // The spans point into joined, so they are made after its last growth. With k = 3, len = 64
    // and shard 1 absent, the coder writes bytes 64 to 127.
    if (!filled[i]) places[i] = std::span<std::uint8_t>(joined.data() + i * len, len);
  }
  rs::Decoder decoder;
  if (auto d = decoder.decode_into(k, stripe.m, originals, recovery, places); !d) {
    return std::unexpected(detail::coder_error(d.error()));
  }
  return joined;
}

// The segment inside a stripe buffer, checked against the stripe's length prefix and hash.
std::expected<ByteSpan, CoreError> checked_segment(const Stripe& stripe, ByteSpan buffer) {
  if (buffer.size() < kLengthPrefix) return std::unexpected(CoreError::corrupt_stripe("страйп короче префикса длины"));
  std::uint64_t len = 0;
  for (std::size_t i = 0; i < kLengthPrefix; ++i) len |= std::uint64_t{buffer[i]} << (8 * i);
  if (kLengthPrefix + len > buffer.size()) {
    return std::unexpected(CoreError::corrupt_stripe("длина сегмента больше страйпа"));
  }
  const ByteSpan segment = buffer.subspan(kLengthPrefix, len);
  const Hash actual = blake3::hash(segment);
  // The hash covers the segment alone, not the prefix or the zero fill after it.
  if (actual != stripe.hash) return std::unexpected(CoreError::hash_mismatch(stripe.hash, actual));
  return segment;
}

// unwrap_segment on a buffer that is ours to reuse: the segment moves to its front instead of
// into a new buffer.
std::expected<Bytes, CoreError> unwrap_joined(const Stripe& stripe, Bytes joined) {
  STORE_TRY(const ByteSpan segment, checked_segment(stripe, joined));
  const std::size_t len = segment.size();
  // The segment starts kLengthPrefix bytes into the same buffer, so source and destination can
  // overlap and memcpy would not do.
  std::memmove(joined.data(), segment.data(), len);
  joined.resize(len);
  return joined;
}

}  // namespace

// Expects one slot per shard in index order, with an empty slot for an absent shard. The geometry
// is checked before collect_shards and the coder use it.
std::expected<Bytes, CoreError> decode_stripe(const Stripe& stripe, std::span<const ShardSlot> slots) {
  const std::size_t k = stripe.k;
  const std::size_t total = k + stripe.m;
  constexpr std::string_view kSlotCount = "ожидался слот на каждый из k+m шардов";

  if (stripe.code == StripeCode::Clay) {
    STORE_TRY(const ClayGeometry g, clay::geometry(stripe));
    if (slots.size() != total) return std::unexpected(CoreError::corrupt_stripe(kSlotCount));
    const std::vector<ShardView> shards = collect_shards(stripe, slots);
    Bytes joined;
    {
      // The inner block frees the nodes once they are copied into joined, before the segment is
      // checked and moved.
      STORE_TRY(const std::vector<Bytes> nodes, clay::decode(g, shards));
      joined = join_data_shards(nodes, k, stripe.shard_len);
    }
    return unwrap_joined(stripe, std::move(joined));
  }

  if (stripe.k == 0 || stripe.m == 0) return std::unexpected(CoreError::invalid_params(stripe.k, stripe.m));
  // collect_shards stops at the shortest of its lists, so a wrong number of hashes would otherwise
  // pass as absent shards.
  if (stripe.shard_hashes.size() != total) {
    return std::unexpected(CoreError::corrupt_stripe("число хэшей шардов не равно k+m"));
  }
  if (slots.size() != total) return std::unexpected(CoreError::corrupt_stripe(kSlotCount));
  STORE_TRY_VOID(check_shard_len(k, stripe.shard_len));
  const std::vector<ShardView> shards = collect_shards(stripe, slots);
  STORE_TRY(Bytes joined, join_rs(stripe, shards));
  return unwrap_joined(stripe, std::move(joined));
}

// A slot that is empty, has the wrong size or fails its hash is left out, which turns a damaged
// shard into a missing one that the coder can restore. The size is compared first because it costs
// far less than the hash. Results come in rising index order without duplicates.
std::vector<ShardView> collect_shards(const Stripe& stripe, std::span<const ShardSlot> slots) {
  const std::size_t count =
      std::min({slots.size(), stripe.shard_hashes.size(), std::size_t{stripe.k} + stripe.m});
  std::vector<ShardView> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ShardSlot& slot = slots[i];
    if (!slot || slot->size() != stripe.shard_len) continue;
    if (blake3::hash(*slot) != stripe.shard_hashes[i]) continue;
    out.push_back({i, *slot});
  }
  return out;
}

// Copies the segment out, for a buffer that is to stay unchanged; unwrap_joined is the variant
// that reuses it.
std::expected<Bytes, CoreError> unwrap_segment(const Stripe& stripe, ByteSpan buffer) {
  STORE_TRY(const ByteSpan segment, checked_segment(stripe, buffer));
  return Bytes(segment.begin(), segment.end());
}

// Maps the plaintext range [start, end) to places in the shards. The range is widened to whole
// sealed chunks, since a chunk's tag can be checked only over the entire chunk.
std::expected<std::vector<ShardPiece>, CoreError> shard_ranges(const Stripe& stripe, std::uint64_t plain_len,
                                                               std::uint64_t start, std::uint64_t end) {
  if (stripe.shard_len == 0 || stripe.k == 0) return std::unexpected(CoreError::corrupt_stripe("пустая геометрия страйпа"));
  const auto outside = [] { return std::unexpected(CoreError::corrupt_stripe("диапазон вне страйпа")); };
  // A range that is empty or reaches past the segment has no sealed chunks to name.
  if (start >= end || end > plain_len) return outside();
  const std::uint64_t padded = crypto::padded_len(plain_len);
  // Rounding up a length near the 64-bit limit wraps to a smaller number, which is caught here.
  if (padded < plain_len) return outside();

  constexpr uint128 kPiece = crypto::kPieceLen;
  constexpr uint128 kSealedPiece = crypto::kSealedPieceLen;
  // The padded length plus one tag per chunk, in 128 bits so that the sum cannot wrap.
  const uint128 sealed = uint128{padded} + crypto::kTagLen * ((uint128{padded} + kPiece - 1) / kPiece);
  const uint128 first_chunk = start / kPiece;
  const uint128 from = first_chunk * kSealedPiece + kLengthPrefix;
  // The last chunk may be shorter than kSealedPiece, so the rounded-up end is capped at the sealed
  // length.
  const uint128 to = std::min(sealed, (uint128{end} + kPiece - 1) / kPiece * kSealedPiece) + kLengthPrefix;
  const uint128 shard_len = stripe.shard_len;
  // Keeps every shard index computed below under k, so only data shards are named.
  if (to > uint128{stripe.k} * shard_len) return outside();

  std::vector<ShardPiece> pieces;
  // Cuts [from, to) at shard borders. With shard_len 100, from 250 and to 420 it yields shard 2 at
  // offset 50 for 50 bytes, shard 3 at 0 for 100 and shard 4 at 0 for 20.
  for (uint128 pos = from; pos < to;) {
    const uint128 offset = pos % shard_len;
    const uint128 length = std::min(to - pos, shard_len - offset);
    pieces.push_back({static_cast<std::size_t>(pos / shard_len), static_cast<std::uint64_t>(offset),
                      static_cast<std::uint64_t>(length)});
    pos += length;
  }
  return pieces;
}

// Given the pieces from shard_ranges, in the same order, the result is a run of whole sealed
// chunks. crypto::decrypt_segment can open it with start / kPieceLen as the first index. Every
// length is compared before anything is copied.
std::expected<Bytes, CoreError> join_pieces(std::span<const ShardPiece> pieces, std::span<const Bytes> fetched) {
  if (fetched.size() != pieces.size()) {
    return std::unexpected(CoreError::corrupt_stripe("число кусков не равно числу отрезков"));
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (fetched[i].size() != pieces[i].length) {
      return std::unexpected(CoreError::corrupt_stripe("длина куска не равна длине отрезка"));
    }
    total += fetched[i].size();
  }
  Bytes out;
  out.reserve(total);
  for (const Bytes& f : fetched) out.insert(out.end(), f.begin(), f.end());
  return out;
}

}  // namespace codec

}  // namespace store_core
