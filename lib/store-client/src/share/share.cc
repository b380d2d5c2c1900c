/*
 * Opens shares: it turns a link's text into a ShareLink, unseals the share key meant for this
 * device, and uses a share key to open the bundle that names the shared files. open_share gathers
 * the row and its bundle into an OpenedShare, and find_entry then looks files up in it. The sealed
 * key and the bundle are each bound by associated data to the owner and the share id, so key_ad
 * and bundle_ad must give the same bytes as were used when sealing. Decoded or decrypted buffers
 * are wiped before their results are checked.
 */
#include "store_client/share/share.h"

#include <cstring>

#include <sodium.h>

#include <fmt/format.h>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"

namespace store_client::share {

namespace {

namespace ctx = store_core::contexts;
using store_core::Bytes;
using store_core::ByteSpan;
using store_core::CoreError;
using Key = store_core::crypto::Key;

// Joins pieces into a fixed buffer of N bytes. put does not check the room left, so N must equal
// the summed length of the pieces: a larger N would leave zero bytes at the end that become part
// of the associated data.
template <std::size_t N>
struct AdBuilder {
  std::array<std::uint8_t, N> out{};
  std::size_t pos = 0;
  AdBuilder& put(ByteSpan s) {
    std::memcpy(out.data() + pos, s.data(), s.size());
    pos += s.size();
    return *this;
  }
  AdBuilder& put(std::string_view s) { return put(store_core::as_bytes(s)); }
};

}  // namespace

// Accepts a link with blanks around it, but the prefix must then come first and the rest must be
// base64url of a versioned ShareLink.
std::expected<store_proto::ShareLink, ClientError> parse_link(std::string_view text) {
  const std::string_view t = store_proto::trim_unicode_space(text);
  if (t.size() < kSharePrefix.size() || !t.starts_with(kSharePrefix))
    return std::unexpected(ClientError::rejected(fmt::format("ссылка должна начинаться с {}", kSharePrefix)));
  auto payload = store_proto::base64url_decode(t.substr(kSharePrefix.size()));
  if (!payload) return std::unexpected(ClientError::rejected("ссылка: не base64url"));
  auto link = store_proto::decode_versioned<store_proto::ShareLink>(*payload);
  // Wiped before `link` is looked at, so a payload that fails to decode is cleared as well.
  store_core::secure_zero(payload->data(), payload->size());
  if (!link) return std::unexpected(ClientError::rejected(link.error().display()));
  return std::move(*link);
}

// 114 is the label plus owner, recipient and id. A change to the label's length or to the fields
// must change this number too, and keys sealed before would no longer open.
std::array<std::uint8_t, 114> key_ad(const store_proto::PublicKey& owner, const store_proto::PublicKey& recipient,
                                     const store_proto::Bytes32& id) {
  AdBuilder<114> b;
  b.put(ctx::kShareKeyAd).put(owner).put(recipient).put(id);
  return b.out;
}

// Binds the bundle to its manifest list through one hash. The hashes are fed without separators,
// which is unambiguous because each is 32 bytes, and their order counts: swapping two manifests
// makes the bundle fail to open.
std::array<std::uint8_t, 117> bundle_ad(const store_proto::PublicKey& owner, const store_proto::Bytes32& id,
                                        std::span<const store_proto::Bytes32> manifests) {
  store_core::blake3::Hasher h;
  for (const auto& m : manifests) h.update(m);
  AdBuilder<117> b;
  b.put(ctx::kShareBundleAd).put(owner).put(id).put(h.finalize().bytes);
  return b.out;
}

// Opens the sealed key, then requires exactly 32 bytes. Another length is reported as a decryption
// error, the same as a failed open, and no partial key is copied out.
std::expected<Key, CoreError> open_share_key(const Key& x25519_secret, ByteSpan sealed,
                                             const store_proto::PublicKey& owner,
                                             const store_proto::PublicKey& recipient, const store_proto::Bytes32& id) {
  STORE_TRY(Bytes plain, store_core::crypto::open_sealed_to(x25519_secret, sealed, key_ad(owner, recipient, id)));
  const bool ok = plain.size() == 32;
  Key key{};
  if (ok) std::copy(plain.begin(), plain.end(), key.begin());
  store_core::secure_zero(plain.data(), plain.size());
  if (!ok) return std::unexpected(CoreError::decrypt());
  return key;
}

// Looks for the key sealed to this device in a share made to a user; a link share has no such list
// and is refused.
std::expected<Key, ClientError> device_share_key(const store_core::PeerId& device,
                                                 const store_core::crypto::SigningKey& device_key,
                                                 const store_proto::ShareRow& row) {
  const auto* to = row.to.get_if<store_proto::ShareTarget::User>();
  if (!to) return std::unexpected(ClientError::rejected("это ссылка, а не share пользователю"));
  // Points into `row`, which the caller keeps alive through the call, so the sealed bytes are not
  // copied.
  const Bytes* sealed = nullptr;
  for (const auto& [id, bytes] : to->keys) {
    if (sodium_memcmp(id.data(), device.data(), device.size) == 0) {
      sealed = &bytes;
      break;
    }
  }
  if (!sealed)
    return std::unexpected(
        ClientError::rejected("ключ share не выдан этому устройству: оно добавлено после создания share"));
  Key secret = device_key.to_x25519_secret();
  // The recipient in the associated data is the user the share was made to, not this device. The
  // device enters only through the secret that opens the seal.
  auto key = open_share_key(secret, *sealed, row.owner, to->recipient, row.id);
  store_core::secure_zero(secret);
  if (!key) return std::unexpected(ClientError::format(std::move(key).error()));
  return *key;
}

// The manifests passed in must be the row's own list in its own order, since their hash is part of
// what the open checks.
std::expected<store_core::ShareBundle, CoreError> open_bundle(const Key& share_key, const store_proto::PublicKey& owner,
                                                              const store_proto::Bytes32& id,
                                                              std::span<const store_proto::Bytes32> manifests,
                                                              ByteSpan sealed) {
  STORE_TRY(Bytes plain, store_core::crypto::open(share_key, sealed, bundle_ad(owner, id, manifests)));
  store_core::Reader r(plain);
  auto bundle = store_core::ShareBundle::decode(r);
  store_core::secure_zero(plain.data(), plain.size());
  if (!bundle) return std::unexpected(CoreError(bundle.error()));
  // One bad index refuses the whole bundle: with 3 manifests, 0 to 2 pass and 3 fails.
  for (const auto& e : bundle->entries) {
    if (e.manifest >= manifests.size())
      return std::unexpected(CoreError::segment_len_mismatch("запись share ссылается на несуществующий манифест"));
  }
  return std::move(*bundle);
}

// The bundle is opened while the row is still whole; only then are the manifests moved out of it.
// Expiry is just copied here, and is_live is what tests it.
std::expected<OpenedShare, ClientError> open_share(std::shared_ptr<Client> client, store_proto::ShareRow row,
                                                   const Key& share_key, bool via_link) {
  auto bundle = open_bundle(share_key, row.owner, row.id, row.manifests, row.sealed);
  if (!bundle) return std::unexpected(ClientError::format(std::move(bundle).error()));
  OpenedShare s;
  s.expires_ms = row.expires_ms;
  s.manifests = std::move(row.manifests);
  s.bundle = std::move(*bundle);
  s.client = std::move(client);
  s.owner = row.owner;
  s.id = row.id;
  s.mode = row.mode;
  s.via_link = via_link;
  return s;
}

std::expected<const store_core::ShareBundleEntry*, ClientError> find_entry(const OpenedShare& share,
                                                                          std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  const auto& entries = share.bundle.entries;
  if (!entries.empty()) {
    // An empty name, as from "/", means the only entry, or among several the one whose own name is
    // empty.
    if (name.empty()) {
      if (entries.size() == 1) return &entries[0];
      for (const auto& e : entries)
        if (e.name.empty()) return &e;
    } else if (entries.size() == 1) {
      // A lone entry also answers to the share's label. With several entries the label would not
      // say which one is meant, so only entry names count.
      if (entries[0].name == name || share.bundle.label == name) return &entries[0];
    } else {
      for (const auto& e : entries)
        if (e.name == name) return &e;
    }
  }
  return std::unexpected(ClientError::not_found(std::string(name)));
}

// The expiry moment itself is already too late: with expires_ms 1000, a share is live at 999 and
// not at 1000. Without an expiry it lives until revoked.
bool is_live(const store_proto::ShareRow& row, std::uint64_t now_ms) {
  return !row.revoked_ms && (!row.expires_ms || now_ms < *row.expires_ms);
}

}  // namespace store_client::share
