/*
 * Checks device invites from creation through text and back, and the sealing of a secret with
 * them. Fixed one-byte seeds give the same user, cluster and node keys on each call, while the
 * invite's own secret is new each time, so expected values are computed from that secret rather
 * than written down. The parser is tested stage by stage: prefix, then base64url, then structure.
 * Key derivation and associated data are rebuilt by hand, which pins the format that already
 * issued invites depend on.
 */
#include "store_client/account/invite.h"

#include <gtest/gtest.h>

#include <limits>

#include "store_core/blake3.h"
#include "store_core/crypto.h"
#include "store_proto/util.h"

namespace store_client {
namespace {

using store_core::Bytes;
using Key = store_core::crypto::Key;

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

Key public_of(std::uint8_t seed) { return store_core::crypto::SigningKey::from_seed(filled(seed)).public_key(); }

store_proto::JoinBundle join() {
  store_proto::JoinBundle j;
  j.cluster_key = public_of(0xc1);
  // The second node has no addresses, so the round trip also covers an empty list.
  j.nodes = {{store_core::PeerId(store_core::FixedBytes<32>(public_of(0xa1))), {"cp1.example:7000", "10.0.0.1:7000"}},
             {store_core::PeerId(store_core::FixedBytes<32>(public_of(0xa2))), {}}};
  return j;
}

const Key kUser = public_of(0x01);

TEST(DeviceInvite, TextRoundTrip) {
  const DeviceInvite invite = DeviceInvite::create(kUser, join());
  EXPECT_EQ(invite.user, kUser);
  EXPECT_EQ(invite.nodes, join().nodes);
  EXPECT_EQ(invite.cluster_key, join().cluster_key);

  const std::string text = invite.encode();
  EXPECT_TRUE(text.starts_with("store-invite:v3:"));
  EXPECT_EQ(text.find('='), std::string::npos);
  // 16 is the length of "store-invite:v3:"; what follows is the serialized invite in base64url
  // without padding.
  EXPECT_EQ(text.substr(16), store_proto::base64url_encode(invite.serialize()));

  auto parsed = DeviceInvite::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(*parsed, invite);
  EXPECT_EQ(parsed->encode(), text);
  // Pasted text often brings blanks along, so the parser drops them at both ends: ASCII ones here,
  // the no-break space and the em space in the next check.
  EXPECT_EQ(DeviceInvite::parse(" \t" + text + "\r\n"), invite);
  EXPECT_EQ(DeviceInvite::parse("\u00a0" + text + "\u2003"), invite);

  const DeviceInvite second = DeviceInvite::create(kUser, join());
  // Same user and same bundle, yet a new secret, and with it a new auth key, so two invites cannot
  // stand in for each other.
  EXPECT_NE(second.secret, invite.secret);
  EXPECT_NE(second.auth_public_key(), invite.auth_public_key());
}

TEST(DeviceInvite, ParseRefusals) {
  const DeviceInvite invite = DeviceInvite::create(kUser, join());
  const std::string body = invite.encode().substr(16);
  const Bytes whole = invite.serialize();
  // Three bytes short but encoded afresh, so the text is valid base64url and the failure has to
  // come from decoding the structure.
  const Bytes cut(whole.begin(), whole.end() - 3);
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  // The reason tells which stage refused. The 15-byte text lacks the closing colon and so fails on
  // the prefix. Padding, '+' and '/' fail on the alphabet. The bare prefix decodes to zero bytes,
  // which is valid base64url but no invite, so it counts as damaged.
  const Case cases[] = {
      {"empty", "", "нет префикса"},
      {"15 bytes", "store-invite:v3", "нет префикса"},
      {"older version", "store-invite:v2:" + body, "нет префикса"},
      {"share link prefix", "store-share:v1:" + body, "нет префикса"},
      {"not base64url", "store-invite:v3:!", "не base64"},
      {"padded", "store-invite:v3:" + body + "==", "не base64"},
      {"standard alphabet", "store-invite:v3:ab+/", "не base64"},
      {"three bytes", "store-invite:v3:" + store_proto::base64url_encode(Bytes{1, 2, 3}), "повреждено"},
      {"prefix alone", "store-invite:v3:", "повреждено"},
      {"cut short", "store-invite:v3:" + store_proto::base64url_encode(cut), "повреждено"},
  };
  for (const auto& c : cases) {
    auto r = DeviceInvite::parse(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected) << c.what;
    EXPECT_EQ(r.error().text(), std::string("неверное приглашение: ") + c.reason) << c.what;
  }
}

TEST(DeviceInvite, DerivedKeys) {
  const DeviceInvite invite = DeviceInvite::create(kUser, join());
  const auto auth = invite::derive_auth_key(invite);
  EXPECT_EQ(auth.public_key(), invite.auth_public_key());
  EXPECT_EQ(auth.public_key(),
            store_core::crypto::SigningKey::from_seed(store_core::blake3::derive_key("store/invite/v3/auth", invite.secret))
                .public_key());

  const auto prefix = store_core::as_bytes("store/invite/v3");
  Bytes ad;
  // 55 bytes: 15 of prefix, 32 of user key and 8 of epoch, the epoch lowest byte first.
  ad.reserve(55);
  ad.insert(ad.end(), prefix.begin(), prefix.end());
  ad.insert(ad.end(), kUser.begin(), kUser.end());
  for (std::uint8_t b : {4, 0, 0, 0, 0, 0, 0, 0}) ad.push_back(b);
  const auto built = invite::invite_ad(kUser, 4);
  EXPECT_EQ(Bytes(built.begin(), built.end()), ad);

  // The seal is the symmetric seal under the "key" derivation with that AD.
  const Bytes sealed = invite.seal_secret(4, filled(0xee));
  // 32 bytes of secret plus 40 that the seal adds.
  EXPECT_EQ(sealed.size(), 72u);
  const Key key = store_core::blake3::derive_key("store/invite/v3/key", invite.secret);
  EXPECT_EQ(store_core::crypto::open(key, sealed, ad), Bytes(32, 0xee));
}

TEST(DeviceInvite, SealedSecretOpensOnlyForItsEpochAndUser) {
  const DeviceInvite invite = DeviceInvite::create(kUser, join());
  const Bytes sealed = invite.seal_secret(4, filled(0xee));
  EXPECT_EQ(invite.open_secret(4, sealed), filled(0xee));

  // The copy keeps the secret and so the same sealing key; it is the user key in the associated
  // data that makes opening fail.
  DeviceInvite other_user = invite;
  other_user.user = public_of(0x02);
  const Key key = store_core::blake3::derive_key("store/invite/v3/key", invite.secret);
  const auto ad = invite::invite_ad(kUser, 4);
  Bytes flipped = sealed;
  flipped.back() ^= 1;

  struct Case {
    const char* what;
    const DeviceInvite* invite;
    std::uint64_t epoch;
    Bytes sealed;
    const char* text;
  };
  // 39 bytes is one less than the seal itself adds, so there is nothing to open. The last two rows
  // are sealed with the right key and associated data: they open properly and are then refused
  // because a secret has to be 32 bytes long.
  const Case cases[] = {
      {"epoch 5", &invite, 5, sealed, "неверное приглашение: не расшифровывается"},
      {"another user", &other_user, 4, sealed, "неверное приглашение: не расшифровывается"},
      {"damaged", &invite, 4, flipped, "неверное приглашение: не расшифровывается"},
      {"too short", &invite, 4, Bytes(39, 0), "неверное приглашение: не расшифровывается"},
      {"31 bytes", &invite, 4, store_core::crypto::seal(key, Bytes(31, 1), ad), "неверное приглашение: длина секрета"},
      {"33 bytes", &invite, 4, store_core::crypto::seal(key, Bytes(33, 1), ad), "неверное приглашение: длина секрета"},
  };
  for (const auto& c : cases) {
    auto r = c.invite->open_secret(c.epoch, c.sealed);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

TEST(DeviceInvite, LifetimeAtMostADay) {
  EXPECT_EQ(invite::expiry_ms(1000, 600'000), 601'000u);
  // Exactly 24 hours is still accepted; one millisecond more is refused below.
  EXPECT_EQ(invite::expiry_ms(1000, 86'400'000), 86'401'000u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Near the top of the range the sum stops at the maximum. Wrapping round would give a time long
  // past and an invite that is expired from the start.
  EXPECT_EQ(invite::expiry_ms(max - 5, 600'000), max);
  auto r = invite::expiry_ms(1000, 86'400'001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "control plane: срок приглашения не больше 24 ч");
}

}  // namespace
}  // namespace store_client
