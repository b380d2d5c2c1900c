// The Win32 folder watcher on a real folder: run under wine by platform/win32/test.sh.

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "contract/contract.h"
#include "veltrane/platform/win32.h"

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = WatchEvent::Kind;

// Records what one watch reports; `hold` keeps the handler waiting inside its call.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  std::vector<Error> errors;
  bool hold = false;
  // Counts calls that have begun, raised before the hold is waited out. A test can thus tell that
  // the handler is inside its call while events and errors are still empty.
  int entered = 0;

  // The returned function keeps a raw pointer to this Recorder, so the Recorder must outlive the
  // watch it is given to. The tests declare the Recorder first, so the watch is destroyed before
  // it.
  WatchHandler handler() {
    return [this](const std::expected<WatchEvent, Error>& e) {
      std::unique_lock lock(mutex);
      ++entered;
      cv.notify_all();
      // Waiting gives up the mutex, so the test thread can still call set_hold or wait_for while a
      // call is held. It is taken again before anything is recorded.
      cv.wait(lock, [&] { return !hold; });
      if (e)
        events.push_back(*e);
      else
        errors.push_back(e.error());
      cv.notify_all();
    };
  }
  void set_hold(bool on) {
    std::lock_guard lock(mutex);
    hold = on;
    cv.notify_all();
  }
  // The predicate runs with the mutex held, so it may read the fields directly but must not call
  // count or dump, which lock the same non-recursive mutex. When the limit passes, the result is
  // whatever the predicate says then.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }
  // Under the lock (inside wait_for's predicate).
  bool saw(Kind kind, const std::vector<fs::path>& paths) const {
    // Paths must be equal in number and order, so a rename matches only as old path, then new
    // path. Other events in the list do not matter.
    return std::any_of(events.begin(), events.end(), [&](const WatchEvent& e) {
      return e.kind == kind && e.paths == paths;
    });
  }
  std::string dump() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& e : events) {
      out += std::to_string(static_cast<int>(e.kind)) + (e.lost ? " lost" : "");
      for (auto& p : e.paths) out += " " + win32::narrow(p.wstring());
      out += "\n";
    }
    for (auto& e : errors) out += e.debug() + "\n";
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size() + errors.size();
  }
};

// The temporary stream is closed at the end of the statement, so the file is complete on disk when
// this returns. Empty text still creates the file.
void write(const fs::path& p, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | std::ios::out | mode) << text;
}

class Win32Watch : public testing::Test {
 protected:
  void SetUp() override {
    root_ = contract::fresh_dir("watched");
    watch_ = start(rec_);
    ASSERT_TRUE(watch_);
  }
  void TearDown() override {
    // The hold has to end first: dropping a watch waits for a running handler call, and a held one
    // would never return.
    rec_.set_hold(false);
    watch_.reset();
  }
  // The Watcher dies when this returns, while the Watch it made goes on reporting. A failure is
  // recorded here and gives null, so callers assert on the result before going on.
  std::unique_ptr<Watch> start(Recorder& r, std::size_t buffer = 65536) {
    win32::Watcher watcher(buffer);
    auto w = watcher.watch(root_, r.handler());
    EXPECT_TRUE(w) << w.error().debug();
    return w ? std::move(*w) : nullptr;
  }

  fs::path root_;
  Recorder rec_;
  std::unique_ptr<Watch> watch_;
};

// Each step is done, then its event awaited, in a folder two levels down.
TEST_F(Win32Watch, NestedChangesCarryFullPaths) {
  const fs::path deep = root_ / "sub" / "deep";
  struct Step {
    const char* what;
    std::function<void()> act;
    Kind kind;
    std::vector<fs::path> paths;
  };
  // The order matters, since steps use what earlier ones left: "attributes" and "remove" act on
  // c.txt, which exists only after "rename".
  const Step steps[] = {
      {"folder", [&] { fs::create_directory(root_ / "sub"); }, Kind::Create, {root_ / "sub"}},
      {"folder in it", [&] { fs::create_directory(deep); }, Kind::Create, {deep}},
      {"create", [&] { write(deep / "a.txt", "x"); }, Kind::Create, {deep / "a.txt"}},
      {"modify", [&] { write(deep / "a.txt", "more", std::ios::app); }, Kind::Modify, {deep / "a.txt"}},
      {"new folder", [&] { fs::create_directory(deep / "new"); }, Kind::Create, {deep / "new"}},
      {"file in the new folder", [&] { write(deep / "new" / "b.txt", "y"); }, Kind::Create, {deep / "new" / "b.txt"}},
      {"rename", [&] { fs::rename(deep / "a.txt", deep / "c.txt"); }, Kind::Rename, {deep / "a.txt", deep / "c.txt"}},
      {"rename a folder", [&] { fs::rename(deep / "new", root_ / "sub" / "moved"); }, Kind::Rename,
       {deep / "new", root_ / "sub" / "moved"}},
      {"attributes", [&] { SetFileAttributesW((deep / "c.txt").c_str(), FILE_ATTRIBUTE_HIDDEN); }, Kind::Attributes,
       {deep / "c.txt"}},
      {"remove", [&] { fs::remove(deep / "c.txt"); }, Kind::Remove, {deep / "c.txt"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_TRUE(rec_.wait_for([&] { return rec_.saw(s.kind, s.paths); })) << rec_.dump();
  }
  // The watch is still running, so its handler could add to the lists while they are read.
  std::lock_guard lock(rec_.mutex);
  EXPECT_TRUE(rec_.errors.empty());
  for (const auto& e : rec_.events) {
    EXPECT_FALSE(e.lost);
    // Extra Modify and Attributes events are let through, but any other kind must match a step
    // exactly. A rename reported as a removal of a.txt plus a creation of c.txt would fail here,
    // as no step has those pairs.
    EXPECT_TRUE(e.kind == Kind::Modify || e.kind == Kind::Attributes || std::find_if(steps, std::end(steps), [&](const Step& s) {
                                                                             return s.kind == e.kind && s.paths == e.paths;
                                                                           }) != std::end(steps))
        << "unexpected event for " << (e.paths.empty() ? std::string() : e.paths[0].string());
  }
}

TEST(Win32Watcher, FoldersFromBeforeTheWatchAreWatched) {
  if (win32::running_under_wine()) GTEST_SKIP() << "wine watches only the folders made after a watch began";
  const auto root = contract::fresh_dir("old");
  fs::create_directories(root / "old" / "deep");
  Recorder rec;
  win32::Watcher watcher;
  auto w = watcher.watch(root, rec.handler());
  ASSERT_TRUE(w) << w.error().debug();
  write(root / "old" / "deep" / "a.txt", "x");
  EXPECT_TRUE(rec.wait_for([&] { return rec.saw(Kind::Create, {root / "old" / "deep" / "a.txt"}); })) << rec.dump();
}

TEST_F(Win32Watch, RenamedFolderReportsUnderItsNewName) {
  if (win32::running_under_wine()) GTEST_SKIP() << "wine goes on naming a renamed folder's changes by its old name";
  fs::create_directory(root_ / "a");
  // The creation is awaited so that the watch has reported the folder under its old name before it
  // is renamed.
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.saw(Kind::Create, {root_ / "a"}); }));
  fs::rename(root_ / "a", root_ / "b");
  write(root_ / "b" / "c.txt", "x");
  EXPECT_TRUE(rec_.wait_for([&] { return rec_.saw(Kind::Create, {root_ / "b" / "c.txt"}); })) << rec_.dump();
}

TEST_F(Win32Watch, FullBufferIsReportedAsLostEvents) {
  Recorder small;
  auto watch = start(small, 1024);
  ASSERT_TRUE(watch);
  small.set_hold(true);
  // The handler blocks on the first event while far more than a kilobyte of names queue up.
  write(root_ / "first", "");
  // The fixture's own watch, which is not held, confirms the change. The small recorder cannot,
  // because it records only after its hold ends.
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.saw(Kind::Create, {root_ / "first"}); }));
  // The names have 25 to 27 characters, 5290 in all, or 10580 bytes in UTF-16: about ten times the
  // 1024-byte buffer.
  for (int i = 0; i < 200; ++i) write(root_ / ("a-rather-long-file-name-" + std::to_string(i)), "");
  small.set_hold(false);
  // Loss arrives as an event with its lost flag set, not as an error, so the error list must stay
  // empty.
  EXPECT_TRUE(small.wait_for([&] {
    return std::any_of(small.events.begin(), small.events.end(), [](const WatchEvent& e) { return e.lost; });
  }));
  std::lock_guard lock(small.mutex);
  EXPECT_TRUE(small.errors.empty());
}

TEST_F(Win32Watch, DroppingStopsTheHandler) {
  // Dropped while its handler is busy: the drop waits for the call, and no call follows.
  rec_.set_hold(true);
  write(root_ / "one", "");
  // The entry count is checked because a held call has not recorded its event yet.
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.entered > 0; }));
  // The drop needs its own thread: it waits for the held call, which only this thread's set_hold
  // lets go.
  std::thread dropper([&] { watch_.reset(); });
  rec_.set_hold(false);
  dropper.join();
  // Taken after the join, when the drop is complete, so the count must not change from here on.
  const auto seen = rec_.count();

  // A second watch sees a later change; the dropped one, had it run on, would have too.
  Recorder later;
  auto watch = start(later);
  ASSERT_TRUE(watch);
  write(root_ / "two", "");
  ASSERT_TRUE(later.wait_for([&] { return later.saw(Kind::Create, {root_ / "two"}); }));
  watch.reset();
  EXPECT_EQ(rec_.count(), seen);
}

// One error, then nothing, whether the root is removed or moved away.
struct RootGone {
  std::string name;
  std::function<void(const fs::path&)> act;
  // Null when the case also runs under wine, otherwise the message shown when it is skipped.
  const char* wine_lacks;
};

class Win32WatchRoot : public testing::TestWithParam<RootGone> {};

TEST_P(Win32WatchRoot, GoneIsAnError) {
  if (GetParam().wine_lacks && win32::running_under_wine()) GTEST_SKIP() << GetParam().wine_lacks;
  // The watched root sits one level below the fresh folder, so it can be removed or renamed to a
  // sibling while its parent stays.
  const auto root = contract::fresh_dir("gone") / "root";
  fs::create_directories(root / "sub");
  Recorder rec;
  win32::Watcher watcher;
  auto w = watcher.watch(root, rec.handler());
  ASSERT_TRUE(w) << w.error().debug();
  GetParam().act(root);
  ASSERT_TRUE(rec.wait_for([&] { return !rec.errors.empty(); })) << rec.dump();
  // This drops the watch held in the result. It comes before the lock, since a handler waiting for
  // the mutex would block the drop, and before the count, so no second error can arrive after it.
  w->reset();
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].code(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND)) << rec.errors[0].debug();
}

INSTANTIATE_TEST_SUITE_P(
    Win32, Win32WatchRoot,
    testing::Values(RootGone{"Removed", [](const fs::path& root) { fs::remove_all(root); },
                             "wine removes a folder only when its last handle closes, and says nothing meanwhile"},
                    RootGone{"MovedAway",
                             [](const fs::path& root) { fs::rename(root, root.parent_path() / "elsewhere"); }, nullptr}),
    contract::param_name<RootGone>);

TEST(Win32Watcher, MissingRootIsRefused) {
  win32::Watcher watcher;
  // The refusal comes back from watch itself, so the handler has nothing to do. The code is the
  // same one a running watch reports when its root goes away.
  auto w = watcher.watch(contract::fresh_dir("none") / "missing", [](const std::expected<WatchEvent, Error>&) {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND)) << w.error().debug();
}

}  // namespace
}  // namespace veltrane::platform
