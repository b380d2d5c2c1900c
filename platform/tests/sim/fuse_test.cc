// The intercepting layer with real programs through its mount: what they meet of placeholders,
// names and marks, and the mount's life around connect, disconnect and a killed program.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "contract/contract.h"
#include "veltrane/platform/sim.h"
#include "veltrane/platform/sim_fuse.h"

extern char** environ;

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  // Stays -1 when the program could not be started. One ended by a signal gives 128 plus the
  // signal, as in a shell: SIGKILL, 9, gives 137.
  int code = -1;
  std::string out;  // stdout and stderr together
  pid_t pid = 0;
};

// Runs a program to its end; its output through a pipe.
Ran run_program(const std::vector<std::string>& argv) {
  Ran r;
  int pipefd[2];
  // Both ends close on exec, so the program keeps just the duplicates made as its descriptors 1
  // and 2.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&r.pid, args[0], &fa, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc == 0) {
    char buf[4096];
    // The loop ends when no writer is left, which is why the parent closed its own write end
    // first. Reading comes before waitpid, as a program with more output than the pipe holds would
    // otherwise block and never exit.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    int st = 0;
    while (::waitpid(r.pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ::close(pipefd[0]);
  return r;
}

std::string read_all(const fs::path& p) {
  // Opening a placeholder through the mount fetches its content, so this read is also a trigger. A
  // file that cannot be opened gives an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Serves content by identity; answers deletes and renames with the status set; records calls.
struct FuseProvider {
  sim::CloudFiles* cf = nullptr;
  // Keyed by identity and not by path, so a file keeps its content when it is renamed.
  std::map<std::vector<std::uint8_t>, std::string> content;
  // The test sets these while callbacks may read them on other threads, hence the atomics. 0 means
  // success.
  std::atomic<std::uint32_t> fetch_status{0}, delete_status{0}, rename_status{0};
  std::vector<std::uint8_t> held;  // a fetch of this identity waits for release()

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<CallbackInfo> seen;
  bool released = false;

  void record(const CallbackInfo& i) {
    std::lock_guard lock(mutex);
    seen.push_back(i);
    cv.notify_all();
  }
  std::vector<CallbackInfo> of(cf::CallbackType t) {
    std::lock_guard lock(mutex);
    std::vector<CallbackInfo> out;
    for (auto& i : seen)
      if (i.type == t) out.push_back(i);
    return out;
  }
  // Counts all calls of the type recorded so far, including those from before the wait, and gives
  // up with false after 10 seconds.
  bool wait_seen(cf::CallbackType t, std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] {
      std::size_t k = 0;
      for (auto& i : seen) k += i.type == t;
      return k >= n;
    });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  void fetch(const CallbackInfo& i) {
    // Recorded before any waiting, so wait_seen() can report a fetch that is still being held.
    record(i);
    // `held` is read without the lock, so a test must set it before it opens the file. The limit
    // of 20 seconds keeps a test that never calls release() from hanging.
    if (!held.empty() && i.identity == held) {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 20s, [&] { return released; });
    }
    Operation op;
    op.connection_key = i.connection_key;
    op.transfer_key = i.transfer_key;
    // A status other than 0 ends the transfer with no bytes delivered.
    if (auto s = fetch_status.load()) {
      op.completion_status = s;
      (void)cf->execute(op);
      return;
    }
    const auto& data = content[i.identity];
    // Content goes out in pieces of 1 MiB, each with its own offset: 2.5 MiB would take three
    // calls, at 0, 1 MiB and 2 MiB, the last one half as long.
    for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
      auto n = std::min<std::size_t>(1 << 20, data.size() - off);
      op.buffer = std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + off, n);
      op.offset = static_cast<std::int64_t>(off);
      (void)cf->execute(op);
    }
  }
  void ack(const CallbackInfo& i, cf::OperationType t, std::uint32_t s) {
    // The call is recorded before it is answered, so once the waiting program has ended, its
    // question is already in the list.
    record(i);
    Operation op;
    op.type = t;
    op.connection_key = i.connection_key;
    op.transfer_key = i.transfer_key;
    op.completion_status = s;
    (void)cf->execute(op);
  }
};

FuseProvider* fuse_provider_of(const CallbackInfo& i) {
  // The context is the provider's address as handed to connect(). The provider must therefore
  // outlive the connection, which TearDown ends before the fixture's members are destroyed.
  return reinterpret_cast<FuseProvider*>(static_cast<std::uintptr_t>(i.context));
}
void fuse_on_fetch(const CallbackInfo& i) { fuse_provider_of(i)->fetch(i); }
void fuse_on_delete(const CallbackInfo& i) {
  fuse_provider_of(i)->ack(i, cf::OperationType::AckDelete, fuse_provider_of(i)->delete_status);
}
void fuse_on_rename(const CallbackInfo& i) {
  fuse_provider_of(i)->ack(i, cf::OperationType::AckRename, fuse_provider_of(i)->rename_status);
}
// A completion is a notice after the fact: it is recorded and no answer is sent.
void fuse_on_rename_done(const CallbackInfo& i) { fuse_provider_of(i)->record(i); }

// The table carries no length; the entry of type None with a null function closes it.
constexpr CallbackEntry FUSE_TABLE[] = {
    {cf::CallbackType::FetchData, fuse_on_fetch},
    {cf::CallbackType::NotifyDelete, fuse_on_delete},
    {cf::CallbackType::NotifyRename, fuse_on_rename},
    {cf::CallbackType::NotifyRenameCompletion, fuse_on_rename_done},
    {cf::CallbackType::None, nullptr},
};

// The same files are reached in two ways here: programs and plain system calls go to root_ through
// the mount, while calls on cloud_ work beneath it, as the engine does. Tests act on one side and
// check on the other.
class FuseLayer : public testing::Test {
 protected:
  void SetUp() override {
    // A skip returns at once and leaves the layer and the key empty, but TearDown still runs,
    // which is why it tests both.
    if (::geteuid() != 0) GTEST_SKIP() << "the mount's tests run as root";
    if (auto ok = sim::fuse_available(); !ok) GTEST_SKIP() << ok.error().text();
    base_ = contract::fresh_dir("fuse");
    root_ = base_ / "Veltrane";
    fs::create_directories(root_);
    roots_ = std::make_unique<sim::SyncRoots>(base_ / "state");
    cloud_ = std::make_unique<sim::CloudFiles>(*roots_, sim::CloudSettings{10s, 4});
    provider_.cf = cloud_.get();
    sim::InterceptSettings settings;
    settings.on_fallback = [](const Error& e) { ADD_FAILURE() << "not mounted: " << e.debug(); };
    layer_ = std::make_unique<sim::Intercepting>(*cloud_, settings);
    register_root(root_);
    // The provider's address is passed as a number and comes back as the context of each callback.
    auto k = layer_->connect(root_, FUSE_TABLE, reinterpret_cast<std::uintptr_t>(&provider_), 6);
    ASSERT_TRUE(k) << k.error().debug();
    key_ = *k;
    ASSERT_TRUE(layer_->mounted(root_));
  }
  void TearDown() override {
    // First of all lets go of a fetch that may still be held, so that no callback is left waiting
    // while the connection is closed. The layer then goes before the cloud it was built on.
    provider_.release();
    if (layer_ && key_) (void)layer_->disconnect(*key_);
    layer_.reset();
    cloud_.reset();
  }

  void register_root(const fs::path& root) {
    SyncRootInfo info;
    // The folder's name is the last part of the id, so several roots of one test, such as "Both"
    // and "Alone", are registered under different ids.
    info.id = "Veltrane!S-1-5-21-0-0-0-0!" + root.filename().string();
    info.path = root;
    info.display_name = "Veltrane";
    ASSERT_TRUE(roots_->register_root(info));
  }

  // A placeholder without content, made by the engine beneath the mount.
  fs::path placeholder(const std::string& name, const std::string& data, const fs::path& parent = {}) {
    PlaceholderCreate e;
    e.name = name;
    // Tests rely on this form to name an item's content or to hold its fetch: "slow" has the
    // identity "id:slow". The same name in two folders would share one identity and one content.
    e.identity = bytes_of("id:" + name);
    e.metadata.file_size = static_cast<std::int64_t>(data.size());
    e.metadata.last_write_time = filetime_from_unix_ns(1'700'000'000'000'000'000);
    e.flags = cf::CREATE_FLAG_MARK_IN_SYNC;
    // Stored before the placeholder exists, so a fetch can be served as soon as a program finds
    // the file.
    provider_.content[e.identity] = data;
    const auto dir = parent.empty() ? root_ : parent;
    EXPECT_TRUE(cloud_->create(dir, e));
    return dir / name;
  }
  fs::path folder(const std::string& name, const fs::path& parent = {}) {
    PlaceholderCreate e;
    e.name = name;
    e.identity = bytes_of("id:" + name);
    e.metadata.attributes = attr::DIRECTORY;
    // The folder is declared complete, so its children are not asked for; the callback table has
    // no entry that could answer such a request.
    e.flags = cf::CREATE_FLAG_MARK_IN_SYNC | cf::CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
    const auto dir = parent.empty() ? root_ : parent;
    EXPECT_TRUE(cloud_->create(dir, e));
    return dir / name;
  }
  std::int64_t on_disk(const fs::path& p) {
    auto info = cloud_->read(p);
    // -1 marks a path that cannot be read as a placeholder, as distinct from 0, a placeholder
    // without content.
    return info ? info->on_disk_size : -1;
  }

  fs::path base_, root_;
  std::unique_ptr<sim::SyncRoots> roots_;
  std::unique_ptr<sim::CloudFiles> cloud_;
  std::unique_ptr<sim::Intercepting> layer_;
  FuseProvider provider_;
  std::optional<std::int64_t> key_;
};

TEST_F(FuseLayer, ProgramsOpeningAPlaceholderFetchItFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;  // {} stands for the path
    std::string output;             // of the program, when it prints
    std::string after;              // the file's content afterwards
  };
  const std::string data = "the server's bytes\n";
  const Case cases[] = {
      {"cat reads", {"cat", "{}"}, data, data},
      {"an append writes", {"sh", "-c", "printf x >> \"$0\"", "{}"}, "", data + "x"},
      {"a truncating open writes", {"sh", "-c", ": > \"$0\"", "{}"}, "", ""},
      {"truncate cuts", {"truncate", "-s", "3", "{}"}, "", data.substr(0, 3)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a fresh file, f0 to f3, because a file fetched by an earlier case would not
    // be fetched again.
    const auto path = placeholder("f" + std::to_string(n++), data);
    ASSERT_EQ(on_disk(path), 0);
    // The provider keeps its calls over all cases, so each case compares with the count from
    // before its program ran.
    const auto fetches = provider_.of(cf::CallbackType::FetchData).size();
    auto argv = c.argv;
    for (auto& a : argv)
      if (a == "{}") a = path.string();
    const auto ran = run_program(argv);
    ASSERT_EQ(ran.code, 0) << ran.out;
    EXPECT_EQ(ran.out, c.output);
    const auto calls = provider_.of(cf::CallbackType::FetchData);
    ASSERT_EQ(calls.size(), fetches + 1) << "the content is fetched before the program reads or writes";
    if (c.argv[0] == "cat") {
      // cat opens the file itself, so the fetch must name the pid of the spawned program and not
      // that of this test.
      EXPECT_EQ(calls.back().process_id, static_cast<std::uint32_t>(ran.pid));
    }
    // read_all opens the file a second time, which gives the check below its meaning: the count
    // must stand still.
    EXPECT_EQ(read_all(path), c.after);
    EXPECT_EQ(provider_.of(cf::CallbackType::FetchData).size(), fetches + 1) << "opened again: nothing fetched";
  }

  {
    SCOPED_TRACE("truncate(2)");
    const auto cut = placeholder("cut", data);
    // This call cuts by path, with no open before it, so the content has to be fetched on this
    // route as well.
    ASSERT_EQ(::truncate(cut.c_str(), 3), 0) << std::strerror(errno);
    EXPECT_EQ(read_all(cut), data.substr(0, 3)) << "cut after its content came, not before";
  }

  SCOPED_TRACE("refused");
  const auto path = placeholder("refused", data);
  // Programs know nothing of cloud statuses. This one reaches them as EIO, whose message is looked
  // for in their output, both for a read and for an append.
  provider_.fetch_status = status::CLOUD_FILE_NETWORK_UNAVAILABLE;
  for (const auto& argv : std::vector<std::vector<std::string>>{{"cat", path}, {"sh", "-c", "printf x >> \"$0\"", path}}) {
    const auto ran = run_program(argv);
    EXPECT_NE(ran.code, 0);
    EXPECT_NE(ran.out.find("Input/output error"), std::string::npos) << ran.out;
  }
  EXPECT_EQ(on_disk(path), 0) << "nothing was written into the placeholder";
  EXPECT_TRUE(cloud_->read(path)->in_sync);
}

TEST_F(FuseLayer, DeletesAndRenamesWaitForTheProvider) {
  struct Case {
    const char* what;
    std::string script;  // $0 the root
    std::uint32_t answer;
    bool done;
    const char* text;  // what the program says when refused
    std::vector<std::string> gone, there;
    cf::CallbackType told;
    // How often `told` must have been called. "rm -rf" on d asks three times, for x, for e and for
    // d itself. When refused it asks twice, for the two children, as d is never emptied.
    std::size_t times;
  };
  const Case cases[] = {
      {"rm", "rm \"$0/a\"", 0, true, "", {"a"}, {}, cf::CallbackType::NotifyDelete, 1},
      {"rm refused", "rm \"$0/a\"", status::CLOUD_FILE_NETWORK_UNAVAILABLE, false, "Input/output error", {}, {"a"},
       cf::CallbackType::NotifyDelete, 1},
      {"mv", "mv \"$0/a\" \"$0/b\"", 0, true, "", {"a"}, {"b"}, cf::CallbackType::NotifyRename, 1},
      {"mv refused", "mv \"$0/a\" \"$0/b\"", status::CLOUD_FILE_NOT_IN_SYNC, false, "Permission denied", {"b"}, {"a"},
       cf::CallbackType::NotifyRename, 1},
      {"rm -rf", "rm -rf \"$0/d\"", 0, true, "", {"d"}, {}, cf::CallbackType::NotifyDelete, 3},
      {"rm -rf refused", "rm -rf \"$0/d\"", status::CLOUD_FILE_UNSUCCESSFUL, false, "Input/output error", {},
       {"d", "d/x", "d/e"}, cf::CallbackType::NotifyDelete, 2},
      // The provider would agree, but is never told of a delete the system then fails.
      {"rmdir of a full folder", "rmdir \"$0/d\"", 0, false, "Directory not empty", {}, {"d", "d/x"},
       cf::CallbackType::NotifyDelete, 0},
      {"mv over a full folder", "mv -T \"$0/d/e\" \"$0/full\"", 0, false, "Directory not empty", {}, {"d/e"},
       cf::CallbackType::NotifyRename, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cleaning below runs through the mount as well, so a refusal left over from the last case
    // would block it.
    provider_.delete_status = 0;
    for (auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    {
      // The clean-up's own deletes have been recorded too, and are dropped so that the counts
      // start from zero.
      std::lock_guard lock(provider_.mutex);
      provider_.seen.clear();
    }
    auto a = placeholder("a", "aaaa");
    // Reading brings the content in, so a refused delete or rename can be shown to have kept it.
    ASSERT_EQ(read_all(a), "aaaa");
    auto d = folder("d");
    placeholder("x", "xx", d);
    folder("e", d);
    fs::create_directories(root_ / "full" / "inside");
    const auto before = cloud_->read(a);
    // The answers are set only now, when the files of the case are in place.
    provider_.delete_status = c.answer;
    provider_.rename_status = c.answer;
    const auto ran = run_program({"sh", "-c", c.script, root_.string()});
    EXPECT_EQ(ran.code == 0, c.done) << ran.out;
    if (!c.done) {
      EXPECT_NE(ran.out.find(c.text), std::string::npos) << ran.out;
    }
    EXPECT_EQ(provider_.of(c.told).size(), c.times);
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // present.
    for (auto& g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / g))) << g;
    for (auto& t : c.there) EXPECT_TRUE(cloud_->read(root_ / t)) << t << " is still a placeholder";
    // True for the two rows where the file "a" was refused a delete or a rename. It must still
    // have its old identity and bytes, not be a new file of the same name.
    if (c.there == std::vector<std::string>{"a"}) {
      EXPECT_EQ(cloud_->read(root_ / "a")->identity, before->identity);
      EXPECT_EQ(read_all(root_ / "a"), "aaaa");
    }
    if (c.told == cf::CallbackType::NotifyRename && c.done) {
      // The completion may come after the program has ended, so it is waited for, while the
      // rename's question is certain to be there already.
      ASSERT_TRUE(provider_.wait_seen(cf::CallbackType::NotifyRenameCompletion, 1));
      EXPECT_EQ(provider_.of(cf::CallbackType::NotifyRename).at(0).target_path, (root_ / "b").string());
    } else {
      EXPECT_TRUE(provider_.of(cf::CallbackType::NotifyRenameCompletion).empty());
    }
  }
}

TEST_F(FuseLayer, AnEditorsSaveOverAPlaceholderIsAnEditTheWatcherSees) {
  auto path = placeholder("notes.txt", "old");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  sim::Watcher watcher;
  // Events may arrive on another thread, so the list is shared under `mu`, and each new one wakes
  // the wait at the end.
  auto watch = watcher.watch(root_, [&](const std::expected<WatchEvent, Error>& e) {
    if (!e) return;
    std::lock_guard lock(mu);
    events.push_back(*e);
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  // The usual way of saving: the new text goes to a temporary file, which is then renamed over the
  // old one. The placeholder vanishes without a delete or a rename of its own.
  const auto saved = run_program({"sh", "-c", "printf new > \"$0/.notes.txt.swp\" && mv \"$0/.notes.txt.swp\" \"$0/notes.txt\"",
                                  root_.string()});
  ASSERT_EQ(saved.code, 0) << saved.out;
  EXPECT_EQ(read_all(path), "new");
  EXPECT_TRUE(provider_.of(cf::CallbackType::NotifyDelete).empty()) << "the item is edited, not deleted";
  EXPECT_TRUE(provider_.of(cf::CallbackType::NotifyRename).empty());
  // The mark belonged to the file that was replaced. What now stands under the name is the plain
  // temporary file, so it reads as no placeholder.
  EXPECT_FALSE(cloud_->read(path)) << "the new file carries no mark";
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] {
    for (auto& e : events)
      if (e.kind == WatchEvent::Kind::Rename && e.paths.size() == 2 && e.paths[1] == path) return true;
    return false;
  })) << "the watcher reports the rename over the placeholder";
}

TEST_F(FuseLayer, NamesWindowsCannotHoldAreRefusedWhereTheyAreMade) {
  const auto plain = root_ / "plain";
  { std::ofstream(plain) << "p"; }
  struct Op {
    const char* what;
    std::function<int(const fs::path&)> make;
  };
  // Six ways for a name to come into being, each tried with six names, 36 refusals in all. Link
  // and rename take the existing plain file as their source, so the new name is the one thing that
  // can be at fault.
  const Op ops[] = {
      {"create", [](const fs::path& p) { int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644); return fd < 0 ? -1 : ::close(fd); }},
      {"mkdir", [](const fs::path& p) { return ::mkdir(p.c_str(), 0755); }},
      {"mknod", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644); }},
      {"symlink", [](const fs::path& p) { return ::symlink("plain", p.c_str()); }},
      {"link", [&](const fs::path& p) { return ::link(plain.c_str(), p.c_str()); }},
      {"rename target", [&](const fs::path& p) { return ::rename(plain.c_str(), p.c_str()); }},
  };
  for (const char* name : {"a:b", "trail.", "CON", "nul.txt", "q?", "space "}) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(name) + " by " + op.what);
      // Cleared so that an EINVAL left by the previous operation cannot be mistaken for this
      // one's.
      errno = 0;
      EXPECT_EQ(op.make(root_ / name), -1);
      EXPECT_EQ(errno, EINVAL);
      // A link made by the symlink case would be seen here even if it led nowhere.
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / name)));
    }
  }
  EXPECT_EQ(read_all(plain), "p") << "the refused rename left its source alone";
  EXPECT_EQ(run_program({"touch", (root_ / "fine name.txt").string()}).code, 0);
}

TEST_F(FuseLayer, TheMarksAreHiddenAndOtherAttributesPassThrough) {
  auto path = placeholder("marked", "m");
  ASSERT_EQ(read_all(path), "m");
  for (const auto& p : {path, root_}) {
    SCOPED_TRACE(p.string());
    char list[4096];
    ssize_t n = ::listxattr(p.c_str(), list, sizeof list);
    ASSERT_GE(n, 0) << std::strerror(errno);
    // The list is a row of names separated by zero bytes, so the string is built with its length;
    // otherwise the search would end after the first name.
    EXPECT_EQ(std::string(list, static_cast<std::size_t>(n)).find("veltrane"), std::string::npos);
  }
  char value[64];
  EXPECT_EQ(::getxattr(path.c_str(), "user.veltrane.cf", value, sizeof value), -1);
  // Reading the mark answers as if it did not exist, while writing it is refused with EPERM. The
  // failed calls must leave it in place, which the read beneath the mount confirms.
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(::setxattr(path.c_str(), "user.veltrane.cf", "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::removexattr(path.c_str(), "user.veltrane.cf"), -1);
  EXPECT_TRUE(cloud_->read(path)) << "the mark is still there beneath";

  ASSERT_EQ(::setxattr(path.c_str(), "user.mine", "42", 2, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::getxattr(path.c_str(), "user.mine", value, sizeof value), 2);
  EXPECT_EQ(std::string(value, 2), "42");
  ssize_t n = ::listxattr(path.c_str(), value, sizeof value);
  // Exactly ten bytes, the nine letters of the name and its closing zero, so nothing besides the
  // program's own attribute is listed.
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), std::string("user.mine") + '\0');
  ASSERT_EQ(::removexattr(path.c_str(), "user.mine"), 0);
}

TEST_F(FuseLayer, WhatTheEngineChangesBeneathShowsAtOnce) {
  auto path = placeholder("seen", "12345");
  struct stat st;
  // The size is the one the placeholder was created with, and asking for it fetches nothing: no
  // block is in use yet.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_blocks, 0) << "no content: sparse";
  EXPECT_EQ(read_all(path), "12345");

  FsMetadata md;
  md.file_size = 9;
  md.last_write_time = filetime_from_unix_ns(1'600'000'000'000'000'000);
  // Stored under the new identity before the update, since the next open will ask for that one.
  provider_.content[bytes_of("id:seen2")] = "123456789";
  // The update changes size, time and identity and frees the content in one step. The stat and the
  // read after it must not show an old size of 5 or old bytes that were kept somewhere above.
  ASSERT_TRUE(cloud_->update(path, md, bytes_of("id:seen2"), cf::UPDATE_FLAG_MARK_IN_SYNC | cf::UPDATE_FLAG_DEHYDRATE));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 9);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(read_all(path), "123456789") << "freed beneath: fetched again on open";

  placeholder("new", "n");
  EXPECT_NE(run_program({"ls", root_.string()}).out.find("new"), std::string::npos);
  // This rename is made beneath the mount, yet the folder seen through it must show the new name
  // at once and no longer the old one.
  ASSERT_TRUE(sim::Files(cloud_.get()).rename(root_ / "new", root_ / "renamed"));
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_TRUE(fs::exists(root_ / "renamed"));
  EXPECT_EQ(provider_.of(cf::CallbackType::NotifyRename).at(0).process_id, static_cast<std::uint32_t>(::getpid()))
      << "the engine's own calls reach the provider with its pid, beneath the mount";
}

TEST_F(FuseLayer, EverythingElsePassesThrough) {
  const auto file = root_ / "plain.bin";
  // With "set -e" the script stops at the first step that fails, so exit code 0 vouches for the
  // steps before the last as well. The time is set after the writes, which would otherwise change
  // it again.
  const auto ran = run_program({"sh", "-c",
                                "set -e; cd \"$0\"; printf abc > plain.bin; printf def >> plain.bin; chmod 640 plain.bin;"
                                "touch -d @1500000000 plain.bin; ln -s plain.bin link; ln plain.bin hard;"
                                "truncate -s 1M sparse; printf z | dd of=sparse bs=1 seek=1000000 conv=notrunc 2>/dev/null;"
                                "sync plain.bin",
                                root_.string()});
  ASSERT_EQ(ran.code, 0) << ran.out;
  EXPECT_EQ(read_all(file), "abcdef") << "O_APPEND";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  // The two names are plain.bin and hard; a symbolic link does not count.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(fs::read_symlink(root_ / "link"), "plain.bin");
  EXPECT_EQ(read_all(root_ / "link"), "abcdef");

  int fd = ::open((root_ / "sparse").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Data is reported from the start of the 4096-byte block that holds it: 1000000 / 4096 is 244,
  // and 244 * 4096 = 999424.
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 1000000 / 4096 * 4096) << "holes are seen";
  void* map = ::mmap(nullptr, 1 << 20, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The one written byte is seen through the mapping, and a place inside the hole reads as zero.
  EXPECT_EQ(static_cast<const char*>(map)[1000000], 'z');
  EXPECT_EQ(static_cast<const char*>(map)[10], '\0');
  ::munmap(map, 1 << 20);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);

  auto ph = placeholder("ph", "p");
  errno = 0;
  // The plain file could be linked a moment ago; a placeholder cannot.
  EXPECT_EQ(::link(ph.c_str(), (root_ / "ph2").c_str()), -1);
  EXPECT_EQ(errno, EPERM) << "one item never at two paths";
  errno = 0;
  // Both names exist, so the exchange is refused as an unsupported flag and not for a missing
  // file. RENAME_NOREPLACE is honoured: it fails on "hard", which exists, and succeeds on "moved".
  EXPECT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, (root_ / "hard").c_str(), RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, (root_ / "hard").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, (root_ / "moved").c_str(), RENAME_NOREPLACE), 0);
}

TEST_F(FuseLayer, SqliteInWalModeWorksThroughTheMount) {
  const auto db = (root_ / "notes.db").string();
  auto first = run_program({"sqlite3", db,
                            "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3); SELECT count(*) FROM t;"});
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out, "wal\n3\n");
  // A reader beside a writer shares the -shm file by mmap.
  auto both = run_program({"sh", "-c",
                           "sqlite3 \"$0\" 'BEGIN; INSERT INTO t VALUES (4); SELECT count(*) FROM t;' "
                           "&& sqlite3 \"$0\" 'SELECT count(*) FROM t; PRAGMA integrity_check;'",
                           db});
  ASSERT_EQ(both.code, 0) << both.out;
  // The first process counts its own new row, 4, and ends without a COMMIT, so the row is lost.
  // The second counts 3 and finds the database whole.
  EXPECT_EQ(both.out, "4\n3\nok\n") << "the uncommitted row stayed the writer's";
}

TEST_F(FuseLayer, OneOpenWaitingForItsContentHoldsNoOtherProgram) {
  auto slow = placeholder("slow", "slow bytes");
  auto fast = placeholder("fast", "fast bytes");
  // Set before the reader starts, because the provider looks at it without a lock.
  provider_.held = bytes_of("id:slow");
  std::string got;
  std::thread reader([&] { got = read_all(slow); });
  // From here on the reader's open is known to be waiting, so the programs below really run beside
  // it.
  ASSERT_TRUE(provider_.wait_seen(cf::CallbackType::FetchData, 1));
  const auto ran = run_program({"cat", fast.string()});
  EXPECT_EQ(ran.out, "fast bytes");
  const auto ls = run_program({"ls", root_.string()});
  EXPECT_EQ(ls.code, 0);
  // Must come before the join, which would otherwise last until the provider's own limit runs out.
  provider_.release();
  reader.join();
  EXPECT_EQ(got, "slow bytes");
}

TEST_F(FuseLayer, DisconnectWithAFileHeldOpenDoesNotHang) {
  { std::ofstream(root_ / "held") << "still readable"; }
  int fd = ::open((root_ / "held").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(layer_->disconnect(*key_));
  // The connection is gone, so the key is dropped to keep TearDown from closing it a second time
  // if the test stops early.
  key_.reset();
  EXPECT_FALSE(layer_->mounted(root_));
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // A failed read returns -1, which would become a huge length, so it counts as no bytes.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "still readable") << "the program keeps its file";
  ::close(fd);
  EXPECT_EQ(read_all(root_ / "held"), "still readable") << "the folder beneath, no mount";
  // The same root can be connected again, and the new key goes to key_ so that TearDown ends this
  // connection.
  auto again = layer_->connect(root_, FUSE_TABLE, reinterpret_cast<std::uintptr_t>(&provider_), 6);
  ASSERT_TRUE(again) << again.error().debug();
  key_ = *again;
  EXPECT_TRUE(layer_->mounted(root_));
}

// A killed program's mount goes by itself (its unmount helper outlives it); one whose helper was
// killed with it is left dead, and the next connect clears it.
TEST_F(FuseLayer, AKilledProgramLeavesNoMountOrOneTheNextConnectClears) {
  struct Case {
    const char* name;
    bool helper_killed_too;
  };
  for (const Case c : {Case{"the program alone", false}, Case{"the program and its helper", true}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, so what the first leaves behind cannot affect the second.
    const auto other = base_ / (c.helper_killed_too ? "Both" : "Alone");
    fs::create_directories(other);
    { std::ofstream(other / "kept") << "kept"; }
    register_root(other);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setpgid(0, 0);
      // The child builds its own objects over the same state, as the inherited ones belong to the
      // parent's mount. Its context is 0, so no callback may run there.
      sim::SyncRoots roots(base_ / "state");
      sim::CloudFiles cloud(roots);
      sim::Intercepting layer(cloud);
      // The child has its own process group by now, so kill with pid 0 reaches it and its helper
      // but not the test. Exit code 3 tells the parent that the mount failed, which is different
      // from a death by signal.
      if (!layer.connect(other, FUSE_TABLE, 0, 6) || !layer.mounted(other)) std::_Exit(3);
      ::kill(c.helper_killed_too ? 0 : ::getpid(), SIGKILL);
      std::_Exit(4);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the child could not mount: " << WEXITSTATUS(st);
    struct stat s;
    if (c.helper_killed_too) {
      ASSERT_NE(::stat(other.c_str(), &s), 0);
      // ENOTCONN is what a FUSE mount answers once the process serving it has gone.
      ASSERT_EQ(errno, ENOTCONN) << "a dead mount is left";
    } else {
      // The helper unmounts some time after the child's death, so the file beneath is looked for
      // again and again, for up to 10 seconds.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (::stat((other / "kept").c_str(), &s) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      ASSERT_EQ(read_all(other / "kept"), "kept") << "the mount went with the program";
    }

    // In the second case this connect meets the dead mount and has to clear it first. The file
    // written before any mount must then be readable through the new one.
    auto k = layer_->connect(other, FUSE_TABLE, reinterpret_cast<std::uintptr_t>(&provider_), 6);
    ASSERT_TRUE(k) << k.error().debug();
    EXPECT_TRUE(layer_->mounted(other));
    EXPECT_EQ(read_all(other / "kept"), "kept");
    EXPECT_TRUE(layer_->disconnect(*k));
  }
}

TEST_F(FuseLayer, WithoutTheDeviceTheRootRunsOnThePlainStandInAndSaysSoOnce) {
  ASSERT_TRUE(layer_->disconnect(*key_));
  key_.reset();
  std::vector<Error> told;
  sim::InterceptSettings settings;
  // A path that does not exist makes the mount impossible, so the fallback is tested even on a
  // machine that could mount.
  settings.device = (base_ / "no-such-device").string();
  settings.on_fallback = [&](const Error& e) { told.push_back(e); };
  sim::Intercepting plain(*cloud_, settings);
  const auto other = base_ / "Second";
  fs::create_directories(other);
  register_root(other);
  // Both roots connect successfully but neither is mounted. Two roots and one message show that
  // the fallback is reported once per layer and not once per root.
  for (const auto& r : {root_, other}) {
    auto k = plain.connect(r, FUSE_TABLE, reinterpret_cast<std::uintptr_t>(&provider_), 6);
    ASSERT_TRUE(k) << k.error().debug();
    EXPECT_FALSE(plain.mounted(r));
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind(), Error::Kind::Unsupported);
  auto path = placeholder("plain", "plain bytes");
  // With no mount, sim::User plays the program under the pid given, and the content still comes
  // from the provider.
  EXPECT_EQ(*sim::User(*cloud_).open_read(path, 4242), bytes_of("plain bytes"));
}

}  // namespace
}  // namespace veltrane::platform
