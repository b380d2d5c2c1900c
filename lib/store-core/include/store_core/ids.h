#pragma once

// The two fixed-size identifiers besides Hash: a peer's Ed25519 public key and a remote item's id.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store_core/bytes.h"
#include "store_core/format.h"

namespace store_core {

// The 32-byte Ed25519 public key naming a device or a node on the peer-to-peer network. On the
// wire it is 32 raw bytes, and decoding refuses bytes that are not a curve point.
struct PeerId : FixedBytes<32> {
  using FixedBytes<32>::FixedBytes;
  constexpr PeerId() = default;
  constexpr explicit PeerId(const FixedBytes<32>& f) : FixedBytes<32>(f) {}

  // The X25519 public key of the same key pair, u = (1 + y) / (1 − y). Bytes that are not an
  // Ed25519 point have no such form: nullopt. A small-order key maps to a small-order u, which
  // sealing refuses on its own.
  std::optional<std::array<std::uint8_t, 32>> to_x25519() const;

  // Text form: 64 lower-case hex digits.
  std::string to_string() const { return hex(); }
  std::string debug() const { return "PeerId(" + hex() + ")"; }

  void encode(Writer& w) const { w.fixed(bytes); }
  static Decoded<PeerId> decode(Reader& r);

  friend constexpr bool operator==(const PeerId&, const PeerId&) = default;
  friend constexpr auto operator<=>(const PeerId&, const PeerId&) = default;
};

// The 16-byte id of a remote item or directory. Two values are reserved: all zeros for the root,
// all 0xFF for the trash.
struct ItemId : FixedBytes<16> {
  using FixedBytes<16>::FixedBytes;
  constexpr ItemId() = default;
  constexpr explicit ItemId(const FixedBytes<16>& f) : FixedBytes<16>(f) {}

  static constexpr ItemId root() { return ItemId(); }
  static constexpr ItemId trash() {
    ItemId id;
    for (auto& b : id.bytes) b = 0xff;
    return id;
  }
  constexpr bool is_root() const { return *this == root(); }
  constexpr bool is_trash() const { return *this == trash(); }

  // "root", "trash", or 32 lower-case hex digits.
  std::string to_string() const;
  // The inverse: exactly "root", exactly "trash", or 32 hex digits of either case. Anything else
  // gives nullopt; the caller turns it into its own error.
  static std::optional<ItemId> from_text(std::string_view text);

  std::string debug() const { return "ItemId(" + to_string() + ")"; }

  void encode(Writer& w) const { w.fixed(bytes); }
  static Decoded<ItemId> decode(Reader& r) { return r.fixed_id<ItemId>(); }

  friend constexpr bool operator==(const ItemId&, const ItemId&) = default;
  friend constexpr auto operator<=>(const ItemId&, const ItemId&) = default;
};

}  // namespace store_core
