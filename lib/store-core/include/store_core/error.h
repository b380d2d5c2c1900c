#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_core/format.h"
#include "store_core/hash.h"

namespace store_core {

// A system input/output failure: its message, the OS error number when the system gave one, and
// a kind that callers branch on without knowing the platform's codes.
struct IoError {
  enum class Kind : std::uint8_t { NotFound, StorageFull, QuotaExceeded, Other };

  std::string text;
  int code = 0;
  Kind kind = Kind::Other;

  IoError() = default;
  // A system error: the kind follows the code (0: made by us, kind Other).
  IoError(std::string message, int os_code) : text(std::move(message)), code(os_code), kind(kind_of_os_code(os_code)) {}
  // An error made by a lower layer with an explicit kind and no system code.
  IoError(Kind k, std::string message) : text(std::move(message)), kind(k) {}

  // strerror(err), after "what: " when given.
  static IoError from_errno(int err, std::string_view what = {});

  // The kind of a code of this platform's system calls.
  static Kind kind_of_os_code(int code);
  static Kind kind_of_errno(int err);
  static Kind kind_of_windows_code(std::uint32_t code);

  // The message; a system error adds " (os error N)".
  std::string display() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

// The error of every storage-core operation. The variant order is the variant index.
class CoreError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedVersion,
    EmptyBlob,
    TrailingBytes,
    Encoding,
    Decrypt,
    InvalidParams,
    NotEnoughShards,
    HashMismatch,
    CorruptStripe,
    BadRecipient,
    BadSignature,
    KeyCountMismatch,
    SegmentLenMismatch,
    ReedSolomon,
    Io,
    KeyRing,
  };

  // Decoding errors convert implicitly so that record decoders can propagate them with STORE_TRY.
  CoreError(EncodingError e)  // NOLINT
      : kind_(Kind::Encoding), encoding_(e) {}

  static CoreError unsupported_version(std::uint8_t v);
  static CoreError empty_blob();
  static CoreError trailing_bytes(std::size_t n);
  static CoreError decrypt();
  static CoreError invalid_params(std::uint8_t k, std::uint8_t m);
  static CoreError not_enough_shards(std::size_t have, std::size_t need);
  static CoreError hash_mismatch(const Hash& expected, const Hash& actual);
  static CoreError corrupt_stripe(std::string_view defect);
  static CoreError bad_recipient();
  static CoreError bad_signature();
  static CoreError key_count_mismatch(std::size_t keys, std::size_t stripes);
  static CoreError segment_len_mismatch(std::string_view defect);
  // The erasure coder's own error, kept as its display and debug texts.
  static CoreError reed_solomon(std::string display, std::string debug);
  static CoreError io(IoError e);
  // A key ring whose links do not lead to the epoch secrets already held; the text names the
  // epoch.
  static CoreError key_ring(std::string defect);

  Kind kind() const { return kind_; }
  EncodingError encoding_error() const { return encoding_; }
  // The two counts of InvalidParams (k, m), NotEnoughShards (have, need), KeyCountMismatch
  // (keys, stripes), TrailingBytes (a) and UnsupportedVersion (a).
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  const Hash& expected_hash() const { return h1_; }
  const Hash& actual_hash() const { return h2_; }
  // The defect text of CorruptStripe, SegmentLenMismatch and KeyRing, or the coder's/IO text.
  const std::string& text() const { return text_; }

  std::string display() const;
  std::string debug() const;
  // Display texts of the error chain below this one, nearest first.
  void causes(std::vector<std::string>& out) const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  explicit CoreError(Kind k) : kind_(k) {}

  Kind kind_;
  EncodingError encoding_{EncodingError::Kind::InputTooShort};
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  Hash h1_{};
  Hash h2_{};
  std::string text_;
  std::string debug_text_;
  int io_code_ = 0;
};

// The full text of an error: its display text, then each cause's display text, joined by ": ".
template <class E>
std::string full_text(const E& e) {
  std::string out = e.display();
  std::vector<std::string> chain;
  e.causes(chain);
  for (const auto& c : chain) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace store_core
