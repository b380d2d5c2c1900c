/*
 * Turns the protocol's request, answer, command, report and registration records into bytes and
 * debug text, with bodies generated from each record's `fields` list. It also builds the byte
 * strings that get signed, and wraps whole requests and answers in versioned messages. A signing
 * helper fills a record and signs a message made of a context, keys and sometimes a time, so both
 * ends must build identical bytes. The functions keep no state, so they need no order of calls.
 */
#include "store_proto/api.h"

#include <algorithm>
#include <limits>

namespace store_proto {

namespace {

// Writes the low byte first whatever the host's byte order: 0x0102 becomes 02 01 and six zeros.
// `out` needs room for eight bytes.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- user operations ----

namespace user_op {

// These macros define members outside the class, so each must stand in the namespace that declares
// its record. Wire order comes from `fields`, not from the order of these lines; the macro
// argument is also the debug name.
STORE_PROTO_RECORD_BODIES(CreateAccount)
STORE_PROTO_RECORD_BODIES(AddWrap)
STORE_PROTO_RECORD_BODIES(SetEscrow)
STORE_PROTO_RECORD_BODIES(StartRotation)
STORE_PROTO_RECORD_BODIES(AddOwnWrap)
STORE_PROTO_RECORD_BODIES(PutKeyring)
STORE_PROTO_RECORD_BODIES(CreateInvite)
STORE_PROTO_TUPLE_BODIES(OptionKey)
STORE_PROTO_RECORD_BODIES(CreateShare)
STORE_PROTO_RECORD_BODIES(UpdateShare)
STORE_PROTO_TUPLE_BODIES(RevokeLinks)

}  // namespace user_op

STORE_PROTO_RECORD_BODIES(UserRequest)
STORE_PROTO_RECORD_BODIES(InviteTake)
STORE_PROTO_RECORD_BODIES(ShareRef)
STORE_PROTO_RECORD_BODIES(ShareClaim)
STORE_PROTO_RECORD_BODIES(ShareQuery)

namespace report {
STORE_PROTO_RECORD_BODIES(Shard)
STORE_PROTO_RECORD_BODIES(Node)
}  // namespace report

namespace command {
STORE_PROTO_RECORD_BODIES(SetConfig)
STORE_PROTO_RECORD_BODIES(PutGrant)
STORE_PROTO_TUPLE_BODIES(RevokeGrant)
STORE_PROTO_RECORD_BODIES(SetQuota)
STORE_PROTO_RECORD_BODIES(SetFlags)
}  // namespace command

// Encode and decode only; this macro generates no debug body.
STORE_PROTO_CODEC_BODIES(GrantIds)

namespace registration_claim {
Decoded<Level> Level::decode(Reader& r) {
  // The bound is exclusive: 0 to 3 are accepted and 4 is rejected, so the cast to one byte loses
  // nothing.
  STORE_TRY(std::uint32_t v, r.index(4));
  return Level{static_cast<std::uint8_t>(v)};
}
}  // namespace registration_claim

namespace registration {
STORE_PROTO_RECORD_BODIES(Quota)
STORE_PROTO_RECORD_BODIES(Flag)
STORE_PROTO_RECORD_BODIES(Attested)
}  // namespace registration

STORE_PROTO_RECORD_BODIES(Registration)

// ---- requests ----

namespace api_request {

STORE_PROTO_RECORD_BODIES(GetRoot)
STORE_PROTO_RECORD_BODIES(CasRoot)
STORE_PROTO_RECORD_BODIES(GetEscrow)
STORE_PROTO_RECORD_BODIES(GetAccount)
STORE_PROTO_RECORD_BODIES(GetDeviceUser)
STORE_PROTO_RECORD_BODIES(ListRootChanges)

}  // namespace api_request

namespace {

// Looked up by variant index, so the names must follow the order of the alternatives: index 0 is
// GetRoot, index 12 is TakeInvite.
constexpr std::string_view kRequestNames[] = {
    "GetRoot",     "CasRoot",   "GetEscrow",  "SubmitUserOp",       "GetAccount", "SubmitReport",
    "GetConfig",   "ListNodes", "ListDevices", "ListRoots",         "RunCommand", "GetStatus",
    "TakeInvite",  "ListQuotas", "GetShare",  "ListShares",         "ClaimShare", "ListGrants",
    "SubmitRegistration", "ListBuilds", "GetDeviceUser", "ListRootChanges",
};
// Compares the counts only; the order has to be kept by hand.
static_assert(std::size(kRequestNames) == std::variant_size_v<ApiRequest::Value>);

}  // namespace

std::string_view ApiRequest::name() const { return kRequestNames[index()]; }

// ApiClient::call_steps asks this when an attempt ends without telling whether the request was
// applied: for these two it reports uncertainty instead of trying another node.
bool ApiRequest::may_send_again() const { return !is<RunCommand>() && !is<TakeInvite>(); }

// Appends to `out` and keeps what it already holds. The bytes are the bare encoding, without the
// version handling of lib::encode_api_request.
void ApiRequest::serialize(Bytes& out) const {
  Writer w;
  encode(w);
  const Bytes& b = w.data();
  out.insert(out.end(), b.begin(), b.end());
}

// ---- answers ----

namespace api_response {

STORE_PROTO_RECORD_BODIES(CasConflict)
STORE_PROTO_TUPLE_BODIES(Config)
STORE_PROTO_RECORD_BODIES(Nodes)
STORE_PROTO_RECORD_BODIES(Devices)
STORE_PROTO_RECORD_BODIES(Roots)
STORE_PROTO_RECORD_BODIES(NotLeader)
STORE_PROTO_RECORD_BODIES(Invite)
STORE_PROTO_RECORD_BODIES(Quotas)
STORE_PROTO_RECORD_BODIES(Shares)
STORE_PROTO_RECORD_BODIES(Claimed)
STORE_PROTO_RECORD_BODIES(Unsupported)
STORE_PROTO_RECORD_BODIES(Builds)
STORE_PROTO_TUPLE_BODIES(DeviceUser)
STORE_PROTO_RECORD_BODIES(RootChanges)

}  // namespace api_response

Decoded<ApiResponse> ApiResponse::deserialize(ByteSpan payload) {
  Reader r(payload);
  return decode(r);
}

// ---- signing ----

namespace api {

// Layout: context, 32 key bytes, then the time in eight little-endian bytes. The copies check no
// bounds, so kEscrowQueryMessageLen must equal the sum of the three parts.
std::array<std::uint8_t, kEscrowQueryMessageLen> escrow_query_message(const PublicKey& user, std::uint64_t ts_ms) {
  std::array<std::uint8_t, kEscrowQueryMessageLen> m{};
  std::uint8_t* at = std::copy(contexts::kEscrowGet.begin(), contexts::kEscrowGet.end(), m.data());
  at = std::copy(user.begin(), user.end(), at);
  put_le64(at, ts_ms);
  return m;
}

api_request::GetEscrow escrow_query(const store_core::crypto::SigningKey& auth, const PublicKey& user,
                                    std::uint64_t ts_ms) {
  api_request::GetEscrow q;
  q.user = user;
  q.ts_ms = ts_ms;
  // The signed time must be the one stored in `ts_ms`, or the message rebuilt from the record
  // would differ.
  q.sig = auth.sign(escrow_query_message(user, ts_ms));
  return q;
}

std::array<std::uint8_t, kInviteTakeMessageLen> invite_take_message(const PublicKey& user, const PublicKey& device) {
  std::array<std::uint8_t, kInviteTakeMessageLen> m{};
  std::uint8_t* at = std::copy(contexts::kInviteTake.begin(), contexts::kInviteTake.end(), m.data());
  at = std::copy(user.begin(), user.end(), at);
  std::copy(device.begin(), device.end(), at);
  return m;
}

InviteTake invite_take(const store_core::crypto::SigningKey& auth, const PublicKey& user, const PublicKey& device) {
  InviteTake t;
  t.user = user;
  t.auth_key = auth.public_key();
  // The device key is covered by the signature but not stored in the record here, so whoever
  // checks it must have that key from elsewhere.
  t.sig = auth.sign(invite_take_message(user, device));
  return t;
}

std::uint64_t invite_expires_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before adding, so the sum cannot wrap: 1000 plus 500 gives 1500, while a lifetime of
  // 20 at kMax - 10 gives kMax.
  return lifetime_ms > kMax - now_ms ? kMax : now_ms + lifetime_ms;
}

}  // namespace api

// ---- versioned messages ----

namespace lib {

Bytes encode_api_request(const ApiRequest& request) { return encode_versioned(request); }

FrameResult<ApiResponse> decode_api_response(ByteSpan message) { return decode_versioned<ApiResponse>(message); }

Bytes encode_api_response(const ApiResponse& response) { return encode_versioned(response); }

FrameResult<ApiRequest> decode_api_request(ByteSpan message) { return decode_versioned<ApiRequest>(message); }

}  // namespace lib

}  // namespace store_proto
