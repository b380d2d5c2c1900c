#pragma once

// The node registry records: signed node entries, registrar certificates, signed registry
// versions, the control plane's views of nodes, and the page encoding a version's hash commits
// to. Signatures are checked by RFC 8032 rules (canonical s, small-order keys not refused on
// their own); every failure is FrameError BadSignature or NotMember.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store_proto/frame.h"
#include "store_proto/types.h"

namespace store_proto {

// Registry status of a storage node; one byte on the wire, an index above 3 is Rejected.
struct NodeStatus {
  enum Kind : std::uint8_t { Active, Draining, Removed, Outdated };
  Kind kind = Active;

  constexpr NodeStatus(Kind k = Active) : kind(k) {}  // NOLINT: implicit by design

  void encode(Writer& w) const { w.index(kind); }
  static Decoded<NodeStatus> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend constexpr bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

// A node's identity and capacity as registered.
struct NodeRecord {
  PeerId node_id;
  std::string domain;
  std::uint64_t quota = 0;

  static constexpr auto fields = wire::fields(wire::field("node_id", &NodeRecord::node_id),
                                            wire::field("domain", &NodeRecord::domain),
                                            wire::field("quota", &NodeRecord::quota));
  STORE_PROTO_RECORD(NodeRecord);
};

// The cluster's certificate for one registrar. `not_after_ms` is signed but compared with no
// clock.
struct RegistrarCert {
  PublicKey registrar{};
  std::uint64_t not_after_ms = 0;
  Signature sig{};

  static constexpr auto fields = wire::fields(wire::key("registrar", &RegistrarCert::registrar),
                                            wire::field("not_after_ms", &RegistrarCert::not_after_ms),
                                            wire::field("sig", &RegistrarCert::sig));
  STORE_PROTO_RECORD(RegistrarCert);

  // "store/registrar-cert/v1", then the versioned registrar key and not_after_ms.
  Bytes message() const;
  FrameResult<void> verify(const PublicKey& cluster_key) const;
};

// One signed registry entry, signed by the cluster key or by the registrar of `cert`.
struct NodeEntry {
  NodeRecord record;
  std::vector<std::string> addrs;
  NodeStatus status;
  std::uint64_t updated_ms = 0;
  std::uint64_t uplink_bps = 0;
  Signature sig{};
  std::optional<RegistrarCert> cert;

  static constexpr auto fields = wire::fields(wire::field("record", &NodeEntry::record),
                                            wire::field("addrs", &NodeEntry::addrs),
                                            wire::field("status", &NodeEntry::status),
                                            wire::field("updated_ms", &NodeEntry::updated_ms),
                                            wire::field("uplink_bps", &NodeEntry::uplink_bps),
                                            wire::field("sig", &NodeEntry::sig), wire::field("cert", &NodeEntry::cert));
  STORE_PROTO_RECORD(NodeEntry);

  // "store/node-entry/v1", then the versioned fields before `sig`.
  Bytes message() const;
  // A certified Removed entry is refused without looking at any signature.
  FrameResult<void> verify(const PublicKey& cluster_key) const;
};

struct RegistryVersion {
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;
  Hash hash;

  static constexpr auto fields = wire::fields(wire::field("epoch", &RegistryVersion::epoch),
                                            wire::field("version", &RegistryVersion::version),
                                            wire::field("hash", &RegistryVersion::hash));
  STORE_PROTO_RECORD(RegistryVersion);

  VersionNo number() const { return {epoch, version}; }
  // "3.17 (<64 hex digits>)"
  std::string to_string() const;
};

// A registry version signed by a control-plane member.
struct SignedVersion {
  RegistryVersion v;
  PeerId signer;
  Signature sig{};

  static constexpr auto fields = wire::fields(wire::field("v", &SignedVersion::v),
                                            wire::field("signer", &SignedVersion::signer),
                                            wire::field("sig", &SignedVersion::sig));
  STORE_PROTO_RECORD(SignedVersion);

  // "store/registry-version/v1", then the versioned `v`; the signer is not part of it.
  Bytes message() const;
  // NotMember unless `signer` is one of `members`; then BadSignature unless `sig` verifies.
  FrameResult<void> verify(std::span<const PeerId> members) const;
};

struct NodeHistory {
  VersionNo added;
  std::vector<std::pair<VersionNo, NodeStatus>> changes;

  static constexpr auto fields = wire::fields(wire::field("added", &NodeHistory::added),
                                            wire::field("changes", &NodeHistory::changes));
  STORE_PROTO_RECORD(NodeHistory);
};

// The control plane's view of one storage node.
struct NodeView {
  NodeEntry entry;
  NodeStatus status;
  std::optional<std::string> reason;
  NodeHistory history;

  static constexpr auto fields = wire::fields(wire::field("entry", &NodeView::entry),
                                            wire::field("status", &NodeView::status),
                                            wire::field("reason", &NodeView::reason),
                                            wire::field("history", &NodeView::history));
  STORE_PROTO_RECORD(NodeView);

  // The entry with the status the control plane gives the node now; verify the entry as
  // received, before this.
  NodeEntry current_entry() const;
};

// The bytes a page's version hash commits to: the views ordered by node_id (stable), as a
// versioned list.
Bytes page_encoding(std::span<const NodeView> views);
Hash page_hash(std::span<const NodeView> views);

// The refusal of a page's registry version against the version accepted before.
class RegistryVersionError {
 public:
  enum class Kind : std::uint8_t { Older, HashDiffers };

  static RegistryVersionError older(VersionNo got, VersionNo accepted);
  static RegistryVersionError hash_differs(VersionNo version);

  Kind kind() const { return kind_; }
  // Older: the page's version; HashDiffers: the repeated version.
  VersionNo got() const { return got_; }
  VersionNo accepted() const { return accepted_; }

  std::string display() const;
  std::string debug() const;
  void causes(std::vector<std::string>&) const {}
  friend bool operator==(const RegistryVersionError&, const RegistryVersionError&) = default;

 private:
  RegistryVersionError(Kind k, VersionNo got, VersionNo accepted) : kind_(k), got_(got), accepted_(accepted) {}
  Kind kind_;
  VersionNo got_;
  VersionNo accepted_;
};

// Accepts a higher version, the same version with the same hash, or anything when nothing was
// accepted before.
std::expected<void, RegistryVersionError> check_registry_version(const std::optional<RegistryVersion>& accepted,
                                                                 const RegistryVersion& got);

}  // namespace store_proto
