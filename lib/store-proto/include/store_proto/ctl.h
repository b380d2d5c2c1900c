/*
 * Defines both directions of the exchange with a node: CtlRequest is what is asked and CtlResponse
 * what comes back, each a sum type over its own namespace of records, wrappers and markers. The
 * two namespaces reuse names such as Usage and Hold for a question and its answer, so the
 * qualified name decides which is meant. Answers are not tied to requests by type, so the asker
 * has to check that the alternative fits its question. A refusal is still a decoded answer;
 * FrameResult's error side stands for an exchange that gave none.
 */
#pragma once

// The node-control protocol ("/store/ctl/1"): CtlRequest (10 variants) and CtlResponse (19),
// the variant order being the index on the wire. The records they carry are in ctl_records.h;
// the versioned frames in lib.h.

#include <string>
#include <utility>
#include <vector>

#include "store_proto/ctl_records.h"
#include "store_proto/frame.h"
#include "store_proto/types.h"
#include "store_proto/variant.h"
#include "store_proto/wire.h"

namespace store_proto {

namespace ctl_request {
// Names a blob by hash, size and kind, with the peers listed as its providers. The hash is a
// member here because StoreKind does not contain the blob's own hash.
struct Store {
  Hash hash;
  std::uint64_t size = 0;
  StoreKind kind;
  // May be empty, which the type does not tell apart from "unknown"; the same holds for Transfer.
  std::vector<PeerAddr> providers;

  static constexpr auto fields = wire::fields(wire::field("hash", &Store::hash), wire::field("size", &Store::size),
                                            wire::field("kind", &Store::kind),
                                            wire::field("providers", &Store::providers));
  STORE_PROTO_RECORD(Store);
};
using QueryHash = Tuple<"QueryHash", Hash>;
// Asks for a page of hashes. `after` has the type of Blobs::next, so the cursor of one answer can
// be passed on unchanged; None, as in the text below, gives no starting point.
struct QueryPage {
  std::optional<Hash> after;
  // Starts at 0, so whoever builds the request has to set a page size, such as the 100 in the text
  // below.
  std::uint32_t limit = 0;
  static constexpr auto fields = wire::fields(wire::field("after", &QueryPage::after),
                                            wire::field("limit", &QueryPage::limit));
  STORE_PROTO_RECORD(QueryPage);
  // QueryPage(None, 100)
};
// The numeric members differ in width: `c` has 32 bits and stands between 8-bit ones. The order in
// `fields` must stay, since swapping two 8-bit entries would still compile and give another
// meaning to the same bytes.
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
// Uses FullBlobKey, which includes the blob's hash, and puts the key before the owner; HoldQuery
// has the shorter BlobKey and puts the owner first.
struct QueryKey {
  FullBlobKey key;
  // The braces zero the key, so a default-built request holds no indeterminate bytes.
  PublicKey owner{};
  static constexpr auto fields = wire::fields(wire::field("key", &QueryKey::key), wire::key("owner", &QueryKey::owner));
  STORE_PROTO_RECORD(QueryKey);
};
// Begins with the same key and owner as QueryKey, then adds size and providers. No separate hash
// is needed as in Store, because both forms of FullBlobKey contain it.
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

// The zero-based place in this list is the request's index: Store is 0, Usage 5 and Batch 9.
// Append new requests at the end, since a node that knows the old order would take a shifted index
// for another request.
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
// A success distinct from Stored, with a number attached; code that tests only for Stored does not
// match it.
struct StoredDeleteOnly {
  std::uint64_t meta_left = 0;
  static constexpr auto fields = wire::fields(wire::field("meta_left", &StoredDeleteOnly::meta_left));
  STORE_PROTO_RECORD(StoredDeleteOnly);
};
// Says which quota was hit along with its numbers. admission::QuotaExceeded has no scope and is
// another type, reached only inside Repair.
struct QuotaExceeded {
  QuotaScope scope;
  // `used` and `cap` have the same type and stand side by side, so exchanging them in `fields`
  // would compile and silently swap the figures.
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
// The answer form of a hash page: `next` goes back as QueryPage::after to ask for the following
// one.
struct Blobs {
  std::vector<Hash> hashes;
  std::optional<Hash> next;
  static constexpr auto fields = wire::fields(wire::field("hashes", &Blobs::hashes), wire::field("next", &Blobs::next));
  STORE_PROTO_RECORD(Blobs);
};
using Denied = Unit<"Denied">;
// Differs from the bare Denied in carrying a registry version, which lets the asker compare it
// with the version it holds.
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
// Travels as a regular alternative, so it can be read only by a side that can already decode
// CtlResponse.
struct Unsupported {
  std::uint8_t proto = 0;
  std::uint64_t build_version = 0;
  static constexpr auto fields = wire::fields(wire::field("proto", &Unsupported::proto),
                                            wire::field("build_version", &Unsupported::build_version));
  STORE_PROTO_RECORD(Unsupported);
};
// Counts with 32 bits, as Unpinned does, while byte figures elsewhere in these answers have 64.
struct Released {
  std::uint32_t count = 0;
  static constexpr auto fields = wire::fields(wire::field("count", &Released::count));
  STORE_PROTO_RECORD(Released);
};
}  // namespace ctl_response

// Stored is 0, Usage 14, Repair 16 and Released 18, and these places must not move. Repair nests
// further sum types: a repair refused with Refusal::Draining writes index 16 here, then 1 for
// Admission::Denied, then 2 for Draining. A test for CtlResponse::Denied therefore does not catch
// a refusal that arrives inside Repair. Boxed payloads change only how Usage and Hold are kept in
// memory.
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
