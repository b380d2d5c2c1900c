#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstring>

#include "aead_internal.h"
#include "store_core/fatal.h"

namespace store_core::crypto::detail {

namespace {

// The cipher is looked up once; a library without it leaves every call to libsodium. OpenSSL
// is kept from freeing its providers at exit, where a thread still sealing would use them freed.
EVP_CIPHER* fetch_chacha_poly() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return nullptr;
  return EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
}

EVP_CIPHER* chacha_poly() {
  static EVP_CIPHER* const cipher = fetch_chacha_poly();
  return cipher;
}

// One context per thread, set up again for every piece: creating one costs more than a piece.
struct Context {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

EVP_CIPHER_CTX* thread_context() {
  thread_local Context c;
  return c.ctx;
}

// XChaCha20: the subkey from the key and the nonce's first 16 bytes, and a 12-byte IETF nonce of
// four zero bytes and the nonce's last 8.
struct SubKey {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 12> iv{};
  SubKey(const std::uint8_t* nonce, const std::uint8_t* k) {
    crypto_core_hchacha20(key.data(), nonce, k, nullptr);
    std::memcpy(iv.data() + 4, nonce + 16, 8);
  }
  SubKey(const SubKey&) = delete;
  SubKey& operator=(const SubKey&) = delete;
  ~SubKey() { sodium_memzero(key.data(), key.size()); }
};

// One update; a piece is far below what an int counts.
bool update(EVP_CIPHER_CTX* ctx, bool seal, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  if (len > static_cast<std::size_t>(INT_MAX)) return false;
  const int n = static_cast<int>(len);
  int outl = 0;
  const int ok = seal ? EVP_EncryptUpdate(ctx, out, &outl, in, n) : EVP_DecryptUpdate(ctx, out, &outl, in, n);
  return ok == 1 && outl == n;
}

}  // namespace

void xchacha_seal(std::uint8_t* out, std::uint8_t* tag, const std::uint8_t* in, std::size_t len,
                  std::span<const std::uint8_t> ad, const std::uint8_t* nonce, const std::uint8_t* key) {
  EVP_CIPHER* cipher = chacha_poly();
  EVP_CIPHER_CTX* ctx = cipher != nullptr ? thread_context() : nullptr;
  if (ctx == nullptr) {
    if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, tag, nullptr, in, len, ad.data(), ad.size(), nullptr,
                                                            nonce, key) != 0)
      fatal(kEncryptCannotFail);
    return;
  }
  const SubKey sub(nonce, key);
  int outl = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, sub.key.data(), sub.iv.data(), nullptr) == 1;
  ok = ok && (ad.empty() || update(ctx, true, nullptr, ad.data(), ad.size()));
  ok = ok && update(ctx, true, out, in, len);
  ok = ok && EVP_EncryptFinal_ex(ctx, out + len, &outl) == 1 && outl == 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kXTagLen), tag) == 1;
  if (!ok) fatal(kEncryptCannotFail);
}

bool xchacha_open(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
                  std::span<const std::uint8_t> ad, const std::uint8_t* nonce, const std::uint8_t* key) {
  EVP_CIPHER* cipher = chacha_poly();
  EVP_CIPHER_CTX* ctx = cipher != nullptr ? thread_context() : nullptr;
  if (ctx == nullptr) {
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len, tag, ad.data(), ad.size(), nonce,
                                                               key) == 0;
  }
  const SubKey sub(nonce, key);
  std::array<std::uint8_t, kXTagLen> expected;
  std::memcpy(expected.data(), tag, expected.size());
  int outl = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, cipher, sub.key.data(), sub.iv.data(), nullptr) == 1;
  ok = ok && (ad.empty() || update(ctx, false, nullptr, ad.data(), ad.size()));
  ok = ok && update(ctx, false, out, in, len);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kXTagLen), expected.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out + len, &outl) == 1 && outl == 0;
  // OpenSSL writes the plaintext before it checks the tag.
  if (!ok && len > 0) sodium_memzero(out, len);
  return ok;
}

}  // namespace store_core::crypto::detail
