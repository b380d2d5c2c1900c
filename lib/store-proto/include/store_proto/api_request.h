#pragma once

// The control-plane requests: ApiRequest (22 variants), the variant order being the index on the
// wire. The client builds 12 of them; the bodies of the signed ones are in api_bodies.h (sent by
// a user's devices) and api_admin.h (sent by other parties, layouts only).

#include <cstdint>
#include <optional>
#include <string_view>

#include "store_proto/api_admin.h"
#include "store_proto/api_bodies.h"
#include "store_proto/api_records.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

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

}  // namespace store_proto
