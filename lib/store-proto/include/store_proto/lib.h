#pragma once

// The entry points of the protocol library that the transports call: the versioned encodings
// of node-control requests and answers, the public-key reader shared by the text bodies, and
// key copies.
// The encodings are in src/ctl_encoding.cc, the key copy beside the key file in src/device_key.cc.

#include <array>
#include <cstdint>

#include "store_core/crypto.h"
#include "store_proto/ctl.h"
#include "store_proto/frame.h"

namespace store_proto::lib {

// The byte 1, then the request. Cannot fail.
store_core::Bytes encode_ctl_request(const CtlRequest& request);
// Empty input: Empty; a first byte other than 1: Version; a body that does not decode: Encoding.
// Bytes after the answer are ignored.
FrameResult<CtlResponse> decode_ctl_response(store_core::ByteSpan message);

// A length-prefixed public key: length 32, then a valid Ed25519 point (else Rejected, or
// InputTooShort when the input ends first).
inline store_core::Decoded<std::array<std::uint8_t, 32>> read_public_key(store_core::Reader& r) {
  return r.public_key();
}

// An independent copy of a secret key, rebuilt from its seed.
store_core::crypto::SigningKey copy_secret_key(const store_core::crypto::SigningKey& key);

}  // namespace store_proto::lib
