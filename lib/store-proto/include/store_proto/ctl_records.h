/*
 * Supplies the payload types that control requests and answers are built from, in layers: small
 * records become alternatives of a sum type, which in turn becomes a member of a larger record. A
 * HoldQuery, for example, contains a BlobKey, is repeated in a HoldItem next to the node's
 * finding, and reaches the asker in a HoldReport. Blobs are described by three related types that
 * differ in how much of a shard they spell out. Orders of members, alternatives and enumerators
 * are all part of the format, so a reordering breaks the exchange with nodes that use the old one.
 */
#pragma once

// The records the node-control messages carry: store kinds, blob keys, hold queries and
// reports, usage queries and reports, admission answers and refusals, quota scopes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store_core/codec.h"
#include "store_core/crypto.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

using store_core::Stripe;

// Which quota a node applied; an index above 3 is Rejected.
struct QuotaScope {
  // The values are the wire indexes: Data 0, Meta 1, MetaTransit 2, MetaBlob 3. A new kind goes at
  // the end and needs decode's upper bound raised, or it would be written but refused on reading.
  enum Kind : std::uint8_t { Data, Meta, MetaTransit, MetaBlob };
  Kind kind = Data;

  // Being implicit, it lets a bare enumerator stand where a QuotaScope is wanted, including in
  // `scope == QuotaScope::Meta`. The default argument makes it the default constructor too, which
  // yields Data.
  constexpr QuotaScope(Kind k = Data) : kind(k) {}  // NOLINT: implicit by design

  // Writes the enumerator's number as an index, the same notion of index that sum types use for
  // their alternatives.
  void encode(Writer& w) const { w.index(kind); }
  static Decoded<QuotaScope> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend constexpr bool operator==(const QuotaScope&, const QuotaScope&) = default;
};

// ---- what a stored blob is ----

namespace store_kind {
// Describes a shard without the shard's own hash; the messages that use StoreKind put that hash
// beside it, as ctl_request::Store and Batch do.
struct Shard {
  Hash stripe_key;
  Hash stripe_hash;
  // `index` and `shards` are neighbours of the same 8-bit type, so a swap in `fields` would go
  // unnoticed by the compiler. Nothing here checks that the index is below the count.
  std::uint8_t index = 0;
  std::uint8_t shards = 0;
  // Optional, so a reader has to cope with a shard that comes without its stripe description.
  std::optional<Stripe> stripe;

  static constexpr auto fields = wire::fields(wire::field("stripe_key", &Shard::stripe_key),
                                            wire::field("stripe_hash", &Shard::stripe_hash),
                                            wire::field("index", &Shard::index), wire::field("shards", &Shard::shards),
                                            wire::field("stripe", &Shard::stripe));
  STORE_PROTO_RECORD(Shard);
};
using Meta = Unit<"Meta">;
}  // namespace store_kind

// Shard is 0 and Meta 1, the same order as in FullBlobKey and BlobKey, although the Shard records
// behind index 0 differ in all three.
struct StoreKind : VariantOf<StoreKind, store_kind::Shard, store_kind::Meta> {
  using VariantOf::VariantOf;
  using Shard = store_kind::Shard;
  using Meta = store_kind::Meta;
};

// ---- blob keys ----

namespace full_blob_key {
// Has the members of store_kind::Shard plus the shard's own hash, inserted in the middle, so the
// two layouts differ from the third member on.
struct Shard {
  Hash stripe_key;
  Hash stripe_hash;
  Hash hash;
  std::uint8_t index = 0;
  std::uint8_t shards = 0;
  std::optional<Stripe> stripe;

  static constexpr auto fields = wire::fields(wire::field("stripe_key", &Shard::stripe_key),
                                            wire::field("stripe_hash", &Shard::stripe_hash),
                                            wire::field("hash", &Shard::hash), wire::field("index", &Shard::index),
                                            wire::field("shards", &Shard::shards),
                                            wire::field("stripe", &Shard::stripe));
  STORE_PROTO_RECORD(Shard);
};
// Shared with BlobKey through an alias, so a change here alters both key types at once.
struct Meta {
  Hash hash;
  static constexpr auto fields = wire::fields(wire::field("hash", &Meta::hash));
  STORE_PROTO_RECORD(Meta);
};
}  // namespace full_blob_key

// The complete key: it identifies the blob and also describes its stripe. Making a BlobKey of it
// drops stripe_hash, shards and stripe, which cannot be recovered from the short form.
struct FullBlobKey : VariantOf<FullBlobKey, full_blob_key::Shard, full_blob_key::Meta> {
  using VariantOf::VariantOf;
  using Shard = full_blob_key::Shard;
  using Meta = full_blob_key::Meta;
};

namespace blob_key {
// The short form keeps only stripe key, index and hash. The index comes before the hash here and
// after it in full_blob_key::Shard, so neither encoding can be read as the other.
struct Shard {
  Hash stripe_key;
  std::uint8_t index = 0;
  Hash hash;

  static constexpr auto fields = wire::fields(wire::field("stripe_key", &Shard::stripe_key),
                                            wire::field("index", &Shard::index), wire::field("hash", &Shard::hash));
  STORE_PROTO_RECORD(Shard);
};
using Meta = full_blob_key::Meta;
}  // namespace blob_key

struct BlobKey : VariantOf<BlobKey, blob_key::Shard, blob_key::Meta> {
  using VariantOf::VariantOf;
  using Shard = blob_key::Shard;
  using Meta = blob_key::Meta;
};

// ---- holds ----

struct HoldQuery {
  // Zeroed by the braces, and listed through wire::key as the other PublicKey members are.
  PublicKey owner{};
  BlobKey key;

  static constexpr auto fields = wire::fields(wire::key("owner", &HoldQuery::owner), wire::field("key", &HoldQuery::key));
  STORE_PROTO_RECORD(HoldQuery);
};

namespace hold_state {
using Held = Unit<"Held">;
struct Reserving {
  // When absent, the state is still Reserving and only the starting point is missing; do not read
  // it as hold_state::None.
  std::optional<std::uint64_t> counting_since;
  static constexpr auto fields = wire::fields(wire::field("counting_since", &Reserving::counting_since));
  STORE_PROTO_RECORD(Reserving);
};
using Receiving = Unit<"Receiving">;
using None = Unit<"None">;
}  // namespace hold_state

// Held is 0, Reserving 1, Receiving 2 and None 3. None is an explicit finding of "no hold", not an
// empty value.
struct HoldState : VariantOf<HoldState, hold_state::Held, hold_state::Reserving, hold_state::Receiving, hold_state::None> {
  using VariantOf::VariantOf;
  using Held = hold_state::Held;
  using Reserving = hold_state::Reserving;
  using Receiving = hold_state::Receiving;
  using None = hold_state::None;
};

// Repeats the whole query, so an answer can be matched by owner and key instead of by its position
// in the list.
struct HoldItem {
  HoldQuery query;
  HoldState hold;
  // Kept apart from the hold, so the record can express a blob that is present with no hold on it,
  // or a hold whose blob is not there.
  bool blob_present = false;

  static constexpr auto fields = wire::fields(wire::field("query", &HoldItem::query),
                                            wire::field("hold", &HoldItem::hold),
                                            wire::field("blob_present", &HoldItem::blob_present));
  STORE_PROTO_RECORD(HoldItem);
};

// Sent wrapped in Signed, so the node id and the registry version sit in the same signed body as
// the items they qualify.
struct HoldReport {
  PeerId node;
  VersionNo registry_version;
  std::vector<HoldItem> items;

  static constexpr auto fields = wire::fields(wire::field("node", &HoldReport::node),
                                            wire::field("registry_version", &HoldReport::registry_version),
                                            wire::field("items", &HoldReport::items));
  STORE_PROTO_RECORD(HoldReport);
};

// ---- usage ----

struct UsageQuery {
  // Both members are optional and independent. The client's query sets only `user`; `after` has
  // the type of NodeUsage::next and so can take that cursor.
  std::optional<PublicKey> user;
  std::optional<PublicKey> after;

  static constexpr auto fields = wire::fields(wire::key("user", &UsageQuery::user),
                                            wire::key("after", &UsageQuery::after));
  STORE_PROTO_RECORD(UsageQuery);
};

// The signed usage query the client sends: `user` set, `after` absent, label "usage-query".
Signed<UsageQuery> sign_usage_query(const store_core::crypto::SigningKey& key, std::uint64_t ts_ms, const PublicKey& user);

// Combines a page of per-user rows with figures for the node as a whole; the totals are separate
// members and need not equal the sum of the rows on the page.
struct NodeUsage {
  PeerId node;
  std::vector<UserUsage> users;
  std::optional<PublicKey> next;
  // This and the three members below are all 64-bit numbers in a row, so their order in `fields`
  // is the only thing that keeps them apart on the wire.
  std::uint64_t used_total = 0;
  std::uint64_t free = 0;
  std::uint64_t pool_total = 0;
  std::uint64_t quota_bytes = 0;
  VersionNo registry_version;

  static constexpr auto fields = wire::fields(wire::field("node", &NodeUsage::node),
                                            wire::field("users", &NodeUsage::users),
                                            wire::key("next", &NodeUsage::next),
                                            wire::field("used_total", &NodeUsage::used_total),
                                            wire::field("free", &NodeUsage::free),
                                            wire::field("pool_total", &NodeUsage::pool_total),
                                            wire::field("quota_bytes", &NodeUsage::quota_bytes),
                                            wire::field("registry_version", &NodeUsage::registry_version));
  STORE_PROTO_RECORD(NodeUsage);
};

// ---- admission ----

namespace refusal {
// Names a node, unlike the marker hold_state::Held of the same name: this one is a reason to
// refuse, that one a state of a hold.
struct Held {
  PeerId node;
  static constexpr auto fields = wire::fields(wire::field("node", &Held::node));
  STORE_PROTO_RECORD(Held);
};
struct Reserved {
  PeerId node;
  static constexpr auto fields = wire::fields(wire::field("node", &Reserved::node));
  STORE_PROTO_RECORD(Reserved);
};
using Draining = Unit<"Draining">;
using Mismatch = Tuple<"Mismatch", std::string>;
// Carries a registry version as ctl_response::DeniedVersion does, but as a reason nested inside
// Denied.
struct Version {
  VersionNo registry_version;
  static constexpr auto fields = wire::fields(wire::field("registry_version", &Version::registry_version));
  STORE_PROTO_RECORD(Version);
};
using Occupied = Unit<"Occupied">;
using SourceFailed = Tuple<"SourceFailed", std::string>;
using Other = Tuple<"Other", std::string>;
}  // namespace refusal

// Held is 0, Draining 2, Version 4 and Other 7. Mismatch, SourceFailed and Other carry text, while
// the remaining reasons can be told apart and acted on without reading any.
struct Refusal : VariantOf<Refusal, refusal::Held, refusal::Reserved, refusal::Draining, refusal::Mismatch,
                           refusal::Version, refusal::Occupied, refusal::SourceFailed, refusal::Other> {
  using VariantOf::VariantOf;
  using Held = refusal::Held;
  using Reserved = refusal::Reserved;
  using Draining = refusal::Draining;
  using Mismatch = refusal::Mismatch;
  using Version = refusal::Version;
  using Occupied = refusal::Occupied;
  using SourceFailed = refusal::SourceFailed;
  using Other = refusal::Other;
};

namespace admission {
using Accepted = Unit<"Accepted">;
// Has to state a reason, in contrast to the bare ctl_response::Denied.
struct Denied {
  Refusal reason;
  static constexpr auto fields = wire::fields(wire::field("reason", &Denied::reason));
  STORE_PROTO_RECORD(Denied);
};
// Neither acceptance nor refusal: it gives a delay before the next attempt and possibly another
// node to turn to.
struct Pending {
  std::uint64_t retry_after_ms = 0;
  // Only a peer id, not an address as in NotLeader, so the asker has to find the address
  // elsewhere.
  std::optional<PeerId> redirect;
  static constexpr auto fields = wire::fields(wire::field("retry_after_ms", &Pending::retry_after_ms),
                                            wire::field("redirect", &Pending::redirect));
  STORE_PROTO_RECORD(Pending);
};
// Gives the figures without a QuotaScope, so which quota applied cannot be learned from this
// answer.
struct QuotaExceeded {
  std::uint64_t used = 0;
  std::uint64_t cap = 0;
  static constexpr auto fields = wire::fields(wire::field("used", &QuotaExceeded::used),
                                            wire::field("cap", &QuotaExceeded::cap));
  STORE_PROTO_RECORD(QuotaExceeded);
};
using Unavailable = Unit<"Unavailable">;
}  // namespace admission

// Accepted is 0, Denied 1, Pending 2, QuotaExceeded 3 and Unavailable 4. Exceeding the quota and
// being unavailable are alternatives of their own, so handling Denied alone does not cover each
// negative outcome.
struct Admission : VariantOf<Admission, admission::Accepted, admission::Denied, admission::Pending,
                             admission::QuotaExceeded, admission::Unavailable> {
  using VariantOf::VariantOf;
  using Accepted = admission::Accepted;
  using Denied = admission::Denied;
  using Pending = admission::Pending;
  using QuotaExceeded = admission::QuotaExceeded;
  using Unavailable = admission::Unavailable;
};

}  // namespace store_proto
