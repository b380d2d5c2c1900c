/*
 * Turns plain names into sealed bytes and back, and decides which plain names are acceptable. A
 * sealed name is laid out as nonce, ciphertext with its AEAD tag, then a name tag. The nonce is a
 * keyed hash of the name itself, so equal names under one key always seal to equal nonce and
 * ciphertext. The name tag ties those bytes to the entry's kind and value, so a sealed name moved
 * to another entry does not open. Opening runs the steps in reverse and reports each failed check
 * as the same decrypt error.
 */
#include "store_client/tree/names.h"

#include <sodium.h>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/fatal.h"

namespace store_client::names {

namespace {

namespace ctx = store_core::contexts;
using store_core::Bytes;
using store_core::ByteSpan;
using store_core::CoreError;
using Key = store_core::crypto::Key;

constexpr std::size_t kNonceLen = store_core::crypto::kNonceLen;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(ByteSpan s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Since i < s.size(), the subtraction cannot wrap. The lead byte and its n continuation bytes
    // must all fit: a lead of 0xe2 (n = 2) with two bytes left gives 2 <= 2 and is refused.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Two-byte forms need no lower bound here, because leads start at 0xc2 and 0xc2 0x80 already
    // decodes to 0x80. The three-byte form 0xe0 0x80 0x80 decodes to 0 and is caught.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

NameNonce name_nonce(const Key& names_key, ByteSpan name) {
  const auto h = store_core::blake3::keyed_hash(names_key, name);
  NameNonce nonce;
  std::copy(h.bytes.begin(), h.bytes.begin() + kNonceLen, nonce.begin());
  return nonce;
}

std::array<std::uint8_t, 32> name_tag(const Key& names_key, ByteSpan sealed_without_tag, std::uint8_t kind,
                                      const Value& value) {
  Key mac_key = store_core::blake3::derive_key(ctx::kNameMac, names_key);
  auto hasher = store_core::blake3::Hasher::keyed(mac_key);
  // The hasher has already been built from the derived key, so the local copy is wiped before any
  // input is fed in.
  store_core::secure_zero(mac_key);
  hasher.update(ByteSpan(&kind, 1)).update(value).update(sealed_without_tag);
  return hasher.finalize().bytes;
}

Bytes seal_name(const Key& names_key, std::string_view name, std::uint8_t kind, const Value& value) {
  const ByteSpan plain = store_core::as_bytes(name);
  const auto nonce = name_nonce(names_key, plain);
  const ByteSpan ad = store_core::as_bytes(ctx::kNameAd);
  // Sized exactly for all four parts up front, so the cipher and the tag copy write in place
  // without a reallocation.
  Bytes out(kNonceLen + plain.size() + store_core::crypto::kTagLen + kNameTagLen);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &sealed_len, plain.data(), plain.size(),
                                                 ad.data(), ad.size(), nullptr, nonce.data(), names_key.data()) != 0)
    store_core::fatal("шифрование не падает");
  const std::size_t body = kNonceLen + static_cast<std::size_t>(sealed_len);
  const auto tag = name_tag(names_key, ByteSpan(out).first(body), kind, value);
  std::copy(tag.begin(), tag.begin() + kNameTagLen, out.begin() + body);
  return out;
}

std::expected<std::string, CoreError> open_name(const Key& names_key, ByteSpan sealed, std::uint8_t kind,
                                                const Value& value) {
  // The length is checked first because the next line subtracts kNameTagLen from an unsigned size.
  if (sealed.size() < store_core::crypto::kSealOverhead) return std::unexpected(CoreError::decrypt());
  const ByteSpan body = sealed.first(sealed.size() - kNameTagLen);
  const auto tag = name_tag(names_key, body, kind, value);
  // Compared in constant time and before decryption, so a wrong kind or value is refused without
  // touching the ciphertext.
  if (sodium_memcmp(tag.data(), sealed.data() + body.size(), kNameTagLen) != 0)
    return std::unexpected(CoreError::decrypt());
  STORE_TRY(Bytes plain, store_core::crypto::open(names_key, body, store_core::as_bytes(ctx::kNameAd)));
  if (!valid_utf8(plain)) return std::unexpected(CoreError::decrypt());
  const auto nonce = name_nonce(names_key, plain);
  // The nonce must be the one seal_name would derive from this plaintext; this keeps one valid
  // nonce per name and key.
  if (sodium_memcmp(nonce.data(), body.data(), kNonceLen) != 0) return std::unexpected(CoreError::decrypt());
  return std::string(plain.begin(), plain.end());
}


bool is_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Stricter than is_component: it also limits the length in bytes and, at the root only, refuses
// the two reserved folder names.
std::expected<void, ClientError> check_name(std::string_view name, bool at_root) {
  const auto refuse = [&] { return std::unexpected(ClientError::invalid_name(std::string(name))); };
  if (name.empty() || name == "." || name == "..") return refuse();
  if (name.size() > kMaxNameLen) return refuse();
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return refuse();
  if (at_root && (name == ".trash" || name == ".shares")) return refuse();
  return {};
}

}  // namespace store_client::names
