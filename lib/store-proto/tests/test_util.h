/*
 * Builds fixed inputs for tests: byte strings, keys, peer ids and hashes. One seed byte determines
 * a key and the peer id derived from it, so expected values stay the same between runs.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/format.h"
#include "store_core/hash.h"
#include "store_core/ids.h"

namespace store_proto::test {

// Spaces are dropped so vectors can be written in groups; what remains must be valid hex, since
// the result is dereferenced without a check.
inline store_core::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  return *store_core::from_hex(compact);
}

inline store_core::Bytes cat(std::initializer_list<store_core::ByteSpan> parts) {
  store_core::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline store_core::Bytes bytes_of(std::initializer_list<std::uint8_t> b) { return store_core::Bytes(b); }

inline store_core::crypto::SigningKey key_from(std::uint8_t seed_byte) {
  store_core::crypto::Key seed;
  seed.fill(seed_byte);
  return store_core::crypto::SigningKey::from_seed(seed);
}

inline store_core::PeerId peer(std::uint8_t seed_byte) {
  return store_core::PeerId(store_core::FixedBytes<32>(key_from(seed_byte).public_key()));
}

// A recognisable pattern, not the digest of any content.
inline store_core::Hash hash_of(std::uint8_t fill) {
  store_core::Hash h;
  h.bytes.fill(fill);
  return h;
}

// 32 bytes that do not decompress to an Ed25519 point.
inline std::array<std::uint8_t, 32> non_point() {
  std::array<std::uint8_t, 32> k{};
  // Only the first byte varies, and the first rejected candidate is returned, so each call gives
  // the same bytes.
  for (int v = 2; v < 256; ++v) {
    k[0] = static_cast<std::uint8_t>(v);
    if (!store_core::is_ed25519_point(k)) return k;
  }
  return k;
}

}  // namespace store_proto::test
