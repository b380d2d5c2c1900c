/*
 * Creates, encodes and reads device invites: prefixed base64url text that carries a user key,
 * nodes, a cluster key and a random 32-byte secret. Whoever holds the text can derive the same two
 * keys from that secret, one for signing and one for sealing. The sealing key carries an epoch
 * secret from seal_secret to open_secret, bound to the user and the epoch.
 */
#include "store_client/account/invite.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_proto/util.h"

namespace store_client {

namespace {

namespace ctx = store_core::contexts;
using store_core::Bytes;
using store_core::ByteSpan;
using Key = store_core::crypto::Key;

ClientError refused(std::string_view reason) {
  return ClientError::rejected(fmt::format("неверное приглашение: {}", reason));
}

// Uses another context than derive_auth_key, so the sealing key and the signing seed differ
// although both come from the same secret.
Key seal_key(const DeviceInvite& invite) { return store_core::blake3::derive_key(ctx::kInviteKey, invite.secret); }

}  // namespace

DeviceInvite::~DeviceInvite() { store_core::secure_zero(secret); }

DeviceInvite DeviceInvite::create(const store_proto::PublicKey& user, const store_proto::JoinBundle& join) {
  DeviceInvite invite;
  invite.user = user;
  // Drawn anew on each call, so two invites for the same user share neither sealing key nor
  // signing key.
  invite.secret = store_core::crypto::random_array<32>();
  invite.nodes = join.nodes;
  invite.cluster_key = join.cluster_key;
  return invite;
}

std::string DeviceInvite::encode() const {
  Bytes body = serialize();
  std::string text = fmt::format("{}{}", kInvitePrefix, store_proto::base64url_encode(body));
  // The serialized body holds the secret in the clear. The returned text holds it as well, so the
  // caller must handle that text as a secret.
  store_core::secure_zero(body.data(), body.size());
  return text;
}

std::expected<DeviceInvite, ClientError> DeviceInvite::parse(std::string_view text) {
  const std::string_view t = store_proto::trim_unicode_space(text);
  if (t.size() < kInvitePrefix.size() || !t.starts_with(kInvitePrefix)) return std::unexpected(refused("нет префикса"));
  auto body = store_proto::base64url_decode(t.substr(kInvitePrefix.size()));
  if (!body) return std::unexpected(refused("не base64"));
  auto decoded = store_proto::DeviceInvite::deserialize(*body);
  // Wiped before the result is looked at, so a body that fails to decode is erased too.
  store_core::secure_zero(body->data(), body->size());
  if (!decoded) return std::unexpected(refused("повреждено"));
  return DeviceInvite(std::move(*decoded));
}

store_proto::PublicKey DeviceInvite::auth_public_key() const { return invite::derive_auth_key(*this).public_key(); }

Bytes DeviceInvite::seal_secret(std::uint64_t epoch, const Key& epoch_secret) const {
  Key key = seal_key(*this);
  // The user and epoch are authenticated with the ciphertext: a secret sealed for epoch 5 does not
  // open as epoch 6.
  Bytes sealed = store_core::crypto::seal(key, epoch_secret, invite::invite_ad(user, epoch));
  store_core::secure_zero(key);
  return sealed;
}

std::expected<Key, ClientError> DeviceInvite::open_secret(std::uint64_t epoch, ByteSpan sealed) const {
  Key key = seal_key(*this);
  auto opened = store_core::crypto::open(key, sealed, invite::invite_ad(user, epoch));
  store_core::secure_zero(key);
  if (!opened) return std::unexpected(refused("не расшифровывается"));
  Bytes plain = std::move(*opened);
  // The verdict is kept in a flag so that the plaintext can be wiped at one place for both
  // outcomes.
  const bool ok = plain.size() == 32;
  Key out{};
  if (ok) std::copy(plain.begin(), plain.end(), out.begin());
  store_core::secure_zero(plain.data(), plain.size());
  if (!ok) return std::unexpected(refused("длина секрета"));
  return out;
}

namespace invite {

store_core::crypto::SigningKey derive_auth_key(const DeviceInvite& invite) {
  Key seed = store_core::blake3::derive_key(ctx::kInviteAuth, invite.secret);
  auto key = store_core::crypto::SigningKey::from_seed(seed);
  store_core::secure_zero(seed);
  return key;
}

// Lays out 15 bytes of context, 32 of user key and 8 of epoch, lowest byte first, which makes 55.
// Epoch 258 puts 2 at offset 47 and 1 at offset 48, with zeros after. Both sides must build
// exactly these bytes, or opening fails.
std::array<std::uint8_t, 55> invite_ad(const store_proto::PublicKey& user, std::uint64_t epoch) {
  std::array<std::uint8_t, 55> ad{};
  // The offsets below are fixed numbers, so a context of another length must stop the build.
  static_assert(ctx::kInviteAd.size() == 15);
  std::memcpy(ad.data(), ctx::kInviteAd.data(), 15);
  std::memcpy(ad.data() + 15, user.data(), 32);
  for (int i = 0; i < 8; ++i) ad[47 + i] = static_cast<std::uint8_t>(epoch >> (8 * i));
  return ad;
}

std::expected<std::uint64_t, ClientError> expiry_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms) {
  if (lifetime_ms > kMaxLifetimeMs) return std::unexpected(ClientError::rejected("срок приглашения не больше 24 ч"));
  // Saturates instead of wrapping: with now_ms 10 below the maximum and a lifetime of 20, the
  // result is the maximum, not a time far in the past.
  if (now_ms > std::numeric_limits<std::uint64_t>::max() - lifetime_ms) return std::numeric_limits<std::uint64_t>::max();
  return now_ms + lifetime_ms;
}

}  // namespace invite

}  // namespace store_client
