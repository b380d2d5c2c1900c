/*
 * Binds the generic versioned codec to the two control message types, one direction each: requests
 * out, responses in.
 */
#include "store_proto/lib.h"

namespace store_proto::lib {

store_core::Bytes encode_ctl_request(const CtlRequest& request) { return encode_versioned(request); }

FrameResult<CtlResponse> decode_ctl_response(store_core::ByteSpan message) {
  return decode_versioned<CtlResponse>(message);
}

}  // namespace store_proto::lib
