/*
 * Builds the byte string behind a Root signature, signs and checks it, and supplies the encoding
 * bodies of the API records through macros. Root::sign() and Root::verify() both go through
 * payload(), so any change to its layout invalidates signatures made earlier.
 */
#include "store_proto/api_records.h"

#include <algorithm>

namespace store_proto {

namespace {

// Shifting puts the lowest byte first whatever the host byte order, so 0x0102 is stored as 02 01
// and six zeros.
void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- Root ----

Root::Payload Root::payload() const {
  Payload p{};
  std::uint8_t* at = p.data();
  at = std::copy(contexts::kRoot.begin(), contexts::kRoot.end(), at);
  at = std::copy(user.begin(), user.end(), at);
  at = std::copy(signer.begin(), signer.end(), at);
  at = std::copy(dir.bytes.begin(), dir.bytes.end(), at);
  // After the copies, version fills bytes 0-7 from here, epoch 8-15, and the release flag is byte
  // 16.
  put_le64(at, version);
  put_le64(at + 8, epoch);
  at[16] = release ? 1 : 0;
  return p;
}

Root Root::sign(const store_core::crypto::SigningKey& key, const PublicKey& user, const Hash& dir,
                std::uint64_t version, std::uint64_t epoch, bool release) {
  Root root;
  root.user = user;
  root.dir = dir;
  root.version = version;
  root.epoch = epoch;
  root.release = release;
  // The signer is part of the payload, so it has to be set before payload() is called on the next
  // line.
  root.signer = key.public_key();
  root.sig = key.sign(root.payload());
  return root;
}

std::expected<void, store_core::CoreError> Root::verify() const {
  if (!store_core::crypto::verify_strict(signer, payload(), sig))
    return std::unexpected(store_core::CoreError::bad_signature());
  return {};
}

STORE_PROTO_RECORD_BODIES(Root)
STORE_PROTO_RECORD_BODIES(RootChange)
STORE_PROTO_RECORD_BODIES(Rotation)
STORE_PROTO_RECORD_BODIES(Account)
STORE_PROTO_RECORD_BODIES(EscrowRecord)
STORE_PROTO_RECORD_BODIES(Device)
STORE_PROTO_RECORD_BODIES(Status)
STORE_PROTO_RECORD_BODIES(NodeBuild)
STORE_PROTO_RECORD_BODIES(QuotaPoint)
STORE_PROTO_RECORD_BODIES(UserQuota)

// ---- ShareTarget, ShareMode ----

namespace share_target {

STORE_PROTO_RECORD_BODIES(User)

}  // namespace share_target

Decoded<ShareMode> ShareMode::decode(Reader& r) {
  // A failed read returns here, before the cast to Value.
  STORE_TRY(std::uint32_t i, r.index(2));
  return ShareMode(static_cast<Value>(i));
}

STORE_PROTO_RECORD_BODIES(ShareRow)
STORE_PROTO_RECORD_BODIES(GuestGrant)

// ---- configuration map ----

void encode_config(Writer& w, const ConfigMap& map) { wire::put(w, map); }
Decoded<ConfigMap> decode_config(Reader& r) { return wire::get<ConfigMap>(r); }

}  // namespace store_proto
