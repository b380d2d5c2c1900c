/*
 * Drives a real client against loopback nodes and checks its networking layer through counters,
 * error texts and what the nodes end up holding. Each test calls start before anything else, since
 * net() and cluster_ depend on it, and hands coroutines to cluster_->run. Storing works by pull:
 * add_blob stages bytes on the client, store_shard names their hash to a node, and the node
 * fetches them back. Cached connections and failure marks outlive a single request, so several
 * tests call mark_failed and then mark_alive to force a fresh dial. Tests that close the client
 * move client_ out first, which leaves TearDown nothing to close.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "net_fixture.h"
#include "store_client/net/background.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"
#include "store_transport/deadline.h"

namespace net_testing {
namespace {

using store_client::NetResult;

// The shard count is fixed at 3. The tests pass index 0 throughout, because they tell blobs apart
// by hash and nodes by placement, not by shard.
store_proto::StoreKind::Shard shard_key(std::uint8_t index) {
  store_proto::StoreKind::Shard k;
  k.index = index;
  k.shards = 3;
  return k;
}

// Delays the first byte of an answer by d. A test picks d above the request limit to get a
// timeout, or below it to keep a request in flight for a known time.
cluster::NodeFaults slow_answers(std::chrono::milliseconds d) {
  cluster::NodeFaults f;
  f.first_byte_delay = d;
  return f;
}

// Runs each test once per pull mode: the node fetches the blob over the connection the request
// came on, or dials the client for it.
class PullModes : public NetTest, public ::testing::WithParamInterface<cluster::PullMode> {};

TEST_P(PullModes, StagedBlobIsPulledAndReleased) {
  auto config = short_config();
  start(2, config, GetParam());
  const auto data = pattern(300'000);
  // Copied now because net() goes through client_, which is moved away before the final check that
  // the folder is gone.
  const auto dir = net().blob_dir();
  ASSERT_TRUE(std::filesystem::exists(dir / "blobs.db"));
  auto hash = cluster_->run([&]() { return client_->net()->add_blob(data); });
  ASSERT_TRUE(hash) << hash.error().display();
  auto again = cluster_->run([&]() { return client_->net()->add_blob(data); });
  ASSERT_TRUE(again);
  // The same bytes give the same hash, so the second add_blob raises the use count to 2 without a
  // second copy. held_bytes stays at the 300,000 data bytes plus one outboard, and two releases
  // are needed to free them.
  EXPECT_EQ(net().in_use_count(*hash), 2u);
  EXPECT_EQ(net().held_bytes(), data.size() + store_transport::outboard_len(data.size())) << "held once";

  store_client::ShardStore task{{cluster_->node(0).placement()}, shard_key(0), *hash, data.size(), {1, 1}, 0};
  auto outcome = cluster_->run([&]() { return client_->stripes().store_shard(task); });
  ASSERT_TRUE(std::holds_alternative<store_client::shard_outcome::Stored>(outcome));
  EXPECT_EQ(std::get<store_client::shard_outcome::Stored>(outcome).domain, "d0");
  EXPECT_EQ(cluster_->node(0).pulls(), 1u);
  // In both modes there is one pull; the dial count is what tells them apart, 1 for Dial and 0 for
  // SameConnection.
  EXPECT_EQ(cluster_->node(0).pull_dials(), GetParam() == cluster::PullMode::Dial ? 1u : 0u);
  EXPECT_EQ(cluster_->node(0).blob(*hash), data);

  net().release_blob(*hash);
  EXPECT_EQ(net().in_use_count(*hash), 1u);
  net().release_blob(*hash);
  EXPECT_EQ(net().in_use_count(*hash), 0u);
  net().release_blob(*hash);  // no entry: nothing happens
  EXPECT_EQ(net().in_use_count(*hash), 0u);
  EXPECT_EQ(net().held_bytes(), 0u);
  // Released means gone: a node that has not pulled it yet finds nothing to pull.
  task.candidates = {cluster_->node(1).placement()};
  auto late = cluster_->run([&]() { return client_->stripes().store_shard(task); });
  EXPECT_FALSE(std::holds_alternative<store_client::shard_outcome::Stored>(late));
  EXPECT_FALSE(cluster_->node(1).has_blob(*hash));

  // The only handle closes the client: its temporary blob folder goes with it.
  auto only = std::move(client_);
  auto closed = cluster_->run([&only]() { return Client::close(std::move(only)); });
  EXPECT_TRUE(closed);
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// Nodes are dialled from the lanes in turn; a lane's connections carry the pulls like the first
// endpoint's, and closing the client closes every lane.
TEST_P(PullModes, NodesAreDialledFromTheLanesInTurn) {
  auto config = short_config();
  config.endpoint_lanes = 3;
  start(4, config, GetParam());
  // Keeps the endpoints reachable after the client is gone, so that the last loop can ask each one
  // whether it was closed.
  const auto endpoints = net().endpoints();
  ASSERT_EQ(endpoints.size(), 3u);
  const auto data = pattern(200'000, 3);
  auto hash = cluster_->run([&]() { return client_->net()->add_blob(data); });
  ASSERT_TRUE(hash) << hash.error().display();
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < 4; ++i) {
    store_client::ShardStore task{{cluster_->node(i).placement()}, shard_key(0), *hash, data.size(), {1, 1}, 0};
    auto outcome = cluster_->run([&]() { return client_->stripes().store_shard(task); });
    EXPECT_TRUE(std::holds_alternative<store_client::shard_outcome::Stored>(outcome)) << "node " << i;
    EXPECT_EQ(cluster_->node(i).blob(*hash), data) << "node " << i;
    // The source ports a node saw identify the lane it was dialled from. One port per node shows
    // that the request and the pull did not spread over several lanes.
    const auto seen = cluster_->node(i).store_ports();
    EXPECT_EQ(seen.size(), 1u) << "node " << i;
    ports.insert(seen.begin(), seen.end());
  }
  // With 4 nodes and 3 lanes, one lane has to serve two nodes, so the set holds 3 distinct ports.
  // Sticking to a single lane would give 1.
  EXPECT_EQ(ports.size(), 3u) << "four nodes over three lanes";
  net().release_blob(*hash);

  auto only = std::move(client_);
  auto closed = cluster_->run([&only]() { return Client::close(std::move(only)); });
  EXPECT_TRUE(closed);
  for (const auto& e : endpoints) EXPECT_TRUE(e->is_closed());
}

INSTANTIATE_TEST_SUITE_P(Modes, PullModes,
                         ::testing::Values(cluster::PullMode::SameConnection, cluster::PullMode::Dial),
                         [](const auto& info) {
                           // Names the instances in the test output, in place of the plain index.
                           return info.param == cluster::PullMode::Dial ? "DialsTheProvider" : "SameConnection";
                         });

// Past the memory limit a staged blob goes to the store; both kinds are pulled, and a blob
// held in memory is never staged twice.
TEST_F(NetTest, PastTheMemoryLimitABlobIsStagedInTheStore) {
  auto config = short_config();
  // Room for one blob but not two: the first takes 300,000 bytes plus its outboard, and a second
  // of the same size would bring the total above 600,000. Adding the first again needs no room, as
  // it is already held and only its count goes up.
  config.staging_memory = 400'000;
  start(2, config);
  const auto a = pattern(300'000, 1);
  const auto b = pattern(300'000, 2);
  const std::uint64_t held_a = a.size() + store_transport::outboard_len(a.size());
  auto ha = cluster_->run([&]() { return client_->net()->add_blob(a); });
  auto hb = cluster_->run([&]() { return client_->net()->add_blob(b); });
  auto ha2 = cluster_->run([&]() { return client_->net()->add_blob(a); });
  ASSERT_TRUE(ha && hb && ha2);
  EXPECT_EQ(net().held_bytes(), held_a) << "only the first fits the limit";
  auto in_store = [&](const store_core::Hash& h) {
    // Two layers: the outer result says whether the lookup worked, the inner optional whether the
    // blob is there. A failed lookup therefore reads as not in the store.
    auto size = net().store().size(h);
    return size && size->has_value();
  };
  EXPECT_FALSE(in_store(*ha));
  EXPECT_TRUE(in_store(*hb));
  EXPECT_EQ(net().in_use_count(*ha), 2u);
  EXPECT_EQ(net().in_use_count(*hb), 1u);

  // Node 0 pulls the blob held in memory and node 1 the one in the store, so both sources are
  // read. a.size() fits both tasks because the two blobs are equally long.
  const std::pair<std::size_t, store_core::Hash> pulls[] = {{0, *ha}, {1, *hb}};
  for (const auto& [node, hash] : pulls) {
    store_client::ShardStore task{{cluster_->node(node).placement()}, shard_key(0), hash, a.size(), {1, 1}, 0};
    auto outcome = cluster_->run([&]() { return client_->stripes().store_shard(task); });
    EXPECT_TRUE(std::holds_alternative<store_client::shard_outcome::Stored>(outcome)) << "node " << node;
  }
  EXPECT_EQ(cluster_->node(0).blob(*ha), a);
  EXPECT_EQ(cluster_->node(1).blob(*hb), b);

  // Releases match the adds: two for the first blob, one for the second. Dropping one of the first
  // two would leave its bytes held.
  for (const auto& h : {*ha, *ha, *hb}) net().release_blob(h);
  EXPECT_EQ(net().held_bytes(), 0u);
  EXPECT_EQ(net().in_use_count(*ha), 0u);
  EXPECT_EQ(net().in_use_count(*hb), 0u);
}

// A tree built by the caller (the encoder) stands in for the one staging would build: held or
// in the store, the blob is pulled byte-exact and counted and released as a hashed one. A tree
// that is not the blob's is refused and leaves no count behind.
class GivenTrees : public NetTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks where the blob is staged. A limit of 1,000 bytes is far below the
// 300,000-byte blob, so it goes to the store and held_bytes stays 0; otherwise the default limit
// applies and the data and outboard are counted in memory.
TEST_P(GivenTrees, StageLikeComputedOnesAndWrongOnesAreRefused) {
  const bool in_store = GetParam();
  auto config = short_config();
  if (in_store) config.staging_memory = 1'000;
  start(1, config);
  const auto data = pattern(300'000, 3);
  const std::uint64_t held = in_store ? 0 : data.size() + store_transport::outboard_len(data.size());
  auto given = cluster_->run([&]() { return client_->net()->add_blob(data, store_transport::build_tree(data)); });
  ASSERT_TRUE(given) << given.error().display();
  EXPECT_EQ(*given, store_core::blake3::hash(data));
  // Adding the same bytes without a tree must land on the same entry, giving the same hash and a
  // count of 2. Those two counts stay in place while the bad trees are tried below.
  auto computed = cluster_->run([&]() { return client_->net()->add_blob(data); });
  ASSERT_TRUE(computed);
  EXPECT_EQ(*computed, *given);
  EXPECT_EQ(net().in_use_count(*given), 2u);
  EXPECT_EQ(net().held_bytes(), held);
  auto size = net().store().size(*given);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->has_value(), in_store);

  store_client::ShardStore task{{cluster_->node(0).placement()}, shard_key(0), *given, data.size(), {1, 1}, 0};
  auto outcome = cluster_->run([&]() { return client_->stripes().store_shard(task); });
  ASSERT_TRUE(std::holds_alternative<store_client::shard_outcome::Stored>(outcome));
  EXPECT_EQ(cluster_->node(0).blob(*given), data);

  const auto other = pattern(data.size(), 4);
  const store_transport::BlobTree right = store_transport::build_tree(data);
  const store_transport::BlobTree wrong = store_transport::build_tree(other);
  // Returns a copy with the lowest bit of one byte flipped. The length stays the same, so a
  // refusal can't come from a size mismatch.
  auto changed_at = [&](std::size_t at) {
    auto d = data;
    d[at] ^= 1;
    return d;
  };
  // Data, root and outboard are given separately so that a row can spoil one of them and keep the
  // others right. With 300,000 bytes the changed positions are 0, 299,999 and 150,000.
  struct Case {
    const char* name;
    store_core::Bytes data;
    store_transport::BlobTree tree;
    bool caught_when_held;  // held blobs get only their ends checked
  };
  const Case cases[] = {
      {"root of another blob", data, {wrong.root, right.outboard}, true},
      {"outboard of another blob", data, {right.root, wrong.outboard}, true},
      {"outboard cut short", data, {right.root, store_core::Bytes(right.outboard.begin(), right.outboard.end() - 64)},
       true},
      {"first byte changed", changed_at(0), right, true},
      {"last byte changed", changed_at(data.size() - 1), right, true},
      {"middle byte changed", changed_at(data.size() / 2), right, false},
  };
  for (const Case& c : cases) {
    // In memory the middle-byte row is left out, so 5 of the 6 rows run there and all 6 in the
    // store.
    if (!in_store && !c.caught_when_held) continue;
    SCOPED_TRACE(c.name);
    // Looks under both hashes a refused blob could be counted by, the root its tree claims and the
    // real hash of its data. Rows that keep the right root share it with the blob staged above,
    // whose count is already 2, so the check compares with the earlier values instead of zero.
    auto counts = [&] {
      return std::tuple(net().in_use_count(c.tree.root), net().in_use_count(store_core::blake3::hash(c.data)),
                        net().held_bytes());
    };
    const auto before = counts();
    auto bad = cluster_->run([&]() { return client_->net()->add_blob(c.data, c.tree); });
    EXPECT_FALSE(bad);
    EXPECT_EQ(counts(), before);
  }

  net().release_blob(*given);
  net().release_blob(*given);
  EXPECT_EQ(net().in_use_count(*given), 0u);
  EXPECT_EQ(net().held_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Staging, GivenTrees, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InTheStore" : "InMemory"; });

TEST_F(NetTest, ConnectionIsCachedAndServedOnce) {
  auto config = short_config();
  // Short enough for the test to wait for the idle close, yet the two requests in the loop follow
  // each other directly and find the connection still open.
  config.idle_timeout = 400ms;
  start(1, config);
  auto node = cluster_->node(0).placement();
  CtlRequest q = store_proto::CtlRequest::QueryHash{store_core::Hash{}};
  for (int i = 0; i < 2; ++i) {
    auto r = cluster_->run([&]() { return client_->nodes().ctl_request(node, q, 2s); });
    ASSERT_TRUE(r) << r.error().display();
  }
  // Two requests but one dial: the second reused the cached connection. The node's own count
  // confirms it from the other side.
  EXPECT_EQ(net().dials(), 1u);
  EXPECT_EQ(net().serving_tasks_started(), 1u);
  EXPECT_EQ(cluster_->node(0).ctl_connections(), 1u);

  // Nobody uses it: the idle timeout closes the cached connection and ends its serving task.
  auto conn = net().cached(node.node_id, store_client::kCtlAlpn);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(eventually([&] { return conn->close_reason().has_value(); }));
  EXPECT_EQ(conn->close_reason()->kind, store_transport::CloseReason::Kind::IdleTimeout);
  conn.reset();
  // The serving task ends some time after the connection closes, so this has to poll instead of
  // checking once.
  EXPECT_TRUE(eventually([&] { return net().serving_tasks_running() == 0; }));

  auto r = cluster_->run([&]() { return client_->nodes().ctl_request(node, q, 2s); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(net().dials(), 2u);
  EXPECT_EQ(net().serving_tasks_started(), 2u);

  // A blob download opens a second connection with no serving task; a failure drops both.
  cluster_->node(0).put_blob(pattern(10));
  auto blob = cluster_->run([&]() { return client_->net()->get_blob(node, store_core::blake3::hash(pattern(10)), 2s); });
  ASSERT_TRUE(blob) << blob.error().display();
  EXPECT_EQ(net().serving_tasks_started(), 2u);
  EXPECT_EQ(net().cached_connections(), 2u);
  // The failure mark applies to the node, not to one protocol, so the control and the blob
  // connection leave the cache together.
  net().mark_failed(node.node_id);
  EXPECT_EQ(net().cached_connections(), 0u);
}

TEST_F(NetTest, AnswerFrameLimit) {
  start(1);
  auto& n = cluster_->node(0);
  // A Failed answer whose record is exactly the limit.
  std::string text(1048576 - 5, 'x');
  auto record = store_proto::encode_versioned(CtlResponse(CtlResponse::Failed{text}));
  ASSERT_EQ(record.size(), 1048576u);
  n.script_once(CtlResponse(CtlResponse::Failed{text}));
  // One byte past the limit, sent raw. Scripted answers are used in the order they were queued, so
  // the first request gets the record at the limit and the second gets this one.
  store_core::Bytes over(1048577, 0);
  over[0] = 1;
  n.script_once(cluster::RawAnswer{over, std::nullopt});

  CtlRequest q = store_proto::CtlRequest::CheckHash{store_core::Hash{}};
  auto at = cluster_->run([&]() { return client_->nodes().ctl_request(n.placement(), q, 3s); });
  ASSERT_TRUE(at) << at.error().display();
  EXPECT_TRUE(at->is<CtlResponse::Failed>());

  // Drops the cached connection and then clears the failure mark, so the second request starts
  // with a new dial and the last check sees only what the oversized answer did.
  net().mark_failed(n.id());
  net().mark_alive(n.id());
  auto beyond = cluster_->run([&]() { return client_->nodes().ctl_request(n.placement(), q, 3s); });
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().display(), "сообщение больше 1048576 байт: 1048577");
  // An answer that is too long fails the request, but the node did respond, so it isn't marked as
  // failed.
  EXPECT_FALSE(net().recently_failed(n.id()));
}

TEST_F(NetTest, UnreachableAndSlowNodesAreMarkedFailed) {
  auto config = short_config();
  // Well under the 3s given to the request below, so the connect limit runs out first and the
  // error names the connecting step.
  config.connect_timeout = 300ms;
  start(3, config);
  auto& hole = cluster_->node(0);
  auto& slow = cluster_->node(1);
  hole.set_black_hole();
  slow.set_faults(slow_answers(2s));
  CtlRequest q = store_proto::CtlRequest::CheckHash{store_core::Hash{}};

  auto r0 = cluster_->run([&]() { return client_->nodes().ctl_request(hole.placement(), q, 3s); });
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().display(), "подключение: таймаут");
  EXPECT_TRUE(net().recently_failed(hole.id()));

  // Here the connection succeeds and the answer is late, 2s against a limit of 400ms. The error is
  // the bare timeout text without the connect prefix, and the node is marked as failed all the
  // same.
  auto r1 = cluster_->run([&]() { return client_->nodes().ctl_request(slow.placement(), q, 400ms); });
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().display(), "таймаут");
  EXPECT_TRUE(net().recently_failed(slow.id()));

  // A refusal is an answer: the node is reachable again.
  slow.set_faults({});
  slow.script_once(CtlResponse(CtlResponse::Denied{}));
  auto r2 = cluster_->run([&]() { return client_->nodes().ctl_request(slow.placement(), q, 3s); });
  ASSERT_TRUE(r2) << r2.error().display();
  EXPECT_TRUE(r2->is<CtlResponse::Denied>());
  EXPECT_FALSE(net().recently_failed(slow.id()));

  // Many at once: one outcome per node, in order, the slow one timing out.
  slow.set_faults(slow_answers(2s));
  // Node 2 is listed twice around the slow one. A duplicate gets its own outcome, and the results
  // follow the input positions, not the order in which answers arrive: success, timeout, success.
  std::vector<store_proto::PlacementNode> nodes{cluster_->node(2).placement(), slow.placement(),
                                                cluster_->node(2).placement()};
  auto many = cluster_->run([&]() { return client_->nodes().ctl_request_many(nodes, q, 400ms); });
  ASSERT_EQ(many.size(), 3u);
  EXPECT_TRUE(many[0]);
  ASSERT_FALSE(many[1]);
  EXPECT_EQ(many[1].error().display(), "таймаут");
  EXPECT_TRUE(many[2]);
  // An empty list gives an empty result and must not wait for anything.
  auto none = cluster_->run([&]() { return client_->nodes().ctl_request_many({}, q, 400ms); });
  EXPECT_TRUE(none.empty());
}

// Tests run side by side, and their clusters pick node ports from one range: a node that is
// down keeps its port, or another cluster could take it before the node comes back.
TEST_F(NetTest, ADownNodeHoldsItsPortAndComesBackOnIt) {
  auto config = short_config();
  config.connect_timeout = 300ms;
  start(2, config);
  auto& n = cluster_->node(0);
  const std::string addr = n.addr_text();
  n.set_down();
  EXPECT_EQ(n.addr_text(), addr);
  {
    // Tries to take the port as another cluster would. The bind has to fail while the node is
    // down; the inner scope closes the probe socket before the test goes on.
    asio::io_context io;
    asio::ip::udp::socket other(io);
    asio::error_code ec;
    other.open(asio::ip::udp::v4(), ec);
    ASSERT_FALSE(ec);
    other.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), n.port()), ec);
    EXPECT_EQ(ec, asio::error::address_in_use);
  }
  CtlRequest q = store_proto::CtlRequest::CheckHash{store_core::Hash{}};
  auto down = cluster_->run([&]() { return client_->nodes().ctl_request(n.placement(), q, 3s); });
  ASSERT_FALSE(down);
  // The held port gives no answer, so the dial runs into the 300ms connect limit.
  EXPECT_EQ(down.error().display(), "подключение: таймаут");

  ASSERT_TRUE(n.set_up());
  EXPECT_EQ(n.addr_text(), addr);
  // The failed dial left a failure mark on the node. It is cleared here so that the next request
  // judges the node by its return, not by the earlier outage.
  net().mark_alive(n.id());
  auto up = cluster_->run([&]() { return client_->nodes().ctl_request(n.placement(), q, 3s); });
  ASSERT_TRUE(up) << up.error().display();
}

// A request stopped by its caller, here by a shorter limit of the caller's own.
asio::awaitable<bool> stopped_request(std::shared_ptr<Client> client, store_proto::PlacementNode node) {
  const CtlRequest q = store_proto::CtlRequest::CheckHash{store_core::Hash{}};
  auto request = client->nodes().ctl_request(std::move(node), q, 5s);
  // The outer 30ms limit runs out long before the request's own 5s one, so the request is
  // cancelled from outside and the result is false.
  auto r = co_await store_transport::within(std::move(request), 30ms);
  co_return r.has_value();
}

// The stop reaches the request's own time limit as well as the request: however the two end,
// the node is not taken for a failed one.
TEST_F(NetTest, ARequestItsCallerStopsSaysNothingAboutTheNode) {
  start(1);
  auto& slow = cluster_->node(0);
  slow.set_faults(slow_answers(5s));
  // The stop and the request's own timer can finish in either order, so one pass could miss an
  // ordering. Ten passes, each checking the mark, make that less likely.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(cluster_->run([&]() { return stopped_request(client_, slow.placement()); }));
    EXPECT_FALSE(net().recently_failed(slow.id())) << "stop " << i;
  }
}

// Nodes that fail at once: IPv6 addresses only, which our IPv4 endpoint never dials.
std::vector<store_proto::PlacementNode> fast_failing(std::size_t n) {
  std::vector<store_proto::PlacementNode> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].node_id.bytes[0] = static_cast<std::uint8_t>(i + 1);
    out[i].addrs = {"[::1]:" + std::to_string(1000 + i)};
  }
  return out;
}

// Returns the number of deviations, so 0 means that in each round there was one result per node
// and each of them was the expected address error. A success counts as wrong too.
asio::awaitable<std::size_t> many_rounds(std::shared_ptr<Client> client, std::vector<store_proto::PlacementNode> nodes,
                                         int rounds) {
  std::size_t wrong = 0;
  const CtlRequest q = store_proto::CtlRequest::CheckHash{store_core::Hash{}};
  for (int i = 0; i < rounds; ++i) {
    auto got = co_await client->nodes().ctl_request_many(nodes, q, 2s);
    if (got.size() != nodes.size()) ++wrong;
    for (const auto& r : got)
      if (r || r.error().display() != "подключение: у узла нет адресов IPv4") ++wrong;
  }
  co_return wrong;
}

// Every request may end before the caller starts to wait: the wake-up must not be lost.
TEST_F(NetTest, ManyAtOnceAgainstFastFailuresAlwaysReturns) {
  // No nodes are needed: the cluster only supplies the executor, and the addresses are refused
  // before anything is dialled.
  start(0);
  for (std::size_t n : {1u, 3u}) {
    // A lost wake-up depends on timing, hence 2,500 rounds for each size. It would show as a run
    // that doesn't come back, not as a wrong count. One node and three nodes cover both a single
    // completion and several close together.
    auto wrong = cluster_->run([&]() { return many_rounds(client_, fast_failing(n), 2500); }, 120s);
    EXPECT_EQ(wrong, 0u) << n << " nodes";
  }
}

// Sets the flag only after the answer has arrived, which is how the test knows whether close
// waited. The flag is shared because the task and the test both hold it, and atomic because they
// may run on different threads.
asio::awaitable<void> ask_slowly(std::shared_ptr<Client> client, store_proto::PlacementNode node,
                                 std::shared_ptr<std::atomic<bool>> answered) {
  const CtlRequest q = store_proto::CtlRequest::CheckHash{store_core::Hash{}};
  auto r = co_await client->nodes().ctl_request(node, q, 5s);
  answered->store(r.has_value());
}

TEST_F(NetTest, CloseWaitsForBackgroundTasks) {
  start(1);
  auto& slow = cluster_->node(0);
  // Long enough for the request to be still running when close begins, and well within its 5s
  // limit, so it can succeed if close waits for it.
  slow.set_faults(slow_answers(700ms));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  client_->background().spawn(ask_slowly(client_, slow.placement(), answered));
  // A separate handle on the networking layer, because client_ is about to be moved away and the
  // last two checks look at its state after the close.
  auto net = client_->net();
  auto only = std::move(client_);
  auto closed = cluster_->run([&only]() { return Client::close(std::move(only)); });
  EXPECT_TRUE(closed) << closed.error().display();
  // Close returned only after the task had its answer; a close that cancelled the task would leave
  // this false.
  EXPECT_TRUE(answered->load());
  EXPECT_TRUE(net->endpoint()->is_closed());
  EXPECT_EQ(net->cached_connections(), 0u);
}

TEST_F(NetTest, FailedWindowOnFakeClock) {
  auto config = short_config();
  auto clock = std::make_shared<store_client::FakeMonotonicClock>();
  // The clock has to be in the config before start, since the client is built from it. Time for
  // the failure window then moves only through advance, and the test doesn't sleep.
  config.clock = clock;
  start(1, config);
  const auto id = cluster_->node(0).id();
  EXPECT_FALSE(net().recently_failed(id));
  net().mark_failed(id);
  // The window is 30s with its end excluded: still failed at 29s, no longer at 29 + 1 = 30s. The
  // second mark opens a new window, which mark_alive ends at once without any time passing.
  clock->advance(29s);
  EXPECT_TRUE(net().recently_failed(id));
  clock->advance(1s);
  EXPECT_FALSE(net().recently_failed(id));
  net().mark_failed(id);
  EXPECT_TRUE(net().recently_failed(id));
  net().mark_alive(id);
  EXPECT_FALSE(net().recently_failed(id));
}

TEST_F(NetTest, AddressResolution) {
  start(1);
  const auto port = cluster_->node(0).port();
  // The port is 32 bits wide so that a value above 65535 reaches the text unchanged. A node on
  // port 40000 gives "localhost:105536", which would become 40000 again if it were cut to 16 bits.
  const auto at = [&](const std::string& host, std::uint32_t p) { return host + ":" + std::to_string(p); };
  // resolver_calls is the number expected for that row alone. A valid literal address costs none
  // and a host name costs one. A literal with a port out of range isn't taken as a literal, so it
  // costs one as well and then fails.
  struct Case {
    std::vector<std::string> addrs;
    bool reached;
    std::uint64_t resolver_calls;
  };
  const Case cases[] = {
      // Literals only: dialled as they are, the resolver never asked.
      {{at("127.0.0.1", port)}, true, 0},
      {{at("127.0.0.1", port), at("127.0.0.1", port)}, true, 0},
      // A text that does not resolve is skipped; the literal one is dialled.
      {{"no-such-host.invalid:1", at("127.0.0.1", port)}, true, 1},
      {{at("localhost", port)}, true, 1},
      // A port beyond 65535 is refused, not wrapped onto the node's real port.
      {{at("localhost", port + 65536u)}, false, 1},
      {{at("localhost", 0), at("localhost", port + 65536u), at("127.0.0.1", port)}, true, 2},
      {{at("127.0.0.1", port + 65536u)}, false, 1},
  };
  CtlRequest q = store_proto::CtlRequest::CheckHash{store_core::Hash{}};
  for (const auto& c : cases) {
    auto node = cluster_->node(0).placement();
    node.addrs = c.addrs;
    // Without this, a row would be answered over the connection the previous row opened, and its
    // own addresses would not be tried. The mark_alive that follows takes the failure mark off
    // again.
    net().mark_failed(node.node_id);  // drops the cached connection
    net().mark_alive(node.node_id);
    // The counter runs on through the whole test, so each row is judged by the difference.
    const auto before = net().resolver_calls();
    auto r = cluster_->run([&]() { return client_->nodes().ctl_request(node, q, 3s); });
    EXPECT_EQ(r.has_value(), c.reached) << c.addrs.front() << (r ? "" : ": " + r.error().display());
    EXPECT_EQ(net().resolver_calls() - before, c.resolver_calls) << c.addrs.front();
  }

  // Our endpoint binds IPv4 only: a node with IPv6 addresses alone cannot be dialled.
  auto v6 = cluster_->node(0).placement();
  net().mark_failed(v6.node_id);
  net().mark_alive(v6.node_id);
  v6.addrs = {"[::1]:" + std::to_string(port)};
  auto e = cluster_->run([&]() { return client_->nodes().ctl_request(v6, q, 3s); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "подключение: у узла нет адресов IPv4");
  // Having no address that can be dialled counts as a failure of the node, the same as a connect
  // timeout.
  EXPECT_TRUE(net().recently_failed(v6.node_id));
}

}  // namespace
}  // namespace net_testing
