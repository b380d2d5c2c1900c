// The session's change feed and root anchor on the loopback cluster: a session on a temporary
// data folder, its account made by the test, items made through a second device's client.

#include "cluster_state_fixture.h"

#include <unistd.h>

#include <set>

#include "store_client/item_tree.h"
#include "store_client/keys.h"
#include "store_ffi/feed.h"
#include "store_ffi/session.h"

namespace cluster_state_testing {
namespace {

using store_core::Bytes;
using store_core::ItemId;
using store_ffi::SessionError;
namespace items = store_client::items;
namespace session = store_ffi::session;
using K = SessionError::Kind;

class SessionFeedTest : public ClusterStateTest {
 protected:
  void SetUp() override {
    ClusterStateTest::SetUp();
    char tmpl[] = "/tmp/feed-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    store_ffi::SessionOptions o;
    o.anchor_limit = 5s;
    auto s = session::open(dir_ / "data", plane().join_text(), o);
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
    auto dk = session::read_device_key(*session_.state());
    ASSERT_TRUE(dk);
    auto acc = cluster::make_account(user_, 1, {store_proto::PeerId(device_.public_key()),
                                                store_proto::PeerId(dk->public_key())});
    plane().put_account(acc.account);
    ASSERT_TRUE(store_client::keys::write_account_file(account_file(), dir_ / "data" / session::kAccountKey));
  }
  void TearDown() override {
    session_.shutdown();
    session_ = store_ffi::Session();
    ClusterStateTest::TearDown();
    std::filesystem::remove_all(dir_);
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
    return id;
  }

  std::filesystem::path dir_;
  store_ffi::Session session_;
};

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
  auto first = store_ffi::root_anchor(session_);
  ASSERT_TRUE(first) << first.error().display() << log.text();
  EXPECT_EQ(*first, zero);
  auto none = store_ffi::changes(session_, zero);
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
  auto grown = store_ffi::changes(session_, zero);
  ASSERT_TRUE(grown) << grown.error().display();
  EXPECT_EQ(names_of(*grown), (std::set<std::string>{"d", "f1", "f2", "f3"}));
  const auto at = session::decode_anchor_bytes(grown->anchor);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->version, 4u);

  // The same anchor: nothing, and the same bytes back.
  auto same = store_ffi::changes(session_, grown->anchor);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_TRUE(same->items.empty());
  EXPECT_TRUE(same->removed.empty());
  EXPECT_EQ(same->anchor, grown->anchor);

  // The root wait: 0 ms makes exactly one check; the catalogue stands at the current root.
  auto still = store_ffi::wait_root_change(session_, 0);
  ASSERT_TRUE(still) << still.error().display();
  EXPECT_EQ(*still, store_ffi::RootWait::Unchanged);

  // Anchors that cannot be followed.
  store_ffi::Anchor newer = *at;
  newer.version += 1;
  store_ffi::Anchor other_dir = *at;
  other_dir.dir->bytes[0] ^= 1;
  for (const Bytes& b : {Bytes(), Bytes(39, 0), Bytes(41, 0), session::anchor_bytes(newer),
                         session::anchor_bytes(other_dir)}) {
    auto r = store_ffi::changes(session_, b);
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
  auto moved = store_ffi::wait_root_change(session_, 0);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, store_ffi::RootWait::Changed);
  auto after = store_ffi::changes(session_, grown->anchor);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->removed, std::vector<std::string>{f1.to_string()});
  EXPECT_EQ(session_.state()->connects.load(), 1u);
}

}  // namespace
}  // namespace cluster_state_testing
