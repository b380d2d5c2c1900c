// A device killed at random points while it commits: whatever root the control plane holds
// afterwards, every blob it reaches (listings, file records and their history) is on the nodes.

#include "cluster_state_fixture.h"
#include "child_process.h"

#include <random>
#include <thread>

#include "store_client/state/epochs.h"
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

}  // namespace
}  // namespace cluster_state_testing
