/*
 * Checks the account keyring, which has one secret per epoch. The current secret is sealed to each
 * device's X25519 key as a wrap, and at creation also to an escrow key derived from the master.
 * Links seal each older secret under the next newer one, so whoever opens a wrap can walk back to
 * epoch 0. Additional data (AD) ties sealed values to account and epoch, and most refusal tests
 * change one input and expect the same decrypt error. The rest covers the record's bytes, its
 * debug text and the share keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_core/blake3.h"
#include "store_core/contexts.h"
#include "store_core/crypto.h"
#include "store_core/debug.h"
#include "store_core/keyring.h"

namespace store_core {
namespace {

using Key = Keyring::Key;

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

Bytes hex(std::string_view h) { return *from_hex(h); }

// Spells the hex of a filled key: rep("01", 32) matches filled(0x01).
std::string rep(std::string_view two_digits, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += two_digits;
  return s;
}

PeerId peer_from(std::uint8_t first) {
  PeerId p;
  p.bytes[0] = first;
  return p;
}

// Keeps only the signing key and derives both the id and the X25519 secret from it, so the two
// always belong to one key pair.
struct Device {
  crypto::SigningKey key;
  PeerId id() const { return PeerId(key.public_key()); }
  Key x25519_secret() const { return key.to_x25519_secret(); }
};

Device device(std::uint8_t seed) { return Device{crypto::SigningKey::from_seed(filled(seed))}; }

TEST(KeyringAd, Layouts) {
  const Key user = filled(0x01);
  const Key recipient = filled(0x02);
  // 93 is the 21-byte label, 32 for the user, 8 for the epoch and 32 for the recipient. The
  // epoch's bytes all differ, so the expected text shows that it is little-endian.
  const auto wrap = Keyring::wrap_ad(user, 0x0102030405060708, recipient);
  EXPECT_EQ(wrap.size(), 93u);
  EXPECT_EQ(to_hex(wrap), to_hex(as_bytes("store/keyring/v1/wrap")) + rep("01", 32) + "0807060504030201" + rep("02", 32));
  const auto link = Keyring::link_ad(user, 3);
  // The same layout without a recipient: 21 + 32 + 8.
  EXPECT_EQ(link.size(), 61u);
  EXPECT_EQ(to_hex(link), to_hex(as_bytes("store/keyring/v1/link")) + rep("01", 32) + "0300000000000000");
}

class KeyringWalk : public ::testing::Test {
 protected:
  const Key user = crypto::account_signing_key(filled(0x77)).public_key();
  // The index is the epoch, so secrets[3] is the current one.
  const std::vector<Key> secrets = {filled(0x10), filled(0x11), filled(0x12), filled(0x13)};

  // Link i seals secret i under secret i + 1, with i as the epoch in its AD. Four secrets
  // therefore give three links, since the newest has nothing newer to be sealed under.
  std::vector<Bytes> chain() const {
    std::vector<Bytes> links;
    for (std::size_t i = 0; i + 1 < secrets.size(); ++i)
      links.push_back(Keyring::seal_link(user, i, secrets[i], secrets[i + 1]));
    return links;
  }
};

TEST_F(KeyringWalk, RecoversEveryEpochInAscendingOrder) {
  const auto links = chain();
  // The 32-byte secret plus 40 bytes of sealing overhead.
  for (const auto& l : links) EXPECT_EQ(l.size(), 72u);
  // The walk must run from the newest link down, since each opened secret is the key to the one
  // before it, yet the result is ordered from epoch 0 up.
  EXPECT_EQ(Keyring::epoch_secrets(user, secrets[3], links), secrets);
  // Each link opens with the next newer secret only.
  EXPECT_EQ(Keyring::open_link(user, 2, secrets[3], links[2]), secrets[2]);
  EXPECT_EQ(Keyring::open_link(user, 0, secrets[1], links[0]), secrets[0]);
  // Epoch 0 has no links: the current secret alone.
  EXPECT_EQ(Keyring::epoch_secrets(user, secrets[0], {}), std::vector<Key>{secrets[0]});
}

TEST_F(KeyringWalk, AnyBadLinkFailsTheWholeWalk) {
  const auto good = chain();
  auto swapped = good;
  std::swap(swapped[0], swapped[1]);
  auto flipped = good;
  flipped[1][40] ^= 1;
  auto truncated = good;
  // One byte less than the overhead alone, so not even an empty plaintext would fit.
  truncated[0].resize(39);
  const Key other_user = filled(0x99);

  struct Case {
    const char* what;
    Key user;
    Key current;
    std::vector<Bytes> links;
  };
  // epoch_secrets gets no epoch number, so a link's position has to supply it. With the first link
  // gone, good[2] stands at position 1: the current secret is still its right key, but its AD was
  // made for epoch 2. The caller learns neither which link failed nor why.
  const Case cases[] = {
      {"swapped links", user, secrets[3], swapped},
      {"changed byte", user, secrets[3], flipped},
      {"short link", user, secrets[3], truncated},
      {"other user", other_user, secrets[3], good},
      {"wrong current secret", user, secrets[2], good},
      {"link missing at the front", user, secrets[3], {good[1], good[2]}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keyring::epoch_secrets(c.user, c.current, c.links), std::unexpected(CoreError::decrypt())) << c.what;
  }
}

TEST_F(KeyringWalk, LinkPlaintextMustBe32Bytes) {
  // Derives the key as open_link does and uses the right AD, so the seal itself is valid and only
  // the plaintext length is wrong.
  const Key link_key = blake3::derive_key(contexts::kEpochLink, secrets[1]);
  for (std::size_t len : {0u, 31u, 33u}) {
    const Bytes sealed = crypto::seal(link_key, Bytes(len, 0x10), Keyring::link_ad(user, 0));
    EXPECT_EQ(Keyring::open_link(user, 0, secrets[1], sealed), std::unexpected(CoreError::decrypt())) << len;
  }
}

TEST(KeyringCreate, FirstRingOpensForDeviceAndEscrowAtEpochZeroOnly) {
  const Key master = filled(0x5e);
  const Key user = crypto::account_signing_key(master).public_key();
  const Key secret = filled(0xc0);
  const Device a = device(1), b = device(2);

  auto ring = Keyring::create(user, master, a.id(), secret);
  ASSERT_TRUE(ring) << ring.error().display();
  EXPECT_EQ(ring->epoch, 0u);
  ASSERT_EQ(ring->wraps.size(), 1u);
  EXPECT_EQ(ring->wraps[0].first, a.id());
  ASSERT_TRUE(ring->escrow_wrap);
  // Epoch 0 has no older secret to link to.
  EXPECT_TRUE(ring->links.empty());
  const Key escrow = keyring::escrow_secret(master);
  EXPECT_EQ(escrow, blake3::derive_key("store/account/escrow-x25519/v1", master));
  // The public half can sit in the ring, so later wraps for escrow can be addressed without the
  // master.
  EXPECT_EQ(ring->escrow_pub, crypto::x25519_base(crypto::x25519_clamp(escrow)));

  const Bytes& device_wrap = ring->wraps[0].second;
  const Bytes& escrow_wrap = *ring->escrow_wrap;
  struct Case {
    const char* what;
    Key user;
    std::uint64_t epoch;
    Key own_secret;
    // Points into ring, which must stay alive and unchanged while the table is used.
    const Bytes* wrap;
    bool opens;
  };
  // Each failing row differs from a passing one in a single input: the epoch, the opening secret
  // or the account.
  const Case cases[] = {
      {"device, epoch 0", user, 0, a.x25519_secret(), &device_wrap, true},
      {"escrow, epoch 0", user, 0, escrow, &escrow_wrap, true},
      {"device, epoch 1", user, 1, a.x25519_secret(), &device_wrap, false},
      {"escrow, epoch 1", user, 1, escrow, &escrow_wrap, false},
      {"other device", user, 0, b.x25519_secret(), &device_wrap, false},
      {"escrow secret on the device wrap", user, 0, escrow, &device_wrap, false},
      {"other account", filled(0x01), 0, a.x25519_secret(), &device_wrap, false},
  };
  for (const auto& c : cases) {
    auto opened = Keyring::open_wrap(c.user, c.epoch, c.own_secret, *c.wrap);
    if (c.opens) {
      EXPECT_EQ(opened, secret) << c.what;
    } else {
      EXPECT_EQ(opened, std::unexpected(CoreError::decrypt())) << c.what;
    }
  }
}

TEST(KeyringCreate, RefusesDeviceKeysWithoutUsableX25519Form) {
  const Key master = filled(0x5e);
  const Key user = crypto::account_signing_key(master).public_key();
  // y = 1 (identity) and y = 0 (order 4) are small order; y = 2 is not a curve point.
  for (std::uint8_t first : {1, 0, 2}) {
    // create fails as a whole and does not return a ring lacking the device's wrap.
    EXPECT_EQ(Keyring::create(user, master, peer_from(first), filled(3)), std::unexpected(CoreError::bad_recipient()))
        << int{first};
    EXPECT_EQ(Keyring::wrap_for_device(user, 0, peer_from(first), filled(3)),
              std::unexpected(CoreError::bad_recipient()))
        << int{first};
  }
}

TEST(KeyringWrap, BoundToDeviceAndEpoch) {
  const Key user = filled(0x21);
  const Key secret = filled(0x31);
  const Device a = device(5), b = device(6);
  auto wrap = Keyring::wrap_for_device(user, 3, a.id(), secret);
  ASSERT_TRUE(wrap);
  // 104 bytes, which is 32 more than a link holding a secret of the same size.
  EXPECT_EQ(wrap->size(), 32u + 24 + 32 + 16);
  EXPECT_EQ(Keyring::open_wrap(user, 3, a.x25519_secret(), *wrap), secret);
  EXPECT_EQ(Keyring::open_wrap(user, 3, b.x25519_secret(), *wrap), std::unexpected(CoreError::decrypt()));
  EXPECT_EQ(Keyring::open_wrap(user, 4, a.x25519_secret(), *wrap), std::unexpected(CoreError::decrypt()));

  // A sealed value of the wrong length under the right AD is refused too.
  const auto a_pub = *a.id().to_x25519();
  // The recipient in the AD is the X25519 key, not the Ed25519 id. Key and AD are both right here,
  // so only the 33-byte length can cause the refusal.
  auto long_wrap = crypto::seal_to(a_pub, Bytes(33, 1), Keyring::wrap_ad(user, 3, a_pub));
  ASSERT_TRUE(long_wrap);
  EXPECT_EQ(Keyring::open_wrap(user, 3, a.x25519_secret(), *long_wrap), std::unexpected(CoreError::decrypt()));
}

TEST(KeyringRecord, LayoutRoundTripAndRefusals) {
  const PeerId p = device(9).id();
  Keyring ring;
  ring.epoch = 1;
  ring.wraps = {{p, hex("aa")}};
  ring.escrow_pub = filled(0x33);
  ring.links = {hex("bbcc")};
  const Bytes wire = encode_to_vec(ring);
  // In order: epoch, wrap count, raw device id, wrap with its length, raw escrow_pub, 00 for the
  // absent escrow_wrap, link count, and the link with its length.
  EXPECT_EQ(to_hex(wire), "01" "01" + p.hex() + "01aa" + rep("33", 32) + "00" "01" "02bbcc");
  Reader r(wire);
  EXPECT_EQ(Keyring::decode(r), ring);

  ring.escrow_wrap = hex("dd");
  const Bytes with_escrow = encode_to_vec(ring);
  Reader r2(with_escrow);
  EXPECT_EQ(Keyring::decode(r2), ring);

  // A wrap's device id must be a curve point.
  Bytes bad = wire;
  // The id starts at offset 2, after the one-byte epoch and the one-byte count. It is overwritten
  // with y = 2.
  std::fill(bad.begin() + 2, bad.begin() + 34, 0);
  bad[2] = 2;
  Reader r3(bad);
  EXPECT_EQ(Keyring::decode(r3), std::unexpected(EncodingError::Kind::Rejected));
  Bytes bad_tag = wire;
  // Offset 68: epoch and count, device id, wrap length and byte, then escrow_pub.
  bad_tag[2 + 32 + 2 + 32] = 2;  // escrow_wrap option tag
  Reader r4(bad_tag);
  EXPECT_EQ(Keyring::decode(r4), std::unexpected(EncodingError::Kind::InvalidOptionTag));
}

TEST(KeyringRecord, DebugListsFieldsInOrder) {
  Keyring ring;
  ring.epoch = 2;
  ring.wraps = {{device(9).id(), hex("aa")}};
  ring.escrow_wrap = hex("01");
  ring.links = {hex("0203")};
  // escrow_pub is not set above, so this also requires a new Keyring to start with it zeroed.
  std::string zeros = "0";
  for (int i = 1; i < 32; ++i) zeros += ", 0";
  // Byte strings print in decimal, so aa shows as 170, while a PeerId prints as hex.
  EXPECT_EQ(debug_text(ring), "Keyring { epoch: 2, wraps: [(PeerId(" + device(9).id().hex() +
                                  "), [170])], escrow_pub: [" + zeros +
                                  "], escrow_wrap: Some([1]), links: [[2, 3]] }");
}

TEST(ShareKeys, DerivedFromTheSecret) {
  const Key secret = filled(0x44);
  const auto k1 = keyring::share_keys(secret);
  // A second derivation must agree with the first, so holders of the secret reach the same keys
  // without exchanging them.
  const auto k2 = keyring::share_keys(secret);
  EXPECT_EQ(k1.key, k2.key);
  EXPECT_EQ(k1.signing.public_key(), k2.signing.public_key());
  EXPECT_EQ(k1.key, blake3::derive_key("store/share/v1/key", secret));
  EXPECT_EQ(k1.signing.seed(), blake3::derive_key("store/share/v1/auth", secret));
  // One secret feeds both, and only the context strings keep the encryption key and the signing
  // seed apart.
  EXPECT_NE(k1.key, k1.signing.seed());

  const auto other = keyring::share_keys(filled(0x45));
  EXPECT_NE(other.key, k1.key);
  EXPECT_NE(other.signing.public_key(), k1.signing.public_key());
}

}  // namespace
}  // namespace store_core
