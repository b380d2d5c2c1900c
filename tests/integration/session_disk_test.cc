// The session over a damaged catalogue file and over a full disk, on the loopback cluster.

#include "session_fixture.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "../../lib/store-ffi/tests/counting_vfs.h"
#include "store_ffi/catalog.h"

namespace cluster_state_testing {
namespace {

namespace fs = std::filesystem;
using K = SessionError::Kind;

std::vector<std::string> names_of(const store_ffi::DirPage& p) {
  std::vector<std::string> out;
  for (const auto& i : p.items) out.push_back(i.name);
  return out;
}

// The names of the files under `folder` that this process has open.
std::vector<std::string> open_under(const fs::path& folder) {
  std::vector<std::string> out;
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code unread;
    const fs::path target = fs::read_symlink(it->path(), unread);
    if (!unread && target.string().starts_with(prefix)) out.push_back(target.lexically_relative(folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SessionDiskTest : public SessionFixture {
 protected:
  SessionDiskTest() : SessionFixture(kItemsSetup) {}
  ItemId make(ItemId parent, items::Path path, std::string name) {
    const ItemId id = store_client::keys::random_id();
    auto r = run([&]() { return items::create(other_, parent, path, id, name, 0, std::nullopt); });
    EXPECT_TRUE(r) << r.error().display();
    return id;
  }
  Result<store_ffi::DirPage> list(const ItemId& folder) { return session_.list_dir(folder.to_string()); }
  fs::path catalogue() const { return data() / store_ffi::catalog::kFileName; }
};

// A catalogue that is no database any more used to fail every call of the session for good.
TEST_F(SessionDiskTest, ADamagedCatalogueIsSetAsideAndRefilled) {
  const ItemId d = make(ItemId::root(), {}, "d");
  make(d, {"d"}, "e");
  ASSERT_TRUE(list(ItemId::root()));
  ASSERT_TRUE(list(d));
  const Bytes account = read_file(data() / session::kAccountKey);

  const std::pair<const char*, std::function<void(Bytes&)>> damages[] = {
      {"flipped header", [](Bytes& b) { b[0] ^= 0xff; }},
      {"cut in half", [](Bytes& b) { b.resize(b.size() / 2); }},
      {"text in its place", [](Bytes& b) { b.assign(b.size(), 'x'); }},
  };
  for (const auto& [name, apply] : damages) {
    SCOPED_TRACE(name);
    close_session();
    Bytes bytes = read_file(catalogue());
    ASSERT_GT(bytes.size(), 4096u);
    apply(bytes);
    std::ofstream(catalogue(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    open_session();

    // The first call already answers from a fresh catalogue, filled by its sync.
    auto root = list(ItemId::root());
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(names_of(*root), (std::vector<std::string>{"d"}));
    auto inner = list(d);
    ASSERT_TRUE(inner) << inner.error().display();
    EXPECT_EQ(names_of(*inner), (std::vector<std::string>{"e"}));

    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(data())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(store_ffi::catalog::kDamagedPrefix) && n.ends_with(".db")) copies.push_back(n);
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(data() / copies[0]), bytes);
    EXPECT_EQ(read_file(data() / session::kAccountKey), account);
    EXPECT_TRUE(fs::exists(data() / session::kNetLock));
  }
}

// A write lets go of the catalogue on the pool after its answer. Shutdown used to return while
// that close still ran, with the catalogue's files open: the data folder could not be renamed
// then, and a session opened next met the lock.
TEST_F(SessionDiskTest, ShutdownReturnsWithTheCatalogueClosed) {
  store_ffi::testing::register_counting_vfs();
  store_ffi::SessionOptions options;
  options.catalog.vfs = "counting";
  ASSERT_NO_FATAL_FAILURE(reopen_session(options));
  ASSERT_TRUE(create_dir("root", "first"));
  store_ffi::testing::g_close_delay_ms.store(300);
  struct Restore {
    ~Restore() { store_ffi::testing::g_close_delay_ms.store(0); }
  } restore;
  ASSERT_TRUE(create_dir("root", "second"));
  close_session();
  EXPECT_EQ(open_under(data()), std::vector<std::string>{});
  store_ffi::testing::g_close_delay_ms.store(0);

  // The next session finds the catalogue free at once.
  store_ffi::SessionOptions quick;
  quick.catalog.open_retry_limit = std::chrono::milliseconds(0);
  auto next = store_ffi::Session::open(data(), plane().join_text(), quick);
  ASSERT_TRUE(next) << next.error().display();
  session_ = std::move(*next);
  auto listed = list(ItemId::root());
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"first", "second"}));
}

// A data folder on a read-only file system, where its mode cannot be narrowed: it opens only
// while nobody else can read what it holds (it used to open with its keys readable by others).
// Open, its catalogue is read without a lock file of its own (it used to fail every listing on
// "catalog.lock"): a folder it holds lists, a download comes in, and what must write fails with
// a clear error.
TEST_F(SessionDiskTest, AReadOnlyDataFolder) {
  make(ItemId::root(), {}, "d");
  const ItemRecord f = mkfile(nullptr, {}, "f", Bytes(1000, 7));
  auto before = list(ItemId::root());
  ASSERT_TRUE(before) << before.error().display();
  ASSERT_EQ(names_of(*before), (std::vector<std::string>{"d", "f"}));
  close_session();
  const auto ended = [] {
    // The take-down ends on the runtime's own thread after shutdown returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (store_ffi::Runtime::live() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return store_ffi::Runtime::live() == 0;
  };
  ASSERT_TRUE(ended());
  using P = fs::perms;
  const P owner = P::owner_all;
  const P key = P::owner_read | P::owner_write;
  struct Case {
    const char* name;
    P folder;
    const char* file;  // given a mode of its own, none for none
    P file_mode;
    const char* refused;  // what the refusal names below the folder: "" the folder itself; none: it opens
  };
  const Case cases[] = {
      {"the owner's alone", owner, nullptr, key, nullptr},
      {"others may pass, the files are the owner's", owner | P::group_exec | P::others_exec, nullptr, key, nullptr},
      {"others may read the folder", owner | P::group_read | P::group_exec | P::others_read | P::others_exec, nullptr, key, ""},
      {"others may pass and read the account key", owner | P::others_exec, session::kAccountKey, key | P::others_read,
       session::kAccountKey},
      {"the group may pass and read the device key", owner | P::group_exec, session::kDeviceKey, key | P::group_read,
       session::kDeviceKey},
  };
  const fs::path target = dir_ / "downloaded";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(data(), c.folder);
    if (c.file) fs::permissions(data() / c.file, c.file_mode);
    struct Restore {
      fs::path folder;
      const char* file;
      ~Restore() {
        ::umount2(folder.c_str(), MNT_DETACH);
        fs::permissions(folder, fs::perms::owner_all);
        if (file) fs::permissions(folder / file, fs::perms::owner_read | fs::perms::owner_write);
      }
    } restore{data(), c.file};
    if (::mount(data().c_str(), data().c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    if (::mount(nullptr, data().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
    {
      auto s = store_ffi::Session::open(data(), plane().join_text());
      if (c.refused) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), K::Internal);
        const std::string text = s.error().display();
        EXPECT_NE(text.find(data().string()), std::string::npos) << text;
        if (*c.refused) {
          EXPECT_NE(text.find((data() / c.refused).string()), std::string::npos) << text;
        }
        EXPECT_NE(text.find("Read-only file system"), std::string::npos) << text;
        continue;
      }
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_TRUE(s->has_account());
      auto id = s->account_id();
      ASSERT_TRUE(id && *id) << (id ? "none" : id.error().display());
      EXPECT_EQ(**id, store_core::to_hex(user_));
      for (int twice = 0; twice < 2; ++twice) {
        auto listed = s->list_dir("root");
        ASSERT_TRUE(listed) << listed.error().display();
        EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"d", "f"}));
      }
      auto created = s->create_item("root", "new", std::nullopt, 0);
      ASSERT_FALSE(created);
      EXPECT_NE(created.error().display().find("Read-only file system"), std::string::npos) << created.error().display();
      // The content comes from the nodes into a target outside the folder.
      auto downloaded = s->download(f.id.to_string(), std::nullopt, target);
      ASSERT_TRUE(downloaded) << downloaded.error().display();
      EXPECT_EQ(read_file(target), Bytes(1000, 7));
      fs::remove(target);
      s->shutdown();
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(fs::status(data()).permissions() & fs::perms::all, c.folder);
  }
  // Writable again, it is as it was.
  open_session();
  auto after = list(ItemId::root());
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(names_of(*after), (std::vector<std::string>{"d", "f"}));
}

// The data folder seen read-only through a second mount, the first staying writable for a
// writer session. Every call that needed the network used to fail on "net.lock": the reader now
// takes it shared, answers from the server what its catalogue (which it cannot bring up to
// date) does not hold, spools a download beside its target, and refuses every write before
// anything reaches the server. A writer and a reader keep each other's network out.
TEST_F(SessionDiskTest, AReadOnlyDataFolderReadsFromTheServer) {
  const ItemRecord d = mkdir(nullptr, {}, "d");
  mkdir(&d, {"d"}, "e");
  const Bytes g_bytes = random_bytes(300'000, 11);
  const ItemRecord g = mkfile(nullptr, {}, "g", g_bytes);
  ASSERT_TRUE(list(ItemId::root()));
  close_session();

  const fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{ro};
  if (::mount(data().c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
  store_ffi::SessionOptions quick;
  quick.lock_limit = std::chrono::milliseconds(300);
  auto opened = store_ffi::Session::open(ro, plane().join_text(), quick);
  ASSERT_TRUE(opened) << opened.error().display();
  store_ffi::Session reader = std::move(*opened);
  struct Shut {
    store_ffi::Session* s;
    ~Shut() { s->shutdown(); }
  } shut{&reader};
  const auto names = [&](const std::string& folder) {
    auto page = reader.list_dir(folder);
    EXPECT_TRUE(page) << page.error().display();
    return page ? names_of(*page) : std::vector<std::string>{"(failed)"};
  };

  // Lookup, and a folder whose listing the catalogue never held.
  auto found = reader.lookup_child("root", "g");
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().display());
  EXPECT_EQ((*found)->id, g.id.to_string());
  EXPECT_EQ(names(d.id.to_string()), (std::vector<std::string>{"e"}));

  // Another device changes the tree: the reader sees the change from the server.
  const Bytes x_bytes = random_bytes(70'000, 12);
  const ItemRecord x = mkfile(&d, {"d"}, "x", x_bytes);
  mkdir(nullptr, {}, "h");
  auto h = reader.lookup_child("root", "h");
  ASSERT_TRUE(h && *h) << (h ? "none" : h.error().display());
  EXPECT_EQ(names("root"), (std::vector<std::string>{"d", "g", "h"}));
  EXPECT_EQ(names(d.id.to_string()), (std::vector<std::string>{"e", "x"}));
  auto item = reader.lookup_item(x.id.to_string());
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->name, "x");
  // Its catalogue stays behind: a wait compares with the root the reader last answered at, or
  // it would report a change at every call.
  auto waited = reader.wait_root_change(0);
  ASSERT_TRUE(waited) << waited.error().display();
  EXPECT_EQ(*waited, store_ffi::RootWait::Unchanged);

  // Downloads into a folder outside the data folder, the second of content the catalogue never
  // saw; nothing of either is left beside the target.
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  for (const auto& [record, bytes] : {std::pair{g, g_bytes}, std::pair{x, x_bytes}}) {
    SCOPED_TRACE(record.name);
    std::uint64_t last = 0;
    auto got = reader.download(record.id.to_string(), cv(record), out / record.name,
                               [&](std::uint64_t done, std::uint64_t) { last = done; });
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(read_file(out / record.name), bytes);
    EXPECT_EQ(last, bytes.size());
  }
  EXPECT_EQ(files_in(out), 2u);

  // Every write is refused before it reaches the server.
  const std::uint64_t version = root_version();
  const fs::path source = write_file("new.bin", Bytes(5000, 3));
  const std::pair<const char*, std::function<std::optional<SessionError>()>> writes[] = {
      {"create a folder", [&] { auto r = reader.create_item("root", "new", std::nullopt, 0); return r ? std::nullopt : std::optional(r.error()); }},
      {"create a file", [&] { auto r = reader.create_item("root", "new.bin", source, 0); return r ? std::nullopt : std::optional(r.error()); }},
      {"change", [&] { auto r = reader.update_content(g.id.to_string(), cv(g), mv(g), source, 0); return r ? std::nullopt : std::optional(r.error()); }},
      {"move", [&] { auto r = reader.move_item(g.id.to_string(), cv(g), mv(g), std::nullopt, std::string("g2")); return r ? std::nullopt : std::optional(r.error()); }},
      {"delete", [&] { auto r = reader.delete_item(g.id.to_string(), cv(g), mv(g), false); return r ? std::nullopt : std::optional(r.error()); }},
      {"purge the trash", [&] { auto r = reader.purge_trash(0); return r ? std::nullopt : std::optional(r.error()); }},
      {"invite", [&] { auto r = reader.create_invite(0); return r ? std::nullopt : std::optional(r.error()); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    auto refused = write();
    ASSERT_TRUE(refused) << "a write went through in a read-only folder";
    EXPECT_EQ(refused->kind(), K::Internal) << refused->debug();
    EXPECT_NE(refused->display().find(ro.string()), std::string::npos) << refused->display();
    EXPECT_NE(refused->display().find("Read-only file system"), std::string::npos) << refused->display();
  }
  EXPECT_EQ(root_version(), version);

  // A writer through the writable mount cannot bring its network up beside the reader.
  auto writing = store_ffi::Session::open(data(), plane().join_text(), quick);
  ASSERT_TRUE(writing) << writing.error().display();
  auto kept_out = writing->create_item("root", "w", std::nullopt, 0);
  ASSERT_FALSE(kept_out);
  EXPECT_EQ(kept_out.error().kind(), K::Busy) << kept_out.error().debug();
  reader.shutdown();
  auto made = writing->create_item("root", "w", std::nullopt, 0);
  ASSERT_TRUE(made) << made.error().display();
  // And the reverse: with the writer's network up, a reader's stays down.
  auto again = store_ffi::Session::open(ro, plane().join_text(), quick);
  ASSERT_TRUE(again) << again.error().display();
  auto busy = again->lookup_child("root", "w");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), K::Busy) << busy.error().debug();
  writing->shutdown();
  auto w = again->lookup_child("root", "w");
  ASSERT_TRUE(w && *w) << (w ? "none" : w.error().display());
  again->shutdown();
}

// The data folder on a small tmpfs that the test fills.
class SessionFullDiskTest : public SessionDiskTest {
 protected:
  void SetUp() override {
    SessionDiskTest::SetUp();
    if (HasFatalFailure()) return;
    close_session();
    const fs::path saved = dir_ / "saved";
    fs::rename(data(), saved);
    fs::create_directory(data());
    if (::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=8m") != 0) {
      const int err = errno;
      fs::remove(data());
      fs::rename(saved, data());
      open_session();
      GTEST_SKIP() << "no tmpfs here: " << std::strerror(err);
    }
    mounted_ = true;
    fs::copy(saved, data(), fs::copy_options::recursive);
    open_session();
  }
  void TearDown() override {
    close_session();
    if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
    SessionDiskTest::TearDown();
  }
  void fill_disk() {
    std::ofstream out(data() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  bool mounted_ = false;
};

// A full disk used to be Internal "disk I/O error".
TEST_F(SessionFullDiskTest, CreateAndListAreNoSpaceAndChangeNothing) {
  const ItemId d = make(ItemId::root(), {}, "d");
  make(d, {"d"}, "e");
  ASSERT_TRUE(list(ItemId::root()));
  const std::uint64_t version = root_version();

  fill_disk();
  auto created = session_.create_item("root", "new", std::nullopt, 0);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), K::NoSpace) << created.error().display();
  auto listed = list(d);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), K::NoSpace) << listed.error().display();
  EXPECT_EQ(root_version(), version);

  fs::remove(data() / "filler");
  auto inner = list(d);
  ASSERT_TRUE(inner) << inner.error().display();
  EXPECT_EQ(names_of(*inner), (std::vector<std::string>{"e"}));
  ASSERT_TRUE(session_.create_item("root", "new", std::nullopt, 0));
  EXPECT_EQ(root_version(), version + 1);
}

}  // namespace
}  // namespace cluster_state_testing
