// The sync engine's local thread over a signed-in session: new folders and files in the sync
// folder reach the server and become in-sync placeholders. The tests play the remote thread
// (they send Resume) and move the loop's clock instead of waiting for it.

#include "session_fixture.h"

#include <algorithm>
#include <set>

#include "store_core/log.h"
#include "veltrane/platform/sim.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/root.h"

namespace cluster_state_testing {
namespace local_thread {
namespace {

namespace fs = std::filesystem;
namespace sim = veltrane::platform::sim;
namespace vsync = veltrane::sync;
namespace local = veltrane::sync::local;
namespace platform = veltrane::platform;
using Level = store_core::log::Level;
using namespace std::chrono_literals;

struct Line {
  Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return {};
  }
};

struct Log : store_core::log::Sink {
  std::mutex mu;
  std::vector<Line> lines;
  void write(Level level, std::string_view, std::string_view message,
             std::span<const store_core::log::Field> fields) override {
    Line l{level, std::string(message), {}};
    for (const auto& f : fields) l.fields.emplace_back(std::string(f.name), f.value);
    std::lock_guard lock(mu);
    lines.push_back(std::move(l));
  }
  std::vector<Line> with(std::string_view message) {
    std::lock_guard lock(mu);
    std::vector<Line> out;
    for (const auto& l : lines)
      if (l.message.rfind(message, 0) == 0) out.push_back(l);
    return out;
  }
  // The index of the first line with this message and field value; -1 when there is none.
  long index(std::string_view message, std::string_view field, std::string_view value) {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].message == message && lines[i].field(field) == value) return static_cast<long>(i);
    return -1;
  }
};

template <class F>
bool eventually(F f, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The folder watcher of the stand-ins, or the test's own hand on the handler.
struct TestWatcher : platform::Watcher {
  sim::Watcher real;
  bool by_hand = false;
  std::optional<platform::Error> fail;
  std::mutex mu;
  platform::WatchHandler handler;
  platform::Result<std::unique_ptr<platform::Watch>> watch(const fs::path& root, platform::WatchHandler h) override {
    if (fail) return std::unexpected(*fail);
    if (!by_hand) return real.watch(root, std::move(h));
    std::lock_guard lock(mu);
    handler = std::move(h);
    return std::make_unique<platform::Watch>();
  }
  void fire(platform::WatchEvent::Kind kind, std::vector<fs::path> paths) {
    handler(std::expected<platform::WatchEvent, platform::Error>(platform::WatchEvent{kind, std::move(paths), false}));
  }
};

// Removes a path just before the engine's second look at it: after the look that sent it to the
// server, before the one that turns it into a placeholder.
struct VanishingFiles : platform::FilesWrapper {
  using FilesWrapper::FilesWrapper;
  std::mutex mu;
  std::map<std::string, int> looks;
  std::set<std::string> vanish;
  platform::Result<platform::FileAttributes> attributes(const fs::path& p, platform::Follow f) override {
    bool now = false;
    {
      std::lock_guard lock(mu);
      now = vanish.count(p.string()) && ++looks[p.string()] == 2;
    }
    if (now) fs::remove_all(p);
    return FilesWrapper::attributes(p, f);
  }
};

class SyncLocalTest : public SessionFixture {
 protected:
  SyncLocalTest() : SessionFixture(kItemsSetup) {}
  void SetUp() override {
    SessionFixture::SetUp();
    base_ = dir_ / "host";
    stage_ = std::make_unique<Stage>(base_);
    store_core::log::set_filter("debug");
    store_core::log::set_sink(log_);
  }
  void TearDown() override {
    slot_.engine.reset();
    EXPECT_TRUE(eventually([] { return local::running() == 0; }));
    stage_.reset();
    store_core::log::set_sink(nullptr);
    store_core::log::set_filter("info");
    SessionFixture::TearDown();
  }

  fs::path root() const { return base_ / "home" / "Veltrane"; }
  void start() {
    stage_->services.local = local::starter(stage_->deps());
    vsync::start(&session_, stage_->services, slot_);
  }
  void send(local::LocalMsg m) {
    ASSERT_TRUE(slot_.engine && slot_.engine->local());
    ASSERT_TRUE(slot_.engine->local()->sender().send(std::move(m)));
  }
  // Moves the loop's clock and waits until a turn that began at the new time has ended.
  void advance(std::chrono::nanoseconds by) {
    stage_->clock.advance(by);
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(stage_->clock.now().time_since_epoch()).count();
    ASSERT_TRUE(eventually([&] { return stage_->probe->settled.load() >= t; }));
  }
  // Moves the clock on by the debounce until the condition holds.
  template <class F>
  bool advance_until(F f) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      stage_->clock.advance(2s);
      std::this_thread::yield();
    }
    return true;
  }
  void register_root() {
    auto account = session_.account_id();
    ASSERT_TRUE(account && *account);
    ASSERT_TRUE(vsync::root::register_root(stage_->host, root(), **account));
  }
  void wait_applied(std::uint64_t n) {
    ASSERT_TRUE(eventually([&] { return stage_->probe->applied.load() >= n; }));
    advance(1ns);
  }
  std::size_t uploads_of(const fs::path& p) {
    auto all = log_->with("загрузка нового файла");
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.field("path") == p.string(); }));
  }
  fs::path write(const fs::path& rel, const Bytes& content) {
    auto p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
  }
  void append(const fs::path& p, const Bytes& content) {
    std::ofstream(p, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  std::set<std::string> names_in(const std::string& folder) {
    auto page = session_.list_dir(folder);
    EXPECT_TRUE(page) << page.error().display();
    std::set<std::string> out;
    if (page)
      for (const auto& i : page->items) out.insert(i.name);
    return out;
  }
  // The server item the placeholder at `p` names, when it is one of ours and in sync.
  std::optional<SessionItem> in_sync_item(const fs::path& p) {
    auto facts = vsync::cf::read_placeholder(cloud(), p);
    if (!facts || !facts->in_sync) return std::nullopt;
    auto item = session_.lookup_item(facts->identity.id);
    if (!item) return std::nullopt;
    return *item;
  }

  struct Stage {
    explicit Stage(const fs::path& base)
        : env{{{"LOCALAPPDATA", (base / "Local").string()}, {"USERPROFILE", (base / "home").string()}}},
          registry{base / "registry"},
          roots{base / "roots"} {}
    local::LocalDeps deps() {
      local::LocalDeps d;
      d.watcher = &watcher;
      d.files = &files;
      d.clock = &clock;
      d.probe = probe;
      return d;
    }
    sim::Environment env;
    sim::Identity identity;
    sim::Registry registry;
    sim::Shell shell;
    sim::Files sim_files;
    VanishingFiles files{sim_files};
    sim::Clipboard clipboard;
    veltrane::system::Host system{env, identity, registry, shell, sim_files, clipboard};
    sim::SyncRoots roots;
    sim::CloudFiles cloud{roots, sim::CloudSettings{std::chrono::milliseconds(60'000), 4}};
    sim::User user{cloud};
    vsync::Host host{system, roots, vsync::local_disk()};
    vsync::Services services{host, cloud, {}, {}};
    TestWatcher watcher;
    local::ManualClock clock;
    std::shared_ptr<local::LocalProbe> probe = std::make_shared<local::LocalProbe>();
  };

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  fs::path base_;
  std::unique_ptr<Stage> stage_;
  vsync::EngineSlot slot_;
  sim::CloudFiles& cloud() { return stage_->cloud; }
};

TEST_F(SyncLocalTest, TheResumeWalkPutsNewFoldersBeforeTheirFilesAndLeavesIgnoredNamesAndLinksAlone) {
  register_root();
  const Bytes a = random_bytes(5000, 1), top = random_bytes(300, 2);
  write("Docs/a.txt", a);
  write("Docs/Deeper/b.txt", random_bytes(10, 3));
  write("top.txt", top);
  for (const char* ignored : {"Thumbs.db", "THUMBS.DB", "~$draft.docx", "x.TMP", "y.partial", "z.crdownload"})
    write(ignored, random_bytes(10, 4));
  write("Docs/desktop.ini", random_bytes(10, 5));
  write(std::string("\xff\xfe.txt"), random_bytes(10, 6));
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "o.txt") << "outside";
  fs::create_directory_symlink(dir_ / "outside", root() / "dirlink");
  fs::create_symlink(root() / "top.txt", root() / "filelink");
  start();
  ASSERT_TRUE(slot_.engine);
  EXPECT_EQ(log_->with("наблюдение за папкой запущено").size(), 1u);
  const auto version = root_version();
  const auto late = write("late.txt", random_bytes(10, 14));
  wait_applied(1);  // the watcher's first event of it
  advance(1h);
  EXPECT_EQ(root_version(), version) << "nothing reaches the server before the first Resume";
  EXPECT_TRUE(log_->with("загрузка нового файла").empty());

  send(local::msg::Resume{});
  // A late event of the watcher may put a path off by the debounce.
  ASSERT_TRUE(advance_until([&] { return log_->with("файл загружен").size() == 4; }));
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
  ASSERT_GE(created, 0);
  EXPECT_LT(created, log_->index("загрузка нового файла", "path", (root() / "Docs" / "a.txt").string()));
  EXPECT_EQ(log_->with("имя не в Юникоде: пропущено").size(), 1u);

  // The engine's own placeholder writes come back as events; they are taken calmly.
  advance(1h);
  EXPECT_EQ(log_->with("загрузка нового файла").size(), 4u);
  EXPECT_EQ(log_->with("не записано").size(), 0u);
  EXPECT_EQ(slot_.engine->context()->status(), vsync::engine_status::WORKING);

  slot_.engine.reset();
  ASSERT_TRUE(eventually([] { return local::running() == 0; }));
  EXPECT_EQ(log_->with("наблюдение за папкой остановлено").size(), 1u);
}

TEST_F(SyncLocalTest, AFileWrittenInBurstsIsUploadedOnceAfterTheLast) {
  stage_->watcher.by_hand = true;
  start();
  ASSERT_TRUE(slot_.engine);
  send(local::msg::Resume{});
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
  const auto since = stage_->clock.now();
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

  for (std::size_t i = 0; i < kNodes; ++i) cluster_->node(i).set_up();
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
    std::lock_guard lock(stage_->files.mu);
    stage_->files.vanish = {(root() / "Fleeting").string(), file.string()};
  }
  send(local::msg::Resume{});
  ASSERT_TRUE(eventually([&] { return log_->with("удалено в корзину").size() == 2; }));
  auto folder_gone = log_->with("каталог исчез во время создания");
  ASSERT_EQ(folder_gone.size(), 1u);
  auto file_gone = log_->with("файл исчез во время загрузки");
  ASSERT_EQ(file_gone.size(), 1u);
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
