#pragma once

// The versioned protocol form (the byte 1, then the compact serialisation) shared by every
// control-plane and node-control message, the frame limits, and FrameError, the error of the
// protocol layer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "store_core/format.h"

namespace store_proto {

// The only protocol version written and accepted.
inline constexpr std::uint8_t kProtocolVersion = 1;

// Largest message on "/store/ctl/1" and "/store/ctl-api/1", both directions; a message of
// exactly the limit is allowed.
inline constexpr std::size_t kCtlFrameLimit = 1048576;
inline constexpr std::size_t kApiFrameLimit = 4194304;

class FrameError {
 public:
  // The order is the variant index.
  enum class Kind : std::uint8_t { Version, TooLarge, Empty, Encoding, BadSignature, NotMember, Stale, Stream };

  FrameError(store_core::EncodingError e)  // NOLINT: implicit so decoders can STORE_TRY
      : kind_(Kind::Encoding), encoding_(e) {}

  static FrameError version(std::uint8_t found);
  static FrameError too_large(std::size_t len, std::size_t max);
  static FrameError empty();
  static FrameError encoding(store_core::EncodingError e) { return FrameError(e); }
  static FrameError bad_signature();
  static FrameError not_member();
  static FrameError stale();
  static FrameError stream(std::string text);

  Kind kind() const { return kind_; }
  // The version byte found (Version).
  std::uint8_t found_version() const { return version_; }
  std::size_t len() const { return len_; }
  std::size_t max() const { return max_; }
  store_core::EncodingError encoding_error() const { return encoding_; }
  // The text of Stream.
  const std::string& text() const { return text_; }

  std::string display() const;
  std::string debug() const;
  // Only Encoding has a cause: its EncodingError.
  void causes(std::vector<std::string>& out) const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  explicit FrameError(Kind k) : kind_(k) {}

  Kind kind_;
  std::uint8_t version_ = 0;
  std::size_t len_ = 0;
  std::size_t max_ = 0;
  store_core::EncodingError encoding_{store_core::EncodingError::Kind::InputTooShort};
  std::string text_;
};

template <class T>
using FrameResult = std::expected<T, FrameError>;

// The versioned protocol message of a value. Cannot fail.
template <class T>
store_core::Bytes encode_versioned(const T& value) {
  store_core::Writer w;
  w.u8(kProtocolVersion);
  value.encode(w);
  return std::move(w).take();
}

// Checks the version byte and hands the rest to `read`; bytes after the value are ignored.
template <class F>
auto decode_versioned_with(store_core::ByteSpan message, F&& read)
    -> FrameResult<typename std::invoke_result_t<F, store_core::Reader&>::value_type> {
  if (message.empty()) return std::unexpected(FrameError::empty());
  if (message[0] != kProtocolVersion) return std::unexpected(FrameError::version(message[0]));
  store_core::Reader r(message.subspan(1));
  auto v = read(r);
  if (!v) return std::unexpected(FrameError::encoding(v.error()));
  return std::move(*v);
}

template <class T>
FrameResult<T> decode_versioned(store_core::ByteSpan message) {
  return decode_versioned_with(message, [](store_core::Reader& r) { return T::decode(r); });
}

// The frame limit rule, for an encoded request before sending and for an announced answer
// length before reading: above `max` is TooLarge.
inline FrameResult<void> check_frame_len(std::size_t len, std::size_t max) {
  if (len > max) return std::unexpected(FrameError::too_large(len, max));
  return {};
}

}  // namespace store_proto
