#pragma once

// A loopback control plane for tests: one leader and its followers, each a real endpoint on
// 127.0.0.1 speaking "/store/ctl-api/1". Followers answer NotLeader; the leader keeps roots,
// accounts, the cluster parameters and a signed registry of the storage nodes it was given.
// Fault knobs change what a node does with the next requests; they may be set from any thread
// while the nodes run.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_core/crypto.h"
#include "store_proto/api.h"
#include "store_proto/bundle.h"
#include "store_proto/registry.h"
#include "store_transport/endpoint.h"

namespace cluster {

struct ControlPlaneOptions {
  // Nodes besides the leader (node 0).
  std::size_t followers = 2;
  // Signs the registry entries; generated when absent.
  std::optional<store_core::crypto::SigningKey> cluster_key;
  // The storage nodes published by ListNodes, signed with the cluster key on start.
  std::vector<store_proto::NodeEntry> storage_nodes;
  // Nodes whose endpoint grants the client no stream at all.
  std::vector<std::size_t> starved;
  store_proto::ConfigMap config;
};

// A test account: its record and every epoch secret of its key ring, oldest first.
struct TestAccount {
  store_proto::Account account;
  std::vector<store_core::Keyring::Key> secrets;
};

// An account of `user` whose key ring is at `epoch` (with `epoch` links, fresh secrets), the
// current secret wrapped for each device, and the escrow wrap under the escrow key derived
// from `escrow_master` when one is given. `account_key` defaults to `user`.
TestAccount make_account(const store_proto::PublicKey& user, std::uint64_t epoch,
                         const std::vector<store_proto::PeerId>& devices,
                         const std::optional<store_core::Keyring::Key>& escrow_master = std::nullopt);

// The same account one rotation later: `previous`'s secrets, one more epoch, wraps for `devices`.
TestAccount next_epoch(const TestAccount& previous, const std::vector<store_proto::PeerId>& devices,
                       const std::optional<store_core::Keyring::Key>& escrow_master = std::nullopt);

// What one node does differently with the requests that follow.
struct ControlFaults {
  // Requests answered NotLeader with this leader instead of the node's own answer: a redirect
  // chain, a cycle, or an address outside the connection set. Holds nullopt inside for "nobody".
  std::optional<std::optional<store_proto::PeerAddr>> redirect;
  // Followers only: NotLeader names nobody.
  bool name_no_leader = false;
  // Apply, then end the stream without an answer, for this many requests.
  std::uint32_t drop_answers = 0;
  // Read requests and never answer (the stream stays open until the connection closes).
  bool silent = false;
  // Leader: this many CasRoot requests get CasConflict without being applied.
  std::uint32_t force_conflicts = 0;
  // Answer every request with a record of exactly this many bytes (a Snapshot). Above the
  // frame limit only the length is sent and the stream is held open.
  std::optional<std::size_t> answer_record_len;
  // Answer every request with this.
  std::optional<store_proto::ApiResponse> canned;
};

// How the leader's ListNodes pages misbehave.
struct RegistryFaults {
  // Before serving page `change_before_page` of a read (0: the first page), the registry
  // version moves on by one; this happens for the next `changing_reads` such pages.
  std::size_t change_before_page = 1;
  std::uint32_t changing_reads = 0;
  // The version is signed by a key that is not a control-plane node.
  bool foreign_signer = false;
  // The version's hash does not match the entries.
  bool wrong_hash = false;
  // Every page after the first names the cursor it was asked with as its `next`.
  bool repeat_cursor = false;
  // Every page names a `next`, a new one each time: past the end the pages are empty.
  bool endless_pages = false;
};

struct ControlStats {
  std::uint64_t connections = 0;
  // Streams on which a whole request frame arrived.
  std::uint64_t requests = 0;
  // Streams that carried any byte.
  std::uint64_t streams = 0;
};

class ControlPlane {
 public:
  // Binds every node on 127.0.0.1 and starts serving on `ex`.
  static std::expected<std::unique_ptr<ControlPlane>, std::string> start(asio::any_io_executor ex,
                                                                         ControlPlaneOptions options = {});
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  std::size_t size() const;
  std::size_t leader() const { return 0; }
  const store_proto::PeerId& id(std::size_t node) const;
  // The node as the wire names it (its IP address) and as the transport dials it.
  store_proto::PeerAddr wire_addr(std::size_t node) const;
  store_transport::PeerAddr addr(std::size_t node) const;
  // The connection set's nodes, in node order.
  std::vector<store_proto::ControlNode> control_nodes() const;
  store_proto::JoinBundle bundle() const;
  // The "store-join:v1:" text of bundle().
  std::string join_text() const;
  const store_core::crypto::SigningKey& cluster_key() const;

  void set_faults(std::size_t node, ControlFaults faults);
  ControlStats stats(std::size_t node) const;

  // ---- accounts ----
  void put_account(store_proto::Account account);
  // The next `count` GetAccount requests get `account` (none: no account) instead of the
  // stored one.
  void serve_account(std::optional<store_proto::Account> account, std::uint32_t count);

  // A grant for `user` that one CreateAccount may use.
  store_proto::Grant issue_grant(const store_proto::PublicKey& user);
  std::optional<store_proto::Account> account(const store_proto::PublicKey& user) const;
  std::optional<store_proto::EscrowRecord> escrow(const store_proto::PublicKey& user) const;
  // Known devices belong to one user; requests from an inactive one are refused. put_account
  // makes the key ring's devices known and active.
  void set_device(const store_proto::PeerId& device, const store_proto::PublicKey& user, bool active);
  // None: not a known device.
  std::optional<bool> device_active(const store_proto::PeerId& device) const;
  // The next `count` SubmitUserOp requests that pass their checks are refused with `text`
  // (one of the stale-epoch texts) and change nothing.
  void refuse_user_ops(std::uint32_t count, std::string text);
  // The next `count` SubmitUserOp requests carrying an op of `kind`'s alternative are refused
  // with `text` before any check, changing nothing.
  void refuse_user_op(const store_proto::UserOp& kind, std::uint32_t count, std::string text);
  void set_rotation(const store_proto::PublicKey& user, std::optional<store_proto::Rotation> rotation);
  // Invitations: CreateInvite (signed by the account key or by an active device itself) at the
  // ring's epoch registers one; TakeInvite, signed by the joining device with the invitation's
  // proof, takes it once before its expiry on this clock (the wall clock moved by `offset`)
  // and makes the device an active one of the user.
  void set_clock_offset(std::chrono::milliseconds offset);
  // The next taken invitation also replaces the user's account record with `account` (a key
  // ring moved on by another device meanwhile).
  void replace_account_on_take(store_proto::Account account);
  // Every CreateInvite that passed the signature checks, refused ones included, in order.
  std::vector<store_proto::UserOp::CreateInvite> invite_registrations(const store_proto::PublicKey& user) const;
  // ListDevices gives every user's active devices sorted by id, at most `page_size` a page (0:
  // as asked); `repeat_cursor` makes every page after the first name its own cursor as next.
  void set_device_pages(std::size_t page_size, bool repeat_cursor = false);
  // GetEscrow answers RateLimited for a user after this many bad signatures (default 5).
  void set_escrow_attempts(std::uint32_t attempts);
  // SubmitUserOp answers Denied, changing nothing, unless the envelope verifies strictly under
  // "user-req" and its signer is the account key in force; for CreateAccount the signer, the
  // user and the grant's key are one, and the grant was issued here and not used yet.
  // PutKeyring must be at the next epoch, with one link per epoch, wrapping exactly the user's
  // active devices except the excluded one, which then becomes inactive.

  // ---- shares ----
  // Stores the row as given (the test builds and seals it). GetShare verifies the envelope and
  // serves the row to the share id itself (a link) or to an active device of the recipient or
  // of the owner; else Denied "share не найден", and "share отозван" once revoked.
  void put_share(store_proto::ShareRow row);
  void revoke_share(const store_proto::PublicKey& owner, const store_proto::Bytes32& id, std::uint64_t at_ms);
  std::optional<store_proto::ShareRow> share(const store_proto::PublicKey& owner, const store_proto::Bytes32& id) const;
  // ListShares gives an active device's user's rows by (owner, id) after `after`, at most
  // `page_size` a page (0: as asked), with `next` while more follow. SubmitUserOp RevokeLinks
  // without a value stamps the request's time as `revoked_ms` on the user's unrevoked links.
  void set_share_pages(std::size_t page_size);
  // ClaimShare verifies the envelope under "share-claim" with the share id as signer and a live
  // link share; each claim's endpoint key is kept in order. SubmitUserOp CreateShare stores a
  // new row for its signer's account.
  std::vector<store_proto::Bytes32> claims(const store_proto::PublicKey& owner, const store_proto::Bytes32& id) const;
  // Requests of this kind (ApiRequest::name()) are read and never answered while held; they are
  // counted as they arrive.
  void hold_requests(std::string kind, bool held);

  // ---- roots ----
  std::optional<store_proto::Root> root(const store_proto::PublicKey& user) const;
  // Stores a root as it is, unchecked (a control plane that signs or restores roots itself).
  void put_root(store_proto::Root root);
  // The next `count` GetRoot requests get `root` (none: no root) instead of the stored one.
  void serve_root(std::optional<store_proto::Root> root, std::uint32_t count);
  // The next `count` GetRoot answers leave `delay` late.
  void delay_roots(std::chrono::milliseconds delay, std::uint32_t count);
  // The next `count` CasRoot requests are refused for a stale key epoch.
  void refuse_stale_epoch(std::uint32_t count);
  // CasRoot answers refusals with Denied: a bad signature, or a signer that is neither the
  // account key nor a device with a wrap; a root epoch below the key ring's gets
  // "эпоха ключей устарела".

  // ---- registry ----
  // The registry's (epoch, version); every page carries it with one hash over all entries.
  // Each change of the entries below moves the version on by one.
  void set_registry_version(store_proto::VersionNo version);
  // At most this many entries per page whatever the request asks (0: no cap).
  void set_page_cap(std::size_t cap);
  void set_registry_faults(RegistryFaults faults);
  // The status the control plane reports for the node now (the entry keeps its signed one).
  void set_node_status(const store_proto::PeerId& node, store_proto::NodeStatus status);
  // The node's entry is served with a signature that does not verify.
  void break_entry_signature(const store_proto::PeerId& node);
  // Adds signed entries to the registry.
  void add_storage_nodes(std::vector<store_proto::NodeEntry> entries);

  // ---- any request ----
  void set_config(store_proto::ConfigMap config);
  // The leader answers the next `count` requests of this kind (ApiRequest::name()) with
  // `answer`.
  void set_canned(std::string kind, store_proto::ApiResponse answer, std::uint32_t count = UINT32_MAX);
  // Requests of this kind the leader received.
  std::uint64_t request_count(std::string_view kind) const;
  // Requests of every kind the leader received.
  std::uint64_t request_total() const;

  // Stops every node and closes its endpoint.
  asio::awaitable<void> stop();

  struct State;

 private:
  explicit ControlPlane(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

class Cluster;

// A control plane run as one of a cluster's components ("control_plane"), publishing the
// cluster's storage nodes in ListNodes; stopped with the cluster.
class ControlPlaneComponent;
std::shared_ptr<ControlPlaneComponent> attach_control_plane(Cluster& cluster, ControlPlaneOptions options = {});
ControlPlane& control_plane_of(ControlPlaneComponent& component);

}  // namespace cluster
