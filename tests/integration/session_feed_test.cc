// The session's change feed and root anchor on the loopback cluster: a session on a temporary
// data folder, its account made by the test, items made through a second device's client.

#include "session_fixture.h"

#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

#include "store_client/net/background.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "feed.h"
#include "session_items.h"
#include "store_ffi/session.h"
#include "support/threads.h"

namespace cluster_state_testing {
namespace {

using store_core::Bytes;
using store_core::ItemId;
using store_ffi::SessionError;
namespace items = store_client::items;
namespace session = store_ffi::session;
using K = SessionError::Kind;

class SessionFeedTest : public SessionFixture {
 protected:
  SessionFeedTest() : SessionFixture(kSessionOnly) {}
  void TearDown() override {
    SessionFixture::TearDown();
    other_lock_ = store_ffi::FileLock();
  }

  ItemId make(const std::shared_ptr<Client>& c, ItemId parent, items::Path path, std::string name, bool dir) {
    const ItemId id = store_client::keys::random_id();
    std::optional<items::Upload> upload;
    if (!dir) {
      items::Upload u;
      store_core::Stripe s;
      s.hash.bytes.fill(3);
      s.k = 8;
      s.m = 6;
      s.shard_len = 64;
      s.shard_hashes.assign(14, s.hash);
      u.content.stripes.push_back(s);
      store_core::FileKey k;
      k.fill(3);
      u.content.keys.push_back(k);
      u.content.lengths.push_back(100);
      upload = u;
    }
    auto r = run([&]() { return items::create(c, parent, path, id, name, 0, upload); });
    EXPECT_TRUE(r) << r.error().display();
    if (r) made_[id] = *r;
    return id;
  }

  // Moves an item made by make() with the other device's client.
  void move(const std::shared_ptr<Client>& c, ItemId id, items::Path known, ItemId to, items::Path to_path) {
    const auto& r = made_.at(id);
    items::ChangeRequest rq;
    rq.id = id;
    rq.known_path = std::move(known);
    rq.expected = {r.content_version, r.metadata_version};
    rq.new_parent = items::NewParent{to, std::move(to_path)};
    auto moved = run([&]() { return items::change(c, rq); });
    ASSERT_TRUE(moved) << moved.error().display();
    made_[id] = *moved->item;
  }

  // The names in one folder as the session lists it.
  std::set<std::string> listed(ItemId folder) {
    auto page = session_.list_dir(folder.to_string());
    EXPECT_TRUE(page) << page.error().display();
    std::set<std::string> out;
    if (page) for (const auto& i : page->items) out.insert(i.name);
    return out;
  }

  // The nodes that hold a blob.
  std::vector<std::size_t> holders_of(const store_core::Hash& h) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < cluster_->size(); ++i)
      if (cluster_->node(i).has_blob(h)) out.push_back(i);
    return out;
  }

  // A new session on the same data folder, as after a restart.
  void reopen(store_ffi::SessionOptions o) {
    session_.shutdown();
    session_ = store_ffi::Session();
    auto s = store_ffi::Session::open(dir_ / "data", plane().join_text(), o);
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
  }

  // "net.lock" held through a handle of the test's own, as another process would.
  void hold_net_lock() {
    other_lock_ = store_ffi::FileLock::try_lock(dir_ / "data" / session::kNetLock).value_or(store_ffi::FileLock());
    ASSERT_TRUE(other_lock_.held());
  }

  store_ffi::Anchor anchor_of(const store_proto::Root& r) { return store_ffi::Anchor{r.version, r.dir}; }

  // Brings the catalogue to the current root, with no time limit.
  Bytes synced_anchor() {
    auto a = session_.run_task(nullptr, [](store_ffi::StatePtr st) { return session::fresh_anchor(std::move(st)); });
    EXPECT_TRUE(a) << a.error().display();
    return a ? session::anchor_bytes(*a) : Bytes();
  }

  std::uint64_t root_reads() { return plane().request_count("GetRoot"); }

  void set_poll(store_ffi::Millis p) {
    std::lock_guard l(session_.state()->poll_mu);
    session_.state()->root_poll = p;
  }

  store_ffi::FileLock other_lock_;
  std::map<ItemId, store_client::ItemRecord> made_;
};

template <class P>
bool eventually(P p) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!p()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::set<std::string> names_of(const store_ffi::Changes& c) {
  std::set<std::string> out;
  for (const auto& i : c.items) out.insert(i.name);
  return out;
}

TEST_F(SessionFeedTest, ChangesFollowTheTree) {
  const Bytes zero(40, 0);
  LogCapture log;
  store_core::log::set_filter("debug");
  // No root yet: 40 zero bytes, and no changes from them.
  auto first = session_.root_anchor();
  ASSERT_TRUE(first) << first.error().display() << log.text();
  EXPECT_EQ(*first, zero);
  auto none = session_.changes(zero);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->items.empty());
  EXPECT_TRUE(none->removed.empty());
  EXPECT_EQ(none->anchor, zero);
  EXPECT_EQ(session_.state()->connects.load(), 1u);

  auto c = connect();
  const ItemId d = make(c, ItemId::root(), {}, "d", true);
  ItemId f1;
  for (const char* n : {"f1", "f2", "f3"}) {
    const ItemId id = make(c, d, {"d"}, n, false);
    if (std::string(n) == "f1") f1 = id;
  }
  auto grown = session_.changes(zero);
  ASSERT_TRUE(grown) << grown.error().display();
  EXPECT_EQ(names_of(*grown), (std::set<std::string>{"d", "f1", "f2", "f3"}));
  const auto at = session::decode_anchor_bytes(grown->anchor);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->version, 4u);

  // The same anchor: nothing, and the same bytes back.
  auto same = session_.changes(grown->anchor);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_TRUE(same->items.empty());
  EXPECT_TRUE(same->removed.empty());
  EXPECT_EQ(same->anchor, grown->anchor);

  // The root wait: 0 ms makes exactly one check; the catalogue stands at the current root.
  auto still = session_.wait_root_change(0);
  ASSERT_TRUE(still) << still.error().display();
  EXPECT_EQ(*still, store_ffi::RootWait::Unchanged);

  // Anchors that cannot be followed.
  store_ffi::Anchor newer = *at;
  newer.version += 1;
  store_ffi::Anchor other_dir = *at;
  other_dir.dir->bytes[0] ^= 1;
  for (const Bytes& b : {Bytes(), Bytes(39, 0), Bytes(41, 0), session::anchor_bytes(newer),
                         session::anchor_bytes(other_dir)}) {
    auto r = session_.changes(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::AnchorExpired) << b.size();
  }

  // A file removed for good shows in `removed`.
  items::DeleteRequest del;
  del.id = f1;
  del.known_path = {"d", "f1"};
  del.to_trash = false;
  auto gone = run([&]() { return items::delete_item(c, del); });
  ASSERT_TRUE(gone) << gone.error().display();
  auto moved = session_.wait_root_change(0);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, store_ffi::RootWait::Changed);
  auto after = session_.changes(grown->anchor);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->removed, std::vector<std::string>{f1.to_string()});
  EXPECT_EQ(session_.state()->connects.load(), 1u);
}

// Both calls find the network down; the second queues on the client slot while the first waits
// for "net.lock", then takes the running client: one connect.
TEST_F(SessionFeedTest, TwoCallsAtOnceWithTheNetworkDownConnectOnce) {
  hold_net_lock();
  const Bytes zero(40, 0);
  auto first = std::async(std::launch::async, [&] { return session_.changes(zero); });
  auto second = std::async(std::launch::async, [&] { return session_.wait_root_change(0); });
  ASSERT_TRUE(eventually([&] { return session_.state()->client_lock.waiting() == 1; }));
  other_lock_.close();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*b, store_ffi::RootWait::Changed) << "the catalogue held no anchor when the wait began";
  EXPECT_EQ(session_.state()->connects.load(), 1u);
}

// The highest root version seen outlives the session: after a restart a control plane rolled
// back to an old root is refused, and the catalogue keeps the newer anchor.
TEST_F(SessionFeedTest, RollbackAcrossARestartIsRefused) {
  auto c = connect();
  const ItemId d = make(c, ItemId::root(), {}, "d", true);
  std::optional<store_proto::Root> v3;
  for (const char* n : {"f1", "f2", "f3", "f4"}) {
    make(c, d, {"d"}, n, false);
    if (plane().root(user_)->version == 3) v3 = plane().root(user_);
  }
  ASSERT_TRUE(v3);
  const Bytes seen = synced_anchor();
  ASSERT_EQ(session::decode_anchor_bytes(seen)->version, 5u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "client.root"));

  session_.shutdown();
  plane().put_root(*v3);
  // The root-version file kept, deleted, or damaged: the catalogue still names v5.
  const auto version_file = dir_ / "data" / "client.root";
  struct Case {
    const char* name;
    std::optional<std::string> file;
  };
  const Case cases[] = {{"kept", std::nullopt}, {"deleted", ""}, {"garbage", "\xff\xfe не версия\n"}};
  for (const auto& c : cases) {
    if (c.file && c.file->empty()) std::filesystem::remove(version_file);
    else if (c.file) std::ofstream(version_file, std::ios::trunc) << *c.file;
    reopen({});
    LogCapture log;
    store_core::log::set_filter("debug");
    auto refused = session_.changes(seen);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().display().find("откат корня: v3 < виденной v5"), std::string::npos)
        << c.name << ": " << refused.error().display();
    // No write goes through over the old tree either.
    auto made = session_.create_item("root", "late", std::nullopt, 0);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(plane().root(user_)->version, 3u) << c.name;
    auto anchor = session_.root_anchor();
    ASSERT_TRUE(anchor) << anchor.error().display();
    EXPECT_EQ(*anchor, seen) << c.name << ": the catalogue's anchor, not the rolled-back one";
    EXPECT_EQ(log.count("root_anchor без сети: "), 1u) << c.name << log.text();
    EXPECT_GE(log.count("откат корня: v3 < виденной v5"), 1u) << c.name << log.text();
    session_.shutdown();
  }
}

TEST_F(SessionFeedTest, AnOlderTreeReSignedByAnUnknownKeyIsRefused) {
  auto c = connect();
  const ItemId d = make(c, ItemId::root(), {}, "d", true);
  const auto v1 = *plane().root(user_);
  synced_anchor();
  make(c, d, {"d"}, "f1", false);
  const auto v2 = *plane().root(user_);
  const Bytes seen = synced_anchor();
  ASSERT_EQ(session::decode_anchor_bytes(seen)->version, 2u);
  const auto& forger = plane().cluster_key();
  auto refused_twice = [&](const Bytes& at, std::uint64_t version, std::uint64_t newest) {
    const std::string text =
        fmt::format("откат корня: v{} повторяет каталог более старой версии (виденная v{})", version, newest);
    for (int restarted = 0; restarted < 2; ++restarted) {
      auto refused = session_.changes(at);
      ASSERT_FALSE(refused) << restarted;
      EXPECT_NE(refused.error().display().find(text), std::string::npos) << refused.error().display();
      auto anchor = session_.root_anchor();
      ASSERT_TRUE(anchor) << anchor.error().display();
      EXPECT_EQ(*anchor, at) << restarted;
      reopen({});
    }
  };
  // The control plane puts the tree of v1 back under v3 with a key of its own.
  plane().put_root(store_proto::Root::sign(forger, user_, v1.dir, 3, v1.epoch, false));
  refused_twice(seen, 3, 2);
  // In two steps: the current tree re-signed under v3 is taken, which makes the key no better
  // known for the tree of v1 under v4.
  plane().put_root(store_proto::Root::sign(forger, user_, v2.dir, 3, v2.epoch, false));
  const Bytes resigned = synced_anchor();
  ASSERT_EQ(session::decode_anchor_bytes(resigned)->version, 3u);
  plane().put_root(store_proto::Root::sign(forger, user_, v1.dir, 4, v1.epoch, false));
  refused_twice(resigned, 4, 3);
}

// A tail that never ends, holding its client as an upload's tail does (a node that never
// confirms its store).
asio::awaitable<void> endless_tail(std::shared_ptr<Client> client) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer never(ex, std::chrono::hours(1));
  std::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  client.reset();
}

asio::awaitable<store_ffi::Result<std::size_t>> leave_tail(store_ffi::StatePtr st) {
  auto up = co_await session::network_up(st);
  if (!up) co_return std::unexpected(up.error());
  auto client = *up;
  client->background().spawn(endless_tail(client));
  co_return client->background().pending_tails();
}

TEST_F(SessionFeedTest, ShutdownGivesUpOnTailsThatNeverEnd) {
  store_ffi::SessionOptions o;
  o.close_limit = 300ms;
  reopen(o);
  LogCapture log;
  store_core::log::set_filter("debug");
  auto tails = session_.run_task(nullptr, leave_tail);
  ASSERT_TRUE(tails) << tails.error().display() << tails.error().debug();
  EXPECT_GE(*tails, 1u) << log.text();
  const auto start = std::chrono::steady_clock::now();
  session_.shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(log.count("остановка клиента: хвосты загрузки не дождались"), 1u) << log.text();
  auto again = store_ffi::FileLock::try_lock(dir_ / "data" / session::kNetLock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held()) << "net.lock is released at shutdown";
  auto later = session_.root_anchor();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), K::Closed);
}

// This session's own commit ends the root wait at once, the poll interval however long, with no
// root read of the wait's own: a commit made while the wait runs, and one made before it began
// (the catalogue then stands at the new root already). The feed then hands the item out, and a
// wait after that is quiet again.
TEST_F(SessionFeedTest, OwnCommitsEndTheRootWaitAtOnce) {
  store_ffi::SessionOptions o;
  o.root_poll = std::chrono::hours(1);
  reopen(o);
  auto anchor = session_.root_anchor();
  ASSERT_TRUE(anchor) << anchor.error().display();
  struct Case {
    const char* name;
    bool before_the_wait;
  };
  for (const Case& k : {Case{"while waiting", false}, Case{"before the wait", true}}) {
    SCOPED_TRACE(k.name);
    auto commit = [&] {
      auto made = session_.create_item("root", k.name, std::nullopt, 0);
      ASSERT_TRUE(made) << made.error().display();
    };
    if (k.before_the_wait) commit();
    const auto reads = root_reads();
    auto cancel = std::make_shared<store_ffi::CancelSignal>();
    auto waiting =
        std::async(std::launch::async, [&] { return session_.wait_root_change(3'600'000, cancel); });
    if (!k.before_the_wait) {
      ASSERT_TRUE(eventually([&] { return root_reads() > reads; }));
      commit();
    }
    const bool ended = waiting.wait_for(20s) == std::future_status::ready;
    if (!ended) cancel->raise();
    auto woke = waiting.get();
    ASSERT_TRUE(ended) << "the wait sat out its poll interval";
    ASSERT_TRUE(woke) << woke.error().display();
    EXPECT_EQ(*woke, store_ffi::RootWait::Changed);
    if (k.before_the_wait) {
      EXPECT_EQ(root_reads(), reads) << "the session knew its root had moved";
    }

    auto fed = session_.changes(*anchor);
    ASSERT_TRUE(fed) << fed.error().display();
    EXPECT_EQ(names_of(*fed), std::set<std::string>{k.name});
    anchor = fed->anchor;
    auto quiet = session_.wait_root_change(0);
    ASSERT_TRUE(quiet) << quiet.error().display();
    EXPECT_EQ(*quiet, store_ffi::RootWait::Unchanged);
  }
}

// Files of the folder this process holds open, by their paths.
std::vector<std::string> open_files_under(const std::filesystem::path& folder) {
  const std::string prefix = (folder / "").string();
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(prefix)) out.push_back(target.string());
  }
  return out;
}

std::size_t session_threads_left() { return veltrane::testing::threads_named("store-ffi"); }

// A reset renames the data folder right after shutdown and opens a session on the new name. A
// root wait holds the client through the close, as the sync engine's long poll does at quit;
// still, by the time shutdown returns no file of the folder is open and no thread of the
// session runs.
TEST_F(SessionFeedTest, ShutdownLeavesTheDataFolderFreeToRename) {
  const auto data = dir_ / "data";
  const Bytes anchor = synced_anchor();
  ASSERT_FALSE(open_files_under(data).empty()) << "the blob store is open while the network is up";
  set_poll(std::chrono::hours(1));
  const auto reads = root_reads();
  auto waiting = std::async(std::launch::async, [&] { return session_.wait_root_change(3'600'000); });
  ASSERT_TRUE(eventually([&] { return root_reads() > reads; }));

  session_.shutdown();
  EXPECT_EQ(open_files_under(data), std::vector<std::string>{});
  EXPECT_EQ(session_threads_left(), 0u);
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), K::Closed);

  const auto moved = dir_ / "data-reset";
  std::filesystem::rename(data, moved);
  session_ = store_ffi::Session();
  auto s = store_ffi::Session::open(moved, plane().join_text());
  ASSERT_TRUE(s) << s.error().display();
  session_ = std::move(*s);
  auto again = session_.root_anchor();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, anchor);
  EXPECT_TRUE(open_files_under(data).empty());
}

// Offline (here: "net.lock" held elsewhere) or too slow, root_anchor answers from the catalogue.
TEST_F(SessionFeedTest, RootAnchorFallsBackToTheCatalogue) {
  store_ffi::SessionOptions o;
  o.anchor_limit = 400ms;
  o.lock_limit = 200ms;
  o.lock_step = 20ms;
  reopen(o);
  LogCapture log;
  store_core::log::set_filter("debug");
  hold_net_lock();
  auto never = session_.root_anchor();
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().display(), "нет сети: локальной базы ещё нет");
  EXPECT_EQ(log.count("root_anchor без сети: занято другим процессом"), 1u) << log.text();
  other_lock_.close();

  auto c = connect();
  make(c, ItemId::root(), {}, "d", true);
  const Bytes synced = synced_anchor();
  make(c, ItemId::root(), {}, "e", true);
  plane().delay_roots(3s, 1);
  auto slow = session_.root_anchor();
  ASSERT_TRUE(slow) << slow.error().display();
  EXPECT_EQ(*slow, synced);
  EXPECT_EQ(log.count("root_anchor без сети: нет ответа за 400 мс"), 1u) << log.text();

  // After a restart with the network down: the synchronised catalogue's anchor.
  reopen(o);
  hold_net_lock();
  auto offline = session_.root_anchor();
  ASSERT_TRUE(offline) << offline.error().display();
  EXPECT_EQ(*offline, synced);
}

TEST_F(SessionFeedTest, RootWaitChecks) {
  store_ffi::SessionOptions o;
  o.lock_limit = 100ms;
  o.lock_step = 20ms;
  reopen(o);
  auto c = connect();
  make(c, ItemId::root(), {}, "d", true);

  // Offline for the whole wait: no check ever read the root.
  hold_net_lock();
  set_poll(50ms);
  auto unreached = session_.wait_root_change(150);
  ASSERT_TRUE(unreached) << unreached.error().display();
  EXPECT_EQ(*unreached, store_ffi::RootWait::Unreached);
  other_lock_.close();

  // No anchor in the catalogue yet: the first read is a change.
  auto first = session_.wait_root_change(0);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, store_ffi::RootWait::Changed);
  synced_anchor();

  // Checks at 0, p and 2p for a wait of 2p; 0 ms makes exactly one.
  struct Case {
    std::uint64_t wait_ms;
    std::uint64_t reads;
  };
  set_poll(300ms);
  for (const Case& k : {Case{0, 1}, Case{600, 3}}) {
    SCOPED_TRACE(k.wait_ms);
    const auto before = root_reads();
    auto r = session_.wait_root_change(k.wait_ms);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, store_ffi::RootWait::Unchanged);
    EXPECT_EQ(root_reads() - before, k.reads);
  }

  // A change while the wait runs ends it.
  set_poll(50ms);
  const auto before = root_reads();
  auto waiting = std::async(std::launch::async, [&] { return session_.wait_root_change(60'000); });
  ASSERT_TRUE(eventually([&] { return root_reads() > before; }));
  make(c, ItemId::root(), {}, "e", true);
  auto changed = waiting.get();
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_EQ(*changed, store_ffi::RootWait::Changed);

  // A control plane that stops answering ends the wait with NoNetwork at its first read, not
  // with Unchanged when the wait is over.
  synced_anchor();
  {
    auto st = session_.state();
    const auto limit = st->options.root_read_limit;
    st->options.root_read_limit = 200ms;
    cluster::ControlFaults silent;
    silent.silent = true;
    plane().set_faults(0, silent);
    auto quiet = session_.wait_root_change(60'000);
    plane().set_faults(0, {});
    st->options.root_read_limit = limit;
    ASSERT_FALSE(quiet) << "answered " << static_cast<int>(*quiet);
    EXPECT_EQ(quiet.error().kind(), K::NoNetwork) << quiet.error().display();
    auto back = session_.wait_root_change(0);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, store_ffi::RootWait::Unchanged);
  }

  // This device removed from the account: NotSignedIn, not another poll.
  auto key = session::read_device_key(*session_.state());
  ASSERT_TRUE(key);
  plane().set_device(store_proto::PeerId(key->public_key()), user_, false);
  auto removed = session_.wait_root_change(60'000);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), K::NotSignedIn);
}

// A catalogue made afresh at the current root cannot walk from an older anchor.
TEST_F(SessionFeedTest, AnAnchorBelowTheFloorIsExpired) {
  auto c = connect();
  make(c, ItemId::root(), {}, "a", true);
  const auto v2 = [&] {
    make(c, ItemId::root(), {}, "b", true);
    return *plane().root(user_);
  }();
  ASSERT_EQ(v2.version, 2u);
  make(c, ItemId::root(), {}, "c", true);
  auto r = session_.changes(session::anchor_bytes(anchor_of(v2)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::AnchorExpired);
  const Bytes now = session::anchor_bytes(anchor_of(*plane().root(user_)));
  auto same = session_.changes(now);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_TRUE(same->items.empty());
  EXPECT_EQ(same->anchor, now);
}

// The folder it moved into is new since the anchor, so the moved folder is opened as removed
// before it is found again: what it holds stays, in the feed and in the catalogue.
TEST_F(SessionFeedTest, AFolderMovedIntoANewFolderKeepsWhatItHolds) {
  auto c = connect();
  const ItemId d = make(c, ItemId::root(), {}, "d", true);
  make(c, d, {"d"}, "f", false);
  const ItemId s = make(c, d, {"d"}, "s", true);
  make(c, s, {"d", "s"}, "g", false);
  const Bytes before = synced_anchor();
  ASSERT_EQ(listed(ItemId::root()), (std::set<std::string>{"d"}));
  ASSERT_EQ(listed(d), (std::set<std::string>{"f", "s"}));
  ASSERT_EQ(listed(s), (std::set<std::string>{"g"}));

  const ItemId n = make(c, ItemId::root(), {}, "n", true);
  move(c, d, {"d"}, n, {"n"});
  auto feed = session_.changes(before);
  ASSERT_TRUE(feed) << feed.error().display();
  EXPECT_TRUE(feed->removed.empty());
  EXPECT_EQ(names_of(*feed), (std::set<std::string>{"n", "d"}));
  EXPECT_EQ(listed(n), (std::set<std::string>{"d"}));
  EXPECT_EQ(listed(d), (std::set<std::string>{"f", "s"}));
  EXPECT_EQ(listed(s), (std::set<std::string>{"g"}));
}

// A listing of the anchor's tree that could not be fetched (its one holder left answers bytes
// that do not verify) is not taken as empty, which would drop the removal inside it: the
// catalogue starts afresh, the feed answers AnchorExpired, and the tree listed anew follows.
TEST_F(SessionFeedTest, AnOldListingThatCannotBeFetchedExpiresTheAnchor) {
  auto c = connect();
  const ItemId d = make(c, ItemId::root(), {}, "d", true);
  const ItemId f1 = make(c, d, {"d"}, "f1", false);
  make(c, d, {"d"}, "f2", false);
  const Bytes before = synced_anchor();
  std::optional<store_core::Hash> old_d;
  {
    auto cache = std::make_shared<store_client::MemoryDirCache>();
    const auto root_dir = plane().root(user_)->dir;
    auto root_listing = run([&]() { return items::list_dir(c, cache, root_dir, true); });
    ASSERT_TRUE(root_listing) << root_listing.error().display();
    for (const auto& e : *root_listing)
      if (e.id == d) old_d = e.blob;
  }
  ASSERT_TRUE(old_d);
  items::DeleteRequest del;
  del.id = f1;
  del.known_path = {"d", "f1"};
  del.to_trash = false;
  ASSERT_TRUE(run([&]() { return items::delete_item(c, del); }));

  const auto holders = holders_of(*old_d);
  ASSERT_GE(holders.size(), 2u);
  for (std::size_t i = 1; i < holders.size(); ++i) ASSERT_TRUE(cluster_->node(holders[i]).drop_blob(*old_d));
  cluster::NodeFaults corrupt;
  corrupt.corrupt = true;
  cluster_->node(holders[0]).set_faults(corrupt);

  LogCapture log;
  store_core::log::set_filter("info");
  auto feed = session_.changes(before);
  ASSERT_FALSE(feed) << "removed " << feed->removed.size() << ", items " << feed->items.size();
  EXPECT_EQ(feed.error().kind(), K::AnchorExpired);
  EXPECT_EQ(log.count("каталог строится заново: блоб метаданных " + old_d->to_string() + " недоступен"), 1u)
      << log.text();

  // The caller lists again from a fresh anchor, which the feed then follows.
  auto fresh = session_.root_anchor();
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(listed(ItemId::root()), (std::set<std::string>{"d"}));
  EXPECT_EQ(listed(d), (std::set<std::string>{"f2"}));
  auto same = session_.changes(*fresh);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_TRUE(same->items.empty());
  cluster_->node(holders[0]).set_faults({});
}

}  // namespace
}  // namespace cluster_state_testing
