#pragma once

// The control-plane protocol ("/store/ctl-api/1"): one request and one answer per stream, each a
// versioned message. The requests are in api_request.h, the answers in api_response.h and the
// records they carry in api_records.h; this header adds the signed forms of requests, the exact
// bytes their signatures cover, and the versioned frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "store_core/crypto.h"
#include "store_proto/api_request.h"
#include "store_proto/api_response.h"
#include "store_proto/frame.h"
#include "store_proto/types.h"

namespace store_proto {

// ---- signing ----

namespace api {

// Signs `body` as a control-plane request under `label`: the envelope's signer is the key's
// public half, and `sig` covers "store/ctl-api/v2", the label's length and bytes, the signer,
// ts_ms as 8 bytes little-endian, then the versioned body.
template <class T>
Signed<T> sign_request(const store_core::crypto::SigningKey& key, std::uint64_t ts_ms, std::string_view label,
                       T body) {
  return Signed<T>::sign(key, ts_ms, label, std::move(body));
}

inline constexpr std::size_t kEscrowQueryMessageLen = 59;
inline constexpr std::size_t kInviteTakeMessageLen = 84;

// "store/escrow-get/v1" ‖ user ‖ ts_ms (u64 LE).
std::array<std::uint8_t, kEscrowQueryMessageLen> escrow_query_message(const PublicKey& user, std::uint64_t ts_ms);
// The GetEscrow payload, signed by the escrow authentication key.
api_request::GetEscrow escrow_query(const store_core::crypto::SigningKey& auth, const PublicKey& user,
                                    std::uint64_t ts_ms);

// "store/invite-take/v3" ‖ the invitation's user key ‖ the joining device's key.
std::array<std::uint8_t, kInviteTakeMessageLen> invite_take_message(const PublicKey& user, const PublicKey& device);
// The invitation proof, signed by the invitation's authentication key. The device key is not in
// it: the same device signs the enclosing TakeInvite envelope.
InviteTake invite_take(const store_core::crypto::SigningKey& auth, const PublicKey& user, const PublicKey& device);

// The end of an invitation's validity: now + lifetime, saturating at the largest u64.
std::uint64_t invite_expires_ms(std::uint64_t now_ms, std::uint64_t lifetime_ms);

}  // namespace api

// ---- versioned messages ----

namespace lib {

// The payload of a request frame: the byte 1, then ApiRequest::serialize. Cannot fail.
Bytes encode_api_request(const ApiRequest& request);
// Empty: Empty; a first byte other than 1: Version; a body that does not decode: Encoding.
FrameResult<ApiResponse> decode_api_response(ByteSpan message);

// The control plane's side of the same two frames.
Bytes encode_api_response(const ApiResponse& response);
FrameResult<ApiRequest> decode_api_request(ByteSpan message);

}  // namespace lib

}  // namespace store_proto
