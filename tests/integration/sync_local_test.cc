// The sync engine's local thread over a signed-in session: new folders and files in the sync
// folder reach the server and become in-sync placeholders. The tests play the remote thread
// (they send Resume) and move the loop's clock instead of waiting for it.

#include "sync_local_fixture.h"

namespace cluster_state_testing {
namespace local_thread {
namespace {

// The tree is written before start(), so the walk set off by Resume has to find it. late.txt is
// the exception: it appears with the engine running but not yet resumed, and its watcher event
// must be kept until Resume.
TEST_F(SyncLocalTest, TheResumeWalkPutsNewFoldersBeforeTheirFilesAndLeavesIgnoredNamesAndLinksAlone) {
  register_root();
  const Bytes a = random_bytes(5000, 1), top = random_bytes(300, 2);
  write("Docs/a.txt", a);
  write("Docs/Deeper/b.txt", random_bytes(10, 3));
  write("top.txt", top);
  // The pairs in different letter case, such as Thumbs.db and THUMBS.DB, and the extension .TMP
  // show that ignored names match in either case. Their absence is proved below by the exact
  // listing of the root.
  for (const char* ignored : {"Thumbs.db", "THUMBS.DB", "~$draft.docx", "x.TMP", "y.partial", "z.crdownload"})
    write(ignored, random_bytes(10, 4));
  write("Docs/desktop.ini", random_bytes(10, 5));
  // The bytes 0xff 0xfe are not valid UTF-8, so this name cannot be sent as text. It must be
  // skipped with one log line and must not stop the walk.
  write(std::string("\xff\xfe.txt"), random_bytes(10, 6));
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "o.txt") << "outside";
  // The target lies outside the sync folder. If the walk followed the link, o.txt would be
  // uploaded as a fifth file and dirlink would show up in the root's listing.
  fs::create_directory_symlink(dir_ / "outside", root() / "dirlink");
  fs::create_symlink(root() / "top.txt", root() / "filelink");
  start();
  ASSERT_TRUE(slot_.engine);
  EXPECT_EQ(log_->with("наблюдение за папкой запущено").size(), 1u);
  // The root's version is kept to show that the server was not touched at all. The hour moved
  // below is far longer than the two-second debounce, so a pending upload would have had time to
  // run.
  const auto version = root_version();
  const auto late = write("late.txt", random_bytes(10, 14));
  wait_applied(1);  // the watcher's first event of it
  advance(1h);
  EXPECT_EQ(root_version(), version) << "nothing reaches the server before the first Resume";
  EXPECT_TRUE(log_->with("загрузка нового файла").empty());

  send(local::msg::Resume{});
  // A late event of the watcher may put a path off by the debounce.
  ASSERT_TRUE(advance_until([&] { return log_->with("файл загружен").size() == 4; }));
  // The four uploads waited for are a.txt, b.txt, top.txt and late.txt. An exact set is compared,
  // so an ignored name or a link that slipped through fails here.
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"Docs", "late.txt", "top.txt"}));
  EXPECT_TRUE(in_sync_item(late));
  auto docs = in_sync_item(root() / "Docs");
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->is_dir);
  EXPECT_EQ(names_in(docs->id), (std::set<std::string>{"Deeper", "a.txt"}));
  auto a_item = in_sync_item(root() / "Docs" / "a.txt");
  ASSERT_TRUE(a_item);
  EXPECT_EQ(a_item->parent, docs->id);
  EXPECT_EQ(read_back(*a_item), a);
  EXPECT_EQ(slot_.engine->context()->path_of(a_item->id), root() / "Docs" / "a.txt");
  auto top_item = in_sync_item(root() / "top.txt");
  ASSERT_TRUE(top_item);
  EXPECT_EQ(read_back(*top_item), top);
  EXPECT_TRUE(in_sync_item(root() / "Docs" / "Deeper" / "b.txt"));

  // The folder is created and converted before anything in it is uploaded.
  const auto created = log_->index("каталог создан", "id", docs->id);
  // A negative index would pass the comparison below without any such line in the log, so it is
  // ruled out first.
  ASSERT_GE(created, 0);
  EXPECT_LT(created, log_->index("загрузка нового файла", "path", (root() / "Docs" / "a.txt").string()));
  EXPECT_EQ(log_->with("имя не в Юникоде: пропущено").size(), 1u);

  // The engine's own placeholder writes come back as events; they are taken calmly.
  advance(1h);
  EXPECT_EQ(log_->with("загрузка нового файла").size(), 4u);
  EXPECT_EQ(log_->with("не записано").size(), 0u);
  EXPECT_EQ(slot_.engine->context()->status(), vsync::engine_status::WORKING);

  // Destroying the engine has to end its thread. The count of running threads is polled until it
  // is zero, and the line about the stopped watch is looked for after that.
  slot_.engine.reset();
  ASSERT_TRUE(eventually([] { return local::running() == 0; }));
  EXPECT_EQ(log_->with("наблюдение за папкой остановлено").size(), 1u);
}

// The debounce is two seconds and starts again with each event. Create comes at 0 ms and Modify at
// 1500 ms, so the upload is due at 3500 ms: at 1500 + 1999 = 3499 ms there is none, and one more
// millisecond starts it.
TEST_F(SyncLocalTest, AFileWrittenInBurstsIsUploadedOnceAfterTheLast) {
  stage_->watcher.by_hand = true;
  start();
  ASSERT_TRUE(slot_.engine);
  send(local::msg::Resume{});
  // The count is a running total: Resume is message 1, Create 2 and Modify 3. Each must be applied
  // before the clock moves, or the debounce would be measured from a later time.
  wait_applied(1);
  const Bytes first = random_bytes(70'000, 7), second = random_bytes(30'000, 8);
  const auto p = write("burst.bin", first);
  stage_->watcher.fire(platform::WatchEvent::Kind::Create, {p});
  wait_applied(2);
  advance(1500ms);
  append(p, second);
  stage_->watcher.fire(platform::WatchEvent::Kind::Modify, {p});
  wait_applied(3);
  advance(1999ms);
  EXPECT_EQ(uploads_of(p), 0u) << "less than the debounce after the last burst";
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return log_->with("файл загружен").size() == 1; }));
  // Another 30 seconds give a leftover timer of the first event, or an event from the engine's own
  // conversion, the chance to cause a second upload.
  advance(30s);
  EXPECT_EQ(uploads_of(p), 1u);
  auto item = in_sync_item(p);
  ASSERT_TRUE(item) << "an in-sync placeholder naming the new item";
  EXPECT_EQ(item->name, "burst.bin");
  Bytes whole = first;
  whole.insert(whole.end(), second.begin(), second.end());
  EXPECT_EQ(read_back(*item), whole);
  EXPECT_EQ(log_->with("файл загружен")[0].field("id"), item->id);
}

// Names this device can hold and the other devices cannot never go up: the other devices could
// not show them while every tray said up to date. Each is reported once, with its path; a usable
// name beside them goes up as ever.
TEST_F(SyncLocalTest, NamesTheOtherDevicesCannotHoldAreNotUploadedAndAreReported) {
  start();
  ASSERT_TRUE(slot_.engine);
  send(local::msg::Resume{});
  wait_applied(1);
  // One name for each kind of refusal: a colon, a trailing dot, a question mark, and a device name
  // that Windows reserves even with an extension.
  const std::vector<std::string> refused = {"time 10:30.txt", "trail.", "ask?.txt", "CON.txt"};
  for (const auto& name : refused) write(name, random_bytes(100, 9));
  const auto fine = write("fine.txt", random_bytes(100, 10));
  ASSERT_TRUE(advance_until([&] { return in_sync_item(fine).has_value(); })) << log_->all();
  // A later event and a walk bring the names back: still not uploaded, not reported again.
  send(local::msg::Walk{});
  wait_applied(2);
  advance(30s);
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"fine.txt"}));
  // The Debug lines carry the paths, and a set hides repeats. That each name is reported once is
  // therefore checked separately, by the number of Warn lines.
  std::set<std::string> reported;
  for (const auto& l : log_->with("имя не годится для других устройств"))
    if (l.level == Level::Debug) reported.insert(l.field("path"));
  std::set<std::string> wanted;
  for (const auto& name : refused) wanted.insert((root() / name).string());
  EXPECT_EQ(reported, wanted);
  EXPECT_EQ(log_->count("не принято хранилищем", Level::Warn), refused.size()) << "once each";
  for (const auto& name : refused) EXPECT_TRUE(fs::exists(root() / name)) << "left as it is";
}

// The names held back are what the tray counts; renamed to a usable name a file goes up and
// leaves the count, deleted it leaves it too.
TEST_F(SyncLocalTest, ARefusedNameIsCountedUntilItIsRenamedToAUsableNameAndUploaded) {
  start();
  ASSERT_TRUE(slot_.engine);
  const auto& ctx = *slot_.engine->context();
  send(local::msg::Resume{});
  wait_applied(1);
  const auto content = random_bytes(100, 11);
  const auto colon = write("time 10:30.txt", content);
  const auto dot = write("trail.", random_bytes(100, 12));
  ASSERT_TRUE(advance_until([&] { return ctx.refused_count() == 2; })) << log_->all();
  // Refused names do not change the engine's status; they are visible through the count and the
  // list alone.
  EXPECT_EQ(ctx.status(), vsync::engine_status::WORKING);

  const auto usable = root() / "time-1030.txt";
  // The old path disappears and a new one appears with the same bytes. The old name must leave the
  // count and the new one must be uploaded, which leaves trail. as the single refused name.
  fs::rename(colon, usable);
  ASSERT_TRUE(advance_until([&] { return in_sync_item(usable).has_value(); })) << log_->all();
  EXPECT_EQ(read_back(*in_sync_item(usable)), content);
  EXPECT_EQ(ctx.refused_names(), std::vector<fs::path>{dot});
  fs::remove(dot);
  ASSERT_TRUE(advance_until([&] { return ctx.refused_count() == 0; })) << log_->all();
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"time-1030.txt"}));
}

TEST_F(SyncLocalTest, WithTheNodesDownNewFilesAreParkedAndRetriedOneWindowAfterTheFirst) {
  stage_->watcher.by_hand = true;
  start();
  ASSERT_TRUE(slot_.engine);
  const auto& ctx = *slot_.engine->context();
  send(local::msg::Resume{});
  wait_applied(1);
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_down();
  const auto f1 = write("one.bin", random_bytes(20'000, 9));
  stage_->watcher.fire(platform::WatchEvent::Kind::Create, {f1});
  wait_applied(2);
  advance(2s);
  // The retry window of 300 s runs from this first failure. two.bin arrives 100 s later and is
  // parked at 102 s, yet both are retried at 300 s, not two.bin at 402 s.
  const auto since = stage_->clock.now();
  // A failed try counts as an upload here, because the line counted is logged when the upload
  // starts. two.bin stays at zero since it is parked without a try.
  ASSERT_EQ(uploads_of(f1), 1u);
  auto offline = log_->with("без сети: отложено");
  ASSERT_EQ(offline.size(), 1u) << (log_->with("не записано").empty() ? "" : log_->with("не записано")[0].field("err"));
  EXPECT_EQ(offline[0].field("err"), "NoNetwork");
  EXPECT_EQ(offline[0].field("op"), "create");
  EXPECT_EQ(ctx.status(), vsync::engine_status::OFFLINE);

  advance(100s);
  const auto f2 = write("two.bin", random_bytes(20'000, 10));
  stage_->watcher.fire(platform::WatchEvent::Kind::Create, {f2});
  wait_applied(3);
  advance(2s);
  EXPECT_EQ(uploads_of(f2), 0u) << "parked without a session call";

  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  // With 102 s already passed, this moves the clock by 198 s less one nanosecond, to the last
  // moment at which nothing may be retried.
  advance(since + 300s - 1ns - stage_->clock.now());
  EXPECT_TRUE(log_->with("повтор отложенного").empty());
  advance(1ns);
  auto retry = log_->with("повтор отложенного");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("paths"), "2");
  ASSERT_TRUE(eventually([&] { return log_->with("файл загружен").size() == 2; }));
  EXPECT_TRUE(in_sync_item(f1));
  EXPECT_TRUE(in_sync_item(f2));
  EXPECT_EQ(ctx.status(), vsync::engine_status::WORKING);
}

TEST_F(SyncLocalTest, AFullQuotaIsReportedAndParked) {
  stage_->watcher.by_hand = true;
  start();
  ASSERT_TRUE(slot_.engine);
  send(local::msg::Resume{});
  wait_applied(1);
  // Switched on after the start, so that the first store to be refused is the one for big.bin. The
  // refusal must show as a full quota, not as being offline.
  set_delete_only(true);
  const auto p = write("big.bin", random_bytes(10'000, 11));
  stage_->watcher.fire(platform::WatchEvent::Kind::Create, {p});
  wait_applied(2);
  advance(2s);
  auto refused = log_->with("не записано: отложено");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("err"), "QuotaExceeded");
  EXPECT_EQ(slot_.engine->context()->status(), vsync::engine_status::QUOTA_FULL);
  EXPECT_FALSE(in_sync_item(p));
}

TEST_F(SyncLocalTest, WhatVanishesWhileItIsCreatedGoesToTheServerTrash) {
  stage_->watcher.by_hand = true;
  start();
  ASSERT_TRUE(slot_.engine);
  fs::create_directories(root() / "Fleeting");
  const auto file = write("fleeting.bin", random_bytes(9'000, 12));
  {
    // The engine is already running on its own thread, so the list is filled under its mutex, and
    // before Resume lets the walk reach these paths.
    std::lock_guard lock(stage_->files.mu);
    stage_->files.vanish = {(root() / "Fleeting").string(), file.string()};
  }
  send(local::msg::Resume{});
  // No clock is moved: what the Resume walk finds is handled at once, without the debounce that
  // watcher events get.
  ASSERT_TRUE(eventually([&] { return log_->with("удалено в корзину").size() == 2; }));
  auto folder_gone = log_->with("каталог исчез во время создания");
  ASSERT_EQ(folder_gone.size(), 1u);
  auto file_gone = log_->with("файл исчез во время загрузки");
  ASSERT_EQ(file_gone.size(), 1u);
  // Both items did reach the server before their local originals were found missing. Each is
  // looked up by the id in its log line and must now lie in the trash, not in the root.
  for (const auto& id : {folder_gone[0].field("id"), file_gone[0].field("id")}) {
    auto item = session_.lookup_item(id);
    ASSERT_TRUE(item) << item.error().display();
    EXPECT_EQ(item->parent, "trash");
  }
  EXPECT_TRUE(names_in("root").empty());
  EXPECT_TRUE(log_->with("каталог создан").empty());
  EXPECT_TRUE(log_->with("файл загружен").empty());
}

TEST_F(SyncLocalTest, AWatchThatCannotStartFailsTheStartAndDisconnects) {
  // The error is set before start(), so the watch fails while the engine is being set up. The
  // start must then undo what it did: one disconnect in the journal, no thread left running and
  // the slot marked as failed.
  stage_->watcher.fail = platform::Error::system(24, "наблюдение не добавлено");
  start();
  EXPECT_FALSE(slot_.engine);
  EXPECT_TRUE(slot_.failed);
  auto failed = log_->with("синхронизация не запущена: наблюдение за папкой не началось: наблюдение не добавлено");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Error);
  EXPECT_EQ(cloud().journal().entries("disconnect").size(), 1u);
  EXPECT_EQ(local::running(), 0u);
}

}  // namespace
}  // namespace local_thread
}  // namespace cluster_state_testing
