#include "store_proto/ctl.h"

#include "store_proto/contexts.h"

namespace store_proto {

Decoded<QuotaScope> QuotaScope::decode(Reader& r) {
  STORE_TRY(std::uint32_t i, r.index(4));
  return QuotaScope(static_cast<Kind>(i));
}

void QuotaScope::debug(DebugOut& out) const {
  static constexpr const char* names[] = {"Data", "Meta", "MetaTransit", "MetaBlob"};
  out.unit(names[kind]);
}

namespace {
void write_stripe(Writer& w, const std::optional<Stripe>& s) { w.option(s); }
Decoded<std::optional<Stripe>> read_stripe(Reader& r) { return r.option<Stripe>(); }
}  // namespace

namespace store_kind {

void Shard::encode(Writer& w) const {
  w.fixed(stripe_key);
  w.fixed(stripe_hash);
  w.u8(index);
  w.u8(shards);
  write_stripe(w, stripe);
}

Decoded<Shard> Shard::decode(Reader& r) {
  Shard s;
  STORE_TRY(s.stripe_key, read_hash(r));
  STORE_TRY(s.stripe_hash, read_hash(r));
  STORE_TRY(s.index, r.u8());
  STORE_TRY(s.shards, r.u8());
  STORE_TRY(s.stripe, read_stripe(r));
  return s;
}

void Shard::debug(DebugOut& out) const {
  out.record("Shard")
      .field("stripe_key", stripe_key)
      .field("stripe_hash", stripe_hash)
      .field("index", index)
      .field("shards", shards)
      .field("stripe", stripe);
}

}  // namespace store_kind

namespace full_blob_key {

void Shard::encode(Writer& w) const {
  w.fixed(stripe_key);
  w.fixed(stripe_hash);
  w.fixed(hash);
  w.u8(index);
  w.u8(shards);
  write_stripe(w, stripe);
}

Decoded<Shard> Shard::decode(Reader& r) {
  Shard s;
  STORE_TRY(s.stripe_key, read_hash(r));
  STORE_TRY(s.stripe_hash, read_hash(r));
  STORE_TRY(s.hash, read_hash(r));
  STORE_TRY(s.index, r.u8());
  STORE_TRY(s.shards, r.u8());
  STORE_TRY(s.stripe, read_stripe(r));
  return s;
}

void Shard::debug(DebugOut& out) const {
  out.record("Shard")
      .field("stripe_key", stripe_key)
      .field("stripe_hash", stripe_hash)
      .field("hash", hash)
      .field("index", index)
      .field("shards", shards)
      .field("stripe", stripe);
}

Decoded<Meta> Meta::decode(Reader& r) {
  STORE_TRY(Hash h, read_hash(r));
  return Meta{h};
}

}  // namespace full_blob_key

namespace blob_key {

void Shard::encode(Writer& w) const {
  w.fixed(stripe_key);
  w.u8(index);
  w.fixed(hash);
}

Decoded<Shard> Shard::decode(Reader& r) {
  Shard s;
  STORE_TRY(s.stripe_key, read_hash(r));
  STORE_TRY(s.index, r.u8());
  STORE_TRY(s.hash, read_hash(r));
  return s;
}

}  // namespace blob_key

// ---- holds ----

void HoldQuery::encode(Writer& w) const {
  w.public_key(owner);
  key.encode(w);
}

Decoded<HoldQuery> HoldQuery::decode(Reader& r) {
  HoldQuery q;
  STORE_TRY(q.owner, r.public_key());
  STORE_TRY(q.key, BlobKey::decode(r));
  return q;
}

namespace hold_state {
Decoded<Reserving> Reserving::decode(Reader& r) {
  STORE_TRY(auto since, read_opt_u64(r));
  return Reserving{since};
}
}  // namespace hold_state

void HoldItem::encode(Writer& w) const {
  query.encode(w);
  hold.encode(w);
  w.boolean(blob_present);
}

Decoded<HoldItem> HoldItem::decode(Reader& r) {
  HoldItem i;
  STORE_TRY(i.query, HoldQuery::decode(r));
  STORE_TRY(i.hold, HoldState::decode(r));
  STORE_TRY(i.blob_present, r.boolean());
  return i;
}

void HoldReport::encode(Writer& w) const {
  node.encode(w);
  registry_version.encode(w);
  w.list(items);
}

Decoded<HoldReport> HoldReport::decode(Reader& r) {
  HoldReport h;
  STORE_TRY(h.node, PeerId::decode(r));
  STORE_TRY(h.registry_version, VersionNo::decode(r));
  STORE_TRY(h.items, r.list<HoldItem>());
  return h;
}

// ---- usage ----

Decoded<UsageQuery> UsageQuery::decode(Reader& r) {
  UsageQuery q;
  STORE_TRY(q.user, read_opt_key(r));
  STORE_TRY(q.after, read_opt_key(r));
  return q;
}

Signed<UsageQuery> sign_usage_query(const store_core::crypto::SigningKey& key, std::uint64_t ts_ms, const PublicKey& user) {
  return Signed<UsageQuery>::sign(key, ts_ms, labels::kUsageQuery, UsageQuery{user, std::nullopt});
}

void NodeUsage::encode(Writer& w) const {
  node.encode(w);
  w.list(users);
  write_opt_key(w, next);
  w.varint(used_total);
  w.varint(free);
  w.varint(pool_total);
  w.varint(quota_bytes);
  registry_version.encode(w);
}

Decoded<NodeUsage> NodeUsage::decode(Reader& r) {
  NodeUsage u;
  STORE_TRY(u.node, PeerId::decode(r));
  STORE_TRY(u.users, r.list<UserUsage>());
  STORE_TRY(u.next, read_opt_key(r));
  STORE_TRY(u.used_total, r.u64());
  STORE_TRY(u.free, r.u64());
  STORE_TRY(u.pool_total, r.u64());
  STORE_TRY(u.quota_bytes, r.u64());
  STORE_TRY(u.registry_version, VersionNo::decode(r));
  return u;
}

void NodeUsage::debug(DebugOut& out) const {
  out.record("NodeUsage")
      .field("node", node)
      .field("users", users)
      .field("next", next)
      .field("used_total", used_total)
      .field("free", free)
      .field("pool_total", pool_total)
      .field("quota_bytes", quota_bytes)
      .field("registry_version", registry_version);
}

// ---- admission ----

namespace refusal {
Decoded<Held> Held::decode(Reader& r) {
  STORE_TRY(PeerId n, PeerId::decode(r));
  return Held{n};
}
Decoded<Reserved> Reserved::decode(Reader& r) {
  STORE_TRY(PeerId n, PeerId::decode(r));
  return Reserved{n};
}
Decoded<Version> Version::decode(Reader& r) {
  STORE_TRY(VersionNo v, VersionNo::decode(r));
  return Version{v};
}
}  // namespace refusal

namespace admission {
Decoded<Denied> Denied::decode(Reader& r) {
  STORE_TRY(Refusal reason, Refusal::decode(r));
  return Denied{std::move(reason)};
}

void Pending::encode(Writer& w) const {
  w.varint(retry_after_ms);
  w.option(redirect);
}

Decoded<Pending> Pending::decode(Reader& r) {
  Pending p;
  STORE_TRY(p.retry_after_ms, r.u64());
  STORE_TRY(p.redirect, r.option<PeerId>());
  return p;
}

Decoded<QuotaExceeded> QuotaExceeded::decode(Reader& r) {
  QuotaExceeded q;
  STORE_TRY(q.used, r.u64());
  STORE_TRY(q.cap, r.u64());
  return q;
}
}  // namespace admission

// ---- requests ----

namespace ctl_request {

void Store::encode(Writer& w) const {
  w.fixed(hash);
  w.varint(size);
  kind.encode(w);
  w.list(providers);
}

Decoded<Store> Store::decode(Reader& r) {
  Store s;
  STORE_TRY(s.hash, read_hash(r));
  STORE_TRY(s.size, r.u64());
  STORE_TRY(s.kind, StoreKind::decode(r));
  STORE_TRY(s.providers, r.list<PeerAddr>());
  return s;
}

void QueryPage::encode(Writer& w) const {
  wire::put(w, after);
  w.varint(limit);
}

Decoded<QueryPage> QueryPage::decode(Reader& r) {
  QueryPage q;
  STORE_TRY(q.after, wire::get<std::optional<Hash>>(r));
  STORE_TRY(q.limit, r.u32());
  return q;
}

void QueryPage::debug(DebugOut& out) const {
  out.raw("QueryPage(");
  out.value(after);
  out.raw(", ");
  out.value(limit);
  out.raw(")");
}

void QuerySlice::encode(Writer& w) const {
  w.fixed(hash);
  w.u8(a);
  w.u8(b);
  w.varint(c);
  w.u8(d);
}

Decoded<QuerySlice> QuerySlice::decode(Reader& r) {
  QuerySlice q;
  STORE_TRY(q.hash, read_hash(r));
  STORE_TRY(q.a, r.u8());
  STORE_TRY(q.b, r.u8());
  STORE_TRY(q.c, r.u32());
  STORE_TRY(q.d, r.u8());
  return q;
}

void QuerySlice::debug(DebugOut& out) const {
  out.raw("QuerySlice(");
  out.value(hash);
  for (std::uint32_t v : {std::uint32_t{a}, std::uint32_t{b}, c, std::uint32_t{d}}) {
    out.raw(", ");
    out.value(v);
  }
  out.raw(")");
}

void QueryKey::encode(Writer& w) const {
  key.encode(w);
  w.public_key(owner);
}

Decoded<QueryKey> QueryKey::decode(Reader& r) {
  QueryKey q;
  STORE_TRY(q.key, FullBlobKey::decode(r));
  STORE_TRY(q.owner, r.public_key());
  return q;
}

void Transfer::encode(Writer& w) const {
  key.encode(w);
  w.public_key(owner);
  w.varint(size);
  w.list(providers);
}

Decoded<Transfer> Transfer::decode(Reader& r) {
  Transfer t;
  STORE_TRY(t.key, FullBlobKey::decode(r));
  STORE_TRY(t.owner, r.public_key());
  STORE_TRY(t.size, r.u64());
  STORE_TRY(t.providers, r.list<PeerAddr>());
  return t;
}

}  // namespace ctl_request

// ---- answers ----

namespace ctl_response {

Decoded<StoredDeleteOnly> StoredDeleteOnly::decode(Reader& r) {
  STORE_TRY(std::uint64_t v, r.u64());
  return StoredDeleteOnly{v};
}

void QuotaExceeded::encode(Writer& w) const {
  scope.encode(w);
  w.varint(used);
  w.varint(cap);
}

Decoded<QuotaExceeded> QuotaExceeded::decode(Reader& r) {
  QuotaExceeded q;
  STORE_TRY(q.scope, QuotaScope::decode(r));
  STORE_TRY(q.used, r.u64());
  STORE_TRY(q.cap, r.u64());
  return q;
}

Decoded<Unpinned> Unpinned::decode(Reader& r) {
  STORE_TRY(std::uint32_t v, r.u32());
  return Unpinned{v};
}

void Blobs::encode(Writer& w) const {
  wire::put(w, hashes);
  wire::put(w, next);
}

Decoded<Blobs> Blobs::decode(Reader& r) {
  Blobs b;
  STORE_TRY(b.hashes, wire::get<std::vector<Hash>>(r));
  STORE_TRY(b.next, wire::get<std::optional<Hash>>(r));
  return b;
}

Decoded<DeniedVersion> DeniedVersion::decode(Reader& r) {
  STORE_TRY(VersionNo v, VersionNo::decode(r));
  return DeniedVersion{v};
}

Decoded<Unsupported> Unsupported::decode(Reader& r) {
  Unsupported u;
  STORE_TRY(u.proto, r.u8());
  STORE_TRY(u.build_version, r.u64());
  return u;
}

Decoded<Released> Released::decode(Reader& r) {
  STORE_TRY(std::uint32_t v, r.u32());
  return Released{v};
}

}  // namespace ctl_response

std::string exchange_debug(const FrameResult<CtlResponse>& result) {
  DebugOut out;
  if (result) {
    out.tuple("Ok", *result);
  } else {
    out.raw("Err(");
    out.raw(result.error().debug());
    out.raw(")");
  }
  return std::move(out).take();
}

}  // namespace store_proto
