#pragma once

// The sync engine's local thread over a signed-in session: the engine started on the platform
// stand-ins, a log the tests read, a watcher they may play by hand and a clock they move. The
// tests play the remote thread (they send Resume); SyncRemoteTest runs the real one.

#include "session_fixture.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "store_core/log.h"
#include "veltrane/platform/sim.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/remote.h"
#include "veltrane/sync/root.h"

namespace cluster_state_testing {
namespace local_thread {

namespace fs = std::filesystem;
namespace sim = veltrane::platform::sim;
namespace vsync = veltrane::sync;
namespace local = veltrane::sync::local;
namespace remote = veltrane::sync::remote;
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
  // Runs on the writing thread before the line is kept; set before the engine starts.
  std::function<void(const Line&)> on_line;
  void write(Level level, std::string_view, std::string_view message,
             std::span<const store_core::log::Field> fields) override {
    Line l{level, std::string(message), {}};
    for (const auto& f : fields) l.fields.emplace_back(std::string(f.name), f.value);
    if (on_line) on_line(l);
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
  // Lines whose message starts with `start`, of one level or of any.
  std::size_t count(std::string_view start, std::optional<Level> level = std::nullopt) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const Line& l) {
      return l.message.rfind(start, 0) == 0 && (!level || l.level == *level);
    }));
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) {
      out += "\n" + l.message;
      for (const auto& [n, v] : l.fields) out += " " + n + "=" + v;
    }
    return out;
  }
  std::string warnings() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines)
      if (l.level == Level::Warn) out += "\n" + l.message;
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
// server, before the one that turns it into a placeholder. Or runs a test's action just before
// the engine's n-th look at a path from now on (`at_look`), or fails renames.
struct VanishingFiles : platform::FilesWrapper {
  using FilesWrapper::FilesWrapper;
  std::mutex mu;
  std::map<std::string, int> looks;
  std::set<std::string> vanish;
  std::map<std::string, std::pair<int, std::function<void()>>> actions;
  void at_look(const fs::path& p, int n, std::function<void()> action) {
    std::lock_guard lock(mu);
    actions[p.string()] = {n, std::move(action)};
  }
  platform::Result<platform::FileAttributes> attributes(const fs::path& p, platform::Follow f) override {
    bool now = false;
    std::function<void()> action;
    {
      std::lock_guard lock(mu);
      now = vanish.count(p.string()) && ++looks[p.string()] == 2;
      if (auto it = actions.find(p.string()); it != actions.end() && --it->second.first == 0) {
        action = std::move(it->second.second);
        actions.erase(it);
      }
    }
    if (now) fs::remove_all(p);
    if (action) action();
    return FilesWrapper::attributes(p, f);
  }
  // Fails the next renames it is told to, once each.
  std::atomic<int> failing_renames{0};
  platform::Result<void> rename(const fs::path& from, const fs::path& to) override {
    int n = failing_renames.load();
    while (n > 0 && !failing_renames.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) return std::unexpected(platform::Error::system(32, "файл занят"));
    return FilesWrapper::rename(from, to);
  }
};

// Fails the next placeholder conversions it is told to, once each, and creating the placeholder
// of one name, once.
struct FlakyCloud : platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  std::atomic<int> failing_converts{0};
  std::mutex mu;
  std::string fail_name;
  platform::Result<void> create(const fs::path& parent, const platform::PlaceholderCreate& entry) override {
    {
      std::lock_guard lock(mu);
      if (!fail_name.empty() && entry.name == fail_name) {
        fail_name.clear();
        return std::unexpected(platform::Error::hresult(platform::hresult::ACCESS_DENIED, "не создано"));
      }
    }
    return CloudFilesWrapper::create(parent, entry);
  }
  // Marking this path in or out of sync fails so.
  fs::path fail_mark_path;
  std::optional<platform::Error> fail_mark;
  platform::Result<void> set_in_sync(const fs::path& p, bool in_sync) override {
    {
      std::lock_guard lock(mu);
      if (fail_mark && p.lexically_normal() == fail_mark_path.lexically_normal()) return std::unexpected(*fail_mark);
    }
    return CloudFilesWrapper::set_in_sync(p, in_sync);
  }
  platform::Result<void> convert(const fs::path& p, std::span<const std::uint8_t> identity,
                                 std::uint32_t flags) override {
    int n = failing_converts.load();
    while (n > 0 && !failing_converts.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) return std::unexpected(platform::Error::hresult(0x80070005, "нет доступа"));
    return CloudFilesWrapper::convert(p, identity, flags);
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
    EXPECT_TRUE(eventually([] { return local::running() == 0 && remote::running() == 0; }));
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
  bool advance_until(F f, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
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
  // Stores the nodes have received, of every kind.
  std::uint64_t stores() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < kNodes; ++i) n += cluster_->node(i).stores();
    return n;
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
    // `pin_roots`: the root is pinned as it connects (the desktop demo's setting).
    explicit Stage(const fs::path& base, bool pin_roots = false)
        : env{{{"LOCALAPPDATA", (base / "Local").string()},
               {"USERPROFILE", (base / "home").string()},
               {"COMPUTERNAME", "PC"}}},
          registry{base / "registry"},
          roots{base / "roots"},
          cloud{roots, sim::CloudSettings{std::chrono::milliseconds(60'000), 4, pin_roots}} {}
    local::LocalDeps deps() {
      local::LocalDeps d;
      d.watcher = &watcher;
      d.files = &files;
      d.clock = &clock;
      d.probe = probe;
      d.system = &system;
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
    sim::CloudFiles cloud;
    FlakyCloud flaky{cloud};
    sim::User user{cloud};
    vsync::Host host{system, roots, vsync::local_disk()};
    vsync::Services services{host, flaky, {}, {}};
    TestWatcher watcher;
    local::ManualClock clock;
    std::shared_ptr<local::LocalProbe> probe = std::make_shared<local::LocalProbe>();
    std::shared_ptr<remote::RemoteProbe> remote_probe = std::make_shared<remote::RemoteProbe>();
  };

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  fs::path base_;
  std::unique_ptr<Stage> stage_;
  vsync::EngineSlot slot_;
  sim::CloudFiles& cloud() { return stage_->cloud; }
};

// A session's root read every 50 ms, so a change on the server is seen at once.
inline void quick_root_polls(const store_ffi::Session& s) {
  auto st = s.state();
  std::lock_guard lock(st->poll_mu);
  st->root_poll = 50ms;
}

// The remote thread's waits, short enough for a test to see each of them run out.
inline void short_remote_waits(vsync::SyncTimings& t) {
  t.first_pass_retry = 100ms;
  t.long_poll = 2'000ms;
  t.poll_error = 100ms;
  t.signed_out = 100ms;
  t.unreached = 100ms;
  t.delta_retry = 100ms;
}

// The engine with its remote thread too, on short waits: a root change is seen within a fraction
// of a second. The local thread still runs on the clock the tests move.
class SyncRemoteTest : public SyncLocalTest {
 protected:
  void SetUp() override {
    SyncLocalTest::SetUp();
    quick_polls();
    short_waits();
  }
  void quick_polls() { quick_root_polls(session_); }
  // The remote thread's waits; set again on a new stage.
  void short_waits() { short_remote_waits(stage_->services.timings); }
  fs::path state_file() const { return veltrane::system::sync_state_path(stage_->system); }
  void start() {
    remote::RemoteDeps deps;
    deps.files = &stage_->files;
    deps.probe = stage_->remote_probe;
    stage_->services.remote = remote::spawner(deps);
    SyncLocalTest::start();
    ASSERT_TRUE(slot_.engine);
  }
  // Until the remote thread has finished this many passes.
  void passes(std::uint64_t n) {
    ASSERT_TRUE(eventually([&] { return stage_->remote_probe->passes.load() >= n; })) << log_->warnings();
  }
  std::optional<vsync::cf::PlaceholderFacts> facts(const fs::path& p) { return vsync::cf::read_placeholder(cloud(), p); }
  // The placeholder at `p` names the item.
  bool names(const fs::path& p, const std::string& id) {
    auto f = facts(p);
    return f && f->identity.id == id;
  }
  SessionItem item(const std::string& id) {
    auto i = session_.lookup_item(id);
    EXPECT_TRUE(i) << i.error().display();
    return i ? *i : SessionItem{};
  }
  // Every path below `top`, relative to it.
  static std::set<std::string> tree(const fs::path& top) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
      out.insert(it->path().lexically_relative(top).string());
    return out;
  }
};

}  // namespace local_thread
}  // namespace cluster_state_testing
