#pragma once

// TLS 1.3 with raw public keys (RFC 7250) for the QUIC endpoint: the endpoint's Ed25519 key as
// a GnuTLS raw-key credential, and the check every handshake runs on the peer's key. Internal to
// the transport; tests use it to build peers with other credentials.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "store_core/crypto.h"
#include "store_core/ids.h"
#include "store_transport/stream.h"

namespace store_transport::tls {

using store_core::PeerId;

// DER prefixes of an Ed25519 SubjectPublicKeyInfo and of a PKCS#8 private key (RFC 8410); the
// 32 key bytes follow each.
inline constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::array<std::uint8_t, 16> kPkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                              0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

std::array<std::uint8_t, 44> ed25519_spki(const store_core::crypto::PublicKey& key);
// The seed in PKCS#8; the caller wipes it.
std::array<std::uint8_t, 48> ed25519_pkcs8(const store_core::crypto::Key& seed);
// The key of an Ed25519 SubjectPublicKeyInfo in exactly the form above; anything else is none.
std::optional<PeerId> peer_id_from_spki(std::span<const std::uint8_t> der);

// TLS 1.3 only, raw public keys for both sides, Ed25519 signatures, no middlebox compatibility
// records (QUIC forbids them).
inline constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// What joins a GnuTLS session to its QUIC connection and to the peer check. GnuTLS holds a
// pointer to `ref` (ngtcp2's crypto glue reads it); `ref.user_data` points back here.
struct TlsLink {
  TlsLink();
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  // Dialling side: the key the peer must present.
  std::optional<PeerId> expected;
  // Set by the check once the peer's key is accepted.
  std::optional<PeerId> peer;
  // Why the check refused the peer.
  std::string refusal;
};

// Makes the GnuTLS sessions of an endpoint: credentials, priorities and init flags.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  virtual Result<gnutls_session_t> new_session(bool server) const = 0;
};

// The endpoint's own identity: its Ed25519 key as a raw public key.
class RawKeyContext final : public TlsContext {
 public:
  static Result<std::shared_ptr<RawKeyContext>> create(const store_core::crypto::SigningKey& key);
  ~RawKeyContext() override;
  Result<gnutls_session_t> new_session(bool server) const override;

 private:
  RawKeyContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;
};

// The GnuTLS verify callback of every session: the peer's certificate type must be a raw public
// key, exactly one, Ed25519, and on the dialling side the expected one.
int verify_peer(gnutls_session_t session);

// Joins a new session to `link`, installs the peer check and the ALPN offer (the dialling side
// offers one protocol; the accepting side accepts only `alpns`), requires a client key on the
// accepting side, and hands the session to ngtcp2's crypto glue.
Result<void> prepare_session(gnutls_session_t session, bool server, TlsLink& link, std::span<const std::string> alpns);

// The protocol GnuTLS selected, empty when none.
std::string selected_alpn(gnutls_session_t session);

}  // namespace store_transport::tls
