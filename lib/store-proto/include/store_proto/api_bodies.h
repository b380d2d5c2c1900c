#pragma once

// The control-plane protocol ("/store/ctl-api/1"): ApiRequest (22 variants) and ApiResponse (26
// variants), the bodies only requests carry, the signed forms of requests and the exact bytes
// their signatures cover. One request and one answer per stream, each a versioned message.
//
// The variant order is the index on the wire. The client builds 12 of the requests; the others
// are sent by other parties of the protocol and only their layouts are fixed, so the names of
// their forms and fields below describe the layout, not a meaning the client relies on.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_core/crypto.h"
#include "store_core/keyring.h"
#include "store_proto/api_records.h"
#include "store_proto/frame.h"
#include "store_proto/bundle.h"
#include "store_proto/registry.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

// ---- bodies of signed user requests ----

namespace user_op {

struct CreateAccount {
  PeerId device;
  Keyring keyring;
  Grant grant;

  static constexpr auto fields = wire::fields(wire::field("device", &CreateAccount::device),
                                            wire::field("keyring", &CreateAccount::keyring),
                                            wire::field("grant", &CreateAccount::grant));
  STORE_PROTO_RECORD(CreateAccount);
};

// An epoch secret sealed to the named device.
struct AddWrap {
  PeerId device;
  std::uint64_t epoch = 0;
  Bytes wrap;

  static constexpr auto fields = wire::fields(wire::field("device", &AddWrap::device),
                                            wire::field("epoch", &AddWrap::epoch), wire::field("wrap", &AddWrap::wrap));
  STORE_PROTO_RECORD(AddWrap);
};

struct SetEscrow {
  EscrowRecord escrow;

  static constexpr auto fields = wire::fields(wire::field("escrow", &SetEscrow::escrow));
  STORE_PROTO_RECORD(SetEscrow);
};

struct StartRotation {
  PublicKey new_key{};
  Bytes32 escrow_pub{};
  EscrowRecord escrow;

  static constexpr auto fields = wire::fields(wire::key("new_key", &StartRotation::new_key),
                                            wire::field("escrow_pub", &StartRotation::escrow_pub),
                                            wire::field("escrow", &StartRotation::escrow));
  STORE_PROTO_RECORD(StartRotation);
};

// An epoch secret sealed to the sending device, which the request does not name.
struct AddOwnWrap {
  std::uint64_t epoch = 0;
  Bytes wrap;

  static constexpr auto fields = wire::fields(wire::field("epoch", &AddOwnWrap::epoch),
                                            wire::field("wrap", &AddOwnWrap::wrap));
  STORE_PROTO_RECORD(AddOwnWrap);
};

struct PutKeyring {
  // The device left out of the new ring although the control plane still lists it.
  std::optional<Bytes32> excluded;
  Keyring keyring;

  static constexpr auto fields = wire::fields(wire::field("excluded", &PutKeyring::excluded),
                                            wire::field("keyring", &PutKeyring::keyring));
  STORE_PROTO_RECORD(PutKeyring);
};

struct CreateInvite {
  PublicKey auth_key{};
  std::uint64_t epoch = 0;
  // The epoch's secret sealed under the invitation's key.
  Bytes sealed;
  std::uint64_t expires_ms = 0;

  static constexpr auto fields = wire::fields(wire::key("auth_key", &CreateInvite::auth_key),
                                            wire::field("epoch", &CreateInvite::epoch),
                                            wire::field("sealed", &CreateInvite::sealed),
                                            wire::field("expires_ms", &CreateInvite::expires_ms));
  STORE_PROTO_RECORD(CreateInvite);
};

struct OptionKey {
  std::optional<PublicKey> value;

  static constexpr auto fields = wire::fields(wire::key("value", &OptionKey::value));
  STORE_PROTO_RECORD(OptionKey);
};

using NoArgs = Unit<"NoArgs">;

struct CreateShare {
  Bytes32 id{};
  ShareTarget to;
  ShareMode mode;
  Bytes owner_ref;
  std::vector<Bytes32> manifests;
  Bytes sealed;
  std::optional<std::uint64_t> expires_ms;

  static constexpr auto fields = wire::fields(wire::field("id", &CreateShare::id), wire::field("to", &CreateShare::to),
                                            wire::field("mode", &CreateShare::mode),
                                            wire::field("owner_ref", &CreateShare::owner_ref),
                                            wire::field("manifests", &CreateShare::manifests),
                                            wire::field("sealed", &CreateShare::sealed),
                                            wire::field("expires_ms", &CreateShare::expires_ms));
  STORE_PROTO_RECORD(CreateShare);
};

struct UpdateShare {
  Bytes32 id{};
  std::optional<std::vector<Bytes32>> manifests;
  std::optional<Bytes> owner_ref;
  std::optional<Bytes> sealed;
  std::optional<std::uint64_t> expires_ms;

  static constexpr auto fields = wire::fields(wire::field("id", &UpdateShare::id),
                                            wire::field("manifests", &UpdateShare::manifests),
                                            wire::field("owner_ref", &UpdateShare::owner_ref),
                                            wire::field("sealed", &UpdateShare::sealed),
                                            wire::field("expires_ms", &UpdateShare::expires_ms));
  STORE_PROTO_RECORD(UpdateShare);
};

// Absent: every share link of the user.
struct RevokeLinks {
  std::optional<Bytes32> value;

  static constexpr auto fields = wire::fields(wire::field("value", &RevokeLinks::value));
  STORE_PROTO_RECORD(RevokeLinks);
};

}  // namespace user_op

// The account operations.
struct UserOp
    : VariantOf<UserOp, user_op::CreateAccount, user_op::AddWrap, user_op::SetEscrow, user_op::StartRotation,
                user_op::AddOwnWrap, user_op::PutKeyring, user_op::CreateInvite, user_op::OptionKey, user_op::NoArgs,
                user_op::CreateShare, user_op::UpdateShare, user_op::RevokeLinks> {
  using VariantOf::VariantOf;
  using CreateAccount = user_op::CreateAccount;
  using AddWrap = user_op::AddWrap;
  using SetEscrow = user_op::SetEscrow;
  using StartRotation = user_op::StartRotation;
  using AddOwnWrap = user_op::AddOwnWrap;
  using PutKeyring = user_op::PutKeyring;
  using CreateInvite = user_op::CreateInvite;
  using OptionKey = user_op::OptionKey;
  using NoArgs = user_op::NoArgs;
  using CreateShare = user_op::CreateShare;
  using UpdateShare = user_op::UpdateShare;
  using RevokeLinks = user_op::RevokeLinks;
};

// The body of SubmitUserOp. `user` names the account; the envelope's signer is the account key
// in force, which differs from `user` after a key rotation.
struct UserRequest {
  PublicKey user{};
  UserOp op;

  static constexpr auto fields = wire::fields(wire::key("user", &UserRequest::user), wire::field("op", &UserRequest::op));
  STORE_PROTO_RECORD(UserRequest);
};

// The body of TakeInvite: 130 bytes. The joining device is the envelope's signer, not a field.
struct InviteTake {
  PublicKey user{};
  PublicKey auth_key{};
  // By the invitation's authentication key over the invitation proof message.
  Signature sig{};

  static constexpr auto fields = wire::fields(wire::key("user", &InviteTake::user),
                                            wire::key("auth_key", &InviteTake::auth_key),
                                            wire::field("sig", &InviteTake::sig));
  STORE_PROTO_RECORD(InviteTake);
};

// The body of GetShare: names one share row.
struct ShareRef {
  PublicKey owner{};
  Bytes32 id{};

  static constexpr auto fields = wire::fields(wire::key("owner", &ShareRef::owner), wire::field("id", &ShareRef::id));
  STORE_PROTO_RECORD(ShareRef);
};

// The body of ClaimShare.
struct ShareClaim {
  PublicKey owner{};
  Bytes32 id{};
  Bytes32 proof{};

  static constexpr auto fields = wire::fields(wire::key("owner", &ShareClaim::owner), wire::field("id", &ShareClaim::id),
                                            wire::field("proof", &ShareClaim::proof));
  STORE_PROTO_RECORD(ShareClaim);
};

// A share-list cursor: the owner and id at which the next page starts.
using ShareCursor = std::pair<PublicKey, Bytes32>;

// The body of ListShares.
struct ShareQuery {
  std::uint8_t selector = 0;
  std::optional<ShareCursor> after;
  std::uint32_t limit = 0;

  static constexpr auto fields = wire::fields(wire::field("selector", &ShareQuery::selector),
                                            wire::key("after", &ShareQuery::after),
                                            wire::field("limit", &ShareQuery::limit));
  STORE_PROTO_RECORD(ShareQuery);
};

// ---- bodies of the signed requests the client never sends (layouts only) ----

namespace report {
struct Shard {
  Bytes32 id{};
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint64_t size = 0;

  static constexpr auto fields = wire::fields(wire::field("id", &Shard::id), wire::field("index", &Shard::index),
                                            wire::field("count", &Shard::count), wire::field("size", &Shard::size));
  STORE_PROTO_RECORD(Shard);
};
struct Node {
  std::uint64_t value = 0;
  std::uint8_t code = 0;

  static constexpr auto fields = wire::fields(wire::field("value", &Node::value), wire::field("code", &Node::code));
  STORE_PROTO_RECORD(Node);
};
}  // namespace report

struct Report : VariantOf<Report, report::Shard, report::Node> {
  using VariantOf::VariantOf;
  using Shard = report::Shard;
  using Node = report::Node;
};

namespace command {
using AddNode = Tuple<"AddNode", NodeEntry>;
using UpdateNode = Tuple<"UpdateNode", NodeEntry>;
struct SetConfig {
  std::string key;
  std::string value;

  static constexpr auto fields = wire::fields(wire::field("key", &SetConfig::key),
                                            wire::field("value", &SetConfig::value));
  STORE_PROTO_RECORD(SetConfig);
};
struct PutGrant {
  Bytes32 id{};
  std::vector<std::string> texts;

  static constexpr auto fields = wire::fields(wire::field("id", &PutGrant::id), wire::field("texts", &PutGrant::texts));
  STORE_PROTO_RECORD(PutGrant);
};
struct RevokeGrant {
  Bytes32 id{};

  static constexpr auto fields = wire::fields(wire::field("id", &RevokeGrant::id));
  STORE_PROTO_RECORD(RevokeGrant);
};
using Snapshot = Unit<"Snapshot">;
struct SetQuota {
  PublicKey user{};
  std::uint64_t quota = 0;

  static constexpr auto fields = wire::fields(wire::key("user", &SetQuota::user), wire::field("quota", &SetQuota::quota));
  STORE_PROTO_RECORD(SetQuota);
};
struct SetFlags {
  PublicKey user{};
  bool unlimited = false;
  bool frozen = false;

  static constexpr auto fields = wire::fields(wire::key("user", &SetFlags::user),
                                            wire::field("unlimited", &SetFlags::unlimited),
                                            wire::field("frozen", &SetFlags::frozen));
  STORE_PROTO_RECORD(SetFlags);
};
// The three forms that carry a single user key.
template <Name N>
struct UserKey {
  PublicKey user{};

  static constexpr auto fields = wire::fields(wire::key("user", &UserKey::user));
  void encode(Writer& w) const { wire::encode_fields(w, *this); }
  static Decoded<UserKey> decode(Reader& r) { return wire::decode_fields<UserKey>(r); }
  void debug(DebugOut& out) const { wire::debug_tuple(out, N.text, *this); }
  friend bool operator==(const UserKey&, const UserKey&) = default;
};
using FreezeUser = UserKey<"FreezeUser">;
using ThawUser = UserKey<"ThawUser">;
using RemoveUser = UserKey<"RemoveUser">;
}  // namespace command

struct Command : VariantOf<Command, command::AddNode, command::UpdateNode, command::SetConfig, command::PutGrant,
                           command::RevokeGrant, command::Snapshot, command::SetQuota, command::SetFlags,
                           command::FreezeUser, command::ThawUser, command::RemoveUser> {
  using VariantOf::VariantOf;
};

// The body of ListGrants: a list of 32-byte values, shown as the list itself.
struct GrantIds {
  std::vector<Bytes32> ids;

  static constexpr auto fields = wire::fields(wire::field("ids", &GrantIds::ids));
  STORE_PROTO_CODEC(GrantIds);
  void debug(DebugOut& out) const { out.value(ids); }
  friend bool operator==(const GrantIds&, const GrantIds&) = default;
};

namespace registration_claim {
// One of four values, written as an enum index.
struct Level {
  std::uint8_t value = 0;

  void encode(Writer& w) const { w.index(value); }
  static Decoded<Level> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("Level", value); }
  friend bool operator==(const Level&, const Level&) = default;
};
using Amount = Tuple<"Amount", std::uint64_t>;
}  // namespace registration_claim

struct RegistrationClaim : VariantOf<RegistrationClaim, registration_claim::Level, registration_claim::Amount> {
  using VariantOf::VariantOf;
};

namespace registration {
using Entry = Tuple<"Entry", NodeEntry>;
struct Quota {
  PublicKey key{};
  std::uint64_t value = 0;

  static constexpr auto fields = wire::fields(wire::key("key", &Quota::key), wire::field("value", &Quota::value));
  STORE_PROTO_RECORD(Quota);
};
struct Flag {
  PublicKey key{};
  bool value = false;

  static constexpr auto fields = wire::fields(wire::key("key", &Flag::key), wire::field("value", &Flag::value));
  STORE_PROTO_RECORD(Flag);
};
struct Attested {
  NodeEntry entry;
  PublicKey key{};
  std::uint64_t value = 0;
  std::array<std::uint8_t, 16> nonce{};
  Bytes32 digest{};
  RegistrationClaim claim;
  Signature sig{};

  static constexpr auto fields = wire::fields(wire::field("entry", &Attested::entry), wire::key("key", &Attested::key),
                                            wire::field("value", &Attested::value),
                                            wire::field("nonce", &Attested::nonce),
                                            wire::field("digest", &Attested::digest),
                                            wire::field("claim", &Attested::claim), wire::field("sig", &Attested::sig));
  STORE_PROTO_RECORD(Attested);
};
}  // namespace registration

struct RegistrationForm : VariantOf<RegistrationForm, registration::Entry, registration::Quota, registration::Flag,
                                    registration::Attested> {
  using VariantOf::VariantOf;
};

// The body of SubmitRegistration: the registrar's certificate, then the form.
struct Registration {
  RegistrarCert cert;
  RegistrationForm form;

  static constexpr auto fields = wire::fields(wire::field("cert", &Registration::cert),
                                            wire::field("form", &Registration::form));
  STORE_PROTO_RECORD(Registration);
};

// ---- requests ----

namespace api_request {

struct GetRoot {
  PublicKey user{};
  // The highest root version this client has seen; absent when the caller asks without it.
  std::optional<std::uint64_t> seen_version;

  static constexpr auto fields = wire::fields(wire::key("user", &GetRoot::user),
                                            wire::field("seen_version", &GetRoot::seen_version));
  STORE_PROTO_RECORD(GetRoot);
};

struct CasRoot {
  std::uint64_t expected_version = 0;
  // Signed with version expected_version + 1.
  Root root;

  static constexpr auto fields = wire::fields(wire::field("expected_version", &CasRoot::expected_version),
                                            wire::field("root", &CasRoot::root));
  STORE_PROTO_RECORD(CasRoot);
};

// Signed by the escrow authentication key derived from the password, not by `user`.
struct GetEscrow {
  PublicKey user{};
  std::uint64_t ts_ms = 0;
  Signature sig{};

  static constexpr auto fields = wire::fields(wire::key("user", &GetEscrow::user),
                                            wire::field("ts_ms", &GetEscrow::ts_ms),
                                            wire::field("sig", &GetEscrow::sig));
  STORE_PROTO_RECORD(GetEscrow);
};

using SubmitUserOp = Tuple<"SubmitUserOp", Signed<UserRequest>>;

struct GetAccount {
  PublicKey user{};

  static constexpr auto fields = wire::fields(wire::key("user", &GetAccount::user));
  STORE_PROTO_RECORD(GetAccount);
};

using SubmitReport = Tuple<"SubmitReport", Signed<Report>>;
using GetConfig = Unit<"GetConfig">;

// A page request whose cursor is a PeerId.
template <Name N>
struct PeerPage {
  std::optional<PeerId> after;
  std::uint32_t limit = 0;

  static constexpr auto fields = wire::fields(wire::field("after", &PeerPage::after), wire::field("limit", &PeerPage::limit));
  void encode(Writer& w) const { wire::encode_fields(w, *this); }
  static Decoded<PeerPage> decode(Reader& r) { return wire::decode_fields<PeerPage>(r); }
  void debug(DebugOut& out) const { wire::debug_record(out, N.text, *this); }
  friend bool operator==(const PeerPage&, const PeerPage&) = default;
};

// A page request whose cursor is a public key.
template <Name N>
struct KeyPage {
  std::optional<PublicKey> after;
  std::uint32_t limit = 0;

  static constexpr auto fields = wire::fields(wire::key("after", &KeyPage::after), wire::field("limit", &KeyPage::limit));
  void encode(Writer& w) const { wire::encode_fields(w, *this); }
  static Decoded<KeyPage> decode(Reader& r) { return wire::decode_fields<KeyPage>(r); }
  void debug(DebugOut& out) const { wire::debug_record(out, N.text, *this); }
  friend bool operator==(const KeyPage&, const KeyPage&) = default;
};

using ListNodes = PeerPage<"ListNodes">;
using ListDevices = PeerPage<"ListDevices">;
using ListRoots = KeyPage<"ListRoots">;
using RunCommand = Tuple<"RunCommand", Signed<Command>>;
using GetStatus = Unit<"GetStatus">;
using TakeInvite = Tuple<"TakeInvite", Signed<InviteTake>>;
using ListQuotas = KeyPage<"ListQuotas">;
using GetShare = Tuple<"GetShare", Signed<ShareRef>>;
using ListShares = Tuple<"ListShares", Signed<ShareQuery>>;
using ClaimShare = Tuple<"ClaimShare", Signed<ShareClaim>>;
using ListGrants = Tuple<"ListGrants", Signed<GrantIds>>;
using SubmitRegistration = Tuple<"SubmitRegistration", Signed<Registration>>;
using ListBuilds = PeerPage<"ListBuilds">;

struct GetDeviceUser {
  PublicKey key{};

  static constexpr auto fields = wire::fields(wire::key("key", &GetDeviceUser::key));
  STORE_PROTO_RECORD(GetDeviceUser);
};

struct ListRootChanges {
  std::uint64_t start = 0;
  std::uint32_t limit = 0;

  static constexpr auto fields = wire::fields(wire::field("start", &ListRootChanges::start),
                                            wire::field("limit", &ListRootChanges::limit));
  STORE_PROTO_RECORD(ListRootChanges);
};

}  // namespace api_request

struct ApiRequest
    : VariantOf<ApiRequest, api_request::GetRoot, api_request::CasRoot, api_request::GetEscrow,
                api_request::SubmitUserOp, api_request::GetAccount, api_request::SubmitReport, api_request::GetConfig,
                api_request::ListNodes, api_request::ListDevices, api_request::ListRoots, api_request::RunCommand,
                api_request::GetStatus, api_request::TakeInvite, api_request::ListQuotas, api_request::GetShare,
                api_request::ListShares, api_request::ClaimShare, api_request::ListGrants,
                api_request::SubmitRegistration, api_request::ListBuilds, api_request::GetDeviceUser,
                api_request::ListRootChanges> {
  using VariantOf::VariantOf;
  using GetRoot = api_request::GetRoot;
  using CasRoot = api_request::CasRoot;
  using GetEscrow = api_request::GetEscrow;
  using SubmitUserOp = api_request::SubmitUserOp;
  using GetAccount = api_request::GetAccount;
  using SubmitReport = api_request::SubmitReport;
  using GetConfig = api_request::GetConfig;
  using ListNodes = api_request::ListNodes;
  using ListDevices = api_request::ListDevices;
  using ListRoots = api_request::ListRoots;
  using RunCommand = api_request::RunCommand;
  using GetStatus = api_request::GetStatus;
  using TakeInvite = api_request::TakeInvite;
  using ListQuotas = api_request::ListQuotas;
  using GetShare = api_request::GetShare;
  using ListShares = api_request::ListShares;
  using ClaimShare = api_request::ClaimShare;
  using ListGrants = api_request::ListGrants;
  using SubmitRegistration = api_request::SubmitRegistration;
  using ListBuilds = api_request::ListBuilds;
  using GetDeviceUser = api_request::GetDeviceUser;
  using ListRootChanges = api_request::ListRootChanges;

  // The variant's name, as error texts put it before the answer ("GetRoot: …").
  std::string_view name() const;
  // False for RunCommand and TakeInvite: once the outcome of a send is unknown they must not be
  // sent again, since the first send may have been applied.
  bool may_send_again() const;
  // Appends the variant index and the payload; cannot fail.
  void serialize(Bytes& out) const;
};

// ---- answers ----

namespace api_response {

using Root = Tuple<"Root", std::optional<store_proto::Root>>;
using CasOk = Unit<"CasOk">;

// `current` is the root stored now; absent when there is none.
struct CasConflict {
  std::optional<store_proto::Root> current;

  static constexpr auto fields = wire::fields(wire::field("current", &CasConflict::current));
  STORE_PROTO_RECORD(CasConflict);
};

using Escrow = Tuple<"Escrow", std::optional<EscrowRecord>>;
using Ok = Unit<"Ok">;

struct Config {
  ConfigMap value;

  static constexpr auto fields = wire::fields(wire::field("value", &Config::value));
  STORE_PROTO_RECORD(Config);
};

struct Nodes {
  std::vector<NodeView> nodes;
  std::optional<PeerId> next;
  SignedVersion version;

  static constexpr auto fields = wire::fields(wire::field("nodes", &Nodes::nodes), wire::field("next", &Nodes::next),
                                            wire::field("version", &Nodes::version));
  STORE_PROTO_RECORD(Nodes);
};

struct Devices {
  std::vector<Device> devices;
  std::optional<PeerId> next;

  static constexpr auto fields = wire::fields(wire::field("devices", &Devices::devices),
                                            wire::field("next", &Devices::next));
  STORE_PROTO_RECORD(Devices);
};

struct Roots {
  std::vector<store_proto::Root> roots;
  std::optional<PublicKey> next;

  static constexpr auto fields = wire::fields(wire::field("roots", &Roots::roots), wire::key("next", &Roots::next));
  STORE_PROTO_RECORD(Roots);
};

using Snapshot = Tuple<"Snapshot", Bytes>;
using Status = Tuple<"Status", store_proto::Status>;

// Never reaches an operation: the control-plane client retries with the leader.
struct NotLeader {
  std::optional<PeerAddr> leader;

  static constexpr auto fields = wire::fields(wire::field("leader", &NotLeader::leader));
  STORE_PROTO_RECORD(NotLeader);
};

using Denied = Tuple<"Denied", std::string>;
using RateLimited = Unit<"RateLimited">;
using Error = Tuple<"Error", std::string>;

struct Invite {
  std::uint64_t epoch = 0;
  Bytes sealed;

  static constexpr auto fields = wire::fields(wire::field("epoch", &Invite::epoch),
                                            wire::field("sealed", &Invite::sealed));
  STORE_PROTO_RECORD(Invite);
};

using Account = Tuple<"Account", std::optional<store_proto::Account>>;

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

  static constexpr auto fields = wire::fields(wire::field("shares", &Shares::shares), wire::key("next", &Shares::next));
  STORE_PROTO_RECORD(Shares);
};

struct Claimed {
  std::uint64_t expires_ms = 0;

  static constexpr auto fields = wire::fields(wire::field("expires_ms", &Claimed::expires_ms));
  STORE_PROTO_RECORD(Claimed);
};

using Grants = Tuple<"Grants", std::vector<GuestGrant>>;

struct Unsupported {
  std::uint8_t proto = 0;
  std::uint64_t build_version = 0;

  static constexpr auto fields = wire::fields(wire::field("proto", &Unsupported::proto),
                                            wire::field("build_version", &Unsupported::build_version));
  STORE_PROTO_RECORD(Unsupported);
};

struct Builds {
  std::vector<std::pair<PeerId, NodeBuild>> builds;
  std::optional<PeerId> next;

  static constexpr auto fields = wire::fields(wire::field("builds", &Builds::builds), wire::field("next", &Builds::next));
  STORE_PROTO_RECORD(Builds);
};

struct DeviceUser {
  std::optional<PublicKey> value;

  static constexpr auto fields = wire::fields(wire::key("value", &DeviceUser::value));
  STORE_PROTO_RECORD(DeviceUser);
};

struct RootChanges {
  std::vector<RootChange> changes;
  // The feed position to continue from.
  std::uint64_t next = 0;

  static constexpr auto fields = wire::fields(wire::field("changes", &RootChanges::changes),
                                            wire::field("next", &RootChanges::next));
  STORE_PROTO_RECORD(RootChanges);
};

}  // namespace api_response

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

// ---- signing ----

namespace api {

// Signs `body` as a control-plane request under `label`: the envelope's signer is the key's
// public half, and `sig` covers "store/ctl-api/v2", the label's length and bytes, the signer,
// ts_ms as 8 bytes little-endian, then the versioned body.
template <class T>
Signed<T> sign_request(const store_core::crypto::SigningKey& key, std::uint64_t ts_ms, std::string_view label,
                       T body) {
  return Signed<T>::sign(key, ts_ms, label, std::move(body));
}

inline constexpr std::size_t kEscrowQueryMessageLen = 59;
inline constexpr std::size_t kInviteTakeMessageLen = 84;

// "store/escrow-get/v1" ‖ user ‖ ts_ms (u64 LE).
std::array<std::uint8_t, kEscrowQueryMessageLen> escrow_query_message(const PublicKey& user, std::uint64_t ts_ms);
// The GetEscrow payload, signed by the escrow authentication key.
api_request::GetEscrow escrow_query(const store_core::crypto::SigningKey& auth, const PublicKey& user,
                                    std::uint64_t ts_ms);

// "store/invite-take/v3" ‖ the invitation's user key ‖ the joining device's key.
std::array<std::uint8_t, kInviteTakeMessageLen> invite_take_message(const PublicKey& user, const PublicKey& device);
// The invitation proof, signed by the invitation's authentication key. The device key is not in
// it: the same device signs the enclosing TakeInvite envelope.
InviteTake invite_take(const store_core::crypto::SigningKey& auth, const PublicKey& user, const PublicKey& device);

// The end of an invitation's validity: now + lifetime, saturating at the largest u64.
std::uint64_t invite_expires_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms);

}  // namespace api

// ---- versioned messages ----

namespace lib {

// The payload of a request frame: the byte 1, then ApiRequest::serialize. Cannot fail.
Bytes encode_api_request(const ApiRequest& request);
// Empty: Empty; a first byte other than 1: Version; a body that does not decode: Encoding.
FrameResult<ApiResponse> decode_api_response(ByteSpan message);

// The control plane's side of the same two frames.
Bytes encode_api_response(const ApiResponse& response);
FrameResult<ApiRequest> decode_api_request(ByteSpan message);

}  // namespace lib

}  // namespace store_proto
