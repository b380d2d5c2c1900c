/*
 * Pins down the sealed form of a name: a nonce derived from the name, an XChaCha20-Poly1305
 * ciphertext, and a name tag that also covers a kind and a value. The helpers rebuild that form
 * with libsodium and keyed BLAKE3, so a test can spoil one step and keep the others right. The
 * refusal cases use this to aim at separate checks in open_name, which must all answer with the
 * same decrypt error.
 */
#include "store_client/tree/names.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "store_core/blake3.h"
#include "store_core/crypto.h"

namespace store_client {
namespace {

using store_core::Bytes;
using store_core::ByteSpan;
using store_core::CoreError;
using Key = store_core::crypto::Key;

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

const Key kNames = filled(0x4e);
const names::Value kValue = filled(0x56);
constexpr std::uint8_t kKind = 1;

// nonce ‖ AEAD(plain) under the given nonce, then the right name tag: how a sealed name is built,
// with each step open to change.
Bytes craft(ByteSpan plain, ByteSpan nonce) {
  const std::string_view ad = "store/name/v2";
  // 24 bytes of nonce and 16 of AEAD tag surround the text. The name tag added below brings the
  // overhead to 56 bytes, the size of a sealed empty name.
  Bytes out(24 + plain.size() + 16);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &len, plain.data(), plain.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             nonce.data(), kNames.data());
  // The tag covers the nonce and ciphertext, so it has to be computed before it is appended to the
  // same buffer.
  const auto tag = names::name_tag(kNames, out, kKind, kValue);
  out.insert(out.end(), tag.begin(), tag.begin() + 16);
  return out;
}

// The nonce depends only on the key and the name, which is why sealing the same name twice gives
// identical bytes.
Bytes derived_nonce(ByteSpan plain) {
  const auto h = store_core::blake3::keyed_hash(kNames, plain);
  return Bytes(h.bytes.begin(), h.bytes.begin() + 24);
}

// Replaces the last 16 bytes with a tag that fits what precedes them, so the input must be at
// least 16 bytes long.
Bytes retag(Bytes sealed) {
  sealed.erase(sealed.end() - 16, sealed.end());
  const auto tag = names::name_tag(kNames, sealed, kKind, kValue);
  sealed.insert(sealed.end(), tag.begin(), tag.begin() + 16);
  return sealed;
}

TEST(SealedName, LayoutAndDeterminism) {
  const Bytes empty = names::seal_name(kNames, "", kKind, kValue);
  EXPECT_EQ(empty.size(), 56u);
  EXPECT_EQ(names::open_name(kNames, empty, kKind, kValue), "");

  const std::string name = "отчёт 2024.pdf";
  const Bytes sealed = names::seal_name(kNames, name, kKind, kValue);
  // The length is counted in UTF-8 bytes: the five Cyrillic letters take 10 and the rest 9, so 19
  // bytes seal to 75.
  EXPECT_EQ(sealed.size(), name.size() + 56);
  EXPECT_EQ(sealed, names::seal_name(kNames, name, kKind, kValue));
  EXPECT_EQ(sealed, craft(store_core::as_bytes(name), derived_nonce(store_core::as_bytes(name))));
  // The name tag is the first 16 bytes of keyed BLAKE3 under the derived mac key.
  const Key mac_key = store_core::blake3::derive_key("store/name-mac/v2", kNames);
  const Bytes tagged = [&] {
    Bytes b{kKind};
    b.insert(b.end(), kValue.begin(), kValue.end());
    b.insert(b.end(), sealed.begin(), sealed.end() - 16);
    return b;
  }();
  const auto tag = store_core::blake3::keyed_hash(mac_key, tagged);
  EXPECT_TRUE(std::equal(tag.bytes.begin(), tag.bytes.begin() + 16, sealed.end() - 16));
  EXPECT_EQ(names::open_name(kNames, sealed, kKind, kValue), name);

  EXPECT_NE(names::seal_name(filled(1), name, kKind, kValue), sealed);
}

TEST(SealedName, KindAndValueChangeOnlyTheNameTag) {
  const Bytes sealed = names::seal_name(kNames, "a", kKind, kValue);
  names::Value other_value = kValue;
  other_value[31] ^= 1;
  for (const Bytes& changed :
       {names::seal_name(kNames, "a", kKind + 1, kValue), names::seal_name(kNames, "a", kKind, other_value)}) {
    ASSERT_EQ(changed.size(), sealed.size());
    // Kind and value do not enter the encryption, so the nonce and ciphertext stay the same and
    // only the last 16 bytes differ.
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.end() - 16, changed.begin()));
    EXPECT_FALSE(std::equal(sealed.end() - 16, sealed.end(), changed.end() - 16));
  }
  // The intact ciphertext does not open under another kind or value.
  EXPECT_EQ(names::open_name(kNames, sealed, kKind + 1, kValue), std::unexpected(CoreError::decrypt()));
  EXPECT_EQ(names::open_name(kNames, sealed, kKind, other_value), std::unexpected(CoreError::decrypt()));
}

TEST(SealedName, EachOpeningCheckRefuses) {
  const Bytes good = names::seal_name(kNames, "abc", kKind, kValue);
  Bytes flipped_cipher = good;
  // Byte 25 lies just past the 24-byte nonce, inside the ciphertext.
  flipped_cipher[25] ^= 1;
  const Bytes bad_utf8{0xff, 0xfe};
  const Bytes forty(40, 0);

  struct Case {
    const char* what;
    Bytes sealed;
  };
  // Each case is right up to the check it targets. With its tag remade, the changed ciphertext
  // passes the name tag and fails in the AEAD; 40 bytes minus the tag leave a bare nonce with no
  // room for an AEAD tag. The malformed texts carry their proper nonce, so only the UTF-8 check
  // can refuse them.
  const Case cases[] = {
      {"39 bytes", Bytes(39, 0)},
      {"40 bytes, wrong name tag", forty},
      {"40 bytes, right name tag, too short to open", retag(forty)},
      {"name tag over the original ciphertext", flipped_cipher},
      {"ciphertext changed, name tag remade", retag(flipped_cipher)},
      {"not UTF-8", craft(bad_utf8, derived_nonce(bad_utf8))},
      {"overlong UTF-8", craft(Bytes{0xc0, 0xaf}, derived_nonce(Bytes{0xc0, 0xaf}))},
      {"surrogate", craft(Bytes{0xed, 0xa0, 0x80}, derived_nonce(Bytes{0xed, 0xa0, 0x80}))},
      {"nonce not derived from the name", craft(store_core::as_bytes("abc"), Bytes(24, 7))},
      {"nonce of another name", craft(store_core::as_bytes("abc"), derived_nonce(store_core::as_bytes("abd")))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names::open_name(kNames, c.sealed, kKind, kValue), std::unexpected(CoreError::decrypt())) << c.what;

  // The crafting is sound: built the regular way, each of these opens.
  EXPECT_EQ(names::open_name(kNames, craft(store_core::as_bytes("abc"), derived_nonce(store_core::as_bytes("abc"))),
                             kKind, kValue),
            "abc");
  EXPECT_EQ(names::open_name(kNames, good, kKind, kValue), "abc");
}

}  // namespace
}  // namespace store_client
