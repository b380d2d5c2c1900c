// Directory blobs.
#include "round_trip.h"
#include "store_core/dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size), [](store_core::ByteSpan in) { return store_core::format::decode_dir(in); },
      [](const store_core::Dir& d) { return store_core::format::encode_dir(d); });
  return 0;
}
