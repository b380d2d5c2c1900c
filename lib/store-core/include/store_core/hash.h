#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store_core/bytes.h"

namespace store_core {

// A 32-byte BLAKE3 digest naming content: stripes, shards, blobs.
struct Hash : FixedBytes<32> {
  using FixedBytes<32>::FixedBytes;
  constexpr Hash() = default;
  constexpr explicit Hash(const FixedBytes<32>& f) : FixedBytes<32>(f) {}

  static std::optional<Hash> from_hex(std::string_view text);

  // Text form: 64 lower-case hex digits.
  std::string to_string() const { return hex(); }
  // Debug form: Hash(<64 hex digits>).
  std::string debug() const { return "Hash(" + hex() + ")"; }

  friend constexpr bool operator==(const Hash&, const Hash&) = default;
  friend constexpr auto operator<=>(const Hash&, const Hash&) = default;
};

}  // namespace store_core
