// Share-link texts ("store-share:v1:…") as a recipient pastes them.
#include "round_trip.h"
#include "store_client/share/share.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Text that parse_link refuses ends the run quietly; an accepted link is rebuilt as text and
  // parsed again, and a mismatch aborts inside round_trip.
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_client::share::parse_link(fuzz::as_text(in)); },
      [](const store_proto::ShareLink& link) {
        // The prefix is put back because round_trip feeds this text to parse_link again and counts
        // its full length against the input's.
        return fuzz::text_bytes(std::string(store_client::kSharePrefix) +
                                store_proto::base64url_encode(store_proto::encode_versioned(link)));
      });
  return 0;
}
