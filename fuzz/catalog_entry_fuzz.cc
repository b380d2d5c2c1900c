// Item rows of the local catalogue: the file may be damaged or written by another version.
#include "round_trip.h"
#include "store_ffi/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_ffi::catalog::decode_entry(in); },
      [](const store_ffi::CatalogItem& item) { return store_ffi::catalog::encode_entry(item); });
  return 0;
}
