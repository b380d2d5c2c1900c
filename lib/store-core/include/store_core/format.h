#pragma once

// The compact record encoding shared by every stored and transmitted record: LEB128 varints,
// zigzag for signed values, length-prefixed bytes and text, option tags, counted lists,
// variant indices and raw fixed arrays. Each record type has `void encode(Writer&) const` and
// `static std::expected<T, EncodingError> decode(Reader&)`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/try.h"

namespace store_core {

class EncodingError {
 public:
  enum class Kind : std::uint8_t {
    InputTooShort,
    MalformedVarint,
    InvalidBool,
    InvalidUtf8,
    InvalidOptionTag,
    Rejected,
  };

  constexpr EncodingError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design
  constexpr Kind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;
  friend constexpr bool operator==(const EncodingError&, const EncodingError&) = default;

 private:
  Kind kind_;
};

template <class T>
using Decoded = std::expected<T, EncodingError>;

// Decoding never reserves more than this ahead of the input actually present.
inline constexpr std::size_t kMaxListReserveBytes = 1 << 20;

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buf_.reserve(reserve); }

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void i8(std::int8_t v) { buf_.push_back(static_cast<std::uint8_t>(v)); }
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  void varint(std::uint64_t v);
  void varint128(uint128 v);
  void svarint(std::int64_t v);
  void svarint128(int128 v);
  void size(std::size_t v) { varint(v); }
  // Variant index of an enum.
  void index(std::uint32_t v) { varint(v); }
  void bytes(ByteSpan v);
  void text(std::string_view v);
  // Fixed arrays are written raw, with no length.
  void raw(ByteSpan v) { buf_.insert(buf_.end(), v.begin(), v.end()); }
  template <std::size_t N>
  void fixed(const std::array<std::uint8_t, N>& v) { raw(v); }
  template <std::size_t N>
  void fixed(const FixedBytes<N>& v) { raw(v.bytes); }
  // A public key of the protocol records: a length-prefixed byte string of exactly 32 bytes.
  void public_key(const std::array<std::uint8_t, 32>& v) { bytes(v); }

  template <class T, class F>
  void option(const std::optional<T>& v, F&& write) {
    if (!v) {
      u8(0);
    } else {
      u8(1);
      write(*this, *v);
    }
  }
  template <class T>
  void option(const std::optional<T>& v) {
    option(v, [](Writer& w, const T& x) { x.encode(w); });
  }
  template <class T, class F>
  void list(const std::vector<T>& v, F&& write) {
    size(v.size());
    for (const auto& x : v) write(*this, x);
  }
  template <class T>
  void list(const std::vector<T>& v) {
    list(v, [](Writer& w, const T& x) { x.encode(w); });
  }

  const Bytes& data() const { return buf_; }
  Bytes take() && { return std::move(buf_); }
  std::size_t length() const { return buf_.size(); }

 private:
  Bytes buf_;
};

class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteSpan rest() const { return data_.subspan(pos_); }

  Decoded<std::uint8_t> u8();
  Decoded<std::int8_t> i8();
  Decoded<bool> boolean();
  Decoded<std::uint16_t> u16();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<uint128> u128();
  Decoded<std::int16_t> i16();
  Decoded<std::int32_t> i32();
  Decoded<std::int64_t> i64();
  Decoded<int128> i128();
  // Sizes, counts and lengths are u64 on the wire.
  Decoded<std::uint64_t> size() { return u64(); }
  // A variant index, refused with Rejected unless below `variants`.
  Decoded<std::uint32_t> index(std::uint32_t variants);
  Decoded<Bytes> bytes();
  Decoded<std::string> text();
  Decoded<ByteSpan> raw(std::size_t n);
  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> fixed() {
    STORE_TRY(auto s, raw(N));
    std::array<std::uint8_t, N> out;
    std::copy(s.begin(), s.end(), out.begin());
    return out;
  }
  template <class T>
  Decoded<T> fixed_id() {
    STORE_TRY(auto a, fixed<T::size>());
    T out;
    out.bytes = a;
    return out;
  }
  // Length-prefixed 32 bytes that must decompress to an Ed25519 point.
  Decoded<std::array<std::uint8_t, 32>> public_key();
  // A raw 32-byte PeerId that must decompress to an Ed25519 point.
  Decoded<std::array<std::uint8_t, 32>> peer_key();
  // Option tag: false for absent, true for present.
  Decoded<bool> option_tag();

  template <class F>
  auto option(F&& read) -> Decoded<std::optional<typename std::invoke_result_t<F, Reader&>::value_type>> {
    using T = typename std::invoke_result_t<F, Reader&>::value_type;
    STORE_TRY(bool present, option_tag());
    if (!present) return std::optional<T>{};
    STORE_TRY(T v, read(*this));
    return std::optional<T>(std::move(v));
  }
  template <class T>
  Decoded<std::optional<T>> option() {
    return option([](Reader& r) { return T::decode(r); });
  }

  template <class F>
  auto list(F&& read) -> Decoded<std::vector<typename std::invoke_result_t<F, Reader&>::value_type>> {
    using T = typename std::invoke_result_t<F, Reader&>::value_type;
    STORE_TRY(std::uint64_t count, size());
    std::vector<T> out;
    out.reserve(reserve_for(count, sizeof(T)));
    for (std::uint64_t i = 0; i < count; ++i) {
      STORE_TRY(T v, read(*this));
      out.push_back(std::move(v));
    }
    return out;
  }
  template <class T>
  Decoded<std::vector<T>> list() {
    return list([](Reader& r) { return T::decode(r); });
  }

  // How many elements a list of `count` may reserve ahead: none when the count exceeds the input
  // left, never more than fits in 1 MiB.
  std::size_t reserve_for(std::uint64_t count, std::size_t element_size) const;

 private:
  Decoded<uint128> varint(unsigned width_bits);

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// True when 32 bytes decompress to a point of the Ed25519 curve. Small-order and non-canonical
// encodings are accepted here; refusing them is a separate, stricter check.
bool is_ed25519_point(const std::array<std::uint8_t, 32>& key);

// Encodes one value into a fresh buffer.
template <class T>
Bytes encode_to_vec(const T& value) {
  Writer w;
  value.encode(w);
  return std::move(w).take();
}

}  // namespace store_core
