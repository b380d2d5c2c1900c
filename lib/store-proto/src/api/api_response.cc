/*
 * Decodes an API response from a received payload and supplies the encoding bodies of the response
 * records through macros.
 */
#include "store_proto/api_response.h"

namespace store_proto {

namespace api_response {

STORE_PROTO_RECORD_BODIES(CasConflict)
STORE_PROTO_TUPLE_BODIES(Config)
STORE_PROTO_RECORD_BODIES(Nodes)
STORE_PROTO_RECORD_BODIES(Devices)
STORE_PROTO_RECORD_BODIES(Roots)
STORE_PROTO_RECORD_BODIES(NotLeader)
STORE_PROTO_RECORD_BODIES(Invite)
STORE_PROTO_RECORD_BODIES(Quotas)
STORE_PROTO_RECORD_BODIES(Shares)
STORE_PROTO_RECORD_BODIES(Claimed)
STORE_PROTO_RECORD_BODIES(Unsupported)
STORE_PROTO_RECORD_BODIES(Builds)
STORE_PROTO_TUPLE_BODIES(DeviceUser)
STORE_PROTO_RECORD_BODIES(RootChanges)

}  // namespace api_response

Decoded<ApiResponse> ApiResponse::deserialize(ByteSpan payload) {
  Reader r(payload);
  // The Reader is local, so the caller does not learn how much of the payload was consumed.
  return decode(r);
}

}  // namespace store_proto
