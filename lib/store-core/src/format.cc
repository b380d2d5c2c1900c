/*
 * Implements the compact binary format shared by the stored types. Writer appends to a buffer, and
 * Reader walks a span with one position, pos_, that moves forward as values are read. Integers are
 * varints, signed ones are zigzag-coded first, and byte strings carry a length prefix. Errors come
 * back as values, and lengths are checked against the remaining input before anything is copied. A
 * failed read may leave pos_ in the middle of a value, so decoding should not go on after an
 * error.
 */
#include "store_core/format.h"

#include <algorithm>

namespace store_core {

std::string EncodingError::display() const {
  switch (kind_) {
    case Kind::InputTooShort: return "входные данные закончились раньше значения";
    case Kind::MalformedVarint: return "неверный varint";
    case Kind::InvalidBool: return "неверное значение bool";
    case Kind::InvalidUtf8: return "текст не в UTF-8";
    case Kind::InvalidOptionTag: return "неверный тег option";
    case Kind::Rejected: return "значение отвергнуто типом поля";
  }
  return {};
}

std::string EncodingError::debug() const {
  switch (kind_) {
    case Kind::InputTooShort: return "InputTooShort";
    case Kind::MalformedVarint: return "MalformedVarint";
    case Kind::InvalidBool: return "InvalidBool";
    case Kind::InvalidUtf8: return "InvalidUtf8";
    case Kind::InvalidOptionTag: return "InvalidOptionTag";
    case Kind::Rejected: return "Rejected";
  }
  return {};
}

// ---- Writer ----

void Writer::varint(std::uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set on all but the last. 300 gives AC
  // (its low seven bits 2C plus the flag), then 02.
  while (v >= 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::varint128(uint128 v) {
  while (v >= 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::svarint(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  // Zigzag: 0, -1, 1, -2 become 0, 1, 2, 3, so small negative numbers stay short. The right shift
  // of a signed value yields all ones for a negative one; the left shift is done unsigned to avoid
  // overflow.
  varint((u << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void Writer::svarint128(int128 v) {
  auto u = static_cast<uint128>(v);
  varint128((u << 1) ^ static_cast<uint128>(v >> 127));
}

void Writer::bytes(ByteSpan v) {
  size(v.size());
  raw(v);
}

// Does not check the encoding, but Reader::text refuses anything except valid UTF-8, so the caller
// must pass valid text for it to be read back.
void Writer::text(std::string_view v) { bytes(as_bytes(v)); }

// ---- Reader ----

Decoded<uint128> Reader::varint(unsigned width_bits) {
  // Rounds up to whole 7-bit groups and works out how many bits are left for the last byte. For 64
  // bits that is 10 bytes with 1 bit in the last, so last_max is 1; for 16 bits it is 3 bytes with
  // 2 bits, so last_max is 3.
  const unsigned max_bytes = (width_bits + 6) / 7;
  const unsigned last_bits = width_bits - 7 * (max_bytes - 1);
  const unsigned last_max = (1u << last_bits) - 1;
  uint128 value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(EncodingError::Kind::InputTooShort);
    const std::uint8_t b = data_[pos_++];
    // Refuses values too wide for the type, and also a continuation flag on the last allowed byte.
    // Padding within the limit is accepted: 85 00 reads as 5.
    if (i == max_bytes - 1 && b > last_max) return std::unexpected(EncodingError::Kind::MalformedVarint);
    value |= static_cast<uint128>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(EncodingError::Kind::MalformedVarint);
}

Decoded<std::uint8_t> Reader::u8() {
  if (pos_ >= data_.size()) return std::unexpected(EncodingError::Kind::InputTooShort);
  return data_[pos_++];
}

Decoded<std::int8_t> Reader::i8() {
  STORE_TRY(auto b, u8());
  // A plain two's complement byte with no zigzag, unlike the wider signed types: FF is -1.
  return static_cast<std::int8_t>(b);
}

Decoded<bool> Reader::boolean() {
  STORE_TRY(auto b, u8());
  if (b > 1) return std::unexpected(EncodingError::Kind::InvalidBool);
  return b == 1;
}

Decoded<std::uint16_t> Reader::u16() {
  STORE_TRY(auto v, varint(16));
  // The width passed to varint has already bounded the value, so the cast loses nothing.
  return static_cast<std::uint16_t>(v);
}
Decoded<std::uint32_t> Reader::u32() {
  STORE_TRY(auto v, varint(32));
  return static_cast<std::uint32_t>(v);
}
Decoded<std::uint64_t> Reader::u64() {
  STORE_TRY(auto v, varint(64));
  return static_cast<std::uint64_t>(v);
}
Decoded<uint128> Reader::u128() { return varint(128); }

namespace {
template <class S, class U>
S unzigzag(U u) {
  // An odd u stands for a negative number: 0 - 1 makes a mask of all ones that flips the halved
  // value. 3 gives 1, flipped to -2.
  return static_cast<S>((u >> 1) ^ (U{0} - (u & 1)));
}
}  // namespace

Decoded<std::int16_t> Reader::i16() {
  STORE_TRY(auto v, varint(16));
  return unzigzag<std::int16_t>(static_cast<std::uint16_t>(v));
}
Decoded<std::int32_t> Reader::i32() {
  STORE_TRY(auto v, varint(32));
  return unzigzag<std::int32_t>(static_cast<std::uint32_t>(v));
}
Decoded<std::int64_t> Reader::i64() {
  STORE_TRY(auto v, varint(64));
  return unzigzag<std::int64_t>(static_cast<std::uint64_t>(v));
}
Decoded<int128> Reader::i128() {
  STORE_TRY(auto v, varint(128));
  return unzigzag<int128>(v);
}

Decoded<std::uint32_t> Reader::index(std::uint32_t variants) {
  STORE_TRY(auto i, u32());
  // Bounds the value before callers cast it to an enum; with two variants only 0 and 1 pass.
  if (i >= variants) return std::unexpected(EncodingError::Kind::Rejected);
  return i;
}

Decoded<ByteSpan> Reader::raw(std::size_t n) {
  // Compares with what is left instead of adding n to pos_, which could overflow.
  if (remaining() < n) return std::unexpected(EncodingError::Kind::InputTooShort);
  // A view into the input, not a copy: it is valid only as long as the underlying bytes are.
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Decoded<Bytes> Reader::bytes() {
  STORE_TRY(auto len, size());
  // Tested at full width, before the cast to size_t and before any allocation, so a huge length
  // costs nothing.
  if (len > remaining()) return std::unexpected(EncodingError::Kind::InputTooShort);
  STORE_TRY(auto s, raw(static_cast<std::size_t>(len)));
  return Bytes(s.begin(), s.end());
}

namespace {
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteSpan s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t j = 1; j < n; ++j) {
      if ((s[i + j] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (s[i + j] & 0x3f);
    }
    // Overlong forms: C0 80 decodes to 0, which fits in one byte, so the two-byte form is refused.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return false;
    // ED A0 80 gives the surrogate D800, and F4 90 80 80 gives 110000, just past the last code
    // point.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}
}  // namespace

Decoded<std::string> Reader::text() {
  STORE_TRY(auto b, bytes());
  if (!valid_utf8(b)) return std::unexpected(EncodingError::Kind::InvalidUtf8);
  return std::string(b.begin(), b.end());
}

Decoded<std::array<std::uint8_t, 32>> Reader::public_key() {
  STORE_TRY(auto len, size());
  if (len != 32) {
    // A wrong length is refused, unless the input ends first.
    if (len > remaining()) return std::unexpected(EncodingError::Kind::InputTooShort);
    return std::unexpected(EncodingError::Kind::Rejected);
  }
  STORE_TRY(auto key, fixed<32>());
  // 32 bytes alone do not make a key: they must also decompress to a curve point.
  if (!is_ed25519_point(key)) return std::unexpected(EncodingError::Kind::Rejected);
  return key;
}

// Same point check as public_key, but the 32 bytes come without a length prefix.
Decoded<std::array<std::uint8_t, 32>> Reader::peer_key() {
  STORE_TRY(auto key, fixed<32>());
  if (!is_ed25519_point(key)) return std::unexpected(EncodingError::Kind::Rejected);
  return key;
}

Decoded<bool> Reader::option_tag() {
  STORE_TRY(auto t, u8());
  if (t > 1) return std::unexpected(EncodingError::Kind::InvalidOptionTag);
  return t == 1;
}

std::size_t Reader::reserve_for(std::uint64_t count, std::size_t element_size) const {
  // When an element takes at least one byte, such a count cannot be met; reserving nothing leaves
  // the error to the element reads.
  if (count > remaining()) return 0;
  // Limits the memory reserved, not the list length: longer lists still decode and grow as they
  // go. The max avoids division by zero.
  const std::size_t cap = kMaxListReserveBytes / std::max<std::size_t>(element_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

}  // namespace store_core
