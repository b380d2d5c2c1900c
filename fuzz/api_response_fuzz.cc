// Control-plane answers, as the client reads them.
#include "round_trip.h"
#include "store_proto/api.h"

// Pairs decode_api_response with encode_api_response over the same ApiResponse type, so a change
// to either one has to be matched in the other.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_proto::lib::decode_api_response(in); },
      [](const store_proto::ApiResponse& r) { return store_proto::lib::encode_api_response(r); });
  return 0;
}
