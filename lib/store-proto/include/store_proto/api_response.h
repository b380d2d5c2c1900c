/*
 * Models every answer of the control plane as one sum type, ApiResponse, whose alternatives are
 * the records, payload wrappers and bare markers of the namespace api_response. A received payload
 * goes through ApiResponse::deserialize, and the caller then looks at which alternative it holds:
 * the one that fits its question or a general one such as Denied or Error. Each record describes
 * its members in a `fields` list, and the order of that list, like the order of the alternatives,
 * has to match on both sides. Long listings come as pages, with a cursor in `next`.
 */
#pragma once

// The control-plane answers: ApiResponse (26 variants), the variant order being the index on the
// wire, carrying the records of api_records.h and the node registry's views.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_proto/api_records.h"
#include "store_proto/registry.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

namespace api_response {

using Root = Tuple<"Root", std::optional<store_proto::Root>>;
using CasOk = Unit<"CasOk">;

// `current` is the root stored now; absent when there is none.
struct CasConflict {
  // Qualified because plain Root inside this namespace is the answer wrapper declared above, which
  // itself holds an optional root.
  std::optional<store_proto::Root> current;

  static constexpr auto fields = wire::fields(wire::field("current", &CasConflict::current));
  STORE_PROTO_RECORD(CasConflict);
};

using Escrow = Tuple<"Escrow", std::optional<EscrowRecord>>;
using Ok = Unit<"Ok">;

// A record with one named member, so it needs a `fields` entry; Tuple answers such as Snapshot
// hold their payload without a name.
struct Config {
  ConfigMap value;

  static constexpr auto fields = wire::fields(wire::field("value", &Config::value));
  STORE_PROTO_RECORD(Config);
};

// One page of the node listing, together with the registry version in its signed form; Quotas
// carries a bare VersionNo instead.
struct Nodes {
  std::vector<NodeView> nodes;
  // The cursor is a PeerId, so it is listed with wire::field; the PublicKey cursors of Roots and
  // Quotas go through wire::key.
  std::optional<PeerId> next;
  SignedVersion version;

  static constexpr auto fields = wire::fields(wire::field("nodes", &Nodes::nodes), wire::field("next", &Nodes::next),
                                            wire::field("version", &Nodes::version));
  STORE_PROTO_RECORD(Nodes);
};

// Pages by PeerId as Nodes does, but carries no version, so two pages cannot be compared by
// version from this answer alone.
struct Devices {
  std::vector<Device> devices;
  std::optional<PeerId> next;

  static constexpr auto fields = wire::fields(wire::field("devices", &Devices::devices),
                                            wire::field("next", &Devices::next));
  STORE_PROTO_RECORD(Devices);
};

struct Roots {
  // Needs the qualified name for the same reason as CasConflict::current: the elements are stored
  // roots, not Root answers.
  std::vector<store_proto::Root> roots;
  std::optional<PublicKey> next;

  // The two entries use different helpers: `next` holds a PublicKey and takes wire::key, as
  // PublicKey members do throughout these records. Keep that pairing when adding a key member.
  static constexpr auto fields = wire::fields(wire::field("roots", &Roots::roots), wire::key("next", &Roots::next));
  STORE_PROTO_RECORD(Roots);
};

using Snapshot = Tuple<"Snapshot", Bytes>;
using Status = Tuple<"Status", store_proto::Status>;

// Never reaches an operation: the control-plane client retries with the leader.
struct NotLeader {
  // An address, not just an id, so a retry can go straight to the leader; when absent, the answer
  // names no node to go to.
  std::optional<PeerAddr> leader;

  static constexpr auto fields = wire::fields(wire::field("leader", &NotLeader::leader));
  STORE_PROTO_RECORD(NotLeader);
};

using Denied = Tuple<"Denied", std::string>;
using RateLimited = Unit<"RateLimited">;
using Error = Tuple<"Error", std::string>;

// Pairs the sealed bytes with their epoch; the bytes stay opaque at this level, and nothing here
// opens or checks them.
struct Invite {
  std::uint64_t epoch = 0;
  Bytes sealed;

  static constexpr auto fields = wire::fields(wire::field("epoch", &Invite::epoch),
                                            wire::field("sealed", &Invite::sealed));
  STORE_PROTO_RECORD(Invite);
};

using Account = Tuple<"Account", std::optional<store_proto::Account>>;

// One page of per-user quotas with the version they belong to. Rows and cursor are separate
// members, so a page without rows can still be expressed.
struct Quotas {
  std::vector<UserQuota> quotas;
  std::optional<PublicKey> next;
  VersionNo version;

  static constexpr auto fields = wire::fields(wire::field("quotas", &Quotas::quotas), wire::key("next", &Quotas::next),
                                            wire::field("version", &Quotas::version));
  STORE_PROTO_RECORD(Quotas);
};

using Share = Tuple<"Share", ShareRow>;

struct Shares {
  std::vector<ShareRow> shares;
  // Present while more rows follow: the cursor of the next page.
  std::optional<ShareCursor> next;

  // ShareCursor is not a PublicKey, yet it goes through wire::key as well; do not change it to
  // wire::field to match the entry beside it.
  static constexpr auto fields = wire::fields(wire::field("shares", &Shares::shares), wire::key("next", &Shares::next));
  STORE_PROTO_RECORD(Shares);
};

// The default of 0 is only the value of a freshly built record; a decoded answer brings its own
// expiry.
struct Claimed {
  std::uint64_t expires_ms = 0;

  static constexpr auto fields = wire::fields(wire::field("expires_ms", &Claimed::expires_ms));
  STORE_PROTO_RECORD(Claimed);
};

using Grants = Tuple<"Grants", std::vector<GuestGrant>>;

// Has the same two members in the same order as ctl_response::Unsupported, but is a separate type:
// it is alternative 22 here and 17 there, and a change to one does not reach the other.
struct Unsupported {
  std::uint8_t proto = 0;
  std::uint64_t build_version = 0;

  static constexpr auto fields = wire::fields(wire::field("proto", &Unsupported::proto),
                                            wire::field("build_version", &Unsupported::build_version));
  STORE_PROTO_RECORD(Unsupported);
};

struct Builds {
  // Each row pairs a node's id with its build, so a row can be matched to its node without relying
  // on its position in the page.
  std::vector<std::pair<PeerId, NodeBuild>> builds;
  std::optional<PeerId> next;

  static constexpr auto fields = wire::fields(wire::field("builds", &Builds::builds), wire::field("next", &Builds::next));
  STORE_PROTO_RECORD(Builds);
};

// The user is optional, so "no user" is a regular answer and distinct from Error or Denied.
struct DeviceUser {
  std::optional<PublicKey> value;

  static constexpr auto fields = wire::fields(wire::key("value", &DeviceUser::value));
  STORE_PROTO_RECORD(DeviceUser);
};

// Part of the change feed. Unlike the paged answers, `next` is a plain number and is present in
// each answer, so its absence cannot signal the end of the feed.
struct RootChanges {
  std::vector<RootChange> changes;
  // The feed position to continue from.
  std::uint64_t next = 0;

  static constexpr auto fields = wire::fields(wire::field("changes", &RootChanges::changes),
                                            wire::field("next", &RootChanges::next));
  STORE_PROTO_RECORD(RootChanges);
};

}  // namespace api_response

// Counting from zero, Root is 0, Config 5, Nodes 6 and RootChanges 25. Inserting an alternative
// before Config would move Config to 6, where the other side expects Nodes, so new ones belong at
// the end. An addition takes three steps: the type in api_response, its place in the base list,
// and the alias below that lets callers write ApiResponse::Nodes.
struct ApiResponse
    : VariantOf<ApiResponse, api_response::Root, api_response::CasOk, api_response::CasConflict, api_response::Escrow,
                api_response::Ok, api_response::Config, api_response::Nodes, api_response::Devices,
                api_response::Roots, api_response::Snapshot, api_response::Status, api_response::NotLeader,
                api_response::Denied, api_response::RateLimited, api_response::Error, api_response::Invite,
                api_response::Account, api_response::Quotas, api_response::Share, api_response::Shares,
                api_response::Claimed, api_response::Grants, api_response::Unsupported, api_response::Builds,
                api_response::DeviceUser, api_response::RootChanges> {
  using VariantOf::VariantOf;
  using Root = api_response::Root;
  using CasOk = api_response::CasOk;
  using CasConflict = api_response::CasConflict;
  using Escrow = api_response::Escrow;
  using Ok = api_response::Ok;
  using Config = api_response::Config;
  using Nodes = api_response::Nodes;
  using Devices = api_response::Devices;
  using Roots = api_response::Roots;
  using Snapshot = api_response::Snapshot;
  using Status = api_response::Status;
  using NotLeader = api_response::NotLeader;
  using Denied = api_response::Denied;
  using RateLimited = api_response::RateLimited;
  using Error = api_response::Error;
  using Invite = api_response::Invite;
  using Account = api_response::Account;
  using Quotas = api_response::Quotas;
  using Share = api_response::Share;
  using Shares = api_response::Shares;
  using Claimed = api_response::Claimed;
  using Grants = api_response::Grants;
  using Unsupported = api_response::Unsupported;
  using Builds = api_response::Builds;
  using DeviceUser = api_response::DeviceUser;
  using RootChanges = api_response::RootChanges;

  // Reads one answer from the front of `payload` (the frame without its version byte); bytes
  // behind it are not looked at.
  static Decoded<ApiResponse> deserialize(ByteSpan payload);
};

}  // namespace store_proto
