// The local thread puts local files on the server and brings the disk into line with the answer:
// a taken name adopts the server's item or moves the local one aside, folders merge, edits race
// the other device's edits and deletes, and a disk step that failed is retried without a new
// upload. The watcher is played by hand; the other device writes to the server directly.

#include "sync_local_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "child_process.h"
#include "store_client/data/transfer.h"
#include "store_client/data/stripes.h"

namespace cluster_state_testing {
namespace local_thread {
namespace sync_place {

// Passed as the process id with each write that a test plays for the user.
constexpr std::uint32_t kUserPid = 4242;

// Adds a hand-played watcher, a count of the messages sent and helpers for the other device. A
// test that uses touch() or resume() must send its messages through them alone, or the count no
// longer matches what the loop has applied.
class SyncPlaceTest : public SyncLocalTest {
 protected:
  void SetUp() override {
    SyncLocalTest::SetUp();
    // Set before start(), so no real file event can reach the loop and upset the message count or
    // the debounce times.
    stage_->watcher.by_hand = true;
  }
  // A failed ASSERT leaves this helper, not the test that called it. When go() returns normally
  // the Resume has been applied, and tests look at the result of its walk right away.
  void go() {
    start();
    ASSERT_TRUE(slot_.engine);
    resume();
  }
  void resume() {
    send(local::msg::Resume{});
    wait_applied(++messages_);
  }
  // One watcher event for the path, applied.
  void touch(const fs::path& p) {
    // The event is Modify even for a file that is new, as in synced(). What is to be done follows
    // from the state of the path, not from the kind of event.
    stage_->watcher.fire(platform::WatchEvent::Kind::Modify, {p});
    wait_applied(++messages_);
  }
  std::size_t lines(std::string_view message) { return log_->with(message).size(); }
  // A new local file, uploaded and made an in-sync placeholder by the engine.
  SessionItem synced(const fs::path& rel, const Bytes& content) {
    const auto p = write(rel, content);
    touch(p);
    // Two seconds is the debounce, so the upload and the disk step after it are done when the item
    // is looked up.
    advance(2s);
    auto item = in_sync_item(p);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty item is returned.
    EXPECT_TRUE(item) << rel;
    return item ? *item : SessionItem{};
  }
  // The user writes into the placeholder: it is no longer in sync.
  void user_write(const fs::path& p, const Bytes& content, std::int64_t offset = 0) {
    ASSERT_TRUE(stage_->user.write(p, offset, content, kUserPid));
  }
  // Sets access and modification time alike. 1'800'000'000'123'456'700 splits into 1'800'000'000 s
  // and 123'456'700 ns. A negative value would give a negative remainder, which is not a valid
  // nanosecond field.
  static void set_mtime_ns(const fs::path& p, std::int64_t ns) {
    const timespec t[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  // Reads one page of the folder, which is enough for the few items these tests create.
  std::vector<SessionItem> listing(const std::string& folder) {
    auto page = session_.list_dir(folder);
    EXPECT_TRUE(page) << page.error().display();
    return page ? page->items : std::vector<SessionItem>{};
  }
  // The other device's new content for the item, at the time 7000 or at the time it has.
  void other_edit(const std::string& id_text, const Bytes& content, bool keep_time = false) {
    auto id = ItemId::from_text(id_text);
    ASSERT_TRUE(id);
    auto found = find(*id);
    ASSERT_TRUE(found);
    auto record = stat(*id);
    ASSERT_TRUE(record);
    auto c = other_;
    // The content is stored first and takes effect with the change request below, which names it
    // by its manifest.
    auto up = run([&]() { return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(content), {}); });
    ASSERT_TRUE(up) << up.error().display();
    items::ChangeRequest rq;
    rq.id = *id;
    rq.known_path = found->path;
    // The versions were read just now, so the change applies to the item itself. Stale ones would
    // have led to a conflict or a copy, hence the check that no copy was made.
    rq.expected = {record->content_version, record->metadata_version};
    rq.device = "Other";
    rq.content = items::Upload{up->manifest, std::nullopt};
    // With keep_time the item's time stays equal to the one the engine knows, so the time cannot
    // give the new content away.
    rq.new_mtime_ns = keep_time ? record->mtime_ns : 7000;
    auto changed = run([&]() { return items::change(c, rq); });
    ASSERT_TRUE(changed) << changed.error().display();
    ASSERT_TRUE(changed->item);
    ASSERT_FALSE(changed->copy);
  }
  // With to_trash the item stays and can be looked up under the trash; without it the item is gone
  // and a lookup fails.
  void other_delete(const std::string& id_text, const Path& path, bool to_trash) {
    auto id = ItemId::from_text(id_text);
    ASSERT_TRUE(id);
    auto c = other_;
    items::DeleteRequest rq{*id, path, std::nullopt, false, to_trash};
    ASSERT_TRUE(run([&]() { return items::delete_item(c, rq); }));
  }

  // Shard stores the nodes have received: content, not records.
  std::uint64_t shard_stores() {
    std::uint64_t n = 0;
    // The sum runs over all nodes since one upload may spread over several. Tests compare it
    // before and after a step; its absolute value has no meaning.
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).stores_of_kind(0);
    return n;
  }
  static std::int64_t mtime_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  // Messages sent so far, raised by resume() and touch() before each wait. It is never reset,
  // because wait_applied() takes a running total.
  std::uint64_t messages_ = 0;
};

TEST_F(SyncPlaceTest, ANewFileLikeTheServersIsAdoptedWithoutAnotherStore) {
  const Bytes data = random_bytes(300'000, 21);
  const ItemRecord server = mkfile(nullptr, {}, "same.bin", data);  // modified at 1000 ns
  const auto p = write("same.bin", data);
  // The server's record was modified at 1000 ns, so the local file now equals it in time as well
  // as in content.
  set_mtime_ns(p, 1000);
  std::atomic<std::uint64_t> at_adoption{0};
  // The number of stores is taken at the moment the adoption is logged, which may be on the
  // engine's thread, hence the atomic. The hook must be in place before go(), because the first
  // walk already adopts the file.
  log_->on_line = [&](const Line& l) {
    if (l.message == "файл уже на сервере") at_adoption = stores();
  };
  go();
  ASSERT_TRUE(in_sync_item(p));
  auto adopted = log_->with("файл уже на сервере");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0].field("id"), server.id.to_string());
  EXPECT_EQ(in_sync_item(p)->id, server.id.to_string());
  EXPECT_EQ(slot_.engine->context()->path_of(server.id.to_string()), p);
  EXPECT_EQ(uploads_of(p), 1u) << "one try to create it, answered NameTaken";
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"same.bin"}));
  advance(1h);
  // Zero would mean that the hook never ran, since creating the server's file has already stored
  // something.
  EXPECT_GT(at_adoption.load(), 0u);
  EXPECT_EQ(stores(), at_adoption.load()) << "nothing is stored after the name was found taken";
  EXPECT_EQ(read_back(*in_sync_item(p)), data);
}

TEST_F(SyncPlaceTest, ALocalItemWhoseNameIsTakenMovesAsideAndFoldersMerge) {
  // The other device's folders and files; the local ones of the same names differ in content.
  const ItemRecord one = mkdir(nullptr, {}, "one");
  const ItemRecord two = mkdir(nullptr, {}, "two");
  const ItemRecord top_a = mkfile(nullptr, {}, "a.txt", random_bytes(100, 22));
  const ItemRecord one_a = mkfile(&one, {"one"}, "a.txt", random_bytes(200, 23));
  // Differs from the name the engine would choose in letter case alone, and must still count as
  // taken, so the local file in this folder gets the number 2.
  mkfile(&one, {"one"}, "a (pc).TXT", random_bytes(10, 24));
  const ItemRecord two_a = mkfile(&two, {"two"}, "a.txt", random_bytes(300, 25));
  struct Case {
    fs::path folder;
    std::string folder_id;
    std::string server_id;
    Bytes local;
    std::string moved_to;
  };
  const Case cases[] = {
      {root(), "root", top_a.id.to_string(), random_bytes(1000, 26), "a (PC).txt"},
      // "a (PC).txt" is taken on the server in another letter case.
      {root() / "one", one.id.to_string(), one_a.id.to_string(), random_bytes(2000, 27), "a (PC 2).txt"},
      // "a (PC).txt" is taken on disk (by a link, which is never uploaded).
      {root() / "two", two.id.to_string(), two_a.id.to_string(), random_bytes(3000, 28), "a (PC 2).txt"},
  };
  // For the root itself lexically_relative gives ".", so the path becomes ./a.txt and still names
  // the file in the root.
  for (const auto& c : cases) write(c.folder.lexically_relative(root()) / "a.txt", c.local);
  std::ofstream(dir_ / "elsewhere.txt") << "x";
  // Here the name is free on the server but occupied on disk. Choosing it would run into the link,
  // so both places have to be checked before a name is picked.
  fs::create_symlink(dir_ / "elsewhere.txt", root() / "two" / "a (PC).txt");
  go();
  // The three are the local files under their new names. The server's own files come down as
  // placeholders and are not uploads.
  ASSERT_EQ(lines("файл загружен"), 3u);

  EXPECT_EQ(names_in("root"), (std::set<std::string>{"a (PC).txt", "a.txt", "one", "two"}));
  EXPECT_EQ(names_in(one.id.to_string()), (std::set<std::string>{"a (PC 2).txt", "a (pc).TXT", "a.txt"}));
  EXPECT_EQ(names_in(two.id.to_string()), (std::set<std::string>{"a (PC 2).txt", "a.txt"}));
  EXPECT_EQ(lines("каталог слит с серверным"), 2u);
  EXPECT_EQ(lines("имя занято на сервере: локальное переименовано"), 3u);
  const auto& ctx = *slot_.engine->context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    if (c.folder != root()) {
      auto folder = in_sync_item(c.folder);
      ASSERT_TRUE(folder) << "the local folder is the server's, in sync";
      EXPECT_EQ(folder->id, c.folder_id);
    }
    // The server's file in the old place: a placeholder without content.
    const auto old = c.folder / "a.txt";
    auto facts = vsync::cf::read_placeholder(cloud(), old);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->identity.id, c.server_id);
    EXPECT_TRUE(facts->in_sync);
    // Nothing on disk means that the server's bytes were not downloaded in order to free the name.
    EXPECT_EQ(facts->on_disk_size, 0);
    EXPECT_EQ(ctx.path_of(c.server_id), old);
    // The local file under its new name, uploaded as a new item.
    auto moved = in_sync_item(c.folder / c.moved_to);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->name, c.moved_to);
    EXPECT_EQ(moved->parent, c.folder_id);
    EXPECT_EQ(read_back(*moved), c.local);
  }
  auto yielded = log_->with("имя уступлено серверному");
  ASSERT_EQ(yielded.size(), 3u);
  // The root's file is expected first; the files in the two folders come after it.
  EXPECT_EQ(yielded[0].field("from"), (root() / "a.txt").string());
  EXPECT_EQ(yielded[0].field("to"), (root() / "a (PC).txt").string());
}

TEST_F(SyncPlaceTest, EditsOnBothSidesWhileOfflineLeaveTheirVersionHereAndOursAsACopy) {
  go();
  const auto p = root() / "c.txt";
  const SessionItem first = synced("c.txt", random_bytes(4000, 29));
  // The nodes go down before the edit, so it is parked with the versions known at that time. They
  // must be up again before other_edit(), which stores on the same nodes.
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_down();
  const Bytes mine = random_bytes(6000, 30), theirs = random_bytes(5000, 31);
  user_write(p, mine);
  touch(p);
  advance(2s);
  auto parked = log_->with("без сети: отложено");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].field("op"), "modify");
  EXPECT_EQ(parked[0].field("id"), first.id);
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  other_edit(first.id, theirs);

  // Resume retries the parked edit at once; the clock is not moved to the end of the 300 s window.
  resume();
  ASSERT_EQ(lines("на диске версия сервера"), 1u);
  EXPECT_EQ(lines("конфликт содержимого: правка ушла копией"), 1u);
  EXPECT_EQ(lines("конфликт версии: повтор"), 0u) << "a stale content version is answered with a copy";
  auto facts = vsync::cf::read_placeholder(cloud(), p);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->in_sync);
  EXPECT_EQ(facts->on_disk_size, 0) << "the other device's version, not fetched";
  auto current = session_.lookup_item(first.id);
  ASSERT_TRUE(current);
  EXPECT_EQ(facts->identity, vsync::PlaceholderIdentity::from_item(*current));
  // The placeholder shows the full size of their version, 5000 bytes, although none of it is on
  // disk.
  EXPECT_EQ(fs::file_size(p), theirs.size());
  EXPECT_EQ(read_back(*current), theirs);
  auto all = listing("root");
  ASSERT_EQ(all.size(), 2u);
  // The order of the listing is not relied on: the copy is whichever of the two has another id
  // than the original.
  const auto& copy = all[0].id == first.id ? all[1] : all[0];
  EXPECT_TRUE(copy.name.starts_with("c (")) << copy.name;
  EXPECT_EQ(read_back(copy), mine);
}

TEST_F(SyncPlaceTest, AFileEditedAgainWhileItsEditUploadsStaysNotInSyncAndGoesAgain) {
  go();
  const auto p = root() / "e.bin";
  synced("e.bin", random_bytes(10'000, 32));
  const Bytes first = random_bytes(50'000, 33), more = random_bytes(20'000, 34);
  user_write(p, first);
  // Looks at the file: the handling, the edit's start, the disk step after the upload.
  stage_->files.at_look(p, 3, [&] { EXPECT_TRUE(stage_->user.write(p, 50'000, more, kUserPid)); });
  touch(p);
  // The hook fires within this step, after the first 50'000 bytes were uploaded and before the
  // file is marked in sync. Marking it then would hide the 20'000 bytes added at offset 50'000.
  advance(2s);
  ASSERT_EQ(lines("правка загружена"), 1u);
  EXPECT_EQ(lines("файл менялся во время загрузки"), 1u);
  auto facts = vsync::cf::read_placeholder(cloud(), p);
  ASSERT_TRUE(facts);
  // The identity moves on to the uploaded version although the file stays out of sync. With the
  // old identity the next edit would carry a stale content version and end as a copy.
  EXPECT_FALSE(facts->in_sync);
  auto between = session_.lookup_item(facts->identity.id);
  ASSERT_TRUE(between);
  EXPECT_EQ(vsync::PlaceholderIdentity::from_item(*between), facts->identity) << "the next edit builds on the first";
  EXPECT_EQ(read_back(*between), first);

  // No touch() is needed: having seen the change, the engine schedules the file again by itself,
  // and it is due after another debounce.
  advance(2s);
  ASSERT_EQ(lines("правка загружена"), 2u);
  auto item = in_sync_item(p);
  ASSERT_TRUE(item);
  Bytes whole = first;
  whole.insert(whole.end(), more.begin(), more.end());
  EXPECT_EQ(read_back(*item), whole);
  EXPECT_EQ(lines("загрузка правки"), 2u);
  EXPECT_EQ(lines("конфликт содержимого: правка ушла копией"), 0u);
}

TEST_F(SyncPlaceTest, AnEditOfAnItemDeletedOrPurgedElsewhereGoesToACopyAndTheFileGoes) {
  go();
  struct Case {
    std::string name;
    bool to_trash;
  };
  const Case cases[] = {{"trashed.txt", true}, {"purged.txt", false}};
  // The log is not cleared between the cases, so the expected number of lines grows by one with
  // each.
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = root() / c.name;
    const SessionItem item = synced(c.name, random_bytes(3000, 35));
    // The item goes before the user writes, so the edit is built on something that no longer
    // exists in its place.
    other_delete(item.id, {c.name}, c.to_trash);
    const Bytes mine = random_bytes(8000, 36 + static_cast<std::uint32_t>(n));
    user_write(p, mine);
    touch(p);
    advance(2s);
    // The edit is already on the server as a copy, so removing the local file loses nothing. The
    // order matters: a file removed before its copy was stored could not be recovered.
    ASSERT_FALSE(fs::exists(p));
    ++n;
    EXPECT_EQ(lines("удалено на другом устройстве: правка ушла копией"), n);
    EXPECT_EQ(lines("удалено с диска"), n);
    EXPECT_FALSE(slot_.engine->context()->path_of(item.id));
    auto found = session_.lookup_item(item.id);
    if (c.to_trash) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->parent, "trash");
    } else {
      EXPECT_FALSE(found);
    }
    // For trashed.txt the stem is "trashed" and the copy's name starts with "trashed (". The copy
    // of the earlier case is in the root too, so the name decides which one is meant.
    const auto stem = c.name.substr(0, c.name.find('.'));
    std::optional<SessionItem> copy;
    for (const auto& i : listing("root"))
      if (i.name.starts_with(stem + " (")) copy = i;
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_back(*copy), mine);
  }
}

TEST_F(SyncPlaceTest, AFailedDiskStepIsRetriedWithoutANewUpload) {
  go();
  // One conversion into a placeholder fails, after the upload has committed. The item is then on
  // the server while the local file is still an ordinary one.
  stage_->flaky.failing_converts = 1;
  const Bytes data = random_bytes(200'000, 40);
  const auto p = write("fix.bin", data);
  touch(p);
  advance(2s);
  ASSERT_EQ(lines("правка диска после загрузки не удалась"), 1u);
  const auto failed = log_->with("правка диска после загрузки не удалась")[0];
  EXPECT_EQ(failed.level, Level::Warn);
  // The reason is part of the message itself, and with() finds the line by the fixed part of its
  // text.
  EXPECT_NE(failed.message.find("нет доступа"), std::string::npos) << failed.message;
  EXPECT_FALSE(in_sync_item(p));
  const auto after_upload = stores();

  // The retry is due ten seconds after the failure: nothing at 9 s, done at 10 s.
  advance(9s);
  EXPECT_EQ(lines("файл загружен"), 0u) << "retried 10 s later";
  advance(1s);
  ASSERT_EQ(lines("файл загружен"), 1u);
  auto item = in_sync_item(p);
  ASSERT_TRUE(item);
  // The same id as in the failure line shows that the retry finishes the item already created. A
  // second create would meet its own name as taken.
  EXPECT_EQ(item->id, failed.field("id"));
  EXPECT_EQ(read_back(*item), data);
  EXPECT_EQ(uploads_of(p), 1u);
  EXPECT_EQ(stores(), after_upload) << "the retry stores nothing";
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"fix.bin"}));
}

TEST_F(SyncPlaceTest, AMoveAsideOrAFolderMergeThatFailsIsTriedAgainTenSecondsLater) {
  const ItemRecord server_file = mkfile(nullptr, {}, "m.txt", random_bytes(100, 42));
  const ItemRecord server_folder = mkdir(nullptr, {}, "F");
  go();
  const Bytes local = random_bytes(500, 43);
  const auto file = write("m.txt", local);
  // The move aside fails once. The local file must keep its name and its bytes until the retry,
  // because the server's placeholder can take the place only after the move.
  stage_->files.failing_renames = 1;
  touch(file);
  advance(2s);
  auto refused = log_->with("имя не уступлено: ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, Level::Warn);
  EXPECT_NE(refused[0].message.find("файл занят"), std::string::npos) << refused[0].message;
  EXPECT_FALSE(vsync::cf::read_placeholder(cloud(), file)) << "the local file stays as it was";
  advance(9s);
  EXPECT_EQ(lines("имя уступлено серверному"), 0u);
  advance(1s);
  EXPECT_EQ(lines("имя уступлено серверному"), 1u);
  EXPECT_EQ(vsync::cf::read_placeholder(cloud(), file)->identity.id, server_file.id.to_string());
  auto moved = in_sync_item(root() / "m (PC).txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(read_back(*moved), local);

  fs::create_directories(root() / "F");
  const auto inside = write("F/inner.txt", random_bytes(50, 44));
  stage_->flaky.failing_converts = 1;
  // The event names the folder alone. inner.txt gets none of its own, so it can be uploaded only
  // because the merge brings up the folder's entries.
  touch(root() / "F");
  advance(2s);
  ASSERT_EQ(lines("каталог не слит: "), 1u);
  EXPECT_FALSE(in_sync_item(inside)) << "nothing inside before the folder is merged";
  // Both steps fall into this one move of the clock: the retried merge, then the upload of
  // inner.txt under the id of the server's folder.
  advance(10s);
  EXPECT_EQ(lines("каталог слит с серверным"), 1u);
  EXPECT_EQ(in_sync_item(root() / "F")->id, server_folder.id.to_string());
  auto inner = in_sync_item(inside);
  ASSERT_TRUE(inner) << "the merged folder's entries are handled again";
  EXPECT_EQ(inner->parent, server_folder.id.to_string());
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"F", "m (PC).txt", "m.txt"}));
}

TEST_F(SyncPlaceTest, AnEditOfAnItemRenamedElsewhereIsAppliedUnderTheServersName) {
  go();
  const auto p = root() / "r.txt";
  const SessionItem first = synced("r.txt", random_bytes(2000, 45));
  auto id = ItemId::from_text(first.id);
  ASSERT_TRUE(id);
  auto record = stat(*id);
  ASSERT_TRUE(record);
  items::ChangeRequest rn;
  rn.id = *id;
  rn.known_path = {"r.txt"};
  rn.expected = {record->content_version, record->metadata_version};
  // Only the name changes, so the item gets a new metadata version and keeps its content version.
  // An edit built on the same content is therefore accepted without a conflict or a copy.
  rn.new_name = "renamed.txt";
  auto c = other_;
  ASSERT_TRUE(run([&]() { return items::change(c, rn); }));

  const Bytes mine = random_bytes(3000, 46);
  user_write(p, mine);
  touch(p);
  advance(2s);
  EXPECT_EQ(lines("правка загружена"), 1u);
  EXPECT_EQ(lines("конфликт версии: повтор"), 0u);
  // The file is still found under r.txt on this disk while its item is called renamed.txt.
  // Uploading an edit neither renames the local file nor takes the server's new name back.
  auto item = in_sync_item(p);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, first.id);
  EXPECT_EQ(item->name, "renamed.txt") << "the server's name stays";
  EXPECT_EQ(read_back(*item), mine);
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"renamed.txt"}));
}

// A file whose time alone changed sends that time and no content; other bytes of the same size
// are uploaded; a placeholder whose content is not on disk is not read.
TEST_F(SyncPlaceTest, ATouchedFileSendsOnlyItsNewTimeAndOtherBytesOfTheSameSizeAreUploaded) {
  go();
  // The part below a second is not zero, so a time cut to whole seconds on its way to the server
  // would fail the comparison.
  const std::int64_t later = 1'800'000'000'123'456'700;
  struct Case {
    const char* name;
    bool other_bytes;  // the same size, other content
    bool freed;        // the content freed before the touch
  };
  const Case cases[] = {
      {"touched.bin", false, false},
      {"same-size.bin", true, false},
      {"freed.bin", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = root() / c.name;
    const Bytes content = random_bytes(300'000, 60);
    const SessionItem first = synced(c.name, content);
    if (c.freed) {
      ASSERT_TRUE(cloud().dehydrate(p));
    }
    Bytes now = content;
    if (c.other_bytes) {
      // One flipped bit in the middle leaves the size at 300'000 bytes, so the difference can be
      // found only by comparing content.
      now[150'000] ^= 1;
      user_write(p, Bytes{now[150'000]}, 150'000);
    }
    // Comes after the user's write, which may itself change the file's time.
    set_mtime_ns(p, later);
    // Shards are counted apart from records, because sending the new time stores records too.
    // Counting both would hide whether content was sent.
    const auto stores = shard_stores();
    const auto time_only = lines("содержимое прежнее: отправлено только время");
    const auto uploads = lines("загрузка правки");
    touch(p);
    advance(2s);
    auto server = session_.lookup_item(first.id);
    ASSERT_TRUE(server) << server.error().display();
    // Comparing would mean fetching the freed content back, so neither the content nor the time is
    // sent and the server keeps its old time.
    if (c.freed) {
      EXPECT_EQ(lines("загрузка правки"), uploads);
      EXPECT_EQ(lines("содержимое прежнее: отправлено только время"), time_only);
      EXPECT_EQ(server->mtime_ns, first.mtime_ns) << "nothing sent";
      EXPECT_EQ(shard_stores(), stores);
      continue;
    }
    auto item = in_sync_item(p);
    ASSERT_TRUE(item) << log_->all();
    EXPECT_EQ(item->mtime_ns, later);
    EXPECT_EQ(server->mtime_ns, later) << "the server's item has the new time";
    EXPECT_EQ(read_back(*item), now);
    if (c.other_bytes) {
      EXPECT_EQ(lines("загрузка правки"), uploads + 1);
      EXPECT_NE(item->content_version, first.content_version);
      EXPECT_GT(shard_stores(), stores);
    } else {
      EXPECT_EQ(lines("содержимое прежнее: отправлено только время"), time_only + 1);
      EXPECT_EQ(lines("загрузка правки"), uploads) << "no upload";
      // A change of time moves the metadata version and leaves the content version, so other
      // devices need not fetch the bytes again.
      EXPECT_EQ(item->content_version, first.content_version);
      EXPECT_NE(item->metadata_version, first.metadata_version);
      EXPECT_EQ(shard_stores(), stores) << "no content sent";
    }
  }
}

// What happens between the read that found the bytes to be the item's and the time's commit:
// the file changed again (it is uploaded, its stale time never sent), or the other device
// renamed the item (the conflict is retried on its versions) or gave it new content under the
// same time (the edit keeps the other's version here and ours as a copy).
TEST_F(SyncPlaceTest, ATouchRacedByAnotherChangeNeverMarksStaleBytesInSync) {
  go();
  const std::int64_t later = 1'800'000'000'000'000'000;
  enum class Meanwhile { LocalEdit, Renamed, OtherContent };
  struct Case {
    const char* name;
    Meanwhile what;
  };
  const Case cases[] = {
      {"edited.bin", Meanwhile::LocalEdit},
      {"renamed.bin", Meanwhile::Renamed},
      {"theirs.bin", Meanwhile::OtherContent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = root() / c.name;
    const Bytes content = random_bytes(200'000, 61);
    const SessionItem first = synced(c.name, content);
    // Both have the 200'000 bytes of the original, so the size gives no hint of the change.
    const Bytes mine = random_bytes(200'000, 62), theirs = random_bytes(200'000, 63);
    set_mtime_ns(p, later);
    const auto time_only = lines("содержимое прежнее: отправлено только время");
    const auto changed = lines("файл менялся во время сравнения");
    const auto conflicts = lines("конфликт версии: повтор");
    const auto copies = lines("конфликт содержимого: правка ушла копией");
    // Looks at the file: the handling, the edit's start, the check after the read.
    stage_->files.at_look(p, 3, [&] {
      switch (c.what) {
        case Meanwhile::LocalEdit: EXPECT_TRUE(stage_->user.write(p, 0, mine, kUserPid)); break;
        case Meanwhile::Renamed: {
          auto id = ItemId::from_text(first.id);
          auto record = stat(*id);
          // A failed ASSERT in here leaves the lambda alone. The change is then not made, and the
          // checks after the step report it.
          ASSERT_TRUE(record);
          items::ChangeRequest rn;
          rn.id = *id;
          rn.known_path = {c.name};
          rn.expected = {record->content_version, record->metadata_version};
          rn.new_name = std::string("elsewhere-") + c.name;
          auto other = other_;
          ASSERT_TRUE(run([&]() { return items::change(other, rn); }));
          break;
        }
        // The time is kept, so the content version is the one sign that the item's bytes are no
        // longer those just compared.
        case Meanwhile::OtherContent: other_edit(first.id, theirs, true); break;
      }
    });
    touch(p);
    advance(2s);
    if (c.what == Meanwhile::LocalEdit) {
      EXPECT_EQ(lines("файл менялся во время сравнения"), changed + 1);
      EXPECT_EQ(lines("содержимое прежнее: отправлено только время"), time_only) << "the stale time is not sent";
      EXPECT_FALSE(in_sync_item(p));
      // The file was scheduled again when the change was noticed, and after the second debounce
      // its new bytes go up as an ordinary edit.
      advance(2s);
      auto item = in_sync_item(p);
      ASSERT_TRUE(item) << log_->all();
      EXPECT_EQ(read_back(*item), mine);
      continue;
    }
    EXPECT_EQ(lines("конфликт версии: повтор"), conflicts + 1);
    // The conflict is logged but the retry still has to come, so the file must not count as in
    // sync yet. The ten seconds below bring it.
    EXPECT_FALSE(in_sync_item(p));
    advance(10s);
    auto server = session_.lookup_item(first.id);
    ASSERT_TRUE(server);
    auto facts = vsync::cf::read_placeholder(cloud(), p);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->in_sync) << log_->all();
    EXPECT_EQ(facts->identity, vsync::PlaceholderIdentity::from_item(*server));
    if (c.what == Meanwhile::Renamed) {
      EXPECT_EQ(lines("содержимое прежнее: отправлено только время"), time_only + 1);
      // The retry on the renamed item's versions finds the content unchanged and sends the time
      // alone.
      EXPECT_EQ(server->mtime_ns, later);
      EXPECT_EQ(server->name, std::string("elsewhere-") + c.name) << "the server's name stays";
      EXPECT_EQ(read_back(*server), content);
    } else {
      // Their bytes are the item's and are not on disk here; ours went beside it.
      EXPECT_EQ(lines("содержимое прежнее: отправлено только время"), time_only);
      EXPECT_EQ(lines("конфликт содержимого: правка ушла копией"), copies + 1);
      EXPECT_EQ(facts->on_disk_size, 0);
      EXPECT_EQ(read_back(*server), theirs);
    }
  }
}

// The engine in a process of its own, killed while it uploads a new file: after the restart the
// server holds the file once and the local file is its in-sync placeholder.
TEST_F(SyncPlaceTest, AnEngineKilledMidUploadLeavesOneItemAfterTheRestart) {
  // 64 MiB, that is 67'108'864 bytes, make the upload long enough for the kill to land before its
  // commit.
  const Bytes content = random_bytes(64 << 20, 41);
  const auto p = write("big.bin", content);
  // The child's session takes the data folder's network lock.
  close_session();
  {
    const auto before = stores();
    Child child(VELTRANE_SESSION_CHILD, {"local", data().string(), "base=" + base_.string()},
                plane().join_text() + "\n");
    // A deadline in real time: the child is a process of its own, and the clock of this test's
    // stage does not drive it.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::vector<std::string> seen;
    // An empty list is tested first, as back() may not be called on it. The loop ends at the
    // child's line that the upload has started.
    while (seen.empty() || seen.back() != "local загрузка нового файла") {
      auto l = child.line(deadline);
      ASSERT_TRUE(l) << ::testing::PrintToString(seen);
      seen.push_back(*l);
    }
    // The start line alone does not show that anything was sent. Waiting for a new store makes
    // sure that the kill leaves a partial upload behind.
    ASSERT_TRUE(eventually([&] { return stores() > before; }, 120s));
    ASSERT_TRUE(child.kill());
  }
  open_session();
  // The precondition of the test: had the item been committed, the restart would have nothing to
  // upload and the check for a single item would prove little.
  ASSERT_TRUE(names_in("root").empty()) << "killed before the upload's commit";

  // Built over the same base_, so big.bin is still there for the new engine to find. The
  // hand-played watcher sends nothing, which leaves the Resume walk to discover the file.
  stage_ = std::make_unique<Stage>(base_);
  stage_->watcher.by_hand = true;
  start();
  ASSERT_TRUE(slot_.engine);
  send(local::msg::Resume{});
  // A generous limit in real time for uploading the whole file again. The clock of the stage stays
  // still, since the walk needs no debounce.
  ASSERT_TRUE(eventually([&] { return lines("файл загружен") == 1; }, 300s));
  EXPECT_EQ(names_in("root"), (std::set<std::string>{"big.bin"}));
  auto item = in_sync_item(p);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size, content.size());
  EXPECT_TRUE(read_back(*item) == content);
}

}  // namespace sync_place
}  // namespace local_thread
}  // namespace cluster_state_testing
