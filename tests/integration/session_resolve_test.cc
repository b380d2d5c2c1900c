// Resolving items for a write and the catalogue after one, on a session over the loopback cluster.

#include "session_fixture.h"

#include <unistd.h>

#include "store_client/item_tree.h"
#include "store_client/keys.h"
#include "store_ffi/feed.h"
#include "store_ffi/session.h"
#include "store_ffi/session_items.h"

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

}  // namespace
}  // namespace cluster_state_testing
