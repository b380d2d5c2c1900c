#pragma once

// Sealing (XChaCha20-Poly1305), sealing to an X25519 key, Ed25519 signing keys, segment
// encryption in 64 KiB pieces, and the system random generator.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "store_core/bytes.h"
#include "store_core/error.h"

namespace store_core::crypto {

using Key = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;   // 40
inline constexpr std::size_t kSealToOverhead = 32 + kSealOverhead;  // 72

// ---- random ----
// Fills `out` from the operating system's generator; its failure stops the program.
void fill_random(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  fill_random(a);
  return a;
}

// ---- sealing ----
Bytes seal(const Key& key, ByteSpan plaintext, ByteSpan ad);
std::expected<Bytes, CoreError> open(const Key& key, ByteSpan sealed, ByteSpan ad);
std::expected<Bytes, CoreError> seal_to(const PublicKey& recipient, ByteSpan plaintext, ByteSpan ad);
std::expected<Bytes, CoreError> open_sealed_to(const Key& recipient_secret, ByteSpan sealed, ByteSpan ad);

// ---- X25519 ----
Key x25519_clamp(Key scalar);
PublicKey x25519_base(const Key& secret);
// Raw X25519; the result may be all zeros for a small-order peer key (callers check).
Key x25519(const Key& secret, const PublicKey& peer);

// ---- Ed25519 ----
class SigningKey {
 public:
  static SigningKey from_seed(const Key& seed);
  static SigningKey generate();
  SigningKey(const SigningKey&);
  SigningKey& operator=(const SigningKey&);
  ~SigningKey();

  const PublicKey& public_key() const { return public_; }
  const Key& seed() const { return seed_; }
  Signature sign(ByteSpan message) const;
  // The X25519 secret matching this key (for sealing to a device by its PeerId).
  Key to_x25519_secret() const;

 private:
  SigningKey() = default;
  Key seed_{};
  PublicKey public_{};
  std::array<std::uint8_t, 64> expanded_{};
};

// Strict verification: canonical encodings, small-order keys and points refused.
bool verify_strict(const PublicKey& key, ByteSpan message, const Signature& sig);
// RFC 8032 verification: canonical s required, small-order keys not refused on their own.
bool verify_rfc8032(const PublicKey& key, ByteSpan message, const Signature& sig);
// The X25519 (Montgomery) form of an Ed25519 public key; nullopt when it is not a curve point.
std::optional<PublicKey> ed25519_to_x25519(const PublicKey& key);

// The account's signing key, derived from its master key.
SigningKey account_signing_key(const Key& master);

// ---- hashes ----
std::array<std::uint8_t, 64> sha512(ByteSpan data);
std::array<std::uint8_t, 32> sha256(ByteSpan data);

// ---- segment encryption ----
inline constexpr std::size_t kPieceLen = 65536;
inline constexpr std::size_t kSealedPieceLen = kPieceLen + kTagLen;

// Padmé padded length of a segment of `len` bytes.
std::uint64_t padded_len(std::uint64_t len);
std::uint64_t piece_count(std::uint64_t len);
std::uint64_t sealed_segment_len(std::uint64_t len);

Bytes encrypt_segment(const Key& segment_key, ByteSpan plaintext);
// The same sealed bytes, handed to `sink` a sealed piece at a time in order instead of gathered.
void seal_segment(const Key& segment_key, ByteSpan plaintext, const std::function<void(ByteSpan)>& sink);
// Opens a run of whole sealed pieces starting at piece `first`; returns their padded plaintext.
std::expected<Bytes, CoreError> decrypt_segment(const Key& segment_key, ByteSpan sealed, std::uint64_t first,
                                                std::uint64_t plain_len);
// The same into `out`, which must hold sealed.size() bytes; returns the length written. On an
// error whatever was written is wiped.
std::expected<std::size_t, CoreError> decrypt_segment_into(const Key& segment_key, ByteSpan sealed, std::uint64_t first,
                                                           std::uint64_t plain_len, std::span<std::uint8_t> out);

}  // namespace store_core::crypto
