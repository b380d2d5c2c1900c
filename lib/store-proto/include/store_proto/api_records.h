#pragma once

// The records the control plane keeps and hands to the client: the signed root of a user's tree
// and its change feed, the account with its key ring and pending rotation, the password escrow,
// devices, a control-plane node's status, node builds, quota histories, shares and guest grants,
// and the configuration map. They travel only inside requests and answers, which carry the
// version byte; a record adds nothing around its fields.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_core/crypto.h"
#include "store_core/error.h"
#include "store_core/keyring.h"
#include "store_proto/types.h"

namespace store_proto {

using store_core::Keyring;

// The signed, versioned root of one user's tree. Equality covers every field, `release` and
// `sig` included: a compare-and-swap conflict carrying exactly the proposed root is a success.
struct Root {
  PublicKey user{};
  Hash dir;
  std::uint64_t version = 0;
  std::uint64_t epoch = 0;
  // Set only on the root the trash purge writes; part of the signed payload.
  bool release = false;
  PublicKey signer{};
  Signature sig{};

  static constexpr std::size_t kPayloadLen = 126;
  using Payload = std::array<std::uint8_t, kPayloadLen>;

  // "store/root/v3" ‖ user ‖ signer ‖ dir ‖ version (u64 LE) ‖ epoch (u64 LE) ‖ release byte.
  Payload payload() const;
  // A root with those fields, signed by `key`, whose public half becomes `signer`.
  static Root sign(const store_core::crypto::SigningKey& key, const PublicKey& user, const Hash& dir,
                   std::uint64_t version, std::uint64_t epoch, bool release);
  // Strict Ed25519 check of `sig` by the root's own `signer` over its payload; BadSignature
  // otherwise. Whether that signer may sign for `user` is the reader's decision.
  std::expected<void, store_core::CoreError> verify() const;

  static constexpr auto fields = wire::fields(wire::key("user", &Root::user), wire::field("dir", &Root::dir),
                                            wire::field("version", &Root::version), wire::field("epoch", &Root::epoch),
                                            wire::field("release", &Root::release), wire::key("signer", &Root::signer),
                                            wire::field("sig", &Root::sig));
  STORE_PROTO_RECORD(Root);
};

// One entry of the feed of a user's root changes.
struct RootChange {
  Root root;
  // Carried with the change; the client never reads it.
  std::uint64_t release_version = 0;
  std::uint64_t index = 0;

  static constexpr auto fields = wire::fields(wire::field("root", &RootChange::root),
                                            wire::field("release_version", &RootChange::release_version),
                                            wire::field("index", &RootChange::index));
  STORE_PROTO_RECORD(RootChange);
};

// A pending change of the account key.
struct Rotation {
  PublicKey new_key{};
  // X25519 public key of the new escrow.
  Bytes32 escrow_pub{};
  std::uint64_t effective_ms = 0;
  bool confirmed = false;

  static constexpr auto fields = wire::fields(wire::key("new_key", &Rotation::new_key),
                                            wire::field("escrow_pub", &Rotation::escrow_pub),
                                            wire::field("effective_ms", &Rotation::effective_ms),
                                            wire::field("confirmed", &Rotation::confirmed));
  STORE_PROTO_RECORD(Rotation);
};

// The control plane's record of one user.
struct Account {
  PublicKey user{};
  // The account key in force; a rotation changes it.
  PublicKey account_key{};
  Keyring keyring;
  std::optional<Rotation> rotation;
  std::uint64_t frozen_until_ms = 0;

  static constexpr auto fields = wire::fields(wire::key("user", &Account::user),
                                            wire::key("account_key", &Account::account_key),
                                            wire::field("keyring", &Account::keyring),
                                            wire::field("rotation", &Account::rotation),
                                            wire::field("frozen_until_ms", &Account::frozen_until_ms));
  STORE_PROTO_RECORD(Account);
};

// The password escrow of an account's master key.
struct EscrowRecord {
  // Public half of the key derived from the password; another derived key means a wrong password.
  PublicKey auth{};
  // The master key sealed under a key derived from the password.
  Bytes blob;
  // When it was sealed; newer is larger.
  std::uint64_t version = 0;

  static constexpr auto fields = wire::fields(wire::key("auth", &EscrowRecord::auth),
                                            wire::field("blob", &EscrowRecord::blob),
                                            wire::field("version", &EscrowRecord::version));
  STORE_PROTO_RECORD(EscrowRecord);
};

// One device of an account.
struct Device {
  PeerId device;
  PublicKey user{};

  static constexpr auto fields = wire::fields(wire::field("device", &Device::device), wire::key("user", &Device::user));
  STORE_PROTO_RECORD(Device);
};

// The state of one control-plane node in its replicated log.
struct Status {
  PeerId id;
  std::optional<PeerId> leader;
  std::uint64_t term = 0;
  std::optional<std::uint64_t> last_log_index;
  std::optional<std::uint64_t> last_applied;
  std::vector<PeerId> voters;
  std::vector<PeerId> learners;
  std::uint64_t build_version = 0;
  std::uint32_t raft_level = 0;

  static constexpr auto fields = wire::fields(wire::field("id", &Status::id), wire::field("leader", &Status::leader),
                                            wire::field("term", &Status::term),
                                            wire::field("last_log_index", &Status::last_log_index),
                                            wire::field("last_applied", &Status::last_applied),
                                            wire::field("voters", &Status::voters),
                                            wire::field("learners", &Status::learners),
                                            wire::field("build_version", &Status::build_version),
                                            wire::field("raft_level", &Status::raft_level));
  STORE_PROTO_RECORD(Status);
};

// The software build of one storage node.
struct NodeBuild {
  std::uint64_t build_version = 0;
  // Highest record format version the node supports; one raw byte, any value.
  std::uint8_t format_max = 0;

  static constexpr auto fields = wire::fields(wire::field("build_version", &NodeBuild::build_version),
                                            wire::field("format_max", &NodeBuild::format_max));
  STORE_PROTO_RECORD(NodeBuild);
};

// One setting of a user's quota.
struct QuotaPoint {
  std::uint64_t ts_ms = 0;
  std::uint64_t quota = 0;
  bool unlimited = false;
  bool frozen = false;

  static constexpr auto fields = wire::fields(wire::field("ts_ms", &QuotaPoint::ts_ms),
                                            wire::field("quota", &QuotaPoint::quota),
                                            wire::field("unlimited", &QuotaPoint::unlimited),
                                            wire::field("frozen", &QuotaPoint::frozen));
  STORE_PROTO_RECORD(QuotaPoint);
};

// The quota history of one user, in the order sent.
struct UserQuota {
  PublicKey user{};
  std::vector<QuotaPoint> history;

  static constexpr auto fields = wire::fields(wire::key("user", &UserQuota::user),
                                            wire::field("history", &UserQuota::history));
  STORE_PROTO_RECORD(UserQuota);
};

namespace share_target {
// A share to another user: each of its devices with the share key sealed to that device.
struct User {
  PublicKey recipient{};
  std::vector<std::pair<PeerId, Bytes>> keys;

  static constexpr auto fields = wire::fields(wire::key("recipient", &User::recipient), wire::field("keys", &User::keys));
  STORE_PROTO_RECORD(User);
};
// A share reached through a share link.
using Link = Unit<"Link">;
}  // namespace share_target

// The recipient of a share.
struct ShareTarget : VariantOf<ShareTarget, share_target::User, share_target::Link> {
  using VariantOf::VariantOf;
  using User = share_target::User;
  using Link = share_target::Link;
};

// The mode of a share; written as its variant index.
struct ShareMode {
  enum Value : std::uint8_t { Live = 0, Snapshot = 1 };
  Value value = Live;

  constexpr ShareMode() = default;
  constexpr ShareMode(Value v) : value(v) {}  // NOLINT: implicit by design

  void encode(Writer& w) const { w.index(value); }
  static Decoded<ShareMode> decode(Reader& r);
  void debug(DebugOut& out) const { out.unit(value == Live ? "Live" : "Snapshot"); }
  friend constexpr bool operator==(const ShareMode&, const ShareMode&) = default;
};

// One share as the control plane keeps it.
struct ShareRow {
  PublicKey owner{};
  Bytes32 id{};
  ShareTarget to;
  ShareMode mode;
  // The owner's own reference, defined by the share code.
  Bytes owner_ref;
  std::vector<Bytes32> manifests;
  // The sealed share bundle, opened with the share key.
  Bytes sealed;
  std::uint64_t head_version = 0;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  std::optional<std::uint64_t> revoked_ms;
  std::vector<PeerId> guests;

  static constexpr auto fields = wire::fields(wire::key("owner", &ShareRow::owner), wire::field("id", &ShareRow::id),
                                            wire::field("to", &ShareRow::to), wire::field("mode", &ShareRow::mode),
                                            wire::field("owner_ref", &ShareRow::owner_ref),
                                            wire::field("manifests", &ShareRow::manifests),
                                            wire::field("sealed", &ShareRow::sealed),
                                            wire::field("head_version", &ShareRow::head_version),
                                            wire::field("created_ms", &ShareRow::created_ms),
                                            wire::field("updated_ms", &ShareRow::updated_ms),
                                            wire::field("expires_ms", &ShareRow::expires_ms),
                                            wire::field("revoked_ms", &ShareRow::revoked_ms),
                                            wire::field("guests", &ShareRow::guests));
  STORE_PROTO_RECORD(ShareRow);
};

// A share-list cursor: the owner and id at which the next page starts.
using ShareCursor = std::pair<PublicKey, Bytes32>;

// The access of one guest endpoint to a share.
struct GuestGrant {
  PeerId endpoint;
  PublicKey owner{};
  Bytes32 id{};
  std::vector<Bytes32> manifests;
  std::uint64_t head_version = 0;
  std::uint64_t expires_ms = 0;

  static constexpr auto fields = wire::fields(wire::field("endpoint", &GuestGrant::endpoint),
                                            wire::key("owner", &GuestGrant::owner), wire::field("id", &GuestGrant::id),
                                            wire::field("manifests", &GuestGrant::manifests),
                                            wire::field("head_version", &GuestGrant::head_version),
                                            wire::field("expires_ms", &GuestGrant::expires_ms));
  STORE_PROTO_RECORD(GuestGrant);
};

// The cluster parameters as texts, ordered by the names' bytes. Written in key order; on
// decoding a name that occurs again replaces the earlier value.
using ConfigMap = std::map<std::string, std::string>;
void encode_config(Writer& w, const ConfigMap& map);
Decoded<ConfigMap> decode_config(Reader& r);

}  // namespace store_proto
