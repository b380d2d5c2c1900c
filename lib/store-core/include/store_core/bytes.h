#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store_core {

// 128-bit integers of the wire format (a GCC/Clang extension; marked so -Wpedantic accepts it).
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Lower-case hexadecimal, two digits a byte, no separators.
std::string to_hex(ByteSpan data);
// Accepts upper- and lower-case digits; an odd length or a non-digit gives nullopt.
std::optional<Bytes> from_hex(std::string_view text);

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites memory in a way the optimiser may not drop; every key copy is wiped with it.
void secure_zero(void* data, std::size_t size);

template <std::size_t N>
void secure_zero(std::array<std::uint8_t, N>& a) {
  secure_zero(a.data(), a.size());
}

// A fixed-size identifier (a Hash, a PeerId, an ItemId): raw bytes with equality, ordering and hex.
template <std::size_t N>
struct FixedBytes {
  static constexpr std::size_t size = N;
  std::array<std::uint8_t, N> bytes{};

  constexpr FixedBytes() = default;
  constexpr explicit FixedBytes(const std::array<std::uint8_t, N>& b) : bytes(b) {}

  static std::optional<FixedBytes> from_span(ByteSpan s) {
    if (s.size() != N) return std::nullopt;
    FixedBytes out;
    for (std::size_t i = 0; i < N; ++i) out.bytes[i] = s[i];
    return out;
  }

  std::string hex() const { return to_hex(bytes); }
  ByteSpan span() const { return bytes; }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }

  friend constexpr bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend constexpr auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

}  // namespace store_core
