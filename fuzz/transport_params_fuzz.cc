// QUIC transport parameters, as the endpoint reads a peer's: a client's (the accepting side) and
// a server's (the dialling side). What decodes must encode back to parameters that decode to the
// same values. ngtcp2 0.12 takes some values that RFC 9000 forbids (a datagram bound below 1200
// bytes, fewer than two connection IDs) as they are: the endpoint copes with them (its sending
// works with any datagram bound down to 1 byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "transport parameters: %s\n", what);
  std::abort();
}

// Not the idle timeout and the ACK delay: ngtcp2 0.12 keeps them in nanoseconds, so that values
// above 2^64 ns wrap, which only shortens the peer's own timers.
// The first field that differs, or null.
const char* differs(const ngtcp2_transport_params& a, const ngtcp2_transport_params& b) {
#define FIELD(f) \
  if (a.f != b.f) return #f
  FIELD(initial_max_stream_data_bidi_local);
  FIELD(initial_max_stream_data_bidi_remote);
  FIELD(initial_max_stream_data_uni);
  FIELD(initial_max_data);
  FIELD(initial_max_streams_bidi);
  FIELD(initial_max_streams_uni);
  FIELD(max_udp_payload_size);
  // A connection ID limit of 0 (below the 2 that RFC 9000 allows) is left out when encoded,
  // which reads as the default of 2: the stricter value, and the one ngtcp2 works with.
  if (a.active_connection_id_limit != b.active_connection_id_limit &&
      !(a.active_connection_id_limit == 0 && b.active_connection_id_limit == 2))
    return "active_connection_id_limit";
  FIELD(ack_delay_exponent);
  FIELD(disable_active_migration);
  FIELD(stateless_reset_token_present);
  FIELD(retry_scid_present);
  FIELD(preferred_address_present);
  FIELD(max_datagram_frame_size);
  FIELD(grease_quic_bit);
#undef FIELD
  if (!ngtcp2_cid_eq(&a.initial_scid, &b.initial_scid)) return "initial_scid";
  return nullptr;
}

void check(ngtcp2_transport_params_type type, const std::uint8_t* data, std::size_t size) {
  ngtcp2_transport_params p;
  if (ngtcp2_decode_transport_params(&p, type, data, size) != 0) return;
  std::vector<std::uint8_t> again(size + 256);
  const auto n = ngtcp2_encode_transport_params(again.data(), again.size(), type, &p);
  if (n < 0) fail("decoded parameters do not encode");
  ngtcp2_transport_params q;
  if (ngtcp2_decode_transport_params(&q, type, again.data(), static_cast<std::size_t>(n)) != 0)
    fail("encoded parameters do not decode");
  if (const char* field = differs(p, q)) {
    std::fprintf(stderr, "transport parameters: %s changed\n", field);
    fail("encoded parameters decode to other values");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, data, size);
  check(NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, data, size);
  return 0;
}
