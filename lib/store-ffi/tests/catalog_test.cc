#include <sqlite3.h>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "catalog_fixture.h"
#include "counting_vfs.h"
#include "catalog/database.h"
#include "store_client/net/blocking.h"

namespace store_ffi::testing {
namespace {

using Names = std::vector<std::string>;

// Writes raw bytes under a key, bypassing the encoders.
void put_raw(Catalog& c, Table t, ByteSpan key, ByteSpan value) {
  auto db = c.db().value();
  auto txn = Txn::write(*db).value();
  ASSERT_TRUE(txn.open(t));
  ASSERT_TRUE(txn.put(t, key, value));
  ASSERT_TRUE(txn.commit());
}
ByteSpan text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

Names names_of(const std::vector<ItemRecord>& rs) {
  Names out;
  for (const auto& r : rs) out.push_back(r.name);
  return out;
}

// A folder F under the root with children a, b, c and a listing that is current.
class Listed : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    ASSERT_TRUE(catalog_->reset(Anchor{1, hash_of(1)}));
    ASSERT_TRUE(catalog_->put_item(folder));
    ASSERT_TRUE(catalog_->put_listing(folder.id, folder.blob, {file(11, folder.id, "c"), file(12, folder.id, "a"),
                                                               file(13, folder.id, "b")}));
  }
  Names listing(std::optional<std::string> after = std::nullopt, std::size_t limit = 500) {
    auto page = catalog_->children(folder.id, after, limit).value();
    if (!page) return {"<none>"};
    Names n = names_of(page->records);
    if (page->next) n.push_back("next:" + *page->next);
    return n;
  }
  const ItemRecord folder = dir(10, ItemId::root(), "F", 100);
};

TEST_F(CatalogTest, CreatesTheFileOnceAndClosesItAfterTheLastHolder) {
  EXPECT_FALSE(std::filesystem::exists(catalog_->path()));
  {
    auto a = catalog_->db().value();
    auto b = catalog_->db().value();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::filesystem::exists(catalog_->path()));
    // Another handle on the same folder, even in this process, finds it held.
    auto other = make();
    const auto t0 = std::chrono::steady_clock::now();
    auto busy = other->get_item(id_of(1));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), SessionError::Kind::Busy);
    EXPECT_EQ(busy.error().display(), "занято другим процессом");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  }
  // Closed: the WAL is checkpointed away and another handle opens it.
  EXPECT_FALSE(std::filesystem::exists(side("-wal")));
  auto other = make();
  EXPECT_TRUE(other->get_item(id_of(1)).value() == std::nullopt);
}

TEST_F(CatalogTest, ConcurrentOpensShareOneDatabase) {
  std::shared_ptr<Database> got[2];
  std::thread t([&] { got[0] = catalog_->db().value(); });
  got[1] = catalog_->db().value();
  t.join();
  EXPECT_EQ(got[0], got[1]);
}

TEST_F(CatalogTest, ClosingOnThePoolOverlapsTheNextOpen) {
  store_client::BlockingPool pool("catalog-close", 2);
  CatalogSettings s = short_retry();
  s.close_pool = &pool;
  auto pooled = make(s);
  // Each call closes the file on the pool; the next one may find the last holder still closing
  // and retries until it is done.
  for (std::uint64_t v = 1; v <= 30; ++v) {
    ASSERT_TRUE(pooled->reset(Anchor{v, std::nullopt}));
    EXPECT_EQ(catalog::decode_anchor(pooled->meta_get("anchor").value().value()), (Anchor{v, std::nullopt}));
  }
  pooled.reset();
}

TEST_F(CatalogTest, MissingTableBehindMetaFailsOnFirstUse) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(catalog_->path().c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE meta (k TEXT PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID, STRICT",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_TRUE(catalog_->db());
  auto missing = catalog_->get_item(id_of(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SessionError::Kind::Internal);
  EXPECT_EQ(missing.error().display(), "no such table: items");
  EXPECT_TRUE(catalog_->meta_get("anchor").value() == std::nullopt);
}

TEST_F(Listed, PagesAndStaleness) {
  EXPECT_EQ(listing(), (Names{"a", "b", "c"}));
  EXPECT_EQ(listing(std::nullopt, 2), (Names{"a", "b", "next:b"}));
  EXPECT_EQ(listing("b", 2), (Names{"c"}));
  EXPECT_EQ(listing(std::nullopt, 3), (Names{"a", "b", "c"}));
  EXPECT_EQ(listing(std::nullopt, 0), Names{});
  EXPECT_EQ(listing("c"), Names{});
  // Unknown folder, and a folder record written with another blob: nothing.
  EXPECT_FALSE(catalog_->children(id_of(99), std::nullopt, 10).value());
  ItemRecord changed = folder;
  changed.blob = hash_of(101);
  ASSERT_TRUE(catalog_->put_item(changed));
  EXPECT_EQ(listing(), Names{"<none>"});
}

TEST_F(Listed, RenameMoveRemoveAndRelisting) {
  struct Step {
    const char* what;
    std::function<void()> run;
    Names folder_now;
  };
  const ItemRecord other = dir(20, ItemId::root(), "G", 200);
  const Step steps[] = {
      {"rename a to z", [&] { ASSERT_TRUE(catalog_->put_item(file(12, folder.id, "z"))); }, {"b", "c", "z"}},
      {"move b away", [&] { ASSERT_TRUE(catalog_->put_item(file(13, other.id, "b"))); }, {"c", "z"}},
      {"remove c", [&] { ASSERT_TRUE(catalog_->remove_item(id_of(11))); }, {"z"}},
      {"remove unknown", [&] { ASSERT_TRUE(catalog_->remove_item(id_of(77))); }, {"z"}},
  };
  for (const auto& s : steps) {
    s.run();
    EXPECT_EQ(listing(), s.folder_now) << s.what;
  }
  EXPECT_FALSE(catalog_->get_item(id_of(11)).value());
  EXPECT_EQ(catalog_->get_item(folder.id).value()->listing, folder.blob);  // renames keep the listing

  // A listing without z (its parent is F) and without b (moved to G): z's entries go, b keeps its item.
  ASSERT_TRUE(catalog_->put_item(file(13, folder.id, "b")));
  ASSERT_TRUE(catalog_->put_item(file(13, other.id, "b")));
  ASSERT_TRUE(catalog_->put_listing(folder.id, folder.blob, {file(14, folder.id, "n")}));
  EXPECT_EQ(listing(), (Names{"n"}));
  EXPECT_FALSE(catalog_->get_item(id_of(12)).value());
  EXPECT_TRUE(catalog_->get_item(id_of(13)).value());

  // A folder without an entry: its children are stored but not answered.
  ASSERT_TRUE(catalog_->put_listing(id_of(30), hash_of(300), {file(31, id_of(30), "x")}));
  EXPECT_FALSE(catalog_->children(id_of(30), std::nullopt, 10).value());
  EXPECT_EQ(catalog_->path_of(id_of(31)).value(), std::nullopt);
}

TEST_F(Listed, RenameAwayAfterAnotherTookTheNameKeepsBoth) {
  // In one batch B takes "a" first, then A (which held "a") is renamed to "y".
  ChangeBatch batch;
  batch.records = {file(50, folder.id, "a"), file(12, folder.id, "y")};
  ASSERT_TRUE(catalog_->apply_changes(batch, Anchor{2, hash_of(1)}));
  EXPECT_EQ(listing(), (Names{"a", "b", "c", "y"}));
  auto page = catalog_->children(folder.id, std::nullopt, 1).value().value();
  EXPECT_EQ(page.records[0].id, id_of(50));
  // And removing the renamed item leaves the other's entry alone.
  batch = {};
  batch.removed = {id_of(12)};
  batch.records = {file(12, folder.id, "y")};
  ASSERT_TRUE(catalog_->apply_changes(batch, Anchor{3, hash_of(1)}));
  EXPECT_EQ(listing(), (Names{"a", "b", "c", "y"}));
}

TEST_F(Listed, PathOf) {
  ASSERT_TRUE(catalog_->put_item(dir(40, folder.id, "sub", 400)));
  ASSERT_TRUE(catalog_->put_item(file(41, id_of(40), "leaf")));
  ASSERT_TRUE(catalog_->put_item(file(42, id_of(43), "orphan")));
  ASSERT_TRUE(catalog_->put_item(dir(44, id_of(45), "p", 1)));
  ASSERT_TRUE(catalog_->put_item(dir(45, id_of(44), "q", 1)));  // a cycle
  struct Case {
    ItemId id;
    std::optional<Names> path;
  };
  const Case cases[] = {
      {ItemId::root(), Names{}},
      {id_of(41), Names{"F", "sub", "leaf"}},
      {id_of(12), Names{"F", "a"}},
      {id_of(42), std::nullopt},
      {id_of(44), std::nullopt},
      {id_of(99), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_->path_of(c.id).value(), c.path) << c.id.to_string();
}

TEST_F(Listed, DamagedEntryFailsReadsAndWritesAlike) {
  put_raw(*catalog_, Table::Items, id_of(12).bytes, Bytes{1, 2, 3});
  auto read = catalog_->get_item(id_of(12));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), SessionError::Kind::Internal);
  auto write = catalog_->put_item(file(12, folder.id, "new"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), SessionError::Kind::Internal);
  EXPECT_FALSE(catalog_->children(folder.id, std::nullopt, 10));
  // A children value of the wrong length fails the listing.
  put_raw(*catalog_, Table::Items, id_of(12).bytes, catalog::encode_entry({file(12, folder.id, "a"), std::nullopt}));
  put_raw(*catalog_, Table::Children, catalog::child_key(folder.id, "bad"), Bytes{1, 2});
  auto bad = catalog_->children(folder.id, std::nullopt, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "could not convert slice to array");
}

class Changes : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    ASSERT_TRUE(catalog_->reset(Anchor{1, hash_of(1)}));
  }
  std::optional<Anchor> anchor() { return catalog::decode_anchor(catalog_->meta_get("anchor").value().value_or(Bytes{})); }
  std::uint64_t floor() { return catalog::decode_floor(catalog_->meta_get("floor").value().value_or(Bytes{})); }
  std::vector<std::uint64_t> aged_versions() {
    auto db = catalog_->db().value();
    auto txn = Txn::read(*db).value();
    std::vector<std::uint64_t> out;
    auto range = txn.range(Table::Aged, Bytes{}).value();
    while (auto e = range.next().value()) {
      std::uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v = (v << 8) | e->first[i];
      out.push_back(v);
    }
    return out;
  }
};

TEST_F(Changes, AgingAndTheFloor) {
  CatalogCache cache(catalog_);
  for (std::uint32_t v : {975u, 976u, 977u}) {
    cache.put(hash_of(v), Bytes{1});
    ChangeBatch b;
    b.dirs = {ChangedDir{hash_of(v), id_of(v), hash_of(v + 10'000)}};  // folders the catalogue does not hold
    ASSERT_TRUE(catalog_->apply_changes(b, Anchor{v, hash_of(v)}));
  }
  EXPECT_EQ(aged_versions(), (std::vector<std::uint64_t>{975, 976, 977}));
  EXPECT_EQ(floor(), 1u);  // from the reset
  EXPECT_FALSE(catalog_->get_item(id_of(975)).value());

  struct Case {
    std::uint64_t version;
    std::vector<std::uint64_t> aged_after;
    std::uint64_t floor_after;
  };
  const Case cases[] = {
      {10, {975, 976, 977}, 1},      // floor would be 0: nothing collected, floor kept
      {1023, {975, 976, 977}, 1},
      {1024, {975, 976, 977}, 1},
      {2000, {976, 977}, 976},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(catalog_->apply_changes(ChangeBatch{}, Anchor{c.version, std::nullopt}));
    EXPECT_EQ(anchor(), (Anchor{c.version, std::nullopt}));
    EXPECT_EQ(aged_versions(), c.aged_after) << c.version;
    EXPECT_EQ(floor(), c.floor_after) << c.version;
  }
  EXPECT_FALSE(cache.get(hash_of(975)));
  EXPECT_EQ(cache.get(hash_of(976)), Bytes{1});
}

TEST_F(Changes, BatchCases) {
  const ItemRecord f = dir(10, ItemId::root(), "F", 100);
  ChangeBatch setup;
  setup.records = {f, file(11, f.id, "x"), dir(12, f.id, "sub", 120)};
  ASSERT_TRUE(catalog_->apply_changes(setup, Anchor{2, hash_of(2)}));
  ASSERT_TRUE(catalog_->put_listing(f.id, f.blob, setup.records));

  // Removing a file ages nothing; a folder removed and re-added is present and its blob aged.
  ChangeBatch b;
  b.removed = {id_of(11), id_of(12), id_of(99)};
  b.records = {dir(12, f.id, "sub", 121)};
  ASSERT_TRUE(catalog_->apply_changes(b, Anchor{3, hash_of(3)}));
  EXPECT_FALSE(catalog_->get_item(id_of(11)).value());
  EXPECT_EQ(catalog_->get_item(id_of(12)).value()->record.blob, hash_of(121));
  EXPECT_EQ(aged_versions(), (std::vector<std::uint64_t>{3}));

  // DirChange rules for the folder's listing.
  struct Case {
    const char* what;
    std::optional<Hash> old;
    std::optional<Hash> listing_after;
  };
  const Case cases[] = {
      {"old equals the listing", hash_of(100), hash_of(500)},
      {"old differs from the listing", hash_of(42), hash_of(500)},  // listing stays where it was
      {"old absent", std::nullopt, hash_of(502)},
  };
  std::uint64_t version = 4;
  ASSERT_TRUE(catalog_->apply_changes({{}, {}, {ChangedDir{hash_of(100), f.id, hash_of(500)}}}, Anchor{version++, {}}));
  EXPECT_EQ(catalog_->get_item(f.id).value()->listing, hash_of(500)) << cases[0].what;
  ASSERT_TRUE(catalog_->apply_changes({{}, {}, {ChangedDir{hash_of(42), f.id, hash_of(501)}}}, Anchor{version++, {}}));
  auto now = catalog_->get_item(f.id).value().value();
  EXPECT_EQ(now.listing, hash_of(500)) << cases[1].what;
  EXPECT_EQ(now.record.blob, hash_of(501));
  EXPECT_FALSE(catalog_->children(f.id, std::nullopt, 10).value());
  ASSERT_TRUE(catalog_->apply_changes({{}, {}, {ChangedDir{std::nullopt, f.id, hash_of(502)}}}, Anchor{version++, {}}));
  EXPECT_EQ(catalog_->get_item(f.id).value()->listing, hash_of(502)) << cases[2].what;

  // A folder in items and in dirs: the record first, then the blob of the DirChange.
  ChangeBatch both;
  both.records = {dir(10, ItemId::root(), "F2", 600)};
  both.dirs = {ChangedDir{hash_of(502), f.id, hash_of(601)}};
  ASSERT_TRUE(catalog_->apply_changes(both, Anchor{version++, {}}));
  auto f2 = catalog_->get_item(f.id).value().value();
  EXPECT_EQ(f2.record.name, "F2");
  EXPECT_EQ(f2.record.blob, hash_of(601));
  EXPECT_EQ(f2.listing, hash_of(601));
}

TEST_F(Changes, AFailingItemStoresNothingOfTheBatch) {
  put_raw(*catalog_, Table::Items, id_of(3).bytes, Bytes{0xde, 0xad});
  ChangeBatch b;
  for (std::uint32_t i = 1; i <= 5; ++i) b.records.push_back(file(i, ItemId::root(), "f" + std::to_string(i)));
  b.dirs = {ChangedDir{hash_of(1), ItemId::root(), hash_of(9)}};
  auto applied = catalog_->apply_changes(b, Anchor{7, hash_of(9)});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), SessionError::Kind::Internal);
  EXPECT_EQ(anchor(), (Anchor{1, hash_of(1)}));
  for (std::uint32_t i : {1u, 2u, 4u, 5u}) EXPECT_FALSE(catalog_->get_item(id_of(i)).value()) << i;
  EXPECT_EQ(aged_versions(), std::vector<std::uint64_t>{});
}

TEST_F(Changes, ResetKeepsUsageAndEmptiesTheRest) {
  CatalogCache cache(catalog_);
  cache.put(hash_of(5), Bytes{5});
  UsageSnapshot u;
  u.used = 300;
  u.files_total = 12;
  ASSERT_TRUE(catalog_->put_usage(u));
  ASSERT_TRUE(catalog_->put_item(file(1, ItemId::root(), "a")));
  ASSERT_TRUE(catalog_->apply_changes({{}, {}, {ChangedDir{hash_of(1), id_of(8), hash_of(2)}}}, Anchor{2, {}}));

  ASSERT_TRUE(catalog_->reset(Anchor{50, std::nullopt}));
  EXPECT_EQ(catalog_->usage().value(), u);
  EXPECT_FALSE(cache.get(hash_of(5)));
  EXPECT_FALSE(catalog_->get_item(id_of(1)).value());
  EXPECT_EQ(aged_versions(), std::vector<std::uint64_t>{});
  EXPECT_EQ(catalog_->meta_get("anchor").value()->size(), 40u);
  EXPECT_EQ(anchor(), (Anchor{50, std::nullopt}));
  EXPECT_EQ(floor(), 50u);
  auto root = catalog_->get_item(ItemId::root()).value().value();
  EXPECT_TRUE(root.record.is_dir);
  EXPECT_EQ(root.record.blob, Hash{});
  EXPECT_EQ(root.listing, std::nullopt);
}

TEST_F(Changes, AClaimKeepsTheAccountsOwnCatalogueAndEmptiesAnyOther) {
  store_proto::PublicKey mine{}, theirs{};
  mine.fill(1);
  theirs.fill(2);
  UsageSnapshot u;
  u.used = 300;
  auto fill = [&](std::uint64_t version) {
    ASSERT_TRUE(catalog_->reset(Anchor{version, hash_of(3)}));
    ASSERT_TRUE(catalog_->put_item(file(1, ItemId::root(), "a")));
    ASSERT_TRUE(catalog_->put_usage(u));
  };
  auto emptied = [&](const char* why) {
    EXPECT_FALSE(catalog_->meta_get("anchor").value()) << why;
    EXPECT_FALSE(catalog_->meta_get("floor").value()) << why;
    EXPECT_FALSE(catalog_->usage().value()) << why;
    EXPECT_FALSE(catalog_->get_item(id_of(1)).value()) << why;
  };
  // One that names no account yet (written before they did) is kept, its anchor not trusted
  // until it is this account's.
  fill(9);
  EXPECT_EQ(catalog_->claim(mine).value(), std::nullopt);
  EXPECT_TRUE(catalog_->get_item(id_of(1)).value());
  EXPECT_EQ(catalog_->claim(mine).value(), 9u);
  EXPECT_TRUE(catalog_->get_item(id_of(1)).value());
  EXPECT_EQ(catalog_->usage().value(), u);
  // Another account's, as a sign-out that could not delete the file leaves it.
  EXPECT_EQ(catalog_->claim(theirs).value(), std::nullopt);
  emptied("another account's");
  fill(4);
  EXPECT_EQ(catalog_->claim(mine).value(), std::nullopt);
  // An anchor that does not decode names no version.
  put_raw(*catalog_, Table::Meta, text("anchor"), Bytes(7, 1));
  EXPECT_EQ(catalog_->claim(mine).value(), std::nullopt);
}

TEST_F(CatalogTest, UsageSnapshot) {
  EXPECT_EQ(catalog_->usage().value(), std::nullopt);
  UsageSnapshot u{std::nullopt, 300, 7, true, 1, 2, std::numeric_limits<std::uint64_t>::max(), false, true, 3, 4};
  ASSERT_TRUE(catalog_->put_usage(u));
  EXPECT_EQ(catalog_->usage().value(), u);
  const Bytes damaged{0, 0xAC, 0x02, 0, 0x02, 0, 0, 0, 0, 0, 0};
  put_raw(*catalog_, Table::Meta, text("usage"), damaged);
  EXPECT_EQ(catalog_->usage().value(), std::nullopt);
}

TEST_F(CatalogTest, DirCache) {
  CatalogCache cache(catalog_);
  EXPECT_FALSE(cache.get(hash_of(1)));
  cache.put(hash_of(1), Bytes{1, 2, 3});
  cache.put(hash_of(1), Bytes{4});
  EXPECT_EQ(cache.get(hash_of(1)), Bytes{4});
  cache.put(hash_of(2), Bytes{});
  EXPECT_EQ(cache.get(hash_of(2)), Bytes{});

  // While another write is open, put drops the blob instead of waiting.
  auto db = catalog_->db().value();
  {
    auto writing = Txn::write(*db).value();
    cache.put(hash_of(3), Bytes{3});
  }
  EXPECT_FALSE(cache.get(hash_of(3)));
  cache.put(hash_of(3), Bytes{3});
  EXPECT_EQ(cache.get(hash_of(3)), Bytes{3});

  // Held by another handle past the retry limit: a miss, and nothing stored.
  auto other = make();
  CatalogCache blocked(other);
  EXPECT_FALSE(blocked.get(hash_of(1)));
  blocked.put(hash_of(9), Bytes{9});
  db.reset();
  EXPECT_FALSE(cache.get(hash_of(9)));
}

// A lookup in the listing cache reads the listing it asks for and none stored beside it: a big
// folder's listings run to megabytes each, and a search that compared whole rows read several
// of them for every lookup, miss or hit.
TEST_F(CatalogTest, DirCacheLookupsReadOnlyTheListingAsked) {
  constexpr std::size_t kBig = 256 * 1024;
  catalog_.reset();
  catalog_ = make(counting(short_retry()));
  {
    CatalogCache cache(catalog_);
    for (std::uint32_t i = 0; i < 32; ++i) cache.put(hash_of(i), Bytes(kBig, static_cast<std::uint8_t>(i)));
  }
  // Opened afresh: nothing is in SQLite's page cache.
  catalog_.reset();
  catalog_ = make(counting(short_retry()));
  CatalogCache cache(catalog_);
  EXPECT_FALSE(cache.get(hash_of(1000)));  // opens the file
  auto at = g_read_bytes.load();
  EXPECT_FALSE(cache.get(hash_of(2000)));
  EXPECT_LT(g_read_bytes.load() - at, kBig / 8) << "a miss reads no stored listing";
  at = g_read_bytes.load();
  EXPECT_EQ(cache.get(hash_of(7)), Bytes(kBig, 7));
  EXPECT_LT(g_read_bytes.load() - at, kBig * 5 / 4) << "a hit reads its own listing once";
  // Asking whether a listing is there reads none of it: the item code asks that of every
  // listing it holds already, several times for each file put into a big folder.
  for (const auto& [hash, there] : {std::pair{hash_of(9), true}, std::pair{hash_of(3000), false}}) {
    at = g_read_bytes.load();
    EXPECT_EQ(cache.contains(hash), there);
    EXPECT_LT(g_read_bytes.load() - at, kBig / 8) << "a presence check reads no stored listing";
  }
}

TEST_F(CatalogTest, DeleteFile) {
  EXPECT_TRUE(catalog_->delete_file());  // nothing there
  ASSERT_TRUE(catalog_->reset(Anchor{5, hash_of(5)}));
  {
    auto db = catalog_->db().value();
    EXPECT_TRUE(std::filesystem::exists(side("-wal")));
    auto refused = catalog_->delete_file();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SessionError::Kind::Internal);
    EXPECT_NE(refused.error().display().find("(os error 11)"), std::string::npos) << refused.error().display();
    EXPECT_TRUE(std::filesystem::exists(catalog_->path()));
  }
  for (const char* s : {"-wal", "-shm"}) std::ofstream(side(s)) << "x";
  ASSERT_TRUE(catalog_->delete_file());
  for (const char* s : {"", "-wal", "-shm"}) EXPECT_FALSE(std::filesystem::exists(side(s))) << s;
  // The next use creates the file afresh, without an anchor.
  EXPECT_EQ(catalog_->meta_get("anchor").value(), std::nullopt);
}

// A hold let go on the pool closes the file there; the next open and a removal wait for that.
TEST_F(CatalogTest, AHoldLetGoOnThePoolIsClosedBeforeTheNextOpenOrRemoval) {
  store_client::BlockingPool pool("catalog-close", 2);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(catalog_->reset(Anchor{5, hash_of(5)}));
    catalog_->release_on(pool, catalog_->db().value());
    auto anchor = catalog_->meta_get("anchor");
    ASSERT_TRUE(anchor) << anchor.error().display();
    EXPECT_TRUE(anchor->has_value());
    catalog_->release_on(pool, catalog_->db().value());
    auto removed = catalog_->delete_file();
    ASSERT_TRUE(removed) << "round " << round << ": " << removed.error().display();
    EXPECT_FALSE(std::filesystem::exists(catalog_->path()));
  }
}

TEST_F(CatalogTest, StaleWalBesideAMissingDatabaseDoesNotBringTheOldAnchorBack) {
  ASSERT_TRUE(catalog_->reset(Anchor{5, hash_of(5)}));
  {
    auto db = catalog_->db().value();
    ASSERT_TRUE(catalog_->reset(Anchor{6, hash_of(6)}));
    for (const char* s : {"-wal", "-shm"}) std::filesystem::copy_file(side(s), folder_ / (std::string("kept") + s));
  }
  ASSERT_TRUE(catalog_->delete_file());
  for (const char* s : {"-wal", "-shm"}) std::filesystem::copy_file(folder_ / (std::string("kept") + s), side(s));
  EXPECT_EQ(catalog_->meta_get("anchor").value(), std::nullopt);
}

// `from` seen read-only at `at` while it lives: a bind mount remounted read-only.
struct ReadOnlyView {
  std::filesystem::path at;
  std::string failure;
  ReadOnlyView(const std::filesystem::path& from, std::filesystem::path where) : at(std::move(where)) {
    std::filesystem::create_directories(at);
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure = std::string("no bind mount here: ") + std::strerror(errno);
    } else if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      failure = std::string("no read-only remount here: ") + std::strerror(errno);
    }
  }
  ~ReadOnlyView() {
    ::umount2(at.c_str(), MNT_DETACH);
    std::filesystem::remove(at);
  }
};

std::optional<Anchor> anchor_in(Catalog& c) {
  auto v = c.meta_get("anchor");
  EXPECT_TRUE(v) << v.error().display();
  if (!v || !*v) return std::nullopt;
  return catalog::decode_anchor(**v);
}

// On a read-only file system the catalogue used to fail every call on its lock file. It reads
// there without one of its own, its log included, keeps a writer of another mount out while it
// reads, and refuses every write with a text naming the file.
TEST_F(CatalogTest, AReadOnlyFolderIsReadAndRefusesWrites) {
  ASSERT_TRUE(catalog_->reset(Anchor{5, hash_of(5)}));
  ASSERT_TRUE(catalog_->put_item(dir(1, ItemId::root(), "a", 1)));
  const std::filesystem::path ro = folder_.string() + "-ro";
  {
    ReadOnlyView view(folder_, ro);
    if (!view.failure.empty()) GTEST_SKIP() << view.failure;
    auto reader = std::make_shared<Catalog>(ro, short_retry());
    EXPECT_EQ(anchor_in(*reader), (Anchor{5, hash_of(5)}));
    auto a = reader->get_item(id_of(1));
    ASSERT_TRUE(a && *a) << (a ? "none" : a.error().display());
    EXPECT_EQ((*a)->record.name, "a");
    auto path = reader->path_of(id_of(1));
    ASSERT_TRUE(path && *path);
    EXPECT_EQ(**path, Names{"a"});
    reader->cache_put(hash_of(9), Bytes{1, 2});
    EXPECT_EQ(reader->cache_get(hash_of(9)), std::nullopt);

    const std::pair<const char*, std::function<Result<void>()>> writes[] = {
        {"put_item", [&] { return reader->put_item(dir(2, ItemId::root(), "b", 2)); }},
        {"put_item deferred", [&] { return reader->put_item(dir(2, ItemId::root(), "b", 2), Durability::Deferred); }},
        {"remove_item", [&] { return reader->remove_item(id_of(1)); }},
        {"reset", [&] { return reader->reset(Anchor{6, hash_of(6)}); }},
        {"put_usage", [&] { return reader->put_usage(UsageSnapshot{}); }},
        {"apply_changes", [&] { return reader->apply_changes(ChangeBatch{}, Anchor{6, hash_of(6)}); }},
    };
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(name);
      auto r = write();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), SessionError::Kind::Internal);
      EXPECT_NE(r.error().display().find((ro / catalog::kFileName).string()), std::string::npos) << r.error().display();
      EXPECT_NE(r.error().display().find("(os error 30)"), std::string::npos) << r.error().display();
    }
    EXPECT_FALSE(reader->delete_file());
    EXPECT_EQ(anchor_in(*reader), (Anchor{5, hash_of(5)}));

    // A writer through the other mount, and a reader there, keep each other out.
    {
      auto held = reader->db().value();
      auto written = catalog_->put_item(dir(3, ItemId::root(), "c", 3));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), SessionError::Kind::Busy);
    }
    {
      auto held = catalog_->db().value();
      auto read = reader->get_item(id_of(1));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), SessionError::Kind::Busy);
    }
  }

  // A process killed while it had the file open leaves commits in the log: they are read too.
  const std::filesystem::path image = folder_ / "image";
  std::filesystem::create_directories(image);
  {
    auto held = catalog_->db().value();
    ASSERT_TRUE(catalog_->reset(Anchor{7, hash_of(7)}));
    for (const char* s : {"", "-wal", "-shm"})
      std::filesystem::copy_file(side(s), image / (std::string(catalog::kFileName) + s));
  }
  ASSERT_GT(std::filesystem::file_size(image / (std::string(catalog::kFileName) + "-wal")), 0u);
  ReadOnlyView view(image, ro);
  if (!view.failure.empty()) GTEST_SKIP() << view.failure;
  auto reader = std::make_shared<Catalog>(ro, short_retry());
  EXPECT_EQ(anchor_in(*reader), (Anchor{7, hash_of(7)}));
}

}  // namespace
}  // namespace store_ffi::testing
