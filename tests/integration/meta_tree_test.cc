// Metadata blobs on the loopback cluster, directory entries, the root commit loop and tree
// edits: what reaches the nodes, what the control plane sees, what a second device reads.

#include "cluster_state_fixture.h"

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/names.h"
#include "store_core/blake3.h"
#include "store_core/dir_view.h"
#include "store_proto/placement.h"
#include "store_transport/deadline.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"

namespace cluster_state_testing {
namespace {

using cluster::make_account;
using store_client::BatchRef;
using store_client::Commits;
using store_client::Listings;
using store_client::MetaBatch;
using store_client::MetaStore;
using store_client::PathEdit;
using store_client::TreeEdit;
using store_client::TreeWrite;
using store_client::Value32;
using store_core::Bytes;
using store_core::EntryKind;
using store_core::Hash;
using store_proto::CtlResponse;
namespace tree_edit = store_client::tree_edit;

// The helpers look at the cluster from two sides. Node counters and the control plane's stored
// root show what really arrived, while clients show what a device can read back. Tests compare the
// two, so a helper that answered from a client's cache would hide a missing write.
class MetaTreeTest : public ClusterStateTest {
 protected:
  // Derived from the fixture's device key, so an account made for this id matches clients that
  // connect with device_.
  store_proto::PeerId device_id() const { return store_proto::PeerId(device_.public_key()); }

  // Registers the account with the control plane before a client asks for keys. The returned value
  // is kept by tests that later move to the next epoch, since next_epoch builds on it.
  cluster::TestAccount with_account(std::uint64_t epoch = 1) {
    auto acc = make_account(user_, epoch, {device_id()});
    plane().put_account(acc.account);
    return acc;
  }

  // Sums store requests over the whole cluster, refused ones included: with every node scripted to
  // fail, the count still grows. Use holders_of to learn where a blob actually ended up.
  std::uint64_t meta_stores() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).meta_stores();
    return n;
  }
  // Counts nodes that hold the blob now, whichever client wrote it and however many times it was
  // offered.
  std::size_t holders_of(const Hash& h) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).has_blob(h) ? 1 : 0;
    return n;
  }
  // The pointer is borrowed from cluster_, and an unknown id gives nullptr. Tests that dereference
  // it directly rely on ids taken from this cluster's own registry.
  cluster::StorageNode* node_by_id(const store_proto::PeerId& id) {
    for (std::size_t i = 0; i < kNodes; ++i)
      if (cluster_->node(i).id() == id) return &cluster_->node(i);
    return nullptr;
  }
  // Only the nodes of these domains stay Active.
  void keep_active(std::set<std::string> domains) {
    // Works by exclusion: it drains the nodes outside the set and never puts one back to Active,
    // so a second call can only narrow the choice further. The test calls it before connecting, so
    // the client's first look at the registry already shows the drained nodes.
    for (std::size_t i = 0; i < kNodes; ++i) {
      if (!domains.contains(cluster_->node(i).domain()))
        plane().set_node_status(cluster_->node(i).id(), store_proto::NodeStatus::Draining);
    }
  }

  static Bytes blob(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

  // Polls `cond` for up to ten seconds.
  static bool settles(const std::function<bool()>& cond) {
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping, and a timeout is reported only right after a failed test. The steady clock keeps
    // the limit independent of wall-clock changes.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Commits the edits as one change step; gives the new version.
  std::expected<std::uint64_t, ClientError> commit(Client& c, std::vector<std::pair<std::vector<std::string>, TreeEdit>> edits) {
    // PathEdit carries a raw pointer to its edit, and the commit loop may run the step again after
    // a conflict. Shared ownership keeps the edits at one address for all of those runs; the step
    // builds a new list each time because edit_tree consumes it.
    auto held = std::make_shared<std::vector<std::pair<std::vector<std::string>, TreeEdit>>>(std::move(edits));
    auto self = c.shared_from_this();
    Commits::ChangeStep step = [self, held](std::optional<Hash> dir, store_client::EpochKeys keys, BatchRef batch) {
      std::vector<PathEdit> list;
      for (auto& [p, e] : *held) list.push_back(PathEdit{p, &e});
      return wrap(self->commits().edit_tree(dir, std::move(list), 0, std::move(keys), std::move(batch)));
    };
    // Static storage keeps the address handed to commit_root valid for as long as the coroutine
    // may look at it.
    static const bool release = false;
    return run([&]() { return c.commits().commit_root(step, &release); });
  }
  // Bridges two result types: edit_tree gives a Hash, while a change step must give an optional
  // one. Success therefore always carries a hash here, and errors pass through unchanged. The
  // inner coroutine is taken by value so that this frame owns it while suspended.
  static asio::awaitable<std::expected<std::optional<Hash>, ClientError>> wrap(
      asio::awaitable<std::expected<Hash, ClientError>> inner) {
    auto r = co_await std::move(inner);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::optional<Hash>(*r);
  }

  // The value is 32 copies of one byte, not the hash of a stored blob. Tests may compare it but
  // must not follow it to a file record. The last field is the entry id; left empty, a new entry
  // gets an id drawn by the edit.
  static TreeEdit put_file(std::uint8_t v) {
    Value32 value;
    value.fill(v);
    return tree_edit::Put{EntryKind::File, value, std::nullopt, std::nullopt};
  }

  // Asks the control plane's own state, without a client, so it shows what was committed rather
  // than what a device believes. It is empty until the user has a root.
  std::optional<Hash> root_dir() {
    auto r = plane().root(user_);
    if (!r) return std::nullopt;
    return r->dir;
  }

  // Puts an unrelated blob into the same batch as a real edit, so that the commit has something no
  // listing refers to. Parameters are taken by value because the coroutine outlives the call that
  // starts it; the shared edit also keeps the raw pointer in the list valid across the awaits.
  static asio::awaitable<std::expected<std::optional<Hash>, ClientError>> stray_then_edit(
      std::shared_ptr<Client> self, std::shared_ptr<TreeEdit> edit, std::shared_ptr<Hash> stray,
      std::optional<Hash> dir, store_client::EpochKeys keys, BatchRef batch) {
    Bytes stray_blob{9, 9, 9};
    // The batch is copied here, not moved, because the edit below must write into the same one.
    auto s = co_await self->meta().put_meta(std::move(stray_blob), batch);
    if (!s) co_return std::unexpected(std::move(s).error());
    *stray = *s;
    std::vector<PathEdit> list(1);
    list[0].path = {"a", "x"};
    list[0].edit = edit.get();
    auto r = co_await self->commits().edit_tree(dir, std::move(list), 0, std::move(keys), batch);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::optional<Hash>(*r);
  }

  // Everything but the path keeps its default, so the write carries no condition unless a test
  // sets one.
  TreeWrite write_at(std::vector<std::string> path) {
    TreeWrite w;
    w.path = std::move(path);
    return w;
  }
};

// ---- metadata blobs ----

TEST_F(MetaTreeTest, WritesCountDistinctDomainsAgainstTheQuorum) {
  // Leaves six nodes but only three domains, one short of the quorum of four, so a count by node
  // instead of by domain would wrongly succeed.
  keep_active({"d0", "d1", "d2"});  // nodes 0-2 and 11-13: two per domain
  auto client = connect();
  // With no batch given, the blob goes to the nodes at once instead of being collected for a later
  // commit.
  auto r = run([&]() { return client->meta().put_meta(blob(100, 1)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "кворум записи не набран: 3 из 4");
  // One candidate per domain, each asked once; inactive nodes never.
  EXPECT_EQ(meta_stores(), 3u);
  // These nodes belong to the drained domains. Their zero counts show that a short quorum does not
  // make the client fall back on inactive nodes.
  for (std::size_t i = 3; i < 11; ++i) EXPECT_EQ(cluster_->node(i).meta_stores(), 0u) << i;
}

TEST_F(MetaTreeTest, AFailedHolderPullsInTheNextCandidate) {
  auto client = connect();
  const Bytes b = blob(100, 2);
  const Hash h = store_core::blake3::hash(b);
  // The test ranks candidates from the registry the client itself loads, so both work from the
  // same node list and the order can be predicted.
  auto reg = run([&]() { return client->nodes().load_registry(); });
  ASSERT_TRUE(reg);
  const auto candidates = store_proto::placement::providers((*reg)->active, h.bytes, 7);
  // One candidate per domain, eleven domains in all: seven wanted holders and four spares.
  ASSERT_EQ(candidates.size(), 11u);
  // Positions 2 and 4 lie among the first seven, so five stores succeed in the first pass. That
  // already meets the quorum of four, yet the write is expected to go on to positions 7 and 8
  // until seven nodes hold the blob: 9 asked, 2 refused, 7 stored.
  node_by_id(candidates[2].node_id)->script_always(CtlResponse(CtlResponse::Failed{"нет"}));
  node_by_id(candidates[4].node_id)->script_always(CtlResponse(CtlResponse::Failed{"нет"}));
  ASSERT_TRUE(run([&]() { return client->meta().put_meta(b); }));
  // Two failures: the eighth and ninth candidates, in order; the rest never asked.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    EXPECT_EQ(node_by_id(candidates[i].node_id)->meta_stores(), i < 9 ? 1u : 0u) << i;
  }
  EXPECT_EQ(holders_of(h), 7u);
}

// Only nodes 0 and 1 can accept, so at most two of the four needed domains answer well and the
// write must fail. One quota refusal among many plain failures has to decide the error, because
// the user can act on it, whereas a bare quorum count would hide the cause.
TEST_F(MetaTreeTest, AQuotaRefusalAmongTooFewHoldersIsTheError) {
  for (std::size_t i = 0; i < kNodes; ++i) {
    if (i == 5) {
      cluster_->node(i).script_always(CtlResponse(CtlResponse::QuotaExceeded{}));
    } else if (i > 1) {
      cluster_->node(i).script_always(CtlResponse(CtlResponse::Failed{"нет места"}));
    }
  }
  auto client = connect();
  auto r = run([&]() { return client->meta().put_meta(blob(10, 3)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::QuotaExceeded);
  EXPECT_EQ(r.error().display(), ClientError::quota_exceeded().display());
}

TEST_F(MetaTreeTest, AFlushFailingInItsFirstChunkNeverSendsTheLast) {
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).script_always(CtlResponse(CtlResponse::Failed{"нет"}));
  auto client = connect();
  std::vector<std::pair<Hash, Bytes>> items;
  // One more than the 32 blobs of a chunk, each with its own fill byte so that all 33 hashes
  // differ.
  for (std::size_t i = 0; i < 33; ++i) {
    Bytes b = blob(20, static_cast<std::uint8_t>(i));
    // Hashing before the bytes leave is sound in one expression: std::move only casts, and b is
    // emptied when the pair is built, after both arguments have been evaluated.
    items.emplace_back(store_core::blake3::hash(b), std::move(b));
  }
  auto r = run([&]() { return client->meta().flush(items); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "кворум записи не набран: 0 из 4");
  // 32 blobs, each offered to its seven holders and then to the four other domains' spares:
  // the 33rd never went out.
  EXPECT_EQ(meta_stores(), 32u * 11u);
}

// The client is held by value so that it lives as long as this coroutine, and the items are moved
// on into the flush, leaving the caller no copy that could keep the bytes alive by accident.
asio::awaitable<bool> flush_within(std::shared_ptr<Client> client, std::vector<std::pair<Hash, Bytes>> items,
                                   std::chrono::milliseconds limit) {
  auto flushing = client->meta().flush(std::move(items));
  auto done = co_await store_transport::within(std::move(flushing), limit);
  co_return done.has_value();
}

// A flush given up on returns at once, while its stores are still on their first pass; they go
// on to their second with bytes of their own (read from the caller's list, ASan sees a use
// after free).
TEST_F(MetaTreeTest, AFlushGivenUpOnLeavesItsStoresTheirBytes) {
  cluster::NodeFaults slow;
  // Six times the 50 ms limit used below, so the flush is abandoned while the first requests still
  // wait for an answer. The scripted refusals then force a second pass, which is where the blob
  // bytes are needed again.
  slow.first_byte_delay = 300ms;
  for (std::size_t i = 0; i < kNodes; ++i) {
    cluster_->node(i).set_faults(slow);
    cluster_->node(i).script_always(CtlResponse(CtlResponse::Failed{"нет"}));
  }
  auto client = connect();
  std::vector<std::pair<Hash, Bytes>> items;
  for (std::uint8_t i = 0; i < 3; ++i) {
    Bytes b = blob(64 << 10, static_cast<std::uint8_t>(60 + i));
    items.emplace_back(store_core::blake3::hash(b), std::move(b));
  }
  std::vector<Hash> hashes;
  // The hashes are copied out first because the items are moved away in the next call, and the
  // check at the end still needs them.
  for (const auto& [h, b] : items) hashes.push_back(h);
  EXPECT_FALSE(run([&]() { return flush_within(client, std::move(items), 50ms); }));
  // Each blob to its seven holders, then to the four other domains' spares; then it is let go.
  const auto ended = [&] {
    if (meta_stores() != 3u * 11u) return false;
    for (const auto& h : hashes)
      if (client->net()->in_use_count(h) != 0) return false;
    return true;
  };
  // The two passes are delayed by 300 ms each, so normal completion is far inside this limit; it
  // only keeps a stuck store from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(ended()) << meta_stores();
}

TEST_F(MetaTreeTest, ReadsAreHedgedAndPassOverBadHolders) {
  auto writer = connect();
  const Bytes b = blob(64 << 10, 4);
  auto put = run([&]() { return writer->meta().put_meta(b); });
  ASSERT_TRUE(put) << put.error().display();
  const Hash h = *put;
  auto reg = run([&]() { return writer->nodes().load_registry(); });
  ASSERT_TRUE(reg);
  // Slots are in the order a reader tries them, and a slot may be empty, hence the checks before
  // use. The test slows slot 0 and expects slot 1 to answer.
  auto placed = store_proto::placement::place((*reg)->nodes, h.bytes, 7);
  ASSERT_TRUE(placed[0] && placed[1]);
  auto* first = node_by_id(placed[0]->node_id);
  auto* second = node_by_id(placed[1]->node_id);
  ASSERT_TRUE(first && second);

  // A slow first holder: one hedge later the second is asked, and answers.
  cluster::NodeFaults slow;
  // Much longer than the wait before a hedge, so the second holder answers well before the first
  // one sends its first byte.
  slow.first_byte_delay = 2000ms;
  first->set_faults(slow);
  // A new client has an empty cache, so the read must go to the nodes; the writer might answer
  // from memory. No account was registered either: fetching a blob by its hash needs no keys.
  auto reader = connect(config(), account_file(), store_core::crypto::SigningKey::generate());
  auto got = run([&]() { return reader->meta().fetch_meta(h); });
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, b);
  EXPECT_EQ(second->blob_gets(), 1u);
  // The first request was dropped with the answer: when the slow holder starts sending it finds
  // the stream stopped, and the holder is not taken for a failed one.
  ASSERT_TRUE(settles([&] { return first->answers_cut() + first->answers_done() > 0; }));
  EXPECT_EQ(first->answers_cut(), 1u);
  EXPECT_EQ(first->answers_done(), 0u);
  // Losing a hedge must not count as a failure, or ordinary slowness would push a working holder
  // out of later reads.
  EXPECT_FALSE(reader->net()->recently_failed(first->id()));
  // Cached now: no request at all.
  const auto gets_before = second->blob_gets();
  ASSERT_TRUE(run([&]() { return reader->meta().fetch_meta(h); }));
  EXPECT_EQ(second->blob_gets(), gets_before);
  first->set_faults({});

  // A corrupt holder is passed over.
  cluster::NodeFaults corrupt;
  corrupt.corrupt = true;
  first->set_faults(corrupt);
  // The previous reader has the blob cached and would never ask the corrupt holder, so another
  // fresh client is needed.
  auto third = connect(config(), account_file(), store_core::crypto::SigningKey::generate());
  auto good = run([&]() { return third->meta().fetch_meta(h); });
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(*good, b);
  first->set_faults({});

  // Every holder gone.
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_down();
  auto fourth = connect(config(), account_file(), store_core::crypto::SigningKey::generate());
  auto none = run([&]() { return fourth->meta().fetch_meta(h); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "блоб метаданных " + h.to_string() + " недоступен");
}

// Only a blob that every asked holder says it lacks is absent; a holder that could not answer
// (down) or answered bytes that do not verify leaves it unreached.
TEST_F(MetaTreeTest, AReadIsAbsentOnlyWhenEveryHolderSaysSo) {
  auto writer = connect();
  // The two flags choose what the single remaining holder does; with both off, it drops the blob
  // too and nobody has it.
  struct Case {
    const char* what;
    bool down;
    bool corrupt;
    ClientError::Miss miss;
  };
  const Case cases[] = {
      {"every holder lacks it", false, false, ClientError::Miss::Absent},
      {"one holder down", true, false, ClientError::Miss::Unreached},
      {"one holder corrupt", false, true, ClientError::Miss::Unreached},
  };
  // Raised for each case, so the three blobs have different hashes and no case meets another's
  // copies.
  std::uint8_t fill = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto put = run([&]() { return writer->meta().put_meta(blob(100, fill++)); });
    ASSERT_TRUE(put) << put.error().display();
    std::vector<cluster::StorageNode*> holding;
    for (std::size_t i = 0; i < kNodes; ++i)
      if (cluster_->node(i).has_blob(*put)) holding.push_back(&cluster_->node(i));
    ASSERT_GE(holding.size(), 2u);
    // Only the first holder keeps its copy. The others answer honestly that they lack the blob, so
    // the outcome depends on that one holder alone.
    for (std::size_t i = 1; i < holding.size(); ++i) holding[i]->drop_blob(*put);
    cluster::NodeFaults f;
    f.corrupt = c.corrupt;
    holding[0]->set_faults(f);
    if (c.down) holding[0]->set_down();
    if (!c.down && !c.corrupt) holding[0]->drop_blob(*put);
    // A fresh reader starts with no cached blobs and no memory of nodes that failed in the
    // previous case.
    auto reader = connect(config(), account_file(), store_core::crypto::SigningKey::generate());
    auto got = run([&]() { return reader->meta().fetch_meta(*put); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ClientError::Kind::MetaUnavailable);
    EXPECT_EQ(got.error().miss(), c.miss);
    EXPECT_EQ(got.error().display(), "блоб метаданных " + put->to_string() + " недоступен");
    // The node is restored before the next case, whose write may choose it as a holder again.
    holding[0]->set_faults({});
    if (c.down) holding[0]->set_up();
  }
}

TEST_F(MetaTreeTest, TheCacheKeepsItsBoundsAndDropsTheOldestFirst) {
  auto client = connect();
  // Made-up hashes are enough here: the cache files a blob under the hash it is given, without
  // comparing it with the bytes.
  auto hash_of = [](std::uint8_t n) {
    Hash h;
    h.bytes[0] = n;
    return h;
  };
  // Exactly the largest size that is still cached; one byte more, just below, is turned away
  // without disturbing what is already held.
  const Bytes big(MetaStore::kMetaCacheBlobMax, 1);
  client->meta().cache_meta(hash_of(0), big);
  EXPECT_EQ(client->meta().meta_cache_size().first, 1u);
  client->meta().cache_meta(hash_of(1), Bytes(MetaStore::kMetaCacheBlobMax + 1, 1));
  EXPECT_FALSE(client->meta().cached_meta(hash_of(1)));
  // Two of 16 MiB fill 32 MiB; one byte more drops the oldest, and only it.
  client->meta().cache_meta(hash_of(2), big);
  EXPECT_EQ(client->meta().meta_cache_size(), (std::pair<std::size_t, std::uint64_t>{2, MetaStore::kMetaCacheBytesMax}));
  client->meta().cache_meta(hash_of(9), Bytes{1});
  EXPECT_EQ(client->meta().meta_cache_size(), (std::pair<std::size_t, std::uint64_t>{2, MetaStore::kMetaCacheBlobMax + 1}));
  EXPECT_FALSE(client->meta().cached_meta(hash_of(0)));
  EXPECT_TRUE(client->meta().cached_meta(hash_of(2)));
  EXPECT_EQ(client->meta().cached_meta(hash_of(9)), Bytes{1});
  // A run of writes, as commits into a big folder make, never holds more than the bound.
  for (int i = 0; i < 200; ++i) {
    Hash h;
    h.bytes[0] = 0x80;
    h.bytes[1] = static_cast<std::uint8_t>(i);
    client->meta().cache_meta(h, Bytes(std::size_t{1} << 20, static_cast<std::uint8_t>(i)));
    ASSERT_LE(client->meta().meta_cache_size().second, MetaStore::kMetaCacheBytesMax);
  }
  // 32 MiB of bound divided by 1 MiB blobs: the cache ends exactly full, so eviction stops as soon
  // as the total fits.
  EXPECT_EQ(client->meta().meta_cache_size().first, 32u);
}

// ---- directory entries ----

TEST_F(MetaTreeTest, WalksRefuseTamperedEntriesAndFilesOnTheWay) {
  with_account();
  auto client = connect();
  // Gives a file directly in the root and one inside a folder that the edit has to create, so the
  // lookups below cover both a single step and a descent.
  ASSERT_TRUE(commit(*client, {{{"a"}, put_file(7)}, {{"d", "x"}, put_file(8)}}));
  const auto top = root_dir();
  ASSERT_TRUE(top);

  auto x = run([&]() { return client->listings().open_entry(top, {"d", "x"}); });
  ASSERT_TRUE(x && *x);
  EXPECT_EQ((*x)->value, std::get<tree_edit::Put>(put_file(8)).value);
  // An absent name is a successful lookup with an empty result. Errors are kept for paths that
  // cannot be walked and for entries that fail their check.
  auto missing = run([&]() { return client->listings().open_entry(top, {"d", "y"}); });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto through = run([&]() { return client->listings().open_entry(top, {"a", "b"}); });
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().display(), "не каталог: a");

  // The same listing with one entry altered: its MAC, then its value.
  auto listing = run([&]() { return client->meta().read_meta(top); });
  ASSERT_TRUE(listing);
  auto keys = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(keys);
  // Names are stored sealed, so the entry cannot be found by comparing plain text. The lookup key
  // is derived from the name with the epoch's name key.
  const auto key = store_client::names::name_nonce(keys->names, store_core::as_bytes(std::string_view("a")));
  const std::size_t at = Listings::find_entry(*listing, store_client::names::check_listing(*keys, *listing), key);
  ASSERT_NE(at, Listings::npos);
  for (int change = 0; change < 2; ++change) {
    auto forged = *listing;
    auto& e = forged.entries[at];
    // The reference points into the copied listing, so each round alters one bit of a fresh copy
    // and leaves the original untouched.
    if (change == 0) {
      e.name.back() ^= 1;
    } else {
      e.value[0] ^= 1;
    }
    // The altered listing stays in a batch and is read back through it, so the cluster never
    // stores it. Its blob hash is valid for its bytes, which means only the check of the entry
    // itself can catch the change.
    auto batch = std::make_shared<MetaBatch>();
    auto h = run([&]() { return client->meta().put_meta(store_core::format::encode_dir(forged), batch); });
    ASSERT_TRUE(h);
    auto r = run([&]() { return client->listings().open_entry(*h, {"a"}, batch); });
    ASSERT_FALSE(r) << change;
    // The message quotes the value as it stands in the altered entry, so in the second round the
    // expected text contains the flipped bit.
    EXPECT_EQ(r.error().display(), "control plane: запись каталога " + store_core::to_hex(e.value) +
                                       " не проходит проверку: каталог подменён или повреждён")
        << change;
  }
}

// ---- the commit loop ----

TEST_F(MetaTreeTest, ConflictsEndInContentionAndNoChangeSendsNothing) {
  with_account();
  auto c0 = config();
  // With no attempts allowed, the loop ends before its first step, which is why not even GetRoot
  // is counted.
  c0.max_cas_attempts = 0;
  auto none = connect(c0, account_file(), device_);
  auto r0 = run([&]() { return none->commits().update_tree({write_at({"f"})}); });
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().display(), "корень меняется слишком часто: 0 конфликтов CAS подряд");
  EXPECT_EQ(plane().request_count("CasRoot"), 0u);
  EXPECT_EQ(plane().request_count("GetRoot"), 0u);

  auto client = connect();
  cluster::ControlFaults f;
  // Exactly the number of attempts the default configuration makes. One fewer conflict would let
  // the last attempt succeed, so this checks the limit as well as the error text.
  f.force_conflicts = 20;
  plane().set_faults(0, f);
  auto r = run([&]() { return client->commits().update_tree({write_at({"f"})}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "корень меняется слишком часто: 20 конфликтов CAS подряд");
  EXPECT_EQ(plane().request_count("CasRoot"), 20u);
  plane().set_faults(0, {});

  auto ok = run([&]() { return client->commits().update_tree({write_at({"f"})}); });
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_TRUE((*ok)[0].applied);
  // Version 1 after twenty refused attempts shows that a conflict leaves no trace in the root.
  EXPECT_EQ((*ok)[0].version, 1u);

  // A condition that fails: no change, so neither Store nor CasRoot.
  const auto stores = meta_stores();
  const auto cas = plane().request_count("CasRoot");
  auto w = write_at({"f"});
  // The file was created just above, so requiring its absence must fail. The write is then
  // reported as not applied, and its number comes back so the caller can match the result to the
  // request.
  w.condition = store_client::write_cond::Absent{};
  w.number = 77;
  auto skipped = run([&]() { return client->commits().update_tree({w}); });
  ASSERT_TRUE(skipped);
  EXPECT_FALSE((*skipped)[0].applied);
  EXPECT_EQ((*skipped)[0].number, 77u);
  EXPECT_EQ(meta_stores(), stores);
  EXPECT_EQ(plane().request_count("CasRoot"), cas);
}

TEST_F(MetaTreeTest, AStaleEpochRefreshesOnceAndCommitsUnderTheNewOne) {
  auto acc = with_account(1);
  auto client = connect();
  // Loads the epoch 1 keys into the client before the account moves on. Without it, the client
  // would fetch epoch 2 at the start and never meet the refusal.
  ASSERT_TRUE(run([&]() { return client->epochs().current_keys(); }));
  plane().put_account(cluster::next_epoch(acc, {device_id()}).account);
  plane().refuse_stale_epoch(1);
  const auto accounts = plane().request_count("GetAccount");
  auto r = run([&]() { return client->commits().update_tree({write_at({"f"})}); });
  ASSERT_TRUE(r) << r.error().display();
  // A further account request proves that the keys were fetched again, and the root's epoch below
  // proves that they were used.
  EXPECT_GT(plane().request_count("GetAccount"), accounts);
  ASSERT_TRUE(plane().root(user_));
  EXPECT_EQ(plane().root(user_)->epoch, 2u);
}

TEST_F(MetaTreeTest, ACasRootAppliedButUnansweredSucceeds) {
  with_account();
  auto client = connect();
  cluster::ControlFaults f;
  // The control plane applies the change but its answer is lost, so the client cannot tell this
  // from a request that never arrived.
  f.drop_answers = 1;
  plane().set_faults(0, f);
  auto r = run([&]() { return client->commits().update_tree({write_at({"f"})}); });
  plane().set_faults(0, {});
  // The control-plane client sends the same root again, which meets itself: success.
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)[0].version, 1u);
  ASSERT_TRUE(plane().root(user_));
  // Version 2 would mean that the repeated request had been taken for a second change.
  EXPECT_EQ(plane().root(user_)->version, 1u);
}

TEST_F(MetaTreeTest, OnlyBlobsTheNewRootReachesAreStored) {
  with_account();
  auto client = connect();
  // The edit and the place for the stray's hash are shared with the step, which may run more than
  // once and inside a coroutine; the test reads the hash after the commit.
  auto held = std::make_shared<TreeEdit>(put_file(1));
  auto stray_hash = std::make_shared<Hash>();
  auto self = client;
  Commits::ChangeStep step = [self, held, stray_hash](std::optional<Hash> dir, store_client::EpochKeys keys,
                                                      BatchRef batch) {
    return stray_then_edit(self, held, stray_hash, dir, std::move(keys), std::move(batch));
  };
  static const bool release = false;
  auto v = run([&]() { return client->commits().commit_root(step, &release); });
  ASSERT_TRUE(v) << v.error().display();
  // The stray was in the commit's batch, yet no node has it: what is sent is chosen by following
  // the new root, not by emptying the batch.
  EXPECT_EQ(holders_of(*stray_hash), 0u);
  const auto top = root_dir();
  ASSERT_TRUE(top);
  EXPECT_GE(holders_of(*top), 4u);
  // Two listings (the top and "a"), nothing else.
  EXPECT_EQ(meta_stores(), 14u);
}

// ---- history ----

TEST_F(MetaTreeTest, HistoryStaysBoundedAndReachesTheNodes) {
  with_account();
  auto client = connect();
  auto other = connect(config(), account_file(), device_);
  std::size_t longest = 0;
  // 25 writes to one path exceed the expected limit of 19 records, so the chain must first grow
  // and then be cut while newer versions still arrive.
  for (int i = 0; i < 25; ++i) {
    auto w = write_at({"docs", "f.txt"});
    w.mtime = i;
    auto r = run([&]() { return client->commits().update_tree({w}); });
    ASSERT_TRUE(r) << i << ": " << r.error().display();
    // Another device walks the chain from the nodes only.
    auto fresh = connect(config(), account_file(), device_);
    auto entry = run([&]() { return fresh->listings().open_entry(root_dir(), {"docs", "f.txt"}); });
    ASSERT_TRUE(entry && *entry) << i;
    // The entry's value is the hash of the newest file record, and a record's aux field holds the
    // hash of the one before it. An empty aux ends the chain, so a cut must leave a last record
    // without a link to a blob that no longer exists.
    std::optional<Hash> next = Hash(store_core::FixedBytes<32>((*entry)->value));
    std::size_t n = 0;
    while (next) {
      auto b = run([&]() { return fresh->meta().fetch_meta(*next); });
      ASSERT_TRUE(b) << i << ": " << b.error().display();
      auto rec = store_core::format::decode_file_record(*b);
      ASSERT_TRUE(rec);
      ++n;
      next = rec->aux ? std::optional<Hash>(Hash(store_core::FixedBytes<32>(*rec->aux))) : std::nullopt;
    }
    EXPECT_LE(n, 19u) << i;
    // Holds exactly when n is at most i + 1: after the first write there can be one record, after
    // the fifth at most five.
    EXPECT_EQ(n, std::min<std::size_t>(i + 1, n)) << i;
    longest = std::max(longest, n);
  }
  // The upper limit alone would also pass if history were thrown away, so the test demands that
  // the full length is really reached.
  EXPECT_EQ(longest, 19u);
  (void)other;
}

// ---- edits ----

TEST_F(MetaTreeTest, EditsTouchEachListingOnceAndMoveItToTheCurrentEpoch) {
  auto acc = with_account(1);
  auto client = connect();
  ASSERT_TRUE(commit(*client, {{{"a", "w"}, put_file(1)}, {{"b", "v"}, put_file(2)}}));
  const auto before = root_dir();
  auto old_top = run([&]() { return client->meta().read_meta(before); });
  ASSERT_TRUE(old_top);
  EXPECT_EQ(old_top->epoch, 1u);

  // The account moves on while the stored tree stays in epoch 1. Refreshing explicitly gives the
  // edit the new keys without going through a refused commit.
  plane().put_account(cluster::next_epoch(acc, {device_id()}).account);
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));
  auto keys = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->epoch, 2u);

  auto batch = std::make_shared<MetaBatch>();
  // Declared before the list because PathEdit only points at them; they must stay alive until
  // edit_tree has finished.
  TreeEdit x = put_file(3), y = put_file(4);
  std::vector<PathEdit> list{{{"a", "x"}, &x}, {{"a", "y"}, &y}};
  auto top = run([&]() { return client->commits().edit_tree(before, list, 0, *keys, batch); });
  ASSERT_TRUE(top) << top.error().display();
  // One new listing for "a" and one for the top: each written once.
  EXPECT_EQ(batch->size(), 2u);
  // The new listings exist only in the batch, since edit_tree alone commits nothing. Reads of the
  // new tree therefore have to be given that batch.
  auto new_top = run([&]() { return client->meta().read_meta(*top, batch); });
  ASSERT_TRUE(new_top);
  EXPECT_EQ(new_top->epoch, 2u);
  // Includes the entry for "b", which no edit named: a listing has one epoch, so rewriting the top
  // re-seals all its entries under the new keys.
  for (const auto& e : new_top->entries) EXPECT_TRUE(store_client::names::check_entry(*keys, e));
  for (const char* n : {"w", "x", "y"}) {
    auto e = run([&]() { return client->listings().open_entry(*top, {"a", n}, batch); });
    ASSERT_TRUE(e && *e) << n;
  }
  // "b" was not touched: its listing is the old one, still of epoch 1.
  auto b_old = run([&]() { return client->listings().open_entry(before, {"b"}); });
  auto b_new = run([&]() { return client->listings().open_entry(*top, {"b"}, batch); });
  ASSERT_TRUE(b_old && *b_old && b_new && *b_new);
  // An equal value means the same child listing hash, so the folder's content was not rewritten
  // although its entry in the top was re-sealed.
  EXPECT_EQ((*b_old)->value, (*b_new)->value);
  EXPECT_EQ((*b_old)->id, (*b_new)->id);
}

// Each entry's check as an edit derived it, against a fresh check of the same listing.
void expect_same_checks(const store_client::names::CheckedListing& derived,
                        const store_client::names::CheckedListing& fresh) {
  // Guards the indexing below. A fatal failure here leaves only this helper, so the calling test
  // carries on.
  ASSERT_EQ(derived.size(), fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const auto& a = derived[i];
    const auto& b = fresh[i];
    EXPECT_EQ(std::tie(a.name, a.id, a.name_ok, a.id_ok, a.skip, a.winner),
              std::tie(b.name, b.id, b.name_ok, b.id_ok, b.skip, b.winner))
        << i;
  }
}

// Entries a reader passes over are for reading only: an edit of their folder keeps them byte
// for byte, re-sealed as they are when the folder moves to a new key epoch; the edits reach
// the entry a reader sees, and the same one stays seen after the move.
TEST_F(MetaTreeTest, EditsKeepPassedOverEntries) {
  auto acc = with_account(1);
  auto client = connect();
  auto keys1 = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(keys1);
  using store_client::keys::random_id;
  using store_client::keys::seal_entry;
  const auto value = [](std::uint8_t b) {
    Value32 v;
    v.fill(b);
    return v;
  };
  const store_core::ItemId x = random_id(), y = random_id(), z = random_id();
  // Of two entries with one name, the reader is expected to see the one with the smaller id. The
  // ids are random, so the winner has to be worked out at run time.
  const store_core::ItemId lo = std::min(x, y);
  const Bytes extra{7, 7};
  // Built by hand because it holds what a reader passes over: a name that is no path component,
  // two entries named "same", and two names sharing the id z. Five entries are stored, but only
  // "one" and one "same" are visible.
  const store_core::Dir hostile = store_core::Dir::create(
      1, {seal_entry(*keys1, "..", EntryKind::File, value(1), {}, random_id()),
          seal_entry(*keys1, "same", EntryKind::File, value(2), extra, x),
          seal_entry(*keys1, "same", EntryKind::File, value(3), {}, y),
          seal_entry(*keys1, "one", EntryKind::File, value(4), {}, z),
          seal_entry(*keys1, "two", EntryKind::File, value(5), extra, z)});
  auto ha = run([&]() { return client->meta().put_meta(store_core::format::encode_dir(hostile)); });
  ASSERT_TRUE(ha);
  auto top = run([&]() {
    return client->meta().put_meta(store_core::format::encode_dir(
        store_core::Dir::create(1, {seal_entry(*keys1, "a", EntryKind::Dir, ha->bytes, {}, random_id())})));
  });
  ASSERT_TRUE(top);

  auto batch = std::make_shared<MetaBatch>();
  // Finds the folder under the given top and returns both its hash and its decoded listing. It
  // uses EXPECT because ASSERT cannot appear in a function that returns a value.
  const auto listing_of = [&](const Hash& t) {
    auto a = run([&]() { return client->listings().open_entry(t, {"a"}, batch); });
    EXPECT_TRUE(a && *a);
    auto d = run([&]() { return client->meta().read_meta(Hash((*a)->value), batch); });
    EXPECT_TRUE(d);
    return std::make_pair(Hash((*a)->value), *d);
  };
  using Shown = std::map<std::string, std::pair<store_core::ItemId, Value32>>;
  // Lists the folder as a reader would, with a new directory cache per call so that an earlier
  // listing cannot supply the answer.
  const auto shown = [&](const Hash& listing) {
    auto cache = std::make_shared<store_client::MemoryDirCache>();
    auto r = run([&]() { return store_client::items::list_dir(client, cache, listing, false, batch); });
    EXPECT_TRUE(r) << r.error().display();
    Shown out;
    for (auto& e : *r) out[e.name] = {e.id, e.blob.bytes};
    return out;
  };
  // Every entry opened: name, id, kind, value, extra.
  using Opened = std::multiset<std::tuple<std::string, store_core::ItemId, EntryKind, Value32, Bytes>>;
  const auto opened = [&](const store_core::Dir& d, const store_client::EpochKeys& k) {
    Opened out;
    for (const auto& e : d.entries) {
      auto name = store_client::names::check_entry(k, e);
      auto id = store_client::keys::open_dir_id(k, e.extra);
      auto ex = Listings::open_entry_record(k, e);
      EXPECT_TRUE(name && id && ex);
      out.emplace(*name, *id, e.kind, e.value, *ex);
    }
    return out;
  };
  // The choice an edit derives for the listing it wrote is the one a fresh check makes.
  const auto same_choice = [&](const Hash& h, const store_core::Dir& d, const store_client::EpochKeys& k) {
    auto derived = run([&]() { return client->listings().checked_listing(h, d); });
    ASSERT_TRUE(derived);
    expect_same_checks(**derived, store_client::names::check_listing(k, d));
  };
  EXPECT_EQ(shown(*ha), (Shown{{"one", {z, value(4)}}, {"same", {lo, value(lo == x ? 2 : 3)}}}));

  // The same epoch: a new entry and new content for "same"; the rest as it was, byte for byte.
  TreeEdit added = put_file(8), changed = put_file(9);
  std::vector<PathEdit> list{{{"a", "new"}, &added}, {{"a", "same"}, &changed}};
  auto top1 = run([&]() { return client->commits().edit_tree(*top, list, 0, *keys1, batch); });
  ASSERT_TRUE(top1) << top1.error().display();
  auto [h1, a1] = listing_of(*top1);
  for (const auto& e : hostile.entries) {
    auto id = store_client::keys::open_dir_id(*keys1, e.extra);
    ASSERT_TRUE(id);
    // The visible "same" is the one entry given new content, so no exact copy of it remains; the
    // other four must each appear once. Its twin with the larger id is among them, although it has
    // the same name.
    const bool edited = *id == lo;
    EXPECT_EQ(std::count(a1.entries.begin(), a1.entries.end(), e), edited ? 0 : 1);
  }
  // Five entries become six: "new" is added, and the changed "same" takes the place of its old
  // entry instead of joining it.
  EXPECT_EQ(a1.entries.size(), hostile.entries.size() + 1);
  // The new entry's id is drawn by the edit.
  const Shown after{{"new", {store_core::ItemId{}, value(8)}},
                    {"one", {z, value(4)}},
                    {"same", {lo, value(9)}}};
  auto seen1 = shown(h1);
  // Checked before the next line, whose operator[] would otherwise insert the missing name and
  // hide the failure.
  ASSERT_TRUE(seen1.contains("new"));
  seen1["new"].first = store_core::ItemId{};
  EXPECT_EQ(seen1, after);
  same_choice(h1, a1, *keys1);

  // A new epoch: every entry re-sealed as it is, and the reader sees the same ones.
  plane().put_account(cluster::next_epoch(acc, {device_id()}).account);
  ASSERT_TRUE(run([&]() { return client->epochs().refresh_keys(); }));
  auto keys2 = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(keys2);
  ASSERT_EQ(keys2->epoch, 2u);
  TreeEdit more = put_file(10);
  std::vector<PathEdit> list2{{{"b"}, &more}};
  // Touch "a" too: a Put of "one" with its own value keeps it as it was, in the new epoch.
  TreeEdit same_one = tree_edit::Put{EntryKind::File, value(4), std::nullopt, std::nullopt};
  // An edit of "b" alone would rewrite only the top and leave the folder's listing in epoch 1, so
  // nothing in it would be re-sealed.
  list2.push_back(PathEdit{{"a", "one"}, &same_one});
  auto top2 = run([&]() { return client->commits().edit_tree(*top1, list2, 0, *keys2, batch); });
  ASSERT_TRUE(top2) << top2.error().display();
  auto [h2, a2] = listing_of(*top2);
  EXPECT_EQ(a2.epoch, 2u);
  // Also covers the passed-over entries: their ids and extra bytes must come through the change of
  // keys, not only what a reader can see.
  EXPECT_EQ(opened(a2, *keys2), opened(a1, *keys1));
  auto seen2 = shown(h2);
  seen2["new"].first = store_core::ItemId{};
  EXPECT_EQ(seen2, after);
  same_choice(h2, a2, *keys2);
}

// A listing whose entries are all kept: an edit copies the entries it leaves alone and derives
// the new choice from the old one where it can. Each case's listing must read back as a fresh
// check reads it, and be stored as the encoder writes it.
TEST_F(MetaTreeTest, EditsOfAPlainListingChooseAsAFreshCheck) {
  with_account(1);
  auto client = connect();
  auto keys = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(keys);
  using store_client::keys::random_id;
  using store_client::keys::seal_entry;
  Value32 v{};
  v.fill(4);
  const store_core::ItemId p = random_id(), q = random_id(), r = random_id();
  auto base = run([&]() {
    return client->meta().put_meta(store_core::format::encode_dir(store_core::Dir::create(
        1, {seal_entry(*keys, "p", EntryKind::File, v, {}, p), seal_entry(*keys, "q", EntryKind::File, v, {}, q),
            seal_entry(*keys, "r", EntryKind::File, v, {}, r)})));
  });
  ASSERT_TRUE(base);
  auto top = run([&]() {
    return client->meta().put_meta(store_core::format::encode_dir(
        store_core::Dir::create(1, {seal_entry(*keys, "a", EntryKind::Dir, base->bytes, {}, random_id())})));
  });
  ASSERT_TRUE(top);
  // Sets the id explicitly, which is how a case can carry an id to a new name or make two entries
  // collide on one.
  const auto with_id = [&](const store_core::ItemId& id) {
    return TreeEdit(tree_edit::Put{EntryKind::File, v, std::nullopt, id});
  };
  struct Case {
    std::string what;
    std::vector<std::pair<std::vector<std::string>, TreeEdit>> edits;
    std::set<std::string> shown;
  };
  // Where two entries end up sharing an id, the name that sorts first is the one shown: q stays
  // over s, and p over r. In the rename, q's old entry is removed in the same edit, so t holds the
  // id alone. The entry named ".." is passed over by readers.
  const Case cases[] = {
      {"a new name", {{{"a", "s"}, put_file(1)}}, {"p", "q", "r", "s"}},
      {"a new name under a taken id", {{{"a", "s"}, with_id(q)}}, {"p", "q", "r"}},
      {"a rename within the folder", {{{"a", "q"}, TreeEdit(tree_edit::Remove{})}, {{"a", "t"}, with_id(q)}}, {"p", "r", "t"}},
      {"new content under another entry's id", {{{"a", "p"}, with_id(r)}}, {"p", "q"}},
      {"a name that is no path component", {{{"a", ".."}, put_file(2)}}, {"p", "q", "r"}},
      {"a removal", {{{"a", "r"}, TreeEdit(tree_edit::Remove{})}}, {"p", "q"}},
      {"a folder made on the way", {{{"a", "sub", "f"}, put_file(3)}}, {"p", "q", "r", "sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits the same starting tree into its own batch and commits nothing, so the cases
    // do not build on one another.
    auto batch = std::make_shared<MetaBatch>();
    std::vector<PathEdit> list;
    // Points into the case table, which outlives the run.
    for (const auto& [path, edit] : c.edits) list.push_back(PathEdit{path, &edit});
    auto edited = run([&]() { return client->commits().edit_tree(*top, list, 0, *keys, batch); });
    ASSERT_TRUE(edited) << edited.error().display();
    auto a = run([&]() { return client->listings().open_entry(*edited, {"a"}, batch); });
    ASSERT_TRUE(a && *a);
    const Hash h((*a)->value);
    // Takes the raw bytes instead of a decoded listing, because the next check is about the
    // encoding: decoding and encoding again must give exactly what the edit stored.
    auto blob = run([&]() { return client->meta().fetch_meta(h, batch); });
    ASSERT_TRUE(blob);
    auto d = store_core::format::decode_dir(*blob);
    ASSERT_TRUE(d);
    EXPECT_EQ(*blob, store_core::format::encode_dir(*d));
    auto derived = run([&]() { return client->listings().checked_listing(h, *d); });
    ASSERT_TRUE(derived);
    const auto fresh = store_client::names::check_listing(*keys, *d);
    expect_same_checks(**derived, fresh);
    // Collects the names that the fresh check keeps. Agreement between the two checks is not
    // enough, since both could make the same wrong choice.
    std::set<std::string> kept;
    for (const auto& y : fresh)
      if (y.kept()) kept.insert(y.name);
    EXPECT_EQ(kept, c.shown);
  }
}

// The listings a commit keeps using stay read while others pass through the bound: those used
// least recently make room, not all of them at once and not the first read.
TEST_F(MetaTreeTest, ListingsInUseOutlastOthersAtTheBound) {
  with_account();
  auto client = connect();
  // Makes a listing of n entries without sealing them, as only its size matters here. The tag and
  // a two-byte index keep names distinct, for example tag 1 with index 300 gives the bytes 1, 1,
  // 44. The check list gets the same length as the entries.
  const auto listing_of = [](std::size_t n, std::uint8_t tag) {
    std::vector<store_core::DirEntry> entries(n);
    for (std::size_t i = 0; i < n; ++i) entries[i].name = {tag, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    auto l = std::make_shared<store_client::names::ReadListing>();
    l->view = *store_core::DirView::parse(
        std::make_shared<const Bytes>(store_core::format::encode_dir(store_core::Dir::create(1, std::move(entries)))));
    l->checked = std::make_shared<const store_client::names::CheckedListing>(n);
    return l;
  };
  // Three listings of this size fit within the bound and a fourth does not, so from then on each
  // insertion has to push one out.
  const std::size_t third = Listings::kCheckedEntriesMax / 3;
  const Hash used = store_core::blake3::hash(Bytes{1}), passing = store_core::blake3::hash(Bytes{2});
  client->listings().cache_listing(used, listing_of(third, 1));
  client->listings().cache_listing(passing, listing_of(third, 2));
  for (std::uint8_t i = 3; i < 8; ++i) {
    // The read itself matters: it marks the listing as recently used. When listing 4 arrives,
    // "passing" is the least recently used and goes; listing 5 pushes out 3, and so on, while
    // "used" has always just been read.
    ASSERT_TRUE(client->listings().cached_listing(used)) << int(i);
    client->listings().cache_listing(store_core::blake3::hash(Bytes{i}), listing_of(third, i));
  }
  EXPECT_TRUE(client->listings().cached_listing(used));
  EXPECT_FALSE(client->listings().cached_listing(passing));
  // The newest listing must be present too, so making room cannot work by refusing the one that
  // arrives.
  EXPECT_TRUE(client->listings().cached_listing(store_core::blake3::hash(Bytes{7})));
}

TEST_F(MetaTreeTest, MissingFoldersAreCreatedButNotUpdatedInto) {
  with_account();
  auto client = connect();
  // One Put creates the three folders on its way; the lookups then check the file at the end and
  // that "c" is a folder.
  ASSERT_TRUE(commit(*client, {{{"a", "b", "c", "f"}, put_file(1)}}));
  auto f = run([&]() { return client->listings().open_entry(root_dir(), {"a", "b", "c", "f"}); });
  ASSERT_TRUE(f && *f);
  auto c = run([&]() { return client->listings().open_entry(root_dir(), {"a", "b", "c"}); });
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->kind, EntryKind::Dir);

  auto keys = run([&]() { return client->epochs().current_keys(); });
  ASSERT_TRUE(keys);
  struct Case {
    std::vector<std::string> path;
    TreeEdit edit;
    std::string error;
  };
  // Only Put creates missing folders. Update and Remove stop at the first missing step, so the
  // message names a/x and not the full a/x/y. A Put may not turn a folder into a file or a file
  // into a folder, and a path that runs through a file is refused at that file, before its last
  // component is considered.
  std::vector<Case> cases = {
      {{"a", "x", "y"}, tree_edit::Update{Bytes{1}}, "нет такого пути: a/x"},
      {{"a", "x", "y"}, tree_edit::Remove{}, "нет такого пути: a/x"},
      {{"a", "b", "c"}, put_file(2), "это каталог: a/b/c"},
      {{"a", "b", "c", "f"}, tree_edit::Put{EntryKind::Dir, {}, std::nullopt, std::nullopt}, "не каталог: a/b/c/f"},
      {{"a", "b", "c", "f", "g"}, put_file(2), "не каталог: a/b/c/f"},
  };
  for (const auto& k : cases) {
    // A batch per case keeps a refused edit's leftovers away from the next one. Nothing is
    // committed, so all the cases start from the same root.
    auto batch = std::make_shared<MetaBatch>();
    auto r = run([&]() { return client->commits().edit_path(root_dir(), k.path, 0, k.edit, *keys, batch); });
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().display(), k.error);
  }
}

}  // namespace
}  // namespace cluster_state_testing
