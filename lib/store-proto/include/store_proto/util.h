#pragma once

// Small services shared by the session, the account and the network code: the device key file,
// peer identities from text, the wall clock, relay URLs, and the strict base64url codec (without
// padding) of the protocol's texts.
// Each has a source of its own name in src/ (device_key, endpoint_id, clock, relay_url,
// base_encodings, unicode_space, chain_error); what only those sources use is declared beside them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/debug.h"
#include "store_proto/frame.h"
#include "store_proto/types.h"

namespace store_proto {

// The error of the parsers and utilities: a message and the display texts of its causes,
// nearest first. Where the nearest cause is a FrameError it is kept as a value too.
class ChainError {
 public:
  explicit ChainError(std::string message) : message_(std::move(message)) {}
  ChainError(std::string message, std::string cause) : message_(std::move(message)), causes_{std::move(cause)} {}
  // `message` caused by `cause` (whose own causes follow).
  template <class E>
  static ChainError caused_by(std::string message, const E& cause) {
    ChainError c(std::move(message));
    c.causes_.push_back(cause.display());
    cause.causes(c.causes_);
    if constexpr (std::is_same_v<E, FrameError>) c.frame_ = cause;
    return c;
  }

  const std::string& message() const { return message_; }
  const std::optional<FrameError>& frame_cause() const { return frame_; }
  // The OS error number when a system call failed, else 0.
  int os_code() const { return os_code_; }
  void set_os_code(int code) { os_code_ = code; }

  std::string display() const { return message_; }
  std::string debug() const;
  void causes(std::vector<std::string>& out) const { out.insert(out.end(), causes_.begin(), causes_.end()); }

  friend bool operator==(const ChainError&, const ChainError&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<FrameError> frame_;
  int os_code_ = 0;
};

// An absolute URL naming a relay server; the text is kept as given.
class RelayUrl {
 public:
  // Parses an absolute URL; the error's message says what is wrong.
  static std::expected<RelayUrl, ChainError> parse(std::string_view text);
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  friend bool operator==(const RelayUrl&, const RelayUrl&) = default;

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

// Text codecs. The decoder is strict: it refuses padding, characters outside the alphabet, a
// lone last character and non-zero unused bits.
std::string base64url_encode(store_core::ByteSpan data);
std::optional<store_core::Bytes> base64url_decode(std::string_view text);

// Unicode white space at both ends removed.
std::string_view trim_unicode_space(std::string_view text);

// A wall clock in milliseconds since the Unix epoch; tests pass a fixed one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ms() const = 0;
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::uint64_t ms) : ms_(ms) {}
  std::uint64_t now_ms() const override { return ms_; }
  void set(std::uint64_t ms) { ms_ = ms; }

 private:
  std::uint64_t ms_;
};

// The system's precise wall clock.
const Clock& system_clock();

namespace util {

// Loads the 32-byte Ed25519 seed at `path`, or creates it (mode 0600) when the file is missing.
// A key that another process publishes meanwhile is never replaced: that one is returned.
std::expected<store_core::crypto::SigningKey, ChainError> load_or_create_key(const std::filesystem::path& path);

// A PeerId from 64 lower-case hex digits or 52 base32 characters (either case).
std::expected<PeerId, ChainError> parse_endpoint_id(std::string_view text);

// Milliseconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for a clock before 1970.
std::uint64_t now_ms();

// A relay URL from a text trimmed of white space; a text that does not parse is logged as a
// warning and gives nullopt.
std::optional<RelayUrl> parse_relay_url(std::string_view text);

}  // namespace util

}  // namespace store_proto
