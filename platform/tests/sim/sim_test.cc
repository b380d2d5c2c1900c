// What only the stand-ins have: other users on the instance channel, inotify, xattrs, the
// journal and the headless desktop doubles.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "contract/contract.h"
#include "sim/child.h"
#include "veltrane/platform/sim.h"
#include "veltrane/platform/thread.h"

namespace veltrane::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using contract::fresh_dir;
using child::Child;
using child::NOBODY;
using child::open_dir;

namespace {

// Fixture for tests that need a process of a second user, which they start as a Child. Folders
// come from dir(), which records each one, so TearDown removes them even when an assertion ends
// the test early.
class InstanceUsers : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running; TearDown still runs, with nothing in dirs_.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so one folder that
    // can't be removed does not stop the rest.
    std::error_code ec;
    for (auto& d : dirs_) fs::remove_all(d, ec);
  }
  // Returns a copy of the path, so it stays valid when a later call makes dirs_ grow.
  fs::path dir(mode_t mode) { return dirs_.emplace_back(open_dir(mode)); }
  std::vector<fs::path> dirs_;
};

// The stranger's connection reaches the listener first and our own send comes second. The single
// accept() must pass over the first one and return the connection that carries "ok".
TEST_F(InstanceUsers, ServerTurnsAwayAnotherUser) {
  auto d = dir(0755);
  sim::InstanceChannel channel(d);
  auto listener = channel.listen();
  ASSERT_TRUE(listener);
  auto sock = d / "veltrane-instance.sock";
  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Even with the socket opened up, the peer's uid keeps the stranger out.
  ::chmod(sock.c_str(), 0666);
  // The child is waited for before our own sender starts, so the stranger is ahead of it in the
  // queue. Exit status 0 is needed for the test to mean anything: a stranger stopped earlier would
  // leave the uid check untried.
  Child intruder({"send-as", std::to_string(NOBODY), d.string()});
  int status = intruder.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger could not connect at all";

  std::string ok = "ok";
  // Sending on a second thread lets it overlap with accept() and read_all() on this one.
  std::thread sender([&] { EXPECT_TRUE(channel.send(std::span(reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size()))); });
  auto conn = (*listener)->accept();
  ASSERT_TRUE(conn);
  auto got = (*conn)->read_all(65536, 5s);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "ok");
}

// The other direction: here the stranger owns the socket, and the client has to find that out and
// send nothing. The folder is 0777 so that the other user can create the socket in it.
TEST_F(InstanceUsers, ClientRefusesASquatterOfAnotherUser) {
  auto d = dir(0777);
  Child squatter({"squat", std::to_string(NOBODY), (d / "veltrane-instance.sock").string()});
  // A send made before the child is ready could fail just because there is no socket yet, which is
  // not the refusal tested here.
  ASSERT_TRUE(squatter.ready());
  sim::InstanceChannel channel(d);
  std::string secret = "veltrane://auth#state=s&grant=g";
  auto r = channel.send(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Refused);
}

// SIGKILL gives the first holder no chance to clean up, so listen() must cope with whatever it
// leaves in the folder. While the holder lives, the same call has to answer Busy.
TEST_F(InstanceUsers, KilledFirstInstanceLeavesTheNextStartFirst) {
  auto d = dir(0700);
  Child first({"hold", d.string()});
  ASSERT_TRUE(first.ready());
  sim::InstanceChannel channel(d);
  auto busy = channel.listen();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), Error::Kind::Busy);
  first.kill9();
  // Sending the signal does not mean the process is gone. Without this wait the next listen()
  // could still meet the living holder and report Busy.
  first.wait();
  auto listener = channel.listen();
  ASSERT_TRUE(listener) << listener.error().debug();
  std::uint8_t b = 'z';
  std::thread sender([&] { EXPECT_TRUE(channel.send(std::span(&b, 1))); });
  auto conn = (*listener)->accept();
  sender.join();
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->read_all(10, 5s)->size(), 1u);
}

// Sets a variable for one scope, or removes it when value is null, and puts the former state back
// at the end. Several on the same name can be nested, since destructors run in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Empty optional means the variable was not set, which differs from set to an empty string: the
  // first is restored with unsetenv, the second with setenv.
  std::optional<std::string> old_;
};

// Without XDG_RUNTIME_DIR the channel lives in the user's cache folder, where no other user can
// make a folder first; a folder planted in the shared temporary folder changes nothing.
TEST(InstanceFolder, WithoutARuntimeFolderTheCacheFolderIsUsedAndMustBeOurs) {
  auto tmp = open_dir(0700);  // short: a socket path has a length limit
  ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv t("TMPDIR", tmp.c_str());
  // The folder "h" is not made here, so listen() has to create the whole chain h/.cache/veltrane.
  ScopedEnv home("HOME", (tmp / "h").c_str());
  // Removed because a set XDG_CACHE_HOME takes precedence over HOME, as the inner block further
  // down shows.
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  // The planted folder carries the uid in its name, for example veltrane-1000 for uid 1000, and is
  // opened to everyone.
  auto squatted = tmp / ("veltrane-" + std::to_string(::getuid()));
  fs::create_directory(squatted);
  ::chmod(squatted.c_str(), 0777);
  auto mine = tmp / "h" / ".cache" / "veltrane";

  sim::InstanceChannel fresh;
  EXPECT_EQ(fresh.dir(), mine);
  auto l = fresh.listen();
  ASSERT_TRUE(l) << l.error().debug();
  struct stat st;
  // lstat looks at the entry itself. Were it a symbolic link, its own mode on Linux would be 0777
  // and the check below would fail.
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(sim::InstanceChannel().send(std::span<const std::uint8_t>())) << "a later copy finds it";
  l->reset();

  {
    // The variable names the cache folder itself, so the result is c/veltrane with no .cache part.
    // The end of the block removes the variable again for the checks that follow.
    ScopedEnv xdg("XDG_CACHE_HOME", (tmp / "c").c_str());
    EXPECT_EQ(sim::InstanceChannel().dir(), tmp / "c" / "veltrane");
  }

  // The checks stay: a link or a folder open to others in its place is refused.
  fs::remove_all(mine);
  // Removing mine above left its parent .cache in place, so the link can be made there.
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", mine);
  auto r = sim::InstanceChannel().listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Refused);
  // Removes the link and not the folder it points to, which frees the name for a real folder.
  fs::remove(mine);
  fs::create_directory(mine);
  ::chmod(mine.c_str(), 0755);
  // Mode 0755 gives others no right to write; being able to read and enter is already enough for a
  // refusal.
  EXPECT_FALSE(sim::InstanceChannel().listen()) << "a folder others can read is refused";
  fs::remove_all(tmp);
}

// The listener took the connection and went: the write fails once connected, which a later copy
// must not try again.
TEST(InstanceFolder, AWriteCutOffOnceConnectedIsClosed) {
  auto d = open_dir(0700);
  sim::InstanceChannel channel(d);
  auto listener = channel.listen();
  ASSERT_TRUE(listener);
  // accept() returns once the send below has connected, so it doesn't matter which thread gets
  // going first. A failed ASSERT inside the lambda ends only the lambda, not the test.
  std::thread taker([&] {
    auto conn = (*listener)->accept();
    ASSERT_TRUE(conn);
  });  // the connection is dropped unread
  // 32 << 20 is 33,554,432 bytes, far more than a socket buffer normally holds. The send therefore
  // can't finish by buffering and is still writing when the other end goes away; a small message
  // could succeed unread.
  const std::vector<std::uint8_t> big(32 << 20, 'x');
  auto sent = channel.send(big);
  taker.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::Kind::Closed) << sent.error().debug();
  listener->reset();
  fs::remove_all(d);
}

// A raw socket plays the sender, because channel.send() would complete its message. It writes four
// bytes and then neither writes more nor closes, so read_all must give up with Timeout and not
// return "half" as a whole message.
TEST(InstanceFolder, SilentSenderTimesOut) {
  auto d = open_dir(0700);  // short: a socket path has a length limit
  sim::InstanceChannel channel(d);
  auto listener = channel.listen();
  ASSERT_TRUE(listener) << listener.error().debug();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  auto path = (d / "veltrane-instance.sock").string();
  // Strictly less, so that the terminating zero fits as well; strcpy checks nothing itself.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::strcpy(a.sun_path, path.c_str());
  // On a listening Unix socket connect and a small write complete before accept() is called, so
  // one thread is enough here.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::write(fd, "half", 4), 4);
  auto conn = (*listener)->accept();
  ASSERT_TRUE(conn);
  // The descriptor stays open until this returns; closing it earlier would end the stream and the
  // read would not time out.
  auto got = (*conn)->read_all(65536, 200ms);
  ::close(fd);
  listener->reset();
  fs::remove_all(d);
  // Checked only after the clean-up, so a failure here leaves no folder behind.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Timeout);
}

// ---- Watcher ----

class Watching : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fresh_dir("watched");
    // The handler takes mutex_, waits while hold_ is set, then files the event or error and wakes
    // wait_for(). Test bodies thus steer it through hold_ and read its results under the same
    // mutex.
    auto w = watcher_.watch(root_, [this](const std::expected<WatchEvent, Error>& e) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !hold_; });
      if (e)
        events_.push_back(*e);
      else
        errors_.push_back(e.error());
      cv_.notify_all();
    });
    ASSERT_TRUE(w) << w.error().debug();
    watch_ = std::move(*w);
  }
  void TearDown() override {
    // First lets go of a handler that may still be blocked on hold_, so that ending the watch
    // can't get stuck behind it.
    release();
    // Must be explicit: members are destroyed in reverse order, so mutex_, cv_ and the vectors
    // would go before watch_, while the handler could still use them.
    watch_.reset();
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  // Runs pred with mutex_ held, at the start and after each wake-up, so pred must not lock it
  // again. It returns as soon as pred is true; the limit only bounds a failing test.
  bool wait_for(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, pred);
  }
  // Takes no lock: call it with mutex_ held, as a predicate of wait_for() is. One event may carry
  // several paths, and a match on one of them counts.
  bool saw(WatchEvent::Kind kind, const fs::path& p) {
    for (auto& e : events_)
      if (e.kind == kind && std::find(e.paths.begin(), e.paths.end(), p) != e.paths.end()) return true;
    return false;
  }
  // The temporary stream closes at the end of the statement, so the file is written and closed on
  // return.
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  sim::Watcher watcher_;
  fs::path root_;
  std::unique_ptr<Watch> watch_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  std::vector<Error> errors_;
  // Guarded by mutex_, like the two vectors; true makes the handler wait before it records
  // anything.
  bool hold_ = false;
};

TEST_F(Watching, ReportsChangesInNewSubfoldersAndPins) {
  touch(root_ / "a.txt");
  fs::create_directory(root_ / "sub");
  // The file may appear before the watcher has a watch on "sub", in which case the kernel sends no
  // event for it and the watcher has to find it by looking into the new folder.
  touch(root_ / "sub" / "b.txt");
  ASSERT_TRUE(wait_for([&] { return saw(WatchEvent::Kind::Create, root_ / "a.txt"); }));
  ASSERT_TRUE(wait_for([&] { return saw(WatchEvent::Kind::Create, root_ / "sub" / "b.txt"); }))
      << "a file made at once in a new folder is not lost";
  // By now b.txt has been reported from "sub", so this file tests that later changes there keep
  // arriving.
  touch(root_ / "sub" / "c.txt");
  ASSERT_TRUE(wait_for([&] { return saw(WatchEvent::Kind::Create, root_ / "sub" / "c.txt"); }));

  sim::Files files;
  ASSERT_TRUE(files.set_attributes(root_ / "a.txt", attr::PINNED));
  ASSERT_TRUE(wait_for([&] { return saw(WatchEvent::Kind::Attributes, root_ / "a.txt"); }));

  // An inotify watch stays with the folder through a rename, but its events carry only the entry's
  // name. The watcher must update the path it joins them to, or d.txt would be reported under
  // "sub".
  fs::rename(root_ / "sub", root_ / "moved");
  touch(root_ / "moved" / "d.txt");
  ASSERT_TRUE(wait_for([&] { return saw(WatchEvent::Kind::Create, root_ / "moved" / "d.txt"); }))
      << "a folder renamed inside the tree keeps its watch under the new name";
  fs::remove(root_ / "a.txt");
  ASSERT_TRUE(wait_for([&] { return saw(WatchEvent::Kind::Remove, root_ / "a.txt"); }));
}

TEST_F(Watching, OverflowIsReportedAsLostEvents) {
  // Stays in force if the file below can't be opened, since the failed read leaves max unchanged.
  long max = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max;
  {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // The handler blocks on the first event while the kernel queue fills.
  touch(root_ / "first");
  // At least two events per file, twice the queue: the watcher may have read a batch ahead.
  for (long i = 0; i < max + 1000; ++i) {
    auto p = root_ / ("n" + std::to_string(i));
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ::close(fd);
    ::unlink(p.c_str());
  }
  release();
  ASSERT_TRUE(wait_for([&] {
    // Events queued before the overflow still arrive as usual, so the lost mark may sit anywhere
    // in the list.
    return std::any_of(events_.begin(), events_.end(), [](const WatchEvent& e) { return e.lost; });
  }));
}

// The end of the root has to arrive through the error side of the handler's argument; an ordinary
// Remove event alone would not satisfy this.
TEST_F(Watching, RootGoneIsAnError) {
  fs::remove_all(root_);
  ASSERT_TRUE(wait_for([&] { return !errors_.empty(); }));
}

// ---- Cloud files on this file system ----

TEST(SimCloud, ConnectNeedsUserXattrs) {
  if (!fs::is_directory("/dev/pts")) GTEST_SKIP() << "no file system without xattrs to try";
  auto state = fresh_dir("state");
  sim::SyncRoots roots(state);
  SyncRootInfo info;
  info.id = "Veltrane!x!pts";
  info.path = "/dev/pts";
  // Registering succeeds even here; it is connect() that has to find the file system unfit.
  ASSERT_TRUE(roots.register_root(info));
  sim::CloudFiles cf(roots);
  auto r = cf.connect("/dev/pts", {}, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Unsupported) << r.error().debug();
}

TEST(SimCloud, JournalRecordsFlagsAndSizes) {
  auto base = fresh_dir("journal");
  sim::SyncRoots roots(base / "state");
  sim::CloudFiles cf(roots);
  PlaceholderCreate dir;
  dir.name = "folder";
  dir.metadata.attributes = attr::DIRECTORY;
  dir.flags = cf::CREATE_FLAG_MARK_IN_SYNC | cf::CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  ASSERT_TRUE(cf.create(base, dir));
  PlaceholderCreate file;
  file.name = "file";
  file.metadata.file_size = 123;
  file.flags = cf::CREATE_FLAG_MARK_IN_SYNC;
  ASSERT_TRUE(cf.create(base, file));
  ASSERT_FALSE(cf.create(base, file)) << "a name that exists is refused";
  auto creates = cf.journal().entries("create");
  // Three and not two: the refused second create of "file" is recorded as well.
  ASSERT_EQ(creates.size(), 3u);
  // Both flags given for the folder, joined into one value.
  EXPECT_EQ(creates[0].flags, 0x3u);
  // In a create entry b holds the attributes and a, checked below, the file size.
  EXPECT_EQ(creates[0].b, static_cast<std::int64_t>(attr::DIRECTORY));
  EXPECT_EQ(creates[1].a, 123);
  EXPECT_EQ(fs::path(creates[1].path), base / "file");
  // The attribute bits never reach the mode: READONLY on a placeholder folder keeps it usable.
  sim::Files files;
  ASSERT_TRUE(files.set_attributes(base / "folder", attr::READONLY));
  struct stat st;
  ASSERT_EQ(::stat((base / "folder").c_str(), &st), 0);
  // 0200 is the owner's write bit; it must survive READONLY, or nothing more could be created in
  // the folder by an ordinary owner.
  EXPECT_EQ(st.st_mode & 0200, 0200u);
}

TEST(SimCloud, PinsAreAttributeBits) {
  auto base = fresh_dir("pins");
  std::ofstream(base / "f") << "x";
  sim::SyncRoots roots(base / "state");
  sim::CloudFiles cf(roots);
  sim::User user(cf);
  sim::Files files;
  const std::pair<sim::Pin, std::uint32_t> cases[] = {
      {sim::Pin::Pinned, attr::PINNED}, {sim::Pin::Unpinned, attr::UNPINNED}, {sim::Pin::Unspecified, 0}};
  // A bit unrelated to pins, set first to show that set_pin leaves it alone.
  ASSERT_TRUE(files.set_attributes(base / "f", attr::HIDDEN));
  // The cases share one file, so each must also clear the one before: after Pinned, Unpinned has
  // to give HIDDEN and UNPINNED without PINNED, and Unspecified leaves just HIDDEN.
  for (auto& [pin, bit] : cases) {
    ASSERT_TRUE(user.set_pin(base / "f", pin));
    EXPECT_EQ(files.attributes(base / "f", Follow::Links)->attributes, attr::HIDDEN | bit);
  }
}

// Cloud Files hands a folder's pin state down to what is created in it.
TEST(SimCloud, NewPlaceholdersTakeTheirFoldersPinUnlessTheyBringOne) {
  auto base = fresh_dir("inherit");
  sim::SyncRoots roots(base / "state");
  sim::CloudFiles cf(roots);
  sim::User user(cf);
  sim::Files files;
  // The folder's pin, the attribute bits the new placeholders bring, and the bits they should end
  // up with. A pin that is brought replaces the folder's: Pinned with UNPINNED brought gives
  // UNPINNED alone, not both.
  struct Case {
    sim::Pin folder;
    std::uint32_t brought;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {sim::Pin::Pinned, 0, attr::PINNED},
      {sim::Pin::Unpinned, 0, attr::UNPINNED},
      {sim::Pin::Unspecified, 0, 0},
      {sim::Pin::Pinned, attr::UNPINNED, attr::UNPINNED},
      {sim::Pin::Unpinned, attr::PINNED | attr::HIDDEN, attr::PINNED | attr::HIDDEN},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto folder = base / ("folder" + std::to_string(n++));
    fs::create_directory(folder);
    ASSERT_TRUE(user.set_pin(folder, c.folder));
    PlaceholderCreate sub;
    sub.name = "sub";
    sub.metadata.attributes = attr::DIRECTORY | c.brought;
    ASSERT_TRUE(cf.create(folder, sub));
    PlaceholderCreate file;
    file.name = "file";
    file.metadata.file_size = 10;
    file.metadata.attributes = c.brought;
    // Created in "sub" and not in the folder itself, so with nothing brought the pin has to pass
    // from folder to sub to file.
    ASSERT_TRUE(cf.create(folder / "sub", file));
    // Leaves out bits that differ by kind, such as DIRECTORY on "sub", so both placeholders
    // compare with the same value.
    const auto mask = attr::PINNED | attr::UNPINNED | attr::HIDDEN;
    EXPECT_EQ(files.attributes(folder / "sub", Follow::Links)->attributes & mask, c.expected);
    EXPECT_EQ(files.attributes(folder / "sub" / "file", Follow::Links)->attributes & mask, c.expected)
        << "and from there one level further down";
  }
}

TEST(SimCloud, PinRootsPinsARootAsItConnectsAndLeavesThePinsItFinds) {
  auto base = fresh_dir("pin-roots");
  sim::SyncRoots roots(base / "state");
  sim::Files files;
  auto pins = [&](const fs::path& p) { return files.attributes(p, Follow::NoLinks)->attributes & (attr::PINNED | attr::UNPINNED); };
  // Builds and registers a root with two branches: "plain", which takes the root's pin, and
  // "kept", which a case may mark beforehand. It uses EXPECT because ASSERT can't return from a
  // lambda that returns a value.
  auto make_root = [&](const std::string& name) {
    auto root = base / name;
    fs::create_directories(root / "kept" / "inside");
    fs::create_directories(root / "plain");
    std::ofstream(root / "plain" / "f") << "x";
    std::ofstream(root / "kept" / "inside" / "g") << "x";
    SyncRootInfo info;
    info.id = "Veltrane!x!" + name;
    info.path = root;
    EXPECT_TRUE(roots.register_root(info));
    return root;
  };
  {
    auto root = make_root("off");
    sim::CloudFiles cf(roots);
    ASSERT_TRUE(cf.connect(root, {}, 0, 0));
    EXPECT_EQ(pins(root), 0u) << "only when asked";
    EXPECT_EQ(pins(root / "plain" / "f"), 0u);
  }
  sim::CloudSettings settings;
  settings.pin_roots = true;
  {
    auto root = make_root("on");
    // Set before connect(), since the pinning happens there and must find this mark in place.
    ASSERT_TRUE(files.set_attributes(root / "kept", attr::UNPINNED));
    sim::CloudFiles cf(roots, settings);
    ASSERT_TRUE(cf.connect(root, {}, 0, 0));
    EXPECT_EQ(pins(root), attr::PINNED);
    EXPECT_EQ(pins(root / "plain"), attr::PINNED);
    EXPECT_EQ(pins(root / "plain" / "f"), attr::PINNED);
    EXPECT_EQ(pins(root / "kept"), attr::UNPINNED) << "the user's pin stays";
    // Zero, not UNPINNED: the walk stops at "kept" and neither pins what lies below nor copies the
    // mark down.
    EXPECT_EQ(pins(root / "kept" / "inside"), 0u) << "and rules its own tree";
    EXPECT_EQ(pins(root / "kept" / "inside" / "g"), 0u);
  }
  {
    auto root = make_root("theirs");
    // With the mark on the root itself the walk has nothing to do, so even plain/f stays without a
    // pin.
    ASSERT_TRUE(files.set_attributes(root, attr::UNPINNED));
    sim::CloudFiles cf(roots, settings);
    ASSERT_TRUE(cf.connect(root, {}, 0, 0));
    EXPECT_EQ(pins(root), attr::UNPINNED) << "a root the user pinned or unpinned is theirs";
    EXPECT_EQ(pins(root / "plain" / "f"), 0u);
  }
}

// ---- Headless desktop doubles ----

TEST(SimDesktop, TrayRecordsAndFiresHandlers) {
  sim::Tray tray;
  std::vector<std::string> clicked;
  tray.on_menu([&](const std::string& id) { clicked.push_back(id); });
  int clicks = 0;
  // Adds one only for the release of the left button. The click({}) below counts, so a default
  // TrayClick has to be just that.
  tray.on_click([&](const TrayClick& c) { clicks += c.button == TrayClick::Button::Left && c.up; });
  ASSERT_TRUE(tray.create(1, "Veltrane", {{"open", "Open", true}, {"", "", true}, {"quit", "Quit", true}}));
  ASSERT_TRUE(tray.insert_item(0, {"sign_in", "Sign In Again…", true}));
  ASSERT_TRUE(tray.set_item("open", "Open Veltrane Folder", false));
  // The menu has four items at this point, so position 9 is out of range and the call must fail.
  EXPECT_FALSE(tray.insert_item(9, {"x", "x", true}));
  ASSERT_TRUE(tray.remove_item("sign_in"));
  EXPECT_FALSE(tray.remove_item("sign_in"));
  ASSERT_EQ(tray.menu().size(), 3u);
  // "open" was pushed to position 1 by the insert and is back at 0 after the removal, with the
  // disabled state from set_item.
  EXPECT_FALSE(tray.menu()[0].enabled);
  tray.click_menu("quit");
  tray.click({});
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
  EXPECT_EQ(clicks, 1);
}

TEST(SimDesktop, WebViewAsksTheFilterAndForwardsMessages) {
  sim::WebViews views;
  std::vector<std::string> asked, messages;
  WebViewSpec spec;
  spec.html = "<p>hi</p>";
  spec.width = 460;
  spec.height = 400;
  spec.on_message = [&](const std::string& m) { messages.push_back(m); };
  // Lets through everything except https addresses and keeps a list of what it was asked.
  spec.navigation_allowed = [&](const std::string& uri) {
    asked.push_back(uri);
    return !uri.starts_with("https:");
  };
  auto w = views.open(spec);
  ASSERT_TRUE(w);
  auto* win = views.opened().at(0);
  // Opening the view already asks the filter once, before a test navigates anywhere.
  EXPECT_EQ(asked, std::vector<std::string>{"about:blank"});
  win->page_post("{\"cmd\":\"ready\"}");
  EXPECT_EQ(messages, std::vector<std::string>{"{\"cmd\":\"ready\"}"});
  EXPECT_FALSE(win->navigate("https://example.invalid/"));
  std::string result;
  (*w)->run_script("app.receive({})", [&](Result<std::string> r) { result = *r; });
  EXPECT_EQ(win->scripts(), std::vector<std::string>{"app.receive({})"});
  // Read without any waiting, so the callback must have run inside run_script.
  EXPECT_EQ(result, "null");
  (*w)->set_size(460, 300);
  EXPECT_EQ(win->height(), 300);
}

TEST(SimShell, LaunchesAreRecordedNotRun) {
  sim::Shell shell;
  ASSERT_TRUE(shell.launch("explorer.exe", "/select,\"C:\\x\""));
  shell.notify_change(shcne::UPDATEITEM, shcne::F_PATHW, "/root/Veltrane");
  auto launches = shell.journal().entries("launch");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].text, "/select,\"C:\\x\"");
  // For a notify entry, a holds the event id.
  EXPECT_EQ(shell.journal().entries("notify").at(0).a, shcne::UPDATEITEM);
}

TEST(SimThread, NameIsCutToFifteenBytesOnACharacterBoundary) {
  // Linux allows 15 bytes plus a terminating zero. "xyz-потоки" takes 4 + 6 × 2 = 16 bytes, so a
  // plain cut at 15 would split the last letter; dropping it whole leaves 14.
  const std::pair<std::string, std::string> cases[] = {
      {"local", "local"},
      {"hydrate-0", "hydrate-0"},
      {"setup-prepare-xyz", "setup-prepare-x"},
      {"поток-1", "поток-1"},           // 13 bytes
      {"xyz-потоки", "xyz-поток"},      // byte 15 is inside "и"
      {"ааааааааа", "ааааааа"},         // 18 bytes: seven characters fit
  };
  for (const auto& [given, kept] : cases) {
    char name[32] = {};
    // Each case gets its own thread, so the test runner's thread keeps its name. The name is read
    // back inside that thread, and join() makes it visible here.
    std::thread t([&] {
      name_current_thread(given);
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
    });
    t.join();
    EXPECT_EQ(std::string(name), kept) << given;
  }
}

TEST(SimEnvironment, HoldsOnlyWhatTheTestSet) {
  ::setenv("VELTRANE_SIM_ENV_PROBE", "process", 1);
  sim::Environment env({{"COMPUTERNAME", "PC-01"}, {"BAD", "\xFF"}});
  EXPECT_EQ(env.get("COMPUTERNAME"), "PC-01");
  // A value that is not valid UTF-8 reads as if it were not set.
  EXPECT_EQ(env.get("BAD"), std::nullopt);
  EXPECT_EQ(env.get("VELTRANE_SIM_ENV_PROBE"), std::nullopt);
  env.set("USERPROFILE", "");
  // An empty value is still a value and must not turn into nullopt.
  EXPECT_EQ(env.get("USERPROFILE"), "");
  env.unset("COMPUTERNAME");
  EXPECT_EQ(env.get("COMPUTERNAME"), std::nullopt);
  ::unsetenv("VELTRANE_SIM_ENV_PROBE");
}

// Windows gives every process COMPUTERNAME; the stand-in gives the host's name the same way, so
// two Linux devices of an account do not both call themselves "PC".
TEST(SimEnvironment, ComputerNameIsTheHostsUnlessSet) {
  const char* was = std::getenv("COMPUTERNAME");
  // Copied at once, because the changes to the environment below may invalidate the pointer.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  char host[256] = {};
  // One byte is held back in the zeroed buffer, so the name ends in a zero even if it was cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string want(host);
  // Keeps the part before the first dot: "pc-3.lan" becomes "pc-3" and then "PC-3". Without a dot
  // find() gives npos and the whole name stays.
  want = want.substr(0, want.find('.'));
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(want.empty());

  sim::ProcessEnvironment env;
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(env.get("COMPUTERNAME"), want);
  EXPECT_EQ(env.get("computername"), std::nullopt);  // only the variable Windows sets
  // The host's name stands in only for a missing variable: an empty one stays empty, and one that
  // is not valid UTF-8 gives nullopt, not the host.
  const std::pair<std::string, std::optional<std::string>> set[] = {{"LAPTOP-7", "LAPTOP-7"}, {"", ""}, {"\xFF", std::nullopt}};
  for (const auto& [value, got] : set) {
    ::setenv("COMPUTERNAME", value.c_str(), 1);
    EXPECT_EQ(env.get("COMPUTERNAME"), got) << value;
  }
  // Only EXPECT checks run after the variable is first removed, so a failing one still reaches
  // this restore.
  if (saved) ::setenv("COMPUTERNAME", saved->c_str(), 1);
  else ::unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace veltrane::platform
