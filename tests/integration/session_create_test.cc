// Creating folders and files through the session on the loopback cluster: names, parents, the
// upload before the commit and its journal, and a root that changes under the commit.

#include "session_fixture.h"
#include "child_process.h"

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "store_client/data/journal.h"
#include "store_client/state/epochs.h"
#include "store_client/state/nodes.h"

namespace cluster_state_testing {
namespace {

using K = SessionError::Kind;

// Turns the catalogue's optional answer into a bool. A failed lookup stays an error, so a caller
// can tell an absent item from a lookup that did not work.
asio::awaitable<Result<bool>> in_catalogue_op(StatePtr st, ItemId id) {
  auto known = co_await session::catalog_item(st, id);
  if (!known) co_return std::unexpected(std::move(known).error());
  co_return known->has_value();
}

// The condition is tested before the clock, so it runs at least once and one that already holds
// succeeds even with a zero limit. It is called over and over on the calling thread while other
// threads change what it reads, so it must be fit for that.
bool true_within(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class SessionCreateTest : public SessionFixture {
 protected:
  SessionCreateTest() : SessionFixture(kItemsSetup) {}
  // Reads nothing of `item` but its id, so a SessionItem with the id alone filled in will do. A
  // lookup that fails is recorded as a test failure and returned as false.
  bool in_catalogue(const SessionItem& item) {
    auto id = ItemId::from_text(item.id);
    EXPECT_TRUE(id);
    auto r = session_.run_task(nullptr, [i = *id](StatePtr st) { return in_catalogue_op(std::move(st), i); });
    EXPECT_TRUE(r) << r.error().display();
    return r && *r;
  }
  // A running total over the nodes, not a count for one upload: tests take it before and after a
  // step and compare the two.
  std::uint64_t stores() {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < cluster_->size(); ++i) n += cluster_->node(i).stores();
    return n;
  }
};

TEST_F(SessionCreateTest, FoldersAndFiles) {
  // No source makes a folder; it ignores the time it is given.
  auto source = write_file("small", random_bytes(1000, 1));
  auto folder = session_.create_item("root", "docs", std::nullopt, 123);
  ASSERT_TRUE(folder) << folder.error().display();
  EXPECT_TRUE(folder->is_dir);
  EXPECT_EQ(folder->mtime_ns, 0);
  EXPECT_EQ(folder->size, 0u);
  EXPECT_EQ(folder->parent, "root");
  // A folder has no content, and its content version is 32 zero bytes rather than an empty value.
  EXPECT_EQ(folder->content_version, Bytes(32, 0));
  EXPECT_TRUE(in_catalogue(*folder));

  // From the journal threshold on the upload keeps a journal; the commit removes it.
  for (std::size_t size : {std::size_t{1000}, std::size_t{1'048'576}}) {
    SCOPED_TRACE(size);
    // The size doubles as the seed, so the two rounds have different contents and therefore
    // different journal names.
    const Bytes content = random_bytes(size, static_cast<std::uint32_t>(size));
    auto file = create_file(folder->id, "f" + std::to_string(size), write_file("src", content), 77);
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_FALSE(file->is_dir);
    EXPECT_EQ(file->parent, folder->id);
    EXPECT_EQ(file->size, size);
    EXPECT_EQ(file->mtime_ns, 77);
    EXPECT_TRUE(in_catalogue(*file));
    EXPECT_EQ(read_back(*file), content);
    // The journal is named after the hash of the content, so the test can work out its path from
    // the bytes alone. The check says most for the 1 MiB round, where a journal was kept during
    // the upload.
    const auto journal = session::uploads_dir(*session_.state()) / (store_core::blake3::hash(content).hex() + ".up");
    EXPECT_FALSE(std::filesystem::exists(journal));
  }
}

TEST_F(SessionCreateTest, Names) {
  auto folder = create_dir("root", "d");
  ASSERT_TRUE(folder) << folder.error().display();
  struct Case {
    std::string parent;
    std::string name;
    bool ok;
  };
  const std::string d = folder->id;
  // ".trash" and ".shares" are reserved directly under the root and are ordinary names one level
  // down. The length limit is tried on both sides, 255 accepted and 256 refused. The last name is
  // built with an explicit length of 3: without it the string would end at the NUL and become "a",
  // a valid name.
  const Case cases[] = {
      {"root", ".trash", false}, {"root", ".shares", false}, {d, ".trash", true},
      {d, ".shares", true},      {d, std::string(255, 'n'), true}, {d, std::string(256, 'n'), false},
      {d, "", false},            {d, ".", false},           {d, "..", false},
      {d, "a/b", false},         {d, std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parent << " " << c.name.size() << " " << c.name.substr(0, 8));
    auto r = create_dir(c.parent, c.name);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->name, c.name);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::InvalidArgument);
    // Among the refused cases, those under the root are the reserved names; their message must
    // quote the name in full. For the others the kind alone is checked.
    if (c.parent == "root") {
      EXPECT_EQ(r.error().message(), "недопустимое имя: " + c.name);
    }
  }
}

TEST_F(SessionCreateTest, ParentsAndSources) {
  auto a = create_dir("root", "a");
  ASSERT_TRUE(a) << a.error().display();
  auto file = create_file(a->id, "b.txt", write_file("b", random_bytes(10, 2)));
  ASSERT_TRUE(file) << file.error().display();

  auto under_file = create_dir(file->id, "c");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), K::InvalidArgument);
  // The message gives the parent's path from the root, not just its own name.
  EXPECT_EQ(under_file.error().message(), "не каталог: a/b.txt");

  // A well-formed id that belongs to no item. It is NotFound, where an existing parent of the
  // wrong type is InvalidArgument.
  const ItemId unknown = store_client::keys::random_id();
  auto nowhere = create_dir(unknown.to_string(), "c");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), K::NotFound);

  // No source: refused before anything is stored or committed.
  const std::uint64_t version = root_version();
  // Taken together with the root version just before the refused call; both must read the same
  // after it, which shows that neither an upload nor a commit took place.
  const std::uint64_t stored = stores();
  store_ffi::CreateRequest sourceless;
  sourceless.parent = *ItemId::from_text(a->id);
  sourceless.name = "e";
  // Goes through the request itself, because `create_item` on the session takes a missing source
  // to mean a folder and could not express a file without one.
  auto empty = store_ffi::detail::run_on_workers(session_, nullptr, [sourceless](StatePtr st) {
    return session::create_item(st, sourceless);
  });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), K::InvalidArgument);
  EXPECT_EQ(empty.error().message(), "у файла нет содержимого");
  EXPECT_EQ(stores(), stored);
  EXPECT_EQ(root_version(), version);

  // A source that is gone.
  auto gone = create_file(a->id, "g", dir_ / "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), K::NotFound);
}

// Content below the journal threshold is sent to the nodes while the item or its folder is
// still being resolved, for a new file and for new content alike: here the root read that
// resolution waits for is never answered.
TEST_F(SessionCreateTest, ASmallFilesContentIsStoredWhileItsPlaceIsResolved) {
  // Made before the root reads are held, so that the update case has an item and its versions to
  // name.
  auto edited = create_file("root", "edited.bin", write_file("first", random_bytes(100, 4)));
  ASSERT_TRUE(edited) << edited.error().display();
  const Bytes content = random_bytes(4096, 5);
  const auto path = write_file("small", content);
  using Call = std::function<Result<SessionItem>(store_ffi::CancelPtr)>;
  // Both calls are brought to one signature so that the loop can treat them alike. An update's
  // result carries its item as an optional; an empty one becomes an error here instead of being
  // dereferenced.
  const std::pair<const char*, Call> cases[] = {
      {"create", [&](store_ffi::CancelPtr c) { return session_.create_item("root", "new.bin", path, 0, {}, c); }},
      {"update",
       [&](store_ffi::CancelPtr c) -> Result<SessionItem> {
         auto r = session_.update_content(edited->id, edited->content_version, edited->metadata_version, path, 0, {}, c);
         if (!r) return std::unexpected(r.error());
         if (!r->item) return std::unexpected(SessionError::internal("no record"));
         return *r->item;
       }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    // Read again for each case, since the earlier case has already raised the total.
    const std::uint64_t stored = stores();
    // Set before the caller starts. Were it set later, the root might be read first and the store
    // would no longer prove that it went ahead of the resolution.
    plane().hold_requests("GetRoot", true);
    auto cancel = std::make_shared<store_ffi::CancelSignal>();
    std::optional<Result<SessionItem>> held;
    std::thread caller([&] { held = call(cancel); });
    // Kept in a variable and checked after the join: an assertion that returned from here would
    // destroy a joinable std::thread, which terminates the process.
    const bool early = true_within([&] { return stores() > stored; });
    // The call is waiting for a root read that gets no answer; the cancellation is what ends it
    // and lets the join return.
    cancel->raise();
    caller.join();
    plane().hold_requests("GetRoot", false);
    EXPECT_TRUE(early);
    ASSERT_TRUE(held && !*held);
    EXPECT_EQ(held->error().kind(), K::Cancelled);

    // The same call with root reads answered again. The update can still name the versions from
    // the first upload, since its cancelled attempt committed nothing.
    auto again = call(nullptr);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(read_back(*again), content);
  }
}

TEST_F(SessionCreateTest, BadIdTextIsNotFoundEvenWhenClosed) {
  // Shut down first, so the two calls below show the order of the checks: "x" fails as id text
  // before the closed state matters, while "root" parses and gets Closed.
  session_.shutdown();
  auto r = create_dir("x", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NotFound);
  EXPECT_EQ(r.error().message(), "нет такого пути: идентификатор x");
  auto closed = create_dir("root", "c");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), K::Closed);
}

// The content goes up before the commit finds the name taken, so the upload's work is already done
// when the call fails. The 1 MiB size matters: it reaches the journal threshold, and a smaller
// file would leave no journal to look for.
TEST_F(SessionCreateTest, ATakenNameKeepsTheUploadsJournal) {
  ASSERT_TRUE(create_dir("root", "f"));
  const Bytes content = random_bytes(1'048'576, 3);
  auto r = create_file("root", "f", write_file("src", content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::name_taken("f"));
  const auto journal = session::uploads_dir(*session_.state()) / (store_core::blake3::hash(content).hex() + ".up");
  EXPECT_TRUE(std::filesystem::exists(journal));
}

TEST_F(SessionCreateTest, DeleteOnlyIsRefusedBeforeTheSourceIsOpened) {
  auto client = session_client();
  ASSERT_TRUE(client);
  client->nodes().set_delete_only(true);
  // A missing source would be NotFound had it been opened.
  const std::optional<std::filesystem::path> missing = dir_ / "missing";
  // With a path the call makes a file, with nullopt a folder; delete-only must refuse both with
  // the same quota error.
  for (const auto& source : {missing, std::optional<std::filesystem::path>()}) {
    SCOPED_TRACE(source.has_value());
    auto r = session_.create_item("root", "x", source, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::QuotaExceeded);
    EXPECT_TRUE(r.error().delete_only());
  }
}

TEST_F(SessionCreateTest, ARootThatKeepsChangingIsRetriedUpToTwentyTimes) {
  ASSERT_TRUE(create_dir("root", "warm"));
  // Read after the "warm" commit, so the expected versions below count only what follows.
  const std::uint64_t version = root_version();
  // One conflict: the next attempt, on the root read again, commits.
  cluster::ControlFaults one;
  one.force_conflicts = 1;
  plane().set_faults(plane().leader(), one);
  auto made = create_dir("root", "once");
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->name, "once");
  EXPECT_EQ(made->parent, "root");
  // One step for two attempts: the conflicting one does not advance the root.
  EXPECT_EQ(root_version(), version + 1);

  cluster::ControlFaults always;
  // Exactly as many conflicts as the limit. A session that tried a twenty-first time would find
  // them used up and commit, and the test would fail.
  always.force_conflicts = 20;
  plane().set_faults(plane().leader(), always);
  auto r = create_dir("root", "never");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NoNetwork);
  EXPECT_EQ(r.error().message(), "корень меняется слишком часто: 20 конфликтов CAS подряд");
  EXPECT_EQ(root_version(), version + 1);
}

TEST_F(SessionCreateTest, TheCatalogueCatchesUpWithWhatTheOtherDeviceCommitted) {
  ASSERT_TRUE(create_dir("root", "warm"));
  const ItemId theirs = store_client::keys::random_id();
  // Committed by the other device, without going through this session, whose catalogue has to
  // learn of it while making "mine".
  auto made = run([&]() { return items::create(other_, ItemId::root(), {}, theirs, "theirs", 0, std::nullopt); });
  ASSERT_TRUE(made) << made.error().display();
  auto mine = create_dir("root", "mine");
  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_TRUE(in_catalogue(*mine));
  SessionItem t;
  t.id = theirs.to_string();
  EXPECT_TRUE(in_catalogue(t));
}

TEST_F(SessionCreateTest, ACancelledCreateKeepsItsJournalForTheRetry) {
  const Bytes content = random_bytes(5 << 20, 11);
  const auto path = write_file("big", content);
  auto cancel = std::make_shared<store_ffi::CancelSignal>();
  store_ffi::CreateRequest request;
  request.parent = ItemId::root();
  request.name = "big";
  request.source = path;
  // Raises the signal once the second record is written, so the journal has something to resume
  // from. The hook itself returns success: the upload is stopped by the cancellation, not by a
  // failing hook.
  request.upload.after_record = [cancel](std::size_t n) -> std::expected<void, store_core::IoError> {
    if (n == 2) cancel->raise();
    return {};
  };
  auto r = store_ffi::detail::run_on_workers(session_, cancel, [request](StatePtr st) {
    return session::create_item(st, request);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Cancelled);
  const auto journal = session::uploads_dir(*session_.state()) / (store_core::blake3::hash(content).hex() + ".up");
  EXPECT_TRUE(std::filesystem::exists(journal));

  // The retry waits for the stopped upload's hold on the journal and resumes after its records.
  LogCapture log;
  store_core::log::set_filter("debug");
  auto again = create_file("root", "big", path);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_NE(log.text().find("докачка загрузки bytes="), std::string::npos) << log.text();
  // The check above accepts a resume from any offset; this one rules out a resume from zero, which
  // would mean that the journal's records were not used.
  EXPECT_EQ(log.count("докачка загрузки bytes=0"), 0u) << log.text();
  EXPECT_EQ(read_back(*again), content);
}

// The operation runs on the workers while its call waits on a pool thread: a shutdown in the
// middle of a large upload answers the call and ends, rather than leaving both blocked for good.
TEST_F(SessionCreateTest, ShutdownDuringALargeCreateAnswersTheCall) {
  const auto path = write_file("large", random_bytes(24 << 20, 12));
  std::promise<void> started;
  // Progress is called many times, but a promise may be set only once: a second set_value would
  // throw. The flag is shared because std::function copies its callable and a once_flag cannot be
  // copied.
  auto once = std::make_shared<std::once_flag>();
  store_ffi::Progress progress = [&started, once](std::uint64_t done, std::uint64_t total) {
    // Strictly between zero and the total, so the shutdown below starts while bytes are still
    // outstanding.
    if (done > 0 && done < total) std::call_once(*once, [&] { started.set_value(); });
  };
  auto call = std::async(std::launch::async, [&] {
    return session_.create_item("root", "large", path, 0, progress);
  });
  ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
  // Both calls run on threads of their own so that the test can put a time limit on each; a direct
  // call that blocked would hang the test instead of failing it.
  auto down = std::async(std::launch::async, [&] { session_.shutdown(); });
  // The client's close has 5 s for its pending writes; the rest is the connections' close.
  ASSERT_EQ(down.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto r = call.get();
  // Its operation's own failure (its stores cut off by the close), or the interruption.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind() == K::Internal || r.error().kind() == K::NoNetwork) << r.error().debug();
  auto after = session_.create_item("root", "after", path, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), K::Closed);
  // The runtime itself goes once its pool has drained.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (store_ffi::Runtime::live() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(store_ffi::Runtime::live(), 0u);
}

// Store requests for the shards of these stripes, over all nodes.
std::uint64_t stores_of(cluster::Cluster& c, const std::vector<store_proto::JournalEntry>& records) {
  std::uint64_t n = 0;
  for (const auto& r : records)
    for (const auto& h : r.stripe.shard_hashes)
      for (std::size_t i = 0; i < c.size(); ++i) n += c.node(i).stores_of(h);
  return n;
}

// The data path's speed is the benchmark's; a few MiB show the resume.
TEST_F(SessionCreateTest, AChildKilledAfterThreeRecordsIsResumedByTheNextSession) {
  // With small=1 a segment is at most 1 MiB, so 6 MiB makes at least six of them, enough to get
  // three records.
  const Bytes content = random_bytes(6 << 20, 4);
  const auto path = write_file("big", content);
  {
    // The fixture's session has not brought its network up: the child takes the folder's lock.
    Child child(VELTRANE_SESSION_CHILD,
                {"create", data().string(), "parent=root", "name=big", "source=" + path.string(), "small=1", "hold=3"},
                plane().join_text() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> lines;
    // The child prints this line from the hook after the third record and then stays in that hook,
    // so the kill lands with three records on disk and no fourth under way.
    while (lines.empty() || lines.back() != "held 3") {
      auto l = child.line(deadline);
      ASSERT_TRUE(l) << ::testing::PrintToString(lines);
      lines.push_back(*l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"ready", "record 1", "record 2", "record 3", "held 3"}));
    ASSERT_TRUE(child.kill());
  }
  const auto journal = session::uploads_dir(*session_.state()) / (store_core::blake3::hash(content).hex() + ".up");
  // Asked of the other device's client, so that the session under test stays without a network
  // until its own create below.
  auto keys = run([c = other_]() { return c->epochs().current_keys(); });
  ASSERT_TRUE(keys);
  std::vector<store_proto::JournalEntry> kept;
  {
    auto opened = store_client::journal::open(journal, keys->epoch, content.size());
    ASSERT_TRUE(opened) << opened.error().display();
    // The entries are copied out and the opened journal is dropped at the end of this block,
    // before the session resumes from the same file.
    kept = opened->entries;
  }
  ASSERT_EQ(kept.size(), 3u);
  std::uint64_t kept_bytes = 0;
  for (const auto& e : kept) kept_bytes += e.plain_len;
  // The killed child already sent these shards, so the counters do not start at zero; the
  // difference is what the resumed upload adds.
  const std::uint64_t asked_before = stores_of(*cluster_, kept);
  std::uint64_t shards = 0;
  for (const auto& e : kept) shards += e.stripe.shard_hashes.size();

  // Shared and locked, since progress may be reported from threads other than the test's.
  auto calls = std::make_shared<std::vector<std::pair<std::uint64_t, std::uint64_t>>>();
  auto mu = std::make_shared<std::mutex>();
  store_ffi::Progress progress = [calls, mu](std::uint64_t done, std::uint64_t total) {
    std::lock_guard l(*mu);
    calls->emplace_back(done, total);
  };
  LogCapture log;
  store_core::log::set_filter("debug");
  auto made = session_.create_item("root", "big", path, 5, progress);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_NE(log.text().find(fmt::format("докачка загрузки bytes={}", kept_bytes)), std::string::npos) << log.text();
  const std::uint64_t size = content.size();
  ASSERT_FALSE(calls->empty());
  // The first report starts at the journaled bytes, not at zero, and the loop below checks that
  // the figure never falls back or passes the size.
  EXPECT_EQ(calls->front(), std::make_pair(kept_bytes, size));
  EXPECT_EQ(calls->back(), std::make_pair(size, size));
  for (std::size_t i = 0; i < calls->size(); ++i) {
    EXPECT_LE((*calls)[i].first, size);
    if (i > 0) {
      EXPECT_LE((*calls)[i - 1].first, (*calls)[i].first);
    }
  }
  // The re-check asks for each journaled shard at most once (a stripe's write may end at its
  // quorum); sending them again would ask for each twice.
  const std::uint64_t asked = stores_of(*cluster_, kept) - asked_before;
  // Above zero: the nodes are asked about the journaled shards again, rather than the journal
  // being taken as proof that they hold them.
  EXPECT_GT(asked, 0u);
  EXPECT_LE(asked, shards);
  EXPECT_EQ(read_back(*made), content);
  EXPECT_FALSE(std::filesystem::exists(journal));
}

}  // namespace
}  // namespace cluster_state_testing
