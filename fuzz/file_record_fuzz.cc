// File records.
#include "round_trip.h"
#include "store_core/file.h"

// Both directions come from store_core::format and meet in FileRecord, which holds everything the
// encoder gets to work from.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_core::format::decode_file_record(in); },
      [](const store_core::FileRecord& r) { return store_core::format::encode_file_record(r); });
  return 0;
}
