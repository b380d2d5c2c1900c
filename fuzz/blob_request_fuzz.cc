// Blob-transfer requests, as the serving side reads them: one request that fills the stream.
#include <optional>

#include "round_trip.h"
#include "store_core/format.h"
#include "store_transport/blob_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) -> std::optional<store_transport::BlobRequest> {
        // The length limit comes before any parsing, so an oversized input is turned away without
        // a Reader being built.
        if (in.size() > store_transport::kMaxRequestLen) return std::nullopt;
        store_core::Reader r(in);
        auto req = store_transport::BlobRequest::decode(r);
        // Bytes left behind a well-formed request make the whole input invalid, so a decoded
        // request accounts for every byte given.
        if (!req || !r.at_end()) return std::nullopt;
        return *req;
      },
      [](const store_transport::BlobRequest& r) { return store_core::encode_to_vec(r); });
  return 0;
}
