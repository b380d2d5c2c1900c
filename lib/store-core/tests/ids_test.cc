/*
 * Checks how peer ids and item ids convert between raw bytes, text and keys. Peer ids come from
 * signing keys, are compared with libsodium's own conversion to X25519, and are decoded through a
 * Reader that checks the curve point. Item ids go to text and back, including two reserved words,
 * and through a raw wire form. A failed text or key conversion gives an empty optional, while a
 * failed decode carries an error kind.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>

#include "store_core/crypto.h"
#include "store_core/format.h"
#include "store_core/ids.h"

namespace store_core {
namespace {

// The remaining bytes must start as zero: the tests below use the result as the little-endian y
// coordinate equal to first.
PeerId peer_from(std::uint8_t first) {
  PeerId p;
  p.bytes[0] = first;
  return p;
}

TEST(PeerId, ToX25519MatchesTheKeyPairsMontgomeryForm) {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 8; ++i) {
    crypto::Key seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[31] = 0x5a;
    const auto signer = crypto::SigningKey::from_seed(seed);
    const PeerId peer(signer.public_key());

    const auto u = peer.to_x25519();
    ASSERT_TRUE(u) << i;
    // The X25519 public key of the same key pair, as libsodium computes it both ways.
    EXPECT_EQ(*u, crypto::x25519_base(crypto::x25519_clamp(signer.to_x25519_secret()))) << i;
    std::array<std::uint8_t, 32> sodium_u{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(sodium_u.data(), peer.data()), 0);
    EXPECT_EQ(*u, sodium_u) << i;
  }
}

TEST(PeerId, ToX25519OfOddPoints) {
  // y = 2 does not decompress: there is no Montgomery form at all.
  EXPECT_EQ(peer_from(2).to_x25519(), std::nullopt);
  // The identity (y = 1) maps to u = 0 and y = 0 to u = 1: both small order, left to sealing
  // to refuse.
  std::array<std::uint8_t, 32> zero{}, one{};
  one[0] = 1;
  // The map is u = (1 + y) / (1 - y). For y = 0 that is 1; for y = 1 the denominator is zero and
  // the expected result is 0.
  EXPECT_EQ(peer_from(1).to_x25519(), zero);
  EXPECT_EQ(peer_from(0).to_x25519(), one);
}

TEST(PeerId, WireFormIsRawAndPointChecked) {
  const auto signer = crypto::SigningKey::from_seed(crypto::Key{7});
  const PeerId peer(signer.public_key());
  const Bytes wire = encode_to_vec(peer);
  // No length prefix, unlike the form Reader::public_key takes.
  ASSERT_EQ(wire.size(), 32u);
  Reader r(wire);
  EXPECT_EQ(PeerId::decode(r), peer);

  // Encoding accepts a non-point; only decoding refuses it.
  const Bytes not_point = encode_to_vec(peer_from(2));
  Reader bad(not_point);
  EXPECT_EQ(PeerId::decode(bad), std::unexpected(EncodingError::Kind::Rejected));
  const Bytes short_input(31, 0);
  Reader shorter(short_input);
  EXPECT_EQ(PeerId::decode(shorter), std::unexpected(EncodingError::Kind::InputTooShort));
}

TEST(ItemId, TextForms) {
  ItemId some;
  for (std::size_t i = 0; i < 16; ++i) some.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  ItemId almost_trash = ItemId::trash();
  // One bit away from the trash id, so the word must depend on all sixteen bytes and not on a
  // prefix.
  almost_trash.bytes[15] = 0xfe;

  struct Case {
    ItemId id;
    const char* text;
  };
  const Case cases[] = {
      {ItemId::root(), "root"},
      {ItemId::trash(), "trash"},
      {some, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {almost_trash, "fffffffffffffffffffffffffffffffe"},
  };
  // Each row is checked both ways, so to_string must pick the reserved word where there is one.
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    EXPECT_EQ(ItemId::from_text(c.text), c.id) << c.text;
  }
  EXPECT_TRUE(ItemId::root().is_root());
  EXPECT_TRUE(ItemId::trash().is_trash());
  EXPECT_FALSE(some.is_root() || some.is_trash());
}

TEST(ItemId, ParsesEitherCaseAndRefusesTheRest) {
  const auto upper = ItemId::from_text("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  ASSERT_TRUE(upper);
  // Case is not kept: upper-case input prints in lower case.
  EXPECT_EQ(upper->to_string(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // All-zero digits are the root too: the text "root" is only the preferred form.
  EXPECT_EQ(ItemId::from_text("00000000000000000000000000000000"), ItemId::root());

  // Hex digits may be in either case, but the reserved words must match exactly, and surrounding
  // spaces are not trimmed.
  const char* refused[] = {
      "",
      "Root",
      "TRASH",
      "root ",
      "a0a1a2a3a4a5a6a7a8a9aaabacadaea",    // 31 digits
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0",  // 33 digits
      "g0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
      "a0a1a2a3a4a5a6a7a8a9aaabacadae\xc3\xa9",  // 32 bytes, not all ASCII
  };
  for (const char* t : refused) EXPECT_EQ(ItemId::from_text(t), std::nullopt) << t;
}

TEST(ItemId, WireFormIsSixteenRawBytes) {
  const ItemId id = *ItemId::from_text("00112233445566778899aabbccddeeff");
  const Bytes wire = encode_to_vec(id);
  // Bytes appear in the same order as the digits, with no length before them.
  EXPECT_EQ(to_hex(wire), "00112233445566778899aabbccddeeff");
  Reader r(wire);
  EXPECT_EQ(ItemId::decode(r), id);
}

}  // namespace
}  // namespace store_core
