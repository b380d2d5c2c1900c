/*
 * Tests how callbacks for fetching, deleting and renaming placeholders are answered, and the
 * bookkeeping that finishes a rename. A record waits in PendingRenames under its target path until
 * a completion claims it or, once acknowledged, the settle time passes; RenameDone then applies it
 * to the placeholder away from the callback's thread. OwnMoves links the versions a lagging
 * placeholder shows to those this device's last move gave. The last tests cover the fetch folder,
 * where clearing may remove temporary files but must spare whatever belongs to the user.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <set>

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

// Both have the 32 lower-case hex digits that is_fetch_temp_name expects of an id; the same digits
// in upper case are refused there.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "fedcba9876543210fedcba9876543210";

// One number drives both versions but fills them with different bytes: version 5 gives content
// bytes 0x05 and metadata bytes 0x15, so swapping the two would show. A folder's content version
// stays zero whatever the number.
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
  // Literal codes pin the values the system receives, which comparing with the named constants
  // would not. Kinds without a closer match share 0xC000CF12, and Closed is one of them, which the
  // handler tests below rely on.
  for (auto [kind, code] : rows) EXPECT_EQ(error_status(kind), code) << static_cast<int>(kind);
}

TEST(FilterRename, ParentAndNameOnlyWhenTheyChange) {
  struct Row {
    const char* source;
    const char* target;
    // Unset means unchanged. The third argument of rename_change is the target folder's id, and it
    // is handed back only when the two parent folders differ.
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
  // The doubled separator here and the trailing one in take must reach the same entry, or a
  // completion that spells the path differently would miss its record. Taking also removes the
  // entry.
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

  // The default process id 7 differs from the 42 given to the context, so a callback counts as
  // another process's unless a test passes 42.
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

  // Declared before the context and the filter, so the capture is in place while they are built
  // and is destroyed after them.
  ScopedCapture capture_;
  fs::path fetch_dir_ = base_ / "data" / kFetchDir;
  ContextPtr ctx_ = std::make_shared<SyncContext>(root_, store_ffi::Session(), cloud_, SyncState{}, 42);
  std::shared_ptr<RenameDone> done_ = std::make_shared<RenameDone>(ctx_);
  Filter filter_{ctx_, fetch_dir_, done_};
  PendingRenames& pending_renames() { return ctx_->renames().pending; }
};

TEST_F(Handlers, WhatNeedsNoServerIsAnsweredWithoutACall) {
  // Bytes that do not decode give no id to work with. A fetch is refused then, as there is nothing
  // to ask for, while a delete or rename is let through so the system can go ahead on disk.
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
  // rfind from position 0 tests for a prefix, so whatever follows in the message stays free.
  EXPECT_EQ(capture_.sink->at(Level::Warn)[0].message.rfind("удаление не записано: ", 0), 0u);
}

TEST_F(Handlers, RenamesTheServerCannotExpressAreRefused) {
  auto trash = cf::create_placeholder(cloud_, root_, record("trash", "Корзина", true));
  ASSERT_TRUE(trash) << trash.error().debug();
  // A target inside the trash is refused outright. The folders tried next carry no placeholder
  // identity, so no parent id can be found for them and the answer is NOT_IN_SYNC instead.
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", blob()), *trash / "a", true, false), status::CLOUD_FILE_INVALID_REQUEST);
  fs::create_directories(root_ / "plain");
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", blob()), root_ / "plain" / "a", true, false),
            status::CLOUD_FILE_NOT_IN_SYNC)
      << "into a folder that is not one of ours";
  EXPECT_EQ(filter_.on_rename(info(root_ / "a", blob()), root_ / "missing" / "a", true, false),
            status::CLOUD_FILE_NOT_IN_SYNC);
  EXPECT_EQ(warnings(), 0u);
  // A refused rename must leave no pending record, or a later completion for that path could pick
  // it up.
  EXPECT_EQ(pending_renames().size(), 0u);
}

TEST_F(Handlers, AFolderThatStillListsEntriesIsNotDeleted) {
  auto folder = cf::create_placeholder(cloud_, root_, record(kId, "Docs", true));
  ASSERT_TRUE(folder);
  // The local file keeps the folder non-empty on disk. The delete must be turned down before the
  // session is asked, and the map entry must stay because the folder does.
  sync::testing::write_bytes(*folder / "left.txt", "x");
  ctx_->remember(kId, *folder);
  EXPECT_EQ(filter_.on_delete(info(*folder, blob()), true, false), status::CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(warnings(), 0u) << "no session call";
  EXPECT_EQ(ctx_->path_of(kId), *folder);
}

TEST_F(Handlers, FailedFetchLeavesNoTemporaryFile) {
  auto file = cf::create_placeholder(cloud_, root_, record(kId, "a.txt", false));
  ASSERT_TRUE(file);
  // Starting from OFFLINE makes a change visible: a Closed failure that reset the status would end
  // in WORKING.
  ctx_->set_status_from_error(Kind::NoNetwork);
  EXPECT_EQ(filter_.fetch_data(info(*file, blob()), 1, 2), status::CLOUD_FILE_UNSUCCESSFUL) << "Closed";
  ASSERT_EQ(warnings(), 1u);
  auto w = capture_.sink->at(Level::Warn)[0];
  EXPECT_EQ(w.message.rfind("файл не скачан: ", 0), 0u);
  EXPECT_EQ(w.fields, (std::vector<std::pair<std::string, std::string>>{{"id", kId}}));
  EXPECT_EQ(ctx_->status(), engine_status::OFFLINE) << "Closed leaves the status";
  // The folder itself remains, which shows that the attempt got as far as preparing it and then
  // cleaned up after itself.
  ASSERT_TRUE(fs::is_directory(fetch_dir_));
  EXPECT_TRUE(fs::is_empty(fetch_dir_));
}

TEST_F(Handlers, CompletionAppliesOnlyTheRecordOfThePlaceholdersOwnId) {
  auto mine = cf::create_placeholder(cloud_, root_, record(kId, "mine.txt", false, 1));
  auto other = cf::create_placeholder(cloud_, root_, record(kOtherId, "other.txt", false, 1));
  ASSERT_TRUE(mine && other);
  // New placeholders are taken out of sync first, so that the flag tells afterwards which of the
  // two received a record.
  ASSERT_TRUE(cloud_.set_in_sync(*mine, false));
  ASSERT_TRUE(cloud_.set_in_sync(*other, false));
  auto before = cf::read_placeholder(cloud_, *other);

  // The record names kId, but the placeholder at this path holds kOtherId. Applying it would give
  // one item the identity of another, so it has to be dropped, not kept for later.
  pending_renames().put(*other, record(kId, "other.txt", false, 5));  // a stale entry of another item
  pending_renames().put(*mine, record(kId, "mine.txt", false, 6));
  // The callback carries no identity, so the id to compare with the record has to come from the
  // placeholder itself.
  filter_.on_rename_done(info(*other, {}));
  filter_.on_rename_done(info(*mine, {}));
  filter_.on_rename_done(info(root_ / "unclaimed", {}));
  // Two, not three: the completion without a pending record is not counted. The stale one is
  // counted although nothing was applied.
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
    // The inner scope matters: the worker needs this lock, so waiting for it before the scope ends
    // would fail. Applying the record on the calling thread would either hang here or already show
    // in handled().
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
  using std::chrono::seconds;
  const auto v = [](std::uint8_t n, const char* name = "x.txt") { return record(kId, name, false, n); };
  const auto id = [](const Item& i) { return PlaceholderIdentity::from_item(i); };
  const auto t0 = Clock::now();
  // replaced() compares the time a feed was read with the time of the move, so records from this
  // moment may still show what the moves replaced.
  const auto before = t0 - seconds(1);  // a feed read before the moves
  const auto keep = seconds(60);
  OwnMoves table;
  EXPECT_EQ(table.newest(id(v(1)), t0), id(v(1))) << "no move of this device: the placeholder's own";

  // The second move starts from what the first returned, so the chain is 1 to 2 to 3. A
  // placeholder showing 1 or 2 must send 3, since the server no longer holds the older versions.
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
  // Row order matters because replaced() also changes the table. Seeing version 3, the result of
  // the last move, marks that move as echoed, so this row has to come last; after it even version
  // 1 from an old feed is no longer treated as replaced.
  for (const auto& r : chain) {
    EXPECT_EQ(table.newest(id(v(r.shown)), t0), id(v(r.sent))) << int(r.shown);
    EXPECT_EQ(table.replaced(v(r.shown), before, t0), r.replaced) << int(r.shown);
  }
  EXPECT_FALSE(table.replaced(v(1), before, t0)) << "read after the last move's record: another device's";
  // After the echo the move no longer stands in: another device may have renamed the item back
  // to the versions it replaced. A placeholder that still lags gets the move's as a second try.
  EXPECT_EQ(table.candidates(id(v(1)), t0), (std::vector{id(v(1)), id(v(3))}));
  EXPECT_EQ(table.candidates(id(record(kOtherId, "x.txt", false, 1)), t0),
            (std::vector{id(record(kOtherId, "x.txt", false, 1))}));

  // Back to an earlier name gives the versions that name had: the latest, never replaced.
  table.moved(id(v(3)), v(1), t0, keep);
  EXPECT_EQ(table.candidates(id(v(2)), t0), (std::vector{id(v(1)), id(v(2))})) << "stands in again, the own second";
  EXPECT_TRUE(table.replaced(v(3), before, t0));
  // Read after that move: the server's word on the item, whatever it shows.
  EXPECT_FALSE(table.replaced(v(3), t0, t0)) << "another device renamed it back before this move's echo";
  EXPECT_EQ(table.newest(id(v(3)), t0), id(v(3)));

  // A move based on another device's version starts the chain anew.
  table.moved(id(v(9)), v(4), t0, keep);
  // Version 9 was not part of the chain, so the old links are gone: 9 leads to 4, while 2 stands
  // for itself again.
  EXPECT_EQ(table.newest(id(v(9)), t0), id(v(4)));
  EXPECT_EQ(table.newest(id(v(2)), t0), id(v(2)));
  EXPECT_FALSE(table.replaced(v(2), before, t0));

  // Past its keep time a move stands in no more, whether another item moves or not.
  const auto later = t0 + keep + seconds(1);
  EXPECT_EQ(table.candidates(id(v(9)), later), (std::vector{id(v(9))}));
  // The lookup itself removes the expired entry. The next two blocks show the same for replaced()
  // and for a move of another item.
  EXPECT_EQ(table.size(), 0u);
  table.moved(id(v(9)), v(4), t0, keep);
  EXPECT_FALSE(table.replaced(v(9), before, later));
  EXPECT_EQ(table.size(), 0u);
  table.moved(id(v(9)), v(4), t0, keep);
  table.moved(id(record(kOtherId, "y", false, 1)), record(kOtherId, "z", false, 2), later, keep);
  EXPECT_EQ(table.size(), 1u) << "an expired entry also goes with the next move of any item";
}

// The engine's renames wait, as the system's do, for a callback thread; here one that needs the
// placeholder lock, as a callback may. Counts the renames made while the lock was free.
struct RenamesNeedingTheLock : platform::FilesWrapper {
  RenamesNeedingTheLock(platform::Files& target, const ContextPtr* context) : FilesWrapper(target), context_(context) {}
  // The counters are atomic because the rename may run on another thread while the test reads
  // them.
  std::atomic<int> renames{0};
  std::atomic<int> lock_free{0};
  std::atomic<int> held_off{0};  // the remote thread still leaves the item to the rename
  platform::Result<void> rename(const fs::path& from, const fs::path& to) override {
    ++renames;
    if ((*context_)->renames().pending.holds(to, kId)) ++held_off;
    auto& lock = (*context_)->placeholder_lock();
    // The lock is tried from a second thread, as a callback would, and get() makes the rename wait
    // for the outcome. If the caller held the lock across the rename, this would be a deadlock;
    // the five-second limit turns it into a missing count, and the rename goes ahead either way.
    const bool got = std::async(std::launch::async, [&lock] {
                       const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                       while (std::chrono::steady_clock::now() < end) {
                         if (lock.try_lock()) {
                           lock.unlock();
                           return true;
                         }
                         std::this_thread::yield();
                       }
                       return false;
                     }).get();
    if (got) ++lock_free;
    return FilesWrapper::rename(from, to);
  }

 private:
  // A pointer to the shared pointer, not a copy: in Settling the wrapper is declared before ctx_,
  // so the context does not exist yet when the address is taken. It is read only once a rename
  // runs.
  const ContextPtr* context_;
};

// Acknowledged renames whose completion never comes, over a session that was never opened.
class Settling : public testing::RootFixture {
 public:
  Settling() : RootFixture("settle") {}
  static SyncTimings quick() {
    SyncTimings t;
    // Short enough for the tests to wait out; the other timings keep their defaults.
    t.rename_settle = std::chrono::milliseconds(20);
    return t;
  }

  ScopedCapture capture_;
  platform::sim::Files sim_files_;
  RenamesNeedingTheLock files_{sim_files_, &ctx_};
  ContextPtr ctx_ = std::make_shared<SyncContext>(root_, store_ffi::Session(), cloud_, SyncState{}, 42, quick());
  // Declared last and so released first, while files_, which it holds by plain pointer, still
  // exists.
  std::shared_ptr<RenameDone> done_ = std::make_shared<RenameDone>(ctx_, &files_);
  PendingRenames& pending_renames() { return ctx_->renames().pending; }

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
  // In the first case the placeholder is at b.txt and needs just the new identity. In the second
  // it is still at a.txt and has to be renamed here. In the third a local file occupies b.txt, so
  // the placeholder keeps its old name and the map goes back to a.txt, yet it still takes the
  // server's versions.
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
    // settled() keeps growing over the cases, so the expected value is the running total, not 1.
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
      // The user's file that holds the name must not be overwritten by the settling.
      EXPECT_EQ(sync::testing::read_bytes(target), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
    }
    const auto infos = capture_.sink->at(Level::Info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().message, c.line);
  }
  // Only the failed move is made again here, and not under the lock its rename could wait for.
  EXPECT_EQ(files_.renames.load(), 1);
  EXPECT_EQ(files_.lock_free.load(), 1) << "the placeholder lock was held across the rename";
  EXPECT_EQ(files_.held_off.load(), 1) << "the remote thread could place the item meanwhile";
}

TEST_F(Settling, OnlyAcknowledgedUnclaimedRenamesOfItsOwnRootAreSettled) {
  auto mine = cf::create_placeholder(cloud_, root_, record(kId, "a.txt", false, 1));
  auto other = cf::create_placeholder(cloud_, root_, record(kOtherId, "o.txt", false, 1));
  ASSERT_TRUE(mine && other);
  const auto now = std::chrono::steady_clock::now();
  const auto elsewhere = base_ / "Other" / "x.txt";
  // Four ways to stay out of settling surround the one that qualifies: this entry is not
  // acknowledged, c.txt is claimed before the watch starts, and elsewhere lies outside the root.
  // Just p.txt is left, so settled() reaches 1.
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
  EXPECT_TRUE(pending_renames().holds(elsewhere, kId)) << "outside its root";
  // Entries passed over by settling stay in the table, so their own completion can still claim
  // them.
  EXPECT_TRUE(pending_renames().take(root_ / "b.txt"));
  EXPECT_TRUE(pending_renames().take(elsewhere));
}

std::string fetch_dir_text(const fs::path& p) {
  auto bytes = sync::testing::read_bytes(p);
  return {bytes.begin(), bytes.end()};
}

TEST(FilterFetchDir, TemporaryNamesAreKnownByTheirForm) {
  // The form is an id, then two non-empty runs of digits, parted by dots; root and trash count as
  // ids. The match has to be strict because a name that passes is deleted at the next start.
  const std::pair<const char*, bool> rows[] = {
      {"0123456789abcdef0123456789abcdef.42.1", true},
      {"root.7.12", true},
      {"trash.1.0", true},
      {"0123456789abcdef0123456789abcdef.42", false},   // no serial
      {"0123456789ABCDEF0123456789ABCDEF.42.1", false},  // not an id text
      {"photos.42.1", false},
      {"root.4x.1", false},
      {"root..1", false},
      {"root.1.", false},
      {"notes.txt", false},
  };
  for (auto [name, want] : rows) EXPECT_EQ(is_fetch_temp_name(name), want) << name;
}

// Clearing at start takes only the temporary files of earlier runs: a link among them goes
// itself, and nothing else in the folder is touched.
TEST(FilterFetchDir, ClearingRemovesOnlyTemporaryFiles) {
  ScopedCapture capture;
  auto base = veltrane::testing::fresh_dir("fetch");
  auto dir = base / kFetchDir;
  platform::sim::Files files;
  clear_fetch_dir(files, dir);  // missing is fine, and left to the first fetch
  // symlink_status does not follow links, so even a dangling link left in this place would be
  // noticed.
  ASSERT_FALSE(fs::exists(fs::symlink_status(dir)));
  fs::create_directories(dir);
  fs::create_directories(base / "outside");
  sync::testing::write_bytes(base / "outside" / "keep.txt", "user");
  sync::testing::write_bytes(dir / "root.1.1", "x");
  sync::testing::write_bytes(dir / (std::string(kId) + ".42.7"), "y");
  fs::create_symlink(base / "outside" / "keep.txt", dir / "root.9.9");
  // Temporary files are plain files, so a folder with a fitting name stays, along with what is in
  // it.
  fs::create_directories(dir / "root.3.3");
  sync::testing::write_bytes(dir / "root.3.3" / "inner", "z");
  fs::create_directories(dir / "sub");
  sync::testing::write_bytes(dir / "sub" / "root.5.5", "w");
  sync::testing::write_bytes(dir / "notes.txt", "n");
  clear_fetch_dir(files, dir);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"root.3.3", "sub", "notes.txt"}));
  EXPECT_EQ(fetch_dir_text(base / "outside" / "keep.txt"), "user") << "the link's target stays";
  EXPECT_TRUE(fs::exists(dir / "root.3.3" / "inner")) << "never recursive";
  EXPECT_TRUE(fs::exists(dir / "sub" / "root.5.5"));
  EXPECT_TRUE(capture.sink->at(Level::Warn).empty());
}

// Whatever sits in the fetch folder's place is moved aside and never followed: the user's files
// behind a link survive the start.
TEST(FilterFetchDir, AnythingButOurOwnFolderIsMovedAside) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& place, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"a link to a folder", [](const fs::path& place, const fs::path& outside) {
         fs::create_directory_symlink(outside, place);
       }},
      {"a link to a file", [](const fs::path& place, const fs::path& outside) {
         fs::create_symlink(outside / "root.1.1", place);
       }},
      {"a dangling link", [](const fs::path& place, const fs::path& outside) {
         fs::create_directory_symlink(outside / "gone", place);
       }},
      {"a file", [](const fs::path& place, const fs::path&) { sync::testing::write_bytes(place, "a file"); }},
      {"a pipe", [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
      {"another user's folder", [](const fs::path& place, const fs::path&) {
         fs::create_directory(place);
         sync::testing::write_bytes(place / "root.1.1", "theirs");
         // A fatal assertion leaves only this lambda, so the case would go on after reporting the
         // failure.
         ASSERT_EQ(::lchown(place.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a folder to another user needs root rights, so the case is skipped without them. The
    // check goes by the text in the table, so the two strings must change together.
    if (std::string_view(c.what) == "another user's folder" && ::geteuid() != 0) continue;
    ScopedCapture capture;
    auto base = veltrane::testing::fresh_dir("aside");
    auto outside = base / "Documents";
    fs::create_directories(outside);
    // The user's files, named as the engine's temporary files would be.
    sync::testing::write_bytes(outside / "root.1.1", "report");
    sync::testing::write_bytes(outside / (std::string(kId) + ".2.3"), "photo");
    auto data = base / "data";
    fs::create_directories(data);
    auto dir = data / kFetchDir;
    c.plant(dir, outside);
    platform::sim::Files files;
    clear_fetch_dir(files, dir);

    EXPECT_EQ(fetch_dir_text(outside / "root.1.1"), "report");
    EXPECT_EQ(fetch_dir_text(outside / (std::string(kId) + ".2.3")), "photo");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
    // The link itself is examined, so a link to a folder would not pass for a real one.
    auto st = fs::symlink_status(dir);
    EXPECT_TRUE(fs::is_directory(st)) << "a folder of our own in its place";
    EXPECT_TRUE(fs::is_empty(dir));
    auto aside = data / (std::string(kFetchDir) + ".aside-1");
    // For the dangling link a plain exists(aside) would be false, because it follows the link to a
    // missing target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << "moved aside, not removed";
    auto warns = capture.sink->at(Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].target, "Veltrane::sync::filter");
    EXPECT_EQ(warns[0].message, "на месте своей папки чужое: отодвинуто");
    ASSERT_EQ(warns[0].fields.size(), 2u);
    EXPECT_EQ(warns[0].fields[1].second, aside.string());

    // A second start finds its own folder and keeps it.
    clear_fetch_dir(files, dir);
    // The count stays at the one warning of the first call: the folder made there is recognised
    // and not moved aside again.
    EXPECT_EQ(capture.sink->at(Level::Warn).size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / (std::string(kFetchDir) + ".aside-2"))));
  }
}

}  // namespace
}  // namespace veltrane::sync::filter
