// Real programs in the synced folder of two devices of one account, both engines in this process
// on the Linux stand-in with its intercepting layer (set up by sync::LinuxEngine as the program
// does): editors' saves, git, tar, mv and rm -rf, sqlite3 in WAL mode, cat on the other device.
// Each case ends with both folders the same tree (names, sizes, bytes, the same items at the same
// versions), nothing in the trash the programs did not delete, and no yielded names or conflict
// copies. A delete or rename the provider refuses is refused to the program.

#include "sync_local_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <thread>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "veltrane/platform/sim_fuse.h"
#include "veltrane/platform/sim_machine.h"
#include "veltrane/sync/stand_ins.h"

extern char** environ;

namespace cluster_state_testing {
namespace sync_programs {

namespace fs = std::filesystem;
namespace sim = veltrane::platform::sim;
namespace vsync = veltrane::sync;
namespace platform = veltrane::platform;
using local_thread::eventually;
using local_thread::Log;
using local_thread::quick_root_polls;
using local_thread::short_remote_waits;
using store_core::log::Level;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the other device may take to be in step after the programs' last write.
constexpr auto kInStep = 15s;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int code = -1;
  std::string out;  // stdout and stderr together
};

// The programs' environment: the machine's, with git kept off the user's own configuration, and
// OUTSIDE naming a folder that is in neither synced folder.
std::vector<std::string> program_env(const fs::path& home, const fs::path& outside) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("GIT_") || v.starts_with("LC_ALL=") || v.starts_with("OUTSIDE="))
      continue;
    env.emplace_back(v);
  }
  for (const char* more : {"GIT_AUTHOR_NAME=Dev", "GIT_AUTHOR_EMAIL=dev@example.org", "GIT_COMMITTER_NAME=Dev",
                           "GIT_COMMITTER_EMAIL=dev@example.org", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_COUNT=2",
                           "GIT_CONFIG_KEY_0=gc.autoDetach", "GIT_CONFIG_VALUE_0=false", "GIT_CONFIG_KEY_1=init.defaultBranch",
                           "GIT_CONFIG_VALUE_1=main", "LC_ALL=C"})
    env.emplace_back(more);
  env.push_back("HOME=" + home.string());
  env.push_back("OUTSIDE=" + outside.string());
  return env;
}

// A program started in a folder; its stdin a pipe when asked for, its output kept in a file.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& home, const fs::path& outside,
          const fs::path& out, bool with_stdin)
      : out_(out) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in[2] = {-1, -1};
    if (fd < 0 || (with_stdin && ::pipe2(in, O_CLOEXEC) != 0)) return;
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, fd, 1);
    ::posix_spawn_file_actions_adddup2(&fa, fd, 2);
    if (with_stdin) {
      ::posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    } else {
      ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_text = program_env(home, outside);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(fd);
    if (with_stdin) {
      ::close(in[0]);
      in_ = in[1];
    }
  }
  ~Program() { (void)end(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What it wrote so far.
  std::string output() const { return read_bytes(out_); }
  // Closes its stdin and waits for its end.
  Ran end() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      ran_.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      std::ifstream in(out_, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      ran_.out = s.str();
    }
    return ran_;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int in_ = -1;
  Ran ran_;
};

// Holds the engine's placeholder updates of one path while set, so that the folder keeps the
// item's old versions after another device changed it.
struct HeldUpdates : platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  std::mutex mu;
  std::condition_variable cv;
  fs::path held;
  int waiting = 0;
  platform::Result<void> update(const fs::path& path, const std::optional<platform::FsMetadata>& metadata,
                                std::span<const std::uint8_t> identity, std::uint32_t flags) override {
    {
      std::unique_lock lock(mu);
      if (!held.empty() && path == held) {
        ++waiting;
        cv.notify_all();
        cv.wait_for(lock, 120s, [&] { return held.empty(); });
        --waiting;
      }
    }
    return CloudFilesWrapper::update(path, metadata, identity, flags);
  }
  void hold(const fs::path& p) {
    std::lock_guard lock(mu);
    held = p;
    cv.notify_all();
  }
  bool wait_held(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return waiting > 0; });
  }
};

// One device: a simulated machine below `base`, its engine set up by LinuxEngine.
struct Device {
  Device(const fs::path& b, const std::string& name) : machine(b), base(b) {
    machine.env.set("COMPUTERNAME", name);
  }
  fs::path folder() const { return base / "home" / "Veltrane"; }
  void start(const store_ffi::Session& s) {
    quick_root_polls(s);
    vsync::local::LocalDeps local;
    local.system = &system;
    vsync::remote::RemoteDeps remote;
    remote.probe = probe;
    const auto set_up = engine.services(local, remote);
    vsync::Services services{set_up.host, updates, set_up.local, set_up.remote};
    short_remote_waits(services.timings);
    services.timings.retry = 2'000ms;
    vsync::start(&s, services, slot);
  }
  bool mounted() { return engine.layer() && engine.layer()->mounted(folder()); }
  std::optional<vsync::cf::PlaceholderFacts> facts(const fs::path& p) {
    return vsync::cf::read_placeholder(machine.cloud, p);
  }

  sim::Machine machine;
  fs::path base;
  veltrane::system::Host system{machine.env,   machine.identity, machine.registry,
                                machine.shell, machine.files,    machine.clipboard};
  vsync::LinuxEngine engine{system, machine.roots, machine.cloud, machine.watcher};
  HeldUpdates updates{engine.api()};
  std::shared_ptr<vsync::remote::RemoteProbe> probe = std::make_shared<vsync::remote::RemoteProbe>();
  vsync::EngineSlot slot;
};

struct Entry {
  bool dir = false;
  std::uintmax_t size = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;

// Every entry below `top` as programs see it (links not followed), relative to it.
Tree tree_of(const fs::path& top) {
  Tree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    Entry e;
    e.dir = it->is_directory(ec);
    if (!e.dir) e.size = it->file_size(ec);
    out[it->path().lexically_relative(top).string()] = e;
  }
  return out;
}

// The engines' log, which also tells a waiting test that something happened.
struct ActivityLog : Log {
  std::mutex seen_mu;
  std::condition_variable seen_cv;
  std::uint64_t written = 0;
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const store_core::log::Field> fields) override {
    Log::write(level, target, message, fields);
    std::lock_guard lock(seen_mu);
    ++written;
    seen_cv.notify_all();
  }
  std::uint64_t lines_so_far() {
    std::lock_guard lock(seen_mu);
    return written;
  }
  // Until a line after the `seen`-th is written, or the wait ends.
  void wait_after(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(seen_mu);
    seen_cv.wait_for(lock, limit, [&] { return written > seen; });
  }
};

class SyncProgramsTest : public SessionFixture {
 protected:
  SyncProgramsTest() : SessionFixture(kItemsSetup) {}

  std::vector<store_proto::PeerId> more_devices() override { return device_of(dir_ / "data-b"); }

  void SetUp() override {
    if (auto usable = sim::fuse_available(); !usable) GTEST_SKIP() << "no FUSE here: " << usable.error().display();
    if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh";
    SessionFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store_client::keys::write_account_file(account_file(), dir_ / "data-b" / session::kAccountKey));
    auto b = store_ffi::Session::open(dir_ / "data-b", plane().join_text());
    ASSERT_TRUE(b) << b.error().display();
    session_b_ = std::move(*b);
    // An unreachable server is told within seconds, as the fixtures' clients do.
    for (auto* s : {&session_, &session_b_}) {
      auto& c = s->state()->settings;
      c.connect_timeout = 2s;
      c.api.call_deadline = 5s;
      c.api.connect_limit = 2s;
      c.api.stream_limit = 2s;
    }
    fs::create_directories(home());
    fs::create_directories(outside());
    store_core::log::set_filter("debug");
    store_core::log::set_sink(log_);
    a_ = std::make_unique<Device>(dir_ / "host-a", "PCA");
    b_ = std::make_unique<Device>(dir_ / "host-b", "PCB");
    a_->start(session_);
    b_->start(session_b_);
    ASSERT_TRUE(a_->slot.engine && b_->slot.engine) << log_->warnings();
    if (!a_->mounted() || !b_->mounted()) GTEST_SKIP() << "the folders are not mounted here" << log_->warnings();
    ASSERT_TRUE(eventually([&] { return a_->probe->passes.load() > 0 && b_->probe->passes.load() > 0; }))
        << log_->warnings();
  }
  void TearDown() override {
    if (a_) a_->updates.hold({});
    if (b_) b_->slot.engine.reset();
    if (a_) a_->slot.engine.reset();
    EXPECT_TRUE(eventually([] { return vsync::local::running() == 0 && vsync::remote::running() == 0; }));
    b_.reset();
    a_.reset();
    session_b_.shutdown();
    store_core::log::set_sink(nullptr);
    store_core::log::set_filter("info");
    if (!dir_.empty()) SessionFixture::TearDown();
  }

  fs::path home() const { return dir_ / "user-home"; }
  // Where the tests keep what is not in either folder.
  fs::path outside() const { return dir_ / "outside"; }

  // Runs a shell script in a folder to its end.
  Ran sh(const std::string& script, const fs::path& cwd) {
    Program p({"sh", "-c", script}, cwd, home(), outside(), outside() / fmt::format("out-{}", ++runs_), false);
    return p.end();
  }
  std::unique_ptr<Program> start(const std::vector<std::string>& argv, const fs::path& cwd) {
    return std::make_unique<Program>(argv, cwd, home(), outside(), outside() / fmt::format("out-{}", ++runs_), true);
  }
  bool have(const std::string& program) { return sh("command -v " + program, outside()).code == 0; }

  // Empty when both folders hold the same tree with the same items at the same versions, all in
  // sync; else the first difference.
  std::string difference() {
    const Tree ta = tree_of(a_->folder()), tb = tree_of(b_->folder());
    for (const auto& [rel, e] : ta) {
      auto it = tb.find(rel);
      if (it == tb.end()) return "only on A: " + rel;
      if (!(it->second == e))
        return fmt::format("{}: A {} bytes, B {} bytes{}", rel, e.size, it->second.size, e.dir != it->second.dir ? ", kinds differ" : "");
      const auto name = fs::path(rel).filename().string();
      if (vsync::local::is_ignored_name(name)) continue;
      auto fa = a_->facts(a_->folder() / rel);
      auto fb = b_->facts(b_->folder() / rel);
      if (!fa || !fb) return fmt::format("{}: not a placeholder on {}", rel, fa ? "B" : "A");
      if (!fa->in_sync || !fb->in_sync) return fmt::format("{}: not in sync on {}", rel, fa->in_sync ? "B" : "A");
      if (!(fa->identity == fb->identity)) return rel + ": another item or version on B";
    }
    for (const auto& [rel, e] : tb)
      if (!ta.count(rel)) return "only on B: " + rel;
    return {};
  }
  // Waits until the other device is in step; how long it took. The trees are compared again
  // whenever an engine has logged something, and at least every half second: a walk of both
  // mounts after every yield would hold the engines up.
  std::optional<std::chrono::milliseconds> in_step(std::chrono::seconds limit = kInStep) {
    const auto from = Clock::now();
    std::string last;
    bool ok = false;
    for (;;) {
      const auto seen = log_->lines_so_far();
      if ((last = difference()).empty()) {
        ok = true;
        break;
      }
      if (Clock::now() - from > limit) break;
      log_->wait_after(seen, 500ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    if (!ok) {
      // SUITE_LOG=1 in the environment gives the engines' whole log instead of their warnings.
      ADD_FAILURE() << "not in step within " << limit.count() << " s: " << last << (std::getenv("SUITE_LOG") ? log_->all() : log_->warnings());
      return std::nullopt;
    }
    std::cout << "[ in step  ] after " << took.count() << " ms\n";
    return took;
  }
  // Both folders' files hold the same bytes: B's are read through its mount, fetched at the open,
  // a few at once as programs would. The folder's own settings file (an ignored name) is each
  // device's.
  void same_bytes() {
    std::vector<std::string> files;
    for (const auto& [rel, e] : tree_of(a_->folder()))
      if (!e.dir && !vsync::local::is_ignored_name(fs::path(rel).filename().string())) files.push_back(rel);
    std::mutex mu;
    std::vector<std::string> differ;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
      readers.emplace_back([&] {
        for (std::size_t i; (i = next++) < files.size();) {
          if (read_bytes(a_->folder() / files[i]) == read_bytes(b_->folder() / files[i])) continue;
          std::lock_guard lock(mu);
          differ.push_back(files[i]);
        }
      });
    for (auto& r : readers) r.join();
    EXPECT_TRUE(differ.empty()) << "bytes differ: " << differ.front();
  }
  // The names in the server trash, at any depth below its day folders.
  std::multiset<std::string> trash() {
    std::multiset<std::string> out;
    std::vector<std::string> folders{"trash"};
    bool top = true;
    while (!folders.empty()) {
      const auto f = folders.back();
      folders.pop_back();
      std::optional<std::string> after;
      do {
        auto page = session_.list_dir(f, after);
        EXPECT_TRUE(page) << page.error().display();
        if (!page) return out;
        for (const auto& i : page->items) {
          if (i.is_dir) folders.push_back(i.id);
          if (!top || !i.is_dir) out.insert(i.name);
        }
        after = page->next;
      } while (after);
      top = false;
    }
    return out;
  }
  // Nothing either device made of its own: no names yielded to the server's, no conflict copies.
  void nothing_made_up() {
    for (const auto& [rel, e] : tree_of(a_->folder())) {
      const auto name = fs::path(rel).filename().string();
      EXPECT_EQ(name.find("(PCA"), std::string::npos) << rel;
      EXPECT_EQ(name.find("(PCB"), std::string::npos) << rel;
      EXPECT_EQ(name.find("конфликт"), std::string::npos) << rel;
    }
    EXPECT_EQ(log_->count("конфликт содержимого"), 0u) << log_->all();
    EXPECT_EQ(log_->count("имя занято на сервере"), 0u) << log_->all();
  }

  std::shared_ptr<ActivityLog> log_ = std::make_shared<ActivityLog>();
  store_ffi::Session session_b_;
  std::unique_ptr<Device> a_, b_;
  int runs_ = 0;
};

// ---- programs' file operations, as a table ----

struct Case {
  const char* name;
  std::string setup;               // run in A's folder, then both are in step
  std::vector<std::string> steps;  // each run in A's folder, then both are in step
  // The names the programs deleted, which the trash may hold (any number of each).
  std::set<std::string> trashed;
  std::chrono::seconds limit = kInStep;
};

std::string print_files(int n, const std::string& dir) {
  return fmt::format("mkdir -p {0} && i=0; while [ $i -lt {1} ]; do printf 'file %s\\n' $i > {0}/f$i.txt; i=$((i+1)); done",
                     dir, n);
}

std::set<std::string> numbered(int n) {
  std::set<std::string> out{"big"};
  for (int i = 0; i < n; ++i) out.insert(fmt::format("f{}.txt", i));
  return out;
}

const Case kCases[] = {
    // An editor's atomic save: a temporary beside the file, renamed over it, 50 times.
    {"AtomicSave50",
     "printf 'version 0\\n' > notes.txt",
     {"i=1; while [ $i -le 50 ]; do printf 'version %s\\n' $i > .goutputstream-$i && mv .goutputstream-$i notes.txt && "
      "i=$((i+1)); done"},
     {}},
    // A backup save: the old file kept as f~, the new one written, the backup removed.
    {"BackupSave",
     "printf 'first draft\\n' > letter.txt",
     {"mv letter.txt letter.txt~ && printf 'second draft, longer\\n' > letter.txt && rm letter.txt~"},
     {"letter.txt~"}},
    // LibreOffice's lock file held beside the document while it is saved.
    {"LockFileBesideSave",
     "printf 'odt 1' > report.odt",
     {"printf 'Dev,host,/home/dev;' > '.~lock.report.odt#'",
      "printf 'odt 2 saved' > lu1234.tmp && mv lu1234.tmp report.odt",
      "rm '.~lock.report.odt#'"},
     {".~lock.report.odt#"}},
    {"CaseOnlyRename", "printf 'read me\\n' > Readme.md", {"mv Readme.md README.md"}, {}},
    // Two names swapped through a third, then one of them edited.
    {"SwapThenEdit",
     "printf 'alpha\\n' > a.txt && printf 'beta\\n' > b.txt",
     {"mv a.txt swap.tmp~ && mv b.txt a.txt && mv swap.tmp~ b.txt && printf 'edited\\n' >> a.txt"},
     {}},
    // An archive of 2,000 files in 20 folders, made outside, unpacked into the folder.
    {"UnpackTarOf2000",
     "cd \"$OUTSIDE\" && mkdir src && d=0; while [ $d -lt 20 ]; do mkdir src/d$d; f=0; while [ $f -lt 100 ]; do "
     "printf 'folder %s file %s\\n' $d $f > src/d$d/f$f.txt; f=$((f+1)); done; d=$((d+1)); done && "
     "tar -cf two-thousand.tar -C src .",
     {"tar -xf \"$OUTSIDE/two-thousand.tar\""},
     {},
     240s},
    // A folder of 500 files moved, then removed with everything in it.
    {"MoveAndRemoveFolderOf500",
     print_files(500, "big"),
     {"mv big moved", "rm -rf moved"},
     [] {
       auto s = numbered(500);
       s.insert("moved");
       return s;
     }()},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SyncProgramsCase : public SyncProgramsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SyncProgramsCase, BothFoldersEndTheSame) {
  const Case& c = GetParam();
  auto setup = sh(c.setup, a_->folder());
  ASSERT_EQ(setup.code, 0) << setup.out;
  ASSERT_TRUE(in_step(std::max(c.limit, 60s)));
  for (const auto& step : c.steps) {
    auto ran = sh(step, a_->folder());
    ASSERT_EQ(ran.code, 0) << step << "\n" << ran.out << log_->warnings();
    ASSERT_TRUE(in_step(c.limit)) << step;
  }
  same_bytes();
  nothing_made_up();
  for (const auto& name : trash()) EXPECT_TRUE(c.trashed.count(name)) << "in the trash: " << name;
}

INSTANTIATE_TEST_SUITE_P(Programs, SyncProgramsCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace sync_programs
}  // namespace cluster_state_testing

namespace cluster_state_testing {
namespace sync_programs {

// git: a clone of a repository made outside, two commits, an older commit checked out and back,
// gc; the repository is sound on both devices, the other's read through its own folder.
TEST_F(SyncProgramsTest, GitCloneCommitsCheckoutAndGcLeaveASoundRepositoryOnBoth) {
  if (!have("git")) GTEST_SKIP() << "no git here";
  auto made = sh("git init -q origin && cd origin && printf 'hello\\n' > README && mkdir src && "
                 "printf 'int main() { return 0; }\\n' > src/main.c && git add . && git commit -qm one",
                 outside());
  ASSERT_EQ(made.code, 0) << made.out;
  const std::vector<std::string> steps{
      "git clone -q \"$OUTSIDE/origin\" proj",
      "cd proj && printf 'hello again\\n' >> README && git commit -qam two && printf 'notes\\n' > NOTES && "
      "git add NOTES && git commit -qm three",
      "cd proj && git checkout -q HEAD~2",
      "cd proj && git checkout -q main",
      "cd proj && git gc -q",
  };
  for (const auto& step : steps) {
    auto ran = sh(step, a_->folder());
    ASSERT_EQ(ran.code, 0) << step << "\n" << ran.out << log_->warnings();
    ASSERT_TRUE(in_step()) << step;
  }
  const std::string check = "cd proj && git fsck --full --strict && git log --format='%H %s' && git status --porcelain";
  auto on_a = sh(check, a_->folder());
  ASSERT_EQ(on_a.code, 0) << on_a.out;
  EXPECT_NE(on_a.out.find(" three\n"), std::string::npos) << on_a.out;
  auto on_b = sh("cd proj && git fsck --full --strict && git log --format='%H %s'", b_->folder());
  ASSERT_EQ(on_b.code, 0) << on_b.out;
  EXPECT_EQ(on_a.out, on_b.out);
  ASSERT_TRUE(in_step());
  same_bytes();
  nothing_made_up();
}

// sqlite3 in WAL mode: 100 transactions of 10 rows, with an idle pause halfway while the
// database is open; the database is whole on both devices.
TEST_F(SyncProgramsTest, SqliteInWalModeIsWholeOnBothDevices) {
  if (!have("sqlite3")) GTEST_SKIP() << "no sqlite3 here";
  auto transactions = [](int from, int to) {
    std::string out;
    for (int t = from; t < to; ++t) {
      out += "BEGIN;\n";
      for (int r = 0; r < 10; ++r) out += fmt::format("INSERT INTO t(v) VALUES('row {} of {}');\n", r, t);
      out += "COMMIT;\n";
    }
    return out;
  };
  auto db = start({"sqlite3", "app.db"}, a_->folder());
  ASSERT_TRUE(db->send("PRAGMA journal_mode=WAL;\nCREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);\n"));
  ASSERT_TRUE(db->send(transactions(0, 50) + "SELECT 'half' || 'way';\n"));
  ASSERT_TRUE(eventually([&] { return db->output().find("halfway") != std::string::npos; })) << db->output();
  // The pause: the open database and its log reach the other device.
  ASSERT_TRUE(eventually([&] { return fs::exists(b_->folder() / "app.db-wal"); }, 60s)) << log_->warnings();
  ASSERT_TRUE(in_step(60s));
  ASSERT_TRUE(db->send(transactions(50, 100)));
  auto ran = db->end();
  ASSERT_EQ(ran.code, 0) << ran.out;
  ASSERT_TRUE(in_step());
  const std::string check = "sqlite3 app.db 'PRAGMA integrity_check; SELECT count(*) FROM t; PRAGMA journal_mode;'";
  for (Device* d : {a_.get(), b_.get()}) {
    auto r = sh(check, d->folder());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "ok\n1000\nwal\n") << d->folder();
  }
  ASSERT_TRUE(in_step());
  same_bytes();
  nothing_made_up();
  for (const auto& name : trash()) EXPECT_TRUE(name == "app.db-wal" || name == "app.db-shm") << "in the trash: " << name;
}

// A file made on one device is a placeholder without content on the other until cat opens it
// there: the open waits for the fetch and reads the whole file.
TEST_F(SyncProgramsTest, CatOnTheOtherDeviceFetchesAtTheOpen) {
  auto made = sh("head -c 3000000 /dev/urandom > photo.raw", a_->folder());
  ASSERT_EQ(made.code, 0) << made.out;
  ASSERT_TRUE(in_step());
  auto before = b_->facts(b_->folder() / "photo.raw");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->on_disk_size, 0) << "no content before the open";
  auto ran = sh("cat photo.raw > \"$OUTSIDE/photo.copy\"", b_->folder());
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_TRUE(read_bytes(outside() / "photo.copy") == read_bytes(a_->folder() / "photo.raw"));
  auto after = b_->facts(b_->folder() / "photo.raw");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->on_disk_size, 3000000);
  EXPECT_TRUE(after->in_sync);
  EXPECT_TRUE(difference().empty()) << difference();
  EXPECT_TRUE(trash().empty());
}

// What the provider refuses the program meets as its error, and the files stay as they were.
struct Refused {
  fs::path rel;
  std::string content;  // empty for a folder
  bool attacked = true;  // false: only looked at afterwards
};

class SyncRefusalsTest : public SyncProgramsTest {
 protected:
  // rm, mv and rm -rf of each entry fail, and every entry is still there with its bytes, its item
  // and its versions.
  void programs_refused(const std::vector<Refused>& entries) {
    std::map<fs::path, vsync::cf::PlaceholderFacts> marks;
    for (const auto& e : entries) {
      auto f = a_->facts(a_->folder() / e.rel);
      ASSERT_TRUE(f) << e.rel;
      marks[e.rel] = *f;
    }
    for (const auto& e : entries) {
      if (!e.attacked) continue;
      const auto q = "'" + e.rel.string() + "'";
      for (const auto& cmd : {"rm -rf " + q, "mv " + q + " moved-away", "mv " + q + " \"$OUTSIDE/\""}) {
        auto ran = sh(cmd, a_->folder());
        EXPECT_NE(ran.code, 0) << cmd << " was let through";
      }
    }
    for (const auto& e : entries) {
      const auto p = a_->folder() / e.rel;
      ASSERT_TRUE(fs::exists(p)) << e.rel;
      if (!e.content.empty()) {
        EXPECT_EQ(read_bytes(p), e.content) << e.rel;
      }
      auto f = a_->facts(p);
      ASSERT_TRUE(f) << e.rel;
      EXPECT_TRUE(f->identity == marks[e.rel].identity) << e.rel;
      EXPECT_TRUE(f->in_sync) << e.rel;
    }
    EXPECT_FALSE(fs::exists(a_->folder() / "moved-away"));
  }
};

TEST_F(SyncRefusalsTest, DeletesAndRenamesWithTheServerUnreachableAreRefused) {
  auto made = sh("printf 'kept\\n' > keep.txt && mkdir docs && printf 'inside\\n' > docs/in.txt", a_->folder());
  ASSERT_EQ(made.code, 0) << made.out;
  ASSERT_TRUE(in_step());
  auto plane = cluster_->component<cluster::Component>("control_plane");
  ASSERT_TRUE(plane);
  plane->stop();
  programs_refused({{"keep.txt", "kept\n"}, {"docs/in.txt", "inside\n", false}, {"docs", ""}});
}

TEST_F(SyncRefusalsTest, DeletesAndRenamesOfAnItemChangedElsewhereAreRefused) {
  auto made = sh("printf 'shared\\n' > shared.txt", a_->folder());
  ASSERT_EQ(made.code, 0) << made.out;
  ASSERT_TRUE(in_step());
  // B edits it; A's placeholder keeps the old versions while its update is held.
  a_->updates.hold(a_->folder() / "shared.txt");
  auto edited = sh("printf 'edited on B\\n' > shared.txt", b_->folder());
  ASSERT_EQ(edited.code, 0) << edited.out;
  ASSERT_TRUE(a_->updates.wait_held(30s)) << log_->warnings();
  programs_refused({{"shared.txt", "shared\n"}});
  a_->updates.hold({});
  ASSERT_TRUE(in_step());
  EXPECT_EQ(read_bytes(a_->folder() / "shared.txt"), "edited on B\n");
  nothing_made_up();
  EXPECT_TRUE(trash().empty());
}

}  // namespace sync_programs
}  // namespace cluster_state_testing
