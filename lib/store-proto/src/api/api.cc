/*
 * Builds the signed escrow query and invite claim, computes invite expiry, and converts requests
 * and answers to and from versioned messages. Each signing helper signs the bytes of its message
 * builder, so a change to a layout changes what both signer and checker must produce.
 */
#include "store_proto/api.h"

#include <algorithm>
#include <limits>

#include "store_proto/contexts.h"

namespace store_proto {

namespace {

// Little-endian on any host; fills exactly eight bytes of `out`.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- signing ----

namespace api {

// Context, user key, then time; the declared length must match their sum because the copies check
// no bounds.
std::array<std::uint8_t, kEscrowQueryMessageLen> escrow_query_message(const PublicKey& user, std::uint64_t ts_ms) {
  std::array<std::uint8_t, kEscrowQueryMessageLen> m{};
  std::uint8_t* at = std::copy(contexts::kEscrowGet.begin(), contexts::kEscrowGet.end(), m.data());
  at = std::copy(user.begin(), user.end(), at);
  put_le64(at, ts_ms);
  return m;
}

api_request::GetEscrow escrow_query(const store_core::crypto::SigningKey& auth, const PublicKey& user,
                                    std::uint64_t ts_ms) {
  api_request::GetEscrow q;
  q.user = user;
  q.ts_ms = ts_ms;
  q.sig = auth.sign(escrow_query_message(user, ts_ms));
  return q;
}

// The order user, then device is part of what is signed; swapping the keys gives a different
// message.
std::array<std::uint8_t, kInviteTakeMessageLen> invite_take_message(const PublicKey& user, const PublicKey& device) {
  std::array<std::uint8_t, kInviteTakeMessageLen> m{};
  std::uint8_t* at = std::copy(contexts::kInviteTake.begin(), contexts::kInviteTake.end(), m.data());
  at = std::copy(user.begin(), user.end(), at);
  std::copy(device.begin(), device.end(), at);
  return m;
}

InviteTake invite_take(const store_core::crypto::SigningKey& auth, const PublicKey& user, const PublicKey& device) {
  InviteTake t;
  t.user = user;
  t.auth_key = auth.public_key();
  t.sig = auth.sign(invite_take_message(user, device));
  return t;
}

std::uint64_t invite_expires_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: with `now_ms` at kMax - 10, a lifetime of 20 yields kMax.
  return lifetime_ms > kMax - now_ms ? kMax : now_ms + lifetime_ms;
}

}  // namespace api

// ---- versioned messages ----

namespace lib {

Bytes encode_api_request(const ApiRequest& request) { return encode_versioned(request); }

FrameResult<ApiResponse> decode_api_response(ByteSpan message) { return decode_versioned<ApiResponse>(message); }

Bytes encode_api_response(const ApiResponse& response) { return encode_versioned(response); }

FrameResult<ApiRequest> decode_api_request(ByteSpan message) { return decode_versioned<ApiRequest>(message); }

}  // namespace lib

}  // namespace store_proto
