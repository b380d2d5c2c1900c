// The local loop against the platform stand-ins, a session that was never opened (every call
// answers Closed) and a clock the tests move.

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "fixture.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/local.h"

namespace veltrane::sync::local {
namespace {

namespace fs = std::filesystem;
using Level = store_core::log::Level;
using Kind = store_ffi::SessionError::Kind;
using veltrane::testing::Event;
using veltrane::testing::eventually;
using veltrane::testing::ScopedCapture;
using namespace std::chrono_literals;

Item make_item(std::string id, std::string name, std::uint64_t size, bool dir = false) {
  Item i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.size = size;
  i.is_dir = dir;
  // A folder's content version is filled with 0 and a file's with 1, while the metadata version is
  // the same for both.
  i.content_version.assign(32, dir ? 0 : 1);
  i.metadata_version.assign(32, 2);
  return i;
}

// Counts hydrations and dehydrations; a hydration only counts.
struct CountingCloud : platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  // Hydrations arrive on worker threads while the test reads the lists, so both sides take this
  // lock.
  std::mutex mu;
  std::vector<fs::path> hydrated, dehydrated;
  std::optional<platform::Error> fail_dehydrate;
  platform::Result<void> hydrate(const fs::path& p) override {
    std::lock_guard lock(mu);
    // Success is reported without fetching anything, so the file stays as partly present as it
    // was. Later checks that depend on what is on disk rely on this.
    hydrated.push_back(p);
    return {};
  }
  platform::Result<void> dehydrate(const fs::path& p) override {
    {
      // Held just for the list and let go before the call is passed on. The path is noted before a
      // fault is returned, so failed attempts are in the list too.
      std::lock_guard lock(mu);
      dehydrated.push_back(p);
    }
    if (fail_dehydrate) return std::unexpected(*fail_dehydrate);
    return CloudFilesWrapper::dehydrate(p);
  }
  std::size_t hydrations() {
    std::lock_guard lock(mu);
    return hydrated.size();
  }
};

// Keeps the handler it was given, so that a test plays the watcher's thread.
struct HandWatcher : platform::Watcher {
  std::mutex mu;
  platform::WatchHandler handler;
  std::optional<platform::Error> fail;
  platform::Result<std::unique_ptr<platform::Watch>> watch(const fs::path&, platform::WatchHandler h) override {
    // A refused watch stores no handler, so a test must not fire events after it.
    if (fail) return std::unexpected(*fail);
    std::lock_guard lock(mu);
    handler = std::move(h);
    return std::make_unique<platform::Watch>();
  }
  // Runs the handler on the test's own thread. When this returns, the message may be queued but
  // not yet applied by the loop, which is what wait_applied is for. The handler stays here after
  // the watch is gone, so a late event can still be played.
  void fire(platform::WatchEvent e) { handler(std::expected<platform::WatchEvent, platform::Error>(std::move(e))); }
  void fire_error(platform::Error e) { handler(std::unexpected(std::move(e))); }
};

class LocalTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(root_);
    platform::SyncRootInfo info;
    info.id = "Veltrane!S-1!a";
    info.path = root_;
    ASSERT_TRUE(roots_.register_root(info));
  }
  void TearDown() override {
    // The loop's thread holds plain pointers to the clock, the files and the watcher of this
    // fixture. Dropping the handle asks it to stop, and the wait makes sure it is gone before
    // those members are destroyed.
    handle_.reset();
    ASSERT_TRUE(eventually([] { return running() == 0; }));
  }

  ContextPtr make_context() {
    return std::make_shared<SyncContext>(root_, store_ffi::Session(), cloud_, SyncState{}, ::getpid());
  }
  // A state owned by the test; its sender is sender_.
  LocalState make_state(ContextPtr context = nullptr) {
    // No thread is started for such a state: the test calls schedule, handle_due or on_message
    // itself and sees the result at once. A second call replaces sender_, which drops the test's
    // sender for the earlier state.
    auto [tx, rx] = channel(clock_);
    sender_ = std::move(tx);
    LocalState s;
    s.receiver = std::move(rx);
    s.context = context ? context : make_context();
    s.files = &files_;
    s.clock = &clock_;
    return s;
  }
  void start_thread() {
    LocalDeps deps;
    // The loop gets addresses and not copies, so these members have to live until the thread has
    // ended.
    deps.watcher = &watcher_;
    deps.files = &files_;
    deps.clock = &clock_;
    auto started = start(make_context(), deps);
    ASSERT_TRUE(started) << started.error().full_text();
    handle_ = std::move(*started);
  }
  const LocalProbe& probe() { return handle_->probe(); }
  // Moves the clock and waits for the loop to finish a turn at the new time.
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    // Taken after the clock has moved. The loop publishes the time of its last finished turn in
    // settled, so reaching t means that whatever fell due by then has been handled.
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
    ASSERT_TRUE(eventually([&] { return probe().settled.load() >= t; }));
  }
  void wait_applied(std::uint64_t n) {
    // The number is the total since the thread started, not since the last wait. One message is
    // sent for each path in an event, so an event with two paths moves it by 2.
    ASSERT_TRUE(eventually([&] { return probe().applied.load() >= n; }));
    advance(1ns);  // a turn that starts after the messages were applied
  }
  std::vector<Event> lines(Level level, std::string_view message) {
    std::vector<Event> out;
    for (auto& e : capture_.sink->at(level))
      if (e.message == message) out.push_back(e);
    return out;
  }
  std::size_t uploads_of(const fs::path& p) {
    // The session answers Closed to every call, so an attempted upload is recognised by the line
    // logged for it, whose first field is the path.
    auto all = lines(Level::Debug, "загрузка нового файла");
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Event& e) {
      return !e.fields.empty() && e.fields[0].second == p.string();
    }));
  }
  fs::path write(const fs::path& rel, std::string_view text) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    sync::testing::write_bytes(p, text);
    return p;
  }
  fs::path placeholder_file(const fs::path& parent, const std::string& id, const std::string& name,
                            std::string_view content, bool in_sync) {
    auto p = parent / name;
    sync::testing::write_bytes(p, content);
    // The item's size is taken from the content, so the file counts as complete. With in_sync
    // false it stands for a file edited since the last upload.
    EXPECT_TRUE(cf::convert_to_placeholder(cloud_, p, make_item(id, name, content.size()), in_sync));
    return p;
  }

  ScopedCapture capture_;
  fs::path base_ = veltrane::testing::fresh_dir("local");
  fs::path root_ = base_ / "Veltrane";
  platform::sim::SyncRoots roots_{base_ / "roots"};
  platform::sim::CloudFiles sim_cloud_{roots_, platform::sim::CloudSettings{std::chrono::milliseconds(5'000), 4}};
  CountingCloud cloud_{sim_cloud_};
  platform::sim::Files files_;
  platform::sim::User user_{sim_cloud_};
  ManualClock clock_;
  HandWatcher watcher_;
  Sender sender_;
  std::unique_ptr<LocalThread> handle_;
};

TEST(LocalNames, IgnoredNames) {
  // Three kinds of match, the names without regard to case: two whole names, the opening ~$, and
  // the endings .tmp, .partial and .crdownload. The false cases put the same text in the wrong
  // place, such as x~$y, or leave out the dot, such as tmp.
  const std::pair<const char*, bool> cases[] = {
      {"Thumbs.db", true},      {"THUMBS.DB", true},     {"thumbs.db", true},       {"desktop.ini", true},
      {"Desktop.INI", true},    {"~$report.docx", true}, {"~$", true},              {"a.TMP", true},
      {".tmp", true},           {"b.partial", true},     {"c.crdownload", true},    {"d.CrDownload", true},
      {"", false},              {"thumbs.db.txt", false}, {"x~$y", false},          {"tmp", false},
      {"a.tmp.txt", false},     {"~", false},            {"desktop.ini.bak", false}, {"partial", false},
  };
  for (const auto& [name, ignored] : cases) EXPECT_EQ(is_ignored_name(name), ignored) << '"' << name << '"';
}

TEST_F(LocalTest, ListTreeLeavesOutIgnoredNamesAndLinksAndKeepsNamesThatAreNotText) {
  write("a/b.txt", "b");
  write("a/Thumbs.db", "t");
  write("a/sub/c.txt", "c");
  write("a/sub/x.crdownload", "x");
  write("z.txt", "z");
  write("~$lock", "l");
  write("DESKTOP.INI", "d");
  // Neither this name nor the folder name below is valid UTF-8, which Linux allows. The listing
  // has to return them as they are; it is handle_path that later skips such a name and logs it.
  write(std::string("\xff\xfe.bin"), "n");
  write(std::string("bad\xc3/inner.txt"), "i");
  fs::create_directories(base_ / "outside");
  sync::testing::write_bytes(base_ / "outside" / "o.txt", "o");
  // Following this link would bring o.txt from outside the root into the list. The file link below
  // is left out as well, although its target lies inside the root.
  fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
  fs::create_symlink(root_ / "z.txt", root_ / "filelink");
  // A placeholder folder is descended like any other.
  fs::create_directories(root_ / "ph");
  ASSERT_TRUE(cf::convert_to_placeholder(cloud_, root_ / "ph", make_item("0123456789abcdef0123456789abcd10", "ph", 0, true),
                                         true));
  write("ph/in.txt", "p");

  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : list_tree(files_, root_)) got.emplace_back(e.path.lexically_relative(root_).string(), e.folder);
  // The order is part of the check: a folder comes before its content, and names are sorted by
  // their bytes, which puts the one starting with FF last.
  const std::vector<std::pair<std::string, bool>> want{
      {"a", true},           {"a/b.txt", false},   {"a/sub", true},
      {"a/sub/c.txt", false}, {std::string("bad\xc3"), true}, {std::string("bad\xc3/inner.txt"), false},
      {"ph", true},          {"ph/in.txt", false}, {"z.txt", false},
      {std::string("\xff\xfe.bin"), false},
  };
  EXPECT_EQ(got, want);
  // A missing folder gives an empty list, so a walk needs no separate check that it exists.
  EXPECT_TRUE(list_tree(files_, root_ / "missing").empty());
}

TEST_F(LocalTest, ScheduleReplacesScheduleNowKeepsAndOneKeyPerPath) {
  auto s = make_state();
  // The clock moves when told to, so deadlines can be compared exactly.
  const auto t0 = clock_.now();
  schedule(s, root_ / "a" / "b", 10s);
  // The path already waits for 10 seconds. Were it brought forward, a walk could cut short the
  // delay that lets a file being written come to rest.
  schedule_now(s, root_ / "a" / "b");
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending.begin()->second.deadline, t0 + 10s) << "a later deadline is not brought forward";
  // The doubled and the trailing separator vanish in the key, so the entry made above is found
  // again.
  schedule_now(s, fs::path(root_.string() + "//a/b/"));
  EXPECT_EQ(s.pending.size(), 1u) << "separators make no difference";
  schedule(s, root_ / "a" / "b", 2s);
  EXPECT_EQ(s.pending.begin()->second.deadline, t0 + 2s) << "schedule replaces";
  schedule_now(s, root_ / "c");
  // With no entry to keep, the path is due at once.
  EXPECT_EQ(s.pending.at(path_key(root_ / "c")).deadline, t0);

  // The next wait: the earliest deadline; the deferred retry wins only when strictly earlier.
  s.active = true;
  s.pending.clear();
  // With nothing pending and nothing parked the loop still wakes after an hour.
  EXPECT_EQ(wait_deadline(s), t0 + 3600s);
  schedule(s, root_ / "a", 5s);
  // Parked paths are retried 300 seconds after the first one was parked, so this sets the retry at
  // t0 + 5s, level with the pending path. The next value moves it to t0 + 4s, and then the retry
  // decides the wait.
  s.deferred_since = t0 - 300s + 5s;
  EXPECT_EQ(wait_deadline(s), t0 + 5s);
  s.deferred_since = t0 - 300s + 4s;
  EXPECT_EQ(wait_deadline(s), t0 + 4s);
  s.active = false;
  // Both the pending path and the retry are still there, yet neither shortens the wait.
  EXPECT_EQ(wait_deadline(s), t0 + 3600s) << "inactive: nothing runs";
}

TEST_F(LocalTest, ReportErrorLogsParksAndSetsTheStatusByKind) {
  using store_ffi::SessionError;
  namespace st = engine_status;
  struct Case {
    SessionError error;
    bool parked, offline;
    std::uint8_t status;
    Level level;
    const char* message;
    const char* err;
  };
  // Two kinds mean there is no connection: they set offline and are logged as Info. The others are
  // warnings, and of these a full quota and a missing sign-in have a status of their own. Parking
  // is the rule, and an invalid argument is the one exception, logged as refused and not kept for
  // a retry.
  const Case cases[] = {
      {SessionError::no_network("узлы молчат"), true, true, st::OFFLINE, Level::Info, "без сети: отложено", "NoNetwork"},
      {SessionError::busy(), true, true, st::OFFLINE, Level::Info, "без сети: отложено", "Busy"},
      {SessionError::no_space("диск полон"), true, false, st::WORKING, Level::Warn, "не записано: отложено", "NoSpace"},
      {SessionError::quota_exceeded(true), true, false, st::QUOTA_FULL, Level::Warn, "не записано: отложено",
       "QuotaExceeded"},
      {SessionError::not_found("нет"), true, false, st::WORKING, Level::Warn, "не записано: отложено", "NotFound"},
      {SessionError::version_conflict(), true, false, st::WORKING, Level::Warn, "не записано: отложено",
       "VersionConflict"},
      {SessionError::name_taken("a.txt"), true, false, st::WORKING, Level::Warn, "не записано: отложено", "NameTaken"},
      {SessionError::dir_not_empty("x"), true, false, st::WORKING, Level::Warn, "не записано: отложено", "DirNotEmpty"},
      {SessionError::not_signed_in(), true, false, st::SIGNED_OUT, Level::Warn, "не записано: отложено", "NotSignedIn"},
      {SessionError::already_signed_in(), true, false, st::WORKING, Level::Warn, "не записано: отложено", "Other"},
      {SessionError::wrong_password(), true, false, st::WORKING, Level::Warn, "не записано: отложено", "Other"},
      {SessionError::rate_limited(), true, false, st::WORKING, Level::Warn, "не записано: отложено", "Other"},
      {SessionError::anchor_expired(), true, false, st::WORKING, Level::Warn, "не записано: отложено", "Other"},
      {SessionError::cancelled(), true, false, st::WORKING, Level::Warn, "не записано: отложено", "Cancelled"},
      {SessionError::closed(), true, false, st::WORKING, Level::Warn, "не записано: отложено", "Closed"},
      {SessionError::invalid_argument("плохое имя"), false, false, st::WORKING, Level::Warn, "не принято хранилищем",
       "InvalidArgument"},
      {SessionError::internal("сбой"), true, false, st::WORKING, Level::Warn, "не записано: отложено", "Internal"},
  };
  const auto p = root_ / "f.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.err) + " " + c.message);
    // A new state for each case, since the offline flag, the status and the parked set would
    // otherwise carry over to the next.
    auto s = make_state();
    const auto before = capture_.sink->events().size();
    report_error(s, p, "create", std::string("0123456789abcdef0123456789abcdef"), c.error);
    EXPECT_EQ(s.deferred.count(path_key(p)), c.parked ? 1u : 0u);
    EXPECT_EQ(s.deferred_since.has_value(), c.parked);
    EXPECT_EQ(s.offline, c.offline);
    EXPECT_EQ(s.context->status(), c.status);
    auto events = capture_.sink->events();
    // Two lines for one failure. The first has the operation, the id and the kind but not the
    // path; the path goes to the Debug line alone.
    ASSERT_EQ(events.size(), before + 2);
    const auto& first = events[before];
    EXPECT_EQ(first.level, c.level);
    EXPECT_EQ(first.target, "Veltrane::sync::local");
    EXPECT_EQ(first.message, c.message);
    EXPECT_EQ(first.fields, (std::vector<std::pair<std::string, std::string>>{
                                {"op", "create"}, {"id", "0123456789abcdef0123456789abcdef"}, {"err", c.err}}));
    const auto& second = events[before + 1];
    EXPECT_EQ(second.level, Level::Debug);
    EXPECT_EQ(second.message, (c.parked ? "отложено: " : "") + c.error.display());
    EXPECT_EQ(second.fields, (std::vector<std::pair<std::string, std::string>>{{"path", p.string()}}));
  }

  // A second parked path keeps the first one's time; an absent id is logged empty.
  auto s = make_state();
  report_error(s, p, "create", std::nullopt, store_ffi::SessionError::no_space("x"));
  const auto since = *s.deferred_since;
  // The time of the first parked path has to survive both later reports. If each failure restarted
  // the window, a steady run of them could put off the retry without end.
  clock_.advance(5s);
  report_error(s, root_ / "g.txt", "list", std::nullopt, store_ffi::SessionError::no_space("x"));
  report_error(s, p, "create", std::nullopt, store_ffi::SessionError::no_space("x"));
  EXPECT_EQ(*s.deferred_since, since);
  // The first path was reported twice and is held once, because the set goes by path key.
  EXPECT_EQ(s.deferred.size(), 2u);
  EXPECT_EQ(capture_.sink->events().back().fields.size(), 1u);
  EXPECT_EQ(lines(Level::Warn, "не записано: отложено").back().fields[1],
            (std::pair<std::string, std::string>{"id", ""}));
}

TEST_F(LocalTest, ACancelledAnswerAfterTheStopEndsQuietly) {
  auto s = make_state();
  // The stop has to be raised before the report: in the table above the same Cancelled error,
  // without a stop, is parked and logged as a warning.
  s.context->cancel()->raise();
  const auto before = capture_.sink->events().size();
  report_error(s, root_ / "f.txt", "create", std::nullopt, store_ffi::SessionError::cancelled());
  EXPECT_TRUE(s.deferred.empty());
  EXPECT_FALSE(s.deferred_since);
  EXPECT_EQ(capture_.sink->events().size(), before);
  // Other kinds are still reported after the stop.
  report_error(s, root_ / "f.txt", "create", std::nullopt, store_ffi::SessionError::no_network("x"));
  EXPECT_EQ(s.context->status(), engine_status::OFFLINE);
}

TEST_F(LocalTest, OfflineParksWithoutACallAndTheDeferralWindowRetriesEveryParkedPath) {
  auto s = make_state();
  s.active = true;
  // Set by hand in place of a failed call, so what follows shows the flag alone keeping paths from
  // the session.
  s.offline = true;
  const auto f = write("f.txt", "f");
  const auto d = root_ / "d";
  fs::create_directories(d);
  schedule_now(s, f);
  handle_due(s);
  // The first path is parked at this moment and the folder 10 seconds later, but the window counts
  // from here.
  const auto since = clock_.now();
  clock_.advance(10s);
  schedule_now(s, d);
  handle_due(s);
  EXPECT_EQ(s.deferred.size(), 2u);
  EXPECT_EQ(s.deferred_since, since);
  EXPECT_EQ(uploads_of(f), 0u) << "no session call while offline";
  EXPECT_TRUE(lines(Level::Warn, "не записано: отложено").empty());
  EXPECT_EQ(wait_deadline(s), since + 300s);

  // 10s and 290s less a nanosecond fall one nanosecond short of the 300s window. The single
  // nanosecond added below reaches it, and the retry runs at exactly that point.
  clock_.advance(290s - 1ns);
  handle_due(s);
  EXPECT_TRUE(lines(Level::Info, "повтор отложенного").empty()) << "one window after the first parked path";
  clock_.advance(1ns);
  handle_due(s);
  auto retry = lines(Level::Info, "повтор отложенного");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].fields, (std::vector<std::pair<std::string, std::string>>{{"paths", "2"}}));
  // Cleared as part of the retry; had it stayed set, the two paths would have been parked again
  // without a call.
  EXPECT_FALSE(s.offline);
  EXPECT_EQ(uploads_of(f), 1u);
  EXPECT_EQ(lines(Level::Warn, "не записано: отложено").size(), 2u) << "both reached the (closed) session";
  EXPECT_TRUE(s.pending.empty());
  // Parked again, from now on.
  EXPECT_EQ(s.deferred.size(), 2u);
  // The Closed answers parked both paths anew, and the window restarts now instead of keeping its
  // old start.
  EXPECT_EQ(s.deferred_since, clock_.now());

  // A Resume empties the parked set and walks instead.
  on_message(s, msg::Resume{});
  EXPECT_TRUE(s.deferred.empty());
  EXPECT_FALSE(s.deferred_since);
  EXPECT_FALSE(s.offline);
  EXPECT_EQ(lines(Level::Info, "проход по папке").size(), 1u);
  // The file and the folder are found again by the walk and wait for the next handle_due, which
  // this test does not run.
  EXPECT_EQ(s.pending.size(), 2u) << "the walk's entries";
}

TEST_F(LocalTest, BurstsAreHandledOnceAfterTheLastAndNothingBeforeTheFirstResume) {
  start_thread();
  EXPECT_EQ(lines(Level::Info, "наблюдение за папкой запущено").size(), 1u);
  const auto early = write("early.txt", "e");
  watcher_.fire({platform::WatchEvent::Kind::Create, {early}, false});
  wait_applied(1);
  // An hour is far beyond the delay for a changed file, so the missing upload is due to the loop
  // being inactive and not to a deadline still ahead.
  advance(1h);
  EXPECT_EQ(uploads_of(early), 0u) << "inactive until the first Resume";

  ASSERT_TRUE(handle_->sender().send(msg::Resume{}));
  ASSERT_TRUE(eventually([&] { return uploads_of(early) == 1; })) << "the walk makes it due at once";
  // The second message is the Resume itself; the walk it starts adds nothing to this count.
  wait_applied(2);

  const auto g = write("g.txt", "1");
  watcher_.fire({platform::WatchEvent::Kind::Modify, {g}, false});
  wait_applied(3);
  advance(1500ms);
  // An attribute change restarts the delay just as a write does. At the check below, 3 seconds
  // have passed since the first event but 1.5 since this one.
  watcher_.fire({platform::WatchEvent::Kind::Attributes, {g}, false});
  wait_applied(4);
  advance(1500ms);
  EXPECT_EQ(uploads_of(g), 0u) << "1.5 s after the last burst";
  // The same path twice makes two messages, which takes the total from 4 to 6, yet it leads to one
  // upload.
  watcher_.fire({platform::WatchEvent::Kind::Modify, {g, g}, false});
  wait_applied(6);
  // The delay is 2 seconds from the last event. At 1999ms and the nanosecond added by wait_applied
  // nothing may have happened; the next millisecond passes the mark.
  advance(1999ms);
  EXPECT_EQ(uploads_of(g), 0u);
  advance(1ms);
  EXPECT_EQ(uploads_of(g), 1u);
  // The failed upload is parked for 300 seconds, so neither the old deadline nor a retry can start
  // another one within these ten.
  advance(10s);
  EXPECT_EQ(uploads_of(g), 1u) << "once";
  EXPECT_EQ(uploads_of(early), 1u);
}

TEST_F(LocalTest, LostEventsAndWatcherErrorsWalkWithoutPerPathMessages) {
  start_thread();
  ASSERT_TRUE(handle_->sender().send(msg::Resume{}));
  wait_applied(1);
  write("a.txt", "a");
  // The last value says that events were lost. The two named paths are then dropped, as the walk
  // covers the whole folder; sent one by one they would have added more messages.
  watcher_.fire({platform::WatchEvent::Kind::Other, {root_ / "x", root_ / "y"}, true});
  wait_applied(2);
  EXPECT_EQ(probe().applied.load(), 2u) << "one Walk, no paths";
  // One walk from the Resume and one from the lost events.
  EXPECT_EQ(lines(Level::Info, "проход по папке").size(), 2u);
  // A failing watcher does not end the loop: the error is logged once, and a walk makes up for
  // whatever was missed.
  watcher_.fire_error(platform::Error::system(2, "папка наблюдения исчезла"));
  wait_applied(3);
  std::vector<Event> warn;
  for (auto& e : capture_.sink->at(Level::Warn))
    if (e.message.rfind("наблюдение за папкой: папка наблюдения исчезла", 0) == 0) warn.push_back(e);
  EXPECT_EQ(warn.size(), 1u);
  EXPECT_EQ(lines(Level::Info, "проход по папке").size(), 3u);
}

TEST_F(LocalTest, DroppingTheHandleStopsWithALineAndLosingEverySenderWithout) {
  start_thread();
  handle_.reset();
  ASSERT_TRUE(eventually([] { return running() == 0; }));
  EXPECT_EQ(lines(Level::Info, "наблюдение за папкой остановлено").size(), 1u);
  // The watcher double still has the handler although the loop is gone. Sending then has to be
  // harmless, with the event simply lost.
  watcher_.fire({platform::WatchEvent::Kind::Create, {root_ / "late"}, false});  // a send to an ended loop

  // From here the loop runs on the test's own thread, through a direct call to run, which returns
  // when the loop ends.
  auto s = make_state();
  // Sent before the sender is dropped: messages already in the channel are still delivered after
  // it closes, and the single walk line at the end confirms it.
  sender_.send(msg::Walk{});
  sender_.reset();
  run(std::move(s));  // the queued Walk is applied, then the closed channel ends the loop
  // Still the one line from the first half, so a loop that ends for want of senders does not log a
  // stop.
  EXPECT_EQ(lines(Level::Info, "наблюдение за папкой остановлено").size(), 1u);
  EXPECT_EQ(lines(Level::Info, "проход по папке").size(), 1u);
}

TEST_F(LocalTest, AWatchThatDoesNotStartIsAnError) {
  // The error kind decides the prefix: an Unsupported one is told as a watcher that could not be
  // made, the system error as a watch that did not begin.
  const struct {
    platform::Error failure;
    const char* text;
  } cases[] = {
      {platform::Error::system(28, "наблюдение не добавлено"),
       "наблюдение за папкой не началось: наблюдение не добавлено: "},
      {platform::Error(platform::Error::Kind::Unsupported, 4, "inotify не открыт: нет дескрипторов"),
       "наблюдатель не создан: inotify не открыт: нет дескрипторов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    watcher_.fail = c.failure;
    LocalDeps deps;
    deps.watcher = &watcher_;
    deps.files = &files_;
    deps.clock = &clock_;
    auto started = start(make_context(), deps);
    ASSERT_FALSE(started);
    // Compared as a prefix, because a system error may add its own description at the end.
    EXPECT_EQ(started.error().full_text().rfind(c.text, 0), 0u) << started.error().full_text();
    // A start that fails must leave no loop running, or the wait in TearDown would not finish.
    EXPECT_EQ(running(), 0u);
  }
}

TEST_F(LocalTest, WhatHandlePathLeavesAlone) {
  auto s = make_state();
  s.active = true;
  const auto ignored = write("Thumbs.db", "t");
  const auto odd = write(std::string("\xff.txt"), "n");
  fs::create_symlink(root_ / "Thumbs.db", root_ / "link");
  platform::PlaceholderCreate foreign;
  foreign.name = "foreign.txt";
  // A placeholder whose identity is not in the engine's form. It is recognised as a reparse point
  // without the engine's mark, logged and otherwise left as it is.
  foreign.identity = {'o', 't', 'h', 'e', 'r'};
  ASSERT_TRUE(sim_cloud_.create(root_, foreign));
  // Only partly on disk and written by a program: no upload as an edit (its bytes are kept
  // aside, which asks the server first: this session was never opened), while its pin is still
  // acted on.
  ASSERT_TRUE(cf::create_placeholder(cloud_, root_, make_item("0123456789abcdef0123456789abcd20", "part.bin", 100)));
  s.context->remember("0123456789abcdef0123456789abcd20", root_ / "part.bin");
  {
    // Opened for reading and writing, which keeps the existing content. One byte at offset 50 is
    // overwritten and the size stays 100.
    std::fstream program(root_ / "part.bin", std::ios::in | std::ios::out | std::ios::binary);
    program.seekp(50);
    program.write("x", 1);
  }
  ASSERT_TRUE(sim_cloud_.set_in_sync(root_ / "part.bin", false));
  ASSERT_TRUE(user_.set_pin(root_ / "part.bin", platform::sim::Pin::Pinned));
  // Not in sync with nothing on disk and nothing written (a touch): nothing to upload or keep.
  ASSERT_TRUE(cf::create_placeholder(cloud_, root_, make_item("0123456789abcdef0123456789abcd21", "touched.bin", 100)));
  s.context->remember("0123456789abcdef0123456789abcd21", root_ / "touched.bin");
  ASSERT_TRUE(sim_cloud_.set_in_sync(root_ / "touched.bin", false));
  // Besides the files prepared above, the list has the root itself, its parent outside the root,
  // and a name that does not exist; none of these may lead to an upload or a warning.
  for (const auto& p : {root_, base_, ignored, odd, root_ / "link", root_ / "foreign.txt", root_ / "part.bin",
                        root_ / "touched.bin", root_ / "gone.txt"})
    handle_path(s, p);
  EXPECT_FALSE(s.deferred.contains(path_key(root_ / "touched.bin")));
  EXPECT_TRUE(lines(Level::Debug, "загрузка нового файла").empty());
  EXPECT_TRUE(lines(Level::Debug, "правка пока не загружается").empty());
  EXPECT_TRUE(lines(Level::Debug, "загрузка правки").empty());
  auto warnings = capture_.sink->at(Level::Warn);
  // The one warning belongs to part.bin, whose written bytes made the engine ask the closed
  // session. The touched file has nothing written to keep, so it asks nothing and is not parked.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "не записано: отложено");
  EXPECT_TRUE(s.deferred.contains(path_key(root_ / "part.bin")));
  auto odd_lines = lines(Level::Debug, "имя не в Юникоде: пропущено");
  ASSERT_EQ(odd_lines.size(), 1u);
  EXPECT_EQ(odd_lines[0].fields[0].second, odd.string());
  EXPECT_EQ(lines(Level::Debug, "точка повторного анализа без нашей метки").size(), 1u);
  ASSERT_TRUE(eventually([&] { return cloud_.hydrations() == 1; })) << "the pin is acted on";
  // The hydration is counted while the worker is still inside the call. Waiting for the path to
  // leave the queue keeps the worker from using the cloud double after the test has destroyed it.
  ASSERT_TRUE(eventually([&] { return !hydration_queued(root_ / "part.bin"); }));
}

// The tray counts the names held back; a path leaves the count when it goes, however that is
// seen: its own event, its folder's, or a walk after lost events.
TEST_F(LocalTest, RefusedNamesAreCountedUntilTheirPathsGo) {
  auto s = make_state();
  s.active = true;
  const auto& ctx = *s.context;
  // Names that Linux accepts and the store refuses: a colon, a dot at the end, a colon in a
  // folder's name, and a question mark.
  const auto colon = write("time 10:30.txt", "a");
  const auto dot = write("trail.", "b");
  const auto inside = write("Bad:dir/x.txt", "c");
  const auto deleted = write("ask?.txt", "d");
  // The colon path comes twice and is counted and reported once. For x.txt, whose own name is
  // fine, the folder above it is what gets counted, which makes four.
  for (const auto& p : {colon, dot, inside, deleted, colon}) handle_path(s, p);
  EXPECT_EQ(ctx.refused_count(), 4u) << "the folder, not what is in it, and each once";
  EXPECT_EQ(lines(Level::Warn, "не принято хранилищем").size(), 4u);
  EXPECT_TRUE(lines(Level::Debug, "загрузка нового файла").empty());
  EXPECT_TRUE(s.deferred.empty());

  // Renamed to a usable name: the old path goes, the new one goes up.
  const auto usable = root_ / "time-1030.txt";
  fs::rename(colon, usable);
  // Handling the old path finds nothing there and takes it out of the count. The new path is
  // handled separately, as a rename reaches the loop as two paths.
  handle_path(s, colon);
  handle_path(s, usable);
  EXPECT_EQ(ctx.refused_count(), 3u);
  EXPECT_EQ(uploads_of(usable), 1u);

  // The folder renamed: the folder goes with what lies in it.
  fs::rename(root_ / "Bad:dir", root_ / "Good dir");
  // Just the folder's old path is handled, with no event for the file inside, and that is enough
  // to release the entry.
  handle_path(s, root_ / "Bad:dir");
  EXPECT_EQ(ctx.refused_count(), 2u);

  // Deleted while the watcher lost its events: the walk that follows lets it go.
  fs::remove(deleted);
  on_message(s, msg::Walk{});
  // The walk schedules what it finds and this handles it. The name with the final dot is met again
  // here, but it is already counted and so brings no new warning.
  handle_due(s);
  auto left = ctx.refused_names();
  EXPECT_EQ(left, std::vector<fs::path>{dot});
  EXPECT_EQ(lines(Level::Warn, "не принято хранилищем").size(), 4u) << "a walk reports nothing again";

  // Made again after it went, it is reported again.
  write("ask?.txt", "e");
  // The variable holds the same path that was just written again. Its entry went with the walk, so
  // the name counts as new and is reported once more.
  handle_path(s, deleted);
  EXPECT_EQ(ctx.refused_count(), 2u);
  EXPECT_EQ(lines(Level::Warn, "не принято хранилищем").size(), 5u);

  // A link in its place never goes up whatever its name, so nothing is held back there.
  fs::remove(dot);
  // The name is still one the store refuses, but links are not uploaded, so handling the path
  // removes the entry instead of keeping it.
  fs::create_symlink(usable, dot);
  handle_path(s, dot);
  EXPECT_EQ(ctx.refused_names(), std::vector<fs::path>{deleted});
}

TEST_F(LocalTest, PinningAFolderHydratesItsPartlyPresentFilesOnceAndUnpinningFreesInSyncFiles) {
  auto s = make_state();
  s.active = true;
  // The tree has a subfolder with a file not yet on disk, and beside it an empty file, a complete
  // file in sync and a complete one that is not. Pinning and unpinning have to pick the right one
  // each time.
  auto folder = cf::create_placeholder(cloud_, root_, make_item("0123456789abcdef0123456789abcd30", "P", 0, true));
  ASSERT_TRUE(folder);
  auto sub = cf::create_placeholder(cloud_, *folder, make_item("0123456789abcdef0123456789abcd31", "sub", 0, true));
  ASSERT_TRUE(sub);
  auto part = cf::create_placeholder(cloud_, *sub, make_item("0123456789abcdef0123456789abcd32", "part.bin", 100));
  auto empty = cf::create_placeholder(cloud_, *folder, make_item("0123456789abcdef0123456789abcd33", "empty.bin", 0));
  ASSERT_TRUE(part && empty);
  const auto whole = placeholder_file(*folder, "0123456789abcdef0123456789abcd34", "whole.txt", "content", true);
  const auto edited = placeholder_file(*folder, "0123456789abcdef0123456789abcd35", "edited.txt", "mine", false);

  // Handles every due path as the loop would.
  auto settle = [&] {
    while (!s.pending.empty()) {
      // Copied and cleared first, because handling a path may schedule others. The outer loop goes
      // on until none are left, without regard to deadlines.
      auto copy = s.pending;
      s.pending.clear();
      for (const auto& [key, entry] : copy) handle_path(s, entry.path);
    }
  };
  apply_pin_state(s, *folder);
  EXPECT_TRUE(s.pending.empty()) << "nothing to spread yet";

  ASSERT_TRUE(user_.set_pin(*folder, platform::sim::Pin::Pinned));
  apply_pin_state(s, *folder);
  EXPECT_EQ(s.pending.size(), 5u) << "every entry below, at any depth";
  // The subfolder's state is recorded as the pin spreads, before its own entry has been handled.
  EXPECT_EQ(s.pin_states.at(path_key(*sub)), cf::PinState::Pinned);
  settle();
  ASSERT_TRUE(eventually([&] { return !hydration_queued(*part); }));
  {
    std::lock_guard lock(cloud_.mu);
    EXPECT_EQ(cloud_.hydrated, std::vector<fs::path>{*part}) << "partly present only; the empty file is not queued";
  }
  apply_pin_state(s, *folder);
  EXPECT_TRUE(s.pending.empty()) << "the same pin state again does nothing";

  ASSERT_TRUE(user_.set_pin(*folder, platform::sim::Pin::Unpinned));
  apply_pin_state(s, *folder);
  settle();
  {
    std::lock_guard lock(cloud_.mu);
    // part.bin is not here because the cloud double fetched nothing for it, so it has no content
    // to free. The edited file is left out since its changes exist on this disk alone.
    EXPECT_EQ(cloud_.dehydrated, std::vector<fs::path>{whole}) << "in sync with content only";
  }
  EXPECT_EQ(cf::read_placeholder(cloud_, whole)->on_disk_size, 0);
  EXPECT_EQ(sync::testing::read_bytes(edited).size(), 4u) << "not in sync: kept";
  auto freed = lines(Level::Info, "место освобождено");
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].fields[0].second, "0123456789abcdef0123456789abcd34");
}

TEST_F(LocalTest, AFailedDehydrationNamesItsStepOnce) {
  // The whole line is compared: the prefix, one description of what failed, and the code. A step
  // named twice on its way up would therefore fail the test.
  const struct {
    platform::Error failure;
    const char* line;
  } cases[] = {
      {platform::Error::hresult(0x80070179, "отказ"), "место не освобождено: отказ: HRESULT 0x80070179"},
      {platform::Error::hresult(platform::hresult::ACCESS_DENIED, ""),
       "место не освобождено: заглушка не открыта: HRESULT 0x80070005"},
  };
  auto s = make_state();
  s.active = true;
  const auto whole = placeholder_file(root_, "0123456789abcdef0123456789abcd36", "kept.txt", "content", true);
  ASSERT_TRUE(user_.set_pin(whole, platform::sim::Pin::Unpinned));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto before = capture_.sink->events().size();
    cloud_.fail_dehydrate = c.failure;
    // The same state and pin serve both cases, so the second round also shows that a failed
    // attempt does not keep a later one from being made.
    apply_pin_state(s, whole);
    auto events = capture_.sink->events();
    std::vector<std::string> failed;
    // Looks just at events logged since this case began, so the line from the case before is not
    // counted again.
    for (auto i = before; i < events.size(); ++i)
      if (events[i].message.starts_with("место не освобождено")) failed.push_back(events[i].message);
    EXPECT_EQ(failed, std::vector<std::string>{c.line});
    EXPECT_EQ(sync::testing::read_bytes(whole).size(), 7u) << "the content stays";
  }
}

}  // namespace
}  // namespace veltrane::sync::local
