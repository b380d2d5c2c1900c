#include "store_client/escrow.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "store_core/blake3.h"
#include "store_core/crypto.h"

namespace store_client {
namespace {

using store_core::Bytes;
using Key = store_core::crypto::Key;

Key filled(std::uint8_t v) {
  Key k;
  k.fill(v);
  return k;
}

// Small costs so the suite stays fast; the derivation is the same code.
const escrow::Params kCheap{64, 1, 1};
const Key kMaster = filled(0x6d);
const Key kUser = store_core::crypto::account_signing_key(kMaster).public_key();

store_core::ByteSpan pw(std::string_view s) { return store_core::as_bytes(s); }

TEST(Escrow, DerivationIsArgon2idOverTheUserSalt) {
  const auto keys = escrow::derive_keys(pw("пароль"), kUser, kCheap);
  const Key salt = store_core::blake3::derive_key("store/escrow-salt/v1", kUser);
  std::array<std::uint8_t, 64> out{};
  ASSERT_EQ(argon2id_hash_raw(kCheap.passes, kCheap.memory_kib, kCheap.lanes, pw("пароль").data(),
                              pw("пароль").size(), salt.data(), salt.size(), out.data(), out.size()),
            ARGON2_OK);
  EXPECT_TRUE(std::equal(keys.seal_key.begin(), keys.seal_key.end(), out.begin()));
  Key seed;
  std::copy(out.begin() + 32, out.end(), seed.begin());
  EXPECT_EQ(keys.auth.public_key(), store_core::crypto::SigningKey::from_seed(seed).public_key());
}

TEST(Escrow, SealAndUnwrap) {
  const auto record = escrow::seal(kMaster, pw("correct horse"), kUser, kCheap, 1700000000000);
  EXPECT_EQ(record.version, 1700000000000u);
  EXPECT_EQ(record.blob.size(), 72u);
  EXPECT_EQ(record.auth, escrow::derive_keys(pw("correct horse"), kUser, kCheap).auth.public_key());
  EXPECT_EQ(escrow::unwrap(record, pw("correct horse"), kUser, kCheap), kMaster);

  // A fresh nonce each time, the same auth key.
  const auto again = escrow::seal(kMaster, pw("correct horse"), kUser, kCheap, 1);
  EXPECT_NE(again.blob, record.blob);
  EXPECT_EQ(again.auth, record.auth);
}

TEST(Escrow, Refusals) {
  const auto record = escrow::seal(kMaster, pw("correct horse"), kUser, kCheap, 1);
  const auto keys = escrow::derive_keys(pw("correct horse"), kUser, kCheap);

  auto altered = record;
  altered.blob[30] ^= 1;
  auto short_plain = record;
  short_plain.blob = store_core::crypto::seal(keys.seal_key, Bytes(31, 1), store_core::as_bytes("store/escrow/v1"));
  auto long_plain = record;
  long_plain.blob = store_core::crypto::seal(keys.seal_key, Bytes(33, 1), store_core::as_bytes("store/escrow/v1"));
  auto other_ad = record;
  other_ad.blob = store_core::crypto::seal(keys.seal_key, kMaster, store_core::as_bytes("store/escrow/v2"));
  auto truncated = record;
  truncated.blob.resize(10);
  const Key other_user = store_core::crypto::account_signing_key(filled(1)).public_key();

  struct Case {
    const char* what;
    store_proto::EscrowRecord record;
    std::string_view password;
    Key user;
    const char* display;
  };
  const Case cases[] = {
      {"wrong password", record, "Correct horse", kUser, "неверный пароль"},
      {"empty password", record, "", kUser, "неверный пароль"},
      {"another user id", record, "correct horse", other_user, "неверный пароль"},
      {"blob altered", altered, "correct horse", kUser, "неверный пароль"},
      {"blob sealed with other AD", other_ad, "correct horse", kUser, "неверный пароль"},
      {"blob too short", truncated, "correct horse", kUser, "неверный пароль"},
      {"31-byte plaintext", short_plain, "correct horse", kUser, "control plane: escrow повреждён"},
      {"33-byte plaintext", long_plain, "correct horse", kUser, "control plane: escrow повреждён"},
  };
  for (const auto& c : cases) {
    auto r = escrow::unwrap(c.record, pw(c.password), c.user, kCheap);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.display) << c.what;
    EXPECT_EQ(r.error().kind(), std::string_view(c.display) == "неверный пароль" ? ClientError::Kind::BadPassword
                                                                                  : ClientError::Kind::Rejected)
        << c.what;
  }
}

TEST(EscrowDeathTest, ParametersOutsideArgon2LimitsStopTheProgram) {
  const escrow::Params bad[] = {{7, 1, 1}, {8, 0, 1}, {8, 1, 0}, {15, 1, 2}, {1u << 30, 1, 1u << 24}};
  for (const auto& p : bad)
    EXPECT_DEATH(escrow::derive_keys(pw("x"), kUser, p), "параметры Argon2") << p.memory_kib << " " << p.lanes;
}

// The real cost takes minutes under the sanitizers; it runs in the release build.
#if !defined(__SANITIZE_ADDRESS__)
// The configured cost (256 MiB, three passes) runs once here; its speed is a benchmark matter.
TEST(Escrow, RealCost) {
  const escrow::Params real;
  EXPECT_EQ(real.memory_kib, 262144u);
  EXPECT_EQ(real.passes, 3u);
  EXPECT_EQ(real.lanes, 1u);
  const auto keys = escrow::derive_keys(pw("correct horse"), kUser, real);
  const auto cheap = escrow::derive_keys(pw("correct horse"), kUser, kCheap);
  EXPECT_NE(keys.auth.public_key(), cheap.auth.public_key());
}
#endif

}  // namespace
}  // namespace store_client
