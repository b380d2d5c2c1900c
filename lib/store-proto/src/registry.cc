/*
 * Builds the byte messages that registry signatures cover, checks those signatures, encodes and
 * hashes a page of node views, and decides whether a received registry version is acceptable. A
 * message is a context text, the protocol version byte and the signed fields, so signer and
 * verifier must agree on all three. For a node entry, trust runs from the cluster key straight to
 * the entry or through its registrar certificate. A signed version needs a signer from the given
 * member list instead.
 */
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
  // The context text ties a signature to one kind of record: the same field bytes under another
  // context give another message.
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

}  // namespace

// ---- NodeStatus ----

Decoded<NodeStatus> NodeStatus::decode(Reader& r) {
  // The index is read against a bound of 4, the number of names in debug(), before it is cast to
  // Kind.
  STORE_TRY(std::uint32_t i, r.index(4));
  return NodeStatus(static_cast<Kind>(i));
}

void NodeStatus::debug(DebugOut& out) const {
  // Indexed directly by kind, so the order here must follow the numeric values of Kind.
  static constexpr const char* names[] = {"Active", "Draining", "Removed", "Outdated"};
  out.unit(names[kind]);
}

STORE_PROTO_RECORD_BODIES(NodeRecord)
STORE_PROTO_RECORD_BODIES(RegistrarCert)

Bytes RegistrarCert::message() const {
  // Only the first two fields are signed. Inserting or moving a field among them changes the
  // message, and existing certificates would stop verifying.
  return signed_message(contexts::kRegistrarCert, [&](Writer& w) { wire::encode_first<2>(w, *this); });
}

FrameResult<void> RegistrarCert::verify(const PublicKey& cluster_key) const {
  return verify_sig(cluster_key, message(), sig);
}

STORE_PROTO_RECORD_BODIES(NodeEntry)

Bytes NodeEntry::message() const {
  // The count of 5 marks where the signed part of the entry ends; it has to move with any change
  // to the leading fields.
  return signed_message(contexts::kNodeEntry, [&](Writer& w) { wire::encode_first<5>(w, *this); });
}

FrameResult<void> NodeEntry::verify(const PublicKey& cluster_key) const {
  // A registrar may not remove a node: only the cluster key signs a Removed entry.
  if (cert && status == NodeStatus::Removed) return std::unexpected(FrameError::bad_signature());
  const PublicKey* key = &cluster_key;
  // The registrar key comes from the entry itself, so it means nothing until the cluster key has
  // vouched for the certificate. Only then may it replace the cluster key for the entry's
  // signature.
  if (cert) {
    STORE_TRY_VOID(cert->verify(cluster_key));
    key = &cert->registrar;
  }
  return verify_sig(*key, message(), sig);
}

STORE_PROTO_RECORD_BODIES(RegistryVersion)

std::string RegistryVersion::to_string() const { return fmt::format("{} ({})", number().to_string(), hash.hex()); }

STORE_PROTO_RECORD_BODIES(SignedVersion)

Bytes SignedVersion::message() const {
  return signed_message(contexts::kRegistryVersion, [&](Writer& w) { v.encode(w); });
}

FrameResult<void> SignedVersion::verify(std::span<const PeerId> members) const {
  // Membership is checked first, so an outsider gets not_member whatever its signature looks like.
  if (std::find(members.begin(), members.end(), signer) == members.end())
    return std::unexpected(FrameError::not_member());
  // The signer's id doubles as its Ed25519 key, so its bytes must name a curve point before they
  // are used to verify.
  if (!store_core::is_ed25519_point(signer.bytes)) return std::unexpected(FrameError::bad_signature());
  return verify_sig(signer.bytes, message(), sig);
}

STORE_PROTO_RECORD_BODIES(NodeHistory)
STORE_PROTO_RECORD_BODIES(NodeView)

NodeEntry NodeView::current_entry() const {
  // The view's own status overrides the entry's. The change is made on a copy, so the stored entry
  // keeps the status it came with.
  NodeEntry e = entry;
  e.status = status;
  return e;
}

// ---- page ----

Bytes page_encoding(std::span<const NodeView> views) {
  // Sorting pointers leaves the caller's span in its order and avoids copying the views.
  std::vector<const NodeView*> order;
  order.reserve(views.size());
  for (const auto& v : views) order.push_back(&v);
  // Ordering by node id makes the encoding independent of input order: ids 3, 1, 2 and 1, 2, 3
  // give the same bytes. Views with equal ids keep their input order, so for them the order still
  // shows.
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
  // Both numbers are equal in this case, so one version fills got and accepted.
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
  // With nothing accepted yet, the first version passes. After 3.7 is accepted, 3.6 fails as
  // older, 3.7 passes only with the same hash, and 3.8 passes.
  if (!accepted) return {};
  const VersionNo a = accepted->number();
  const VersionNo g = got.number();
  if (g < a) return std::unexpected(RegistryVersionError::older(g, a));
  if (g == a && got.hash != accepted->hash) return std::unexpected(RegistryVersionError::hash_differs(g));
  return {};
}

}  // namespace store_proto
