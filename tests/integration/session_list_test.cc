// Listing folders through the session on the loopback cluster: answers from the catalogue, a
// refresh that reuses what it holds, pages of 500, and the trash fetched every time.

#include "session_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <future>
#include <set>

#include "catalog/database.h"
#include "net_fixture.h"
#include "feed.h"
#include "store_client/tree/commits.h"

namespace cluster_state_testing {
namespace {

using K = SessionError::Kind;

asio::awaitable<Result<bool>> sync_op(StatePtr st) {
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  auto synced = co_await session::ensure_synced(st, *c);
  if (!synced) co_return std::unexpected(std::move(synced).error());
  co_return true;
}

asio::awaitable<Result<store_ffi::ItemRecord>> stored_op(StatePtr st, ItemId id) {
  auto known = co_await session::catalog_item(st, id);
  if (!known) co_return std::unexpected(std::move(known).error());
  if (!*known) co_return std::unexpected(SessionError::not_found(id.to_string()));
  co_return (*known)->record;
}

// A file record with content that is never read.
items::Upload fake_content() {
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
  return u;
}

std::vector<std::string> names_of(const store_ffi::DirPage& p) {
  std::vector<std::string> out;
  for (const auto& i : p.items) out.push_back(i.name);
  return out;
}

class SessionListTest : public SessionFixture {
 protected:
  SessionListTest() : SessionFixture(kItemsSetup) {}
  ItemId make(ItemId parent, items::Path path, std::string name, bool dir) {
    const ItemId id = store_client::keys::random_id();
    std::optional<items::Upload> upload;
    if (!dir) upload = fake_content();
    auto r = run([&]() { return items::create(other_, parent, path, id, name, 0, upload); });
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
  Result<store_ffi::DirPage> list(const ItemId& folder, std::optional<std::string> after = std::nullopt) {
    return session_.list_dir(folder.to_string(), std::move(after));
  }
  // Folder "d" holding `count` files "n0000"…, seeded in one commit and listed from the root;
  // none when either step fails (with the failure reported).
  std::optional<ItemId> seed_folder(int count) {
    std::vector<store_client::TreeWrite> writes;
    for (int i = 0; i < count; ++i) {
      store_client::TreeWrite w;
      w.path = {"d", fmt::format("n{:04}", i)};
      w.content = fake_content().content;
      writes.push_back(std::move(w));
    }
    auto seeded = run([&]() { return other_->commits().update_tree(writes); });
    EXPECT_TRUE(seeded) << seeded.error().display();
    auto root = list(ItemId::root());
    EXPECT_TRUE(root) << root.error().display();
    if (!seeded || !root) return std::nullopt;
    EXPECT_EQ(names_of(*root), (std::vector<std::string>{"d"}));
    if (root->items.size() != 1) return std::nullopt;
    return ItemId::from_text(root->items[0].id);
  }
  void sync() {
    auto r = session_.run_task(nullptr, [](StatePtr st) { return sync_op(std::move(st)); });
    ASSERT_TRUE(r) << r.error().display();
  }
  store_ffi::ItemRecord stored(const ItemId& id) {
    auto r = session_.run_task(nullptr, [id](StatePtr st) { return stored_op(std::move(st), id); });
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : store_ffi::ItemRecord{};
  }
  // Every request the control plane and the nodes received.
  std::uint64_t requests() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < plane().size(); ++i) n += plane().stats(i).requests;
    for (std::size_t i = 0; i < cluster_->size(); ++i)
      for (std::size_t k = 0; k < 10; ++k) n += cluster_->node(i).requests(k);
    for (std::size_t i = 0; i < cluster_->size(); ++i) n += cluster_->node(i).blob_gets();
    return n;
  }
};

TEST_F(SessionListTest, FromTheCatalogueUntilTheFolderChanges) {
  const ItemId d = make(ItemId::root(), {}, "d", true);
  make(d, {"d"}, "f1", false);
  make(d, {"d"}, "f2", false);
  const ItemId s = make(d, {"d"}, "s", true);
  make(s, {"d", "s"}, "g", false);

  auto root = list(ItemId::root());
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_EQ(names_of(*root), (std::vector<std::string>{"d"}));
  auto first = list(d);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(names_of(*first), (std::vector<std::string>{"f1", "f2", "s"}));
  EXPECT_FALSE(first->next);
  auto inner = list(s);
  ASSERT_TRUE(inner) << inner.error().display();
  EXPECT_EQ(names_of(*inner), (std::vector<std::string>{"g"}));

  // Listed again: nothing is asked of the cluster.
  const std::uint64_t before = requests();
  auto again = list(d);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->items, first->items);
  ASSERT_TRUE(list(s));
  EXPECT_EQ(requests(), before);

  // The other device renames "s": the catalogue's update brings the new name, the old children
  // entry goes.
  auto s_item = std::find_if(first->items.begin(), first->items.end(), [](const SessionItem& i) { return i.name == "s"; });
  ASSERT_NE(s_item, first->items.end());
  items::ChangeRequest rename;
  rename.id = s;
  rename.known_path = {"d", "s"};
  auto versions = session::parse_versions(s_item->content_version, s_item->metadata_version);
  ASSERT_TRUE(versions);
  rename.expected = items::Versions{versions->first, versions->second};
  rename.new_name = "t";
  auto renamed = run([&]() { return items::change(other_, rename); });
  ASSERT_TRUE(renamed) << renamed.error().display();
  sync();
  auto after = list(d);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(names_of(*after), (std::vector<std::string>{"f1", "f2", "t"}));
  EXPECT_EQ(after->items[0], first->items[0]);
  EXPECT_EQ(after->items[2].id, s.to_string());
  // The renamed folder keeps its children as they were listed.
  const std::uint64_t settled = requests();
  auto moved = list(s);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(names_of(*moved), (std::vector<std::string>{"g"}));
  EXPECT_EQ(requests(), settled);
}

TEST_F(SessionListTest, ARefreshReusesTheRecordsTheCatalogueHolds) {
  const ItemId d = make(ItemId::root(), {}, "d", true);
  make(d, {"d"}, "f1", false);
  ASSERT_TRUE(list(ItemId::root()));
  // Added while "d" was never listed: the catalogue's update stores its record, not the listing.
  const ItemId f2 = make(d, {"d"}, "f2", false);
  sync();
  // Gone from every node, and a new session's client has cached nothing: only the record the
  // catalogue holds can give it.
  const auto blob = stored(f2).blob;
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < cluster_->size(); ++i) dropped += cluster_->node(i).drop_blob(blob);
  ASSERT_GT(dropped, 0u);
  close_session();
  open_session();
  auto page = list(d);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(names_of(*page), (std::vector<std::string>{"f1", "f2"}));
}

TEST_F(SessionListTest, WhatIsNoFolder) {
  const ItemId f = make(ItemId::root(), {}, "plain.txt", false);
  ASSERT_TRUE(list(ItemId::root()));
  auto file = list(f);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), K::InvalidArgument);
  EXPECT_EQ(file.error().message(), "не каталог: plain.txt");

  const ItemId unknown = store_client::keys::random_id();
  auto none = list(unknown);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), K::NotFound);
  EXPECT_EQ(none.error().message(), unknown.to_string());
  EXPECT_EQ(unknown.to_string().size(), 32u);

  auto bad = session_.list_dir("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::NotFound);
}

TEST_F(SessionListTest, AChildByNameFromTheCatalogueWithoutTheFolderListed) {
  // 600 names, more than a page.
  const auto seeded = seed_folder(600);
  ASSERT_TRUE(seeded);
  const ItemId d_id = *seeded;
  const std::string d = d_id.to_string();

  // Every request the nodes received: the root is read from the control plane each time.
  auto node_requests = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
      for (std::size_t k = 0; k < 10; ++k) n += cluster_->node(i).requests(k);
      n += cluster_->node(i).blob_gets();
    }
    return n;
  };
  // Never listed: the folder is fetched once, and then the catalogue answers every name.
  auto first = session_.lookup_child(d, "n0599");
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->name, "n0599");
  EXPECT_EQ((*first)->parent, d);
  const std::uint64_t before = node_requests();
  struct Case {
    std::string name;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"n0000", true}, {"n0300", true}, {"N0300", false}, {"n03", false},
                                         {"n0300 ", false}, {"", false}}) {
    auto r = session_.lookup_child(d, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(r->has_value(), c.found) << c.name;
    if (*r) {
      EXPECT_EQ((*r)->name, c.name);
    }
  }
  EXPECT_EQ(node_requests(), before);

  // A name the other device took since: the catalogue's update brings it, no listing.
  const ItemId late = make(d_id, {"d"}, "late", true);
  auto taken = session_.lookup_child(d, "late");
  ASSERT_TRUE(taken) << taken.error().display();
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->id, late.to_string());
  EXPECT_TRUE((*taken)->is_dir);
  auto in_root = session_.lookup_child("root", "d");
  ASSERT_TRUE(in_root) << in_root.error().display();
  ASSERT_TRUE(*in_root);
  EXPECT_EQ((*in_root)->id, d);

  // What is no folder, or no item, fails as a listing does.
  auto file = session_.lookup_child((*first)->id, "x");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), K::InvalidArgument);
  EXPECT_EQ(file.error().message(), "не каталог: n0599");
  const ItemId unknown = store_client::keys::random_id();
  auto none = session_.lookup_child(unknown.to_string(), "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), K::NotFound);
  EXPECT_EQ(none.error().message(), unknown.to_string());
  auto bad = session_.lookup_child("x", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::NotFound);
}

TEST_F(SessionListTest, PagesOfFiveHundred) {
  const auto seeded = seed_folder(500);
  ASSERT_TRUE(seeded);
  const ItemId d = *seeded;

  auto full = list(d);
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->items.size(), 500u);
  EXPECT_FALSE(full->next);

  make(d, {"d"}, "n0500", false);
  sync();
  auto page = list(d);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->items.size(), 500u);
  EXPECT_EQ(page->items.back().name, "n0499");
  EXPECT_EQ(page->next, std::optional<std::string>("n0499"));
  auto last = list(d, page->next);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(names_of(*last), (std::vector<std::string>{"n0500"}));
  EXPECT_FALSE(last->next);
}

TEST_F(SessionListTest, TheTrashIsFetchedEveryTimeAndAFailedWriteIsOnlyLogged) {
  auto trash = [&] { return session_.list_dir("trash"); };
  auto empty = trash();
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->items.empty());

  auto to_trash = [&](const ItemId& id, std::string name) {
    items::DeleteRequest del;
    del.id = id;
    del.known_path = {std::move(name)};
    auto r = run([&]() { return items::delete_item(other_, del); });
    ASSERT_TRUE(r) << r.error().display();
  };
  const ItemId a = make(ItemId::root(), {}, "a.txt", false);
  to_trash(a, "a.txt");
  auto one = trash();
  ASSERT_TRUE(one) << one.error().display();
  ASSERT_EQ(names_of(*one), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(one->items[0].parent, "trash");
  EXPECT_FALSE(one->next);

  // Another process holds the catalogue: the listing still comes, with one logged line.
  close_session();
  store_ffi::SessionOptions o;
  o.catalog.open_retry_limit = 300ms;
  auto s = store_ffi::Session::open(data(), plane().join_text(), o);
  ASSERT_TRUE(s) << s.error().display();
  session_ = std::move(*s);
  ASSERT_TRUE(session_client());
  const int fd = ::open((data() / store_ffi::catalog::kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const ItemId b = make(ItemId::root(), {}, "b.txt", false);
  to_trash(b, "b.txt");
  LogCapture log;
  store_core::log::set_filter("debug");
  auto two = trash();
  ::close(fd);
  ASSERT_TRUE(two) << two.error().display();
  const auto names = names_of(*two);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(log.count("корзина в базе: "), 1u) << log.text();
}

// The catalogue's stored anchor as the test plants it: raw bytes under "anchor".
void put_anchor_bytes(store_ffi::Catalog& c, const Bytes& value) {
  auto db = c.db();
  ASSERT_TRUE(db) << db.error().display();
  auto txn = store_ffi::Txn::write(**db);
  ASSERT_TRUE(txn) << txn.error().display();
  const std::string_view name = "anchor";
  const store_core::ByteSpan key(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  ASSERT_TRUE(txn->put(store_ffi::Table::Meta, key, value));
  ASSERT_TRUE(txn->commit());
}

Bytes stored_anchor_bytes(store_ffi::Catalog& c) {
  auto v = c.meta_get("anchor");
  EXPECT_TRUE(v) << v.error().display();
  return v && *v ? **v : Bytes();
}

// An anchor the mirror cannot follow from is dropped: the catalogue starts again at the current
// root (the item it held is gone, the root is listed afresh) instead of failing the sync.
TEST_F(SessionListTest, AnAnchorThatCannotBeFollowedRebuildsTheMirror) {
  const ItemId f = make(ItemId::root(), {}, "f.txt", false);
  ASSERT_TRUE(list(ItemId::root()));
  const store_ffi::ItemRecord held = stored(f);
  ASSERT_EQ(held.id, f);
  const auto root = plane().root(user_);
  ASSERT_TRUE(root);
  const store_ffi::Anchor current{root->version, root->dir};
  const Bytes exact = store_ffi::catalog::encode_anchor(current);
  ASSERT_EQ(exact.size(), 40u);

  store_ffi::Catalog& cat = *session_.state()->catalog;
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"39 bytes", [&] { put_anchor_bytes(cat, Bytes(exact.begin(), exact.end() - 1)); }},
      {"41 bytes", [&] {
         Bytes longer = exact;
         longer.push_back(0);
         put_anchor_bytes(cat, longer);
       }},
      {"a version above the root's", [&] { ASSERT_TRUE(cat.reset({current.version + 1, current.dir})); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.plant();
    ASSERT_TRUE(cat.put_item(held));
    const auto writes = session_.state()->mirror_writes.load();
    sync();
    EXPECT_EQ(stored_anchor_bytes(cat), exact);
    EXPECT_EQ(session_.state()->mirror_writes.load() - writes, 1u);
    auto kept = cat.get_item(f);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_FALSE(*kept) << "a rebuild keeps no item but the root";
    EXPECT_TRUE(cat.cache_get(*current.dir)) << "the root is listed after the reset";
    // Settled: the next sync finds the anchors equal and writes nothing.
    sync();
    EXPECT_EQ(session_.state()->mirror_writes.load() - writes, 1u);
  }
}

// Two syncs queued at once behind a holder of the sync lock: the first brings the catalogue to
// the new root, the second finds it there and writes nothing.
TEST_F(SessionListTest, TwoSyncsAtOnceUpdateTheMirrorOnce) {
  make(ItemId::root(), {}, "a", true);
  sync();
  make(ItemId::root(), {}, "b", true);
  const auto root = plane().root(user_);
  ASSERT_TRUE(root);
  ASSERT_TRUE(session_client());
  store_ffi::SessionState& st = *session_.state();
  auto holder = st.sync_lock.try_lock();
  ASSERT_TRUE(holder.owns());
  const auto writes = st.mirror_writes.load();
  auto run_sync = [&] { return session_.run_task(nullptr, [](StatePtr s) { return sync_op(std::move(s)); }); };
  auto first = std::async(std::launch::async, run_sync);
  auto second = std::async(std::launch::async, run_sync);
  const bool queued = net_testing::eventually([&] { return st.sync_lock.waiting() == 2; }, 30s);
  holder.release();
  ASSERT_TRUE(queued);
  for (auto* r : {&first, &second}) {
    auto got = r->get();
    ASSERT_TRUE(got) << got.error().display();
  }
  EXPECT_EQ(st.mirror_writes.load() - writes, 1u);
  EXPECT_EQ(stored_anchor_bytes(*st.catalog), store_ffi::catalog::encode_anchor({root->version, root->dir}));
}

}  // namespace
}  // namespace cluster_state_testing
