// Account grant texts ("store-grant:v1:…") as the web site hands them out.
#include "round_trip.h"
#include "store_proto/bundle.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size), [](store_core::ByteSpan in) { return store_proto::Grant::parse(fuzz::as_text(in)); },
      [](const store_proto::Grant& grant) {
        // Rebuilds the text from its parts: the versioned encoding of the grant is turned into
        // base64url, then the prefix goes in front. The prefix itself stays outside the base64url
        // part.
        return fuzz::text_bytes(std::string(store_proto::kGrantPrefix) +
                                store_proto::base64url_encode(store_proto::encode_versioned(grant)));
      });
  return 0;
}
