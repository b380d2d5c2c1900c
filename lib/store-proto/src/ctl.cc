/*
 * Instantiates the macro-generated bodies of the control requests and answers, and prints the
 * result of an exchange for debugging.
 */
#include "store_proto/ctl.h"

#include <string>
#include <utility>

namespace store_proto {

// ---- requests ----

namespace ctl_request {

STORE_PROTO_RECORD_BODIES(Store)
STORE_PROTO_TUPLE_BODIES(QueryPage)
STORE_PROTO_TUPLE_BODIES(QuerySlice)
STORE_PROTO_RECORD_BODIES(QueryKey)
STORE_PROTO_RECORD_BODIES(Transfer)

}  // namespace ctl_request

// ---- answers ----

namespace ctl_response {

STORE_PROTO_RECORD_BODIES(StoredDeleteOnly)
STORE_PROTO_RECORD_BODIES(QuotaExceeded)
STORE_PROTO_RECORD_BODIES(Unpinned)
STORE_PROTO_RECORD_BODIES(Blobs)
STORE_PROTO_RECORD_BODIES(DeniedVersion)
STORE_PROTO_RECORD_BODIES(Unsupported)
STORE_PROTO_RECORD_BODIES(Released)

}  // namespace ctl_response

// A success prints as Ok(...) around the response's own debug form, an error as Err(...), for
// example Err(Empty).
std::string exchange_debug(const FrameResult<CtlResponse>& result) {
  DebugOut out;
  if (result) {
    out.tuple("Ok", *result);
  } else {
    out.raw("Err(");
    // The error's debug() is already finished text, so it is written raw between hand-written
    // brackets.
    out.raw(result.error().debug());
    out.raw(")");
  }
  return std::move(out).take();
}

}  // namespace store_proto
