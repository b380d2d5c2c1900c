/*
 * Exercises the Session handle and the helpers behind it: how calls run, are cancelled and end at
 * shutdown, how the network lock is shared between processes, and what calls answer without an
 * account, with a malformed id or on a closed handle. The fixture opens a session in a fresh
 * folder for each of its tests, and its teardown waits until no runtime is live, so a test must
 * not leave a call blocked for good. Small coroutines serve as the operations given to the runners
 * and reach the catalogue, the pool and the lock through the state pointer. A forked child plays
 * the other process where the lock must be held elsewhere.
 */
#include "store_ffi/session.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "runtime/call.h"
#include "feed.h"
#include "session_account.h"
#include "session_ops.h"
#include "runtime/session_state.h"
#include "store_client/account/keys.h"
#include "store_core/crypto.h"
#include "store_proto/bundle.h"
#include "store_proto/frame.h"
#include "store_proto/util.h"
#include "support/threads.h"

namespace store_ffi {
namespace {

using namespace std::chrono_literals;
using K = SessionError::Kind;

// Builds a connection set that Session::open accepts but that leads to no real cluster: fresh
// random keys and one node on a loopback address. The tests therefore need no server.
std::string join_text() {
  store_proto::JoinBundle b;
  b.cluster_key = store_core::crypto::SigningKey::generate().public_key();
  b.nodes = {store_proto::ControlNode{store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key()),
                                      {"127.0.0.1:9"}}};
  return std::string(store_proto::kJoinPrefix) + store_proto::base64url_encode(store_proto::encode_versioned(b));
}

// Waits for a condition with a generous deadline.
template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  // A steady clock keeps a change of the system time from stretching or cutting the wait. The
  // condition is tried before the deadline is looked at, so it gets one try even with a zero
  // limit. It may run many times, so it must not have effects that add up.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Owns a fresh folder and removes it with its content at the end of its scope. mkdtemp writes the
// unique name into its argument, so tmpl has to be a writable array and not a pointer to a
// literal.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/sess-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A lock held elsewhere is given up after half a second, so the Busy test ends quickly.
    options_.lock_limit = 500ms;
    options_.lock_step = 20ms;
    auto s = store_ffi::Session::open(dir_.path / "data", join_text(), options_);
    ASSERT_TRUE(s) << s.error().display();
    session_ = std::move(*s);
  }
  void TearDown() override {
    // Assigning an empty handle lets go of the opened session now; the member itself would be
    // destroyed only after this function, too late for the wait below.
    session_ = Session();
    // Runtimes stop in the background; nothing of this test may outlive it.
    EXPECT_TRUE(eventually([] { return Runtime::live() == 0; }));
  }
  const std::filesystem::path data() const { return dir_.path / "data"; }

  // Declared before the session so that it is destroyed after it: the files go only once nothing
  // uses them.
  TempDir dir_;
  SessionOptions options_;
  Session session_;
};

// ---- operations the runner tests run ----

asio::awaitable<Result<int>> value_op(StatePtr, int v) { co_return v; }

// Raises the signal itself and answers at once: the caller finds both ready.
asio::awaitable<Result<int>> raise_op(StatePtr, CancelPtr c) {
  c->raise();
  co_return 1;
}

// The exception leaves the coroutine in place of a Result, and the runner has to turn it into an
// error. The co_return is never reached, but it makes this function a coroutine; without it the
// throw would escape from the plain call.
asio::awaitable<Result<int>> throw_op(StatePtr) {
  throw std::runtime_error("сломалось");
  co_return 0;
}

// Suspends until the test lets the lock go.
asio::awaitable<Result<int>> wait_lock_op(StatePtr, std::shared_ptr<AsyncMutex> m) {
  auto g = co_await m->lock();
  co_return 2;
}

// An hour is far beyond the length of a test, so this operation ends only by being stopped.
asio::awaitable<Result<int>> sleep_op(StatePtr) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  co_return 3;
}

// Holds its pool thread and awaits a catalogue closure, several times.
asio::awaitable<Result<int>> catalogue_op(StatePtr st) {
  // The anchor itself is ignored; only an error ends the rounds early.
  for (int i = 0; i < 3; ++i) {
    auto a = co_await session::stored_anchor(st);
    if (!a) co_return std::unexpected(a.error());
  }
  co_return 4;
}

// The closure copies the shared_future, so it can go on waiting on the pool after the coroutine
// that started it has been stopped.
asio::awaitable<Result<int>> pool_wait_op(StatePtr st, std::shared_future<void> go) {
  auto job = [go] {
    go.wait();
    return 5;
  };
  co_return co_await st->pool->run(std::move(job));
}

// The paths by which a call can run its operation. Tests loop over them because cancelling,
// exceptions and a missing account should get the same answer on each.
enum class Runner { Task, Blocking, Workers };

template <class F>
detail::OpResult<F> run(const Session& s, Runner r, CancelPtr c, F f) {
  // Workers leaves the switch for the last return, so there is no default, and a compiler can
  // still warn about an enumerator that was left out.
  switch (r) {
    case Runner::Task:
      return s.run_task(std::move(c), std::move(f));
    case Runner::Blocking:
      return s.run_blocking(std::move(c), std::move(f));
    case Runner::Workers:
      break;
  }
  return detail::run_on_workers(s, std::move(c), std::move(f));
}

const char* runner_name(Runner r) {
  return r == Runner::Task ? "task" : r == Runner::Blocking ? "blocking" : "on the workers";
}

TEST_F(SessionTest, Runners) {
  for (Runner r : {Runner::Task, Runner::Blocking, Runner::Workers}) {
    SCOPED_TRACE(runner_name(r));
    auto raised = std::make_shared<CancelSignal>();
    raised->raise();
    auto fresh = std::make_shared<CancelSignal>();
    auto tie = std::make_shared<CancelSignal>();
    struct Case {
      const char* what;
      Result<int> got;
      std::optional<K> error;
      int value = 0;
    };
    // The calls run while the array is built, from top to bottom, and each has ended before the
    // next starts. The last row depends on that order: it shows that the session survived the
    // exception of the row before it.
    const Case cases[] = {
        {"raised before the call", run(session_, r, raised, [](StatePtr st) { return value_op(st, 9); }), K::Cancelled},
        {"cancel and completion together", run(session_, r, tie, [tie](StatePtr st) { return raise_op(st, tie); }),
         K::Cancelled},
        {"no signal", run(session_, r, nullptr, [](StatePtr st) { return value_op(st, 7); }), std::nullopt, 7},
        {"a signal never raised", run(session_, r, fresh, [](StatePtr st) { return value_op(st, 8); }), std::nullopt, 8},
        {"a throwing operation", run(session_, r, nullptr, [](StatePtr st) { return throw_op(st); }), K::Internal},
        {"the session still works after it", run(session_, r, nullptr, [](StatePtr st) { return value_op(st, 6); }),
         std::nullopt, 6},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      if (c.error) {
        ASSERT_FALSE(c.got);
        EXPECT_EQ(c.got.error().kind(), *c.error) << c.got.error().debug();
      } else {
        ASSERT_TRUE(c.got) << c.got.error().debug();
        EXPECT_EQ(*c.got, c.value);
      }
    }
    // Row 4, counted from 0, is the throwing operation, and the exception's text is the whole
    // message. A row added above it has to move this index too.
    EXPECT_EQ(cases[4].got.error().display(), "сломалось");

    // Raised while the operation waits: the call returns at once, the operation is stopped.
    auto gate = std::make_shared<AsyncMutex>();
    // The test holds the lock itself, so the operation has to queue behind it and only the cancel
    // can end the call.
    auto held = gate->try_lock();
    auto later = std::make_shared<CancelSignal>();
    auto waiting = std::async(std::launch::async, [&] {
      return run(session_, r, later, [gate](StatePtr st) { return wait_lock_op(st, gate); });
    });
    // A timeout shows that the call has not returned on its own. The pause also gives the
    // operation time to join the lock's queue before the signal is raised.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    later->raise();
    auto got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), K::Cancelled);
    // Released only after the cancelled answer, so the call cannot have ended by getting the lock.
    held.release();
    // The stopped operation left the lock's queue: the lock is free again.
    EXPECT_TRUE(eventually([&] { return gate->try_lock().owns(); }));
  }
}

// Four calls are waiting when the session shuts down, and their answers differ. The two on the
// workers get Internal at once, the task gets Closed, and the blocking call still returns 5 when
// its pool job ends. The promise has to be set before blocking.get(), or the test would hang.
TEST_F(SessionTest, ShutdownWhileCallsWait) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  auto pool_wait = [released](StatePtr st) { return pool_wait_op(st, released); };
  auto task = std::async(std::launch::async, [&] { return session_.run_task(nullptr, sleep_op); });
  auto blocking = std::async(std::launch::async, [&] { return session_.run_blocking(nullptr, pool_wait); });
  // Changes on the workers: a wait on a timer, and a wait on a pool job that outlasts the workers.
  auto sleeping = std::async(std::launch::async, [&] { return detail::run_on_workers(session_, nullptr, sleep_op); });
  auto hashing = std::async(std::launch::async, [&] { return detail::run_on_workers(session_, nullptr, pool_wait); });
  // One pause of 100 ms serves all the calls; the checks with 0 ms after it only look at the
  // state.
  EXPECT_EQ(task.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(sleeping.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(hashing.wait_for(0ms), std::future_status::timeout);
  // The pool jobs are still held here, since the promise is set further down. A shutdown that
  // waited for them would never return.
  session_.shutdown();
  // Later calls answer Closed; a second shutdown only logs.
  auto after = session_.run_task(nullptr, [](StatePtr st) { return value_op(st, 1); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), K::Closed);
  EXPECT_EQ(after.error().display(), "сессия закрыта");
  session_.shutdown();
  // What waits for the stopped workers is answered at once, before any pool job ends.
  for (auto* call : {&sleeping, &hashing}) {
    // The promise is still unset, so the answer of the second call cannot come from its job, which
    // would have given 5.
    ASSERT_TRUE(eventually([&] { return call->wait_for(0ms) == std::future_status::ready; }));
    auto r = call->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Internal);
    EXPECT_EQ(r.error().display(), "блокирующая задача прервана");
  }
  EXPECT_EQ(blocking.wait_for(0ms), std::future_status::timeout);
  go.set_value();
  // A blocking call that was waiting in its own thread gets its operation's result; a task gets
  // Closed.
  auto b = blocking.get();
  ASSERT_TRUE(b) << b.error().debug();
  EXPECT_EQ(*b, 5);
  auto t = task.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), K::Closed);
}

std::size_t session_threads() { return veltrane::testing::threads_named("store-ffi"); }

// Forty calls at once are more than the 18 threads allowed, so they have to share. Each operation
// also awaits the catalogue while it runs; if the waiting calls held every thread the catalogue
// needs, none would finish and the test would hang.
TEST_F(SessionTest, FortyBlockingCallsOnTheCatalogueAllFinishWithinTheThreadLimit) {
  std::vector<std::future<Result<int>>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return session_.run_blocking(nullptr, catalogue_op); }));
  }
  std::size_t peak = 0;
  // The peak is sampled about every millisecond, so it is a low estimate: a shorter burst can slip
  // by.
  for (auto& c : calls) {
    while (c.wait_for(1ms) != std::future_status::ready) peak = std::max(peak, session_threads());
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, 4);
  }
  // One more sample covers the case where every call was ready before the loop looked, which would
  // leave the peak at 0.
  peak = std::max(peak, session_threads());
  EXPECT_LE(peak, 18u);
  // Without a lower bound, threads that were renamed would not be counted and the limit above
  // would pass for nothing.
  EXPECT_GT(peak, 2u);
}

// ---- the network lock ----

// A child process holding "net.lock" until killed; returns once it holds it.
pid_t hold_lock_in_child(const std::filesystem::path& path) {
  // The child reports with one byte, 1 for held and 0 for not, and the parent's blocking read
  // makes the function wait for it. The parent closes its own write end first, so a child that
  // dies early gives an end of file and a failed check instead of a hang.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Taken after the fork, so that the lock belongs to the child. The child then stays in pause()
    // and never returns into the test framework; the caller has to kill and reap it.
    auto lock = FileLock::try_lock(path);
    const char ok = lock && lock->held() ? 1 : 0;
    (void)::write(p[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  char ok = 0;
  EXPECT_EQ(::read(p[0], &ok, 1), 1);
  ::close(p[0]);
  EXPECT_EQ(ok, 1);
  return pid;
}

asio::awaitable<Result<bool>> lock_op(StatePtr st) {
  auto l = co_await session::lock_net(st);
  if (!l) co_return std::unexpected(l.error());
  co_return l->held();
}

// Throws away what network_up gives, since the tests only ask whether the bring-up was let through
// or refused.
asio::awaitable<Result<bool>> up_op(StatePtr st) {
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(c.error());
  co_return true;
}

// The child never lets go by itself, so the first call runs into the lock limit. SIGKILL gives the
// child no chance to unlock, and waitpid makes sure it is gone before the second attempt.
TEST_F(SessionTest, NetLockHeldElsewhereIsBusyUntilItsHolderDies) {
  const auto path = data() / session::kNetLock;
  const pid_t child = hold_lock_in_child(path);
  auto busy = session_.run_task(nullptr, lock_op);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), K::Busy);
  EXPECT_EQ(busy.error().display(), "занято другим процессом");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The next attempt takes it at once, with no retry step: the limit is far away.
  const auto start = std::chrono::steady_clock::now();
  auto taken = session_.run_task(nullptr, lock_op);
  ASSERT_TRUE(taken) << taken.error().debug();
  EXPECT_TRUE(*taken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, options_.lock_limit);
}

// The missing key has to be found before the lock is tried. Taking the lock first would leave its
// file in the folder, and could answer Busy where the real reason is the missing sign-in.
TEST_F(SessionTest, WithoutAnAccountKeyNetworkCallsNeedASignInAndLeaveNetLockAlone) {
  for (Runner r : {Runner::Task, Runner::Blocking, Runner::Workers}) {
    auto got = run(session_, r, nullptr, up_op);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), K::NotSignedIn);
  }
  EXPECT_FALSE(std::filesystem::exists(data() / session::kNetLock));
}

// Covers the gap between two looks at the key. The file is there at first, then it is removed
// while another process holds the lock. Once the lock is free the bring-up must notice the loss,
// so it answers NotSignedIn and no connect is counted.
TEST_F(SessionTest, AccountKeyGoneWhileTheBringUpWaitsForTheLock) {
  // Any file in place: the first read only has to find one.
  const auto key = data() / session::kAccountKey;
  ASSERT_TRUE(store_client::keys::write_account_file(store_client::keys::new_account_file(), key));
  const pid_t child = hold_lock_in_child(data() / session::kNetLock);
  auto up = std::async(std::launch::async, [&] { return session_.run_task(nullptr, up_op); });
  EXPECT_TRUE(eventually([&] { return up.wait_for(0s) == std::future_status::timeout; }));
  std::filesystem::remove(key);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto got = up.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::NotSignedIn);
  EXPECT_EQ(session_.state()->connects.load(), 0u);
  // The lock was given back.
  auto again = FileLock::try_lock(data() / session::kNetLock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->held());
}

// Without an account every feed call needs a sign-in, except anchors of the wrong length, which
// are refused before the network is touched.
TEST_F(SessionTest, FeedWithoutAnAccount) {
  // An empty anchor and the two neighbours of the right length are refused for their length. The
  // 40 bytes of the next call pass that check, so it gets as far as the missing account.
  for (std::size_t n : {0, 39, 41}) {
    auto r = session_.changes(Bytes(n, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::AnchorExpired) << n;
  }
  auto c = session_.changes(Bytes(40, 0));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), K::NotSignedIn);
  auto a = session_.root_anchor();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), K::NotSignedIn);
  auto w = session_.wait_root_change(0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), K::NotSignedIn);
  EXPECT_FALSE(std::filesystem::exists(data() / session::kNetLock));
}

// Keeps only the error, so that calls with different result types fit in one table. An empty value
// means the call succeeded, which the tables below count as a failure.
template <class T>
std::optional<SessionError> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The handle's calls convert their id texts first: a malformed one is NotFound with its text even
// on a closed session; well-formed ids and calls without one reach the closed check.
TEST_F(SessionTest, HandleCallsConvertIdsBeforeTheClosedCheck) {
  // Closing first makes the order of the checks visible: a call that looked at the closed state
  // before its id would answer Closed in the first table too.
  session_.shutdown();
  const Bytes v(32, 0);
  const std::pair<const char*, std::optional<SessionError>> malformed[] = {
      {"create_item", error_of(session_.create_item("x", "a", std::nullopt, 0))},
      {"list_dir", error_of(session_.list_dir("x"))},
      {"lookup_item", error_of(session_.lookup_item("x"))},
      {"download", error_of(session_.download("x", std::nullopt, data() / "t"))},
      {"update_content", error_of(session_.update_content("x", v, v, data() / "s", 0))},
      {"move_item", error_of(session_.move_item("x", v, v, std::nullopt, "b"))},
      {"delete_item", error_of(session_.delete_item("x", v, v, false))},
      {"save_link", error_of(session_.save_link("store-share:v1:x", "x"))},
  };
  for (const auto& [call, e] : malformed) {
    ASSERT_TRUE(e) << call;
    EXPECT_EQ(e->display(), "не найдено: нет такого пути: идентификатор x") << call;
  }
  // Here root and trash are valid ids and the anchor has its 40 bytes, so only the closed check is
  // left to refuse these calls.
  const std::pair<const char*, std::optional<SessionError>> closed[] = {
      {"create_item", error_of(session_.create_item("root", "a", std::nullopt, 0))},
      {"list_dir", error_of(session_.list_dir("trash"))},
      {"purge_trash", error_of(session_.purge_trash(30))},
      {"revoke_links", error_of(session_.revoke_links())},
      {"changes", error_of(session_.changes(Bytes(40, 0)))},
      {"root_anchor", error_of(session_.root_anchor())},
  };
  for (const auto& [call, e] : closed) {
    ASSERT_TRUE(e) << call;
    EXPECT_EQ(e->kind(), K::Closed) << call;
  }
}

// A handle that was never opened used to dereference its missing state: list_dir and shutdown
// crashed. Every call answers Closed; shutdown, twice, does nothing.
TEST(SessionNeverOpened, EveryCallAnswersClosed) {
  // The Ed25519 base point: an identity text that decodes, so sign_in gets to the closed check.
  constexpr std::string_view kBasePoint = "5866666666666666666666666666666666666666666666666666666666666666";
  TempDir dir;
  const Session s;
  const Bytes v(32, 0);
  const std::string item = ItemId::root().to_string();
  // The item id, the 32-byte versions and the 40-byte anchor are well-formed, because those are
  // checked before the session is. A bad id would give NotFound and a short anchor AnchorExpired,
  // and the closed check would not be reached.
  const std::pair<const char*, std::optional<SessionError>> calls[] = {
      {"root_anchor", error_of(s.root_anchor())},
      {"wait_root_change", error_of(s.wait_root_change(0))},
      {"changes", error_of(s.changes(Bytes(40, 0)))},
      {"list_dir", error_of(s.list_dir("root"))},
      {"lookup_item", error_of(s.lookup_item(item))},
      {"download", error_of(s.download(item, std::nullopt, dir.path / "t"))},
      {"create_item", error_of(s.create_item("root", "a", std::nullopt, 0))},
      {"update_content", error_of(s.update_content(item, v, v, dir.path / "s", 0))},
      {"move_item", error_of(s.move_item(item, v, v, std::nullopt, "b"))},
      {"delete_item", error_of(s.delete_item(item, v, v, false))},
      {"purge_trash", error_of(s.purge_trash(30))},
      {"save_link", error_of(s.save_link("store-share:v1:x", "root"))},
      {"revoke_links", error_of(s.revoke_links())},
      {"usage", error_of(s.usage())},
      {"run_task", error_of(s.run_task(nullptr, [](StatePtr st) { return value_op(std::move(st), 1); }))},
      {"run_blocking", error_of(s.run_blocking(nullptr, [](StatePtr st) { return value_op(std::move(st), 1); }))},
      {"prepare_account", error_of(s.prepare_account())},
      {"create_account", error_of(s.create_account("store-grant:v1:x", "pw"))},
      {"sign_in", error_of(s.sign_in(SignIn(PasswordSignIn{"pw", std::string(kBasePoint)})))},
      {"create_invite", error_of(s.create_invite(600))},
      {"sign_out", error_of(s.sign_out())},
      {"account_id", error_of(s.account_id())},
  };
  for (const auto& [call, e] : calls) {
    ASSERT_TRUE(e) << call;
    EXPECT_EQ(e->kind(), K::Closed) << call;
  }
  EXPECT_FALSE(s.state());
  EXPECT_FALSE(s.runtime());
  EXPECT_FALSE(s.has_account());
  // These calls return nothing to compare, so it is enough that they come back.
  s.set_device_name("pc");
  s.shutdown();
  s.shutdown();
  // Several calls were given paths in this folder; finding it empty shows that none of them made a
  // file before answering.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

asio::awaitable<Result<std::optional<DirPage>>> children_op(StatePtr st, std::optional<std::string> after) {
  co_return co_await session::catalog_children(st, ItemId::trash(), std::move(after));
}

// 501 children are one more than a page. The first page holds n0000 to n0499 and gives n0499 as
// the place to go on from; the second starts after that name, holds only n0500 and has no next.
TEST_F(SessionTest, CatalogChildrenInPagesOf500) {
  Hash listing;
  listing.bytes[0] = 9;
  std::vector<ItemRecord> records;
  for (int i = 0; i < 501; ++i) {
    // Four digits make the order of the names the same as the order of the numbers, so the page
    // border is known in advance.
    ItemRecord r = ItemRecord::new_dir(store_client::keys::random_id(), ItemId::trash(), fmt::format("n{:04}", i), Hash{});
    records.push_back(r);
  }
  ASSERT_TRUE(session_.state()->catalog->reset(Anchor{1, listing}));
  // The folder's record carries the same hash under which its children are stored below, so the
  // two describe one listing.
  ItemRecord folder = ItemRecord::new_dir(ItemId::trash(), ItemId::root(), "t", listing);
  ASSERT_TRUE(session_.state()->catalog->put_item(folder));
  ASSERT_TRUE(session_.state()->catalog->put_listing(ItemId::trash(), listing, records));
  auto first = session_.run_task(nullptr, [](StatePtr st) { return children_op(st, std::nullopt); });
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().debug());
  EXPECT_EQ((*first)->items.size(), 500u);
  EXPECT_EQ((*first)->next, "n0499");
  auto rest = session_.run_task(nullptr, [](StatePtr st) { return children_op(st, std::string("n0499")); });
  ASSERT_TRUE(rest && *rest);
  ASSERT_EQ((*rest)->items.size(), 1u);
  EXPECT_EQ((*rest)->items[0].name, "n0500");
  EXPECT_FALSE((*rest)->next);
}

// ---- stale transfer files ----

TEST(SessionFiles, PurgeDeletesOnlyFilesOlderThanSevenDays) {
  TempDir dir;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct Case {
    const char* name;
    // Seven days are 604'800 s. The row of 604'801 is one second past the limit and goes; the row
    // of 604'799 is one second inside it and stays.
    long long age_s;  // negative: in the future
    bool folder;
    bool kept;
  };
  // "Exactly 7 days" gets a margin for the time between setting it and the purge's clock.
  const Case cases[] = {
      {"old", 604'801, false, false},
      {"much-older", 90 * 86'400, false, false},
      {"seven-days", 604'799, false, true},
      {"future", -3600, false, true},
      {"fresh", 0, false, true},
      {"old-folder", 30 * 86'400, true, true},
  };
  for (const auto& c : cases) {
    const auto p = dir.path / c.name;
    if (c.folder) {
      std::filesystem::create_directory(p);
    } else {
      std::ofstream(p) << "x";
    }
    // Set after the file is written, since writing would bring the modification time back to now.
    // A negative age moves it ahead: subtracting -3600 gives one hour from now.
    timespec times[2] = {{now.tv_sec - c.age_s, now.tv_nsec}, {now.tv_sec - c.age_s, now.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  session::purge_stale_files(dir.path);
  // A missing folder must be passed over without an exception.
  session::purge_stale_files(dir.path / "missing");
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir.path / c.name), c.kept) << c.name;
}

// ---- opening and the small helpers ----

TEST(SessionOpen, BadConnectionSetCreatesNothing) {
  TempDir dir;
  // An empty text, a right prefix with characters outside base64url, and the prefix of another
  // kind of text all have to be refused before the folder is made.
  for (std::string text : {"", "store-join:v1:!!", "store-grant:v1:AAAA"}) {
    auto s = store_ffi::Session::open(dir.path / "data", text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), K::InvalidArgument);
    // From position 0, rfind can match only at the start, so this checks how the message begins.
    EXPECT_EQ(s.error().message().rfind("набор кластера: ", 0), 0u) << s.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data"));
  // A file where the folder should be.
  std::ofstream(dir.path / "file") << "x";
  // The connection set is good this time, so the error can only come from the path.
  auto s = store_ffi::Session::open(dir.path / "file", join_text());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), K::Internal) << s.error().debug();
}

// The number goes before the last extension and starts at 2: a.tar.gz becomes a.tar 2.gz, and
// report.pdf gets 3 because report 2.pdf is taken. A leading dot does not start an extension, so
// .profile becomes .profile 2.
TEST(SessionHelpers, UniqueName) {
  const std::set<std::string> taken = {"a.tar.gz", "report.pdf", "report 2.pdf", ".profile", "notes", "x."};
  const std::pair<const char*, const char*> cases[] = {
      {"a.tar.gz", "a.tar 2.gz"}, {"report.pdf", "report 3.pdf"}, {".profile", ".profile 2"},
      {"notes", "notes 2"},       {"x.", "x 2."},                 {"free.txt", "free.txt"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(session::unique_name(name, taken), want) << name;
  EXPECT_EQ(session::unique_name("a.tar.gz", {}), "a.tar.gz");
  // Taken names are held lower-cased: letter case does not make a name free.
  EXPECT_EQ(session::unique_name("Report.PDF", taken), "Report 3.PDF");
  // Lower-casing has to cover Cyrillic as well as ASCII, while the result keeps the spelling it
  // was given.
  EXPECT_EQ(session::unique_name("\xD0\x90.txt", {"\xD0\xB0.txt"}), "\xD0\x90 2.txt");  // А, а
  // A numbered name of a name at the limit stays within it.
  const std::string full(255, 'n');
  const auto next = session::unique_name(full, {full});
  // The suffix takes two bytes, so two are cut from the name: 253 + 2 = 255.
  EXPECT_EQ(next, std::string(253, 'n') + " 2");
}

TEST(SessionHelpers, VersionsAndIds) {
  const Bytes b31(31), b32(32, 7), b33(33);
  // Both lengths are wrong here and one error comes back; the pair of 32 and 33 bytes below shows
  // that the second version is checked too.
  auto first_bad = session::parse_versions(b31, b33);
  ASSERT_FALSE(first_bad);
  EXPECT_EQ(first_bad.error().display(), "версия: нужно 32 байта");
  EXPECT_FALSE(session::parse_versions(b32, b33));
  auto both = session::parse_versions(b32, b32);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first.bytes[0], 7);

  auto bad = session::item_result("x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::NotFound);
  EXPECT_EQ(bad.error().display(), "не найдено: нет такого пути: идентификатор x");
  EXPECT_EQ(*session::item_result("root"), ItemId::root());
}

// A record's time has 128 bits and a session item's 64. 2^70 is above the maximum of 2^63 - 1, so
// it must come out as that maximum, and -2^70 as the minimum. A plain cast would keep the low 64
// bits, which are zero here, and give 0.
TEST(SessionHelpers, SessionItemSaturatesTheTime) {
  ItemRecord r = ItemRecord::new_dir(ItemId::trash(), ItemId::root(), "d", Hash{});
  const store_core::int128 big = static_cast<store_core::int128>(1) << 70;
  const std::pair<store_core::int128, std::int64_t> cases[] = {
      {big, std::numeric_limits<std::int64_t>::max()},
      {-big, std::numeric_limits<std::int64_t>::min()},
      {-5, -5},
  };
  for (const auto& [in, out] : cases) {
    r.mtime_ns = in;
    EXPECT_EQ(session::session_item(r).mtime_ns, out);
  }
  const SessionItem s = session::session_item(r);
  EXPECT_EQ(s.id, "trash");
  EXPECT_EQ(s.parent, "root");
  EXPECT_EQ(s.content_version, Bytes(32, 0));
  EXPECT_TRUE(s.is_dir);
}

TEST(SessionHelpers, AnchorBytes) {
  Hash h;
  // One set byte keeps the hash from being all zeros, which decodes as no hash at all, as the
  // check on 40 zero bytes shows.
  h.bytes[31] = 1;
  // The two low bytes of the number differ, so a byte order that differed between encoding and
  // decoding would fail the round trip.
  const Anchor a{0x0102, h};
  const Bytes b = session::anchor_bytes(a);
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(session::decode_anchor_bytes(b), a);
  EXPECT_EQ(session::decode_anchor_bytes(Bytes(40, 0)), (Anchor{0, std::nullopt}));
  for (std::size_t n : {0, 39, 41}) EXPECT_FALSE(session::decode_anchor_bytes(Bytes(n, 0))) << n;
}

}  // namespace
}  // namespace store_ffi
