// Node-control answers, as the client reads them.
#include "round_trip.h"
#include "store_proto/lib.h"

// Here the named lib function decodes and the generic encode_versioned encodes, the reverse of the
// arrangement used for control requests.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_proto::lib::decode_ctl_response(in); },
      [](const store_proto::CtlResponse& r) { return store_proto::encode_versioned(r); });
  return 0;
}
