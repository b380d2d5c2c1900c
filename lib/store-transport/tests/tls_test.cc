/*
 * Checks the TLS layer from the bytes up: first the DER encodings of Ed25519 keys against fixed
 * vectors, then against GnuTLS as an independent reader, then the parser that turns an SPKI back
 * into a peer id. The last test works on whole endpoints: for each table row it binds a dialler
 * and an accepting peer over loopback, one of which may carry an OddContext in place of the
 * default credentials, and expects the dial to end in a Refused error. Where the accepting side is
 * still usable, a third, ordinary endpoint then connects to it.
 */
#include "store_transport/tls.h"

#include <ctime>

#include <asio/experimental/awaitable_operators.hpp>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "endpoint_test_util.h"
#include "store_core/bytes.h"

namespace store_transport {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using store_core::crypto::SigningKey;

constexpr const char* kAlpn = "/test/tls/1";

// Dereferences the parse result without a check, so pass only well-formed hex literals.
Bytes hex(std::string_view h) { return *store_core::from_hex(h); }

// RFC 8410, sections 10.1 and 10.3.
TEST(Tls, DerOfEd25519KeysMatchesRfc8410) {
  store_core::crypto::PublicKey pub{};
  auto p = hex("19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
  std::copy(p.begin(), p.end(), pub.begin());
  auto spki = tls::ed25519_spki(pub);
  // 44 bytes in all: a 12-byte header, then the 32 key bytes unchanged.
  EXPECT_EQ(Bytes(spki.begin(), spki.end()),
            hex("302a300506032b657003210019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1"));

  store_core::crypto::Key seed{};
  auto s = hex("d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
  std::copy(s.begin(), s.end(), seed.begin());
  auto pkcs8 = tls::ed25519_pkcs8(seed);
  // 48 bytes in all: a 16-byte header, then the 32-byte seed. The public key is not included.
  EXPECT_EQ(Bytes(pkcs8.begin(), pkcs8.end()),
            hex("302e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842"));
}

// GnuTLS reads our DER as the same key pair: what it signs with the PKCS#8 key verifies under the
// SigningKey's public key, and the SPKI exports as that public key.
TEST(Tls, GnuTlsReadsTheKeyPair) {
  auto key = SigningKey::generate();
  auto spki = tls::ed25519_spki(key.public_key());
  auto pkcs8 = tls::ed25519_pkcs8(key.seed());

  gnutls_pubkey_t pub;
  ASSERT_EQ(gnutls_pubkey_init(&pub), 0);
  // A datum is only a pointer and a length, so spki must stay alive until the import has returned.
  gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
  ASSERT_EQ(gnutls_pubkey_import(pub, &spki_d, GNUTLS_X509_FMT_DER), 0);
  // GnuTLS allocates the buffer behind x, hence the gnutls_free below. An Ed25519 public key is a
  // single 32-byte string with no second coordinate, so null is passed for y.
  gnutls_datum_t x{};
  gnutls_ecc_curve_t curve{};
  ASSERT_EQ(gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_ED25519);
  EXPECT_EQ(Bytes(x.data, x.data + x.size), Bytes(key.public_key().begin(), key.public_key().end()));
  gnutls_free(x.data);
  gnutls_pubkey_deinit(pub);

  gnutls_privkey_t priv;
  ASSERT_EQ(gnutls_privkey_init(&priv), 0);
  gnutls_datum_t key_d{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  // The null password and zero flags mean an unencrypted PKCS#8 structure.
  ASSERT_EQ(gnutls_privkey_import_x509_raw(priv, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
  const std::string msg = "store transport";
  // The datum field is not const, though signing only reads the message; that is why the cast is
  // needed.
  gnutls_datum_t msg_d{reinterpret_cast<unsigned char*>(const_cast<char*>(msg.data())),
                       static_cast<unsigned>(msg.size())};
  gnutls_datum_t sig{};
  ASSERT_EQ(gnutls_privkey_sign_data2(priv, GNUTLS_SIGN_EDDSA_ED25519, 0, &msg_d, &sig), 0);
  // Must come before the copy, which reads exactly 64 bytes from the buffer.
  ASSERT_EQ(sig.size, 64u);
  store_core::crypto::Signature signature{};
  std::copy(sig.data, sig.data + 64, signature.begin());
  EXPECT_TRUE(store_core::crypto::verify_strict(key.public_key(), store_core::as_bytes(msg), signature));
  gnutls_free(sig.data);
  gnutls_privkey_deinit(priv);
}

TEST(Tls, PeerIdFromSpkiTakesOnlyTheExactForm) {
  auto key = SigningKey::generate();
  auto spki = tls::ed25519_spki(key.public_key());
  auto id = tls::peer_id_from_spki(spki);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->bytes, key.public_key());

  // Four near misses: one trailing byte, another algorithm, one byte missing, and nothing at all.
  // Byte 8 ends the algorithm identifier: in 30 2a 30 05 06 03 2b 65 70 it is the 0x70, so
  // changing it leaves the length and the key bytes intact and only the algorithm differs.
  Bytes longer(spki.begin(), spki.end());
  longer.push_back(0);
  Bytes x25519(spki.begin(), spki.end());
  x25519[8] = 0x6e;  // id-X25519
  Bytes short_len(spki.begin(), spki.end() - 1);
  for (const Bytes& bad : {longer, x25519, short_len, Bytes{}}) EXPECT_FALSE(tls::peer_id_from_spki(bad));
}

// Peers with other credentials than ours.
enum class Odd { X509, NoKey };

// Supplies sessions through the same interface as the normal context, but with either a
// self-signed X.509 certificate or no certificate at all. Sessions refer to cred_ without copying
// it, so the context has to outlive every session it made.
class OddContext final : public tls::TlsContext {
 public:
  OddContext(Odd odd, bool server) {
    gnutls_certificate_allocate_credentials(&cred_);
    if (odd == Odd::X509) {
      gnutls_x509_privkey_init(&key_);
      gnutls_x509_privkey_generate(key_, GNUTLS_PK_EDDSA_ED25519, 0, 0);
      gnutls_x509_crt_init(&crt_);
      gnutls_x509_crt_set_version(crt_, 3);
      const unsigned char serial[] = {1};
      gnutls_x509_crt_set_serial(crt_, serial, sizeof serial);
      const auto now = std::time(nullptr);
      // Valid from an hour ago until an hour ahead, so the current time lies well inside the
      // window.
      gnutls_x509_crt_set_activation_time(crt_, now - 3600);
      gnutls_x509_crt_set_expiration_time(crt_, now + 3600);
      gnutls_x509_crt_set_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, "peer", 4);
      gnutls_x509_crt_set_key(crt_, key_);
      gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_DIGITAL_SIGNATURE);
      // The certificate is passed as its own issuer, which makes it self-signed. The key pair is
      // put into the credentials only if signing succeeded, and ok_ is true only when both steps
      // did.
      ok_ = gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA512, 0) == 0 &&
            gnutls_certificate_set_x509_key(cred_, &crt_, 1, key_) == 0;
      // An X.509 peer that still takes the other side's raw key.
      priorities_ = server ? "NORMAL:-VERS-ALL:+VERS-TLS1.3:+CTYPE-CLI-RAWPK:%DISABLE_TLS13_COMPAT_MODE"
                           : "NORMAL:-VERS-ALL:+VERS-TLS1.3:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";
    } else {
      // cred_ stays allocated but empty. The priorities are the usual ones, so the missing key is
      // the only difference from a normal peer.
      ok_ = true;
      priorities_ = tls::kPriorities;
    }
  }
  ~OddContext() override {
    gnutls_certificate_free_credentials(cred_);
    if (crt_) gnutls_x509_crt_deinit(crt_);
    if (key_) gnutls_x509_privkey_deinit(key_);
  }
  bool ok() const { return ok_; }

  // On success the caller owns the session; when setup fails after gnutls_init, it is released
  // here. GNUTLS_ENABLE_RAWPK is needed besides the priority string, since GnuTLS does not
  // negotiate raw public keys without it.
  Result<gnutls_session_t> new_session(bool server) const override {
    gnutls_session_t s;
    if (gnutls_init(&s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA |
                            GNUTLS_NO_TICKETS) != 0)
      return std::unexpected(TransportError(TransportError::Kind::Internal, "gnutls_init"));
    if (gnutls_priority_set_direct(s, priorities_, nullptr) != 0 ||
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_) != 0) {
      gnutls_deinit(s);
      return std::unexpected(TransportError(TransportError::Kind::Internal, "gnutls session"));
    }
    return s;
  }

 private:
  // key_ and crt_ stay null for Odd::NoKey, which is why the destructor tests them.
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t crt_ = nullptr;
  const char* priorities_ = nullptr;
  bool ok_ = false;
};

// One row of the table in RefusedPeers. A null text means that only the error kind is checked.
struct RefusalCase {
  const char* name;
  std::optional<Odd> client;          // the dialling peer's credentials, ours when none
  std::optional<Odd> server;          // the accepting peer's
  bool wrong_key;                     // the dialler expects another key
  const char* offered;                // the protocol the dialler asks for
  std::vector<std::string> accepted;  // what the accepting side takes
  const char* text;                   // part of the refusal text when it matters
};

// Without odd this is a plain loopback endpoint and server has no effect. The context has to be
// set before bind.
Result<EndpointPtr> bind_odd(asio::any_io_executor ex, std::optional<Odd> odd, bool server) {
  EndpointBuilder b;
  b.clear_bind_addrs();
  if (auto r = b.add_bind_addr("127.0.0.1:0"); !r) return std::unexpected(r.error());
  if (odd) {
    auto ctx = std::make_shared<OddContext>(*odd, server);
    EXPECT_TRUE(ctx->ok());
    set_tls_context(b, ctx);
  }
  return b.bind(ex);
}

// Holds c by reference across suspensions, so the row must outlive the coroutine; run_async blocks
// until its threads are joined, which ensures that.
asio::awaitable<void> refusal_case(asio::any_io_executor ex, const RefusalCase& c) {
  auto server = bind_odd(ex, c.server, true);
  auto client = bind_odd(ex, c.client, false);
  auto good = bind_loopback(ex);
  EXPECT_TRUE(server && client && good);
  // ASSERT macros contain a plain return, which a coroutine does not allow, so the check is an
  // EXPECT followed by co_return.
  if (!server || !client || !good) co_return;
  (*server)->set_alpns(c.accepted);
  PeerAddr target = addr_of(**server);
  // Only the id changes. The address still leads to the real server, so the mismatch shows up in
  // the handshake and not as a failed connection.
  if (c.wrong_key) target.id = PeerId(SigningKey::generate().public_key());

  auto r = co_await (*client)->dial(target, c.offered, 5s);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Refused) << r.error().display();
    if (c.text) {
      EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
    }
  }
  // Needs a server with our credentials and at least one accepted protocol, or the good dial could
  // not succeed either. Four of the six rows qualify; the X.509 accepting peer and the empty
  // protocol list are skipped. In the "/test/other/1" row, the good peer dials with kAlpn, the
  // first accepted entry.
  if (!c.server && !c.accepted.empty()) {
    // The refused peer never reached the accept queue: the next connection accepted is a good one.
    auto [d, a] = co_await ((*good)->dial(addr_of(**server), c.accepted.front()) && (*server)->accept());
    EXPECT_TRUE(d && a);
    if (a) {
      EXPECT_EQ((*a)->remote_id(), (*good)->id());
    }
  }
  // Close all three before returning: run_async reports a failure if the io_context still has work
  // 30 seconds after the body has ended.
  co_await (*good)->close();
  co_await (*client)->close();
  co_await (*server)->close();
}

// In each row the first two braces are the dialler's and the accepting peer's credentials, {}
// meaning ours. The expected texts are matched as substrings of display(), so rewording those
// messages means changing them here too.
TEST(Tls, RefusedPeers) {
  const RefusalCase cases[] = {
      {"wrong expected key", {}, {}, true, kAlpn, {kAlpn}, "не тот, что ожидался"},
      {"protocol the peer does not accept",
       {},
       {},
       false,
       "/test/other/1",
       {kAlpn},
       "собеседник не принимает этот протокол"},
      {"accepting peer selects no protocol", {}, {}, false, kAlpn, {}, "собеседник выбрал другой протокол"},
      {"X.509 dialler", Odd::X509, {}, false, kAlpn, {kAlpn}, nullptr},
      {"dialler without a key", Odd::NoKey, {}, false, kAlpn, {kAlpn}, nullptr},
      {"X.509 accepting peer", {}, Odd::X509, false, kAlpn, {kAlpn}, "не ключ Ed25519"},
  };
  // Every row gets a fresh io_context and fresh endpoints from run_async, so no connection carries
  // over to the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_async([&c](asio::any_io_executor ex) { return refusal_case(ex, c); });
  }
}

}  // namespace
}  // namespace store_transport
