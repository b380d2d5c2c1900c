// Control-plane requests, as a control-plane node reads them.
#include "round_trip.h"
#include "store_proto/api.h"

// Both lambdas merely adapt library calls: the input span goes into decode_api_request, and a
// decoded ApiRequest goes back out through encode_api_request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_proto::lib::decode_api_request(in); },
      [](const store_proto::ApiRequest& r) { return store_proto::lib::encode_api_request(r); });
  return 0;
}
