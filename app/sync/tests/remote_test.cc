// What the remote thread does to the disk with the records it is given: placing, moving,
// updating and removing placeholders. The session was never opened (every call answers Closed);
// the tests hand the records in themselves.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/renames.h"
#include "veltrane/sync/hydrate.h"
#include "veltrane/sync/remote.h"

namespace veltrane::sync::remote {
namespace remote_test {

namespace fs = std::filesystem;
using Level = store_core::log::Level;
using veltrane::testing::Event;
using veltrane::testing::eventually;
using veltrane::testing::ScopedCapture;

std::string id_of(int n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

Item record(int n, std::string parent, std::string name, bool dir = false, std::uint8_t content = 1,
            std::uint8_t meta = 2) {
  Item i;
  i.id = id_of(n);
  i.parent = std::move(parent);
  i.name = std::move(name);
  i.is_dir = dir;
  i.size = dir ? 0 : 5;
  i.mtime_ns = 1'700'000'000'000'000'000;
  i.content_version.assign(32, dir ? 0 : content);
  i.metadata_version.assign(32, meta);
  return i;
}

// Fails the next creations it is told to; counts hydrations without running them.
struct FaultyCloud : platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  std::mutex mu;
  int fail_creates = 0;
  std::vector<fs::path> hydrated;
  platform::Result<void> create(const fs::path& parent, const platform::PlaceholderCreate& entry) override {
    {
      std::lock_guard lock(mu);
      if (fail_creates > 0) {
        --fail_creates;
        return std::unexpected(platform::Error::hresult(platform::hresult::ACCESS_DENIED, "не создано"));
      }
    }
    return CloudFilesWrapper::create(parent, entry);
  }
  platform::Result<void> hydrate(const fs::path& p) override {
    std::lock_guard lock(mu);
    hydrated.push_back(p);
    return {};
  }
};

// Every path below `top`, relative to it.
std::set<std::string> tree(const fs::path& top) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
    out.insert(it->path().lexically_relative(top).string());
  return out;
}

class Remote : public sync::testing::RootFixture {
 public:
  Remote() : RootFixture("remote") {}
  void SetUp() override {
    RootFixture::SetUp();
    s_.context = std::make_shared<SyncContext>(root_, store_ffi::Session(), cloud_, SyncState{}, ::getpid());
    s_.files = &files_;
    s_.state_file = base_ / "sync.json";
  }
  void TearDown() override {
    for (const auto& p : {root_ / "pinned.txt"})
      ASSERT_TRUE(eventually([&] { return !local::hydration_queued(p); }));
  }

  SyncContext& ctx() { return *s_.context; }
  std::vector<Event> lines(Level level, std::string_view message) {
    std::vector<Event> out;
    for (auto& e : capture_.sink->at(level))
      if (e.message.rfind(message, 0) == 0) out.push_back(e);
    return out;
  }
  // A placeholder of the record, mapped, its content on disk when given.
  fs::path placed(const Item& item, const fs::path& parent, std::optional<std::string> content = std::nullopt,
                  bool in_sync = true) {
    fs::path p;
    if (content) {
      p = parent / item.name;
      sync::testing::write_bytes(p, *content);
      EXPECT_TRUE(cf::convert_to_placeholder(cloud_, p, item, in_sync));
    } else {
      auto made = cf::create_placeholder(cloud_, parent, item);
      EXPECT_TRUE(made) << made.error().full_text();
      p = made ? *made : fs::path();
    }
    ctx().remember(item.id, p);
    return p;
  }
  PlaceholderIdentity identity_at(const fs::path& p) {
    auto facts = cf::read_placeholder(cloud_, p);
    EXPECT_TRUE(facts) << p;
    return facts ? facts->identity : PlaceholderIdentity{};
  }

  ScopedCapture capture_;
  FaultyCloud faulty_{cloud_};
  platform::sim::Files files_;
  RemoteState s_;
};

// Notes, at each rename and remove, whether another thread could take the placeholder lock:
// those may wait for a callback thread, which may wait for that lock.
struct LockWatchingFiles : platform::FilesWrapper {
  using FilesWrapper::FilesWrapper;
  std::mutex* lock = nullptr;
  std::vector<std::string> held;  // the calls made with the lock held
  std::size_t calls = 0;
  void look(const std::string& what) {
    ++calls;
    bool free = false;
    std::thread([&] {
      std::unique_lock l(*lock, std::try_to_lock);
      free = l.owns_lock();
    }).join();
    if (!free) held.push_back(what);
  }
  platform::Result<void> rename(const fs::path& from, const fs::path& to) override {
    look("rename " + from.filename().string());
    return FilesWrapper::rename(from, to);
  }
  platform::Result<void> remove(const fs::path& p) override {
    look("remove " + p.filename().string());
    return FilesWrapper::remove(p);
  }
};

TEST_F(Remote, ABatchPlacesParentsBeforeChildrenAndKeepsRecordsWithoutAParent) {
  s_.context = std::make_shared<SyncContext>(root_, store_ffi::Session(), faulty_, SyncState{}, ::getpid());
  const auto folder = record(1, "root", "Docs", true);
  const auto inner = record(2, folder.id, "Inner", true);
  const auto file = record(3, inner.id, "a.txt");
  const auto orphan = record(4, id_of(99), "lost.txt");
  const auto failing = record(5, "root", "once.txt");
  faulty_.fail_creates = 1;
  apply_items(s_, {failing, file, orphan, inner, folder});

  EXPECT_EQ(ctx().path_of(file.id), root_ / "Docs" / "Inner" / "a.txt");
  EXPECT_EQ(identity_at(root_ / "Docs" / "Inner" / "a.txt").id, file.id);
  EXPECT_FALSE(fs::exists(root_ / "once.txt"));
  auto missing = lines(Level::Warn, "каталог записи не найден на диске");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].fields, (std::vector<std::pair<std::string, std::string>>{{"id", orphan.id}, {"parent", orphan.parent}}));
  ASSERT_EQ(lines(Level::Warn, "заглушка: ").size(), 1u);
  std::vector<std::string> kept;
  for (const auto& k : s_.kept) kept.push_back(k.id);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{orphan.id, failing.id})) << "kept for the next pass";

  // While records wait, sync.json has no anchor, so a restart walks the whole tree.
  ctx().state().set_anchor(std::vector<std::uint8_t>{0xab});
  save_state(s_);
  EXPECT_EQ(SyncState::load(s_.state_file).anchor, std::nullopt);
  EXPECT_EQ(ctx().state().anchor, "ab") << "the anchor in memory stays";
  auto again = std::move(s_.kept);
  s_.kept.clear();
  apply_items(s_, {again[0], again[1]});
  EXPECT_EQ(identity_at(root_ / "once.txt").id, failing.id) << "applied at the next pass";
  ASSERT_EQ(s_.kept.size(), 1u);
  s_.kept.clear();
  save_state(s_);
  EXPECT_EQ(SyncState::load(s_.state_file).anchor, "ab");
}

TEST_F(Remote, NamesHeldOnDiskAndRecordsInTheTrash) {
  sync::testing::write_bytes(root_ / "taken.txt", "local");
  const auto fresh = record(1, "root", "taken.txt");
  const auto moving = record(2, "root", "old.txt");
  const auto p_old = placed(moving, root_);
  const auto gone = record(3, "root", "gone.txt");
  const auto p_gone = placed(gone, root_, "bytes");
  const auto renamed = record(4, "root", "before.txt");
  const auto p_before = placed(renamed, root_);

  auto moved_onto_taken = moving;
  moved_onto_taken.name = "taken.txt";
  moved_onto_taken.metadata_version.assign(32, 7);
  auto trashed = gone;
  trashed.parent = "trash";
  auto renamed_free = renamed;
  renamed_free.name = "after.txt";
  renamed_free.metadata_version.assign(32, 8);
  apply_items(s_, {fresh, moved_onto_taken, trashed, renamed_free});

  EXPECT_EQ(sync::testing::read_bytes(root_ / "taken.txt").size(), 5u) << "the local file is left alone";
  EXPECT_FALSE(cf::read_placeholder(cloud_, root_ / "taken.txt"));
  EXPECT_FALSE(ctx().path_of(fresh.id));
  EXPECT_EQ(lines(Level::Info, "имя занято локальным файлом").size(), 1u);

  EXPECT_EQ(ctx().path_of(moving.id), p_old) << "keeps its local name";
  EXPECT_EQ(lines(Level::Info, "перенос отложен: имя занято").size(), 1u);
  // Its metadata version stays the old one: the move is still owed to it, and a later pass does
  // not take the old name for a move of this device's user and rename the item back.
  EXPECT_EQ(identity_at(p_old), PlaceholderIdentity::from_item(moving)) << "the move is still owed";

  EXPECT_FALSE(fs::exists(p_gone));
  EXPECT_FALSE(ctx().path_of(gone.id));
  EXPECT_EQ(lines(Level::Info, "удалено с диска").size(), 1u);

  EXPECT_FALSE(fs::exists(p_before));
  EXPECT_EQ(ctx().path_of(renamed.id), root_ / "after.txt");
  EXPECT_EQ(identity_at(root_ / "after.txt"), PlaceholderIdentity::from_item(renamed_free));
  EXPECT_TRUE(capture_.sink->at(Level::Warn).empty());
}

TEST_F(Remote, ContentAndMetadataChanges) {
  // Local edits: the placeholder is not in sync.
  const auto edited = record(1, "root", "edited.txt");
  const auto p_edited = placed(edited, root_, "mine!", false);
  // Pinned and in sync, its content on disk.
  const auto pinned = record(2, "root", "pinned.txt");
  const auto p_pinned = placed(pinned, root_, "12345");
  platform::sim::User user(cloud_);
  ASSERT_TRUE(user.set_pin(p_pinned, platform::sim::Pin::Pinned));
  // Not in sync; only its metadata changes on the server.
  const auto meta = record(3, "root", "meta.txt");
  const auto p_meta = placed(meta, root_, "local", false);
  s_.context = std::make_shared<SyncContext>(root_, store_ffi::Session(), faulty_, SyncState{}, ::getpid());
  for (const auto& i : {edited, pinned, meta}) ctx().remember(i.id, root_ / i.name);

  auto edited_new = record(1, "root", "edited.txt", false, 9, 9);
  auto pinned_new = record(2, "root", "pinned.txt", false, 9, 9);
  auto meta_new = record(3, "root", "meta.txt", false, 1, 9);
  meta_new.size = 777;
  apply_items(s_, {edited_new, pinned_new, meta_new, meta_new});

  EXPECT_EQ(identity_at(p_edited), PlaceholderIdentity::from_item(edited));
  EXPECT_EQ(sync::testing::read_bytes(p_edited).size(), 5u) << "the local edit is untouched";
  EXPECT_EQ(lines(Level::Info, "новая версия с сервера ждёт локальную правку").size(), 1u);

  auto pinned_facts = cf::read_placeholder(cloud_, p_pinned);
  ASSERT_TRUE(pinned_facts);
  EXPECT_EQ(pinned_facts->identity, PlaceholderIdentity::from_item(pinned_new));
  EXPECT_EQ(pinned_facts->on_disk_size, 0) << "the old content is dropped";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(faulty_.mu);
    return faulty_.hydrated == std::vector<fs::path>{p_pinned};
  })) << "and the new one queued";

  auto meta_facts = cf::read_placeholder(cloud_, p_meta);
  ASSERT_TRUE(meta_facts);
  EXPECT_EQ(meta_facts->identity, PlaceholderIdentity::from_item(meta_new)) << "the identity is rewritten";
  EXPECT_FALSE(meta_facts->in_sync) << "marking it in sync would lose the edit";
  EXPECT_EQ(sync::testing::read_bytes(p_meta).size(), 5u) << "no metadata from the server";
  EXPECT_TRUE(capture_.sink->at(Level::Warn).empty());
}

// Not in sync and not all on disk: a program wrote into a placeholder without its content (the
// stand-in cannot stop it), or a hydration was cut off in the middle of a write. Nothing tells
// its bytes from the server's: no server change or delete wipes them, and the local thread keeps
// them under another name.
TEST_F(Remote, APartPlaceholderNotInSyncKeepsItsBytes) {
  struct Case {
    const char* what;
    std::uint8_t server_content;  // 1: the version the placeholder names
    bool pinned;
  };
  const Case cases[] = {
      {"changed on the server", 9, false},
      {"unchanged on the server", 1, false},
      {"changed and pinned", 9, true},
  };
  s_.context = std::make_shared<SyncContext>(root_, store_ffi::Session(), faulty_, SyncState{}, ::getpid());
  platform::sim::User user(cloud_);
  const std::string program = "a program's bytes";
  auto written_by_program = [&](const fs::path& p) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.write(program.data(), static_cast<std::streamsize>(program.size()));
  };
  auto starts_with_program = [&](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string head(program.size(), '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head == program;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const auto old = record(n, "root", "cut" + std::to_string(n) + ".bin");
    const auto p = placed(old, root_);
    if (c.pinned) {
      ASSERT_TRUE(user.set_pin(p, platform::sim::Pin::Pinned));
    }
    written_by_program(p);
    ASSERT_TRUE(cloud_.set_in_sync(p, false));
    const auto now = record(n, "root", old.name, false, c.server_content, 9);
    apply_items(s_, {now});
    auto facts = cf::read_placeholder(cloud_, p);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->in_sync);
    EXPECT_TRUE(starts_with_program(p)) << "nothing wiped";
    EXPECT_EQ(facts->identity.content_version, PlaceholderIdentity::from_item(old).content_version);
  }
  EXPECT_EQ(lines(Level::Info, "новая версия с сервера ждёт локальную правку").size(), 2u);
  {
    std::lock_guard lock(faulty_.mu);
    EXPECT_TRUE(faulty_.hydrated.empty()) << "no fetch over it";
  }

  // Deleted on the server: it stays, and goes back to the server as a file of its own.
  const auto gone = record(20, "root", "gone.bin");
  const auto p_gone = placed(gone, root_);
  written_by_program(p_gone);
  ASSERT_TRUE(cloud_.set_in_sync(p_gone, false));
  delete_local(s_, gone.id);
  EXPECT_TRUE(starts_with_program(p_gone));
  EXPECT_EQ(s_.returning.size(), 1u);
  EXPECT_TRUE(capture_.sink->at(Level::Warn).empty());
}

// Two names swapped where the engine did not see it (a -> t, b -> a, t -> b): the map still puts
// each item at its old path, where the other item's placeholder now is. A server change or delete
// of one item acts on nothing of the other's.
TEST_F(Remote, APlaceholderNamingAnotherItemIsNotTouchedForThisOne) {
  s_.context = std::make_shared<SyncContext>(root_, store_ffi::Session(), faulty_, SyncState{}, ::getpid());
  const auto a = record(41, "root", "a.txt"), b = record(42, "root", "b.txt");
  const auto pa = placed(a, root_, "text of a"), pb = placed(b, root_, "text of b");
  fs::rename(pa, root_ / "t.txt");
  fs::rename(pb, pa);
  fs::rename(root_ / "t.txt", pb);
  ASSERT_EQ(identity_at(pa).id, b.id);
  auto text_at = [](const fs::path& p) {
    auto bytes = sync::testing::read_bytes(p);
    return std::string(bytes.begin(), bytes.end());
  };

  // a renamed on the server, with new content: b's file at a.txt is neither moved nor changed.
  apply_items(s_, {record(41, "root", "renamed.txt", false, 7, 8)});
  ASSERT_TRUE(fs::exists(pa));
  EXPECT_EQ(identity_at(pa), PlaceholderIdentity::from_item(b));
  EXPECT_EQ(text_at(pa), "text of b");
  EXPECT_FALSE(fs::exists(root_ / "renamed.txt")) << "no second placeholder of a";
  EXPECT_EQ(lines(Level::Info, "на месте элемента заглушка другого: не тронута").size(), 1u);

  // b deleted on the server: a's file at b.txt stays.
  delete_local(s_, b.id);
  ASSERT_TRUE(fs::exists(pb));
  EXPECT_EQ(identity_at(pb).id, a.id);
  EXPECT_EQ(text_at(pb), "text of a");
  EXPECT_FALSE(ctx().path_of(b.id));
}

// This device renamed a.txt to b.txt; a feed record read before that move comes after it. It
// does not move the file back, and records of a rename still on its way wait for the next pass.
TEST_F(Remote, OwnRenamesAreNotUndoneByRecordsOlderThanThem) {
  const auto before = record(70, "root", "a.txt", false, 1, 2);
  const auto after = record(70, "root", "b.txt", false, 1, 3);
  const auto p = placed(after, root_);
  ctx().renames().own_moves.moved(PlaceholderIdentity::from_item(before), after, std::chrono::steady_clock::now(),
                            std::chrono::minutes(1));
  EXPECT_TRUE(apply_item(s_, before));
  EXPECT_TRUE(fs::exists(p)) << "not moved back";
  EXPECT_EQ(ctx().path_of(before.id), p);
  // Looked at again at the next pass, when it is read after the move.
  ASSERT_EQ(s_.kept.size(), 1u);
  EXPECT_EQ(s_.kept[0], before);
  EXPECT_TRUE(s_.renames_waiting);
  s_.kept.clear();
  s_.renames_waiting = false;
  // The move's own record came back: what follows is another device's, the old name included.
  EXPECT_TRUE(apply_item(s_, after));
  EXPECT_TRUE(apply_item(s_, before));
  EXPECT_EQ(ctx().path_of(before.id), root_ / "a.txt");
  EXPECT_EQ(identity_at(root_ / "a.txt"), PlaceholderIdentity::from_item(before));

  // Another device renamed an item back before this device's move of it came back: read after
  // the move, the record is applied although it shows the versions the move replaced.
  const auto back = record(72, "root", "e.txt", false, 1, 2);
  const auto there = record(72, "root", "f.txt", false, 1, 3);
  const auto f = placed(there, root_);
  const auto moved_at = std::chrono::steady_clock::now();
  ctx().renames().own_moves.moved(PlaceholderIdentity::from_item(back), there, moved_at, std::chrono::minutes(1));
  s_.read_at = moved_at;
  EXPECT_TRUE(apply_item(s_, back));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(ctx().path_of(back.id), root_ / "e.txt");
  EXPECT_EQ(identity_at(root_ / "e.txt"), PlaceholderIdentity::from_item(back));
  EXPECT_TRUE(s_.kept.empty());

  // A user's rename onto c.txt, acknowledged, that the system has not made yet.
  const auto moving = record(71, "root", "c.txt", false, 1, 4);
  const auto q = placed(record(71, "root", "d.txt", false, 1, 2), root_);
  ctx().remember(moving.id, root_ / "c.txt");
  ctx().renames().pending.put(root_ / "c.txt", moving);
  EXPECT_TRUE(apply_item(s_, moving));
  EXPECT_TRUE(fs::exists(q)) << "left to the system";
  ASSERT_EQ(s_.kept.size(), 1u);
  EXPECT_EQ(s_.kept[0].id, moving.id);
  EXPECT_TRUE(s_.renames_waiting);
  EXPECT_TRUE(ctx().renames().pending.take(root_ / "c.txt"));
  EXPECT_TRUE(capture_.sink->at(Level::Warn).empty());
}

// Two engines in one process (two devices of a test) keep their renames apart: another engine's
// move, rename on its way or delete of the item holds none of this engine's records back.
TEST_F(Remote, AnotherEnginesRenamesLeaveThisOnesRecordsAlone) {
  const auto before = record(73, "root", "a.txt", false, 1, 2);
  const auto after = record(73, "root", "b.txt", false, 1, 3);
  const auto p = placed(after, root_);
  SyncContext other(base_ / "Other", store_ffi::Session(), cloud_, SyncState{}, ::getpid());
  other.renames().own_moves.moved(PlaceholderIdentity::from_item(before), after, std::chrono::steady_clock::now(),
                                  std::chrono::minutes(1));
  other.renames().pending.put(root_ / "a.txt", before);
  EXPECT_TRUE(apply_item(s_, before));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(ctx().path_of(before.id), root_ / "a.txt");
  EXPECT_EQ(identity_at(root_ / "a.txt"), PlaceholderIdentity::from_item(before));
  EXPECT_TRUE(s_.kept.empty());
  EXPECT_FALSE(s_.renames_waiting);

  other.renames().leaving.put(root_ / "a.txt", before);
  delete_local(s_, before.id);
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_FALSE(ctx().path_of(before.id));
}

TEST_F(Remote, ServerNamesTheDiskCannotTakeCreateNothing) {
  const auto before = tree(base_);
  const char* bad[] = {"..\\evil", "CON.txt", "a:b", "x.", "tab\there", ".."};
  std::vector<Item> batch;
  int n = 0;
  for (const char* name : bad) {
    ++n;
    batch.push_back(record(n, "root", name, n % 2 == 0));
  }
  const auto folder = record(50, "root", "bad:folder", true);
  const auto child = record(51, folder.id, "fine.txt");
  batch.push_back(child);
  batch.push_back(folder);
  // An item already on disk keeps its local name and is still updated.
  const auto known = record(60, "root", "known.txt");
  const auto p_known = placed(known, root_);
  const auto after_placed = tree(base_);
  auto known_bad = record(60, "root", "known?.txt", false, 1, 5);
  batch.push_back(known_bad);
  apply_items(s_, batch);

  EXPECT_EQ(tree(base_), after_placed) << "nothing made, inside the root or out";
  EXPECT_EQ(after_placed.size(), before.size() + 1);
  EXPECT_EQ(lines(Level::Warn, "имя с сервера не годится для диска").size(), std::size(bad) + 1);
  EXPECT_TRUE(lines(Level::Warn, "каталог записи не найден на диске").empty()) << "below a refused folder is dealt with";
  EXPECT_TRUE(s_.kept.empty());
  EXPECT_EQ(identity_at(p_known), PlaceholderIdentity::from_item(known_bad));
  EXPECT_EQ(ctx().path_of(known.id), p_known);
}

TEST_F(Remote, DeletingLocallyKeepsWhatChangedWithItsFolders) {
  const auto docs = record(1, "root", "Docs", true);
  const auto p_docs = placed(docs, root_);
  const auto synced = record(2, docs.id, "synced.txt");
  placed(synced, p_docs, "12345");
  const auto sub = record(3, docs.id, "Sub", true);
  const auto p_sub = placed(sub, p_docs);
  const auto deep = record(4, sub.id, "deep.txt");
  placed(deep, p_sub);
  const auto edited = record(5, sub.id, "edited.txt");
  const auto p_edited = placed(edited, p_sub, "mine!", false);
  sync::testing::write_bytes(p_docs / "local-only.txt", "local");
  fs::create_directories(base_ / "outside");
  sync::testing::write_bytes(base_ / "outside" / "o.txt", "o");
  fs::create_directory_symlink(base_ / "outside", p_sub / "link");
  const auto empty = record(6, docs.id, "Empty", true);
  placed(empty, p_docs);

  delete_local(s_, docs.id);
  EXPECT_EQ(tree(p_docs), (std::set<std::string>{"Sub", "Sub/edited.txt", "Sub/link", "local-only.txt"}));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "o.txt")) << "the link is not followed";
  EXPECT_EQ(lines(Level::Info, "удалено на сервере, но на диске есть правки: оставлено").size(), 1u);
  EXPECT_TRUE(ctx().entries().empty()) << "the id and everything below it are forgotten";
  std::vector<std::pair<std::string, std::string>> returning;
  for (const auto& r : s_.returning) returning.emplace_back(r.path.lexically_relative(root_).string(), r.old_id);
  EXPECT_EQ(returning, (std::vector<std::pair<std::string, std::string>>{
                           {"Docs", docs.id}, {"Docs/Sub", sub.id}, {"Docs/Sub/edited.txt", edited.id}}))
      << "parents first";

  // Their creation fails with the closed session: they wait, and so does the anchor.
  return_kept(s_);
  EXPECT_EQ(s_.returning.size(), 3u);
  ctx().state().set_anchor(std::vector<std::uint8_t>{0x01});
  save_state(s_);
  EXPECT_EQ(SyncState::load(s_.state_file).anchor, std::nullopt);
  EXPECT_EQ(identity_at(p_edited).id, edited.id);

  // A folder with nothing changed goes whole.
  const auto whole = record(7, "root", "Whole", true);
  const auto p_whole = placed(whole, root_);
  placed(record(8, whole.id, "w.txt"), p_whole, "w");
  delete_local(s_, whole.id);
  EXPECT_FALSE(fs::exists(p_whole));
  EXPECT_EQ(lines(Level::Info, "удалено с диска").size(), 1u);
  delete_local(s_, whole.id);  // unknown now: nothing
  EXPECT_EQ(lines(Level::Info, "удалено с диска").size(), 1u);
}

TEST_F(Remote, AfterTheStopNothingIsTouched) {
  const auto file = record(1, "root", "f.txt");
  const auto p = placed(file, root_, "12345");
  ctx().cancel()->raise();
  apply_items(s_, {record(2, "root", "new.txt")});
  delete_local(s_, file.id);
  save_state(s_);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  EXPECT_FALSE(fs::exists(s_.state_file));
}

// Another device renamed one file and swapped the names of two others; then a folder went. The
// renames, the swap's step through a passing name included, and the removes run without the
// placeholder lock, and the folder ends as the server has it.
TEST_F(Remote, ServerRenamesSwapsAndDeletesMoveFilesWithoutThePlaceholderLock) {
  LockWatchingFiles watching{files_};
  watching.lock = &ctx().placeholder_lock();
  s_.files = &watching;
  const auto renamed = record(1, "root", "before.txt");
  const auto p = record(2, "root", "p.txt"), q = record(3, "root", "q.txt");
  const auto folder = record(4, "root", "Gone", true);
  const auto inside = record(5, folder.id, "in.txt");
  placed(renamed, root_);
  placed(p, root_, "pppp5");
  placed(q, root_, "qqqq5");
  placed(inside, placed(folder, root_));

  auto after = renamed, p_to_q = p, q_to_p = q;
  after.name = "after.txt";
  after.metadata_version.assign(32, 8);
  p_to_q.name = "q.txt";
  p_to_q.metadata_version.assign(32, 9);
  q_to_p.name = "p.txt";
  q_to_p.metadata_version.assign(32, 10);
  apply_items(s_, {after, p_to_q, q_to_p});
  delete_local(s_, folder.id);

  EXPECT_EQ(tree(root_), (std::set<std::string>{"after.txt", "p.txt", "q.txt"}));
  EXPECT_EQ(identity_at(root_ / "after.txt"), PlaceholderIdentity::from_item(after));
  EXPECT_EQ(identity_at(root_ / "q.txt"), PlaceholderIdentity::from_item(p_to_q));
  EXPECT_EQ(identity_at(root_ / "p.txt"), PlaceholderIdentity::from_item(q_to_p));
  const auto bytes = [](std::string_view t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
  EXPECT_EQ(sync::testing::read_bytes(root_ / "q.txt"), bytes("pppp5"));
  EXPECT_EQ(sync::testing::read_bytes(root_ / "p.txt"), bytes("qqqq5"));
  EXPECT_EQ(ctx().path_of(p.id), root_ / "q.txt");
  EXPECT_EQ(ctx().path_of(q.id), root_ / "p.txt");
  EXPECT_TRUE(lines(Level::Info, "перенос отложен: имя занято").empty());
  EXPECT_GE(watching.calls, 6u) << "three renames and a step aside, two removes";
  EXPECT_TRUE(watching.held.empty()) << ::testing::PrintToString(watching.held);
  EXPECT_TRUE(capture_.sink->at(Level::Warn).empty());
}

}  // namespace remote_test
}  // namespace veltrane::sync::remote
