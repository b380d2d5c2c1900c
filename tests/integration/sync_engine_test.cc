// The sync engine over a signed-in session: its start, and programs opening, deleting and renaming
// placeholders through the Cloud Files stand-in while "the other device" makes the items.

#include "session_fixture.h"

#include "child_process.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "store_core/log.h"
#include "veltrane/platform/sim_machine.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/hydrate.h"
#include "veltrane/sync/root.h"

namespace cluster_state_testing {
namespace {

namespace fs = std::filesystem;
namespace sim = veltrane::platform::sim;
namespace vsync = veltrane::sync;
namespace status = veltrane::platform::status;
using Level = store_core::log::Level;

// The log lines of the test, in order.
struct Lines : store_core::log::Sink {
  std::mutex mu;
  std::vector<std::tuple<Level, std::string, std::string>> lines;
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const store_core::log::Field>) override {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::string(target), std::string(message));
  }
  bool has(Level level, std::string_view start) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return std::get<0>(l) == level && std::get<2>(l).rfind(start, 0) == 0;
    });
  }
};

// Waits for a condition with a deadline.
template <class F>
bool wait_for(F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class SyncEngineTest : public SessionFixture {
 protected:
  explicit SyncEngineTest(SessionSetup setup = kItemsSetup) : SessionFixture(setup) {}
  void SetUp() override {
    SessionFixture::SetUp();
    // With every node down a fetch must fail well inside the stand-in's 60 s fetch limit, also
    // on a loaded machine: the session's dial and request limits as short as the other device's.
    auto& settings = session_.state()->settings;
    settings.connect_timeout = std::chrono::seconds(2);
    settings.node_timeout = std::chrono::seconds(3);
    base_ = dir_ / "host";
    stage_ = std::make_unique<Stage>(base_);
    store_core::log::set_sink(lines_);
  }
  void TearDown() override {
    slot_.engine.reset();
    stage_.reset();
    store_core::log::set_sink(nullptr);
    SessionFixture::TearDown();
  }

  fs::path root() const { return base_ / "home" / "Veltrane"; }
  void start() { vsync::start(&session_, stage_->services, slot_); }
  // The session's record of an item the other device made.
  vsync::Item item_of(const ItemRecord& r) {
    auto item = session_.lookup_item(r.id.to_string());
    EXPECT_TRUE(item) << item.error().display();
    return item ? *item : vsync::Item{};
  }
  fs::path placeholder(const fs::path& parent, const ItemRecord& r) {
    auto p = vsync::cf::create_placeholder(cloud(), parent, item_of(r));
    EXPECT_TRUE(p) << p.error().full_text();
    return p ? *p : fs::path();
  }
  void register_root() {
    auto account = session_.account_id();
    ASSERT_TRUE(account && *account);
    ASSERT_TRUE(vsync::root::register_root(stage_->host, root(), **account));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> transfers() {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& e : cloud().journal().entries("execute")) out.emplace_back(e.a, e.b);
    return out;
  }
  std::string warnings() {
    std::lock_guard lock(lines_->mu);
    std::string out;
    for (const auto& l : lines_->lines)
      if (std::get<0>(l) == Level::Warn) out += "\n" + std::get<2>(l);
    return out;
  }
  std::vector<std::int64_t> progress() {
    std::vector<std::int64_t> out;
    for (const auto& e : cloud().journal().entries("progress")) out.push_back(e.b);
    return out;
  }

  // The platform stand-ins, on the data folder's temporary parent.
  struct Stage : sim::Machine {
    explicit Stage(const fs::path& base) : Machine(base) {}
    veltrane::system::Host system{env, identity, registry, shell, files, clipboard};
    vsync::Host host{system, roots, vsync::local_disk()};
    vsync::Services services{host, cloud, {}, {}};
  };

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  fs::path base_;
  std::unique_ptr<Stage> stage_;
  vsync::EngineSlot slot_;
  // Short names for the stage's parts.
  sim::CloudFiles& cloud() { return stage_->cloud; }
};

TEST_F(SyncEngineTest, StartRebuildsTheMapFromThePlaceholdersAndConnects) {
  const auto a = mkfile(nullptr, {}, "a.txt", random_bytes(10, 1));
  const auto docs = mkdir(nullptr, {}, "Docs");
  const auto b = mkfile(&docs, {"Docs"}, "b.txt", random_bytes(10, 2));
  const auto hidden = mkfile(nullptr, {}, "behind-link.txt", random_bytes(10, 3));
  register_root();
  placeholder(root(), a);
  auto docs_path = placeholder(root(), docs);
  placeholder(docs_path, b);
  veltrane::platform::PlaceholderCreate foreign;
  foreign.name = "foreign.txt";
  foreign.identity = {'o', 't', 'h', 'e', 'r'};
  ASSERT_TRUE(cloud().create(root(), foreign));
  // A placeholder reached only through a link is not mapped.
  fs::create_directories(dir_ / "outside");
  veltrane::platform::SyncRootInfo outside;
  outside.id = "Veltrane!S-x!y";
  outside.path = dir_ / "outside";
  ASSERT_TRUE(stage_->roots.register_root(outside));
  placeholder(dir_ / "outside", hidden);
  fs::create_directory_symlink(dir_ / "outside", root() / "link");
  stage_->services.timings.long_poll = std::chrono::milliseconds(1234);

  start();
  ASSERT_TRUE(slot_.engine);
  EXPECT_FALSE(slot_.failed);
  auto& ctx = *slot_.engine->context();
  auto ids = ctx.entries();
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{a.id.to_string(), docs.id.to_string(), b.id.to_string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(ctx.path_of(b.id.to_string()), root() / "Docs" / "b.txt");
  EXPECT_TRUE(lines_->has(Level::Info, "карта заглушек построена"));
  EXPECT_TRUE(lines_->has(Level::Info, "синхронизация запущена"));
  auto idle = cloud().journal().entries("provider_status");
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].flags, veltrane::platform::cf::PROVIDER_STATUS_IDLE);
  EXPECT_EQ(ctx.status(), vsync::engine_status::WORKING);
  EXPECT_TRUE(fs::exists(root() / "desktop.ini")) << "the folder icon";
  EXPECT_EQ(ctx.timings().long_poll, std::chrono::milliseconds(1234)) << "the threads read the start's waits";

  // A second start drops the running engine first, so its own connection is no obstacle.
  start();
  ASSERT_TRUE(slot_.engine);
  EXPECT_EQ(cloud().journal().entries("connect").size(), 2u);
}

TEST_F(SyncEngineTest, ARefusedConnectFailsTheStartWithItsCauses) {
  register_root();
  struct Idle : vsync::cf::Handler {
    std::uint32_t fetch_data(const veltrane::platform::CallbackInfo&, std::int64_t, std::int64_t) override { return 0; }
    std::uint32_t on_delete(const veltrane::platform::CallbackInfo&, bool, bool) override { return 0; }
    std::uint32_t on_rename(const veltrane::platform::CallbackInfo&, const fs::path&, bool, bool) override { return 0; }
    void on_rename_done(const veltrane::platform::CallbackInfo&) override {}
  };
  auto other = vsync::cf::connect(cloud(), root(), std::make_shared<Idle>());
  ASSERT_TRUE(other);
  start();
  EXPECT_FALSE(slot_.engine);
  EXPECT_TRUE(slot_.failed);
  EXPECT_TRUE(lines_->has(Level::Error, "синхронизация не запущена: папка не подключена: "));
  std::lock_guard lock(lines_->mu);
  auto it = std::find_if(lines_->lines.begin(), lines_->lines.end(),
                         [](const auto& l) { return std::get<0>(l) == Level::Error; });
  ASSERT_NE(it, lines_->lines.end());
  EXPECT_GT(std::get<2>(*it).size(), std::string("синхронизация не запущена: папка не подключена: ").size())
      << "the cause follows";
}

TEST_F(SyncEngineTest, NoAccountFailsTheStart) {
  fs::remove(data() / session::kAccountKey);
  start();
  EXPECT_FALSE(slot_.engine);
  EXPECT_TRUE(slot_.failed);
  EXPECT_TRUE(lines_->has(Level::Error, "аккаунта нет, хотя вход выполнен"));
  vsync::EngineSlot untouched;
  vsync::start(nullptr, stage_->services, untouched);
  EXPECT_FALSE(untouched.failed) << "without a session nothing changes";
}

TEST_F(SyncEngineTest, OpeningAPlaceholderFetchesItInBlocks) {
  const Bytes big = random_bytes((2 << 20) + 1, 7);
  const Bytes small = random_bytes(5, 8);
  const auto f_big = mkfile(nullptr, {}, "big.bin", big);
  const auto f_small = mkfile(nullptr, {}, "small.bin", small);
  const auto f_empty = mkfile(nullptr, {}, "empty.bin", {});
  register_root();
  auto p_big = placeholder(root(), f_big);
  auto p_small = placeholder(root(), f_small);
  auto p_empty = placeholder(root(), f_empty);
  start();
  ASSERT_TRUE(slot_.engine);

  cloud().journal().clear();
  auto got = stage_->user.open_read(p_big, 7);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == big);
  EXPECT_EQ(transfers(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1 << 20}, {1 << 20, 1 << 20}, {2 << 20, 1}}));
  auto seen = progress();
  ASSERT_GE(seen.size(), 3u);
  const std::int64_t size = static_cast<std::int64_t>(big.size());
  EXPECT_EQ(std::vector<std::int64_t>(seen.end() - 3, seen.end()),
            (std::vector<std::int64_t>{size / 2 + (1 << 20) / 2, size / 2 + (2 << 20) / 2, size / 2 + size / 2}));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  cloud().journal().clear();
  got = stage_->user.open_read(p_small, 7);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == small);
  EXPECT_EQ(progress(), (std::vector<std::int64_t>{2, 4}));

  cloud().journal().clear();
  got = stage_->user.open_read(p_empty, 7);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(transfers().empty());
  EXPECT_TRUE(fs::is_empty(veltrane::system::data_dir(stage_->system) / "win-fetch"));
}

TEST_F(SyncEngineTest, TwoOpensOfOneFileAtOnceGetTheSameBytes) {
  const Bytes content = random_bytes((1 << 20) + 4096, 9);
  const auto f = mkfile(nullptr, {}, "twice.bin", content);
  register_root();
  auto p = placeholder(root(), f);
  start();
  ASSERT_TRUE(slot_.engine);
  std::optional<veltrane::platform::Result<std::vector<std::uint8_t>>> r1, r2;
  std::thread t1([&] { r1 = stage_->user.open_read(p, 7); });
  std::thread t2([&] { r2 = stage_->user.open_read(p, 8); });
  t1.join();
  t2.join();
  ASSERT_TRUE(*r1 && *r2);
  EXPECT_TRUE(**r1 == content);
  EXPECT_TRUE(**r2 == content);
}

TEST_F(SyncEngineTest, FailedFetchesAnswerTheirStatus) {
  const auto f = mkfile(nullptr, {}, "f.bin", random_bytes(5000, 10));
  register_root();
  auto p = placeholder(root(), f);
  start();
  ASSERT_TRUE(slot_.engine);
  auto& ctx = *slot_.engine->context();

  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_down();
  auto got = stage_->user.open_read(p, 7);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), status::CLOUD_FILE_NETWORK_UNAVAILABLE) << got.error().display();
  EXPECT_EQ(ctx.status(), vsync::engine_status::OFFLINE);
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  // The client may hold the nodes for down a while longer; every failure keeps the status.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    got = stage_->user.open_read(p, 7);
    if (got || std::chrono::steady_clock::now() > deadline) break;
    EXPECT_EQ(ctx.status(), vsync::engine_status::OFFLINE);
  }
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ctx.status(), vsync::engine_status::WORKING) << "until the next success";
}

TEST_F(SyncEngineTest, AStalePlaceholderIsNotInSync) {
  const auto f = mkfile(nullptr, {}, "f.bin", random_bytes(5000, 11));
  register_root();
  auto p = placeholder(root(), f);
  start();
  ASSERT_TRUE(slot_.engine);
  auto source = write_file("edit.bin", random_bytes(6000, 12));
  auto edited = session_.update_content(f.id.to_string(), cv(f), mv(f), source, 0);
  ASSERT_TRUE(edited) << edited.error().display();
  auto got = stage_->user.open_read(p, 7);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), status::CLOUD_FILE_NOT_IN_SYNC) << got.error().display();
}

// A placeholder whose size is not its version's: the open is refused as not in sync and nothing
// is handed over, whether the content would run past the size the system asked for or end short
// of it, and the placeholder keeps nothing on disk.
TEST_F(SyncEngineTest, ContentOfAnotherSizeThanThePlaceholdersIsRefusedAsNotInSync) {
  constexpr std::size_t M = 1 << 20;
  struct Case {
    const char* what;
    std::size_t content;
    std::uint64_t shown;
  };
  const Case cases[] = {
      {"longer, its one block past the size", 8192, 4096},
      {"shorter, every block within the size", 8192, 12288},
      {"longer, the first block just within the size", M + 1, M},
      {"empty", 0, 4096},
  };
  register_root();
  std::vector<fs::path> paths;
  for (const auto& c : cases) {
    const auto f = mkfile(nullptr, {}, "sized" + std::to_string(paths.size()) + ".bin",
                          random_bytes(c.content, static_cast<std::uint8_t>(20 + paths.size())));
    auto shown = item_of(f);
    shown.size = c.shown;
    auto p = vsync::cf::create_placeholder(cloud(), root(), shown);
    ASSERT_TRUE(p) << p.error().full_text();
    paths.push_back(*p);
  }
  start();
  ASSERT_TRUE(slot_.engine);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    cloud().journal().clear();
    auto got = stage_->user.open_read(paths[i], 7);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), status::CLOUD_FILE_NOT_IN_SYNC) << got.error().display() << warnings();
    for (const auto& [offset, length] : transfers()) EXPECT_EQ(length, 0) << "handed over at " << offset;
    auto facts = vsync::cf::read_placeholder(cloud(), paths[i]);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->on_disk_size, 0);
  }
  EXPECT_TRUE(lines_->has(Level::Warn, "размер содержимого не тот, что у заглушки")) << warnings();
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

TEST_F(SyncEngineTest, DeletesAndRenamesReachTheServer) {
  const auto gone = mkfile(nullptr, {}, "gone.txt", random_bytes(10, 20));
  const auto a = mkfile(nullptr, {}, "a.txt", random_bytes(10, 21));
  const auto docs = mkdir(nullptr, {}, "Docs");
  register_root();
  auto p_gone = placeholder(root(), gone);
  auto p_a = placeholder(root(), a);
  auto p_docs = placeholder(root(), docs);
  start();
  ASSERT_TRUE(slot_.engine);
  auto& ctx = *slot_.engine->context();

  ASSERT_TRUE(stage_->user.remove(p_gone, 7));
  auto trashed = session_.lookup_item(gone.id.to_string());
  ASSERT_TRUE(trashed) << trashed.error().display();
  EXPECT_EQ(trashed->parent, "trash");
  auto trash = session_.list_dir("trash");
  ASSERT_TRUE(trash) << trash.error().display();
  EXPECT_TRUE(std::any_of(trash->items.begin(), trash->items.end(),
                          [&](const SessionItem& i) { return i.id == gone.id.to_string(); }));
  EXPECT_FALSE(ctx.path_of(gone.id.to_string()));
  EXPECT_TRUE(lines_->has(Level::Info, "удалено в корзину"));

  // A rename keeps the parent, a move keeps the name; the completion rewrites the identity.
  const auto a_id = a.id.to_string();
  ASSERT_TRUE(stage_->user.rename(p_a, root() / "b.txt", 7));
  auto renamed = session_.lookup_item(a_id);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "b.txt");
  EXPECT_EQ(renamed->parent, "root");
  // The next rename sends the versions the completion wrote into the placeholder.
  const auto after_rename = vsync::PlaceholderIdentity::from_item(*renamed);
  ASSERT_TRUE(wait_for([&] {
    auto facts = vsync::cf::read_placeholder(cloud(), root() / "b.txt");
    return facts && facts->identity == after_rename;
  }));
  ASSERT_TRUE(stage_->user.rename(root() / "b.txt", p_docs / "b.txt", 7));
  auto moved = session_.lookup_item(a_id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->name, "b.txt");
  EXPECT_EQ(moved->parent, docs.id.to_string());
  EXPECT_EQ(ctx.path_of(a_id), p_docs / "b.txt");
  const auto want = vsync::PlaceholderIdentity::from_item(*moved);
  EXPECT_TRUE(wait_for([&] {
    auto facts = vsync::cf::read_placeholder(cloud(), p_docs / "b.txt");
    return facts && facts->identity == want && facts->in_sync;
  }));

  // Into a folder that is not one of ours.
  fs::create_directories(root() / "plain");
  auto refused = stage_->user.rename(p_docs / "b.txt", root() / "plain" / "b.txt", 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), status::CLOUD_FILE_NOT_IN_SYNC);
  EXPECT_TRUE(fs::exists(p_docs / "b.txt"));
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

TEST_F(SyncEngineTest, DroppingTheEngineEndsAnOpenInFlight) {
  const auto held = mkfile(nullptr, {}, "held.bin", random_bytes(300'000, 30));
  const auto later = mkfile(nullptr, {}, "later.bin", random_bytes(5000, 31));
  register_root();
  auto p_held = placeholder(root(), held);
  auto p_later = placeholder(root(), later);
  start();
  ASSERT_TRUE(slot_.engine);

  // With every node swallowing requests the download waits until it is cancelled.
  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_black_hole();
  std::optional<veltrane::platform::Result<std::vector<std::uint8_t>>> opened;
  std::thread reader([&] { opened = stage_->user.open_read(p_held, 7); });
  // The handler makes the fetch folder just before it starts the download.
  const auto fetch_dir = veltrane::system::data_dir(stage_->system) / "win-fetch";
  ASSERT_FALSE(fs::exists(fetch_dir));
  ASSERT_TRUE(wait_for([&] { return fs::exists(fetch_dir); }));
  const auto dropped_at = std::chrono::steady_clock::now();
  slot_.engine.reset();
  reader.join();
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().code(), status::CLOUD_FILE_REQUEST_CANCELED) << opened->error().display() << warnings();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, std::chrono::seconds(20)) << "ended by the cancel";

  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  auto next = stage_->user.open_read(p_later, 7);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code(), status::CLOUD_FILE_PROVIDER_NOT_RUNNING) << next.error().display();
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

TEST_F(SyncEngineTest, RenamingAPlaceholderTheMapDoesNotKnowMovesOnlyItsEntry) {
  const auto known = mkfile(nullptr, {}, "known.txt", random_bytes(10, 40));
  const auto unknown = mkfile(nullptr, {}, "unknown.txt", random_bytes(10, 41));
  register_root();
  auto p_known = placeholder(root(), known);
  start();
  ASSERT_TRUE(slot_.engine);
  auto& ctx = *slot_.engine->context();
  auto p_unknown = placeholder(root(), unknown);  // made after the map was built
  ASSERT_FALSE(ctx.path_of(unknown.id.to_string()));

  ASSERT_TRUE(stage_->user.rename(p_unknown, root() / "renamed.txt", 7));
  EXPECT_EQ(ctx.path_of(unknown.id.to_string()), root() / "renamed.txt");
  EXPECT_EQ(ctx.path_of(known.id.to_string()), p_known) << "another entry keeps its path";
  EXPECT_EQ(ctx.entries().size(), 2u);
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// The engine in a process of its own, killed while it hands a file to the system: the restart
// finds no temporary file of the dead fetch, and the reopen gets the file whole.
TEST_F(SyncEngineTest, AnEngineKilledMidFetchRestartsWithAnEmptyFetchFolder) {
  const Bytes content = random_bytes((3 << 20) + 100, 50);
  const auto f = mkfile(nullptr, {}, "killed.bin", content);
  register_root();
  const auto p = placeholder(root(), f);
  const auto fetch_dir = veltrane::system::data_dir(stage_->system) / "win-fetch";
  // The child's session takes the data folder's network lock.
  close_session();
  {
    Child child(VELTRANE_SESSION_CHILD, {"engine", data().string(), "base=" + base_.string(), "open=" + p.string()},
                plane().join_text() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> lines;
    while (lines.empty() || lines.back().rfind("held ", 0) != 0) {
      auto l = child.line(deadline);
      ASSERT_TRUE(l) << ::testing::PrintToString(lines);
      lines.push_back(*l);
    }
    ASSERT_TRUE(child.kill());
  }
  ASSERT_FALSE(fs::is_empty(fetch_dir)) << "the dead fetch left its temporary file";
  auto facts = vsync::cf::read_placeholder(cloud(), p);
  ASSERT_TRUE(facts);
  EXPECT_LT(facts->on_disk_size, static_cast<std::int64_t>(content.size())) << "one block of it is on disk";

  // A new process: its own session and stand-ins over the same folders.
  open_session();
  stage_ = std::make_unique<Stage>(base_);
  start();
  ASSERT_TRUE(slot_.engine);
  EXPECT_TRUE(fs::is_empty(fetch_dir));
  auto got = stage_->user.open_read(p, 7);
  ASSERT_TRUE(got) << got.error().display() << warnings();
  EXPECT_TRUE(*got == content);
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

TEST_F(SyncEngineTest, ADeleteTheServerCannotTakeIsRefusedAndTheFileStays) {
  const auto f = mkfile(nullptr, {}, "kept.txt", random_bytes(10, 60));
  register_root();
  auto p = placeholder(root(), f);
  start();
  ASSERT_TRUE(slot_.engine);
  auto& ctx = *slot_.engine->context();

  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_down();
  auto removed = stage_->user.remove(p, 7);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), status::CLOUD_FILE_NETWORK_UNAVAILABLE) << removed.error().display();
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(ctx.path_of(f.id.to_string()), p) << "still mapped";
  EXPECT_EQ(ctx.status(), vsync::engine_status::OFFLINE);
  EXPECT_TRUE(lines_->has(Level::Warn, "удаление не записано: "));
  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  auto item = session_.lookup_item(f.id.to_string());
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->parent, "root") << "not in the trash";
}

// The first rename onto t.txt never completes (the system only told of it); the item it named
// moves on, and a second file is renamed onto t.txt: its completion finds its own record.
TEST_F(SyncEngineTest, TwoRenamesOntoOneTargetLeaveTheSecondRecordForTheCompletion) {
  const auto a = mkfile(nullptr, {}, "a.txt", random_bytes(10, 61));
  const auto b = mkfile(nullptr, {}, "b.txt", random_bytes(10, 62));
  register_root();
  auto p_a = placeholder(root(), a);
  auto p_b = placeholder(root(), b);
  start();
  ASSERT_TRUE(slot_.engine);
  const auto& connection = slot_.engine->connection();
  const auto target = root() / "t.txt";
  auto told = [&](const fs::path& from, const fs::path& to, const vsync::Item& record) {
    veltrane::platform::CallbackInfo info;
    info.type = veltrane::platform::cf::CallbackType::NotifyRename;
    info.context = connection.callback_key();
    info.identity = vsync::PlaceholderIdentity::from_item(record).encode();
    info.process_id = 7;
    info.path = from.string();
    info.target_path = to.string();
    info.flags = veltrane::platform::cf::RENAME_FLAG_SOURCE_IN_SCOPE | veltrane::platform::cf::RENAME_FLAG_TARGET_IN_SCOPE;
    return stage_->user.dispatch(connection.connection_key(), info);
  };
  ASSERT_EQ(told(p_b, target, item_of(b)), status::SUCCESS);
  ASSERT_EQ(told(target, root() / "s.txt", item_of(b)), status::SUCCESS) << "b.txt leaves the name on the server";

  ASSERT_TRUE(stage_->user.rename(p_a, target, 7));
  auto renamed = session_.lookup_item(a.id.to_string());
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "t.txt");
  const auto want = vsync::PlaceholderIdentity::from_item(*renamed);
  EXPECT_TRUE(wait_for([&] {
    auto facts = vsync::cf::read_placeholder(cloud(), target);
    return facts && facts->identity == want && facts->in_sync;
  })) << "the completion applied a.txt's record";
  EXPECT_FALSE(slot_.engine->context()->renames().pending.take(target)) << "claimed";
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  return out;
}

TEST_F(SyncEngineTest, TheHydrationWorkersOutliveTheEngine) {
  const Bytes first = random_bytes(5000, 63), second = random_bytes(7000, 64);
  const auto f1 = mkfile(nullptr, {}, "first.bin", first);
  const auto f2 = mkfile(nullptr, {}, "second.bin", second);
  register_root();
  auto p1 = placeholder(root(), f1);
  auto p2 = placeholder(root(), f2);
  auto hydrated = [&](const fs::path& p, const Bytes& content) {
    auto facts = vsync::cf::read_placeholder(cloud(), p);
    return facts && facts->on_disk_size == static_cast<std::int64_t>(content.size());
  };
  auto settled = [&](const fs::path& p) { return wait_for([&] { return !vsync::local::hydration_queued(p); }); };
  auto workers = [] {
    auto names = thread_names();
    return std::make_pair(names.count("hydrate-0"), names.count("hydrate-1"));
  };
  start();
  ASSERT_TRUE(slot_.engine);
  ASSERT_TRUE(vsync::local::queue_hydration(cloud(), stage_->files, p1));
  ASSERT_TRUE(settled(p1));
  EXPECT_TRUE(hydrated(p1, first));
  ASSERT_TRUE(wait_for([&] { return workers() == std::make_pair<std::size_t, std::size_t>(1, 1); }));

  slot_.engine.reset();
  EXPECT_EQ(workers(), (std::make_pair<std::size_t, std::size_t>(1, 1)));
  // With no provider the attempt fails, and the path can be queued again.
  ASSERT_TRUE(vsync::local::queue_hydration(cloud(), stage_->files, p2));
  ASSERT_TRUE(settled(p2));
  EXPECT_FALSE(hydrated(p2, second));
  EXPECT_TRUE(lines_->has(Level::Info, "закреплённое не скачано: файл не скачан: "));

  start();
  ASSERT_TRUE(slot_.engine);
  ASSERT_TRUE(vsync::local::queue_hydration(cloud(), stage_->files, p2));
  ASSERT_TRUE(settled(p2));
  EXPECT_TRUE(hydrated(p2, second)) << warnings();
  EXPECT_EQ(workers(), (std::make_pair<std::size_t, std::size_t>(1, 1))) << "the same two";
  auto got = stage_->user.open_read(p2, 7);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == second);
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// Every regular file below `dir` with its bytes, links not followed.
std::map<std::string, std::string> engine_files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().lexically_relative(dir).string()] = {std::istreambuf_iterator<char>(in), {}};
  }
  return out;
}

// Links planted in the application-data folder where the engine keeps its own files, as a user
// who moved a profile folder by a link would have: the start, an open and a save of the state
// touch nothing behind them.
TEST_F(SyncEngineTest, LinksInTheDataFolderReachNothingOutsideIt) {
  const Bytes content = random_bytes(300'000, 60);
  const auto f = mkfile(nullptr, {}, "linked.bin", content);
  register_root();
  const auto p = placeholder(root(), f);
  const auto outside = dir_ / "Documents";
  fs::create_directories(outside / "Photos");
  const std::pair<const char*, std::string> mine[] = {
      {"thesis.doc", std::string(20'000, 't')},
      {"root.1.1", "named like a temporary file"},
      {"Photos/summer.jpg", std::string(5'000, 'p')},
      {"state.json", R"({"anchor": "abcd", "trash_purged_at": 1})"},
  };
  for (const auto& [name, bytes] : mine) std::ofstream(outside / name, std::ios::binary) << bytes;
  const auto data = veltrane::system::data_dir(stage_->system);
  fs::create_directories(data);
  fs::create_directory_symlink(outside, data / "win-fetch");
  const auto state = veltrane::system::sync_state_path(stage_->system);
  fs::create_symlink(outside / "state.json", state);
  fs::create_symlink(outside / "thesis.doc", state.parent_path() / "sync.json.tmp");
  const auto before = engine_files_below(outside);
  ASSERT_EQ(before.size(), 4u);

  start();
  ASSERT_TRUE(slot_.engine);
  auto& ctx = *slot_.engine->context();
  {
    std::lock_guard lock(ctx.state_lock());
    EXPECT_EQ(ctx.state(), vsync::SyncState{}) << "the state behind the link is not read";
  }
  EXPECT_TRUE(lines_->has(Level::Warn, "на месте своей папки чужое: отодвинуто"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "win-fetch")));
  auto got = stage_->user.open_read(p, 7);
  ASSERT_TRUE(got) << got.error().display() << warnings();
  EXPECT_TRUE(*got == content);
  {
    std::lock_guard lock(ctx.state_lock());
    vsync::SyncState{"0a", 2}.save(state);
  }
  EXPECT_EQ(vsync::SyncState::load(state), (vsync::SyncState{"0a", 2}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
  EXPECT_EQ(engine_files_below(outside), before);
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

namespace platform = veltrane::platform;

// The system's side of the transfers, with hooks around each: `before` may refuse one (its
// error), `after` acts once the stand-in has it, as a user or another thread would meanwhile.
struct HookedTransfers : platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  std::function<std::optional<platform::Error>(std::int64_t offset)> before;
  std::function<void(std::int64_t offset)> after;
  platform::Result<void> execute(const platform::Operation& op) override {
    const bool data = op.type == platform::cf::OperationType::TransferData && op.completion_status == status::SUCCESS;
    if (data && before)
      if (auto refused = before(op.offset)) return std::unexpected(*refused);
    auto r = CloudFilesWrapper::execute(op);
    if (data && r && after) after(op.offset);
    return r;
  }
};

// The other device's files in segments far smaller than a block, so that a download is still
// running when its first blocks reach the system.
constexpr SessionSetup kStreamSetup{kSessionChunks, kOtherChunks, std::nullopt};

class StreamedFetchTest : public SyncEngineTest {
 protected:
  StreamedFetchTest() : SyncEngineTest(kStreamSetup) {}
  HookedTransfers& start_hooked() {
    hooked_.emplace(cloud());
    services_.emplace(vsync::Services{stage_->host, *hooked_, {}, {}});
    vsync::start(&session_, *services_, slot_);
    return *hooked_;
  }
  void nodes_up() {
    for (std::size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(cluster_->node(i).set_up()) << "node " << i << " not bound again";
  }
  // Made over the stage's stand-in once SetUp has made it; destroyed after TearDown has let go
  // of the engine.
  std::optional<HookedTransfers> hooked_;
  std::optional<vsync::Services> services_;
};

// A fetch that ends before the file is whole: the system keeps the blocks it has as its cut-off
// rules say, the download does not run on, and the next open gets the server's file whole.
TEST_F(StreamedFetchTest, AFetchCutShortKeepsWhatTheSystemHasAndTheNextOpenGetsTheFile) {
  register_root();
  auto& hooks = start_hooked();
  ASSERT_TRUE(slot_.engine);
  auto& ctx = *slot_.engine->context();
  const auto parts = data() / "parts";

  // The file of the case being run.
  struct Current {
    ItemRecord record;
    fs::path path;
    Bytes now;  // what the server holds for it in the end
    std::optional<vsync::Item> edited;
    bool nodes_down = false;
  } current;
  // The blocks the stand-in took, in order.
  const auto blocks = [&] {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& t : transfers())
      if (t.second > 0) out.push_back(t);
    return out;
  };
  const auto all = [&](auto how) {
    for (std::size_t i = 0; i < kNodes; ++i) how(cluster_->node(i));
  };
  struct Case {
    const char* name;
    std::function<std::optional<platform::Error>(std::int64_t offset)> before;
    std::function<void(std::int64_t offset)> after;
    std::uint32_t status;
    const char* warning;  // the WARN line the fetch leaves, if any
    bool version_changed;
  };
  // The network's failure last: the client holds the nodes for down a while after it.
  const std::vector<Case> cases = {
      {"the system refuses the second block",
       [&](std::int64_t offset) -> std::optional<platform::Error> {
         if (offset != 1 << 20) return std::nullopt;
         return platform::Error::hresult(0x80070070, "диск полон");
       },
       nullptr, status::CLOUD_FILE_INSUFFICIENT_RESOURCES, "передача системе", false},
      {"a new version reaches the placeholder after the first block", nullptr,
       [&](std::int64_t offset) {
         if (offset != 0) return;
         current.now = random_bytes(100'000, 61);
         const auto item = item_of(current.record);
         auto edited = session_.update_content(item.id, item.content_version, item.metadata_version,
                                               write_file("edit.bin", current.now), 2000);
         ASSERT_TRUE(edited && edited->item) << (edited ? "no record" : edited.error().display());
         current.edited = *edited->item;
         // As the remote thread brings a new version to a placeholder in sync.
         std::lock_guard lock(ctx.placeholder_lock());
         ASSERT_TRUE(vsync::cf::update_from_item(cloud(), current.path, *edited->item, true));
       },
       status::CLOUD_FILE_NOT_IN_SYNC, nullptr, true},
      {"the download fails after the first block", nullptr,
       [&](std::int64_t offset) {
         if (offset != 0) return;
         all([](auto& n) { n.set_down(); });
         current.nodes_down = true;
       },
       status::CLOUD_FILE_NETWORK_UNAVAILABLE, "файл не скачан", false},
  };
  std::uint32_t seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = random_bytes(8 << 20, ++seed);
    current.record = mkfile(nullptr, {}, "cut " + std::to_string(seed) + ".bin", content);
    current.path = placeholder(root(), current.record);
    current.now = content;
    current.edited.reset();
    current.nodes_down = false;
    {
      std::lock_guard lock(lines_->mu);
      lines_->lines.clear();
    }
    cloud().journal().clear();
    hooks.before = c.before;
    hooks.after = c.after;

    auto got = stage_->user.open_read(current.path, 7);
    hooks.before = nullptr;
    hooks.after = nullptr;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.status) << got.error().display() << warnings();
    if (c.warning) {
      EXPECT_TRUE(lines_->has(Level::Warn, c.warning)) << warnings();
    }
    std::int64_t handed = 0, last = -1;
    for (const auto& [offset, length] : blocks()) {
      EXPECT_GT(offset, last) << "no block twice";
      last = offset;
      if (offset == handed) handed += length;
    }
    auto facts = vsync::cf::read_placeholder(cloud(), current.path);
    ASSERT_TRUE(facts);
    if (c.version_changed) {
      EXPECT_EQ(blocks().size(), 1u) << "nothing handed over after the change";
      EXPECT_EQ(facts->on_disk_size, 0) << "none of the old version's bytes under the new one";
      ASSERT_TRUE(current.edited);
      EXPECT_EQ(facts->identity, vsync::PlaceholderIdentity::from_item(*current.edited));
    } else {
      EXPECT_GE(handed, 1 << 20) << "blocks reached the system while the download ran";
      EXPECT_EQ(facts->on_disk_size, handed) << "what the system has stays";
      EXPECT_LT(facts->on_disk_size, static_cast<std::int64_t>(content.size()));
      EXPECT_TRUE(facts->in_sync);
      // Stopped, not finished: the part file is still in the spool.
      EXPECT_TRUE(fs::exists(parts / (current.record.blob.hex() + ".part"))) << "the download ran on to its end";
    }
    EXPECT_TRUE(fs::is_empty(veltrane::system::data_dir(stage_->system) / "win-fetch"));

    if (current.nodes_down) {
      // The client holds the nodes for down a while longer; opening after a network failure is
      // another test's.
      nodes_up();
      continue;
    }
    auto again = stage_->user.open_read(current.path, 7);
    ASSERT_TRUE(again) << again.error().display() << warnings();
    EXPECT_TRUE(*again == current.now);
  }
}

}  // namespace
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace {

// The system gets the bytes the download checked, not what the fetch file holds by the time a
// block goes: here the whole download lands while the first block waits, and something then
// writes over the fetch file.
TEST_F(StreamedFetchTest, BlocksAreTheCheckedBytesWhateverTheFetchFileHoldsLater) {
  register_root();
  auto& hooks = start_hooked();
  ASSERT_TRUE(slot_.engine);
  const Bytes content = random_bytes(6 << 20, 70);
  const auto record = mkfile(nullptr, {}, "overwritten.bin", content);
  const auto path = placeholder(root(), record);
  const auto fetch_dir = veltrane::system::data_dir(stage_->system) / "win-fetch";
  // The download's part file moved onto the fetch file: the download is through.
  const auto landed = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fetch_dir, ec))
      if (e.is_regular_file(ec) && e.file_size(ec) == content.size()) return e.path();
    return std::nullopt;
  };
  bool overwritten = false;
  hooks.before = [&](std::int64_t offset) -> std::optional<veltrane::platform::Error> {
    if (offset != 0) return std::nullopt;
    std::optional<fs::path> file;
    EXPECT_TRUE(wait_for([&] { return (file = landed()).has_value(); })) << "the download ends while a block waits";
    if (!file) return std::nullopt;
    std::fstream out(*file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(content.size(), '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    overwritten = out.good();
    return std::nullopt;
  };
  auto got = stage_->user.open_read(path, 7);
  hooks.before = nullptr;
  ASSERT_TRUE(got) << got.error().display() << warnings();
  EXPECT_TRUE(overwritten);
  EXPECT_TRUE(*got == content) << "the system has the file as the download checked it";
  EXPECT_TRUE(fs::is_empty(fetch_dir));
}

}  // namespace
}  // namespace cluster_state_testing
