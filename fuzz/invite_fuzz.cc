// Device invitation texts ("store-invite:v3:…") as the joining device reads them.
#include "round_trip.h"
#include "store_client/account/invite.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::round_trip(
      store_core::ByteSpan(data, size),
      [](store_core::ByteSpan in) { return store_client::DeviceInvite::parse(fuzz::as_text(in)); },
      [](const store_client::DeviceInvite& invite) { return fuzz::text_bytes(invite.encode()); });
  return 0;
}
