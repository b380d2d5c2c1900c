/*
 * Stretches a password with Argon2id into a sealing key and a signing key, and uses them to lock a
 * 32-byte master key into an escrow record and to take it out again. The record carries the public
 * half of the signing key, so unwrap can spot a wrong password before it tries to decrypt. seal
 * fills in auth, blob and version but not the Argon2 parameters, so unwrap must be given the same
 * password, user and parameters that were used to seal.
 */
#include "store_client/account/escrow.h"

#include <argon2.h>
#include <sodium.h>

#include <fmt/format.h>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/fatal.h"

namespace store_client::escrow {

namespace {

namespace ctx = store_core::contexts;
using store_core::Bytes;
using store_core::ByteSpan;
using Key = store_core::crypto::Key;

bool params_valid(const Params& p) {
  // Argon2 needs at least 8 KiB for each lane: with 4 lanes, memory_kib 32 passes and 31 is
  // refused.
  return p.memory_kib >= 8 && p.passes >= 1 && p.lanes >= 1 && p.lanes < (1u << 24) &&
         std::uint64_t{p.memory_kib} >= 8 * std::uint64_t{p.lanes};
}

}  // namespace

std::expected<Keys, ClientError> derive_keys(ByteSpan password, const store_proto::PublicKey& user,
                                             const Params& params) {
  // Bad parameters go to fatal and do not come back as a ClientError, so callers must pass values
  // that are already known to be valid.
  if (!params_valid(params)) store_core::fatal("параметры Argon2");
  // The salt is computed from the user's public key, so it need not be stored, and the same
  // password gives different keys for different users.
  Key salt = store_core::blake3::derive_key(ctx::kEscrowSalt, user);
  std::array<std::uint8_t, 64> out{};

  argon2_context c{};
  c.out = out.data();
  c.outlen = static_cast<std::uint32_t>(out.size());
  // Argon2 only reads the password; the default flags leave it untouched.
  c.pwd = const_cast<std::uint8_t*>(password.data());
  // The cast may cut a huge length, but such a password never reaches argon2_ctx: the size check
  // below compares the uncut value.
  c.pwdlen = static_cast<std::uint32_t>(password.size());
  c.salt = salt.data();
  c.saltlen = static_cast<std::uint32_t>(salt.size());
  c.t_cost = params.passes;
  c.m_cost = params.memory_kib;
  c.lanes = params.lanes;
  // The lane count changes the derived bytes, while the thread count affects only speed.
  c.threads = params.lanes;
  // The version and the Argon2id type both shape the output; with either changed, existing records
  // no longer open.
  c.version = ARGON2_VERSION_13;
  c.flags = ARGON2_DEFAULT_FLAGS;
  // Checked parameters still need their memory: a machine short of it fails the one operation.
  const int rc = password.size() > ARGON2_MAX_PWD_LENGTH ? ARGON2_PWD_TOO_LONG : argon2_ctx(&c, Argon2_id);
  if (rc != ARGON2_OK) {
    store_core::secure_zero(out);
    return std::unexpected(ClientError::other(fmt::format("ключ пароля не выведен: Argon2: {}", argon2_error_message(rc))));
  }

  Key seal_key, seed;
  // Bytes 0 to 31 become the sealing key and bytes 32 to 63 the signing seed. Swapping the halves
  // would lock out every record already sealed.
  std::copy(out.begin(), out.begin() + 32, seal_key.begin());
  std::copy(out.begin() + 32, out.end(), seed.begin());
  store_core::secure_zero(out);
  Keys keys(seal_key, store_core::crypto::SigningKey::from_seed(seed));
  store_core::secure_zero(seal_key);
  store_core::secure_zero(seed);
  return keys;
}

std::expected<store_proto::EscrowRecord, ClientError> seal(const Key& master, ByteSpan password,
                                                           const store_proto::PublicKey& user, const Params& params,
                                                           std::uint64_t version) {
  auto derived = derive_keys(password, user, params);
  if (!derived) return std::unexpected(std::move(derived).error());
  const Keys& keys = *derived;
  store_proto::EscrowRecord record;
  record.auth = keys.auth.public_key();
  // The context passed here is authenticated with the blob, so unwrap has to pass the same one to
  // open it.
  record.blob = store_core::crypto::seal(keys.seal_key, master, store_core::as_bytes(ctx::kEscrowAd));
  record.version = version;
  return record;
}

std::expected<Key, ClientError> unwrap(const store_proto::EscrowRecord& record, ByteSpan password,
                                       const store_proto::PublicKey& user, const Params& params) {
  auto keys = derive_keys(password, user, params);
  if (!keys) return std::unexpected(std::move(keys).error());
  return unwrap(record, *keys);
}

std::expected<Key, ClientError> unwrap(const store_proto::EscrowRecord& record, const Keys& keys) {
  // A different password, user or parameter set yields a different signing key, so all of these
  // end here as a bad password, with the blob untouched. The comparison takes the same time
  // wherever the bytes differ.
  if (sodium_memcmp(keys.auth.public_key().data(), record.auth.data(), record.auth.size()) != 0)
    return std::unexpected(ClientError::bad_password());
  auto opened = store_core::crypto::open(keys.seal_key, record.blob, store_core::as_bytes(ctx::kEscrowAd));
  if (!opened) return std::unexpected(ClientError::bad_password());
  Bytes plain = std::move(*opened);
  // The copy below writes into a fixed 32-byte key, so any other length must be turned away first,
  // and the opened bytes are wiped on this path too.
  if (plain.size() != 32) {
    store_core::secure_zero(plain.data(), plain.size());
    return std::unexpected(ClientError::rejected("escrow повреждён"));
  }
  Key master;
  std::copy(plain.begin(), plain.end(), master.begin());
  store_core::secure_zero(plain.data(), plain.size());
  return master;
}

}  // namespace store_client::escrow
