// A device killed at random points while it commits: whatever root the control plane holds
// afterwards, every blob it reaches (listings, file records and their history) is on the nodes;
// and a device killed right after a commit was reported keeps that version across the restart.

#include "cluster_state_fixture.h"
#include "child_process.h"

#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "store_client/state/epochs.h"
#include "store_client/state/roots.h"
#include "store_client/tree/names.h"
#include "store_core/file.h"
#include "store_client/state/meta_store.h"

namespace cluster_state_testing {
namespace {

using store_client::EpochKeys;
using store_core::EntryKind;
using store_core::Hash;

struct Walked {
  std::size_t listings = 0;
  std::size_t records = 0;
};

// Reads every listing and every file record with its whole history from the nodes.
asio::awaitable<std::expected<Walked, ClientError>> walk(std::shared_ptr<Client> c, EpochKeys keys, Hash top) {
  Walked seen;
  std::vector<Hash> dirs{top};
  while (!dirs.empty()) {
    const Hash h = dirs.back();
    dirs.pop_back();
    auto dir = co_await c->meta().read_meta(h);
    if (!dir) co_return std::unexpected(std::move(dir).error());
    ++seen.listings;
    for (const auto& e : dir->entries) {
      auto name = store_client::names::check_entry(keys, e);
      if (!name) co_return std::unexpected(std::move(name).error());
      const Hash target{store_core::FixedBytes<32>(e.value)};
      if (e.kind == EntryKind::Dir) {
        dirs.push_back(target);
        continue;
      }
      std::optional<Hash> next = target;
      while (next) {
        auto blob = co_await c->meta().fetch_meta(*next);
        if (!blob) co_return std::unexpected(std::move(blob).error());
        auto rec = store_core::format::decode_file_record(*blob);
        if (!rec) co_return std::unexpected(ClientError(std::move(rec).error()));
        ++seen.records;
        next = rec->aux ? std::optional<Hash>(Hash(store_core::FixedBytes<32>(*rec->aux))) : std::nullopt;
      }
    }
  }
  co_return seen;
}

class CommitKillTest : public ClusterStateTest {};

TEST_F(CommitKillTest, AKilledWriterLeavesEveryReachedBlobOnTheNodes) {
  plane().put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key())}).account);
  const std::string input = plane().join_text() + "\n" + store_core::to_hex(user_) + "\n" + store_core::to_hex(master_) +
                            "\n" + store_core::to_hex(device_.seed()) + "\n";
  const auto seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  std::uint64_t known = 0;  // the root version after the previous kill
  std::size_t acked_total = 0, longest_history = 0;
  // A commit's length as seen so far; kills land anywhere in the next two.
  auto commit_time = std::chrono::microseconds(20'000);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Child child(VELTRANE_COMMIT_DRIVER, std::to_string(round * 1000), input);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto first = child.line(deadline);
    ASSERT_EQ(first, std::optional<std::string>("ready"));

    std::uint64_t acked = known;
    auto read_ack = [&](std::chrono::steady_clock::time_point until) {
      auto l = child.line(until);
      if (!l) return false;
      EXPECT_EQ(l->rfind("ok ", 0), 0u) << *l;
      if (l->rfind("ok ", 0) != 0) return false;
      const auto v = std::stoull(l->substr(3));
      EXPECT_GT(v, acked);
      acked = v;
      ++acked_total;
      return true;
    };
    const int wait_acks = std::uniform_int_distribution<int>(0, 2)(rng);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < wait_acks; ++i) ASSERT_TRUE(read_ack(deadline));
    if (wait_acks > 0) {
      commit_time = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) /
                    wait_acks;
    }
    // Not a wait for anything: this picks where in the running commits the kill lands.
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, 2 * commit_time.count())(rng)));
    ASSERT_TRUE(child.kill()) << "the driver ended on its own";
    // Acknowledgements written before the kill are still in the pipe, then it ends.
    while (read_ack(deadline)) {
    }

    const auto root = plane().root(user_);
    const std::uint64_t now = root ? root->version : 0;
    EXPECT_TRUE(now == acked || now == acked + 1) << "root " << now << ", acknowledged " << acked;
    known = now;
    if (!root) continue;

    ClientConfig c = config();
    c.history_limit = 3;
    auto fresh = connect(c, account_file(), device_);
    ASSERT_TRUE(fresh);
    auto keys = run([&]() { return fresh->epochs().current_keys(); });
    ASSERT_TRUE(keys) << keys.error().display();
    auto seen = run([&]() { return walk(fresh, *keys, root->dir); });
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_GE(seen->listings, 1u);
    longest_history = std::max(longest_history, seen->records);
  }
  // The kills did not all land before the first commit: there was history to trim.
  EXPECT_GT(acked_total, 0u);
  EXPECT_GT(longest_history, 3u);
}

// The kill lands as soon as a commit is reported, while the device's one pool thread is busy
// with other work; started again on the same state, the device must refuse the older root that
// a control plane restored from a backup would serve.
TEST_F(CommitKillTest, AVersionReportedBeforeAKillStaysTheFloorAfterIt) {
  plane().put_account(cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key())}).account);
  const std::string input = plane().join_text() + "\n" + store_core::to_hex(user_) + "\n" + store_core::to_hex(master_) +
                            "\n" + store_core::to_hex(device_.seed()) + "\n";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("commit-kill-" + store_core::to_hex(store_core::crypto::random_array<8>()));
  std::filesystem::create_directories(dir);
  struct Remove {
    std::filesystem::path at;
    ~Remove() { std::filesystem::remove_all(at); }
  } remove{dir};
  const std::string state = (dir / "client").string();
  auto older = [&](std::uint64_t version) {
    store_proto::Hash tree;
    tree.bytes.fill(0xee);
    return store_proto::Root::sign(store_core::crypto::account_signing_key(master_), user_, tree, version, 1, false);
  };

  std::uint64_t acked = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    {
      Child child(VELTRANE_COMMIT_DRIVER, {std::to_string(round * 1000), state, "busy"}, input);
      ASSERT_EQ(child.line(deadline), std::optional<std::string>("ready"));
      // Past the first version, so an older root exists to serve.
      do {
        auto l = child.line(deadline);
        ASSERT_TRUE(l) << "the driver ended";
        ASSERT_EQ(l->rfind("ok ", 0), 0u) << *l;
        acked = std::stoull(l->substr(3));
      } while (acked < 2);
      ASSERT_TRUE(child.kill()) << "the driver ended on its own";
      while (auto l = child.line(deadline)) {
        if (l->rfind("ok ", 0) == 0) acked = std::stoull(l->substr(3));
      }
    }

    ClientConfig c = config();
    c.state_path = state;
    auto restarted = connect(c, account_file(), device_);
    ASSERT_TRUE(restarted);
    EXPECT_GE(restarted->roots().highest_root_version(), acked);
    plane().serve_root(older(acked - 1), 1);
    auto r = run([&]() { return restarted->roots().get_root(true); });
    ASSERT_FALSE(r) << "took v" << acked - 1 << " after v" << acked << " was reported";
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected);
    EXPECT_EQ(r.error().text().rfind(fmt::format("откат корня: v{} < виденной v", acked - 1), 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace cluster_state_testing
