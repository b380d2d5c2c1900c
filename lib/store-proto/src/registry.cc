#include "store_proto/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "store_core/blake3.h"
#include "store_core/crypto.h"
#include "store_proto/contexts.h"

namespace store_proto {

namespace {

// Context text, then the versioned signed fields.
template <class F>
Bytes signed_message(std::string_view context, F&& fields) {
  Writer w;
  w.raw(store_core::as_bytes(context));
  w.u8(kProtocolVersion);
  fields(w);
  return std::move(w).take();
}

FrameResult<void> verify_sig(const PublicKey& key, ByteSpan message, const Signature& sig) {
  if (!store_core::crypto::verify_rfc8032(key, message, sig)) return std::unexpected(FrameError::bad_signature());
  return {};
}

void write_texts(Writer& w, const std::vector<std::string>& v) {
  w.list(v, [](Writer& ww, const std::string& s) { ww.text(s); });
}

}  // namespace

// ---- NodeStatus ----

Decoded<NodeStatus> NodeStatus::decode(Reader& r) {
  STORE_TRY(std::uint32_t i, r.index(4));
  return NodeStatus(static_cast<Kind>(i));
}

void NodeStatus::debug(DebugOut& out) const {
  static constexpr const char* names[] = {"Active", "Draining", "Removed", "Outdated"};
  out.unit(names[kind]);
}

// ---- NodeRecord ----

void NodeRecord::encode(Writer& w) const {
  node_id.encode(w);
  w.text(domain);
  w.varint(quota);
}

Decoded<NodeRecord> NodeRecord::decode(Reader& r) {
  NodeRecord n;
  STORE_TRY(n.node_id, PeerId::decode(r));
  STORE_TRY(n.domain, r.text());
  STORE_TRY(n.quota, r.u64());
  return n;
}

// ---- RegistrarCert ----

void RegistrarCert::encode(Writer& w) const {
  w.public_key(registrar);
  w.varint(not_after_ms);
  w.fixed(sig);
}

Decoded<RegistrarCert> RegistrarCert::decode(Reader& r) {
  RegistrarCert c;
  STORE_TRY(c.registrar, r.public_key());
  STORE_TRY(c.not_after_ms, r.u64());
  STORE_TRY(c.sig, r.fixed<64>());
  return c;
}

Bytes RegistrarCert::message() const {
  return signed_message(contexts::kRegistrarCert, [&](Writer& w) {
    w.public_key(registrar);
    w.varint(not_after_ms);
  });
}

FrameResult<void> RegistrarCert::verify(const PublicKey& cluster_key) const {
  return verify_sig(cluster_key, message(), sig);
}

// ---- NodeEntry ----

void NodeEntry::encode(Writer& w) const {
  record.encode(w);
  write_texts(w, addrs);
  status.encode(w);
  w.varint(updated_ms);
  w.varint(uplink_bps);
  w.fixed(sig);
  w.option(cert);
}

Decoded<NodeEntry> NodeEntry::decode(Reader& r) {
  NodeEntry e;
  STORE_TRY(e.record, NodeRecord::decode(r));
  STORE_TRY(e.addrs, r.list([](Reader& rr) { return rr.text(); }));
  STORE_TRY(e.status, NodeStatus::decode(r));
  STORE_TRY(e.updated_ms, r.u64());
  STORE_TRY(e.uplink_bps, r.u64());
  STORE_TRY(e.sig, r.fixed<64>());
  STORE_TRY(e.cert, r.option<RegistrarCert>());
  return e;
}

void NodeEntry::debug(DebugOut& out) const {
  out.record("NodeEntry")
      .field("record", record)
      .field("addrs", addrs)
      .field("status", status)
      .field("updated_ms", updated_ms)
      .field("uplink_bps", uplink_bps)
      .field("sig", sig)
      .field("cert", cert);
}

Bytes NodeEntry::message() const {
  return signed_message(contexts::kNodeEntry, [&](Writer& w) {
    record.encode(w);
    write_texts(w, addrs);
    status.encode(w);
    w.varint(updated_ms);
    w.varint(uplink_bps);
  });
}

FrameResult<void> NodeEntry::verify(const PublicKey& cluster_key) const {
  // A registrar may not remove a node: only the cluster key signs a Removed entry.
  if (cert && status == NodeStatus::Removed) return std::unexpected(FrameError::bad_signature());
  const PublicKey* key = &cluster_key;
  if (cert) {
    STORE_TRY_VOID(cert->verify(cluster_key));
    key = &cert->registrar;
  }
  return verify_sig(*key, message(), sig);
}

// ---- RegistryVersion, SignedVersion ----

void RegistryVersion::encode(Writer& w) const {
  w.varint(epoch);
  w.varint(version);
  w.fixed(hash);
}

Decoded<RegistryVersion> RegistryVersion::decode(Reader& r) {
  RegistryVersion v;
  STORE_TRY(v.epoch, r.u64());
  STORE_TRY(v.version, r.u64());
  STORE_TRY(v.hash, read_hash(r));
  return v;
}

std::string RegistryVersion::to_string() const { return fmt::format("{} ({})", number().to_string(), hash.hex()); }

void SignedVersion::encode(Writer& w) const {
  v.encode(w);
  signer.encode(w);
  w.fixed(sig);
}

Decoded<SignedVersion> SignedVersion::decode(Reader& r) {
  SignedVersion s;
  STORE_TRY(s.v, RegistryVersion::decode(r));
  STORE_TRY(s.signer, PeerId::decode(r));
  STORE_TRY(s.sig, r.fixed<64>());
  return s;
}

Bytes SignedVersion::message() const {
  return signed_message(contexts::kRegistryVersion, [&](Writer& w) { v.encode(w); });
}

FrameResult<void> SignedVersion::verify(std::span<const PeerId> members) const {
  if (std::find(members.begin(), members.end(), signer) == members.end())
    return std::unexpected(FrameError::not_member());
  if (!store_core::is_ed25519_point(signer.bytes)) return std::unexpected(FrameError::bad_signature());
  return verify_sig(signer.bytes, message(), sig);
}

// ---- NodeHistory, NodeView ----

void NodeHistory::encode(Writer& w) const {
  added.encode(w);
  w.list(changes, [](Writer& ww, const std::pair<VersionNo, NodeStatus>& c) {
    c.first.encode(ww);
    c.second.encode(ww);
  });
}

Decoded<NodeHistory> NodeHistory::decode(Reader& r) {
  NodeHistory h;
  STORE_TRY(h.added, VersionNo::decode(r));
  STORE_TRY(h.changes, r.list([](Reader& rr) -> Decoded<std::pair<VersionNo, NodeStatus>> {
    STORE_TRY(VersionNo v, VersionNo::decode(rr));
    STORE_TRY(NodeStatus s, NodeStatus::decode(rr));
    return std::pair{v, s};
  }));
  return h;
}

void NodeView::encode(Writer& w) const {
  entry.encode(w);
  status.encode(w);
  w.option(reason, [](Writer& ww, const std::string& s) { ww.text(s); });
  history.encode(w);
}

Decoded<NodeView> NodeView::decode(Reader& r) {
  NodeView v;
  STORE_TRY(v.entry, NodeEntry::decode(r));
  STORE_TRY(v.status, NodeStatus::decode(r));
  STORE_TRY(v.reason, r.option([](Reader& rr) { return rr.text(); }));
  STORE_TRY(v.history, NodeHistory::decode(r));
  return v;
}

NodeEntry NodeView::current_entry() const {
  NodeEntry e = entry;
  e.status = status;
  return e;
}

// ---- page ----

Bytes page_encoding(std::span<const NodeView> views) {
  std::vector<const NodeView*> order;
  order.reserve(views.size());
  for (const auto& v : views) order.push_back(&v);
  std::stable_sort(order.begin(), order.end(), [](const NodeView* a, const NodeView* b) {
    return a->entry.record.node_id.bytes < b->entry.record.node_id.bytes;
  });
  Writer w;
  w.u8(kProtocolVersion);
  w.size(order.size());
  for (const NodeView* v : order) v->encode(w);
  return std::move(w).take();
}

Hash page_hash(std::span<const NodeView> views) { return store_core::blake3::hash(page_encoding(views)); }

// ---- RegistryVersionError ----

RegistryVersionError RegistryVersionError::older(VersionNo got, VersionNo accepted) {
  return RegistryVersionError(Kind::Older, got, accepted);
}

RegistryVersionError RegistryVersionError::hash_differs(VersionNo version) {
  return RegistryVersionError(Kind::HashDiffers, version, version);
}

std::string RegistryVersionError::display() const {
  if (kind_ == Kind::Older)
    return fmt::format("версия реестра {} меньше принятой {}", got_.to_string(), accepted_.to_string());
  return fmt::format("версия реестра {} пришла с другим хэшем", got_.to_string());
}

std::string RegistryVersionError::debug() const {
  if (kind_ == Kind::Older)
    return fmt::format("Older {{ got: {}, accepted: {} }}", store_core::debug_text(got_), store_core::debug_text(accepted_));
  return fmt::format("HashDiffers {{ version: {} }}", store_core::debug_text(got_));
}

std::expected<void, RegistryVersionError> check_registry_version(const std::optional<RegistryVersion>& accepted,
                                                                 const RegistryVersion& got) {
  if (!accepted) return {};
  const VersionNo a = accepted->number();
  const VersionNo g = got.number();
  if (g < a) return std::unexpected(RegistryVersionError::older(g, a));
  if (g == a && got.hash != accepted->hash) return std::unexpected(RegistryVersionError::hash_differs(g));
  return {};
}

}  // namespace store_proto
