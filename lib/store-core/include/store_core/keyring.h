#pragma once

// The account's key ring: the current epoch secret sealed to every device ("wraps") and to the
// escrow key, and a chain of links through which the holder of the current secret recovers
// every older one. Also the seals and associated data the ring is built from, and share keys.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_core/debug.h"
#include "store_core/error.h"
#include "store_core/format.h"
#include "store_core/ids.h"

namespace store_core {

struct Keyring {
  using Key = std::array<std::uint8_t, 32>;
  using WrapAd = std::array<std::uint8_t, 93>;
  using LinkAd = std::array<std::uint8_t, 61>;

  std::uint64_t epoch = 0;
  // Per device: its id and the current epoch secret sealed to its X25519 form.
  std::vector<std::pair<PeerId, Bytes>> wraps;
  Key escrow_pub{};
  std::optional<Bytes> escrow_wrap;
  // Link i holds the secret of epoch i, sealed under a key derived from the secret of epoch i+1.
  std::vector<Bytes> links;

  // The first ring of a new account: epoch 0, the secret wrapped for the creating device and for
  // the escrow key derived from `master`, no links. BadRecipient when the device key has no
  // usable X25519 form (not a curve point, or of small order).
  static std::expected<Keyring, CoreError> create(const Key& user, const Key& master, const PeerId& device,
                                                  const Key& secret);

  // Secrets of epochs 0..n in ascending order (n = links.size(), `current` last), walking the links
  // from the newest down. The first link that fails to open fails the whole walk.
  static std::expected<std::vector<Key>, CoreError> epoch_secrets(const Key& user, const Key& current,
                                                                  std::span<const Bytes> links);

  // "store/keyring/v1/wrap" ‖ user ‖ epoch (u64 LE) ‖ recipient X25519 key: 93 bytes.
  static WrapAd wrap_ad(const Key& user, std::uint64_t epoch, const Key& recipient);
  // "store/keyring/v1/link" ‖ user ‖ epoch of the sealed secret (u64 LE): 61 bytes.
  static LinkAd link_ad(const Key& user, std::uint64_t epoch);

  // Seals the secret of epoch `epoch` under a key derived from the secret of epoch + 1: 72 bytes.
  static Bytes seal_link(const Key& user, std::uint64_t epoch, const Key& older, const Key& newer);
  // The inverse. Decrypt on a wrong key or AD, damaged bytes, or a plaintext not 32 bytes long.
  static std::expected<Key, CoreError> open_link(const Key& user, std::uint64_t epoch, const Key& newer,
                                                 ByteSpan sealed);

  // Seals `secret` to the device's X25519 form with the wrap AD of (user, epoch, that key).
  // BadRecipient when the device key has no usable X25519 form.
  static std::expected<Bytes, CoreError> wrap_for_device(const Key& user, std::uint64_t epoch, const PeerId& device,
                                                         const Key& secret);
  // Opens a wrap (a device's, or the escrow wrap) with the recipient's own X25519 secret. Decrypt
  // for the wrong recipient, account or epoch, damaged bytes, or a plaintext not 32 bytes long.
  static std::expected<Key, CoreError> open_wrap(const Key& user, std::uint64_t epoch, const Key& x25519_secret,
                                                 ByteSpan wrap);

  void encode(Writer& w) const;
  static Decoded<Keyring> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const Keyring&, const Keyring&) = default;
};

namespace keyring {

// The escrow X25519 secret of an account, derived from its master key; never stored.
Keyring::Key escrow_secret(const Keyring::Key& master);

struct ShareKeys {
  Keyring::Key key;
  crypto::SigningKey signing;  // its public key is the share id
};

// The share key and the share's Ed25519 signing key of a 32-byte share secret.
ShareKeys share_keys(const Keyring::Key& secret);

}  // namespace keyring

}  // namespace store_core
