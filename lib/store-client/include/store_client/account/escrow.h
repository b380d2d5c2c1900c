#pragma once

// The password escrow: the account master key sealed under a key stretched from the password
// with Argon2id, and an auth key from the same stretch whose public half lets the control plane
// check the password without seeing it. A derivation costs 256 MiB and seconds of CPU: it is a
// plain blocking call, to be run on the blocking pool and never on an async worker.

#include <cstdint>
#include <expected>

#include "store_client/error.h"
#include "store_core/bytes.h"
#include "store_core/crypto.h"
#include "store_proto/api_records.h"

namespace store_client::escrow {

// Argon2id costs. Not stored in the record: every device must use the same values.
struct Params {
  std::uint32_t memory_kib = 262144;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 1;
};

struct Keys {
  store_core::crypto::Key seal_key{};
  store_core::crypto::SigningKey auth;

  Keys(const store_core::crypto::Key& seal, store_core::crypto::SigningKey a) : seal_key(seal), auth(std::move(a)) {}
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;
  ~Keys() { store_core::secure_zero(seal_key); }
};

// Argon2id (version 0x13, 64-byte output) over the password, salted with a key derived from the
// user id. Parameters outside Argon2's limits stop the program; a hash that fails with valid
// ones (no memory for it) is Other "ключ пароля не выведен: Argon2: {}" with Argon2's text.
// Blocking.
std::expected<Keys, ClientError> derive_keys(store_core::ByteSpan password, const store_proto::PublicKey& user,
                                             const Params& params);

// The escrow record of `master`, sealed with a fresh nonce; `version` is its creation time in ms.
// Fails as derive_keys does.
std::expected<store_proto::EscrowRecord, ClientError> seal(const store_core::crypto::Key& master,
                                                           store_core::ByteSpan password,
                                                           const store_proto::PublicKey& user, const Params& params,
                                                           std::uint64_t version);

// The master key. A failed derivation is derive_keys's error; a wrong password (or another
// user id) gives BadPassword before the blob is touched; a blob that does not open gives BadPassword too; one of the wrong length gives
// Rejected "escrow повреждён". Blocking.
std::expected<store_core::crypto::Key, ClientError> unwrap(const store_proto::EscrowRecord& record,
                                                           store_core::ByteSpan password,
                                                           const store_proto::PublicKey& user, const Params& params);
// The same with keys already derived (the ones that signed the escrow fetch): no second
// derivation.
std::expected<store_core::crypto::Key, ClientError> unwrap(const store_proto::EscrowRecord& record, const Keys& keys);

}  // namespace store_client::escrow
