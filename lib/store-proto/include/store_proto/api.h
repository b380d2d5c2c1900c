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

  void encode(Writer& w) const;
  static Decoded<CreateAccount> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const CreateAccount&, const CreateAccount&) = default;
};

// An epoch secret sealed to the named device.
struct AddWrap {
  PeerId device;
  std::uint64_t epoch = 0;
  Bytes wrap;

  void encode(Writer& w) const;
  static Decoded<AddWrap> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const AddWrap&, const AddWrap&) = default;
};

struct SetEscrow {
  EscrowRecord escrow;

  void encode(Writer& w) const { escrow.encode(w); }
  static Decoded<SetEscrow> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("SetEscrow").field("escrow", escrow); }
  friend bool operator==(const SetEscrow&, const SetEscrow&) = default;
};

struct StartRotation {
  PublicKey new_key{};
  Bytes32 escrow_pub{};
  EscrowRecord escrow;

  void encode(Writer& w) const;
  static Decoded<StartRotation> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const StartRotation&, const StartRotation&) = default;
};

// An epoch secret sealed to the sending device, which the request does not name.
struct AddOwnWrap {
  std::uint64_t epoch = 0;
  Bytes wrap;

  void encode(Writer& w) const;
  static Decoded<AddOwnWrap> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("AddOwnWrap").field("epoch", epoch).field("wrap", wrap); }
  friend bool operator==(const AddOwnWrap&, const AddOwnWrap&) = default;
};

struct PutKeyring {
  // Judged by the control plane only; the client leaves it absent.
  std::optional<Bytes32> expected;
  Keyring keyring;

  void encode(Writer& w) const;
  static Decoded<PutKeyring> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("PutKeyring").field("expected", expected).field("keyring", keyring); }
  friend bool operator==(const PutKeyring&, const PutKeyring&) = default;
};

struct CreateInvite {
  PublicKey auth_key{};
  std::uint64_t epoch = 0;
  // The epoch's secret sealed under the invitation's key.
  Bytes sealed;
  std::uint64_t expires_ms = 0;

  void encode(Writer& w) const;
  static Decoded<CreateInvite> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const CreateInvite&, const CreateInvite&) = default;
};

struct OptionKey {
  std::optional<PublicKey> value;

  void encode(Writer& w) const { write_opt_key(w, value); }
  static Decoded<OptionKey> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("OptionKey", value); }
  friend bool operator==(const OptionKey&, const OptionKey&) = default;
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

  void encode(Writer& w) const;
  static Decoded<CreateShare> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const CreateShare&, const CreateShare&) = default;
};

struct UpdateShare {
  Bytes32 id{};
  std::optional<std::vector<Bytes32>> manifests;
  std::optional<Bytes> owner_ref;
  std::optional<Bytes> sealed;
  std::optional<std::uint64_t> expires_ms;

  void encode(Writer& w) const;
  static Decoded<UpdateShare> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const UpdateShare&, const UpdateShare&) = default;
};

// Absent: every share link of the user.
struct RevokeLinks {
  std::optional<Bytes32> value;

  void encode(Writer& w) const { write_opt_bytes32(w, value); }
  static Decoded<RevokeLinks> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("RevokeLinks", value); }
  friend bool operator==(const RevokeLinks&, const RevokeLinks&) = default;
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

  void encode(Writer& w) const;
  static Decoded<UserRequest> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("UserRequest").field("user", user).field("op", op); }
  friend bool operator==(const UserRequest&, const UserRequest&) = default;
};

// The body of TakeInvite: 130 bytes. The joining device is the envelope's signer, not a field.
struct InviteTake {
  PublicKey user{};
  PublicKey auth_key{};
  // By the invitation's authentication key over the invitation proof message.
  Signature sig{};

  void encode(Writer& w) const;
  static Decoded<InviteTake> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const InviteTake&, const InviteTake&) = default;
};

// The body of GetShare: names one share row.
struct ShareRef {
  PublicKey owner{};
  Bytes32 id{};

  void encode(Writer& w) const;
  static Decoded<ShareRef> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("ShareRef").field("owner", owner).field("id", id); }
  friend bool operator==(const ShareRef&, const ShareRef&) = default;
};

// The body of ClaimShare.
struct ShareClaim {
  PublicKey owner{};
  Bytes32 id{};
  Bytes32 proof{};

  void encode(Writer& w) const;
  static Decoded<ShareClaim> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const ShareClaim&, const ShareClaim&) = default;
};

// A share-list cursor: the owner and id at which the next page starts.
using ShareCursor = std::pair<PublicKey, Bytes32>;
void write_opt_share_cursor(Writer& w, const std::optional<ShareCursor>& v);
Decoded<std::optional<ShareCursor>> read_opt_share_cursor(Reader& r);

// The body of ListShares.
struct ShareQuery {
  std::uint8_t selector = 0;
  std::optional<ShareCursor> after;
  std::uint32_t limit = 0;

  void encode(Writer& w) const;
  static Decoded<ShareQuery> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const ShareQuery&, const ShareQuery&) = default;
};

// ---- bodies of the signed requests the client never sends (layouts only) ----

namespace report {
struct Shard {
  Bytes32 id{};
  std::uint32_t index = 0;
  std::uint32_t count = 0;
  std::uint64_t size = 0;

  void encode(Writer& w) const;
  static Decoded<Shard> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const Shard&, const Shard&) = default;
};
struct Node {
  std::uint64_t value = 0;
  std::uint8_t code = 0;

  void encode(Writer& w) const;
  static Decoded<Node> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Node").field("value", value).field("code", code); }
  friend bool operator==(const Node&, const Node&) = default;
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

  void encode(Writer& w) const;
  static Decoded<SetConfig> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("SetConfig").field("key", key).field("value", value); }
  friend bool operator==(const SetConfig&, const SetConfig&) = default;
};
struct PutGrant {
  Bytes32 id{};
  std::vector<std::string> texts;

  void encode(Writer& w) const;
  static Decoded<PutGrant> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("PutGrant").field("id", id).field("texts", texts); }
  friend bool operator==(const PutGrant&, const PutGrant&) = default;
};
struct RevokeGrant {
  Bytes32 id{};

  void encode(Writer& w) const { w.fixed(id); }
  static Decoded<RevokeGrant> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("RevokeGrant", id); }
  friend bool operator==(const RevokeGrant&, const RevokeGrant&) = default;
};
using Snapshot = Unit<"Snapshot">;
struct SetQuota {
  PublicKey user{};
  std::uint64_t quota = 0;

  void encode(Writer& w) const;
  static Decoded<SetQuota> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("SetQuota").field("user", user).field("quota", quota); }
  friend bool operator==(const SetQuota&, const SetQuota&) = default;
};
struct SetFlags {
  PublicKey user{};
  bool unlimited = false;
  bool frozen = false;

  void encode(Writer& w) const;
  static Decoded<SetFlags> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const SetFlags&, const SetFlags&) = default;
};
// The three forms that carry a single user key.
template <Name N>
struct UserKey {
  PublicKey user{};

  void encode(Writer& w) const { w.public_key(user); }
  static Decoded<UserKey> decode(Reader& r) {
    UserKey x;
    STORE_TRY(x.user, r.public_key());
    return x;
  }
  void debug(DebugOut& out) const { out.tuple(N.text, user); }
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

  void encode(Writer& w) const { write_bytes32_list(w, ids); }
  static Decoded<GrantIds> decode(Reader& r);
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

  void encode(Writer& w) const;
  static Decoded<Quota> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Quota").field("key", key).field("value", value); }
  friend bool operator==(const Quota&, const Quota&) = default;
};
struct Flag {
  PublicKey key{};
  bool value = false;

  void encode(Writer& w) const;
  static Decoded<Flag> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Flag").field("key", key).field("value", value); }
  friend bool operator==(const Flag&, const Flag&) = default;
};
struct Attested {
  NodeEntry entry;
  PublicKey key{};
  std::uint64_t value = 0;
  std::array<std::uint8_t, 16> nonce{};
  Bytes32 digest{};
  RegistrationClaim claim;
  Signature sig{};

  void encode(Writer& w) const;
  static Decoded<Attested> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const Attested&, const Attested&) = default;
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

  void encode(Writer& w) const;
  static Decoded<Registration> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Registration").field("cert", cert).field("form", form); }
  friend bool operator==(const Registration&, const Registration&) = default;
};

// ---- requests ----

namespace api_request {

struct GetRoot {
  PublicKey user{};
  // The highest root version this client has seen; absent when the caller asks without it.
  std::optional<std::uint64_t> seen_version;

  void encode(Writer& w) const;
  static Decoded<GetRoot> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("GetRoot").field("user", user).field("seen_version", seen_version); }
  friend bool operator==(const GetRoot&, const GetRoot&) = default;
};

struct CasRoot {
  std::uint64_t expected_version = 0;
  // Signed with version expected_version + 1.
  Root root;

  void encode(Writer& w) const;
  static Decoded<CasRoot> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("CasRoot").field("expected_version", expected_version).field("root", root);
  }
  friend bool operator==(const CasRoot&, const CasRoot&) = default;
};

// Signed by the escrow authentication key derived from the password, not by `user`.
struct GetEscrow {
  PublicKey user{};
  std::uint64_t ts_ms = 0;
  Signature sig{};

  void encode(Writer& w) const;
  static Decoded<GetEscrow> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const GetEscrow&, const GetEscrow&) = default;
};

using SubmitUserOp = Tuple<"SubmitUserOp", Signed<UserRequest>>;

struct GetAccount {
  PublicKey user{};

  void encode(Writer& w) const { w.public_key(user); }
  static Decoded<GetAccount> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("GetAccount").field("user", user); }
  friend bool operator==(const GetAccount&, const GetAccount&) = default;
};

using SubmitReport = Tuple<"SubmitReport", Signed<Report>>;
using GetConfig = Unit<"GetConfig">;

// A page request whose cursor is a PeerId.
template <Name N>
struct PeerPage {
  std::optional<PeerId> after;
  std::uint32_t limit = 0;

  void encode(Writer& w) const {
    write_opt_peer(w, after);
    w.varint(limit);
  }
  static Decoded<PeerPage> decode(Reader& r) {
    PeerPage x;
    STORE_TRY(x.after, read_opt_peer(r));
    STORE_TRY(x.limit, r.u32());
    return x;
  }
  void debug(DebugOut& out) const { out.record(N.text).field("after", after).field("limit", limit); }
  friend bool operator==(const PeerPage&, const PeerPage&) = default;
};

// A page request whose cursor is a public key.
template <Name N>
struct KeyPage {
  std::optional<PublicKey> after;
  std::uint32_t limit = 0;

  void encode(Writer& w) const {
    write_opt_key(w, after);
    w.varint(limit);
  }
  static Decoded<KeyPage> decode(Reader& r) {
    KeyPage x;
    STORE_TRY(x.after, read_opt_key(r));
    STORE_TRY(x.limit, r.u32());
    return x;
  }
  void debug(DebugOut& out) const { out.record(N.text).field("after", after).field("limit", limit); }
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

  void encode(Writer& w) const { w.public_key(key); }
  static Decoded<GetDeviceUser> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("GetDeviceUser").field("key", key); }
  friend bool operator==(const GetDeviceUser&, const GetDeviceUser&) = default;
};

struct ListRootChanges {
  std::uint64_t start = 0;
  std::uint32_t limit = 0;

  void encode(Writer& w) const;
  static Decoded<ListRootChanges> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("ListRootChanges").field("start", start).field("limit", limit); }
  friend bool operator==(const ListRootChanges&, const ListRootChanges&) = default;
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

  void encode(Writer& w) const { w.option(current); }
  static Decoded<CasConflict> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("CasConflict").field("current", current); }
  friend bool operator==(const CasConflict&, const CasConflict&) = default;
};

using Escrow = Tuple<"Escrow", std::optional<EscrowRecord>>;
using Ok = Unit<"Ok">;

struct Config {
  ConfigMap value;

  void encode(Writer& w) const { encode_config(w, value); }
  static Decoded<Config> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("Config", value); }
  friend bool operator==(const Config&, const Config&) = default;
};

struct Nodes {
  std::vector<NodeView> nodes;
  std::optional<PeerId> next;
  SignedVersion version;

  void encode(Writer& w) const;
  static Decoded<Nodes> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Nodes").field("nodes", nodes).field("next", next).field("version", version);
  }
  friend bool operator==(const Nodes&, const Nodes&) = default;
};

struct Devices {
  std::vector<Device> devices;
  std::optional<PeerId> next;

  void encode(Writer& w) const;
  static Decoded<Devices> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Devices").field("devices", devices).field("next", next); }
  friend bool operator==(const Devices&, const Devices&) = default;
};

struct Roots {
  std::vector<store_proto::Root> roots;
  std::optional<PublicKey> next;

  void encode(Writer& w) const;
  static Decoded<Roots> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Roots").field("roots", roots).field("next", next); }
  friend bool operator==(const Roots&, const Roots&) = default;
};

using Snapshot = Tuple<"Snapshot", Bytes>;
using Status = Tuple<"Status", store_proto::Status>;

// Never reaches an operation: the control-plane client retries with the leader.
struct NotLeader {
  std::optional<PeerAddr> leader;

  void encode(Writer& w) const { w.option(leader); }
  static Decoded<NotLeader> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("NotLeader").field("leader", leader); }
  friend bool operator==(const NotLeader&, const NotLeader&) = default;
};

using Denied = Tuple<"Denied", std::string>;
using RateLimited = Unit<"RateLimited">;
using Error = Tuple<"Error", std::string>;

struct Invite {
  std::uint64_t epoch = 0;
  Bytes sealed;

  void encode(Writer& w) const;
  static Decoded<Invite> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Invite").field("epoch", epoch).field("sealed", sealed); }
  friend bool operator==(const Invite&, const Invite&) = default;
};

using Account = Tuple<"Account", std::optional<store_proto::Account>>;

struct Quotas {
  std::vector<UserQuota> quotas;
  std::optional<PublicKey> next;
  VersionNo version;

  void encode(Writer& w) const;
  static Decoded<Quotas> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Quotas").field("quotas", quotas).field("next", next).field("version", version);
  }
  friend bool operator==(const Quotas&, const Quotas&) = default;
};

using Share = Tuple<"Share", ShareRow>;

struct Shares {
  std::vector<ShareRow> shares;
  // Present while more rows follow: the cursor of the next page.
  std::optional<ShareCursor> next;

  void encode(Writer& w) const;
  static Decoded<Shares> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Shares").field("shares", shares).field("next", next); }
  friend bool operator==(const Shares&, const Shares&) = default;
};

struct Claimed {
  std::uint64_t expires_ms = 0;

  void encode(Writer& w) const { w.varint(expires_ms); }
  static Decoded<Claimed> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Claimed").field("expires_ms", expires_ms); }
  friend bool operator==(const Claimed&, const Claimed&) = default;
};

using Grants = Tuple<"Grants", std::vector<GuestGrant>>;

struct Unsupported {
  std::uint8_t proto = 0;
  std::uint64_t build_version = 0;

  void encode(Writer& w) const;
  static Decoded<Unsupported> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Unsupported").field("proto", proto).field("build_version", build_version);
  }
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};

struct Builds {
  std::vector<std::pair<PeerId, NodeBuild>> builds;
  std::optional<PeerId> next;

  void encode(Writer& w) const;
  static Decoded<Builds> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Builds").field("builds", builds).field("next", next); }
  friend bool operator==(const Builds&, const Builds&) = default;
};

struct DeviceUser {
  std::optional<PublicKey> value;

  void encode(Writer& w) const { write_opt_key(w, value); }
  static Decoded<DeviceUser> decode(Reader& r);
  void debug(DebugOut& out) const { out.tuple("DeviceUser", value); }
  friend bool operator==(const DeviceUser&, const DeviceUser&) = default;
};

struct RootChanges {
  std::vector<RootChange> changes;
  // The feed position to continue from.
  std::uint64_t next = 0;

  void encode(Writer& w) const;
  static Decoded<RootChanges> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("RootChanges").field("changes", changes).field("next", next); }
  friend bool operator==(const RootChanges&, const RootChanges&) = default;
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
