#pragma once

// Device invitations: a signed-in device hands another one the text "store-invite:v3:" + base64url
// of (user, secret, control-plane nodes, cluster key). Keys derived from the secret sign the
// joining device's take request and seal the epoch secret it receives.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "store_client/error.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_proto/bundle.h"
#include "store_proto/layouts.h"

namespace store_client {

inline constexpr std::string_view kInvitePrefix = "store-invite:v3:";

// The invitation; its secret is wiped when it is dropped.
struct DeviceInvite : store_proto::DeviceInvite {
  using store_proto::DeviceInvite::encode;

  DeviceInvite() = default;
  explicit DeviceInvite(store_proto::DeviceInvite v) : store_proto::DeviceInvite(std::move(v)) {}
  DeviceInvite(const DeviceInvite&) = default;
  DeviceInvite(DeviceInvite&&) = default;
  DeviceInvite& operator=(const DeviceInvite&) = default;
  DeviceInvite& operator=(DeviceInvite&&) = default;
  ~DeviceInvite();

  // A fresh secret; nodes and cluster key copied from the client's connection set.
  static DeviceInvite create(const store_proto::PublicKey& user, const store_proto::JoinBundle& join);

  // "store-invite:v3:" and the unpadded base64url of the fields.
  std::string encode() const;
  // Refusals are Rejected "неверное приглашение: {}" with "нет префикса", "не base64" or "повреждено".
  static std::expected<DeviceInvite, ClientError> parse(std::string_view text);

  // The public half of the invite auth key, registered with the control plane by the inviter.
  store_proto::PublicKey auth_public_key() const;
  // The epoch secret sealed for the joining device under the key derived from the secret.
  store_core::Bytes seal_secret(std::uint64_t epoch, const store_core::crypto::Key& epoch_secret) const;
  // Refusals are Rejected "неверное приглашение: не расшифровывается" or "… длина секрета".
  std::expected<store_core::crypto::Key, ClientError> open_secret(std::uint64_t epoch, store_core::ByteSpan sealed) const;
};

namespace invite {

// The longest lifetime an inviter may ask for: 24 hours.
inline constexpr std::uint64_t kMaxLifetimeMs = 86'400'000;

// The invite auth key, with which the joining device signs its take request.
store_core::crypto::SigningKey derive_auth_key(const DeviceInvite& invite);

// "store/invite/v3" ‖ user ‖ epoch (u64 LE): 55 bytes.
std::array<std::uint8_t, 55> invite_ad(const store_proto::PublicKey& user, std::uint64_t epoch);

// The expiry time of an invitation made at `now_ms` (saturating). A lifetime above 24 hours is
// Rejected "срок приглашения не больше 24 ч".
std::expected<std::uint64_t, ClientError> expiry_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms);

}  // namespace invite

}  // namespace store_client
