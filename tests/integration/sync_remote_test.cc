// The sync engine's remote thread over a signed-in session: the server tree reaches the folder as
// placeholders, and later changes (made through the session or by the other device) follow. The
// local thread runs on a clock the tests move.

#include "sync_local_fixture.h"

#include <condition_variable>

namespace cluster_state_testing {
namespace local_thread {
namespace sync_remote {

TEST_F(SyncRemoteTest, TheServerTreeArrivesDehydratedAndLaterChangesFollow) {
  const Bytes a = random_bytes(300'000, 1), b = random_bytes(4'000, 2);
  const auto docs = mkdir(nullptr, {}, "Docs");
  const auto f_a = mkfile(&docs, {"Docs"}, "a.bin", a);
  const auto f_b = mkfile(nullptr, {}, "b.txt", b);
  start();
  passes(1);
  const auto p_a = root() / "Docs" / "a.bin";
  ASSERT_TRUE(names(root() / "Docs", docs.id.to_string()));
  ASSERT_TRUE(names(p_a, f_a.id.to_string()));
  ASSERT_TRUE(names(root() / "b.txt", f_b.id.to_string()));
  EXPECT_EQ(facts(p_a)->on_disk_size, 0) << "dehydrated";
  auto got = stage_->user.open_read(p_a, 7);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == a);
  auto marks = stage_->cloud.journal().entries("set_in_sync");
  EXPECT_TRUE(std::any_of(marks.begin(), marks.end(), [&](const auto& e) {
    return e.path == root().string() && e.flags == 1;
  })) << "the root is marked in sync";
  EXPECT_EQ(log_->count("корень не отмечен"), 0u);
  EXPECT_EQ(log_->count("полный обход"), 1u) << "no anchor yet";
  // trash_purged_at was 0: the first turn purges.
  ASSERT_TRUE(eventually([&] { return vsync::SyncState::load(state_file()).trash_purged_at > 0; }));
  EXPECT_TRUE(vsync::SyncState::load(state_file()).anchor);

  // Changes through the session: a new folder, a file moved into it under a new name, an edit of
  // a pinned file, a delete.
  ASSERT_TRUE(stage_->user.set_pin(root() / "b.txt", sim::Pin::Pinned));
  auto fresh = create_dir("root", "Fresh");
  ASSERT_TRUE(fresh) << fresh.error().display();
  const auto before = item(f_a.id.to_string());
  ASSERT_TRUE(session_.move_item(before.id, before.content_version, before.metadata_version, fresh->id, "moved.bin"));
  const auto old_b = item(f_b.id.to_string());
  const Bytes b2 = random_bytes(5'000, 3);
  auto edited = session_.update_content(old_b.id, old_b.content_version, old_b.metadata_version,
                                        write_file("b2.txt", b2).string(), 0);
  ASSERT_TRUE(edited) << edited.error().display();
  const auto moved_path = root() / "Fresh" / "moved.bin";
  ASSERT_TRUE(eventually([&] { return slot_.engine->context()->path_of(f_a.id.to_string()) == moved_path; }))
      << log_->warnings();
  EXPECT_TRUE(names(moved_path, f_a.id.to_string()));
  EXPECT_FALSE(fs::exists(p_a));
  ASSERT_TRUE(eventually([&] {
    auto f = facts(root() / "b.txt");
    return f && f->identity.content_version != vsync::PlaceholderIdentity::from_item(old_b).content_version &&
           f->on_disk_size == static_cast<std::int64_t>(b2.size());
  })) << "the pinned file is fetched again" << log_->warnings();
  got = stage_->user.open_read(root() / "b.txt", 7);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == b2);

  const auto moved = item(f_a.id.to_string());
  ASSERT_TRUE(session_.delete_item(moved.id, moved.content_version, moved.metadata_version, false));
  // The entry is forgotten just after the file goes.
  ASSERT_TRUE(eventually([&] { return !slot_.engine->context()->path_of(f_a.id.to_string()); })) << log_->warnings();
  EXPECT_FALSE(fs::exists(moved_path));
  EXPECT_TRUE(fs::exists(root() / "Fresh"));
  EXPECT_EQ(log_->warnings(), "");
}

// The desktop demo's way: with the root pinned, what the server holds is fetched in the
// background, so another program opening a file reads its real bytes.
TEST_F(SyncRemoteTest, APinnedRootHasEveryFileFromTheServerFetched) {
  stage_ = std::make_unique<Stage>(base_, true);
  short_waits();
  const Bytes a = random_bytes(300'000, 4), b = random_bytes(4'000, 5);
  const auto docs = mkdir(nullptr, {}, "Docs");
  const auto f_a = mkfile(&docs, {"Docs"}, "a.bin", a);
  start();
  passes(1);
  const auto p_a = root() / "Docs" / "a.bin";
  ASSERT_TRUE(names(p_a, f_a.id.to_string()));
  auto whole = [&](const fs::path& p, const Bytes& content) {
    auto f = facts(p);
    return f && f->on_disk_size == static_cast<std::int64_t>(content.size()) && read_file(p) == content;
  };
  EXPECT_TRUE(advance_until([&] { return whole(p_a, a); })) << "on the disk at the first pass" << log_->warnings();
  // A file the other device adds later, in a folder also new.
  const auto later = mkdir(nullptr, {}, "Later");
  const auto f_b = mkfile(&later, {"Later"}, "b.txt", b);
  const auto p_b = root() / "Later" / "b.txt";
  ASSERT_TRUE(eventually([&] { return names(p_b, f_b.id.to_string()); })) << log_->warnings();
  EXPECT_TRUE(advance_until([&] { return whole(p_b, b); })) << "and what comes later" << log_->warnings();
  // A new version drops the old content, and the new one is fetched.
  const auto old_a = item(f_a.id.to_string());
  const Bytes a2 = random_bytes(70'000, 6);
  ASSERT_TRUE(session_.update_content(old_a.id, old_a.content_version, old_a.metadata_version,
                                      write_file("a2.bin", a2).string(), 0));
  EXPECT_TRUE(advance_until([&] { return whole(p_a, a2); })) << "and a new version" << log_->warnings();
  EXPECT_EQ(log_->warnings(), "");
}

TEST_F(SyncRemoteTest, AFailedMarkOfTheRootNamesItsStep) {
  const std::pair<platform::Error, const char*> cases[] = {
      {platform::Error::hresult(platform::hresult::ACCESS_DENIED, "отказ"), "корень не открыт: отказ: HRESULT 0x80070005"},
      {platform::Error::hresult(platform::hresult::CLOUD_FILE_INVALID_REQUEST, "отказ"),
       "корень не отмечен: отказ: HRESULT 0x8007017C"},
  };
  for (const auto& [failure, line] : cases) {
    SCOPED_TRACE(line);
    {
      std::lock_guard lock(stage_->flaky.mu);
      stage_->flaky.fail_mark_path = root();
      stage_->flaky.fail_mark = failure;
    }
    const auto passes_before = stage_->remote_probe->passes.load();
    start();
    passes(passes_before + 1);
    ASSERT_TRUE(eventually([&] { return log_->count(line, Level::Warn) == 1; })) << log_->warnings();
    slot_.engine.reset();
    ASSERT_TRUE(eventually([] { return remote::running() == 0; }));
  }
}

TEST_F(SyncRemoteTest, AStoredAnchorThatCannotBeUsedLeadsToAFullWalk) {
  const auto f = mkfile(nullptr, {}, "f.txt", random_bytes(10, 4));
  const std::pair<const char*, bool> cases[] = {{"not hex", false}, {"00", true}};
  for (const auto& [anchor, expired] : cases) {
    SCOPED_TRACE(anchor);
    fs::create_directories(state_file().parent_path());
    vsync::SyncState st;
    st.anchor = anchor;
    st.trash_purged_at = static_cast<std::uint64_t>(remote::system_seconds());
    st.save(state_file());
    const auto walks = log_->count("полный обход");
    const auto passes_before = stage_->remote_probe->passes.load();
    start();
    passes(passes_before + 1);
    EXPECT_EQ(log_->count("полный обход"), walks + 1);
    EXPECT_EQ(log_->count("якорь устарел: полный обход"), expired ? 1u : 0u);
    EXPECT_TRUE(names(root() / "f.txt", f.id.to_string()));
    EXPECT_NE(vsync::SyncState::load(state_file()).anchor, anchor);
    slot_.engine.reset();
    ASSERT_TRUE(eventually([] { return remote::running() == 0; }));
  }
  EXPECT_EQ(log_->count("корзина почищена"), 0u) << "purged less than a day ago";

  // An empty change set still stores the anchor it answers.
  auto context = std::make_shared<vsync::SyncContext>(root(), session_, cloud(), vsync::SyncState{}, 1);
  remote::RemoteState s;
  s.context = context;
  s.files = &stage_->files;
  s.state_file = dir_ / "empty.json";
  auto now = session_.root_anchor();
  ASSERT_TRUE(now);
  context->state().set_anchor(*now);
  const auto changes = log_->count("изменения с сервера");
  ASSERT_TRUE(remote::sync_once(s));
  EXPECT_EQ(log_->count("изменения с сервера"), changes);
  auto saved = vsync::SyncState::load(s.state_file);
  ASSERT_TRUE(saved.anchor);
  EXPECT_EQ(saved.anchor, context->state().anchor);
}

TEST_F(SyncRemoteTest, AServerDeleteKeepsALocalOnlyFileWhichThenGoesUpIntoANewFolder) {
  const auto keep = mkdir(nullptr, {}, "Keep");
  const auto synced = mkfile(&keep, {"Keep"}, "synced.txt", random_bytes(10, 5));
  start();
  passes(1);
  const auto folder = root() / "Keep";
  ASSERT_TRUE(names(folder / "synced.txt", synced.id.to_string()));
  // The first Resume's walk is over: the new file waits for its debounce on the test's clock.
  ASSERT_TRUE(eventually([&] { return log_->count("проход по папке") == 1; }));
  const Bytes mine = random_bytes(6'000, 6);
  {
    std::ofstream(folder / "mine.txt", std::ios::binary)
        .write(reinterpret_cast<const char*>(mine.data()), static_cast<std::streamsize>(mine.size()));
  }
  const auto k = item(keep.id.to_string());
  ASSERT_TRUE(session_.delete_item(k.id, k.content_version, k.metadata_version, true));

  ASSERT_TRUE(eventually([&] { return log_->count("оставленное создано на сервере") == 1; })) << log_->warnings();
  EXPECT_EQ(log_->count("удалено на сервере, но на диске есть правки: оставлено"), 1u);
  EXPECT_FALSE(fs::exists(folder / "synced.txt")) << "the in-sync file goes as if nothing were kept";
  auto f = facts(folder);
  ASSERT_TRUE(f);
  EXPECT_NE(f->identity.id, keep.id.to_string()) << "no placeholder names the deleted item";
  const auto fresh = item(f->identity.id);
  EXPECT_EQ(fresh.name, "Keep");
  EXPECT_EQ(fresh.parent, "root");
  EXPECT_EQ(slot_.engine->context()->path_of(fresh.id), folder);

  // The local thread uploads the file into the new folder.
  ASSERT_TRUE(advance_until([&] {
    auto g = facts(folder / "mine.txt");
    return g && g->in_sync;
  })) << log_->warnings();
  const auto up = item(facts(folder / "mine.txt")->identity.id);
  EXPECT_EQ(up.parent, fresh.id);
  EXPECT_EQ(read_back(up), mine);
  EXPECT_EQ(item(keep.id.to_string()).parent, "trash");
}

TEST_F(SyncRemoteTest, ServerNamesTheDiskCannotTakeStayOffIt) {
  const char* bad[] = {"..\\evil", "CON.txt", "a:b", "x.", "tab\there"};
  for (const char* name : bad) mkfile(nullptr, {}, name, random_bytes(10, 7));
  const auto folder = mkdir(nullptr, {}, "bad|folder");
  mkfile(&folder, {"bad|folder"}, "inside.txt", random_bytes(10, 8));
  const auto fine = mkfile(nullptr, {}, "fine.txt", random_bytes(10, 9));
  start();
  passes(1);
  EXPECT_EQ(tree(base_ / "home"), (std::set<std::string>{"Veltrane", "Veltrane/desktop.ini", "Veltrane/fine.txt"}))
      << "nothing inside the root but the good name, nothing beside it";
  EXPECT_TRUE(names(root() / "fine.txt", fine.id.to_string()));
  EXPECT_EQ(log_->count("имя с сервера не годится для диска", Level::Warn), std::size(bad) + 1);
  EXPECT_EQ(log_->count("каталог записи не найден на диске"), 0u);
  for (const auto& p : tree(dir_)) EXPECT_EQ(p.find("evil"), std::string::npos) << p;
}

TEST_F(SyncRemoteTest, APlaceholderNotCreatedIsAppliedAtTheNextPass) {
  const auto first = mkfile(nullptr, {}, "first.txt", random_bytes(10, 10));
  {
    std::lock_guard lock(stage_->flaky.mu);
    stage_->flaky.fail_name = "first.txt";
  }
  start();
  passes(1);
  EXPECT_FALSE(fs::exists(root() / "first.txt"));
  EXPECT_EQ(log_->count("заглушка: ", Level::Warn), 1u);
  EXPECT_EQ(vsync::SyncState::load(state_file()).anchor, std::nullopt) << "a restart walks the whole tree";
  const auto second = mkfile(nullptr, {}, "second.txt", random_bytes(10, 11));
  ASSERT_TRUE(eventually([&] { return names(root() / "second.txt", second.id.to_string()); })) << log_->warnings();
  EXPECT_TRUE(names(root() / "first.txt", first.id.to_string()));
  EXPECT_TRUE(eventually([&] { return vsync::SyncState::load(state_file()).anchor.has_value(); }));
}

// The root is read only every ten minutes here, and a long poll waits as long. After a pass that
// brought changes the waits are short, so what follows in a burst is seen within seconds.
TEST_F(SyncRemoteTest, AfterAChangeTheNextOnesAreLookedForAtOnce) {
  auto& t = stage_->services.timings;
  t.long_poll = 600'000ms;
  t.follow_poll = 200ms;
  start();
  passes(1);
  {
    auto st = session_.state();
    std::lock_guard lock(st->poll_mu);
    st->root_poll = 600'000ms;
  }
  // This device's own commit wakes the wait at once.
  auto own = session_.create_item("root", "own", std::nullopt, 0);
  ASSERT_TRUE(own) << own.error().display();
  ASSERT_TRUE(eventually([&] { return names(root() / "own", own->id); })) << log_->warnings();
  const auto answered = stage_->remote_probe->polls.load();
  ASSERT_TRUE(eventually([&] { return stage_->remote_probe->polls.load() > answered; }, 30s)) << "a short wait";
  const auto later = mkfile(nullptr, {}, "later.txt", random_bytes(100, 41));
  EXPECT_TRUE(eventually([&] { return names(root() / "later.txt", later.id.to_string()); }, 30s)) << log_->warnings();
  EXPECT_EQ(log_->warnings(), "");
}

TEST_F(SyncRemoteTest, AServerThatDoesNotAnswerSetsOfflineAndItsReturnResumesTheLocalThread) {
  session_.state()->options.root_read_limit = 200ms;
  // Read at the network's bring-up: a silent control plane is given up on quickly.
  session_.state()->settings.api.call_deadline = 300ms;
  session_.state()->settings.api.stream_limit = 200ms;
  start();
  passes(1);
  ASSERT_TRUE(eventually([&] { return log_->count("проход по папке") == 1; })) << "the first Resume";
  const auto& ctx = *slot_.engine->context();
  cluster::ControlFaults silent;
  silent.silent = true;
  plane().set_faults(0, silent);
  ASSERT_TRUE(eventually([&] { return ctx.status() == vsync::engine_status::OFFLINE; })) << "a long poll unreached";
  EXPECT_EQ(log_->count("проход по папке"), 1u) << "no Resume while offline";
  plane().set_faults(0, {});
  ASSERT_TRUE(eventually([&] { return log_->count("проход по папке") == 2; })) << "Resume after the next answer";
  EXPECT_EQ(ctx.status(), vsync::engine_status::WORKING);
  EXPECT_EQ(log_->warnings(), "");
}

// The cluster's control plane stops answering in the middle of a long poll: the tray goes
// offline at the first root read that gets no answer, not when the poll is over, and back to
// working, with the local thread resumed, at the first check after it answers again.
TEST_F(SyncRemoteTest, AControlPlaneThatStopsAnsweringInALongPollSetsOfflineAtOnce) {
  session_.state()->options.root_read_limit = 200ms;
  session_.state()->settings.api.call_deadline = 300ms;
  session_.state()->settings.api.stream_limit = 200ms;
  stage_->services.timings.long_poll = 600'000ms;
  stage_->services.timings.poll_error = 200ms;
  start();
  passes(1);
  ASSERT_TRUE(eventually([&] { return log_->count("проход по папке") == 1; })) << "the first Resume";
  const auto& ctx = *slot_.engine->context();
  // A wait under way that has read the root at least once.
  const auto reads = plane().request_count("GetRoot");
  ASSERT_TRUE(eventually([&] { return plane().request_count("GetRoot") > reads; }));
  EXPECT_EQ(ctx.status(), vsync::engine_status::WORKING);
  cluster::ControlFaults silent;
  silent.silent = true;
  plane().set_faults(0, silent);
  ASSERT_TRUE(eventually([&] { return ctx.status() == vsync::engine_status::OFFLINE; }, 20s))
      << "offline well before the 600 s poll ends";
  EXPECT_EQ(log_->count("проход по папке"), 1u) << "no Resume while offline";
  plane().set_faults(0, {});
  ASSERT_TRUE(eventually([&] { return ctx.status() == vsync::engine_status::WORKING; }, 20s))
      << "working at the first check that is answered";
  ASSERT_TRUE(eventually([&] { return log_->count("проход по папке") == 2; })) << "Resume after it";
  EXPECT_EQ(log_->warnings(), "");
}

// The system answers a rename and then fails its own step, so that no completion comes: the
// item's later server changes still reach the folder, and its placeholder names the server's
// record.
TEST_F(SyncRemoteTest, ARenameTheSystemNeverCompletesDoesNotHoldTheItemBack) {
  stage_->services.timings.rename_settle = 300ms;
  const auto f = mkfile(nullptr, {}, "x.txt", random_bytes(100, 30));
  const auto id = f.id.to_string();
  start();
  passes(1);
  ASSERT_TRUE(names(root() / "x.txt", id));
  const auto& connection = slot_.engine->connection();
  platform::CallbackInfo told;
  told.type = platform::cf::CallbackType::NotifyRename;
  told.context = connection.callback_key();
  told.identity = vsync::PlaceholderIdentity::from_item(item(id)).encode();
  told.process_id = 7;
  told.path = (root() / "x.txt").string();
  told.target_path = (root() / "y.txt").string();
  told.flags = platform::cf::RENAME_FLAG_SOURCE_IN_SCOPE | platform::cf::RENAME_FLAG_TARGET_IN_SCOPE;
  ASSERT_EQ(stage_->user.dispatch(connection.connection_key(), told), platform::status::SUCCESS);
  EXPECT_EQ(item(id).name, "y.txt");

  // Another change of the item on the server, while the rename waits for its completion.
  const auto moved = item(id);
  ASSERT_TRUE(session_.move_item(id, moved.content_version, moved.metadata_version, std::nullopt, "z.txt"));
  const auto want = vsync::PlaceholderIdentity::from_item(item(id));
  ASSERT_TRUE(eventually([&] {
    auto f = facts(root() / "z.txt");
    return f && f->identity == want && f->in_sync;
  })) << log_->all();
  EXPECT_EQ(slot_.engine->context()->path_of(id), root() / "z.txt");
  auto left = tree(root());
  left.erase("desktop.ini");
  EXPECT_EQ(left, (std::set<std::string>{"z.txt"}));
  EXPECT_EQ(log_->count("перенос не завершён: "), 1u);
  EXPECT_FALSE(slot_.engine->context()->renames().pending.holds(root() / "y.txt", id));
}

// The local thread is held on a new file (as by a long upload) while the user makes folders and
// moves files into them at once: each move goes through then, into a folder the server has and
// that becomes its placeholder, and once the local thread is free nothing is made twice.
TEST_F(SyncRemoteTest, AMoveIntoAFolderJustMadeDoesNotWaitForTheLocalThread) {
  const auto m = mkfile(nullptr, {}, "m.txt", random_bytes(100, 40));
  const auto k = mkfile(nullptr, {}, "k.txt", random_bytes(100, 41));
  start();
  passes(1);
  ASSERT_TRUE(names(root() / "m.txt", m.id.to_string()) && names(root() / "k.txt", k.id.to_string()));
  ASSERT_TRUE(eventually([&] { return log_->count("проход по папке") == 1; }));
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go = false;
    void release() {
      std::lock_guard lock(mu);
      go = true;
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() { hold->release(); }
  } release{hold};
  const auto big = root() / "big.bin";
  stage_->files.at_look(big, 1, [hold] {
    std::unique_lock lock(hold->mu);
    hold->held = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->go; });
  });
  write("big.bin", random_bytes(1 << 20, 42));
  ASSERT_TRUE(advance_until([&] {
    std::lock_guard lock(hold->mu);
    return hold->held;
  })) << log_->all();

  fs::create_directory(root() / "New");
  fs::create_directories(root() / "A" / "B");
  const std::pair<const char*, fs::path> moves[] = {{"m.txt", "New/m.txt"}, {"k.txt", "A/B/k.txt"}};
  for (const auto& [from, to] : moves) {
    auto moved = stage_->user.rename(root() / from, root() / to, 7);
    EXPECT_TRUE(moved) << from << ": " << (moved ? "" : moved.error().display()) << log_->warnings();
  }
  const auto child = [&](const std::string& folder, const std::string& name) -> std::optional<SessionItem> {
    auto found = session_.lookup_child(folder, name);
    return found && *found ? **found : std::optional<SessionItem>();
  };
  const auto folder = child("root", "New"), a = child("root", "A");
  ASSERT_TRUE(folder && a);
  const auto b = child(a->id, "B");
  ASSERT_TRUE(b);
  EXPECT_EQ(item(m.id.to_string()).parent, folder->id);
  EXPECT_EQ(item(k.id.to_string()).parent, b->id);
  ASSERT_TRUE(eventually([&] {
    return in_sync_item(root() / "New") == folder && in_sync_item(root() / "A") == a &&
           in_sync_item(root() / "A" / "B") == b && in_sync_item(root() / "New" / "m.txt") &&
           in_sync_item(root() / "A" / "B" / "k.txt");
  })) << "while the local thread is still held" << log_->all();
  {
    std::lock_guard lock(hold->mu);
    EXPECT_FALSE(hold->go);
  }

  hold->release();
  ASSERT_TRUE(advance_until([&] { return in_sync_item(big).has_value(); })) << log_->all();
  // The local thread takes the folders' own events up too: they are placeholders already.
  for (int i = 0; i < 3; ++i) advance(2s);
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"A", "New", "big.bin"}));
  EXPECT_EQ(names_in(a->id), (std::set<std::string>{"B"}));
  EXPECT_EQ(names_in(b->id), (std::set<std::string>{"k.txt"}));
  EXPECT_EQ(names_in(folder->id), (std::set<std::string>{"m.txt"}));
  EXPECT_EQ(log_->warnings(), "");
}

// The system answered a rename and failed its own step: the file keeps its name and its old
// versions while the move has come back from the server. The user's next rename still goes
// through the first time, the versions of that move tried after the placeholder's own.
TEST_F(SyncRemoteTest, ARenameOfAPlaceholderLaggingBehindAMoveThatCameBackGoesThrough) {
  stage_->services.timings.rename_settle = 300'000ms;  // the failed step is not settled meanwhile
  const auto f = mkfile(nullptr, {}, "foo.txt", random_bytes(100, 50));
  const auto id = f.id.to_string();
  start();
  passes(1);
  ASSERT_TRUE(names(root() / "foo.txt", id));
  const auto before = vsync::PlaceholderIdentity::from_item(item(id));
  const auto& connection = slot_.engine->connection();
  platform::CallbackInfo told;
  told.type = platform::cf::CallbackType::NotifyRename;
  told.context = connection.callback_key();
  told.identity = before.encode();
  told.process_id = 7;
  told.path = (root() / "foo.txt").string();
  told.target_path = (root() / "bar.txt").string();
  told.flags = platform::cf::RENAME_FLAG_SOURCE_IN_SCOPE | platform::cf::RENAME_FLAG_TARGET_IN_SCOPE;
  ASSERT_EQ(stage_->user.dispatch(connection.connection_key(), told), platform::status::SUCCESS);
  const auto after = vsync::PlaceholderIdentity::from_item(item(id));
  ASSERT_TRUE(eventually([&] {
    return slot_.engine->context()->renames().own_moves.candidates(before) == std::vector{before, after};
  })) << "the move's own record is seen" << log_->all();
  EXPECT_EQ(facts(root() / "foo.txt")->identity, before);

  auto renamed = stage_->user.rename(root() / "foo.txt", root() / "baz.txt", 7);
  ASSERT_TRUE(renamed) << renamed.error().display() << log_->warnings();
  EXPECT_EQ(item(id).name, "baz.txt");
  ASSERT_TRUE(eventually([&] {
    auto now = facts(root() / "baz.txt");
    return now && now->in_sync && now->identity == vsync::PlaceholderIdentity::from_item(item(id));
  })) << log_->all();
  EXPECT_EQ(slot_.engine->context()->path_of(id), root() / "baz.txt");
  auto left = tree(root());
  left.erase("desktop.ini");
  EXPECT_EQ(left, (std::set<std::string>{"baz.txt"}));
}

// While the engine is down the server item of a locally edited file goes, and a new one takes
// its name: the kept edit moves aside under this device's name and goes up from there.
TEST_F(SyncRemoteTest, AKeptEditWhoseNameTheServerTookMovesAside) {
  const auto f = mkfile(nullptr, {}, "a.txt", random_bytes(100, 20));
  start();
  passes(1);
  const auto p = root() / "a.txt";
  ASSERT_TRUE(names(p, f.id.to_string()));
  const Bytes edit = random_bytes(50, 21);
  ASSERT_TRUE(stage_->user.write(p, 0, edit, 7));
  const Bytes mine = read_file(p);
  slot_.engine.reset();
  ASSERT_TRUE(eventually([] { return remote::running() == 0 && local::running() == 0; }));

  const auto old = item(f.id.to_string());
  ASSERT_TRUE(session_.delete_item(old.id, old.content_version, old.metadata_version, false));
  auto theirs = create_file("root", "a.txt", write_file("theirs.txt", random_bytes(70, 22)));
  ASSERT_TRUE(theirs) << theirs.error().display();
  start();
  ASSERT_TRUE(eventually([&] { return log_->count("оставленное: имя занято на сервере") == 1; })) << log_->warnings();
  // The edit goes up from its new name; the server keeps it as a copy beside the item it was
  // based on, and the copy comes back as a placeholder.
  std::optional<SessionItem> copy;
  ASSERT_TRUE(advance_until([&] {
    if (!names(p, theirs->id)) return false;
    auto page = session_.list_dir("root");
    if (!page) return false;
    for (const auto& i : page->items)
      if (i.id != theirs->id && !i.is_dir && i.size == mine.size() && names(root() / i.name, i.id)) copy = i;
    return copy.has_value();
  })) << log_->all();
  EXPECT_EQ(read_back(*copy), mine) << "the edit is kept";
  EXPECT_NE(copy->name, "a.txt");
}

TEST_F(SyncRemoteTest, AfterTheStopTheOldRemoteThreadTouchesNothing) {
  // A poll far longer than the stop may take on a loaded machine.
  stage_->services.timings.long_poll = 120'000ms;
  start();
  passes(1);
  // The thread is in its long poll now, or about to be.
  ASSERT_TRUE(eventually([&] { return vsync::SyncState::load(state_file()).trash_purged_at > 0; }));
  const auto dropped_at = std::chrono::steady_clock::now();
  slot_.engine.reset();
  ASSERT_TRUE(eventually([] { return remote::running() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 30s) << "the poll in flight ends with the stop";
  const auto saved = fs::last_write_time(state_file());
  mkfile(nullptr, {}, "late.txt", random_bytes(10, 12));
  EXPECT_FALSE(fs::exists(root() / "late.txt"));
  EXPECT_EQ(fs::last_write_time(state_file()), saved);
}

}  // namespace sync_remote
}  // namespace local_thread
}  // namespace cluster_state_testing
