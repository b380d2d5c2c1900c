#include "fixture.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/filter.h"

namespace veltrane::sync::filter {
namespace {

namespace fs = std::filesystem;
namespace status = platform::status;
using Kind = store_ffi::SessionError::Kind;
using Level = store_core::log::Level;
using veltrane::testing::eventually;
using veltrane::testing::ScopedCapture;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "fedcba9876543210fedcba9876543210";

Item record(std::string id, std::string name, bool dir, std::uint8_t version = 1) {
  Item i;
  i.id = std::move(id);
  i.parent = "root";
  i.name = std::move(name);
  i.is_dir = dir;
  i.content_version.assign(32, dir ? 0 : version);
  i.metadata_version.assign(32, static_cast<std::uint8_t>(version + 0x10));
  return i;
}

TEST(FilterStatus, EveryKindHasItsStatus) {
  const std::pair<Kind, std::uint32_t> rows[] = {
      {Kind::NoNetwork, 0xC000CF11},       {Kind::Busy, 0xC000CF11},           {Kind::NoSpace, 0xC000CF10},
      {Kind::QuotaExceeded, 0xC000CF10},   {Kind::NotFound, 0xC000CF08},       {Kind::VersionConflict, 0xC000CF08},
      {Kind::NotSignedIn, 0xC000CF0F},     {Kind::Cancelled, 0xC000CF1B},      {Kind::NameTaken, 0xC000CF12},
      {Kind::DirNotEmpty, 0xC000CF12},     {Kind::AlreadySignedIn, 0xC000CF12}, {Kind::WrongPassword, 0xC000CF12},
      {Kind::RateLimited, 0xC000CF12},     {Kind::AnchorExpired, 0xC000CF12},  {Kind::Closed, 0xC000CF12},
      {Kind::InvalidArgument, 0xC000CF12}, {Kind::Internal, 0xC000CF12},
  };
  for (auto [kind, code] : rows) EXPECT_EQ(error_status(kind), code) << static_cast<int>(kind);
}

TEST(FilterRename, ParentAndNameOnlyWhenTheyChange) {
  struct Row {
    const char* source;
    const char* target;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {"/r/A/x.txt", "/r/A/y.txt", {}, "y.txt"},          // a rename keeps the parent
      {"/r/A/x.txt", "/r/B/x.txt", "P", {}},              // a move keeps the name
      {"/r/A/x.txt", "/r/B/y.txt", "P", "y.txt"},
      {"/r/A/x.txt", "/r//A/x.txt", {}, {}},              // one folder, spelled twice
      {"/r/A/x.txt", "/r/A/X.txt", {}, "X.txt"},          // case is a change
      {"x.txt", "/r/A/x.txt", "P", {}},                   // no source parent counts as another
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rename_change(r.source, r.target, "P"), (RenameChange{r.parent, r.name})) << r.source << " -> " << r.target;
  }
}

TEST(FilterRename, TheLaterRecordForOneTargetWins) {
  PendingRenames table;
  table.put("/r/A/x.txt", record(kId, "x.txt", false, 1));
  table.put("/r/A//x.txt", record(kId, "x.txt", false, 2));
  EXPECT_EQ(table.size(), 1u);
  auto got = table.take("/r/A/x.txt/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content_version, record(kId, "x.txt", false, 2).content_version);
  EXPECT_FALSE(table.take("/r/A/x.txt"));
}

// The handlers over a session that was never opened: every session call fails (Closed), so a
// handler that answers success or a refusal without a WARN made no call.
class Handlers : public testing::RootFixture {
 public:
  Handlers() : RootFixture("filter") {}

  platform::CallbackInfo info(const fs::path& path, std::vector<std::uint8_t> identity,
                              std::optional<std::uint32_t> pid = 7) {
    platform::CallbackInfo i;
    i.path = path.string();
    i.identity = std::move(identity);
    i.file_size = 5;
    i.process_id = pid;
    return i;
  }
  std::vector<std::uint8_t> blob(std::string id = kId) { return PlaceholderIdentity::from_item(record(id, "x", false)).encode(); }
  std::size_t warnings() const { return capture_.sink->at(Level::Warn).size(); }

  ScopedCapture capture_;
  fs::path fetch_dir_ = base_ / "data" / kFetchDir;
  ContextPtr ctx_ = std::make_shared<SyncContext>(root_, store_ffi::Session(), cloud_, SyncState{}, 42);
  std::shared_ptr<RenameDone> done_ = std::make_shared<RenameDone>(ctx_);
  Filter filter_{ctx_, fetch_dir_, done_};
};

TEST_F(Handlers, WhatNeedsNoServerIsAnsweredWithoutACall) {
  const std::vector<std::uint8_t> junk = {'V', 'T', '1'};
  EXPECT_EQ(filter_.fetch_data(info(root_ / "a", junk), 1, 2), status::CLOUD_FILE_INVALID_REQUEST);
  EXPECT_EQ(filter_.on_delete(info(root_ / "a", blob()), false, true), status::SUCCESS) << "undelete";
  EXPECT_EQ(filter_.on_delete(info(root_ / "a", blob(), 42), false, false), status::SUCCESS) << "our own";
  EXPECT_EQ(filter_.on_delete(info(root_ / "a", junk), false, false), status::SUCCESS) << "undecodable";
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", blob(), 42), root_ / "b", true, false), status::SUCCESS);
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", junk), root_ / "b", true, false), status::SUCCESS);
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", junk), base_ / "out", false, false), status::SUCCESS);
  EXPECT_EQ(warnings(), 0u);
  EXPECT_FALSE(fs::exists(fetch_dir_)) << "nothing was fetched";

  // Control: a call that does reach the session is logged and answered with its kind's status.
  EXPECT_EQ(filter_.on_delete(info(root_ / "a", blob()), false, false), status::CLOUD_FILE_UNSUCCESSFUL);
  ASSERT_EQ(warnings(), 1u);
  EXPECT_EQ(capture_.sink->at(Level::Warn)[0].message.rfind("удаление не записано: ", 0), 0u);
}

TEST_F(Handlers, RenamesTheServerCannotExpressAreRefused) {
  auto trash = cf::create_placeholder(cloud_, root_, record("trash", "Корзина", true));
  ASSERT_TRUE(trash) << trash.error().debug();
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", blob()), *trash / "a", true, false), status::CLOUD_FILE_INVALID_REQUEST);
  fs::create_directories(root_ / "plain");
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", blob()), root_ / "plain" / "a", true, false),
            status::CLOUD_FILE_NOT_IN_SYNC)
      << "into a folder that is not one of ours";
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", blob()), root_ / "missing" / "a", true, false),
            status::CLOUD_FILE_NOT_IN_SYNC);
  EXPECT_EQ(warnings(), 0u);
  EXPECT_EQ(pending_renames().size(), 0u);
}

TEST_F(Handlers, AFolderThatStillListsEntriesIsNotDeleted) {
  auto folder = cf::create_placeholder(cloud_, root_, record(kId, "Docs", true));
  ASSERT_TRUE(folder);
  sync::testing::write_bytes(*folder / "left.txt", "x");
  ctx_->remember(kId, *folder);
  EXPECT_EQ(filter_.on_delete(info(*folder, blob()), true, false), status::CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(warnings(), 0u) << "no session call";
  EXPECT_EQ(ctx_->path_of(kId), *folder);
}

TEST_F(Handlers, FailedFetchLeavesNoTemporaryFile) {
  auto file = cf::create_placeholder(cloud_, root_, record(kId, "a.txt", false));
  ASSERT_TRUE(file);
  ctx_->set_status_from_error(Kind::NoNetwork);
  EXPECT_EQ(filter_.fetch_data(info(*file, blob()), 1, 2), status::CLOUD_FILE_UNSUCCESSFUL) << "Closed";
  ASSERT_EQ(warnings(), 1u);
  auto w = capture_.sink->at(Level::Warn)[0];
  EXPECT_EQ(w.message.rfind("файл не скачан: ", 0), 0u);
  EXPECT_EQ(w.fields, (std::vector<std::pair<std::string, std::string>>{{"id", kId}}));
  EXPECT_EQ(ctx_->status(), engine_status::OFFLINE) << "Closed leaves the status";
  ASSERT_TRUE(fs::is_directory(fetch_dir_));
  EXPECT_TRUE(fs::is_empty(fetch_dir_));
}

TEST_F(Handlers, CompletionAppliesOnlyTheRecordOfThePlaceholdersOwnId) {
  auto mine = cf::create_placeholder(cloud_, root_, record(kId, "mine.txt", false, 1));
  auto other = cf::create_placeholder(cloud_, root_, record(kOtherId, "other.txt", false, 1));
  ASSERT_TRUE(mine && other);
  ASSERT_TRUE(cloud_.set_in_sync(*mine, false));
  ASSERT_TRUE(cloud_.set_in_sync(*other, false));
  auto before = cf::read_placeholder(cloud_, *other);

  pending_renames().put(*other, record(kId, "other.txt", false, 5));  // a stale entry of another item
  pending_renames().put(*mine, record(kId, "mine.txt", false, 6));
  filter_.on_rename_done(info(*other, {}));
  filter_.on_rename_done(info(*mine, {}));
  filter_.on_rename_done(info(root_ / "unclaimed", {}));
  ASSERT_TRUE(eventually([&] { return done_->handled() == 2; }));
  EXPECT_EQ(pending_renames().size(), 0u);

  auto after_other = cf::read_placeholder(cloud_, *other);
  ASSERT_TRUE(after_other);
  EXPECT_EQ(after_other->identity, before->identity);
  EXPECT_FALSE(after_other->in_sync);
  auto after_mine = cf::read_placeholder(cloud_, *mine);
  ASSERT_TRUE(after_mine);
  EXPECT_EQ(after_mine->identity, PlaceholderIdentity::from_item(record(kId, "mine.txt", false, 6)));
  EXPECT_TRUE(after_mine->in_sync);
}

TEST_F(Handlers, CompletionDoesNotWaitForThePlaceholderLock) {
  auto mine = cf::create_placeholder(cloud_, root_, record(kId, "mine.txt", false, 1));
  ASSERT_TRUE(mine);
  {
    std::lock_guard held(ctx_->placeholder_lock());
    pending_renames().put(*mine, record(kId, "mine.txt", false, 3));
    filter_.on_rename_done(info(*mine, {}));  // returns while the lock is held
    EXPECT_EQ(done_->handled(), 0u);
  }
  ASSERT_TRUE(eventually([&] { return done_->handled() == 1; }));
  EXPECT_EQ(cf::read_placeholder(cloud_, *mine)->identity,
            PlaceholderIdentity::from_item(record(kId, "mine.txt", false, 3)));
}

TEST(FilterOwnMoves, ARenameRightAfterAnotherSendsTheVersionsTheFirstGave) {
  using Clock = OwnMoves::Clock;
  const auto v = [](std::uint8_t n, const char* name = "x.txt") { return record(kId, name, false, n); };
  const auto id = [](const Item& i) { return PlaceholderIdentity::from_item(i); };
  const auto t0 = Clock::now();
  const auto keep = std::chrono::seconds(60);
  OwnMoves table;
  EXPECT_EQ(table.newest(id(v(1))), id(v(1))) << "no move of this device: the placeholder's own";

  table.moved(id(v(1)), v(2), t0, keep);
  table.moved(id(v(2)), v(3), t0, keep);
  struct Row {
    std::uint8_t shown;
    std::uint8_t sent;
    bool replaced;
  };
  const Row chain[] = {
      {1, 3, true},   // the placeholder before both completions; a feed record read before both
      {2, 3, true},   // after the first
      {9, 9, false},  // another device's version: a real change, sent as it is
      {3, 3, false},  // after both; the last move's record is back from the server
  };
  for (const auto& r : chain) {
    EXPECT_EQ(table.newest(id(v(r.shown))), id(v(r.sent))) << int(r.shown);
    EXPECT_EQ(table.replaced(v(r.shown)), r.replaced) << int(r.shown);
  }
  EXPECT_FALSE(table.replaced(v(1))) << "read after the last move's record: another device's";
  EXPECT_EQ(table.newest(id(v(1))), id(v(3))) << "a placeholder that still lags";
  EXPECT_EQ(table.newest(id(record(kOtherId, "x.txt", false, 1))), id(record(kOtherId, "x.txt", false, 1)));

  // Back to an earlier name gives the versions that name had: the latest, never replaced.
  table.moved(id(v(3)), v(1), t0, keep);
  EXPECT_EQ(table.newest(id(v(2))), id(v(1)));
  EXPECT_TRUE(table.replaced(v(3)));
  EXPECT_FALSE(table.replaced(v(1)));

  // A move based on another device's version starts the chain anew.
  table.moved(id(v(9)), v(4), t0, keep);
  EXPECT_EQ(table.newest(id(v(9))), id(v(4)));
  EXPECT_EQ(table.newest(id(v(2))), id(v(2)));
  EXPECT_FALSE(table.replaced(v(2)));

  // An entry not moved for `keep` goes with the next move of any item.
  table.moved(id(record(kOtherId, "y", false, 1)), record(kOtherId, "z", false, 2), t0 + keep + std::chrono::seconds(1),
              keep);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.newest(id(v(9))), id(v(9)));
}

// Acknowledged renames whose completion never comes, over a session that was never opened.
class Settling : public testing::RootFixture {
 public:
  Settling() : RootFixture("settle") {}
  static SyncTimings quick() {
    SyncTimings t;
    t.rename_settle = std::chrono::milliseconds(20);
    return t;
  }

  ScopedCapture capture_;
  platform::sim::Files files_;
  ContextPtr ctx_ = std::make_shared<SyncContext>(root_, store_ffi::Session(), cloud_, SyncState{}, 42, quick());
  std::shared_ptr<RenameDone> done_ = std::make_shared<RenameDone>(ctx_, &files_);

  bool names_at(const fs::path& p, const char* id) {
    auto f = cf::read_placeholder(cloud_, p);
    return f && f->identity.id == id;
  }
};

TEST_F(Settling, AnUnclaimedRenameBringsThePlaceholderToTheServersRecord) {
  struct Case {
    const char* what;
    bool system_moved;  // the placeholder is at the target already
    bool target_taken;  // a local file holds the target's name
    const char* ends_at;
    const char* line;
  };
  const Case cases[] = {
      {"completion lost", true, false, "b.txt", "перенос не завершён: приведено к серверу"},
      {"the system's move failed", false, false, "b.txt", "перенос не завершён: приведено к серверу"},
      {"the name is taken on disk", false, true, "a.txt", "перенос не завершён: имя на диске прежнее"},
  };
  std::uint64_t settled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    const auto source = root_ / "a.txt", target = root_ / "b.txt";
    auto made = cf::create_placeholder(cloud_, root_, record(kId, c.system_moved ? "b.txt" : "a.txt", false, 1));
    ASSERT_TRUE(made) << made.error().debug();
    if (c.target_taken) sync::testing::write_bytes(target, "mine");
    const auto moved = record(kId, "b.txt", false, 2);
    ctx_->remember(kId, target);  // as the acknowledged rename left the map
    pending_renames().acknowledge(target, source, moved, std::chrono::steady_clock::now());
    done_->watch();
    ASSERT_TRUE(eventually([&] { return done_->settled() == settled + 1; }));
    ++settled;

    EXPECT_EQ(pending_renames().size(), 0u);
    const auto at = root_ / c.ends_at;
    EXPECT_EQ(ctx_->path_of(kId), at);
    auto facts = cf::read_placeholder(cloud_, at);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->identity, PlaceholderIdentity::from_item(moved));
    EXPECT_TRUE(facts->in_sync);
    if (c.target_taken) {
      EXPECT_EQ(sync::testing::read_bytes(target), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
    }
    EXPECT_EQ(capture_.sink->at(Level::Info).back().message, c.line);
  }
}

TEST_F(Settling, OnlyAcknowledgedUnclaimedRenamesOfItsOwnRootAreSettled) {
  auto mine = cf::create_placeholder(cloud_, root_, record(kId, "a.txt", false, 1));
  auto other = cf::create_placeholder(cloud_, root_, record(kOtherId, "o.txt", false, 1));
  ASSERT_TRUE(mine && other);
  const auto now = std::chrono::steady_clock::now();
  const auto elsewhere = base_ / "Other" / "x.txt";
  pending_renames().put(root_ / "b.txt", record(kId, "", false));  // its server move still runs
  pending_renames().acknowledge(root_ / "c.txt", *mine, record(kId, "c.txt", false, 2), now);
  ASSERT_TRUE(pending_renames().take(root_ / "c.txt")) << "its completion came";
  pending_renames().acknowledge(elsewhere, base_ / "Other" / "w.txt", record(kId, "x.txt", false, 2), now);
  pending_renames().acknowledge(root_ / "p.txt", *other, record(kOtherId, "p.txt", false, 2), now);
  done_->watch();
  ASSERT_TRUE(eventually([&] { return done_->settled() == 1; }));
  EXPECT_TRUE(names_at(root_ / "p.txt", kOtherId));
  EXPECT_TRUE(names_at(*mine, kId)) << "not moved";
  EXPECT_TRUE(pending_renames().holds(root_ / "b.txt", kId));
  EXPECT_TRUE(pending_renames().holds(elsewhere, kId)) << "another engine's";
  EXPECT_TRUE(pending_renames().take(root_ / "b.txt"));
  EXPECT_TRUE(pending_renames().take(elsewhere));
}

TEST(FilterFetchDir, ClearingEmptiesTheFolderOnly) {
  auto dir = veltrane::testing::fresh_dir("fetch") / kFetchDir;
  clear_fetch_dir(dir);  // missing is fine
  fs::create_directories(dir / "sub");
  sync::testing::write_bytes(dir / "a.1.1", "x");
  sync::testing::write_bytes(dir / "sub" / "b", "y");
  clear_fetch_dir(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace veltrane::sync::filter
