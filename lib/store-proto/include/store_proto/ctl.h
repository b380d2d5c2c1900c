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

  void encode(Writer& w) const;
  static Decoded<Shard> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const Shard&, const Shard&) = default;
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

  void encode(Writer& w) const;
  static Decoded<Shard> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const Shard&, const Shard&) = default;
};
struct Meta {
  Hash hash;
  void encode(Writer& w) const { w.fixed(hash); }
  static Decoded<Meta> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Meta").field("hash", hash); }
  friend bool operator==(const Meta&, const Meta&) = default;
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

  void encode(Writer& w) const;
  static Decoded<Shard> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Shard").field("stripe_key", stripe_key).field("index", index).field("hash", hash);
  }
  friend bool operator==(const Shard&, const Shard&) = default;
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

  void encode(Writer& w) const;
  static Decoded<HoldQuery> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("HoldQuery").field("owner", owner).field("key", key); }
  friend bool operator==(const HoldQuery&, const HoldQuery&) = default;
};

namespace hold_state {
using Held = Unit<"Held">;
struct Reserving {
  std::optional<std::uint64_t> counting_since;
  void encode(Writer& w) const { write_opt_u64(w, counting_since); }
  static Decoded<Reserving> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Reserving").field("counting_since", counting_since); }
  friend bool operator==(const Reserving&, const Reserving&) = default;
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

  void encode(Writer& w) const;
  static Decoded<HoldItem> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("HoldItem").field("query", query).field("hold", hold).field("blob_present", blob_present);
  }
  friend bool operator==(const HoldItem&, const HoldItem&) = default;
};

struct HoldReport {
  PeerId node;
  VersionNo registry_version;
  std::vector<HoldItem> items;

  void encode(Writer& w) const;
  static Decoded<HoldReport> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("HoldReport").field("node", node).field("registry_version", registry_version).field("items", items);
  }
  friend bool operator==(const HoldReport&, const HoldReport&) = default;
};

// ---- usage ----

struct UsageQuery {
  std::optional<PublicKey> user;
  std::optional<PublicKey> after;

  void encode(Writer& w) const {
    write_opt_key(w, user);
    write_opt_key(w, after);
  }
  static Decoded<UsageQuery> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("UsageQuery").field("user", user).field("after", after); }
  friend bool operator==(const UsageQuery&, const UsageQuery&) = default;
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

  void encode(Writer& w) const;
  static Decoded<NodeUsage> decode(Reader& r);
  void debug(DebugOut& out) const;
  friend bool operator==(const NodeUsage&, const NodeUsage&) = default;
};

// ---- admission ----

namespace refusal {
struct Held {
  PeerId node;
  void encode(Writer& w) const { node.encode(w); }
  static Decoded<Held> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Held").field("node", node); }
  friend bool operator==(const Held&, const Held&) = default;
};
struct Reserved {
  PeerId node;
  void encode(Writer& w) const { node.encode(w); }
  static Decoded<Reserved> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Reserved").field("node", node); }
  friend bool operator==(const Reserved&, const Reserved&) = default;
};
using Draining = Unit<"Draining">;
using Mismatch = Tuple<"Mismatch", std::string>;
struct Version {
  VersionNo registry_version;
  void encode(Writer& w) const { registry_version.encode(w); }
  static Decoded<Version> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Version").field("registry_version", registry_version); }
  friend bool operator==(const Version&, const Version&) = default;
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
  void encode(Writer& w) const { reason.encode(w); }
  static Decoded<Denied> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Denied").field("reason", reason); }
  friend bool operator==(const Denied&, const Denied&) = default;
};
struct Pending {
  std::uint64_t retry_after_ms = 0;
  std::optional<PeerId> redirect;
  void encode(Writer& w) const;
  static Decoded<Pending> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Pending").field("retry_after_ms", retry_after_ms).field("redirect", redirect);
  }
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct QuotaExceeded {
  std::uint64_t used = 0;
  std::uint64_t cap = 0;
  void encode(Writer& w) const {
    w.varint(used);
    w.varint(cap);
  }
  static Decoded<QuotaExceeded> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("QuotaExceeded").field("used", used).field("cap", cap); }
  friend bool operator==(const QuotaExceeded&, const QuotaExceeded&) = default;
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

  void encode(Writer& w) const;
  static Decoded<Store> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Store").field("hash", hash).field("size", size).field("kind", kind).field("providers", providers);
  }
  friend bool operator==(const Store&, const Store&) = default;
};
using QueryHash = Tuple<"QueryHash", Hash>;
struct QueryPage {
  std::optional<Hash> after;
  std::uint32_t limit = 0;
  void encode(Writer& w) const;
  static Decoded<QueryPage> decode(Reader& r);
  // QueryPage(None, 100)
  void debug(DebugOut& out) const;
  friend bool operator==(const QueryPage&, const QueryPage&) = default;
};
struct QuerySlice {
  Hash hash;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint32_t c = 0;
  std::uint8_t d = 0;
  void encode(Writer& w) const;
  static Decoded<QuerySlice> decode(Reader& r);
  // QuerySlice(Hash(…), 1, 2, 3, 4)
  void debug(DebugOut& out) const;
  friend bool operator==(const QuerySlice&, const QuerySlice&) = default;
};
using CheckHash = Tuple<"CheckHash", Hash>;
using Usage = Tuple<"Usage", Signed<UsageQuery>>;
using Hold = Tuple<"Hold", std::vector<HoldQuery>>;
struct QueryKey {
  FullBlobKey key;
  PublicKey owner{};
  void encode(Writer& w) const;
  static Decoded<QueryKey> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("QueryKey").field("key", key).field("owner", owner); }
  friend bool operator==(const QueryKey&, const QueryKey&) = default;
};
struct Transfer {
  FullBlobKey key;
  PublicKey owner{};
  // Carried for the node; the client never builds this request.
  std::uint64_t size = 0;
  std::vector<PeerAddr> providers;
  void encode(Writer& w) const;
  static Decoded<Transfer> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("Transfer").field("key", key).field("owner", owner).field("size", size).field("providers", providers);
  }
  friend bool operator==(const Transfer&, const Transfer&) = default;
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
  void encode(Writer& w) const { w.varint(meta_left); }
  static Decoded<StoredDeleteOnly> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("StoredDeleteOnly").field("meta_left", meta_left); }
  friend bool operator==(const StoredDeleteOnly&, const StoredDeleteOnly&) = default;
};
struct QuotaExceeded {
  QuotaScope scope;
  std::uint64_t used = 0;
  std::uint64_t cap = 0;
  void encode(Writer& w) const;
  static Decoded<QuotaExceeded> decode(Reader& r);
  void debug(DebugOut& out) const {
    out.record("QuotaExceeded").field("scope", scope).field("used", used).field("cap", cap);
  }
  friend bool operator==(const QuotaExceeded&, const QuotaExceeded&) = default;
};
using Full = Unit<"Full">;
using Failed = Tuple<"Failed", std::string>;
struct Unpinned {
  std::uint32_t tags = 0;
  void encode(Writer& w) const { w.varint(tags); }
  static Decoded<Unpinned> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Unpinned").field("tags", tags); }
  friend bool operator==(const Unpinned&, const Unpinned&) = default;
};
struct Blobs {
  std::vector<Hash> hashes;
  std::optional<Hash> next;
  void encode(Writer& w) const;
  static Decoded<Blobs> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Blobs").field("hashes", hashes).field("next", next); }
  friend bool operator==(const Blobs&, const Blobs&) = default;
};
using Denied = Unit<"Denied">;
struct DeniedVersion {
  VersionNo registry_version;
  void encode(Writer& w) const { registry_version.encode(w); }
  static Decoded<DeniedVersion> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("DeniedVersion").field("registry_version", registry_version); }
  friend bool operator==(const DeniedVersion&, const DeniedVersion&) = default;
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
  void encode(Writer& w) const {
    w.u8(proto);
    w.varint(build_version);
  }
  static Decoded<Unsupported> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Unsupported").field("proto", proto).field("build_version", build_version); }
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct Released {
  std::uint32_t count = 0;
  void encode(Writer& w) const { w.varint(count); }
  static Decoded<Released> decode(Reader& r);
  void debug(DebugOut& out) const { out.record("Released").field("count", count); }
  friend bool operator==(const Released&, const Released&) = default;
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
