#include "store_proto/api.h"

#include <algorithm>
#include <limits>

namespace store_proto {

namespace {

void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- user operations ----

namespace user_op {

void CreateAccount::encode(Writer& w) const {
  device.encode(w);
  keyring.encode(w);
  grant.encode(w);
}
Decoded<CreateAccount> CreateAccount::decode(Reader& r) {
  CreateAccount x;
  STORE_TRY(x.device, PeerId::decode(r));
  STORE_TRY(x.keyring, Keyring::decode(r));
  STORE_TRY(x.grant, Grant::decode(r));
  return x;
}
void CreateAccount::debug(DebugOut& out) const {
  out.record("CreateAccount").field("device", device).field("keyring", keyring).field("grant", grant);
}

void AddWrap::encode(Writer& w) const {
  device.encode(w);
  w.varint(epoch);
  w.bytes(wrap);
}
Decoded<AddWrap> AddWrap::decode(Reader& r) {
  AddWrap x;
  STORE_TRY(x.device, PeerId::decode(r));
  STORE_TRY(x.epoch, r.u64());
  STORE_TRY(x.wrap, r.bytes());
  return x;
}
void AddWrap::debug(DebugOut& out) const {
  out.record("AddWrap").field("device", device).field("epoch", epoch).field("wrap", wrap);
}

Decoded<SetEscrow> SetEscrow::decode(Reader& r) {
  STORE_TRY(EscrowRecord e, EscrowRecord::decode(r));
  return SetEscrow{std::move(e)};
}

void StartRotation::encode(Writer& w) const {
  w.public_key(new_key);
  w.fixed(escrow_pub);
  escrow.encode(w);
}
Decoded<StartRotation> StartRotation::decode(Reader& r) {
  StartRotation x;
  STORE_TRY(x.new_key, r.public_key());
  STORE_TRY(x.escrow_pub, r.fixed<32>());
  STORE_TRY(x.escrow, EscrowRecord::decode(r));
  return x;
}
void StartRotation::debug(DebugOut& out) const {
  out.record("StartRotation").field("new_key", new_key).field("escrow_pub", escrow_pub).field("escrow", escrow);
}

void AddOwnWrap::encode(Writer& w) const {
  w.varint(epoch);
  w.bytes(wrap);
}
Decoded<AddOwnWrap> AddOwnWrap::decode(Reader& r) {
  AddOwnWrap x;
  STORE_TRY(x.epoch, r.u64());
  STORE_TRY(x.wrap, r.bytes());
  return x;
}

void PutKeyring::encode(Writer& w) const {
  write_opt_bytes32(w, expected);
  keyring.encode(w);
}
Decoded<PutKeyring> PutKeyring::decode(Reader& r) {
  PutKeyring x;
  STORE_TRY(x.expected, read_opt_bytes32(r));
  STORE_TRY(x.keyring, Keyring::decode(r));
  return x;
}

void CreateInvite::encode(Writer& w) const {
  w.public_key(auth_key);
  w.varint(epoch);
  w.bytes(sealed);
  w.varint(expires_ms);
}
Decoded<CreateInvite> CreateInvite::decode(Reader& r) {
  CreateInvite x;
  STORE_TRY(x.auth_key, r.public_key());
  STORE_TRY(x.epoch, r.u64());
  STORE_TRY(x.sealed, r.bytes());
  STORE_TRY(x.expires_ms, r.u64());
  return x;
}
void CreateInvite::debug(DebugOut& out) const {
  out.record("CreateInvite")
      .field("auth_key", auth_key)
      .field("epoch", epoch)
      .field("sealed", sealed)
      .field("expires_ms", expires_ms);
}

Decoded<OptionKey> OptionKey::decode(Reader& r) {
  STORE_TRY(auto v, read_opt_key(r));
  return OptionKey{v};
}

void CreateShare::encode(Writer& w) const {
  w.fixed(id);
  to.encode(w);
  mode.encode(w);
  w.bytes(owner_ref);
  write_bytes32_list(w, manifests);
  w.bytes(sealed);
  write_opt_u64(w, expires_ms);
}
Decoded<CreateShare> CreateShare::decode(Reader& r) {
  CreateShare x;
  STORE_TRY(x.id, r.fixed<32>());
  STORE_TRY(x.to, ShareTarget::decode(r));
  STORE_TRY(x.mode, ShareMode::decode(r));
  STORE_TRY(x.owner_ref, r.bytes());
  STORE_TRY(x.manifests, read_bytes32_list(r));
  STORE_TRY(x.sealed, r.bytes());
  STORE_TRY(x.expires_ms, read_opt_u64(r));
  return x;
}
void CreateShare::debug(DebugOut& out) const {
  out.record("CreateShare")
      .field("id", id)
      .field("to", to)
      .field("mode", mode)
      .field("owner_ref", owner_ref)
      .field("manifests", manifests)
      .field("sealed", sealed)
      .field("expires_ms", expires_ms);
}

void UpdateShare::encode(Writer& w) const {
  w.fixed(id);
  w.option(manifests, [](Writer& o, const std::vector<Bytes32>& m) { write_bytes32_list(o, m); });
  w.option(owner_ref, [](Writer& o, const Bytes& b) { o.bytes(b); });
  w.option(sealed, [](Writer& o, const Bytes& b) { o.bytes(b); });
  write_opt_u64(w, expires_ms);
}
Decoded<UpdateShare> UpdateShare::decode(Reader& r) {
  UpdateShare x;
  STORE_TRY(x.id, r.fixed<32>());
  STORE_TRY(x.manifests, r.option([](Reader& in) { return read_bytes32_list(in); }));
  STORE_TRY(x.owner_ref, r.option([](Reader& in) { return in.bytes(); }));
  STORE_TRY(x.sealed, r.option([](Reader& in) { return in.bytes(); }));
  STORE_TRY(x.expires_ms, read_opt_u64(r));
  return x;
}
void UpdateShare::debug(DebugOut& out) const {
  out.record("UpdateShare")
      .field("id", id)
      .field("manifests", manifests)
      .field("owner_ref", owner_ref)
      .field("sealed", sealed)
      .field("expires_ms", expires_ms);
}

Decoded<RevokeLinks> RevokeLinks::decode(Reader& r) {
  STORE_TRY(auto v, read_opt_bytes32(r));
  return RevokeLinks{v};
}

}  // namespace user_op

// ---- request bodies ----

void UserRequest::encode(Writer& w) const {
  w.public_key(user);
  op.encode(w);
}
Decoded<UserRequest> UserRequest::decode(Reader& r) {
  UserRequest x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.op, UserOp::decode(r));
  return x;
}

void InviteTake::encode(Writer& w) const {
  w.public_key(user);
  w.public_key(auth_key);
  w.fixed(sig);
}
Decoded<InviteTake> InviteTake::decode(Reader& r) {
  InviteTake x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.auth_key, r.public_key());
  STORE_TRY(x.sig, r.fixed<64>());
  return x;
}
void InviteTake::debug(DebugOut& out) const {
  out.record("InviteTake").field("user", user).field("auth_key", auth_key).field("sig", sig);
}

void ShareRef::encode(Writer& w) const {
  w.public_key(owner);
  w.fixed(id);
}
Decoded<ShareRef> ShareRef::decode(Reader& r) {
  ShareRef x;
  STORE_TRY(x.owner, r.public_key());
  STORE_TRY(x.id, r.fixed<32>());
  return x;
}

void ShareClaim::encode(Writer& w) const {
  w.public_key(owner);
  w.fixed(id);
  w.fixed(proof);
}
Decoded<ShareClaim> ShareClaim::decode(Reader& r) {
  ShareClaim x;
  STORE_TRY(x.owner, r.public_key());
  STORE_TRY(x.id, r.fixed<32>());
  STORE_TRY(x.proof, r.fixed<32>());
  return x;
}
void ShareClaim::debug(DebugOut& out) const {
  out.record("ShareClaim").field("owner", owner).field("id", id).field("proof", proof);
}

void write_opt_share_cursor(Writer& w, const std::optional<ShareCursor>& v) {
  w.option(v, [](Writer& o, const ShareCursor& c) {
    o.public_key(c.first);
    o.fixed(c.second);
  });
}
Decoded<std::optional<ShareCursor>> read_opt_share_cursor(Reader& r) {
  return r.option([](Reader& in) -> Decoded<ShareCursor> {
    STORE_TRY(PublicKey owner, in.public_key());
    STORE_TRY(Bytes32 id, in.fixed<32>());
    return ShareCursor{owner, id};
  });
}

void ShareQuery::encode(Writer& w) const {
  w.u8(selector);
  write_opt_share_cursor(w, after);
  w.varint(limit);
}
Decoded<ShareQuery> ShareQuery::decode(Reader& r) {
  ShareQuery x;
  STORE_TRY(x.selector, r.u8());
  STORE_TRY(x.after, read_opt_share_cursor(r));
  STORE_TRY(x.limit, r.u32());
  return x;
}
void ShareQuery::debug(DebugOut& out) const {
  out.record("ShareQuery").field("selector", selector).field("after", after).field("limit", limit);
}

namespace report {
void Shard::encode(Writer& w) const {
  w.fixed(id);
  w.varint(index);
  w.varint(count);
  w.varint(size);
}
Decoded<Shard> Shard::decode(Reader& r) {
  Shard x;
  STORE_TRY(x.id, r.fixed<32>());
  STORE_TRY(x.index, r.u32());
  STORE_TRY(x.count, r.u32());
  STORE_TRY(x.size, r.u64());
  return x;
}
void Shard::debug(DebugOut& out) const {
  out.record("Shard").field("id", id).field("index", index).field("count", count).field("size", size);
}
void Node::encode(Writer& w) const {
  w.varint(value);
  w.u8(code);
}
Decoded<Node> Node::decode(Reader& r) {
  Node x;
  STORE_TRY(x.value, r.u64());
  STORE_TRY(x.code, r.u8());
  return x;
}
}  // namespace report

namespace command {
void SetConfig::encode(Writer& w) const {
  w.text(key);
  w.text(value);
}
Decoded<SetConfig> SetConfig::decode(Reader& r) {
  SetConfig x;
  STORE_TRY(x.key, r.text());
  STORE_TRY(x.value, r.text());
  return x;
}
void PutGrant::encode(Writer& w) const {
  w.fixed(id);
  w.list(texts, [](Writer& o, const std::string& t) { o.text(t); });
}
Decoded<PutGrant> PutGrant::decode(Reader& r) {
  PutGrant x;
  STORE_TRY(x.id, r.fixed<32>());
  STORE_TRY(x.texts, r.list([](Reader& in) { return in.text(); }));
  return x;
}
Decoded<RevokeGrant> RevokeGrant::decode(Reader& r) {
  STORE_TRY(Bytes32 id, r.fixed<32>());
  return RevokeGrant{id};
}
void SetQuota::encode(Writer& w) const {
  w.public_key(user);
  w.varint(quota);
}
Decoded<SetQuota> SetQuota::decode(Reader& r) {
  SetQuota x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.quota, r.u64());
  return x;
}
void SetFlags::encode(Writer& w) const {
  w.public_key(user);
  w.boolean(unlimited);
  w.boolean(frozen);
}
Decoded<SetFlags> SetFlags::decode(Reader& r) {
  SetFlags x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.unlimited, r.boolean());
  STORE_TRY(x.frozen, r.boolean());
  return x;
}
void SetFlags::debug(DebugOut& out) const {
  out.record("SetFlags").field("user", user).field("unlimited", unlimited).field("frozen", frozen);
}
}  // namespace command

Decoded<GrantIds> GrantIds::decode(Reader& r) {
  STORE_TRY(auto ids, read_bytes32_list(r));
  return GrantIds{std::move(ids)};
}

namespace registration_claim {
Decoded<Level> Level::decode(Reader& r) {
  STORE_TRY(std::uint32_t v, r.index(4));
  return Level{static_cast<std::uint8_t>(v)};
}
}  // namespace registration_claim

namespace registration {
void Quota::encode(Writer& w) const {
  w.public_key(key);
  w.varint(value);
}
Decoded<Quota> Quota::decode(Reader& r) {
  Quota x;
  STORE_TRY(x.key, r.public_key());
  STORE_TRY(x.value, r.u64());
  return x;
}
void Flag::encode(Writer& w) const {
  w.public_key(key);
  w.boolean(value);
}
Decoded<Flag> Flag::decode(Reader& r) {
  Flag x;
  STORE_TRY(x.key, r.public_key());
  STORE_TRY(x.value, r.boolean());
  return x;
}
void Attested::encode(Writer& w) const {
  entry.encode(w);
  w.public_key(key);
  w.varint(value);
  w.fixed(nonce);
  w.fixed(digest);
  claim.encode(w);
  w.fixed(sig);
}
Decoded<Attested> Attested::decode(Reader& r) {
  Attested x;
  STORE_TRY(x.entry, NodeEntry::decode(r));
  STORE_TRY(x.key, r.public_key());
  STORE_TRY(x.value, r.u64());
  STORE_TRY(x.nonce, r.fixed<16>());
  STORE_TRY(x.digest, r.fixed<32>());
  STORE_TRY(x.claim, RegistrationClaim::decode(r));
  STORE_TRY(x.sig, r.fixed<64>());
  return x;
}
void Attested::debug(DebugOut& out) const {
  out.record("Attested")
      .field("entry", entry)
      .field("key", key)
      .field("value", value)
      .field("nonce", nonce)
      .field("digest", digest)
      .field("claim", claim)
      .field("sig", sig);
}
}  // namespace registration

void Registration::encode(Writer& w) const {
  cert.encode(w);
  form.encode(w);
}
Decoded<Registration> Registration::decode(Reader& r) {
  Registration x;
  STORE_TRY(x.cert, RegistrarCert::decode(r));
  STORE_TRY(x.form, RegistrationForm::decode(r));
  return x;
}

// ---- requests ----

namespace api_request {

void GetRoot::encode(Writer& w) const {
  w.public_key(user);
  write_opt_u64(w, seen_version);
}
Decoded<GetRoot> GetRoot::decode(Reader& r) {
  GetRoot x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.seen_version, read_opt_u64(r));
  return x;
}

void CasRoot::encode(Writer& w) const {
  w.varint(expected_version);
  root.encode(w);
}
Decoded<CasRoot> CasRoot::decode(Reader& r) {
  CasRoot x;
  STORE_TRY(x.expected_version, r.u64());
  STORE_TRY(x.root, Root::decode(r));
  return x;
}

void GetEscrow::encode(Writer& w) const {
  w.public_key(user);
  w.varint(ts_ms);
  w.fixed(sig);
}
Decoded<GetEscrow> GetEscrow::decode(Reader& r) {
  GetEscrow x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.ts_ms, r.u64());
  STORE_TRY(x.sig, r.fixed<64>());
  return x;
}
void GetEscrow::debug(DebugOut& out) const {
  out.record("GetEscrow").field("user", user).field("ts_ms", ts_ms).field("sig", sig);
}

Decoded<GetAccount> GetAccount::decode(Reader& r) {
  STORE_TRY(PublicKey user, r.public_key());
  return GetAccount{user};
}

Decoded<GetDeviceUser> GetDeviceUser::decode(Reader& r) {
  STORE_TRY(PublicKey key, r.public_key());
  return GetDeviceUser{key};
}

void ListRootChanges::encode(Writer& w) const {
  w.varint(start);
  w.varint(limit);
}
Decoded<ListRootChanges> ListRootChanges::decode(Reader& r) {
  ListRootChanges x;
  STORE_TRY(x.start, r.u64());
  STORE_TRY(x.limit, r.u32());
  return x;
}

}  // namespace api_request

namespace {

constexpr std::string_view kRequestNames[] = {
    "GetRoot",     "CasRoot",   "GetEscrow",  "SubmitUserOp",       "GetAccount", "SubmitReport",
    "GetConfig",   "ListNodes", "ListDevices", "ListRoots",         "RunCommand", "GetStatus",
    "TakeInvite",  "ListQuotas", "GetShare",  "ListShares",         "ClaimShare", "ListGrants",
    "SubmitRegistration", "ListBuilds", "GetDeviceUser", "ListRootChanges",
};
static_assert(std::size(kRequestNames) == std::variant_size_v<ApiRequest::Value>);

}  // namespace

std::string_view ApiRequest::name() const { return kRequestNames[index()]; }

bool ApiRequest::may_send_again() const { return !is<RunCommand>() && !is<TakeInvite>(); }

void ApiRequest::serialize(Bytes& out) const {
  Writer w;
  encode(w);
  const Bytes& b = w.data();
  out.insert(out.end(), b.begin(), b.end());
}

// ---- answers ----

namespace api_response {

Decoded<CasConflict> CasConflict::decode(Reader& r) {
  STORE_TRY(auto current, r.option<store_proto::Root>());
  return CasConflict{std::move(current)};
}

Decoded<Config> Config::decode(Reader& r) {
  STORE_TRY(ConfigMap map, decode_config(r));
  return Config{std::move(map)};
}

void Nodes::encode(Writer& w) const {
  w.list(nodes);
  write_opt_peer(w, next);
  version.encode(w);
}
Decoded<Nodes> Nodes::decode(Reader& r) {
  Nodes x;
  STORE_TRY(x.nodes, r.list<NodeView>());
  STORE_TRY(x.next, read_opt_peer(r));
  STORE_TRY(x.version, SignedVersion::decode(r));
  return x;
}

void Devices::encode(Writer& w) const {
  w.list(devices);
  write_opt_peer(w, next);
}
Decoded<Devices> Devices::decode(Reader& r) {
  Devices x;
  STORE_TRY(x.devices, r.list<Device>());
  STORE_TRY(x.next, read_opt_peer(r));
  return x;
}

void Roots::encode(Writer& w) const {
  w.list(roots);
  write_opt_key(w, next);
}
Decoded<Roots> Roots::decode(Reader& r) {
  Roots x;
  STORE_TRY(x.roots, r.list<store_proto::Root>());
  STORE_TRY(x.next, read_opt_key(r));
  return x;
}

Decoded<NotLeader> NotLeader::decode(Reader& r) {
  STORE_TRY(auto leader, r.option<PeerAddr>());
  return NotLeader{std::move(leader)};
}

void Invite::encode(Writer& w) const {
  w.varint(epoch);
  w.bytes(sealed);
}
Decoded<Invite> Invite::decode(Reader& r) {
  Invite x;
  STORE_TRY(x.epoch, r.u64());
  STORE_TRY(x.sealed, r.bytes());
  return x;
}

void Quotas::encode(Writer& w) const {
  w.list(quotas);
  write_opt_key(w, next);
  version.encode(w);
}
Decoded<Quotas> Quotas::decode(Reader& r) {
  Quotas x;
  STORE_TRY(x.quotas, r.list<UserQuota>());
  STORE_TRY(x.next, read_opt_key(r));
  STORE_TRY(x.version, VersionNo::decode(r));
  return x;
}

void Shares::encode(Writer& w) const {
  w.list(shares);
  write_opt_share_cursor(w, next);
}
Decoded<Shares> Shares::decode(Reader& r) {
  Shares x;
  STORE_TRY(x.shares, r.list<ShareRow>());
  STORE_TRY(x.next, read_opt_share_cursor(r));
  return x;
}

Decoded<Claimed> Claimed::decode(Reader& r) {
  STORE_TRY(std::uint64_t expires_ms, r.u64());
  return Claimed{expires_ms};
}

void Unsupported::encode(Writer& w) const {
  w.u8(proto);
  w.varint(build_version);
}
Decoded<Unsupported> Unsupported::decode(Reader& r) {
  Unsupported x;
  STORE_TRY(x.proto, r.u8());
  STORE_TRY(x.build_version, r.u64());
  return x;
}

void Builds::encode(Writer& w) const {
  w.list(builds, [](Writer& o, const std::pair<PeerId, NodeBuild>& b) {
    b.first.encode(o);
    b.second.encode(o);
  });
  write_opt_peer(w, next);
}
Decoded<Builds> Builds::decode(Reader& r) {
  Builds x;
  STORE_TRY(x.builds, r.list([](Reader& in) -> Decoded<std::pair<PeerId, NodeBuild>> {
    STORE_TRY(PeerId node, PeerId::decode(in));
    STORE_TRY(NodeBuild build, NodeBuild::decode(in));
    return std::pair{node, build};
  }));
  STORE_TRY(x.next, read_opt_peer(r));
  return x;
}

Decoded<DeviceUser> DeviceUser::decode(Reader& r) {
  STORE_TRY(auto v, read_opt_key(r));
  return DeviceUser{v};
}

void RootChanges::encode(Writer& w) const {
  w.list(changes);
  w.varint(next);
}
Decoded<RootChanges> RootChanges::decode(Reader& r) {
  RootChanges x;
  STORE_TRY(x.changes, r.list<RootChange>());
  STORE_TRY(x.next, r.u64());
  return x;
}

}  // namespace api_response

Decoded<ApiResponse> ApiResponse::deserialize(ByteSpan payload) {
  Reader r(payload);
  return decode(r);
}

// ---- signing ----

namespace api {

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
  t.sig = auth.sign(invite_take_message(user, device));
  return t;
}

std::uint64_t invite_expires_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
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
