// The catalogue against other processes: exclusion, a child killed mid-commit, and which commits
// reach the disk.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "catalog_fixture.h"
#include "counting_vfs.h"

// Runs the catalogue against forked and spawned processes, then counts the syncs its commits
// cause. A forked child opens its own Catalog on the fixture's folder, and pipes order the events:
// a byte or a version number from the child tells the parent that the file is held or that a
// commit has returned. Closing a pipe end serves as a signal too, so each side must drop the
// copies that would hide end-of-file. The last two tests stay in one process and compare `g_syncs`
// around each write.
extern char** environ;

namespace store_ffi::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so a spawned program gets neither, but a forked child gets copies
// of both. -1 marks a closed end, which lets a test close one early and the destructor run
// afterwards.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_r();
    close_w();
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// A pipe may hand over fewer bytes than asked, hence the loop. End-of-file or an error gives
// false, even after part of the data has arrived.
bool read_exact(int fd, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
void write_exact(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    // Ends the whole process with status 3, so only a forked child should call this.
    if (put <= 0) ::_exit(3);
    p += put;
    n -= static_cast<std::size_t>(put);
  }
}

// Runs `body` in a forked child that exits without running this process's teardown.
template <class F>
pid_t fork_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Locals of `body` are destroyed when it returns; a body that calls `_exit` itself skips that.
    body();
    ::_exit(0);
  }
  return pid;
}

// Returns the raw wait status, not the exit code: 0 means a normal exit with 0, while a child's
// `_exit(2)` arrives as 512 on Linux.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

using Exclusion = CatalogTest;

TEST_F(Exclusion, OpenWaitsOutAChildHoldingTheCatalogueForThreeSeconds) {
  Pipe ready;
  const pid_t pid = fork_child([&] {
    Catalog c(folder_);
    auto db = c.db();
    if (!db) ::_exit(2);
    // Sent only once `db()` has succeeded, so the parent starts its clock with the file already
    // held.
    write_exact(ready.w, "r", 1);
    // The holder's own behaviour: keep the file for three seconds.
    std::this_thread::sleep_for(3s);
  });
  char c;
  ASSERT_TRUE(read_exact(ready.r, &c, 1));
  const auto t0 = Clock::now();
  auto parent = make(CatalogSettings{});  // the full five seconds
  auto item = parent->get_item(id_of(1));
  const auto waited = Clock::now() - t0;
  // Tests that the call succeeded, not that item 1 exists.
  ASSERT_TRUE(item) << item.error().display();
  // The child's sleep may start before `t0` is taken, so the lower bound allows 500ms of slack.
  // The upper one shows that the open got through before its own limit.
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 5000ms);
  EXPECT_EQ(wait_child(pid), 0);
}

TEST_F(Exclusion, ChildHoldingPastTheLimitGivesBusy) {
  Pipe ready, release;
  const pid_t pid = fork_child([&] {
    // The child's inherited copy must go, or its read below would never see end-of-file when the
    // parent closes its end.
    release.close_w();
    Catalog c(folder_);
    auto db = c.db();
    if (!db) ::_exit(2);
    write_exact(ready.w, "r", 1);
    char x;
    read_exact(release.r, &x, 1);  // held until the parent lets go of the pipe
  });
  release.close_r();
  char c;
  ASSERT_TRUE(read_exact(ready.r, &c, 1));
  CatalogSettings s;
  s.open_retry_limit = 500ms;
  auto parent = make(s);
  const auto t0 = Clock::now();
  auto busy = parent->meta_get("anchor");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), SessionError::Kind::Busy);
  EXPECT_EQ(busy.error().display(), "занято другим процессом");
  // Busy must come only after the whole retry limit, not at the first refusal.
  EXPECT_GE(Clock::now() - t0, 500ms);
  // The cache answers a miss and stores nothing meanwhile.
  CatalogCache cache(parent);
  cache.put(hash_of(1), Bytes{1});
  EXPECT_FALSE(cache.get(hash_of(1)));

  // No byte is ever sent: closing the last write end makes the child's read return false, which
  // ends its hold.
  release.close_w();
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(parent->meta_get("anchor"));
  // Still a miss with the file free, so the earlier put was dropped and not kept for later.
  EXPECT_FALSE(cache.get(hash_of(1)));
}

TEST_F(Exclusion, AProgramStartedWhileOpenDoesNotInheritTheLock) {
  auto db = catalog_->db().value();
  Pipe input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 0 survives the exec while the pipe's own ends do not. `cat` thus
  // holds no write end and stops once `input.w` is closed.
  posix_spawn_file_actions_adddup2(&actions, input.r, 0);
  pid_t pid = 0;
  char cat[] = "cat";
  char* argv[] = {cat, nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  db.reset();
  // `cat` still runs; the catalogue is free all the same.
  auto other = make();
  EXPECT_TRUE(other->meta_get("anchor"));
  input.close_w();
  EXPECT_EQ(wait_child(pid), 0);
}

// Batch b covers ids b*1000 to b*1000+999, so batch 2 is 2000 to 2999. Batches never share an id,
// which lets a row count tell how many were stored.
ChangeBatch batch_of(std::uint64_t b) {
  ChangeBatch batch;
  batch.records.reserve(1000);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    batch.records.push_back(file(static_cast<std::uint32_t>(b * 1000 + i), ItemId::root(), "f" + std::to_string(b * 1000 + i)));
  }
  return batch;
}

// Opens the file with plain SQLite, which recovers the log a killed child left before the check
// runs. Without a row from the count the result is -1, which matches no expected total.
std::int64_t count_items(const std::filesystem::path& path, std::string* integrity) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &s, nullptr);
  if (sqlite3_step(s) == SQLITE_ROW) *integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  std::int64_t n = -1;
  sqlite3_prepare_v2(raw, "SELECT count(*) FROM items", -1, &s, nullptr);
  if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(raw);
  return n;
}

TEST_F(CatalogTest, KilledMidCommitKeepsEveryCommittedBatchAndNoOther) {
  std::mt19937 rng(20240501);
  std::uint64_t last_reported = 0;
  for (int round = 0; round < 50; ++round) {
    Pipe reports;
    const pid_t pid = fork_child([&] {
      reports.close_r();
      Catalog c(folder_);
      auto stored = c.meta_get("anchor");
      if (!stored) ::_exit(2);
      // Without a stored anchor the default one is used; otherwise the child carries on from the
      // last committed version, so after version 3 it writes batch 4.
      std::uint64_t b = catalog::decode_anchor(stored->value_or(Bytes{})).value_or(Anchor{}).version;
      for (;;) {
        ++b;
        if (!c.apply_changes(batch_of(b), Anchor{b, hash_of(static_cast<std::uint32_t>(b))})) ::_exit(4);
        // Reported only after the commit returned, so every version in the pipe must survive the
        // kill.
        write_exact(reports.w, &b, sizeof b);
      }
    });
    // With this end open in the parent, the draining loop below would never reach end-of-file.
    reports.close_w();
    const int wanted = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < wanted; ++i) ASSERT_TRUE(read_exact(reports.r, &last_reported, sizeof last_reported)) << round;
    // A random point inside the next batch's commit to kill at; nothing is waited for here.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25'000));
    ::kill(pid, SIGKILL);
    const int status = wait_child(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    std::uint64_t v;
    while (read_exact(reports.r, &v, sizeof v)) last_reported = v;

    std::string integrity;
    const std::int64_t items = count_items(catalog_->path(), &integrity);
    EXPECT_EQ(integrity, "ok") << round;
    auto anchor = catalog::decode_anchor(catalog_->meta_get("anchor").value().value()).value();
    // The anchor may be ahead of the reports, as the kill can land between a commit and its
    // report.
    ASSERT_GE(anchor.version, last_reported) << round;
    // No `reset` runs in this test; it would store a root row and put the count off by one.
    EXPECT_EQ(items, static_cast<std::int64_t>(anchor.version * 1000)) << round;
    // With anchor 3, item 3999 must be there and item 4000, the first of the next batch, must not.
    EXPECT_TRUE(catalog_->get_item(id_of(static_cast<std::uint32_t>(anchor.version * 1000 + 999))).value());
    EXPECT_FALSE(catalog_->get_item(id_of(static_cast<std::uint32_t>((anchor.version + 1) * 1000))).value());
    last_reported = anchor.version;
  }
}

TEST_F(CatalogTest, CachePutsAreNotSyncedAndEveryChangeApplicationIs) {
  auto counted = make(counting(CatalogSettings{}));
  // Keeps the file open for the whole test, so that no call closes it and adds the syncs of a
  // checkpoint to the count.
  auto db = counted->db().value();
  ASSERT_TRUE(counted->reset(Anchor{1, hash_of(1)}));
  CatalogCache cache(counted);

  g_syncs = 0;
  for (std::uint32_t i = 0; i < 20; ++i) cache.put(hash_of(i), Bytes(4096, static_cast<std::uint8_t>(i)));
  EXPECT_EQ(g_syncs.load(), 0);
  // A put can drop its blob silently, so a count of zero means something only if the blob reads
  // back.
  EXPECT_EQ(cache.get(hash_of(7)), Bytes(4096, 7));

  for (std::uint64_t v = 2; v < 7; ++v) {
    const int before = g_syncs.load();
    ASSERT_TRUE(counted->apply_changes(batch_of(v), Anchor{v, std::nullopt}));
    EXPECT_GE(g_syncs.load(), before + 1) << v;
  }
  const int before = g_syncs.load();
  cache.put(hash_of(99), Bytes{9});
  EXPECT_EQ(g_syncs.load(), before);
}

// A deferred commit reaches the disk with the next synced one; each row starts from the stored
// anchor `v` and says whether its write alone syncs.
TEST_F(CatalogTest, DeferredCommitsAreNotSyncedAndTheNextSyncedOneIs) {
  auto counted = make(counting(CatalogSettings{}));
  auto db = counted->db().value();
  ASSERT_TRUE(counted->reset(Anchor{1, hash_of(1)}));
  struct Case {
    const char* what;
    bool changes;
    Durability durability;
    bool synced;
  };
  const Case cases[] = {
      {"deferred item", false, Durability::Deferred, false},
      {"deferred changes", true, Durability::Deferred, false},
      {"synced item after deferred ones", false, Durability::Synced, true},
      {"deferred changes again", true, Durability::Deferred, false},
      {"synced changes after a deferred one", true, Durability::Synced, true},
      {"deferred item after synced ones", false, Durability::Deferred, false},
  };
  // Raised before each row, so the six rows use 2 to 7, as an item id or as a batch and anchor
  // version.
  std::uint64_t v = 1;
  for (const auto& c : cases) {
    const int before = g_syncs.load();
    ++v;
    if (c.changes) {
      ASSERT_TRUE(counted->apply_changes(batch_of(v), Anchor{v, std::nullopt}, c.durability)) << c.what;
    } else {
      ASSERT_TRUE(counted->put_item(file(static_cast<std::uint32_t>(v), ItemId::root(), "one" + std::to_string(v)), c.durability))
          << c.what;
    }
    if (c.synced) EXPECT_GT(g_syncs.load(), before) << c.what;
    else EXPECT_EQ(g_syncs.load(), before) << c.what;
  }
  // What the deferred commits wrote is there for every reader.
  EXPECT_TRUE(counted->get_item(id_of(2)).value());
  // The last item of the second row's batch, which was written deferred with v at 3.
  EXPECT_TRUE(counted->get_item(id_of(3 * 1000 + 999)).value());
  // The last row, with v at 7, stores an item and no anchor, so the anchor is still 6 from the row
  // before.
  EXPECT_EQ(catalog::decode_anchor(counted->meta_get("anchor").value().value()).value().version, v - 1);
}

}  // namespace
}  // namespace store_ffi::testing
