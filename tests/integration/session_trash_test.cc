// Purging the trash through the session on the loopback cluster: which day folders go, what is
// counted, a conflict on the root, a tampered trash listing and no trash at all.

#include "session_fixture.h"

#include "store_client/state/meta_store.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/listings.h"
#include "store_core/dir.h"

namespace cluster_state_testing {
namespace {

using K = SessionError::Kind;
using store_client::OpenedEntry;

constexpr std::uint64_t kDayMs = 86'400'000;
// 2024-03-31 12:00 UTC
constexpr std::uint64_t kNoon = 1'711'886'400'000;

using Puts = std::vector<std::pair<Path, OpenedEntry>>;

// One step of a root commit: puts each entry at its path in the tree under the given root and
// returns the hash of the new root directory. The name comes from the path, so an entry read in
// one place can be planted in another under a different name.
asio::awaitable<std::expected<std::optional<store_core::Hash>, ClientError>> plant_step(
    std::shared_ptr<Client> c, Puts puts, std::optional<store_core::Hash> root, store_client::EpochKeys keys,
    store_client::BatchRef batch) {
  std::vector<store_client::TreeEdit> edits;
  for (auto& [path, e] : puts) edits.push_back(store_client::tree_edit::Put{e.kind, e.value, e.extra, e.id});
  std::vector<store_client::PathEdit> list;
  // The path edits point into edits, so they are built in a second loop, once that vector has
  // stopped growing; a later push_back could move its elements and leave the pointers dangling.
  for (std::size_t i = 0; i < puts.size(); ++i) list.push_back({puts[i].first, &edits[i]});
  auto dir = co_await c->commits().edit_tree(root, std::move(list), 0, std::move(keys), std::move(batch));
  if (!dir) co_return std::unexpected(std::move(dir).error());
  co_return std::optional<store_core::Hash>(*dir);
}

// The trash listing again with the first entry's sealed name damaged.
asio::awaitable<std::expected<std::optional<store_core::Hash>, ClientError>> tamper_step(
    std::shared_ptr<Client> c, std::optional<store_core::Hash> root, store_client::EpochKeys keys,
    store_client::BatchRef batch) {
  // Expects a trash with at least one entry: the lookup result and the first entry are used
  // without a check for absence.
  Path at{".trash"};
  auto trash = co_await c->listings().open_entry(root, at, batch);
  if (!trash) co_return std::unexpected(std::move(trash).error());
  auto listing = co_await c->meta().read_meta(store_core::Hash(store_core::FixedBytes<32>((*trash)->value)), batch);
  if (!listing) co_return std::unexpected(std::move(listing).error());
  listing->entries.front().name.back() ^= 0x01;
  auto blob = co_await c->meta().put_meta(store_core::format::encode_dir(*listing), batch);
  if (!blob) co_return std::unexpected(std::move(blob).error());
  OpenedEntry e = **trash;
  // The trash entry now names the damaged listing by its own hash, so the listing can be fetched
  // as usual and the damage lies in the sealed name alone.
  e.value = blob->bytes;
  Puts puts{{at, e}};
  co_return co_await plant_step(c, std::move(puts), root, std::move(keys), std::move(batch));
}

class SessionTrashTest : public SessionFixture {
 protected:
  SessionTrashTest() : SessionFixture(kOpsSetup) {}
  // Trashes an item made for it, at `time`.
  ItemRecord trash_at(std::uint64_t time, const std::string& name, bool folder_of_many = false) {
    // The clock is set before the delete, as the day folder follows from the time of deletion. It
    // stays at that time afterwards, so tests set their own time once the trash is filled.
    wall_->set(time);
    ItemRecord r;
    if (folder_of_many) {
      r = mkdir(nullptr, {}, name);
      for (int i = 0; i < 5; ++i) mkfile(&r, {name}, "f" + std::to_string(i), random_bytes(10, i));
    } else {
      r = mkfile(nullptr, {}, name, random_bytes(10, 1));
    }
    auto c = other_;
    items::DeleteRequest rq{r.id, {name}, std::nullopt, true, true};
    auto d = run([&]() { return items::delete_item(c, rq); });
    EXPECT_TRUE(d) << d.error().display();
    return r;
  }
  OpenedEntry entry_at(const Path& p) {
    auto c = other_;
    auto r = root();
    auto e = run([&]() { return c->listings().open_entry(r->dir, p); });
    EXPECT_TRUE(e && *e) << p.back();
    return e && *e ? **e : OpenedEntry{};
  }
  void plant(Puts puts) {
    auto c = other_;
    // The step holds its own copy of the puts and passes on a fresh one at each call, because a
    // commit that meets a conflict runs the step again.
    store_client::Commits::ChangeStep step = [c, puts](std::optional<store_core::Hash> root, store_client::EpochKeys keys,
                                                       store_client::BatchRef batch) {
      return plant_step(c, puts, root, std::move(keys), std::move(batch));
    };
    const bool release = false;
    ASSERT_TRUE(run([&]() { return c->commits().commit_root(step, &release); }));
  }
  // Reads the root anew at each call, so the answer reflects the latest commit. A failed read is
  // reported and counts as absent.
  bool in_trash(const std::string& name) {
    auto c = other_;
    auto r = root();
    auto e = run([&]() { return c->listings().open_entry(r->dir, Path{".trash", name}); });
    EXPECT_TRUE(e);
    return e && *e;
  }
  // 2024-02-29 with three items (one a folder of five files), 2024-03-01 with one, and entries
  // that are no day folders.
  void fill() {
    // 31 days before noon on 2024-03-31 is noon on 2024-02-29, and 30 days before is noon on
    // 2024-03-01.
    trash_at(kNoon - 31 * kDayMs, "a");
    trash_at(kNoon - 31 * kDayMs + 1, "b");
    trash_at(kNoon - 31 * kDayMs + 2, "many", true);
    trash_at(kNoon - 30 * kDayMs, "c");
    // The numbered names keep repeated fills apart: these two items stay in the root, where a
    // purge does not remove them, and a test may fill several times.
    const std::string full_name = "full" + std::to_string(++fills_);
    const std::string loose_name = "loose" + std::to_string(fills_);
    const ItemRecord full = mkdir(nullptr, {}, full_name);
    mkfile(&full, {full_name}, "x", random_bytes(10, 2));
    mkfile(nullptr, {}, loose_name, random_bytes(10, 3));
    const OpenedEntry folder = entry_at({full_name});
    const OpenedEntry file = entry_at({loose_name});
    // The folder copies carry names with an unpadded month, a suffix, a date before 1970 and a day
    // April does not have. The last is a plain file under a well-formed day name, which must stay
    // although its date is old.
    Puts puts;
    // Each copy under an id of its own: entries of one id in one folder are one item to a reader.
    for (const char* n : {"2024-3-01", "2024-03-01-x", "1969-12-31", "2024-04-31"}) {
      OpenedEntry copy = folder;
      copy.id = store_client::keys::random_id();
      puts.push_back({{".trash", n}, copy});
    }
    puts.push_back({{".trash", "2024-02-28"}, file});
    plant(std::move(puts));
  }
  std::uint64_t cas_count() { return plane().request_count("CasRoot"); }
  int fills_ = 0;
};

// A day folder goes once its day has ended by the cut-off. At noon on 2024-03-31 with 30 days the
// cut-off is noon on 2024-03-01: 2024-02-29 is over, 2024-03-01 is not. Twelve hours earlier the
// cut-off is exactly the midnight ending 2024-02-29, which still goes. The count is of items
// directly in the day folders, so "many" with its five files adds one: 3 in all. With no age, "c"
// and the "x" in 2024-04-31 make it 5.
TEST_F(SessionTrashTest, DayFoldersOverBeforeTheCutOffGo) {
  struct Case {
    const char* name;
    std::uint64_t now;
    std::uint32_t days;
    std::uint64_t removed;
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> others{"2024-3-01", "2024-03-01-x", "1969-12-31", "2024-02-28"};
  const std::vector<Case> cases = {
      {"30 days at noon", kNoon, 30, 3, {"2024-02-29"}, {"2024-03-01", "2024-04-31"}},
      {"a day ending at the cut-off", kNoon - kDayMs / 2, 30, 3, {"2024-02-29"}, {"2024-03-01", "2024-04-31"}},
      {"no age", kNoon, 0, 5, {"2024-02-29", "2024-03-01", "2024-04-31"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill();
    wall_->set(c.now);
    const std::uint64_t writes = cas_count();
    auto r = session_.purge_trash(c.days);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.removed);
    // However many day folders go, they leave in a single root write.
    EXPECT_EQ(cas_count(), writes + 1);
    EXPECT_TRUE(root()->release);
    for (const auto& n : c.gone) EXPECT_FALSE(in_trash(n)) << n;
    for (const auto& n : c.kept) EXPECT_TRUE(in_trash(n)) << n;
    for (const auto& n : others) EXPECT_TRUE(in_trash(n)) << n;
    // Clear the days for the next case.
    ASSERT_TRUE(session_.purge_trash(0));
  }
}

// The first root write is refused, so the purge works out its removals twice and sends two writes.
// The result must be 3, not the 6 that adding up both attempts would give.
TEST_F(SessionTrashTest, AConflictCountsOnlyTheAttemptThatCommitted) {
  fill();
  wall_->set(kNoon);
  cluster::ControlFaults once;
  once.force_conflicts = 1;
  plane().set_faults(0, once);
  const std::uint64_t writes = cas_count();
  auto r = session_.purge_trash(30);
  plane().set_faults(0, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 3u);
  EXPECT_EQ(cas_count(), writes + 2);
  EXPECT_FALSE(in_trash("2024-02-29"));

  // An age past the clock's range spares everything, it does not wrap round to a late cut-off.
  auto c = other_;
  const std::uint64_t version = root_version();
  auto all = run([&]() { return c->commits().purge_trash(std::numeric_limits<std::uint64_t>::max(), 999'999'999); });
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(*all, 0u);
  // A purge that removes nothing leaves the root at its version.
  EXPECT_EQ(root_version(), version);
  EXPECT_TRUE(in_trash("2024-03-01"));
}

// Both day folders, 2024-02-20 and 2024-02-25, are old enough to go, yet one damaged name stops
// the purge before any root is written, so the intact folder stays too.
TEST_F(SessionTrashTest, ATamperedTrashListingFailsTheWholePurge) {
  trash_at(kNoon - 40 * kDayMs, "a");
  trash_at(kNoon - 35 * kDayMs, "b");
  auto c = other_;
  store_client::Commits::ChangeStep step = [c](std::optional<store_core::Hash> root, store_client::EpochKeys keys,
                                               store_client::BatchRef batch) {
    return tamper_step(c, root, std::move(keys), std::move(batch));
  };
  const bool release = false;
  ASSERT_TRUE(run([&]() { return c->commits().commit_root(step, &release); }));
  wall_->set(kNoon);
  const std::uint64_t version = root_version();
  auto r = session_.purge_trash(30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Internal);
  // The kind alone would also fit other internal errors; the text ties the failure to the check of
  // the listing.
  EXPECT_NE(r.error().display().find("не проходит проверку: каталог подменён или повреждён"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(root_version(), version);
}

TEST_F(SessionTrashTest, NoTrashWritesNoRootButTheCatalogueCatchesUp) {
  // Brings the session up before "fresh" exists, so the catalogue can only get that record from
  // the purge's own catch-up.
  ASSERT_TRUE(session_.lookup_item("root"));
  const ItemRecord fresh = mkdir(nullptr, {}, "fresh");
  const std::uint64_t writes = cas_count();
  auto r = session_.purge_trash(30);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(cas_count(), writes);
  // Reads the catalogue directly, with no sync of its own that could bring the record in and hide
  // a missing catch-up.
  auto held = session_.run_task(nullptr, [id = fresh.id](StatePtr st) { return session::catalog_item(std::move(st), id); });
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);
}

}  // namespace
}  // namespace cluster_state_testing
