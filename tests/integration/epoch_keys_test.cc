// The client's epoch keys against the loopback control plane: own wrap or escrow, the link
// walk, refreshes that never lower the current epoch, and misses that refresh once.

#include "cluster_state_fixture.h"

#include <filesystem>

#include <fmt/format.h>

#include "store_client/fs/file.h"
#include "store_client/state/epochs.h"
#include "store_core/file.h"

namespace cluster_state_testing {
namespace {

using cluster::make_account;
using cluster::next_epoch;

class EpochKeysTest : public ClusterStateTest {
 protected:
  // Passed to make_account when device_ is to have a wrap of its own in the key ring.
  store_proto::PeerId device_id() const { return store_proto::PeerId(device_.public_key()); }
};

// Epochs count from 0, so an account at epoch 3 has four secrets, and this device's single wrap
// must lead to all of them. Each cached key is compared with one derived from the secret that
// make_account returned.
TEST_F(EpochKeysTest, OwnWrapOpensEveryEpochThroughTheLinks) {
  auto acc = make_account(user_, 3, {device_id()});
  plane().put_account(acc.account);
  auto client = connect();
  auto account = run([&]() { return client->epochs().refresh_keys(); });
  ASSERT_TRUE(account) << account.error().display();
  EXPECT_EQ(*account, acc.account);
  EXPECT_EQ(client->epochs().current_epoch(), 3u);
  for (std::uint64_t e = 0; e <= 3; ++e) {
    auto k = client->epochs().cached_epoch_keys(e);
    ASSERT_TRUE(k) << e;
    EXPECT_EQ(*k, store_client::EpochKeys::from_secret(e, acc.secrets[e]));
  }
  auto current = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(current);
  EXPECT_EQ(current->epoch, 3u);
  // One request in all: the refresh fetched the account, and current_keys() was answered from what
  // it left in the cache.
  EXPECT_EQ(plane().request_count("GetAccount"), 1u);

  // A rotation: the next refresh adds epoch 4 and keeps the older keys as they were.
  const auto before = *client->epochs().cached_epoch_keys(1);
  auto rotated = next_epoch(acc, {device_id()});
  plane().put_account(rotated.account);
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));
  EXPECT_EQ(client->epochs().current_epoch(), 4u);
  EXPECT_EQ(*client->epochs().cached_epoch_keys(1), before);
  EXPECT_EQ(client->epochs().cached_epoch_keys(4)->secret, rotated.secrets[4]);

  // A file record sealed under epoch 2 opens with that epoch's meta key.
  store_core::Manifest manifest;
  manifest.mtime = 42;
  // The record names epoch 2 while epoch 4 is current, so file_key has to pick the key by the
  // record's own epoch.
  auto record = store_core::file::seal_manifest(client->epochs().cached_epoch_keys(2)->meta, 2, manifest, {}, std::nullopt);
  auto opened = run([&]() { return client->epochs().file_key(record); });
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(opened->mtime == 42);
  // Cut to 15 bytes, the manifest no longer opens. The client reports a Format error and keeps the
  // core's Decrypt error inside it as the cause.
  record.manifest.resize(15);
  auto short_manifest = run([&]() { return client->epochs().file_key(record); });
  ASSERT_FALSE(short_manifest);
  EXPECT_EQ(short_manifest.error().kind(), ClientError::Kind::Format);
  EXPECT_EQ(short_manifest.error().core_error()->kind(), store_core::CoreError::Kind::Decrypt);
}

// Each case connects a newly generated device that the ring has no wrap for, so the escrow wrap is
// the one way to the keys. It opens when the account file holds the key it was made for, be it
// master or next_master; otherwise the refresh ends in NoAccess.
TEST_F(EpochKeysTest, EscrowWrapWithMasterOrNextMasterWhenTheDeviceHasNoWrap) {
  const auto next_master = store_core::crypto::random_array<32>();
  // escrow_of is the key the escrow wrap is made for; without it the ring carries no escrow wrap.
  struct Case {
    std::optional<store_core::crypto::Key> master, next;
    std::optional<store_core::crypto::Key> escrow_of;
    bool opens;
  };
  // In order: the master fits; only the next master fits; the file holds no key; the ring has no
  // escrow wrap; the wrap is for a key the file does not hold.
  const Case cases[] = {
      {master_, std::nullopt, master_, true},
      {master_, next_master, next_master, true},
      {std::nullopt, std::nullopt, master_, false},
      {master_, std::nullopt, std::nullopt, false},
      {master_, std::nullopt, next_master, false},
  };
  for (const auto& c : cases) {
    auto acc = make_account(user_, 1, {}, c.escrow_of);
    if (!c.escrow_of) acc.account.keyring.escrow_wrap.reset();
    plane().put_account(acc.account);
    AccountFile f;
    f.user = user_;
    f.master = c.master;
    f.next_master = c.next;
    auto device = store_core::crypto::SigningKey::generate();
    auto client = connect(config(), f, device);
    auto r = run([&]() { return client->epochs().refresh_keys(); });
    if (c.opens) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(client->epochs().cached_epoch_keys(1)->secret, acc.secrets[1]);
      EXPECT_EQ(client->epochs().cached_epoch_keys(0)->secret, acc.secrets[0]);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ClientError::Kind::NoAccess);
      EXPECT_EQ(r.error().display(),
                "нет доступа: нет ключей данных: устройство снято с аккаунта или ещё не получило обёртку");
      EXPECT_FALSE(client->epochs().current_epoch());
    }
  }
}

// The ring also carries an escrow wrap for the master this client holds, and still the refresh
// fails: escrow stands in for a missing wrap, not for one that is there and does not open.
TEST_F(EpochKeysTest, OwnWrapThatDoesNotOpenIsFinal) {
  auto acc = make_account(user_, 0, {device_id()}, master_);
  acc.account.keyring.wraps[0].second.back() ^= 1;
  plane().put_account(acc.account);
  auto client = connect();
  auto r = run([&]() { return client->epochs().refresh_keys(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Format);
}

// With an empty cache the request for epoch 9 fetches the account, finds epochs 0 to 3 and gives
// up, naming the epoch, without a second fetch.
TEST_F(EpochKeysTest, MissingEpochRefreshesOnceThenFails) {
  plane().put_account(make_account(user_, 3, {device_id()}).account);
  auto client = connect();
  auto r = run([&]() { return client->epochs().epoch_keys(9); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "control plane: нет ключей эпохи 9");
  EXPECT_EQ(plane().request_count("GetAccount"), 1u);

  // Installed without becoming current: served from the cache, no request.
  const auto secret = store_core::crypto::random_array<32>();
  client->epochs().install_epoch_secret(9, secret, false);
  EXPECT_EQ(client->epochs().current_epoch(), 3u);
  auto nine = run([&]() { return client->epochs().epoch_keys(9); });
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->secret, secret);
  EXPECT_EQ(plane().request_count("GetAccount"), 1u);
  // Asking for epoch 2 to become current does not lower 3, and the secret already held for epoch 2
  // is not replaced by the new one.
  client->epochs().install_epoch_secret(2, secret, true);
  EXPECT_EQ(client->epochs().current_epoch(), 3u);
  EXPECT_NE(client->epochs().cached_epoch_keys(2)->secret, secret);
}

// The ring of epoch 5 is a true earlier state of the same account, so the refresh succeeds; it
// leaves a warning and keeps 6 as the current epoch.
TEST_F(EpochKeysTest, OlderKeyRingNeverLowersTheCurrentEpoch) {
  auto old_ring = make_account(user_, 5, {device_id()});
  auto newer = next_epoch(old_ring, {device_id()});
  plane().put_account(newer.account);
  auto client = connect();
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));
  EXPECT_EQ(client->epochs().current_epoch(), 6u);

  plane().serve_account(old_ring.account, 1);
  LogCapture log;
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));
  EXPECT_EQ(client->epochs().current_epoch(), 6u);
  EXPECT_EQ(log.count("связка ключей старее текущей эпохи"), 1u);
  auto current = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(current);
  EXPECT_EQ(current->epoch, 6u);
}

TEST_F(EpochKeysTest, RefusalsLeaveTheCacheUntouched) {
  auto acc = make_account(user_, 2, {device_id()});
  plane().put_account(acc.account);
  auto client = connect();
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));

  auto torn = next_epoch(acc, {device_id()});
  // Epoch 3 takes three links, one for each step down to epoch 0. With one dropped two remain,
  // which is the count the first expected error names.
  torn.account.keyring.links.pop_back();
  struct Case {
    std::optional<store_proto::Account> served;
    std::string display;
  };
  const Case cases[] = {
      {torn.account, "control plane: связка ключей повреждена: эпоха 3, связей 2"},
      {std::nullopt, "control plane: аккаунт не найден"},
  };
  for (const auto& c : cases) {
    plane().serve_account(c.served, 1);
    auto r = run([&]() { return client->epochs().refresh_keys(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(client->epochs().current_epoch(), 2u);
    EXPECT_FALSE(client->epochs().cached_epoch_keys(3));
  }

  // A denial turns into Rejected, and the text begins with the name of the request that was
  // denied.
  plane().set_canned("GetAccount", store_proto::ApiResponse::Denied{"стоп"}, 1);
  auto denied = run([&]() { return client->epochs().fetch_account(); });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ClientError::Kind::Rejected);
  EXPECT_EQ(denied.error().text().rfind("GetAccount: ", 0), 0u) << denied.error().text();
}

// A ring is accepted only if its links lead to the secret the device already holds. This is tried
// with a newer epoch, with the same epoch and, after a restart, against the check value in the
// data folder.
TEST_F(EpochKeysTest, APlantedKeyRingIsRefusedNowAndAfterARestart) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("epoch-test-" + store_core::to_hex(store_core::crypto::random_array<8>()));
  std::filesystem::create_directories(dir);
  auto with_state = config();
  with_state.state_path = dir / "client";
  auto acc = make_account(user_, 2, {device_id()});
  plane().put_account(acc.account);
  auto client = connect(with_state, account_file(), device_);
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));

  // Rings made by someone who holds none of this account's secrets: every wrap and link opens,
  // but the links lead to secrets of their own.
  auto refused = [&](Client& c, const store_proto::Account& planted, std::uint64_t held) {
    // Read before and compared after the refresh, so the helper also fits the restarted client,
    // which has no current epoch yet.
    const auto current = c.epochs().current_epoch();
    plane().serve_account(planted, 1);
    auto r = run([&]() { return c.epochs().refresh_keys(); });
    ASSERT_FALSE(r) << planted.keyring.epoch;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Format);
    EXPECT_EQ(r.error().display(),
              fmt::format("формат: связка ключей не принята: звенья не ведут к ключу эпохи {}, который уже есть на "
                          "устройстве",
                          held));
    EXPECT_EQ(c.epochs().current_epoch(), current);
  };
  // Each make_account call draws secrets of its own, so neither ring contains the secret of epoch
  // 2 that this client holds; the first claims epoch 3, the second stays at 2.
  refused(*client, make_account(user_, 3, {device_id()}).account, 2);
  refused(*client, make_account(user_, 2, {device_id()}).account, 2);
  EXPECT_FALSE(client->epochs().cached_epoch_keys(3));
  EXPECT_EQ(client->epochs().cached_epoch_keys(2)->secret, acc.secrets[2]);

  // A rotation elsewhere keeps the links and adds one.
  auto rotated = next_epoch(acc, {device_id()});
  plane().put_account(rotated.account);
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));
  EXPECT_EQ(client->epochs().current_epoch(), 3u);

  // What the data folder keeps: the epoch and a check value, never the secret.
  auto kept = store_client::fs::read_file(store_client::Epochs::epoch_check_path(*with_state.state_path));
  ASSERT_TRUE(kept);
  const std::string text(kept->begin(), kept->end());
  // The whole text is compared: user key, epoch and check value on one line, with nothing after
  // the newline.
  EXPECT_EQ(text, fmt::format("{} 3 {}\n", store_core::to_hex(user_),
                              store_client::Epochs::epoch_check(user_, 3, rotated.secrets[3]).hex()));
  EXPECT_EQ(text.find(store_core::to_hex(rotated.secrets[3])), std::string::npos);

  // After a restart the first refresh is checked against it.
  auto restarted = connect(with_state, account_file(), device_);
  // This ring is at epoch 4, newer than the kept 3, and is refused because its own epoch 3 does
  // not match the check value.
  refused(*restarted, next_epoch(make_account(user_, 3, {device_id()}), {device_id()}).account, 3);
  EXPECT_FALSE(restarted->epochs().current_epoch());
  // The account's real next epoch passes the same check, so a restarted device can still follow
  // rotations.
  auto again = next_epoch(rotated, {device_id()});
  plane().put_account(again.account);
  ASSERT_TRUE(run([&]() { return restarted->epochs().refresh_keys(); }));
  EXPECT_EQ(restarted->epochs().current_epoch(), 4u);
  std::filesystem::remove_all(dir);
}

TEST_F(EpochKeysTest, AccountStateIsACopyOfTheAccountFile) {
  AccountFile f = account_file();
  // Sets a field that account_file() leaves alone, so the comparison covers more than the user and
  // master keys.
  f.device_pins = std::set<store_proto::Bytes32>{device_.public_key()};
  auto client = connect(config(), f, device_);
  EXPECT_EQ(client->epochs().account_state(), f);
}

}  // namespace
}  // namespace cluster_state_testing
