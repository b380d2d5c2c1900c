// The signed root as the client reads it from the loopback control plane: who may sign it,
// rollback protection in memory and across restarts, and the double's CasRoot checks.

#include "cluster_state_fixture.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "store_client/fs/file.h"
#include "store_client/state/root_history.h"
#include "store_client/state/roots.h"
#include "store_client/tree/commits.h"
#include "store_proto/api_client.h"

namespace cluster_state_testing {
namespace {

using cluster::make_account;

class RootTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("root-test-" + store_core::to_hex(store_core::crypto::random_array<8>()));
    std::filesystem::create_directories(dir_);
    state_ = dir_ / "state";
  }
  void TearDown() override {
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // The listing hash is the version's number in every byte unless `tree` names another.
  store_proto::Root signed_root(const store_core::crypto::SigningKey& key, std::uint64_t version,
                                std::uint64_t epoch = 0, std::optional<std::uint64_t> tree = std::nullopt) {
    store_proto::Hash dir;
    dir.bytes.fill(static_cast<std::uint8_t>(tree.value_or(version)));
    return store_proto::Root::sign(key, user_, dir, version, epoch, false);
  }
  store_proto::Root root(std::uint64_t version) {
    return signed_root(store_core::crypto::account_signing_key(master_), version);
  }

  ClientConfig with_state(bool allow_rollback = false) {
    auto c = config();
    c.state_path = state_;
    c.allow_root_rollback = allow_rollback;
    return c;
  }
  std::string file_text() {
    auto b = store_client::fs::read_file(store_client::Roots::root_version_path(state_));
    if (!b) return "<none>";
    return std::string(b->begin(), b->end());
  }
  std::string line(std::uint64_t v) { return store_core::to_hex(user_) + " " + std::to_string(v) + "\n"; }

  std::expected<std::optional<store_proto::Root>, ClientError> get(Client& c, bool fresh = true) {
    return run([&]() { return c.roots().get_root(fresh); });
  }

  // A commit that names a listing already there: nothing to store, only the root to swap.
  auto commit_known_listing(Client& c) {
    store_client::Commits::ChangeStep step = [](std::optional<store_core::Hash>, store_client::EpochKeys,
                                                store_client::BatchRef)
        -> asio::awaitable<std::expected<std::optional<store_core::Hash>, ClientError>> {
      store_core::Hash dir;
      dir.bytes.fill(7);
      co_return std::optional<store_core::Hash>(dir);
    };
    static const bool release = false;
    return run([&]() { return c.commits().commit_root(step, &release); });
  }

  std::filesystem::path dir_, state_;
};

TEST_F(RootTest, RollbackAndVanishedRootsAreRefused) {
  auto client = connect(with_state(), account_file(), device_);
  auto none = get(*client);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(file_text(), "<none>");

  plane().put_root(root(5));
  auto five = get(*client);
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(**five, root(5));
  EXPECT_EQ(client->roots().highest_root_version(), 5u);
  EXPECT_EQ(file_text(), line(5));

  struct Case {
    std::optional<store_proto::Root> served;
    std::string text;
  };
  const Case cases[] = {
      {root(3), "откат корня: v3 < виденной v5 (после восстановления control plane из бэкапа — --allow-root-rollback)"},
      {std::nullopt, "корень пропал (виденная версия v5; после восстановления control plane — --allow-root-rollback)"},
  };
  for (const auto& c : cases) {
    plane().serve_root(c.served, 1);
    auto r = get(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(client->roots().highest_root_version(), 5u);
    EXPECT_EQ(file_text(), line(5));
  }

  // The same version again writes nothing; a newer one is kept.
  std::filesystem::remove(store_client::Roots::root_version_path(state_));
  ASSERT_TRUE(get(*client));
  EXPECT_EQ(file_text(), "<none>");
  plane().put_root(root(7));
  ASSERT_TRUE(get(*client, false));
  EXPECT_EQ(client->roots().highest_root_version(), 7u);
  EXPECT_EQ(file_text(), line(7));
}

TEST_F(RootTest, AllowRootRollbackAcceptsAndRewritesTheFile) {
  plane().put_root(root(5));
  auto client = connect(with_state(true), account_file(), device_);
  ASSERT_TRUE(get(*client));
  LogCapture log;
  plane().serve_root(root(3), 1);
  auto three = get(*client);
  ASSERT_TRUE(three) << three.error().display();
  EXPECT_EQ((*three)->version, 3u);
  EXPECT_EQ(client->roots().highest_root_version(), 3u);
  EXPECT_EQ(file_text(), line(3));
  EXPECT_EQ(log.count("корень v3 старее виденной v5: принят по allow_root_rollback"), 1u);
  // The versions given up leave the history too: a restart without the flag starts from 3.
  EXPECT_EQ(connect(with_state(), account_file(), device_)->roots().highest_root_version(), 3u);

  plane().serve_root(std::nullopt, 1);
  auto gone = get(*client);
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_FALSE(*gone);
  EXPECT_EQ(client->roots().highest_root_version(), 0u);
  EXPECT_EQ(file_text(), line(0));
  EXPECT_EQ(log.count("корня нет, хотя видели v3: принято по allow_root_rollback"), 1u);
  EXPECT_EQ(connect(with_state(), account_file(), device_)->roots().highest_root_version(), 0u);
}

// A kill between the history's line and the version file leaves the history ahead; a version
// file restored from elsewhere may be ahead of the history.
TEST_F(RootTest, AtLoadTheFloorIsTheHigherOfTheVersionFileAndTheHistory) {
  struct Case {
    std::uint64_t file, history, want;
  };
  const Case cases[] = {{5, 7, 7}, {9, 7, 9}, {0, 4, 4}, {6, 0, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "file " << c.file << ", history " << c.history);
    std::filesystem::remove(store_client::Roots::root_version_path(state_));
    std::filesystem::remove(store_client::RootHistory::path_of(state_));
    if (c.file) {
      ASSERT_TRUE(store_client::Roots::write_root_version(state_, user_, c.file));
    }
    if (c.history) {
      store_client::RootHistory h;
      h.load(store_client::RootHistory::path_of(state_), user_);
      for (std::uint64_t v = 1; v <= c.history; ++v) h.add(v, root(v).dir, user_);
      std::mutex mu;
      h.flush(mu);
    }
    auto client = connect(with_state(), account_file(), device_);
    EXPECT_EQ(client->roots().highest_root_version(), c.want);
    plane().serve_root(root(c.want - 1), 1);
    auto r = get(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("откат корня: v{} < виденной v{} (после восстановления control plane из "
                                            "бэкапа — --allow-root-rollback)",
                                            c.want - 1, c.want));
  }
}

// A commit that cannot keep its version (the file's place taken, a full disk) is not reported:
// after a restart the control plane could serve the older root again and be believed.
TEST_F(RootTest, ACommitWhoseVersionCannotBeKeptFails) {
  plane().put_account(make_account(user_, 2, {store_proto::PeerId(device_.public_key())}).account);
  auto client = connect(with_state(), account_file(), device_);
  const auto file = store_client::Roots::root_version_path(state_);
  std::filesystem::create_directories(file);
  {
    LogCapture log;
    auto v = commit_known_listing(*client);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ClientError::Kind::Io);
    EXPECT_NE(log.text().find(file.string() + ": "), std::string::npos) << log.text();
  }
  // It did land: the next commit goes on from it, and its version is kept.
  EXPECT_EQ(plane().root(user_)->version, 1u);
  std::filesystem::remove(file);
  auto v = commit_known_listing(*client);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, 2u);
  EXPECT_EQ(file_text(), line(2));
}

TEST_F(RootTest, ANewClientOnTheSameStatePathRemembersTheVersionSeen) {
  plane().put_root(root(5));
  {
    auto first = connect(with_state(), account_file(), device_);
    ASSERT_TRUE(get(*first));
  }
  auto second = connect(with_state(), account_file(), store_core::crypto::SigningKey::generate());
  EXPECT_EQ(second->roots().highest_root_version(), 5u);
  plane().put_root(root(4));
  auto r = get(*second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "откат корня: v4 < виденной v5 (после восстановления control plane из бэкапа — --allow-root-rollback)");

  // Without a state path a new client has no memory of it.
  auto third = connect(config(), account_file(), store_core::crypto::SigningKey::generate());
  EXPECT_EQ(third->roots().highest_root_version(), 0u);
  ASSERT_TRUE(get(*third));
}

TEST_F(RootTest, TheVersionOfEachCommitIsInTheFileOnceTheClientHasClosed) {
  plane().put_account(make_account(user_, 2, {store_proto::PeerId(device_.public_key())}).account);
  auto client = connect(with_state(), account_file(), device_);
  for (std::uint64_t want : {1u, 2u, 3u}) {
    auto v = commit_known_listing(*client);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, want);
  }
  EXPECT_EQ(client->roots().highest_root_version(), 3u);
  clients_.clear();
  auto closed = run([&client]() { return Client::close(std::move(client)); });
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(file_text(), line(3));
}

TEST_F(RootTest, ForeignOrBadlySignedRootsAreRefused) {
  auto client = connect();
  auto other_user = store_core::crypto::SigningKey::generate();
  auto foreign = store_proto::Root::sign(other_user, other_user.public_key(), {}, 1, 0, false);
  auto tampered = root(2);
  tampered.version = 3;
  for (const auto& r : {foreign, tampered}) {
    plane().serve_root(r, 1);
    auto got = get(*client);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "корень с чужой или неверной подписью");
    EXPECT_EQ(client->roots().highest_root_version(), 0u);
  }
}

TEST_F(RootTest, UnknownSignersAreNamedOnceAndMayNotReplayAnOlderTree) {
  plane().put_account(make_account(user_, 0, {store_proto::PeerId(device_.public_key())}).account);
  auto client = connect(with_state(), account_file(), device_);
  for (std::uint64_t v = 1; v <= 3; ++v) {
    plane().put_root(root(v));
    ASSERT_TRUE(get(*client));
  }
  const auto fresh = store_core::crypto::SigningKey::generate();
  const std::string warning = "корень подписан неизвестным ключом ";
  // An older tree under a higher version, signed by the control plane's key or a fresh one.
  struct Replay {
    const store_core::crypto::SigningKey* key;
    std::uint64_t version, tree;
  };
  auto refused = [&](Client& c, const Replay& r, std::uint64_t seen = 3) {
    const auto forged = signed_root(*r.key, r.version, 0, r.tree);
    plane().serve_root(forged, 1);
    auto got = get(c);
    ASSERT_FALSE(got) << r.version;
    EXPECT_EQ(got.error().kind(), ClientError::Kind::Rejected);
    EXPECT_EQ(got.error().text(),
              fmt::format("откат корня: v{} повторяет каталог более старой версии (виденная v{}), подписант {} неизвестен",
                          r.version, seen, store_core::to_hex(forged.signer)));
    EXPECT_EQ(c.roots().highest_root_version(), seen);
  };
  const Replay replays[] = {{&plane().cluster_key(), 4, 2}, {&fresh, 9, 1}, {&fresh, 3, 2}};
  {
    LogCapture log;
    for (const auto& r : replays) refused(*client, r);
    EXPECT_EQ(log.count(warning + store_core::to_hex(plane().cluster_key().public_key())), 1u);
    EXPECT_EQ(log.count(warning + store_core::to_hex(fresh.public_key())), 1u);
  }
  EXPECT_EQ(file_text(), line(3));
  // The device list was read once per unknown signer.
  EXPECT_EQ(plane().request_count("ListDevices"), 2u);

  // After a restart the history is read back from beside the state path.
  auto second = connect(with_state(), account_file(), device_);
  for (const auto& r : replays) refused(*second, r);

  // The current tree re-signed under a higher version: taken, named once; a tree never seen too.
  // Having signed them makes the key no better known: it may not go on to bring back an older
  // tree, now or after a restart.
  const auto late = store_core::crypto::SigningKey::generate();
  {
    LogCapture log;
    plane().put_root(signed_root(late, 4, 0, 3));
    for (int i = 0; i < 2; ++i) {
      auto got = get(*second);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ((*got)->version, 4u);
    }
    EXPECT_EQ(log.count(warning), 1u);
    plane().put_root(signed_root(late, 5, 0, 50));
    ASSERT_TRUE(get(*second));
    const Replay laundered{&late, 6, 1};
    refused(*second, laundered, 5);
    EXPECT_EQ(log.count(warning), 1u);
    auto third = connect(with_state(), account_file(), device_);
    refused(*third, laundered, 5);
  }
  // The account's own key may bring back any older tree (a delete that undoes an addition).
  plane().put_root(root(7));
  plane().put_root(signed_root(store_core::crypto::account_signing_key(master_), 8, 0, 2));
  auto back = get(*second);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ((*back)->version, 8u);
}

TEST_F(RootTest, AnyDeviceOfTheAccountMaySignPinnedOrNot) {
  auto invited_key = store_core::crypto::SigningKey::generate();
  const store_proto::PeerId invited(invited_key.public_key());
  const store_proto::PeerId mine(device_.public_key());
  plane().put_account(make_account(user_, 0, {mine, invited}).account);

  // The invited device has no master key: it signs with its device key, and the control
  // plane takes it as an active device.
  auto guest = connect(config(), account_file(false), invited_key);
  auto signer = guest->roots().root_signing_key();
  EXPECT_EQ(signer.public_key(), invited_key.public_key());
  EXPECT_EQ(connect()->roots().root_signing_key().public_key(), user_);
  auto proposed = signed_root(signer, 1);
  auto cas = run([&]() { return guest->api().cas_root(0, proposed); });
  ASSERT_TRUE(cas) << cas.error().display();
  ASSERT_EQ(cas->kind, store_proto::CasOutcome::Kind::Done);

  AccountFile pinned = account_file();
  pinned.device_pins = std::set<store_proto::Bytes32>{invited.bytes};
  AccountFile others = account_file();
  others.device_pins = std::set<store_proto::Bytes32>{mine.bytes};
  struct Case {
    std::string name;
    AccountFile file;
    std::uint64_t list_reads;
  };
  // Pinned: nothing asked. Unpinned (no pins yet, or pins without it): the device list says it
  // is the account's, and nothing is logged either way. Either way its later roots may bring
  // back a tree it had before (a delete that undoes an addition).
  const Case cases[] = {{"pinned", pinned, 0}, {"no pins", account_file(), 1}, {"others pinned", others, 1}};
  // The current root's version and tree.
  std::uint64_t version = 1, tree = 1;
  for (const auto& c : cases) {
    LogCapture log;
    const auto lists = plane().request_count("ListDevices");
    auto client = connect(config(), c.file, device_);
    for (int i = 0; i < 2; ++i) {
      auto r = get(*client);
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ((*r)->signer, invited_key.public_key());
    }
    const std::uint64_t before = tree;
    for (const std::uint64_t next : {version + 1, before}) {
      plane().put_root(signed_root(signer, ++version, 0, next));
      tree = next;
      auto r = get(*client);
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ((*r)->version, version) << c.name;
    }
    EXPECT_EQ(plane().request_count("ListDevices") - lists, c.list_reads) << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }

  // Removed from the account, its last root stays the account's current one: taken, with the
  // signer named.
  plane().set_device(invited, user_, false);
  LogCapture log;
  auto client = connect(config(), others, device_);
  auto r = get(*client);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(log.count("корень подписан неизвестным ключом " + invited.hex()), 1u);
}

TEST_F(RootTest, DoubleRefusesStaleEpochsAndUnknownSigners) {
  const store_proto::PeerId mine(device_.public_key());
  auto acc = make_account(user_, 2, {mine});
  plane().put_account(acc.account);
  auto client = connect();
  auto key = client->roots().root_signing_key();

  auto stale = run([&]() { return client->api().cas_root(0, signed_root(key, 1, 1)); });
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().display().find("эпоха ключей устарела"), std::string::npos);

  plane().refuse_stale_epoch(1);
  auto once = run([&]() { return client->api().cas_root(0, signed_root(key, 1, 2)); });
  ASSERT_FALSE(once);
  EXPECT_NE(once.error().display().find("эпоха ключей устарела"), std::string::npos);

  auto stranger = run([&]() { return client->api().cas_root(0, signed_root(plane().cluster_key(), 1, 2)); });
  ASSERT_FALSE(stranger);

  auto ok = run([&]() { return client->api().cas_root(0, signed_root(key, 1, 2)); });
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->kind, store_proto::CasOutcome::Kind::Done);
  auto r = get(*client);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)->version, 1u);
}

}  // namespace
}  // namespace cluster_state_testing
