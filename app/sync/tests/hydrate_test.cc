/*
 * Tests the background hydration of placeholders with a cloud double that can hold or fail the
 * hydrate call. A test makes a placeholder, queues its path and waits for the path to leave the
 * queue before it looks at call counts, worker names or log lines. The double blocks until let_go
 * is called, so tests with no interest in a running call release it at the start. The queue is
 * asked about by path alone and does not belong to the fixture, so a test lets its paths settle
 * before the doubles are destroyed.
 */
#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "fixture.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/hydrate.h"

namespace veltrane::sync::local {
namespace {

namespace fs = std::filesystem;
using Level = store_core::log::Level;
using veltrane::testing::eventually;
using veltrane::testing::ScopedCapture;

Item pinned_item(std::string id, std::string name, std::uint64_t size) {
  Item i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.size = size;
  i.content_version.assign(32, 1);
  i.metadata_version.assign(32, 2);
  return i;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  // A multiset keeps repeats, so two threads of the same name show up as a count of 2.
  std::multiset<std::string> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  return out;
}

// Holds every hydrate until released, and notes the thread it ran on.
struct HeldCloud : platform::CloudFilesWrapper {
  using CloudFilesWrapper::CloudFilesWrapper;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  std::set<std::string> threads;
  std::optional<platform::Error> fail;
  platform::Result<void> hydrate(const fs::path&) override {
    // Linux limits a thread name to 15 characters and a terminating zero, which fits exactly.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mu);
    ++calls;
    threads.insert(name);
    // Wakes a test waiting for the call count; workers held below wait on the same condition
    // variable, hence notify_all.
    cv.notify_all();
    // Waiting gives up the mutex, so a test can read the count while the call is held. Once
    // release is set it stays set, and later calls pass straight through.
    cv.wait(lock, [&] { return release; });
    if (fail) return std::unexpected(*fail);
    return {};
  }
  void let_go() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class Pinned : public testing::RootFixture {
 public:
  Pinned() : RootFixture("pinned") {}
  fs::path make(const std::string& id, const std::string& name, std::uint64_t size) {
    auto p = cf::create_placeholder(cloud_, root_, pinned_item(id, name, size));
    EXPECT_TRUE(p) << p.error().full_text();
    // An empty path comes back on failure, after the expectation above has already marked the test
    // as failed.
    return p ? *p : fs::path();
  }
  bool settled(const fs::path& p) {
    return eventually([&] { return !hydration_queued(p); });
  }

  ScopedCapture capture_;
  HeldCloud held_{cloud_};
  platform::sim::Files files_;
};

TEST_F(Pinned, APathQueuedTwiceWhileItRunsHydratesOnceOnAWorker) {
  auto p = make("0123456789abcdef0123456789abcdef", "big.bin", 100);
  ASSERT_TRUE(queue_hydration(held_, files_, p));
  {
    std::unique_lock lock(held_.mu);
    // Makes sure a worker is inside hydrate, so the second request meets a running path and not a
    // waiting one. The predicate reads calls directly because the mutex is already held here;
    // count() would lock it a second time.
    ASSERT_TRUE(held_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return held_.calls == 1; }));
  }
  EXPECT_FALSE(queue_hydration(held_, files_, root_ / "big.bin/")) << "queued already, in another spelling";
  EXPECT_TRUE(hydration_queued(p));
  held_.let_go();
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(held_.count(), 1);
  EXPECT_EQ(held_.threads.size(), 1u);
  EXPECT_TRUE(held_.threads.count("hydrate-0") || held_.threads.count("hydrate-1")) << *held_.threads.begin();
  // A worker names itself once it runs.
  std::multiset<std::string> names;
  EXPECT_TRUE(eventually([&] {
    names = thread_names();
    return names.count("hydrate-0") == 1 && names.count("hydrate-1") == 1;
  }));

  ASSERT_TRUE(queue_hydration(held_, files_, p)) << "once done, it can be queued again";
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(held_.count(), 2);
  names = thread_names();
  EXPECT_EQ(names.count("hydrate-0") + names.count("hydrate-1"), 2u) << "later paths start no thread";
}

TEST_F(Pinned, WhatIsEmptyCompleteOrNotOursIsNotHydrated) {
  // Released first, so that a hydration started by mistake would finish and be counted instead of
  // blocking.
  held_.let_go();
  auto empty = make("0123456789abcdef0123456789abcd01", "empty.bin", 0);
  auto whole = root_ / "whole.bin";
  sync::testing::write_bytes(whole, "content");
  ASSERT_TRUE(cf::convert_to_placeholder(cloud_, whole, pinned_item("0123456789abcdef0123456789abcd02", "whole.bin", 7),
                                         true));
  auto plain = root_ / "plain.bin";
  sync::testing::write_bytes(plain, "x");
  for (const auto& p : {empty, whole, plain}) {
    // The queue accepts all three paths, and the decision not to hydrate falls later. That is why
    // the count is checked after they settle.
    ASSERT_TRUE(queue_hydration(held_, files_, p));
    ASSERT_TRUE(settled(p));
  }
  EXPECT_EQ(held_.count(), 0);
  EXPECT_TRUE(capture_.sink->at(Level::Info).empty());
}

TEST_F(Pinned, AFailureIsLoggedAndThePathCanBeQueuedAgainAtOnce) {
  held_.fail = platform::Error::status(platform::status::CLOUD_FILE_PROVIDER_NOT_RUNNING, "поставщик не запущен");
  held_.let_go();
  const std::string id = "0123456789abcdef0123456789abcd03";
  auto p = make(id, "f.bin", 100);
  ASSERT_TRUE(queue_hydration(held_, files_, p));
  ASSERT_TRUE(settled(p));
  // A path that has left the queue does not prove its log line is written yet, so the line is
  // waited for separately.
  ASSERT_TRUE(eventually([&] { return !capture_.sink->at(Level::Info).empty(); }));
  auto line = capture_.sink->at(Level::Info)[0];
  EXPECT_EQ(line.target, "Veltrane::sync::local");
  EXPECT_EQ(line.message.rfind("закреплённое не скачано: файл не скачан: ", 0), 0u) << line.message;
  // Something must follow the fixed prefix, namely the cause taken from the failure.
  EXPECT_GT(line.message.size(), std::string("закреплённое не скачано: файл не скачан: ").size());
  EXPECT_EQ(line.fields, (std::vector<std::pair<std::string, std::string>>{{"id", id}}));
  // The fault is still set, so this second attempt fails as well; the count of 2 shows that it was
  // really made.
  EXPECT_TRUE(queue_hydration(held_, files_, p));
  ASSERT_TRUE(settled(p));
  EXPECT_EQ(held_.count(), 2);
}

}  // namespace
}  // namespace veltrane::sync::local
