/*
 * Table-driven tests for two account checks: which errors count as a stale key epoch, and when an
 * escrow public key is accepted. Each table row is run through the function under test and
 * compared with the expected result. The escrow rows also pin the exact error text, so rewording a
 * message in the code means changing it here.
 */
#include <gtest/gtest.h>

#include <string>

#include "store_client/state/account.h"
#include "store_core/keyring.h"

namespace {

using store_client::ClientError;
using store_client::account::is_stale_epoch_error;

TEST(StaleEpochError, OnlyRefusalsNamingAStaleEpochOrRing) {
  struct Case {
    ClientError error;
    bool stale;
  };
  // Both the kind of error and its text matter: the same words count in a rejection but not in a
  // control-plane or other error. The match is on part of the text, since the second row has a
  // prefix and a suffix around it.
  const Case cases[] = {
      {ClientError::rejected("эпоха ключей устарела"), true},
      {ClientError::rejected("AddWrap: эпоха ключей устарела (текущая 4)"), true},
      {ClientError::rejected("PutKeyring: обёртки не ровно для активных устройств"), true},
      {ClientError::rejected("квота исчерпана"), false},
      // Another letter case is another text.
      {ClientError::rejected("Эпоха ключей устарела"), false},
      {ClientError::control_plane(store_proto::ApiError::unavailable("эпоха ключей устарела")), false},
      {ClientError::other("эпоха ключей устарела"), false},
      {ClientError::contention(5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_epoch_error(c.error), c.stale) << c.error.debug();
}

using store_client::AccountFile;
using store_client::account::check_escrow_pin;

store_core::crypto::Key filled(std::uint8_t v) {
  store_core::crypto::Key k;
  k.fill(v);
  return k;
}

// Follows the path from master key to escrow public key: derive the secret, clamp it, multiply by
// the curve's base point. A key made this way counts as derived from that master.
store_proto::Bytes32 escrow_of(const store_core::crypto::Key& master) {
  return store_core::crypto::x25519_base(store_core::crypto::x25519_clamp(store_core::keyring::escrow_secret(master)));
}

TEST(EscrowPin, RowsInOrderAndTheThreeReasons) {
  const auto master = filled(1), next = filled(2);
  // Neither master used in the table yields this key, so rows using it can pass only through the
  // pin, explicit acceptance or first use.
  const auto foreign = filled(9);
  const auto key = escrow_of(foreign);
  const std::string hex = store_core::to_hex(key);
  // All three refusals end with this same advice; only the reason before it differs.
  const std::string tail =
      ": секрет эпохи на него не оборачивается (подмена в control plane?). Если ротацию ключа аккаунта завершили вы с "
      "другого устройства — повторите с --trust-new-escrow; устройство со старым мастер-ключом может и войти заново "
      "(`store join`)";
  auto file = [](std::optional<store_core::crypto::Key> m, std::optional<store_core::crypto::Key> n,
                 std::optional<store_proto::Bytes32> pin) {
    AccountFile f;
    f.master = m;
    f.next_master = n;
    f.escrow_pin = pin;
    return f;
  };
  struct Case {
    const char* name;
    AccountFile state;
    store_proto::Bytes32 key;
    bool accept, first_use;
    std::string error;  // empty: passes
  };
  // The first two rows carry a pin that does not match, showing that derivation from master or
  // next_master outranks the pin. The accepted row shows the flag overriding a mismatched pin even
  // with a master present. The refusals then separate the reasons: with a master and no pin the
  // message speaks of derivation, with another pin it names both keys, and with neither it says
  // the key is not pinned.
  const Case cases[] = {
      {"derived from master", file(master, std::nullopt, filled(5)), escrow_of(master), false, false, ""},
      {"derived from next_master", file(master, next, filled(5)), escrow_of(next), false, false, ""},
      {"equal to the pin", file(master, std::nullopt, key), key, false, false, ""},
      {"accepted", file(master, std::nullopt, filled(5)), key, true, false, ""},
      {"first use without master", file(std::nullopt, std::nullopt, std::nullopt), key, false, true, ""},
      // A device with a master key never takes an underived key on first use.
      {"first use with master", file(master, std::nullopt, std::nullopt), key, false, true,
       "ключ escrow " + hex + " не выведен из мастер-ключа этого устройства" + tail},
      {"pinned another", file(std::nullopt, std::nullopt, filled(5)), key, false, true,
       "ключ escrow " + hex + " не совпадает с закреплённым " + store_core::to_hex(filled(5)) + tail},
      {"first use not allowed", file(std::nullopt, std::nullopt, std::nullopt), key, false, false,
       "ключ escrow " + hex + " не закреплён на этом устройстве" + tail},
  };
  for (const auto& c : cases) {
    auto r = check_escrow_pin(c.state, c.key, c.accept, c.first_use);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      // ASSERT rather than EXPECT, because the lines below read the error, which exists only when
      // the check failed.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ClientError::Kind::EscrowMismatch) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

}  // namespace
