// The node registry and cluster parameters as the client loads them from the loopback control
// plane: paging, version checks, entry signatures, statuses, caching and invalidation.

#include "cluster_state_fixture.h"
#include "store_client/state/nodes.h"

#include <set>

namespace cluster_state_testing {
namespace {

using store_proto::ApiResponse;
using store_proto::NodeStatus;

// Drives a client's node registry against a control plane double whose version, entries, paging
// and replies are bent to suit the test. The usual course is to connect a client, change what the
// double serves, call load(), and check the snapshot or the exact error text along with the number
// of requests made. Two pieces of client state run through the checks: the cached snapshot, handed
// back while it is young, and the accepted version, which outlives it and bars a step back. After
// a successful load a change in the double therefore shows only once age() or an invalidation has
// put the snapshot aside.
class RegistryTest : public ClusterStateTest {
 protected:
  std::expected<store_client::NodeRegistryPtr, ClientError> load(Client& c) {
    return run([&]() { return c.nodes().load_registry(); });
  }
  // Moves past the cache so that the next load reads again.
  void age() { clock_->advance(60s); }
  std::vector<store_proto::PeerId> ids(const std::vector<store_proto::PlacementNode>& nodes) {
    std::vector<store_proto::PeerId> out;
    for (const auto& n : nodes) out.push_back(n.node_id);
    return out;
  }
};

TEST_F(RegistryTest, CodeParamsNeedKPlusTPlusOneActiveDomains) {
  auto client = connect();
  auto ok = run([&]() { return client->nodes().code_params(); });
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, store_client::StoreParams{});

  // Node 10 alone holds domain d10: draining it leaves ten active domains.
  plane().set_node_status(cluster_->node(10).id(), NodeStatus::Draining);
  age();
  // code_params() works from the same cached registry as load(), hence the age() before it. Eleven
  // domains satisfied the default code above and ten do not, so the two calls pin the limit from
  // both sides.
  auto short_of = run([&]() { return client->nodes().code_params(); });
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().kind(), ClientError::Kind::NotEnoughNodes);
  EXPECT_EQ(short_of.error().display(), "в реестре мало узлов: 10 доменов, нужно 11");

  // The parameters come with the registry: a smaller code needs fewer domains.
  plane().set_config({{"k", "6"}, {"t", "+1"}, {"code", "1"}, {"hedge_ms", "0"}});
  age();
  auto smaller = run([&]() { return client->nodes().code_params(); });
  ASSERT_TRUE(smaller) << smaller.error().display();
  // Now 6 + 1 + 1 = 8 domains are enough and ten are active. The values arrive as text: "+1" reads
  // as 1, "1" turns clay on, and a hedge of "0" comes back as 1ms, not zero.
  EXPECT_EQ(smaller->k, 6);
  EXPECT_EQ(smaller->t, 1);
  EXPECT_TRUE(smaller->clay);
  EXPECT_EQ(smaller->hedge, 1ms);

  store_core::FileRecord record;
  record.epoch = 3;
  auto bytes = run([&]() { return client->nodes().encode_meta(record); });
  ASSERT_TRUE(bytes);
  // Must stop the test when empty, because the next check reads the first byte.
  ASSERT_FALSE(bytes->empty());
  EXPECT_EQ((*bytes)[0], 5);
  EXPECT_EQ(store_core::format::decode_file_record(*bytes), record);
}

TEST_F(RegistryTest, PagedReadSurvivesFourVersionChangesAndFailsAtTheFifth) {
  plane().set_page_cap(5);
  auto client = connect();
  auto snap = load(*client);
  ASSERT_TRUE(snap) << snap.error().display();
  // With five entries to a page the registry takes three requests, while the config is asked for
  // once per load.
  EXPECT_EQ(plane().request_count("ListNodes"), 3u);
  EXPECT_EQ(plane().request_count("GetConfig"), 1u);
  EXPECT_EQ((*snap)->nodes.size(), kNodes);
  EXPECT_EQ((*snap)->active.size(), kNodes);
  // The set folds duplicates, so together with the size check above this shows that no entry was
  // lost or doubled where pages meet.
  std::set<store_proto::PeerId> seen;
  for (const auto& n : (*snap)->nodes) seen.insert(n.node_id);
  EXPECT_EQ(seen.size(), kNodes);

  cluster::RegistryFaults changes;
  changes.change_before_page = 1;
  changes.changing_reads = 4;
  plane().set_registry_faults(changes);
  age();
  auto survived = load(*client);
  ASSERT_TRUE(survived) << survived.error().display();
  // Each interrupted read moved the version up by one, and the snapshot carries the last of them,
  // not the one the load began with.
  EXPECT_EQ((*survived)->version.version, (*snap)->version.version + 4);
  // Three pages, four restarts after two pages each.
  EXPECT_EQ(plane().request_count("ListNodes"), 3u + 4 * 2 + 3);

  // Setting the faults anew puts all five changes into the next load, one more than the reader
  // will restart for.
  changes.changing_reads = 5;
  plane().set_registry_faults(changes);
  age();
  auto failed = load(*client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Rejected);
  EXPECT_EQ(failed.error().text(), "ListNodes: реестр меняется во время чтения");
  // The snapshot before stays the accepted one.
  EXPECT_EQ(client->nodes().accepted_registry_version()->number(), (*survived)->version);
}

TEST_F(RegistryTest, PagingStopsAtARepeatedCursorAndAtThePageBound) {
  plane().set_page_cap(5);
  auto client = connect();
  cluster::RegistryFaults repeat, endless;
  repeat.repeat_cursor = true;
  endless.endless_pages = true;
  struct Case {
    const char* name;
    cluster::RegistryFaults faults;
    std::string text;
    std::uint64_t pages;
  };
  // A repeated cursor is noticed as soon as the second page brings it back. Cursors that keep
  // changing give no such sign, so only the page limit ends that read.
  const Case cases[] = {
      {"one cursor for ever", repeat, "ListNodes: курсор повторяется", 2},
      {"new cursors for ever", endless, "ListNodes: слишком много страниц", store_client::kMaxNodeRegistryPages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plane().set_registry_faults(c.faults);
    // The counter runs on across the cases, so each one measures its own difference.
    const std::uint64_t before = plane().request_count("ListNodes");
    auto r = load(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected);
    EXPECT_EQ(r.error().text(), c.text);
    // The read stops at the bound; the leader's count may include pages asked again.
    const std::uint64_t asked = plane().request_count("ListNodes") - before;
    EXPECT_GE(asked, c.pages);
    EXPECT_LE(asked, 3 * c.pages);
    // A version is accepted only from a read that completes; otherwise a broken listing could
    // block later good ones.
    EXPECT_FALSE(client->nodes().accepted_registry_version());
  }
  // The same client recovers without age(), since the refused reads left nothing in the cache.
  plane().set_registry_faults({});
  auto sane = load(*client);
  ASSERT_TRUE(sane) << sane.error().display();
  EXPECT_EQ((*sane)->nodes.size(), kNodes);
}

TEST_F(RegistryTest, OlderVersionsAndChangedHashesAreRefused) {
  auto client = connect();
  plane().set_registry_version({3, 20});
  ASSERT_TRUE(load(*client));
  const std::uint64_t reads = plane().request_count("ListNodes");

  plane().set_registry_version({3, 17});
  age();
  auto older = load(*client);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), "ListNodes: версия реестра 3.17 меньше принятой 3.20");

  // The same numbers over other entries.
  plane().set_node_status(cluster_->node(3).id(), NodeStatus::Outdated);
  // Set after the status change, so that 3.20 now stands over entries that differ from those
  // accepted under it.
  plane().set_registry_version({3, 20});
  // No age() is needed: the first snapshot has already expired, and the refused read did not renew
  // it.
  auto other = load(*client);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "ListNodes: версия реестра 3.20 пришла с другим хэшем");
  EXPECT_EQ(plane().request_count("ListNodes"), reads + 2);
  // Refused reads cache nothing: the next load asks again.
  EXPECT_EQ(client->nodes().accepted_registry_version()->number(), (store_proto::VersionNo{3, 20}));

  // The epoch is compared before the number, so 4.1 is newer than 3.20 although 1 is less than 20.
  plane().set_registry_version({4, 1});
  auto newer = load(*client);
  ASSERT_TRUE(newer) << newer.error().display();
  EXPECT_EQ((*newer)->version, (store_proto::VersionNo{4, 1}));
}

TEST_F(RegistryTest, VersionSignerAndHashAreChecked) {
  auto client = connect();
  struct Case {
    cluster::RegistryFaults faults;
    std::string prefix;
  };
  cluster::RegistryFaults foreign, hash;
  foreign.foreign_signer = true;
  hash.wrong_hash = true;
  const Case cases[] = {
      {foreign, "ListNodes: подпись версии 1.1 ("},
      {hash, "ListNodes: записи не сходятся с хэшем версии 1.1 ("},
  };
  for (const auto& c : cases) {
    plane().set_registry_faults(c.faults);
    auto r = load(*client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Rejected);
    // rfind from position 0 tests for a prefix; the detail in the parentheses is left open.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    EXPECT_FALSE(client->nodes().accepted_registry_version());
  }
}

TEST_F(RegistryTest, BrokenEntriesAreSkippedAndStatusesSortTheLists) {
  const auto broken = cluster_->node(0).id();
  plane().break_entry_signature(broken);
  plane().set_node_status(cluster_->node(1).id(), NodeStatus::Draining);
  plane().set_node_status(cluster_->node(2).id(), NodeStatus::Outdated);
  plane().set_node_status(cluster_->node(4).id(), NodeStatus::Removed);
  auto client = connect();
  LogCapture log;
  auto snap = load(*client);
  ASSERT_TRUE(snap) << snap.error().display();
  EXPECT_EQ(log.count("запись реестра без подписи кластера"), 1u);
  EXPECT_EQ(log.count(store_proto::short_form(broken)), 1u) << log.text();

  const auto nodes = ids((*snap)->nodes), active = ids((*snap)->active);
  auto has = [](const std::vector<store_proto::PeerId>& v, const store_proto::PeerId& id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  };
  // The broken and the removed entry are missing from both lists, hence two fewer nodes. The
  // draining and the outdated node stay listed but are not active, which makes four fewer there.
  // One bad signature costs that entry, not the whole read.
  EXPECT_EQ(nodes.size(), kNodes - 2);
  EXPECT_EQ(active.size(), kNodes - 4);
  EXPECT_FALSE(has(nodes, broken));
  EXPECT_FALSE(has(nodes, cluster_->node(4).id()));
  for (std::size_t i : {1, 2}) {
    EXPECT_TRUE(has(nodes, cluster_->node(i).id()));
    EXPECT_FALSE(has(active, cluster_->node(i).id()));
  }
}

TEST_F(RegistryTest, CachedWhileYoungerThanMaxAgeAndDroppedOnlyByNewerVersions) {
  auto client = connect();
  auto first = load(*client);
  ASSERT_TRUE(first);
  clock_->advance(59s);
  auto cached = load(*client);
  ASSERT_TRUE(cached);
  // The same pointer means the same snapshot object, not merely an equal one.
  EXPECT_EQ(cached->get(), first->get());
  EXPECT_EQ(plane().request_count("ListNodes"), 1u);
  // This brings the age to exactly 60s, which already counts as too old.
  clock_->advance(1s);
  auto again = load(*client);
  ASSERT_TRUE(again);
  // The first result still holds the old snapshot, so the new one cannot turn up at the same
  // address.
  EXPECT_NE(again->get(), first->get());
  EXPECT_EQ(plane().request_count("ListNodes"), 2u);

  // The snapshot is at 1.1: equal and older reports keep it; a higher epoch with a lower
  // version number drops it.
  for (const store_proto::VersionNo v : {store_proto::VersionNo{1, 1}, store_proto::VersionNo{0, 9}}) {
    client->nodes().invalidate_registry(v);
    ASSERT_TRUE(load(*client));
    EXPECT_EQ(plane().request_count("ListNodes"), 2u);
  }
  // The clock has not moved since the last read, so only the invalidation can cause the third
  // request.
  client->nodes().invalidate_registry({2, 0});
  ASSERT_TRUE(load(*client));
  EXPECT_EQ(plane().request_count("ListNodes"), 3u);
}

TEST_F(RegistryTest, FailuresOfEitherRequestCacheNothing) {
  auto client = connect();
  // GetConfig refused while ListNodes works: the version is accepted, nothing is cached.
  plane().set_canned("GetConfig", ApiResponse::Denied{"нет"}, 1);
  auto refused = load(*client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GetConfig: Denied(\"нет\")");
  // Acceptance happens once the listing has passed its checks, before the config is known, so it
  // survives the failed load.
  EXPECT_TRUE(client->nodes().accepted_registry_version());

  // A reply of the wrong kind is an error too, even when it reports success.
  plane().set_canned("ListNodes", ApiResponse::Ok{}, 1);
  auto wrong = load(*client);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "ListNodes: Ok");

  ASSERT_TRUE(load(*client));
  // Three loads made three listings but only two config requests: the second load failed at
  // ListNodes and never went on to GetConfig. The third succeeds without age(), as neither failure
  // was cached.
  EXPECT_EQ(plane().request_count("ListNodes"), 3u);
  EXPECT_EQ(plane().request_count("GetConfig"), 2u);
}

}  // namespace
}  // namespace cluster_state_testing
