/*
 * Sets up GnuTLS for QUIC connections whose ends are identified by raw Ed25519 keys.
 * RawKeyContext::create wraps the signing key in DER and loads it into credentials, new_session
 * makes a session from them, and prepare_session ties that session to a TlsLink, the ALPN list and
 * ngtcp2. During the handshake verify_peer finds the TlsLink through the session pointer and
 * leaves there either the peer's id or the reason for refusal. The context and the link must both
 * outlive the session that uses them.
 */
#include "store_transport/tls.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "store_core/bytes.h"

namespace store_transport::tls {

namespace {

TransportError tls_error(std::string_view what, int rv) {
  return TransportError(TransportError::Kind::Internal, fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

// ngtcp2 holds only the ref, and user_data leads from it back to the TlsLink. conn is read anew on
// each call, so it can be filled in after the link is built.
ngtcp2_conn* link_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsLink*>(ref->user_data)->conn; }

bool same_key(const PeerId& a, const PeerId& b) {
  // Constant time: the comparison must not tell how much of a guessed key was right.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < PeerId::size; ++i) diff |= a.bytes[i] ^ b.bytes[i];
  return diff == 0;
}

}  // namespace

// The DER form of an Ed25519 public key is a constant header followed by the raw key: 12 + 32 = 44
// bytes. peer_id_from_spki undoes this.
std::array<std::uint8_t, 44> ed25519_spki(const store_core::crypto::PublicKey& key) {
  std::array<std::uint8_t, 44> out{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + kSpkiPrefix.size());
  return out;
}

// Same scheme for the private key: 16 + 32 = 48 bytes. The result contains the seed in the clear,
// so the caller has to wipe it, as create does.
std::array<std::uint8_t, 48> ed25519_pkcs8(const store_core::crypto::Key& seed) {
  std::array<std::uint8_t, 48> out{};
  std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), out.begin());
  std::copy(seed.begin(), seed.end(), out.begin() + kPkcs8Prefix.size());
  return out;
}

std::optional<PeerId> peer_id_from_spki(std::span<const std::uint8_t> der) {
  // The exact length is checked first: it keeps the prefix comparison within der and leaves
  // precisely PeerId::size bytes for the key.
  if (der.size() != kSpkiPrefix.size() + PeerId::size) return std::nullopt;
  if (!std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), der.begin())) return std::nullopt;
  return PeerId::from_span(der.subspan(kSpkiPrefix.size())).transform([](const auto& f) { return PeerId(f); });
}

TlsLink::TlsLink() {
  ref.get_conn = link_conn;
  // The link points to itself, so it must stay at one address while a session refers to its ref.
  ref.user_data = this;
}

Result<std::shared_ptr<RawKeyContext>> RawKeyContext::create(const store_core::crypto::SigningKey& key) {
  // Held by shared_ptr from the start, so the destructor frees whatever was already allocated on
  // each early return below.
  std::shared_ptr<RawKeyContext> ctx(new RawKeyContext());
  int rv = gnutls_certificate_allocate_credentials(&ctx->cred_);
  if (rv != GNUTLS_E_SUCCESS) {
    // Null tells the destructor that there is nothing to free; priorities_ is treated the same way
    // below.
    ctx->cred_ = nullptr;
    return std::unexpected(tls_error("gnutls_certificate_allocate_credentials", rv));
  }
  auto spki = ed25519_spki(key.public_key());
  auto pkcs8 = ed25519_pkcs8(key.seed());
  gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t key_d{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  rv =
      gnutls_certificate_set_rawpk_key_mem(ctx->cred_, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  // Wiped before rv is looked at, so the encoded seed is cleared on failure as well as on success.
  // GnuTLS has imported the key by now.
  store_core::secure_zero(pkcs8);
  if (rv < 0) return std::unexpected(tls_error("gnutls_certificate_set_rawpk_key_mem", rv));
  gnutls_certificate_set_verify_function(ctx->cred_, verify_peer);
  const char* err_pos = nullptr;
  rv = gnutls_priority_init2(&ctx->priorities_, kPriorities, &err_pos, 0);
  if (rv != GNUTLS_E_SUCCESS) {
    ctx->priorities_ = nullptr;
    return std::unexpected(tls_error("gnutls_priority_init2", rv));
  }
  return ctx;
}

RawKeyContext::~RawKeyContext() {
  if (priorities_) gnutls_priority_deinit(priorities_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// The caller owns the returned session and frees it with gnutls_deinit. GnuTLS keeps a reference
// to the credentials, not a copy, so this context has to live longer than the session.
Result<gnutls_session_t> RawKeyContext::new_session(bool server) const {
  gnutls_session_t s = nullptr;
  // No tickets: a resumed session would skip the peer check.
  unsigned flags =
      (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  // Raw keys are not negotiated unless GNUTLS_ENABLE_RAWPK is given here, and QUIC does not use
  // the TLS EndOfEarlyData message.
  int rv = gnutls_init(&s, flags);
  if (rv != GNUTLS_E_SUCCESS) return std::unexpected(tls_error("gnutls_init", rv));
  rv = gnutls_priority_set(s, priorities_);
  if (rv == GNUTLS_E_SUCCESS) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != GNUTLS_E_SUCCESS) {
    gnutls_deinit(s);
    return std::unexpected(tls_error("gnutls session", rv));
  }
  return s;
}

// GnuTLS calls this during the handshake; 0 accepts the peer and any other value aborts. Once the
// link is found, each refusal leaves its reason there, since the return value cannot carry it.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  auto* link = static_cast<TlsLink*>(ref->user_data);
  // GnuTLS accepts an X.509 peer under these priorities as well; only a raw key names a peer.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    link->refusal = "собеседник предъявил не ключ Ed25519";
    return -1;
  }
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) {
    link->refusal = "собеседник предъявил не один ключ";
    return -1;
  }
  // For a raw key, the single entry holds the DER SubjectPublicKeyInfo rather than a certificate.
  auto id = peer_id_from_spki({certs[0].data, certs[0].size});
  if (!id) {
    link->refusal = "собеседник предъявил не ключ Ed25519";
    return -1;
  }
  // With no expected id, any well-formed Ed25519 key passes, and the caller learns from link->peer
  // who it was.
  if (link->expected && !same_key(*id, *link->expected)) {
    link->refusal = fmt::format("ключ собеседника {} не тот, что ожидался", id->hex());
    return -1;
  }
  // Set only after every check has passed, so a refused key is not recorded as the peer.
  link->peer = *id;
  return 0;
}

Result<void> prepare_session(gnutls_session_t session, bool server, TlsLink& link, std::span<const std::string> alpns) {
  // The pointer must be that of the ref, not of the link: both ngtcp2 and verify_peer cast it back
  // to ngtcp2_crypto_conn_ref.
  gnutls_session_set_ptr(session, &link.ref);
  gnutls_session_set_verify_function(session, verify_peer);
  std::vector<gnutls_datum_t> protos;
  protos.reserve(alpns.size());
  for (const auto& a : alpns) {
    // The cast only satisfies the C type. GnuTLS copies the names into the session, so protos may
    // go when this returns.
    protos.push_back(
        gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    // A server fails the handshake when no protocol matches. A client does not, and can tell by an
    // empty selected_alpn.
    int rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                       server ? GNUTLS_ALPN_MANDATORY : 0);
    if (rv != GNUTLS_E_SUCCESS) return std::unexpected(tls_error("gnutls_alpn_set_protocols", rv));
  }
  if (server) {
    // A server does not ask for the client's key by default; REQUIRE makes a client without one
    // fail.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
      return std::unexpected(
          TransportError(TransportError::Kind::Internal, "ngtcp2_crypto_gnutls_configure_server_session"));
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0)
      return std::unexpected(
          TransportError(TransportError::Kind::Internal, "ngtcp2_crypto_gnutls_configure_client_session"));
  }
  return {};
}

// Empty if no protocol was agreed. The name is copied because p points into memory of the session.
std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(session, &p) != GNUTLS_E_SUCCESS || !p.data) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace store_transport::tls
