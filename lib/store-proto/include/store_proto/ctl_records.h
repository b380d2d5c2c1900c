#pragma once

// The node-control protocol ("/store/ctl/1"): CtlRequest (10 variants) and CtlResponse (19),
// and the records they carry: store kinds, blob keys, hold queries and reports, usage queries
// and reports, admission answers and refusals, quota scopes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_core/codec.h"
#include "store_core/crypto.h"
#include "store_proto/frame.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

using store_core::Stripe;

// Which quota a node applied; an index above 3 is Rejected.
struct QuotaScope {
  enum Kind : std::uint8_t { Data, Meta, MetaTransit, MetaBlob };
  Kind kind = Data;

  constexpr QuotaScope(Kind k = Data) : kind(k) {}  // NOLINT: implicit by design

  void encode(Writer& w) const { w.index(kind); }
  static Decoded<QuotaScope> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend constexpr bool operator==(const QuotaScope&, const QuotaScope&) = default;
};

// ---- what a stored blob is ----

namespace store_kind {
struct Shard {
  Hash stripe_key;
  Hash stripe_hash;
  std::uint8_t index = 0;
  std::uint8_t shards = 0;
  std::optional<Stripe> stripe;

  static constexpr auto fields = wire::fields(wire::field("stripe_key", &Shard::stripe_key),
                                            wire::field("stripe_hash", &Shard::stripe_hash),
                                            wire::field("index", &Shard::index), wire::field("shards", &Shard::shards),
                                            wire::field("stripe", &Shard::stripe));
  STORE_PROTO_RECORD(Shard);
};
using Meta = Unit<"Meta">;
}  // namespace store_kind

struct StoreKind : VariantOf<StoreKind, store_kind::Shard, store_kind::Meta> {
  using VariantOf::VariantOf;
  using Shard = store_kind::Shard;
  using Meta = store_kind::Meta;
};

// ---- blob keys ----

namespace full_blob_key {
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
struct Meta {
  Hash hash;
  static constexpr auto fields = wire::fields(wire::field("hash", &Meta::hash));
  STORE_PROTO_RECORD(Meta);
};
}  // namespace full_blob_key

struct FullBlobKey : VariantOf<FullBlobKey, full_blob_key::Shard, full_blob_key::Meta> {
  using VariantOf::VariantOf;
  using Shard = full_blob_key::Shard;
  using Meta = full_blob_key::Meta;
};

namespace blob_key {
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
  PublicKey owner{};
  BlobKey key;

  static constexpr auto fields = wire::fields(wire::key("owner", &HoldQuery::owner), wire::field("key", &HoldQuery::key));
  STORE_PROTO_RECORD(HoldQuery);
};

namespace hold_state {
using Held = Unit<"Held">;
struct Reserving {
  std::optional<std::uint64_t> counting_since;
  static constexpr auto fields = wire::fields(wire::field("counting_since", &Reserving::counting_since));
  STORE_PROTO_RECORD(Reserving);
};
using Receiving = Unit<"Receiving">;
using None = Unit<"None">;
}  // namespace hold_state

struct HoldState : VariantOf<HoldState, hold_state::Held, hold_state::Reserving, hold_state::Receiving, hold_state::None> {
  using VariantOf::VariantOf;
  using Held = hold_state::Held;
  using Reserving = hold_state::Reserving;
  using Receiving = hold_state::Receiving;
  using None = hold_state::None;
};

struct HoldItem {
  HoldQuery query;
  HoldState hold;
  bool blob_present = false;

  static constexpr auto fields = wire::fields(wire::field("query", &HoldItem::query),
                                            wire::field("hold", &HoldItem::hold),
                                            wire::field("blob_present", &HoldItem::blob_present));
  STORE_PROTO_RECORD(HoldItem);
};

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
  std::optional<PublicKey> user;
  std::optional<PublicKey> after;

  static constexpr auto fields = wire::fields(wire::key("user", &UsageQuery::user),
                                            wire::key("after", &UsageQuery::after));
  STORE_PROTO_RECORD(UsageQuery);
};

// The signed usage query the client sends: `user` set, `after` absent, label "usage-query".
Signed<UsageQuery> sign_usage_query(const store_core::crypto::SigningKey& key, std::uint64_t ts_ms, const PublicKey& user);

struct NodeUsage {
  PeerId node;
  std::vector<UserUsage> users;
  std::optional<PublicKey> next;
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
struct Version {
  VersionNo registry_version;
  static constexpr auto fields = wire::fields(wire::field("registry_version", &Version::registry_version));
  STORE_PROTO_RECORD(Version);
};
using Occupied = Unit<"Occupied">;
using SourceFailed = Tuple<"SourceFailed", std::string>;
using Other = Tuple<"Other", std::string>;
}  // namespace refusal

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
struct Denied {
  Refusal reason;
  static constexpr auto fields = wire::fields(wire::field("reason", &Denied::reason));
  STORE_PROTO_RECORD(Denied);
};
struct Pending {
  std::uint64_t retry_after_ms = 0;
  std::optional<PeerId> redirect;
  static constexpr auto fields = wire::fields(wire::field("retry_after_ms", &Pending::retry_after_ms),
                                            wire::field("redirect", &Pending::redirect));
  STORE_PROTO_RECORD(Pending);
};
struct QuotaExceeded {
  std::uint64_t used = 0;
  std::uint64_t cap = 0;
  static constexpr auto fields = wire::fields(wire::field("used", &QuotaExceeded::used),
                                            wire::field("cap", &QuotaExceeded::cap));
  STORE_PROTO_RECORD(QuotaExceeded);
};
using Unavailable = Unit<"Unavailable">;
}  // namespace admission

struct Admission : VariantOf<Admission, admission::Accepted, admission::Denied, admission::Pending,
                             admission::QuotaExceeded, admission::Unavailable> {
  using VariantOf::VariantOf;
  using Accepted = admission::Accepted;
  using Denied = admission::Denied;
  using Pending = admission::Pending;
  using QuotaExceeded = admission::QuotaExceeded;
  using Unavailable = admission::Unavailable;
};

// ---- requests ----

namespace ctl_request {
struct Store {
  Hash hash;
  std::uint64_t size = 0;
  StoreKind kind;
  std::vector<PeerAddr> providers;

  static constexpr auto fields = wire::fields(wire::field("hash", &Store::hash), wire::field("size", &Store::size),
                                            wire::field("kind", &Store::kind),
                                            wire::field("providers", &Store::providers));
  STORE_PROTO_RECORD(Store);
};
using QueryHash = Tuple<"QueryHash", Hash>;
struct QueryPage {
  std::optional<Hash> after;
  std::uint32_t limit = 0;
  static constexpr auto fields = wire::fields(wire::field("after", &QueryPage::after),
                                            wire::field("limit", &QueryPage::limit));
  STORE_PROTO_RECORD(QueryPage);
  // QueryPage(None, 100)
};
struct QuerySlice {
  Hash hash;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint32_t c = 0;
  std::uint8_t d = 0;
  static constexpr auto fields = wire::fields(wire::field("hash", &QuerySlice::hash), wire::field("a", &QuerySlice::a),
                                            wire::field("b", &QuerySlice::b), wire::field("c", &QuerySlice::c),
                                            wire::field("d", &QuerySlice::d));
  STORE_PROTO_RECORD(QuerySlice);
  // QuerySlice(Hash(…), 1, 2, 3, 4)
};
using CheckHash = Tuple<"CheckHash", Hash>;
using Usage = Tuple<"Usage", Signed<UsageQuery>>;
using Hold = Tuple<"Hold", std::vector<HoldQuery>>;
struct QueryKey {
  FullBlobKey key;
  PublicKey owner{};
  static constexpr auto fields = wire::fields(wire::field("key", &QueryKey::key), wire::key("owner", &QueryKey::owner));
  STORE_PROTO_RECORD(QueryKey);
};
struct Transfer {
  FullBlobKey key;
  PublicKey owner{};
  // Carried for the node; the client never builds this request.
  std::uint64_t size = 0;
  std::vector<PeerAddr> providers;
  static constexpr auto fields = wire::fields(wire::field("key", &Transfer::key), wire::key("owner", &Transfer::owner),
                                            wire::field("size", &Transfer::size),
                                            wire::field("providers", &Transfer::providers));
  STORE_PROTO_RECORD(Transfer);
};
using Batch = Tuple<"Batch", std::vector<std::pair<Hash, StoreKind>>>;
}  // namespace ctl_request

struct CtlRequest
    : VariantOf<CtlRequest, ctl_request::Store, ctl_request::QueryHash, ctl_request::QueryPage, ctl_request::QuerySlice,
                ctl_request::CheckHash, ctl_request::Usage, ctl_request::Hold, ctl_request::QueryKey,
                ctl_request::Transfer, ctl_request::Batch> {
  using VariantOf::VariantOf;
  using Store = ctl_request::Store;
  using QueryHash = ctl_request::QueryHash;
  using QueryPage = ctl_request::QueryPage;
  using QuerySlice = ctl_request::QuerySlice;
  using CheckHash = ctl_request::CheckHash;
  using Usage = ctl_request::Usage;
  using Hold = ctl_request::Hold;
  using QueryKey = ctl_request::QueryKey;
  using Transfer = ctl_request::Transfer;
  using Batch = ctl_request::Batch;
};

// ---- answers ----

namespace ctl_response {
using Stored = Unit<"Stored">;
struct StoredDeleteOnly {
  std::uint64_t meta_left = 0;
  static constexpr auto fields = wire::fields(wire::field("meta_left", &StoredDeleteOnly::meta_left));
  STORE_PROTO_RECORD(StoredDeleteOnly);
};
struct QuotaExceeded {
  QuotaScope scope;
  std::uint64_t used = 0;
  std::uint64_t cap = 0;
  static constexpr auto fields = wire::fields(wire::field("scope", &QuotaExceeded::scope),
                                            wire::field("used", &QuotaExceeded::used),
                                            wire::field("cap", &QuotaExceeded::cap));
  STORE_PROTO_RECORD(QuotaExceeded);
};
using Full = Unit<"Full">;
using Failed = Tuple<"Failed", std::string>;
struct Unpinned {
  std::uint32_t tags = 0;
  static constexpr auto fields = wire::fields(wire::field("tags", &Unpinned::tags));
  STORE_PROTO_RECORD(Unpinned);
};
struct Blobs {
  std::vector<Hash> hashes;
  std::optional<Hash> next;
  static constexpr auto fields = wire::fields(wire::field("hashes", &Blobs::hashes), wire::field("next", &Blobs::next));
  STORE_PROTO_RECORD(Blobs);
};
using Denied = Unit<"Denied">;
struct DeniedVersion {
  VersionNo registry_version;
  static constexpr auto fields = wire::fields(wire::field("registry_version", &DeniedVersion::registry_version));
  STORE_PROTO_RECORD(DeniedVersion);
};
using Symbols = Tuple<"Symbols", Bytes>;
using Unavailable = Unit<"Unavailable">;
using Intact = Unit<"Intact">;
using Throttled = Unit<"Throttled">;
using Has = Tuple<"Has", bool>;
// The two large payloads live out of line so that an answer value stays small.
using Usage = Tuple<"Usage", Box<NodeUsage>>;
using Hold = Tuple<"Hold", Box<Signed<HoldReport>>>;
using Repair = Tuple<"Repair", Admission>;
struct Unsupported {
  std::uint8_t proto = 0;
  std::uint64_t build_version = 0;
  static constexpr auto fields = wire::fields(wire::field("proto", &Unsupported::proto),
                                            wire::field("build_version", &Unsupported::build_version));
  STORE_PROTO_RECORD(Unsupported);
};
struct Released {
  std::uint32_t count = 0;
  static constexpr auto fields = wire::fields(wire::field("count", &Released::count));
  STORE_PROTO_RECORD(Released);
};
}  // namespace ctl_response

struct CtlResponse
    : VariantOf<CtlResponse, ctl_response::Stored, ctl_response::StoredDeleteOnly, ctl_response::QuotaExceeded,
                ctl_response::Full, ctl_response::Failed, ctl_response::Unpinned, ctl_response::Blobs,
                ctl_response::Denied, ctl_response::DeniedVersion, ctl_response::Symbols, ctl_response::Unavailable,
                ctl_response::Intact, ctl_response::Throttled, ctl_response::Has, ctl_response::Usage,
                ctl_response::Hold, ctl_response::Repair, ctl_response::Unsupported, ctl_response::Released> {
  using VariantOf::VariantOf;
  using Stored = ctl_response::Stored;
  using StoredDeleteOnly = ctl_response::StoredDeleteOnly;
  using QuotaExceeded = ctl_response::QuotaExceeded;
  using Full = ctl_response::Full;
  using Failed = ctl_response::Failed;
  using Unpinned = ctl_response::Unpinned;
  using Blobs = ctl_response::Blobs;
  using Denied = ctl_response::Denied;
  using DeniedVersion = ctl_response::DeniedVersion;
  using Symbols = ctl_response::Symbols;
  using Unavailable = ctl_response::Unavailable;
  using Intact = ctl_response::Intact;
  using Throttled = ctl_response::Throttled;
  using Has = ctl_response::Has;
  using Usage = ctl_response::Usage;
  using Hold = ctl_response::Hold;
  using Repair = ctl_response::Repair;
  using Unsupported = ctl_response::Unsupported;
  using Released = ctl_response::Released;
};

// The debug text of one exchange's result, for log lines: Ok(<answer>) or Err(<error>).
std::string exchange_debug(const FrameResult<CtlResponse>& result);

}  // namespace store_proto
