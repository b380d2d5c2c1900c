/*
 * Holds the codec and debug bodies of the records for quotas, holds, usage and admission. Most
 * come from a macro; QuotaScope is written by hand because it is a bare index on the wire, and
 * sign_usage_query builds a signed query.
 */
#include "store_proto/ctl_records.h"

#include "store_proto/contexts.h"

namespace store_proto {

Decoded<QuotaScope> QuotaScope::decode(Reader& r) {
  // The bound 4 has to match both the Kind enumerators and the names table in debug(), which is
  // indexed by the same number: index 2 prints as MetaTransit.
  STORE_TRY(std::uint32_t i, r.index(4));
  return QuotaScope(static_cast<Kind>(i));
}

void QuotaScope::debug(DebugOut& out) const {
  static constexpr const char* names[] = {"Data", "Meta", "MetaTransit", "MetaBlob"};
  out.unit(names[kind]);
}

namespace store_kind {

STORE_PROTO_RECORD_BODIES(Shard)

}  // namespace store_kind

namespace full_blob_key {

STORE_PROTO_RECORD_BODIES(Shard)
STORE_PROTO_RECORD_BODIES(Meta)

}  // namespace full_blob_key

namespace blob_key {

STORE_PROTO_RECORD_BODIES(Shard)

}  // namespace blob_key

STORE_PROTO_RECORD_BODIES(HoldQuery)

namespace hold_state {
STORE_PROTO_RECORD_BODIES(Reserving)
}  // namespace hold_state

STORE_PROTO_RECORD_BODIES(HoldItem)
STORE_PROTO_RECORD_BODIES(HoldReport)
STORE_PROTO_RECORD_BODIES(UsageQuery)

Signed<UsageQuery> sign_usage_query(const store_core::crypto::SigningKey& key, std::uint64_t ts_ms, const PublicKey& user) {
  // The label passed here is part of the signing call, so a verifier has to use the same one. The
  // query's second member is left unset.
  return Signed<UsageQuery>::sign(key, ts_ms, labels::kUsageQuery, UsageQuery{user, std::nullopt});
}

STORE_PROTO_RECORD_BODIES(NodeUsage)

// ---- admission ----

namespace refusal {
STORE_PROTO_RECORD_BODIES(Held)
STORE_PROTO_RECORD_BODIES(Reserved)
STORE_PROTO_RECORD_BODIES(Version)
}  // namespace refusal

namespace admission {
STORE_PROTO_RECORD_BODIES(Denied)
STORE_PROTO_RECORD_BODIES(Pending)
STORE_PROTO_RECORD_BODIES(QuotaExceeded)
}  // namespace admission

}  // namespace store_proto
