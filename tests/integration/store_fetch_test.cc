/*
 * Drives a real client against a small in-process cluster and checks how one shard is stored and
 * how blobs are read back. Each test starts its nodes first, then scripts answers, plants blobs or
 * sets faults, and runs the client coroutine through the cluster. Store tests stage a blob
 * locally, describe it in a ShardStore and compare the outcome with the number of store requests
 * per node. Read tests compare the returned bytes or error text, and often also the dial counters
 * and the table of failed nodes, which shows whether a node was blamed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "net_fixture.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"
#include "store_core/log.h"
#include "support/log_capture.h"

namespace net_testing {
namespace {

using store_client::ShardStore;
using store_client::ShardStoreOutcome;
using store_proto::VersionNo;
namespace outcome = store_client::shard_outcome;

// Every store task here carries this version, and a node's DeniedVersion is judged against it. The
// epoch outweighs the second number: {4, 9} counts as older, {6, 0} as newer, and {5, 0} is equal,
// which is treated like a plain refusal.
constexpr VersionNo kPlacementVersion{5, 0};

store_proto::StoreKind::Shard shard_key(std::uint8_t index) {
  store_proto::StoreKind::Shard k;
  k.index = index;
  k.shards = 3;
  return k;
}

CtlResponse denied_version(std::uint64_t epoch, std::uint64_t version) {
  return CtlResponse(CtlResponse::DeniedVersion{VersionNo{epoch, version}});
}
CtlResponse quota() { return CtlResponse(CtlResponse::QuotaExceeded{{}, 10, 10}); }
CtlResponse full() { return CtlResponse(CtlResponse::Full{}); }
CtlResponse refused() { return CtlResponse(CtlResponse::Denied{}); }
CtlResponse failed() { return CtlResponse(CtlResponse::Failed{"нет места"}); }

// ---- store_shard ----

// Per node the answers it gives, in order; a node with none left pulls the blob and stores it.
struct StoreCase {
  const char* name;
  // Outer index is the node, inner order is the order of its replies. Cases run on three nodes, so
  // there can be at most three entries.
  std::vector<std::vector<CtlResponse>> answers;
  ShardStoreOutcome expected;
  // Indexed by node as well; 0 states that the node must not be asked at all, which is how a case
  // proves that the client stopped early.
  std::vector<std::uint64_t> stores;  // Store requests each node received
};

class StoreShardTest : public NetTest {
 protected:
  // Stages a shard and asks nodes [0, candidates) to store it.
  ShardStoreOutcome store_on(std::size_t candidates, std::uint8_t index = 0) {
    const auto data = pattern(20'000, index);
    auto hash = cluster_->run([&]() { return client_->net()->add_blob(data); });
    EXPECT_TRUE(hash) << hash.error().display();
    // ASSERT macros cannot be used in a function that returns a value, so a staging error is
    // recorded by the EXPECT above and an outcome is still returned. A case that expects Failed
    // therefore does not pass by accident.
    if (!hash) return outcome::Failed{};
    ShardStore task;
    // Candidates go in by node number, and the expected request counts rely on the client asking
    // them in that order.
    for (std::size_t i = 0; i < candidates; ++i) task.candidates.push_back(cluster_->node(i).placement());
    task.key = shard_key(index);
    task.hash = *hash;
    task.length = data.size();
    task.placement_version = kPlacementVersion;
    task.shard_index = index;
    return cluster_->run([&]() { return client_->stripes().store_shard(task); });
  }
};

class StoreShardRules : public StoreShardTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(StoreShardRules, OutcomeAndRequestsPerNode) {
  const auto& c = GetParam();
  start(3);
  // Scripting must come before store_on: a node without a scripted answer accepts the shard, which
  // would end the attempt at that node.
  for (std::size_t i = 0; i < c.answers.size(); ++i)
    for (const auto& a : c.answers[i]) cluster_->node(i).script_once(a);
  EXPECT_EQ(store_on(3), c.expected);
  for (std::size_t i = 0; i < c.stores.size(); ++i) EXPECT_EQ(cluster_->node(i).stores(), c.stores[i]) << "node " << i;
}

// A stored shard ends the walk; otherwise the outcome is picked from all answers, newer registry
// before quota before Failed. In NewerRegistryBeatsQuota node 0 reports quota, node 1 {6, 0}, node
// 2 a failure, and the result is NewerRegistry{6, 0}. An older version earns the same node one
// more request: in OlderSecondTimeMovesOn node 0 is asked twice, node 1 refuses and node 2 stores,
// giving {2, 1, 1}. The case name becomes part of the test name, so it must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, StoreShardRules,
    ::testing::Values(
        StoreCase{"FullThenStored", {{full()}, {}, {}}, outcome::Stored{"d1"}, {1, 1, 0}},
        StoreCase{"NewerVersionsGiveTheHighest",
                  {{denied_version(7, 1)}, {denied_version(7, 3)}, {denied_version(7, 2)}},
                  outcome::NewerRegistry{VersionNo{7, 3}},
                  {1, 1, 1}},
        StoreCase{"NewerRegistryBeatsQuota",
                  {{quota()}, {denied_version(6, 0)}, {failed()}},
                  outcome::NewerRegistry{VersionNo{6, 0}},
                  {1, 1, 1}},
        StoreCase{"QuotaAlone", {{failed()}, {quota()}, {refused()}}, outcome::QuotaExceeded{}, {1, 1, 1}},
        StoreCase{"NewerThenStoredIsStored", {{denied_version(9, 9)}, {}, {}}, outcome::Stored{"d1"}, {1, 1, 0}},
        StoreCase{"EqualVersionIsARefusal",
                  {{denied_version(5, 0)}, {full()}, {refused()}},
                  outcome::Failed{},
                  {1, 1, 1}},
        StoreCase{"OlderThenStoredOnRepeat", {{denied_version(4, 9)}, {}, {}}, outcome::Stored{"d0"}, {2, 0, 0}},
        StoreCase{"OlderSecondTimeMovesOn",
                  {{denied_version(4, 1), denied_version(4, 1)},
                   {refused()},
                   {}},
                  outcome::Stored{"d2"},
                  {2, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreShardTest, NoCandidatesFail) {
  // One node runs although it is no candidate, so its zero count shows that the client does not
  // look beyond the list it was given.
  start(1);
  EXPECT_EQ(store_on(0), ShardStoreOutcome(outcome::Failed{}));
  EXPECT_EQ(cluster_->node(0).stores(), 0u);
}

TEST_F(StoreShardTest, OlderRegistryIsAskedAgainAfterThePause) {
  auto config = short_config();
  config.retry_wait = 300ms;
  start(2, config);
  auto& older = cluster_->node(0);
  // Two older answers use up both the first request and the repeat, so the store must end on node
  // 1.
  older.script_once(denied_version(4, 0));
  older.script_once(denied_version(4, 0));
  EXPECT_EQ(store_on(2), ShardStoreOutcome(outcome::Stored{"d1"}));
  const auto times = older.store_times();
  ASSERT_EQ(times.size(), 2u);
  // Only a lower bound is checked, since scheduling can lengthen the pause but must not shorten
  // it.
  EXPECT_GE(times[1] - times[0], 300ms);
  EXPECT_EQ(cluster_->node(1).stores(), 1u);
}

// Captures warnings of the whole process while the cluster runs.
class DeleteOnlyTest : public StoreShardTest {
 protected:
  // The capture is installed before the test body starts the cluster, and released in TearDown
  // after the base class has finished, so warnings logged during shutdown still have a place to
  // go.
  void SetUp() override { log_.emplace("%l %v", spdlog::level::warn); }
  void TearDown() override {
    StoreShardTest::TearDown();
    log_.reset();
  }
  std::size_t count(const std::string& text) const { return log_->count(text); }

  std::optional<veltrane::testing::LogCapture> log_;
};

// Runs the three stores concurrently and returns the outcomes in argument order. Parameters are
// taken by value because they live in the coroutine frame across suspensions; references could
// outlast the caller's temporaries.
asio::awaitable<std::tuple<ShardStoreOutcome, ShardStoreOutcome, ShardStoreOutcome>> store_three(
    std::shared_ptr<Client> client, ShardStore a, ShardStore b, ShardStore c) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (client->stripes().store_shard(std::move(a)) && client->stripes().store_shard(std::move(b)) &&
                      client->stripes().store_shard(std::move(c)));
}

TEST_F(DeleteOnlyTest, SeveralDeleteOnlyStoresWarnOnce) {
  start(3);
  std::vector<ShardStore> tasks;
  for (std::uint8_t i = 0; i < 3; ++i) {
    // script_always rather than script_once, because node 0 is asked a second time below and has
    // to give the same answer.
    cluster_->node(i).script_always(CtlResponse(CtlResponse::StoredDeleteOnly{12}));
    const auto data = pattern(5'000, i);
    auto hash = cluster_->run([&]() { return client_->net()->add_blob(data); });
    ASSERT_TRUE(hash) << hash.error().display();
    // Positional initialisation: candidates, key, hash, length, placement version, shard index.
    // Reordering the fields of ShardStore would break this line or silently change its meaning.
    // Each task has a single candidate, so the node behind each outcome is fixed.
    tasks.push_back(ShardStore{{cluster_->node(i).placement()}, shard_key(i), *hash, data.size(), kPlacementVersion, i});
  }
  EXPECT_FALSE(client_->nodes().delete_only_warned());
  auto [a, b, c] = cluster_->run([&]() { return store_three(client_, tasks[0], tasks[1], tasks[2]); });
  EXPECT_EQ(a, ShardStoreOutcome(outcome::Stored{"d0"}));
  EXPECT_EQ(b, ShardStoreOutcome(outcome::Stored{"d1"}));
  EXPECT_EQ(c, ShardStoreOutcome(outcome::Stored{"d2"}));
  // A later, separate store checks that the warning stays silent after the concurrent ones too. It
  // also explains the total of 4 requests below: three at once plus this one.
  auto again = cluster_->run([&]() { return client_->stripes().store_shard(tasks[0]); });
  EXPECT_EQ(again, ShardStoreOutcome(outcome::Stored{"d0"}));

  // Delete-only answers still count as stored. The flag belongs to the client's node state and not
  // to a node, so three different nodes yield one warning between them.
  EXPECT_TRUE(client_->nodes().delete_only_warned());
  EXPECT_EQ(count("узел сообщил «только удаление»: метаданные у предела meta_left=12"), 1u) << log_->text();
  EXPECT_EQ(cluster_->node(0).stores() + cluster_->node(1).stores() + cluster_->node(2).stores(), 4u);
}

// The pause before asking an older-registry node again is retry_wait, capped at 5 s.
TEST_F(StoreShardTest, RetryPauseIsCappedAtFiveSeconds) {
  auto config = short_config();
  config.retry_wait = 20s;
  // The store timeout is raised above the configured wait, so that it is not what cuts the pause
  // short.
  config.store_timeout = 30s;
  start(1, config);
  auto& older = cluster_->node(0);
  older.script_once(denied_version(4, 0));
  EXPECT_EQ(store_on(1), ShardStoreOutcome(outcome::Stored{"d0"}));
  const auto times = older.store_times();
  ASSERT_EQ(times.size(), 2u);
  // The two bounds tell the cases apart: a capped pause lands near 5 s, while an uncapped one
  // would take at least 20 s and miss the upper limit.
  EXPECT_GE(times[1] - times[0], 5s);
  EXPECT_LT(times[1] - times[0], 15s);
}

// Captures the client's debug events while the cluster runs.
class StoreLogTest : public StoreShardTest {
 protected:
  // Debug is requested for the client's target alone and info for the rest, which keeps unrelated
  // debug output out of the searched text.
  void SetUp() override { log_.emplace("%v", spdlog::level::debug, "info,store_client::client=debug"); }
  void TearDown() override {
    StoreShardTest::TearDown();
    log_.reset();
  }
  std::optional<veltrane::testing::LogCapture> log_;
};

TEST_F(StoreLogTest, FailedAttemptIsLoggedInItsDebugForm) {
  start(1);
  const auto data = pattern(5'000);
  auto hash = cluster_->run([&]() { return client_->net()->add_blob(data); });
  ASSERT_TRUE(hash) << hash.error().display();
  store_proto::PlacementNode v6 = cluster_->node(0).placement();
  // The port is the node's real one, but the sole address is IPv6, so the attempt fails while
  // picking an address and not because nothing listens.
  v6.addrs = {"[::1]:" + std::to_string(cluster_->node(0).port())};
  ShardStore task{{v6}, shard_key(2), *hash, data.size(), kPlacementVersion, 2};
  EXPECT_EQ(cluster_->run([&]() { return client_->stripes().store_shard(task); }), ShardStoreOutcome(outcome::Failed{}));
  // The outcome is a bare Failed without a reason, so the log is where the cause and the shard
  // number can be checked.
  EXPECT_NE(log_->text().find("Store: Err(NetError { message: "), std::string::npos) << log_->text();
  EXPECT_NE(log_->text().find("подключение: у узла нет адресов IPv4"), std::string::npos) << log_->text();
  EXPECT_NE(log_->text().find("shard=2"), std::string::npos) << log_->text();
}

// ---- fetch_range ----

using FetchRangeTest = NetTest;

TEST_F(FetchRangeTest, CorruptFirstHolderFallsThroughToTheSecond) {
  start(2);
  const auto data = pattern(100'000);
  const auto hash = store_core::blake3::hash(data);
  auto& bad = cluster_->node(0);
  auto& good = cluster_->node(1);
  bad.put_blob(data);
  good.put_blob(data);
  cluster::NodeFaults f;
  f.corrupt = true;
  bad.set_faults(f);

  struct Range {
    std::uint64_t offset, length;
  };
  // A range inside the blob, one that ends exactly at its last byte (99'000 + 1000 = 100'000), and
  // the whole blob.
  const Range ranges[] = {{5000, 3000}, {99'000, 1000}, {0, 100'000}};
  // The piece number is passed through unchanged, on failure as well. It differs per round (40,
  // 41, 42), so a stale value would be noticed.
  std::uint64_t piece = 40;
  for (const auto& r : ranges) {
    auto [got_piece, got] = cluster_->run([&]() {
      return net().fetch_range(1, {bad.placement(), good.placement()}, hash, r.offset, r.length, 2s, piece);
    });
    EXPECT_EQ(got_piece, piece);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, store_core::Bytes(data.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                      data.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length)))
        << r.offset;
    // Bad data is the holder's fault, not a reachability one: it stays in the rotation.
    EXPECT_FALSE(net().recently_failed(bad.id()));
    EXPECT_FALSE(net().recently_failed(good.id()));
    ++piece;
  }
  // Three ranges, each tried at the corrupt holder first and then at the good one. A corrupt
  // holder dropped from rotation after the first round would show 1 here.
  EXPECT_EQ(bad.blob_gets(), 3u);
  EXPECT_EQ(good.blob_gets(), 3u);

  // Alone, the corrupt holder's error is what the caller gets.
  auto [p, alone] = cluster_->run([&]() { return net().fetch_range(1, {bad.placement()}, hash, 0, 10, 2s, 7); });
  EXPECT_EQ(p, 7u);
  EXPECT_FALSE(alone);
}

TEST_F(FetchRangeTest, RangeBeyondTheAnnouncedSizeIsRefused) {
  start(1);
  auto& n = cluster_->node(0);
  const auto data = pattern(1000);
  const auto hash = store_core::blake3::hash(data);
  n.put_blob(data);

  // Offset 1 with length 1000 makes the length alone fit the blob; it is the sum, 1001, that
  // exceeds it.
  auto beyond = cluster_->run([&]() { return net().fetch_range_from(n.placement(), hash, 1, 1000, 2s); });
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "диапазон за концом блоба (1001 > 1000)");
  EXPECT_FALSE(net().recently_failed(n.id()));

  // Ending exactly at the size is fine.
  auto at_end = cluster_->run([&]() { return net().fetch_range_from(n.placement(), hash, 1, 999, 2s); });
  ASSERT_TRUE(at_end) << at_end.error().display();
  EXPECT_EQ(*at_end, store_core::Bytes(data.begin() + 1, data.end()));
}

// Refused before any connection: the failed-node table and the node never see the attempt.
TEST_F(FetchRangeTest, InvalidRangesAreRefusedBeforeDialling) {
  start(1);
  auto& n = cluster_->node(0);
  const auto hash = store_core::blake3::hash(pattern(10));
  struct Case {
    std::uint64_t offset, length;
    const char* text;
  };
  // The exclusive end must fit in 64 bits. The second case starts at 2^64 - 10, so adding 20 would
  // wrap to 10; the third would wrap to exactly 0. Without the check such ends would look smaller
  // than the blob.
  const Case cases[] = {
      {0, 0, "пустой диапазон"},
      {~std::uint64_t{0} - 9, 20, "диапазон переполняет u64"},
      {~std::uint64_t{0}, 1, "диапазон переполняет u64"},
  };
  for (const auto& c : cases) {
    auto r = cluster_->run([&]() { return net().fetch_range_from(n.placement(), hash, c.offset, c.length, 2s); });
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  // Checked once after the loop, so it covers all three cases together.
  EXPECT_EQ(net().dials(), 0u);
  EXPECT_FALSE(net().recently_failed(n.id()));
}

// What an odd answer to a get gives: asked on an open connection with spans that do not fit.
TEST_F(FetchRangeTest, GetRangeRefusesWhatDoesNotCoverTheRange) {
  start(1);
  auto& n = cluster_->node(0);
  const auto data = pattern(40'000);
  const auto hash = store_core::blake3::hash(data);
  n.put_blob(data);
  auto conn = cluster_->run([&]() { return net().connect(n.placement(), store_client::kBlobsAlpn); });
  ASSERT_TRUE(conn) << conn.error().display();

  // An empty chunk span asks for nothing of the blob itself.
  auto none = cluster_->run([&]() { return net().get_range(*conn, hash, 2, 2, 2048, 10, 2058); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "ожидался корневой блоб");

  // Chunks [0, 1) come as the first group, bytes 0..16383: none of 20000..20099.
  const auto before = net().received_bytes();
  auto partial = cluster_->run([&]() { return net().get_range(*conn, hash, 0, 1, 20'000, 100, 20'100); });
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().display(), "получен не весь диапазон");
  // The group was received in full before the range was found uncovered, and refused data still
  // counts as received.
  EXPECT_GT(net().received_bytes(), before + 16'384);

  // The same connection still serves a span that fits.
  auto fits = cluster_->run([&]() { return net().get_range(*conn, hash, 19, 20, 20'000, 100, 20'100); });
  ASSERT_TRUE(fits) << fits.error().display();
  EXPECT_EQ(*fits, store_core::Bytes(data.begin() + 20'000, data.begin() + 20'100));
  EXPECT_FALSE(net().recently_failed(n.id()));
}

TEST_F(FetchRangeTest, NoHolderToAsk) {
  start(2);
  const auto data = pattern(2000);
  const auto hash = store_core::blake3::hash(data);
  cluster_->node(0).put_blob(data);
  cluster_->node(1).put_blob(data);
  // Both nodes hold the blob and are reachable, so it is the failed mark alone that keeps them
  // from being asked.
  net().mark_failed(cluster_->node(0).id());
  net().mark_failed(cluster_->node(1).id());

  // An empty list and a list of failed nodes must end alike: same error, naming shard 3, and no
  // dial.
  const std::vector<std::vector<store_proto::PlacementNode>> lists{
      {}, {cluster_->node(0).placement(), cluster_->node(1).placement()}};
  for (const auto& holders : lists) {
    auto [piece, r] = cluster_->run([&]() { return net().fetch_range(3, holders, hash, 0, 100, 2s, 9); });
    EXPECT_EQ(piece, 9u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "нет доступных держателей шарда 3");
  }
  EXPECT_EQ(net().dials(), 0u);
  EXPECT_EQ(cluster_->node(0).blob_gets() + cluster_->node(1).blob_gets(), 0u);
}

// ---- get_blob ----

using GetBlobTest = NetTest;

TEST_F(GetBlobTest, WholeBlobIsVerifiedAndCounted) {
  start(3);
  // 300'001 is no multiple of the 16'384-byte group: 18 full groups leave 5089 bytes, so the short
  // last group is exercised too.
  const auto data = pattern(300'001);
  const auto hash = store_core::blake3::hash(data);
  auto& good = cluster_->node(0);
  auto& bad = cluster_->node(1);
  auto& empty = cluster_->node(2);
  good.put_blob(data);
  bad.put_blob(data);
  cluster::NodeFaults f;
  f.corrupt = true;
  bad.set_faults(f);

  // The counter accumulates over the client's life, so the size of one transfer is measured as a
  // difference.
  const auto before = net().received_bytes();
  auto whole = cluster_->run([&]() { return net().get_blob(good.placement(), hash, 3s); });
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(*whole, data);
  // The size, every group and the parents between them: more than the blob itself.
  EXPECT_GT(net().received_bytes() - before, data.size() + 8);

  // get_blob asks a single node and has no second holder to fall back on, so the verification
  // error reaches the caller directly.
  auto corrupt = cluster_->run([&]() { return net().get_blob(bad.placement(), hash, 3s); });
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(), "блоб не прошёл проверку хеша");
  auto missing = cluster_->run([&]() { return net().get_blob(empty.placement(), hash, 3s); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "блоб не найден");
  // Neither is a reachability fault.
  EXPECT_FALSE(net().recently_failed(bad.id()));
  EXPECT_FALSE(net().recently_failed(empty.id()));
}

}  // namespace
}  // namespace net_testing
