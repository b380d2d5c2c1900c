// Resolving items for a write and the catalogue after one, on a session over the loopback cluster.

#include "session_fixture.h"

#include "../../lib/store-ffi/tests/counting_vfs.h"

#include <unistd.h>

#include <thread>

#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "feed.h"
#include "store_ffi/session.h"
#include "session_items.h"

namespace cluster_state_testing {
namespace {

using store_core::ItemId;
using store_ffi::ResolvedItem;
using store_ffi::Result;
using store_ffi::StatePtr;
namespace items = store_client::items;
namespace session = store_ffi::session;

asio::awaitable<Result<ResolvedItem>> resolve_op(StatePtr st, ItemId id) {
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  co_return co_await session::resolve_item(st, *c, id);
}

asio::awaitable<Result<std::optional<store_ffi::CatalogItem>>> commit_then_read(StatePtr st,
                                                                                std::vector<store_ffi::ItemRecord> records,
                                                                                ItemId id) {
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  co_await session::commit_local(st, *c, std::move(records));
  co_return co_await session::catalog_item(st, id);
}

class SessionResolveTest : public SessionFixture {
 protected:
  SessionResolveTest() : SessionFixture(kSessionOnly) {}

  ItemId make_dir(const std::shared_ptr<Client>& c, ItemId parent, items::Path path, std::string name) {
    const ItemId id = store_client::keys::random_id();
    std::optional<items::Upload> none;
    auto r = run([&]() { return items::create(c, parent, path, id, name, 0, none); });
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }

  Result<ResolvedItem> resolve(ItemId id) {
    return session_.run_task(nullptr, [id](StatePtr st) { return resolve_op(std::move(st), id); });
  }
};

TEST_F(SessionResolveTest, RemoteFindsComeWithoutAPathAndStayOutOfTheCatalogue) {
  auto other = connect();
  const ItemId a = make_dir(other, ItemId::root(), {}, "a");
  const ItemId b = make_dir(other, a, {"a"}, "b");

  auto root = resolve(ItemId::root());
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_TRUE(root->path.empty());
  EXPECT_TRUE(root->record.is_dir);

  std::vector<store_ffi::ItemRecord> found;
  for (ItemId id : {a, b}) {
    auto r = resolve(id);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->record.id, id);
    EXPECT_TRUE(r->path.empty());
    found.push_back(r->record);
  }
  auto held = session_.run_task(nullptr, [b](StatePtr st) { return session::catalog_item(std::move(st), b); });
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);

  // Once committed into the catalogue they resolve from it, with their names.
  auto stored = session_.run_task(nullptr, [found, b](StatePtr st) { return commit_then_read(std::move(st), found, b); });
  ASSERT_TRUE(stored && *stored);
  auto again = resolve(b);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->path, (std::vector<std::string>{"a", "b"}));

  auto unknown = resolve(store_client::keys::random_id());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), store_ffi::SessionError::Kind::NotFound);
}

TEST_F(SessionResolveTest, CommitWritesItsRecordsAndCatchesUpWithTheRoot) {
  ASSERT_TRUE(resolve(ItemId::root()));
  // Made elsewhere after the last sync: only the commit's catch-up brings it in.
  auto other = connect();
  const ItemId remote = make_dir(other, ItemId::root(), {}, "remote");
  auto r = session_.run_task(nullptr, [remote](StatePtr st) {
    return commit_then_read(std::move(st), {}, remote);
  });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->record.name, "remote");
}

// The server holds the change before the catalogue mirrors it: the mirror's writes after a
// commit reach the disk with a later synced commit or the file's close, not each with a sync of
// its own.
TEST_F(SessionResolveTest, TheMirrorAfterACommitWaitsForTheNextSync) {
  store_ffi::testing::register_counting_vfs();
  store_ffi::SessionOptions options;
  options.catalog.vfs = "counting";
  ASSERT_NO_FATAL_FAILURE(reopen_session(options));
  ASSERT_TRUE(resolve(ItemId::root()));

  auto other = connect();
  const ItemId remote = make_dir(other, ItemId::root(), {}, "remote");
  auto mine = resolve(remote);
  ASSERT_TRUE(mine) << mine.error().display();
  // A change after the last sync, which the commit's catch-up brings in.
  const ItemId later = make_dir(other, ItemId::root(), {}, "later");
  // Held open here, once the last close has ended (the open waits for it): a close checkpoints.
  auto held = session_.run_task(nullptr, [](StatePtr st) { return session::keep_open(std::move(st)); });
  ASSERT_TRUE(held) << held.error().display();
  const int before = store_ffi::testing::g_syncs.load();
  auto r = session_.run_task(nullptr, [record = mine->record, later](StatePtr st) {
    return commit_then_read(std::move(st), {record}, later);
  });
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->record.name, "later");
  // Two writes, the record and the catch-up: no sync of their own, at most SQLite's one of a log
  // begun afresh.
  EXPECT_LE(store_ffi::testing::g_syncs.load(), before + 1);
  // Let go, the file is closed, which checkpoints what was written.
  held->reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store_ffi::testing::g_syncs.load() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_GT(store_ffi::testing::g_syncs.load(), before);
  auto anchor = session_.run_task(nullptr, [](StatePtr st) { return session::stored_anchor(std::move(st)); });
  ASSERT_TRUE(anchor && *anchor);
  EXPECT_EQ((*anchor)->version, root_version());
}

}  // namespace
}  // namespace cluster_state_testing
