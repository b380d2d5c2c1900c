// Folders written below the session's checks by a faulty or hostile device, read through the
// session's calls: the listing, the change feed, the lookup and the download all see the same
// entries, and the rest of the tree goes on.

#include "session_fixture.h"

#include <map>
#include <set>

#include "feed.h"
#include "session_ops.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"

namespace cluster_state_testing {
namespace {

using store_client::Commits;
using store_core::EntryKind;
using store_core::Hash;
using K = SessionError::Kind;

// Applies one edit at `path` below the tree top `dir` and wraps the new top's hash in an optional,
// the result shape `plant` needs for a commit step. Arguments come by value, so they live in the
// coroutine's frame while `edit_path` is suspended.
asio::awaitable<std::expected<std::optional<Hash>, ClientError>> put_folder(std::shared_ptr<Client> c,
                                                                           std::vector<std::string> path,
                                                                           store_client::TreeEdit put,
                                                                           std::optional<Hash> dir,
                                                                           store_client::EpochKeys keys,
                                                                           store_client::BatchRef batch) {
  auto top = co_await c->commits().edit_path(dir, std::move(path), 0, std::move(put), std::move(keys), std::move(batch));
  if (!top) co_return std::unexpected(std::move(top).error());
  co_return std::optional<Hash>(*top);
}

class SessionHostileTest : public SessionFixture {
 protected:
  // `kItemsSetup` leaves `other_device` at true, so `SetUp` connects `other_`, which `plant` and
  // `blob_of` rely on.
  SessionHostileTest() : SessionFixture(kItemsSetup) {}
  using Entry = std::tuple<std::string, Hash, ItemId>;

  // The folder `name` in the root, with these file entries sealed as they are, through the
  // other device.
  void plant(const std::string& name, const ItemId& folder, const std::vector<Entry>& entries) {
    // The same keys seal the entries and give the folder its epoch, so the two agree.
    auto keys = run([&]() { return other_->epochs().current_keys(); });
    ASSERT_TRUE(keys);
    std::vector<store_core::DirEntry> sealed;
    for (const auto& [n, blob, id] : entries) {
      // Names and ids go in exactly as given, since the folder is built entry by entry here
      // instead of through `items::create`.
      sealed.push_back(store_client::keys::seal_entry(*keys, n, EntryKind::File, blob.bytes, {}, id));
    }
    const Bytes blob = store_core::format::encode_dir(store_core::Dir::create(keys->epoch, std::move(sealed)));
    // Stored before the commit, because the edit below names the listing by the hash returned
    // here.
    auto listing = run([&]() { return other_->meta().put_meta(blob); });
    ASSERT_TRUE(listing) << listing.error().display();
    auto c = other_;
    const store_client::TreeEdit put = store_client::tree_edit::Put{EntryKind::Dir, listing->bytes, std::nullopt, folder};
    // The step owns copies of the client, name and edit, and passes copies on, so a call uses
    // nothing up and builds on the `dir` it is handed.
    Commits::ChangeStep step = [c, name, put](std::optional<Hash> dir, store_client::EpochKeys k,
                                              store_client::BatchRef b) {
      return put_folder(c, {name}, put, dir, std::move(k), std::move(b));
    };
    // Passed by address, so static storage keeps the pointer valid however long the commit runs.
    static const bool release = false;
    auto r = run([&]() { return other_->commits().commit_root(step, &release); });
    ASSERT_TRUE(r) << r.error().display();
  }

  // The blob hash of a file the session made, for planted entries to point at; a failed read is
  // reported and gives an empty hash.
  Hash blob_of(const SessionItem& item) {
    auto id = ItemId::from_text(item.id);
    EXPECT_TRUE(id);
    auto record = run([&]() { return items::open_file(other_, {}, *id); });
    EXPECT_TRUE(record) << record.error().display();
    return record ? record->blob : Hash{};
  }

  // A file that can't be opened reads as empty, which the comparison with non-empty content then
  // reports.
  Bytes read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(SessionHostileTest, BadAndDoubledEntriesAreReadAlikeByEveryCall) {
  // Size and fill both differ, so a download tells which blob an entry led to.
  const Bytes c1(5000, 1), c2(7000, 2);
  auto f1 = create_file("root", "f1", write_file("f1", c1));
  ASSERT_TRUE(f1) << f1.error().display();
  auto f2 = create_file("root", "f2", write_file("f2", c2));
  ASSERT_TRUE(f2) << f2.error().display();
  const Hash b1 = blob_of(*f1), b2 = blob_of(*f2);
  // Taken after f1 and f2 exist, so the first feed starts from the planted folder.
  auto anchor = session_.root_anchor();
  ASSERT_TRUE(anchor) << anchor.error().display();

  struct Shown {
    std::string name;
    ItemId id;
    const Bytes* content;
  };
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::vector<Shown> shown;  // in name order
    ItemId hidden;             // the id of an entry passed over
    std::optional<std::string> hidden_is;  // the name its id leads to, else NotFound
  };
  // Fresh ids for every folder: an id in two folders is another fault.
  const auto fresh = [] { return store_client::keys::random_id(); };
  std::vector<Case> cases;
  // The explicit length 3 keeps the NUL inside the name; a plain literal would stop at "x".
  for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", std::string("x\0y", 3), ""}) {
    const ItemId own = fresh(), fine = fresh();
    // A good entry sits beside each bad one, to show that only the bad one is dropped.
    cases.push_back({"bad name " + store_core::debug_quote(bad),
                     {{bad, b1, own}, {"fine", b2, fine}},
                     {{"fine", fine, &c2}},
                     own,
                     std::nullopt});
  }
  {
    const ItemId x = fresh(), y = fresh();
    // The ids are random, so either entry may have the lower one, which is expected to win. If x
    // is lower, "same" must read as c1, otherwise as c2.
    const ItemId lo = std::min(x, y), hi = std::max(x, y);
    cases.push_back({"a name twice",
                     {{"same", b1, x}, {"same", b2, y}},
                     {{"same", lo, lo == x ? &c1 : &c2}},
                     hi,
                     std::nullopt});
  }
  {
    const ItemId x = fresh();
    // "two" is planted first, yet "one" must win, so the order of planting doesn't decide. The
    // hidden id is also the shown one, hence its lookup finds "one" instead of NotFound.
    cases.push_back({"an id twice", {{"two", b2, x}, {"one", b1, x}}, {{"one", x, &c1}}, x, "one"});
  }

  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const ItemId folder = store_client::keys::random_id();
    plant("h" + std::to_string(n), folder, c.entries);

    auto page = session_.list_dir(folder.to_string());
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->items.size(), c.shown.size());
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      EXPECT_EQ(page->items[i].name, c.shown[i].name);
      EXPECT_EQ(page->items[i].id, c.shown[i].id.to_string());
    }

    auto feed = session_.changes(*anchor);
    ASSERT_TRUE(feed) << feed.error().display();
    // Moving the anchor on limits each feed to the folder planted in that round.
    anchor = feed->anchor;
    std::map<std::string, std::string> fed;  // id to name, of the folder's children
    for (const auto& item : feed->items) {
      if (item.parent == folder.to_string()) fed[item.id] = item.name;
      if (!c.hidden_is) {
        EXPECT_NE(item.id, c.hidden.to_string());
      }
    }
    // The folder itself plus its shown children, 2 in each case here. The count also catches an id
    // fed twice, which the map would fold into one.
    EXPECT_EQ(feed->items.size(), 1 + c.shown.size());
    std::map<std::string, std::string> want;
    for (const auto& s : c.shown) want[s.id.to_string()] = s.name;
    EXPECT_EQ(fed, want);

    for (const auto& s : c.shown) {
      auto found = session_.lookup_item(s.id.to_string());
      ASSERT_TRUE(found) << found.error().display();
      EXPECT_EQ(found->name, s.name);
      EXPECT_EQ(found->parent, folder.to_string());
      // The case number keeps targets apart, since "fine" recurs: "down-0fine", "down-1fine".
      const auto target = dir_ / ("down-" + std::to_string(n) + s.name);
      auto got = session_.download(s.id.to_string(), std::nullopt, target);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(read(target), *s.content);
    }
    auto hidden = session_.lookup_item(c.hidden.to_string());
    if (c.hidden_is) {
      ASSERT_TRUE(hidden) << hidden.error().display();
      EXPECT_EQ(hidden->name, *c.hidden_is);
    } else {
      ASSERT_FALSE(hidden);
      EXPECT_EQ(hidden.error().kind(), K::NotFound);
    }
  }

  // The rest of the tree went on all along.
  auto top = session_.list_dir("root");
  ASSERT_TRUE(top) << top.error().display();
  // f1, f2 and one folder per case: five bad names and two doubled entries make 2 + 7 = 9.
  EXPECT_EQ(top->items.size(), 2 + cases.size());
}

}  // namespace
}  // namespace cluster_state_testing
