#include "store_proto/lib.h"

namespace store_proto::lib {

store_core::Bytes encode_ctl_request(const CtlRequest& request) { return encode_versioned(request); }

FrameResult<CtlResponse> decode_ctl_response(store_core::ByteSpan message) {
  return decode_versioned<CtlResponse>(message);
}

store_core::crypto::SigningKey copy_secret_key(const store_core::crypto::SigningKey& key) {
  // The seed is copied into a buffer that is wiped again; the expanded secret is recomputed.
  store_core::crypto::Key seed = key.seed();
  auto copy = store_core::crypto::SigningKey::from_seed(seed);
  store_core::secure_zero(seed);
  return copy;
}

}  // namespace store_proto::lib
