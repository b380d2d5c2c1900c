/*
 * Holds the hand-written wire codecs and debug output of the API records, plus signing and
 * checking of Root. Each encode() writes its fields in a fixed order with no names or tags, and
 * the matching decode() must read them in that same order with the matching reader call. Nested
 * records are written in place by their own encode(), and the small field helpers keep shared list
 * and option formats equal on both sides. A failed read leaves decode() at once through STORE_TRY,
 * so a partly filled record is not returned. Root signatures cover a separate fixed layout, not
 * the wire bytes.
 */
#include "store_proto/api_records.h"

#include <algorithm>

namespace store_proto {

using store_core::EncodingError;

namespace {

// Writes exactly eight bytes, lowest first, independent of the host byte order; the caller
// provides the room. For example, 258 is stored as 02 01 followed by six zeros.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- field helpers ----

void write_bytes32_list(Writer& w, const std::vector<Bytes32>& v) {
  // Elements are written with fixed, and the reader below takes exactly 32 bytes for each, so the
  // two widths have to change together.
  w.list(v, [](Writer& o, const Bytes32& x) { o.fixed(x); });
}
Decoded<std::vector<Bytes32>> read_bytes32_list(Reader& r) {
  return r.list([](Reader& in) { return in.fixed<32>(); });
}
void write_peer_list(Writer& w, const std::vector<PeerId>& v) { w.list(v); }
Decoded<std::vector<PeerId>> read_peer_list(Reader& r) { return r.list<PeerId>(); }
void write_opt_peer(Writer& w, const std::optional<PeerId>& v) { w.option(v); }
Decoded<std::optional<PeerId>> read_opt_peer(Reader& r) { return r.option<PeerId>(); }
void write_opt_bytes32(Writer& w, const std::optional<Bytes32>& v) {
  w.option(v, [](Writer& o, const Bytes32& x) { o.fixed(x); });
}
Decoded<std::optional<Bytes32>> read_opt_bytes32(Reader& r) {
  return r.option([](Reader& in) { return in.fixed<32>(); });
}

// ---- Root ----

Root::Payload Root::payload() const {
  // The parts are joined without separators or lengths: context, user, signer, dir, then 17 bytes
  // of numbers and flag. Payload's declared size has to match that sum, because the copies do no
  // bounds checks of their own.
  Payload p{};
  std::uint8_t* at = p.data();
  at = std::copy(contexts::kRoot.begin(), contexts::kRoot.end(), at);
  at = std::copy(user.begin(), user.end(), at);
  at = std::copy(signer.begin(), signer.end(), at);
  at = std::copy(dir.bytes.begin(), dir.bytes.end(), at);
  // at now points just past dir. With version 1, epoch 2 and release true, at[0] is 1, at[8] is 2,
  // at[16] is 1 and the other bytes of this tail are 0.
  put_le64(at, version);
  put_le64(at + 8, epoch);
  at[16] = release ? 1 : 0;
  return p;
}

// The signer is derived from the key and not passed in, so the stored signer and the signature
// belong together. It may differ from user, which is a separate argument.
Root Root::sign(const store_core::crypto::SigningKey& key, const PublicKey& user, const Hash& dir,
                std::uint64_t version, std::uint64_t epoch, bool release) {
  Root root;
  root.user = user;
  root.dir = dir;
  root.version = version;
  root.epoch = epoch;
  root.release = release;
  root.signer = key.public_key();
  // Must come last: payload() reads all the fields set above, signer included, and changing one of
  // them afterwards makes verify() fail.
  root.sig = key.sign(root.payload());
  return root;
}

// Rebuilds the payload from the current fields and checks it against the signer stored in the
// record. Success says nothing about whether that signer may act for user; this method does not
// compare the two.
std::expected<void, store_core::CoreError> Root::verify() const {
  if (!store_core::crypto::verify_strict(signer, payload(), sig))
    return std::unexpected(store_core::CoreError::bad_signature());
  return {};
}

// The order differs from payload(): here signer follows release, and the numbers are varints
// instead of eight fixed bytes. Changing this order breaks the wire format but not existing
// signatures.
void Root::encode(Writer& w) const {
  w.public_key(user);
  w.fixed(dir);
  w.varint(version);
  w.varint(epoch);
  w.boolean(release);
  w.public_key(signer);
  w.fixed(sig);
}

// Decoding does not check the signature; that takes a separate call to verify() on the result.
Decoded<Root> Root::decode(Reader& r) {
  Root x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.dir, read_hash(r));
  STORE_TRY(x.version, r.u64());
  STORE_TRY(x.epoch, r.u64());
  STORE_TRY(x.release, r.boolean());
  STORE_TRY(x.signer, r.public_key());
  STORE_TRY(x.sig, r.fixed<64>());
  return x;
}

void Root::debug(DebugOut& out) const {
  out.record("Root")
      .field("user", user)
      .field("dir", dir)
      .field("version", version)
      .field("epoch", epoch)
      .field("release", release)
      .field("signer", signer)
      .field("sig", sig);
}

// ---- RootChange ----

void RootChange::encode(Writer& w) const {
  // No length is written around the nested root, so release_version is found only if
  // Root::decode() consumes exactly what Root::encode() wrote.
  root.encode(w);
  w.varint(release_version);
  w.varint(index);
}

Decoded<RootChange> RootChange::decode(Reader& r) {
  RootChange x;
  STORE_TRY(x.root, Root::decode(r));
  STORE_TRY(x.release_version, r.u64());
  STORE_TRY(x.index, r.u64());
  return x;
}

void RootChange::debug(DebugOut& out) const {
  out.record("RootChange").field("root", root).field("release_version", release_version).field("index", index);
}

// ---- Rotation ----

void Rotation::encode(Writer& w) const {
  w.public_key(new_key);
  w.fixed(escrow_pub);
  w.varint(effective_ms);
  w.boolean(confirmed);
}

Decoded<Rotation> Rotation::decode(Reader& r) {
  Rotation x;
  STORE_TRY(x.new_key, r.public_key());
  STORE_TRY(x.escrow_pub, r.fixed<32>());
  STORE_TRY(x.effective_ms, r.u64());
  STORE_TRY(x.confirmed, r.boolean());
  return x;
}

void Rotation::debug(DebugOut& out) const {
  out.record("Rotation")
      .field("new_key", new_key)
      .field("escrow_pub", escrow_pub)
      .field("effective_ms", effective_ms)
      .field("confirmed", confirmed);
}

// ---- Account ----

void Account::encode(Writer& w) const {
  w.public_key(user);
  w.public_key(account_key);
  keyring.encode(w);
  // An account without a rotation is a normal state, and the option records whether one follows.
  // When present, it is written in Rotation's own format, so a change there also changes the
  // Account encoding.
  w.option(rotation);
  w.varint(frozen_until_ms);
}

Decoded<Account> Account::decode(Reader& r) {
  Account x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.account_key, r.public_key());
  STORE_TRY(x.keyring, Keyring::decode(r));
  STORE_TRY(x.rotation, r.option<Rotation>());
  STORE_TRY(x.frozen_until_ms, r.u64());
  return x;
}

void Account::debug(DebugOut& out) const {
  out.record("Account")
      .field("user", user)
      .field("account_key", account_key)
      .field("keyring", keyring)
      .field("rotation", rotation)
      .field("frozen_until_ms", frozen_until_ms);
}

// ---- EscrowRecord ----

void EscrowRecord::encode(Writer& w) const {
  w.public_key(auth);
  // The blob is carried as plain bytes; neither direction looks inside it.
  w.bytes(blob);
  w.varint(version);
}

Decoded<EscrowRecord> EscrowRecord::decode(Reader& r) {
  EscrowRecord x;
  STORE_TRY(x.auth, r.public_key());
  STORE_TRY(x.blob, r.bytes());
  STORE_TRY(x.version, r.u64());
  return x;
}

void EscrowRecord::debug(DebugOut& out) const {
  out.record("EscrowRecord").field("auth", auth).field("blob", blob).field("version", version);
}

// ---- Device ----

void Device::encode(Writer& w) const {
  device.encode(w);
  w.public_key(user);
}

Decoded<Device> Device::decode(Reader& r) {
  Device x;
  STORE_TRY(x.device, PeerId::decode(r));
  STORE_TRY(x.user, r.public_key());
  return x;
}

void Device::debug(DebugOut& out) const { out.record("Device").field("device", device).field("user", user); }

// ---- Status ----

void Status::encode(Writer& w) const {
  id.encode(w);
  write_opt_peer(w, leader);
  w.varint(term);
  // The two log positions are optional, so a missing value stays distinct from position 0 after a
  // round trip.
  write_opt_u64(w, last_log_index);
  write_opt_u64(w, last_applied);
  write_peer_list(w, voters);
  write_peer_list(w, learners);
  w.varint(build_version);
  w.varint(raft_level);
}

Decoded<Status> Status::decode(Reader& r) {
  Status x;
  STORE_TRY(x.id, PeerId::decode(r));
  STORE_TRY(x.leader, read_opt_peer(r));
  STORE_TRY(x.term, r.u64());
  STORE_TRY(x.last_log_index, read_opt_u64(r));
  STORE_TRY(x.last_applied, read_opt_u64(r));
  STORE_TRY(x.voters, read_peer_list(r));
  STORE_TRY(x.learners, read_peer_list(r));
  STORE_TRY(x.build_version, r.u64());
  // Read through u32, unlike the other numbers in this record, which go through u64.
  STORE_TRY(x.raft_level, r.u32());
  return x;
}

void Status::debug(DebugOut& out) const {
  out.record("Status")
      .field("id", id)
      .field("leader", leader)
      .field("term", term)
      .field("last_log_index", last_log_index)
      .field("last_applied", last_applied)
      .field("voters", voters)
      .field("learners", learners)
      .field("build_version", build_version)
      .field("raft_level", raft_level);
}

// ---- NodeBuild ----

void NodeBuild::encode(Writer& w) const {
  w.varint(build_version);
  // Written with u8 and not as a varint, so decode() has to read it with u8 as well.
  w.u8(format_max);
}

Decoded<NodeBuild> NodeBuild::decode(Reader& r) {
  NodeBuild x;
  STORE_TRY(x.build_version, r.u64());
  STORE_TRY(x.format_max, r.u8());
  return x;
}

void NodeBuild::debug(DebugOut& out) const {
  out.record("NodeBuild").field("build_version", build_version).field("format_max", format_max);
}

// ---- QuotaPoint, UserQuota ----

void QuotaPoint::encode(Writer& w) const {
  // The number and the two flags travel independently, and nothing here reconciles them. A point
  // with quota 0 and unlimited true comes back just as it was, so the reader of the record has to
  // look at the flags too.
  w.varint(ts_ms);
  w.varint(quota);
  w.boolean(unlimited);
  w.boolean(frozen);
}

Decoded<QuotaPoint> QuotaPoint::decode(Reader& r) {
  QuotaPoint x;
  STORE_TRY(x.ts_ms, r.u64());
  STORE_TRY(x.quota, r.u64());
  STORE_TRY(x.unlimited, r.boolean());
  STORE_TRY(x.frozen, r.boolean());
  return x;
}

void QuotaPoint::debug(DebugOut& out) const {
  out.record("QuotaPoint")
      .field("ts_ms", ts_ms)
      .field("quota", quota)
      .field("unlimited", unlimited)
      .field("frozen", frozen);
}

void UserQuota::encode(Writer& w) const {
  w.public_key(user);
  // Points are written as they stand in history; no sorting or check of ts_ms happens in either
  // direction.
  w.list(history);
}

Decoded<UserQuota> UserQuota::decode(Reader& r) {
  UserQuota x;
  STORE_TRY(x.user, r.public_key());
  STORE_TRY(x.history, r.list<QuotaPoint>());
  return x;
}

void UserQuota::debug(DebugOut& out) const { out.record("UserQuota").field("user", user).field("history", history); }

// ---- ShareTarget, ShareMode ----

namespace share_target {

void User::encode(Writer& w) const {
  w.public_key(recipient);
  // A pair has no encode() of its own, so the lambda fixes the element format: the peer first,
  // then its bytes.
  w.list(keys, [](Writer& o, const std::pair<PeerId, Bytes>& k) {
    k.first.encode(o);
    o.bytes(k.second);
  });
}

Decoded<User> User::decode(Reader& r) {
  User x;
  STORE_TRY(x.recipient, r.public_key());
  // The return type is spelled out because STORE_TRY returns an error from the lambda while the
  // last line returns a pair, and deduction could not unite the two. An error inside leaves only
  // the lambda; the outer STORE_TRY then passes it on from User::decode().
  STORE_TRY(x.keys, r.list([](Reader& in) -> Decoded<std::pair<PeerId, Bytes>> {
    STORE_TRY(PeerId device, PeerId::decode(in));
    STORE_TRY(Bytes sealed, in.bytes());
    return std::pair{device, std::move(sealed)};
  }));
  return x;
}

void User::debug(DebugOut& out) const { out.record("User").field("recipient", recipient).field("keys", keys); }

}  // namespace share_target

Decoded<ShareMode> ShareMode::decode(Reader& r) {
  // A failed read returns before the cast, so no ShareMode is built from it.
  STORE_TRY(std::uint32_t i, r.index(2));
  return ShareMode(static_cast<Value>(i));
}

// ---- ShareRow ----

void ShareRow::encode(Writer& w) const {
  w.public_key(owner);
  w.fixed(id);
  to.encode(w);
  mode.encode(w);
  w.bytes(owner_ref);
  write_bytes32_list(w, manifests);
  w.bytes(sealed);
  w.varint(head_version);
  w.varint(created_ms);
  w.varint(updated_ms);
  // Expiry and revocation are both optional and encoded separately, so a row can carry either,
  // both or neither.
  write_opt_u64(w, expires_ms);
  write_opt_u64(w, revoked_ms);
  write_peer_list(w, guests);
}

// Fields are checked one at a time as they are read. Relations between them, such as updated_ms
// against created_ms, are not examined here.
Decoded<ShareRow> ShareRow::decode(Reader& r) {
  ShareRow x;
  STORE_TRY(x.owner, r.public_key());
  STORE_TRY(x.id, r.fixed<32>());
  STORE_TRY(x.to, ShareTarget::decode(r));
  STORE_TRY(x.mode, ShareMode::decode(r));
  STORE_TRY(x.owner_ref, r.bytes());
  STORE_TRY(x.manifests, read_bytes32_list(r));
  STORE_TRY(x.sealed, r.bytes());
  STORE_TRY(x.head_version, r.u64());
  STORE_TRY(x.created_ms, r.u64());
  STORE_TRY(x.updated_ms, r.u64());
  STORE_TRY(x.expires_ms, read_opt_u64(r));
  STORE_TRY(x.revoked_ms, read_opt_u64(r));
  STORE_TRY(x.guests, read_peer_list(r));
  return x;
}

void ShareRow::debug(DebugOut& out) const {
  out.record("ShareRow")
      .field("owner", owner)
      .field("id", id)
      .field("to", to)
      .field("mode", mode)
      .field("owner_ref", owner_ref)
      .field("manifests", manifests)
      .field("sealed", sealed)
      .field("head_version", head_version)
      .field("created_ms", created_ms)
      .field("updated_ms", updated_ms)
      .field("expires_ms", expires_ms)
      .field("revoked_ms", revoked_ms)
      .field("guests", guests);
}

// ---- GuestGrant ----

void GuestGrant::encode(Writer& w) const {
  endpoint.encode(w);
  w.public_key(owner);
  w.fixed(id);
  write_bytes32_list(w, manifests);
  w.varint(head_version);
  // A plain number that is present in every grant, whereas the field of the same name in ShareRow
  // can be absent.
  w.varint(expires_ms);
}

Decoded<GuestGrant> GuestGrant::decode(Reader& r) {
  GuestGrant x;
  STORE_TRY(x.endpoint, PeerId::decode(r));
  STORE_TRY(x.owner, r.public_key());
  STORE_TRY(x.id, r.fixed<32>());
  STORE_TRY(x.manifests, read_bytes32_list(r));
  STORE_TRY(x.head_version, r.u64());
  STORE_TRY(x.expires_ms, r.u64());
  return x;
}

void GuestGrant::debug(DebugOut& out) const {
  out.record("GuestGrant")
      .field("endpoint", endpoint)
      .field("owner", owner)
      .field("id", id)
      .field("manifests", manifests)
      .field("head_version", head_version)
      .field("expires_ms", expires_ms);
}

// ---- configuration map ----

void encode_config(Writer& w, const ConfigMap& map) {
  // The count goes first because decode_config() uses it to know how many pairs to read. Pairs
  // follow in the map's iteration order, so that order decides the bytes produced.
  w.size(map.size());
  for (const auto& [k, v] : map) {
    w.text(k);
    w.text(v);
  }
}

Decoded<ConfigMap> decode_config(Reader& r) {
  // The count only bounds the loop and reserves no memory here. If it exceeds the pairs present,
  // decoding ends with the error of the first text read that fails.
  STORE_TRY(std::uint64_t count, r.size());
  ConfigMap map;
  for (std::uint64_t i = 0; i < count; ++i) {
    STORE_TRY(std::string k, r.text());
    STORE_TRY(std::string v, r.text());
    // A repeated key is accepted and the later value wins: the pairs a=1, a=2 leave the single
    // entry a=2. Encoding that map again writes a count of 1, so the bytes can differ from the
    // input.
    map.insert_or_assign(std::move(k), std::move(v));
  }
  return map;
}

}  // namespace store_proto
