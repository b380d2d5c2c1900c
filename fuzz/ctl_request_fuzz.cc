// Node-control requests, as a storage node reads them.
#include "round_trip.h"
#include "store_proto/lib.h"

// The decoder is the generic decode_versioned for CtlRequest, while the encoder is the named lib
// function; the two must agree on the format.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_proto::decode_versioned<store_proto::CtlRequest>(in); },
      [](const store_proto::CtlRequest& r) { return store_proto::lib::encode_ctl_request(r); });
  return 0;
}
