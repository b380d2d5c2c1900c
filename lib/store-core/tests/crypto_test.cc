/*
 * Exercises the crypto layer through its public functions: sealing under a shared key or to an
 * X25519 public key, signatures and key agreement against published vectors, key derivation,
 * random bytes, and the padded, piecewise encryption of segments. Fixed inputs come from arr and
 * key_of, and SegmentTest adds a repeatable plaintext and one key. Many refusal checks start from
 * data that opens correctly and then change an input. The segment tests take expected sizes from
 * padded_len and sealed_segment_len, which the Padme table ties to literal numbers.
 */
#include <gtest/gtest.h>

#include <set>

#include "store_core/blake3.h"
#include "store_core/crypto.h"

namespace store_core::crypto {
namespace {

// Takes exactly 2*N hex digits, so arr<32> needs 64. The length is checked only at run time,
// because h is a string_view.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto b = *from_hex(h);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Key key_of(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

TEST(Seal, SizesRoundTripsAndRefusals) {
  const Key k = key_of(7);
  const Bytes ad = {1, 2, 3};
  Bytes empty = seal(k, {}, ad);
  // The sealed form of an empty plaintext is pure overhead, 40 bytes. One byte less cannot hold a
  // sealed value, and that must be reported as Decrypt, not as a separate length error.
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(*open(k, empty, ad), Bytes{});
  EXPECT_EQ(open(k, ByteSpan(empty).first(39), ad).error().kind(), CoreError::Kind::Decrypt);

  const Bytes msg = {9, 8, 7, 6, 5};
  // Key, message and associated data are the same, yet the results must differ, so seal mixes in a
  // fresh value on each call. Both open without being told that value, so it travels inside the
  // sealed bytes.
  Bytes a = seal(k, msg, ad), b = seal(k, msg, ad);
  EXPECT_NE(a, b);
  EXPECT_EQ(*open(k, a, ad), msg);
  EXPECT_EQ(*open(k, b, ad), msg);

  Bytes other_ad = ad;
  other_ad[2] ^= 1;
  EXPECT_FALSE(open(k, a, other_ad));
  EXPECT_FALSE(open(key_of(8), a, ad));
  // Flips one bit at every position in turn, overhead included, so that no byte of the sealed form
  // can go unauthenticated.
  for (std::size_t i = 0; i < a.size(); ++i) {
    Bytes t = a;
    t[i] ^= 0x40;
    EXPECT_FALSE(open(k, t, ad)) << "byte " << i;
  }
}

TEST(SealTo, SizesRoundTripsAndBadRecipients) {
  // The secret stays unclamped, while the public key is derived from its clamped form. Opening
  // with the raw secret must therefore arrive at the same scalar.
  const Key secret = random_array<32>();
  const PublicKey pub = x25519_base(x25519_clamp(secret));
  const Bytes ad = {4};
  const Bytes msg(100, 0x5a);
  auto a = seal_to(pub, msg, ad);
  auto b = seal_to(pub, msg, ad);
  ASSERT_TRUE(a && b);
  // The overhead is the 32-byte ephemeral public key plus the 40 bytes that seal adds, so 100
  // bytes become 172.
  EXPECT_EQ(a->size(), msg.size() + 72);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open_sealed_to(secret, *a, ad), msg);
  EXPECT_EQ(*open_sealed_to(secret, *b, ad), msg);
  EXPECT_FALSE(open_sealed_to(random_array<32>(), *a, ad));
  EXPECT_FALSE(open_sealed_to(secret, *a, Bytes{5}));

  auto empty = seal_to(pub, {}, ad);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 72u);
  EXPECT_EQ(open_sealed_to(secret, ByteSpan(*empty).first(71), ad).error().kind(), CoreError::Kind::Decrypt);

  // Small-order recipients: zero, and the order-8 point of RFC 7748's blocklist.
  const PublicKey zero{};
  // A clamped scalar is a multiple of 8, so multiplying a small-order point by it gives zero
  // whatever the ephemeral key is. The shared secret would be a known constant, hence the refusal
  // instead of a sealed result.
  EXPECT_EQ(seal_to(zero, msg, ad).error().kind(), CoreError::Kind::BadRecipient);
  const auto order8 = arr<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  EXPECT_EQ(seal_to(order8, msg, ad).error().kind(), CoreError::Kind::BadRecipient);
  // An ephemeral key of small order on the opening side is Decrypt.
  Bytes forged = *a;
  // The ephemeral public key occupies the first 32 bytes. The zero point is BadRecipient when
  // sealing, but here it arrives as part of the data, so it gives the same error as truncated
  // input.
  std::fill(forged.begin(), forged.begin() + 32, 0);
  EXPECT_EQ(open_sealed_to(secret, forged, ad).error().kind(), CoreError::Kind::Decrypt);
}

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // The second u ends in 0x93, so its top bit is set. X25519 ignores that bit, and the row fails
  // if x25519 uses all 256 bits of u.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    const auto out = x25519(x25519_clamp(arr<32>(c.scalar)), arr<32>(c.u));
    EXPECT_EQ(to_hex(out), c.out);
  }
  // Diffie-Hellman of section 6.1.
  const auto a = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_base(x25519_clamp(a))), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519(x25519_clamp(a), x25519_base(x25519_clamp(b)))),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto sk = SigningKey::from_seed(arr<32>(c.seed));
    EXPECT_EQ(to_hex(sk.public_key()), c.pub);
    const Bytes msg = *from_hex(c.msg);
    const Signature sig = sk.sign(msg);
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(verify_strict(sk.public_key(), msg, sig));
    EXPECT_TRUE(verify_rfc8032(sk.public_key(), msg, sig));
    Signature bad = sig;
    // Byte 5 lies in R, the first half of the signature. S stays canonical, so the refusal does
    // not come from a range check on S.
    bad[5] ^= 1;
    EXPECT_FALSE(verify_strict(sk.public_key(), msg, bad));
    EXPECT_FALSE(verify_rfc8032(sk.public_key(), msg, bad));
  }
}

TEST(Ed25519, NonCanonicalSIsRefusedByBothVerifiers) {
  const auto sk = SigningKey::from_seed(key_of(3));
  const Bytes msg = {1, 2, 3};
  Signature sig = sk.sign(msg);
  // s + L: same value mod L, not canonical.
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to S, the little-endian second half of the signature, byte by byte. For example, 0xf0 +
  // 0xed is 0x1dd: 0xdd is stored and a carry of 1 moves to the next byte.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + L[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // S is below L, and L is slightly above 2^252, so the sum is nearly always under 2^253 and its
  // top three bits are clear. A verifier that looks only at those bits would accept it; refusing
  // it takes a comparison with L itself.
  if (carry == 0 && (sig[63] & 0xe0) == 0) {
    EXPECT_FALSE(verify_strict(sk.public_key(), msg, sig));
    EXPECT_FALSE(verify_rfc8032(sk.public_key(), msg, sig));
  }
}

TEST(Ed25519, AccountSigningKeyIsStableAndDerived) {
  const Key master = key_of(42);
  const auto a = account_signing_key(master);
  const auto b = account_signing_key(master);
  EXPECT_EQ(a.public_key(), b.public_key());
  // Ties down the derivation and not just its repeatability. Another context string would give
  // existing master keys different signing keys.
  EXPECT_EQ(a.seed(), blake3::derive_key("store/account/sign/v1", master));
  EXPECT_NE(account_signing_key(key_of(43)).public_key(), a.public_key());
}

TEST(Ed25519, MontgomeryFormMatchesTheSecretSide) {
  for (int i = 0; i < 8; ++i) {
    const auto sk = SigningKey::generate();
    const auto u = ed25519_to_x25519(sk.public_key());
    ASSERT_TRUE(u);
    // Both routes must meet: the public Edwards key mapped to a Montgomery u, and the base point
    // multiplied by the converted secret. That secret goes in without x25519_clamp, so
    // to_x25519_secret has to return a scalar usable as it is.
    EXPECT_EQ(*u, x25519_base(sk.to_x25519_secret()));
  }
  PublicKey not_point{};
  // No curve point has y = 2, so the conversion must fail rather than return some u.
  not_point[0] = 2;
  EXPECT_FALSE(ed25519_to_x25519(not_point));
}

TEST(Random, FillsAndDiffers) {
  std::set<Key> seen;
  for (int i = 0; i < 16; ++i) seen.insert(random_array<32>());
  EXPECT_EQ(seen.size(), 16u);
  Bytes big(1 << 20);
  fill_random(big);
  std::size_t zeros = std::count(big.begin(), big.end(), 0);
  // By chance about one byte in 256 is zero, 4096 of the 1048576. The limit of 8192 is far above
  // that, while a stretch of 8192 bytes left at their initial zero reaches it.
  EXPECT_LT(zeros, big.size() / 128);
}

TEST(Padme, KnownSizes) {
  struct Case {
    std::uint64_t len, padded, pieces, sealed;
  };
  // Padding keeps the leading bits of a length and rounds up the rest. 1000 has exponent 9, which
  // takes 4 bits to write, so the low 9 - 4 = 5 bits are rounded away: the next multiple of 32 is
  // 1024. A piece holds up to 65536 padded bytes and adds 16, so 65537 pads to 67584, needs 2
  // pieces and seals to 67616.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 1, 1, 17},
      {9, 10, 1, 26},
      {100, 104, 1, 120},
      {1000, 1024, 1, 1040},
      {65535, 65536, 1, 65552},
      {65536, 65536, 1, 65552},
      {65537, 67584, 2, 67616},
      {1000000, 1015808, 16, 1016064},
      {1048577, 1081344, 17, 1081616},
      {8388609, 8650752, 132, 8652864},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(padded_len(c.len), c.padded) << c.len;
    EXPECT_EQ(piece_count(c.len), c.pieces) << c.len;
    EXPECT_EQ(sealed_segment_len(c.len), c.sealed) << c.len;
  }
}

class SegmentTest : public ::testing::Test {
 protected:
  // Since 31 is odd, any 256 neighbouring bytes are all different, and data shifted by one byte
  // does not compare equal.
  static Bytes plain(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
  }
  const Key key = key_of(0x11);
};

TEST_F(SegmentTest, EncryptedSizesAndWholeRoundTrips) {
  for (std::size_t len : {0u, 1u, 9u, 1000u, 65536u, 65537u, 200000u}) {
    const Bytes p = plain(len);
    const Bytes sealed = encrypt_segment(key, p);
    ASSERT_EQ(sealed.size(), sealed_segment_len(len)) << len;
    auto back = decrypt_segment(key, sealed, 0, len);
    ASSERT_TRUE(back) << len;
    // The result still carries its zero padding, so a caller has to cut it to the plaintext
    // length: 9 bytes come back as 10.
    ASSERT_EQ(back->size(), padded_len(len));
    EXPECT_TRUE(std::equal(p.begin(), p.end(), back->begin())) << len;
    EXPECT_TRUE(std::all_of(back->begin() + len, back->end(), [](auto b) { return b == 0; }));
  }
  EXPECT_EQ(decrypt_segment(key, encrypt_segment(key, plain(9)), 0, 9)->size(), 10u);
}

TEST_F(SegmentTest, PiecesOpenAloneAndInRuns) {
  const Bytes p = plain(65537);
  const Bytes sealed = encrypt_segment(key, p);
  ASSERT_EQ(sealed.size(), 65552u + 2064u);
  // Piece 1 starts after the 65536 + 16 bytes of piece 0. The length passed is that of the whole
  // segment, because the size of the last piece follows from it: 67584 - 65536 = 2048.
  auto piece1 = decrypt_segment(key, ByteSpan(sealed).subspan(65552), 1, 65537);
  ASSERT_TRUE(piece1);
  ASSERT_EQ(piece1->size(), 2048u);
  EXPECT_EQ((*piece1)[0], p[65536]);
  EXPECT_TRUE(std::all_of(piece1->begin() + 1, piece1->end(), [](auto b) { return b == 0; }));

  // 150000 pads to 151552, which makes three pieces, so the run from index 1 opens to 86016 bytes.
  const Bytes three = encrypt_segment(key, plain(150000));
  auto first = decrypt_segment(key, ByteSpan(three).first(65552), 0, 150000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 65536u);
  auto middle_on = decrypt_segment(key, ByteSpan(three).subspan(65552), 1, 150000);
  ASSERT_TRUE(middle_on);
  EXPECT_EQ(middle_on->size(), padded_len(150000) - 65536);
  // Empty input succeeds with no bytes, even with an index far beyond a 5-byte segment.
  EXPECT_EQ(*decrypt_segment(key, {}, 99, 5), Bytes{});
}

TEST_F(SegmentTest, EveryMisuseIsDecrypt) {
  const Bytes p = plain(65537);
  const Bytes two = encrypt_segment(key, p);
  Bytes swapped(two.begin() + 65552, two.end());
  swapped.insert(swapped.end(), two.begin(), two.begin() + 65552);
  Bytes flipped = two;
  // The segment takes 67616 bytes, so 70000 wraps to 2384, inside the first piece.
  flipped[70000 % flipped.size()] ^= 1;
  // L = 1000 and 1001 share P = 1024; the associated data still differs.
  const Bytes small = encrypt_segment(key, plain(1000));
  struct Case {
    const char* name;
    const Bytes* data;
    std::size_t offset, len;
    std::uint64_t first, plain_len;
    Key key;
  };
  // 999, 1000 and 1001 all pad to 1024, so sizes cannot tell them apart and authentication has to.
  // In the boundary row, 100 bytes stand where the last piece needs 2064.
  const Case cases[] = {
      {"wrong key", &two, 0, two.size(), 0, 65537, key_of(0x12)},
      {"L plus one", &small, 0, small.size(), 0, 1001, key},
      {"L minus one", &small, 0, small.size(), 0, 999, key},
      {"piece 1 as index 0", &two, 65552, 2064, 0, 65537, key},
      {"swapped pieces", &swapped, 0, swapped.size(), 0, 65537, key},
      {"not on a piece boundary", &two, 0, 65552 + 100, 0, 65537, key},
      {"beyond the last piece", &two, 0, two.size(), 1, 65537, key},
      {"changed byte", &flipped, 0, flipped.size(), 0, 65537, key},
  };
  for (const auto& c : cases) {
    auto r = decrypt_segment(c.key, ByteSpan(*c.data).subspan(c.offset, c.len), c.first, c.plain_len);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Decrypt) << c.name;
  }
}

}  // namespace
}  // namespace store_core::crypto
