/*
 * Tests the two helpers behind background work: one repeats a call while the answer is busy, the
 * other runs a job on a named thread and posts its mapped result. Replaceable sleep and start
 * functions in the settings let the tests record pauses, refuse a thread or hold a worker at a
 * chosen moment. The last test joins both helpers with a real event loop and fixes the order in
 * which the loop ends before the worker does.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>

#include "capture.h"
#include "veltrane/platform/sim.h"
#include "veltrane/ui/workers.h"

namespace veltrane::ui {
namespace {

using store_core::log::Level;
using store_ffi::SessionError;
using veltrane::testing::ScopedCapture;
using K = SessionError::Kind;
using Outcome = std::expected<int, SessionError>;
using namespace std::chrono_literals;

// Kinds the table does not use fall through to an internal error.
SessionError error_of(K kind) {
  switch (kind) {
    case K::Busy: return SessionError::busy();
    case K::NoNetwork: return SessionError::no_network("нет маршрута");
    default: return SessionError::internal("?");
  }
}

TEST(RetryWhileBusy, RepeatsOnlyBusyAndAtMostThreeCalls) {
  struct Case {
    const char* name;
    // The answers in call order. After three busy ones a success is still listed, so a fourth call
    // would change the outcome and be noticed.
    std::vector<std::optional<K>> answers;  // none: success
    int calls;
    std::optional<K> outcome;
  } cases[] = {
      {"busy, busy, success", {K::Busy, K::Busy, std::nullopt}, 3, std::nullopt},
      {"busy three times", {K::Busy, K::Busy, K::Busy, std::nullopt}, 3, K::Busy},
      {"no network at once", {K::NoNetwork, std::nullopt}, 1, K::NoNetwork},
      {"busy, then no network", {K::Busy, K::NoNetwork, std::nullopt}, 2, K::NoNetwork},
      {"success at once", {std::nullopt}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::chrono::milliseconds> pauses;
    WorkerSettings settings;
    settings.busy_pause = 250ms;
    // Records the pause without waiting, so the test takes no real time.
    settings.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    int calls = 0;
    auto outcome = retry_while_busy(
        [&]() -> Outcome {
          // Reading past the list throws, so an unexpected extra call cannot pass unnoticed.
          const auto& a = c.answers.at(static_cast<std::size_t>(calls++));
          if (a) return std::unexpected(error_of(*a));
          return 7;
        },
        settings);
    EXPECT_EQ(calls, c.calls);
    // Pauses fall only between calls: three calls give two of 250 ms, a single call gives none.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(c.calls - 1), 250ms));
    // This must stop the test on a mismatch, since reading error() from a success is undefined.
    ASSERT_EQ(outcome.has_value(), !c.outcome);
    if (c.outcome) {
      EXPECT_EQ(outcome.error().kind(), *c.outcome);
    }
  }
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SpawnWorker, RunsNamedPostsOnceAndDropsTheJobFirst) {
  // The names other tools see (a debugger, the system's thread list), as written, not as the code spells them.
  const std::pair<std::string_view, std::string_view> names[] = {
      {worker::kSetupPrepare, "setup-prepare"}, {worker::kSetupAccount, "setup-account"}, {worker::kInvite, "invite"},
      {worker::kSaveLink, "save-link"},         {worker::kUsage, "usage"},                 {worker::kUnshare, "unshare"}};
  for (auto [name, expected] : names) {
    SCOPED_TRACE(expected);
    // The job holds a copy of this pointer, so its use count tells whether the job has been
    // destroyed.
    auto token = std::make_shared<int>(0);
    std::promise<std::pair<std::string, long>> posted;
    int posts = 0;
    spawn_worker(
        [&](std::string seen) {
          ++posts;
          // The job's values are gone before the post.
          posted.set_value({std::move(seen), token.use_count()});
          return true;
        },
        std::string(name), [](std::string seen) { return seen; },
        [token]() { return thread_name(); }, WorkerSettings{});
    auto f = posted.get_future();
    // A bounded wait, so a worker that never posts fails the test instead of hanging it.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto [seen, uses] = f.get();
    EXPECT_EQ(seen, expected);
    // One use is the test's own copy; two would mean the job was still alive during the post.
    EXPECT_EQ(uses, 1);
    EXPECT_EQ(posts, 1);
  }
}

TEST(SpawnWorker, AThreadThatCannotStartIsLoggedAndPostsNothing) {
  ScopedCapture capture;
  auto token = std::make_shared<int>(0);
  WorkerSettings settings;
  // Stands in for a system that refuses a new thread, and never calls the function it is given.
  settings.start = [](std::string, std::function<void()>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  bool posted = false;
  spawn_worker([&](int) { return posted = true; }, std::string(worker::kInvite), [](int v) { return v; },
               [token] { return 1; }, settings);
  EXPECT_FALSE(posted);
  // The job and its captured values are released even though it never ran.
  EXPECT_EQ(token.use_count(), 1);
  auto errors = capture.sink->at(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "поток invite не запущен: Resource temporarily unavailable");
  EXPECT_EQ(errors[0].target, "Veltrane::ui");
}

TEST(SpawnWorker, QuitWhileTheWorkerWaitsEndsTheLoopAndTheLatePostIsRefused) {
  platform::sim::EventLoop loop;
  auto proxy = loop.proxy();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> post_answer;
  std::atomic<bool> delivered{false};
  // Atomic, because the worker changes it while the test's thread reads it.
  std::atomic<int> pauses{0};
  WorkerSettings settings;
  settings.sleep = [&, proxy](std::chrono::milliseconds) {
    // The first pause tells the loop to quit and holds the worker until the loop has ended.
    if (pauses++ == 0) {
      // Quitting goes through the loop's own queue, so it happens on the loop's thread while the
      // worker stays blocked on the next line.
      proxy->post([&loop] { loop.quit(); });
      released.wait();
    }
  };
  loop.run(
      [&] {
        spawn_worker(
            [proxy, &post_answer](platform::Task task) {
              // The loop has ended by the time this runs, so the post returns false. The promise
              // carries that answer back to the test's thread.
              const bool ok = proxy->post(std::move(task));
              post_answer.set_value(ok);
              return ok;
            },
            std::string(worker::kUsage), [&delivered](Outcome) -> platform::Task { return [&delivered] { delivered = true; }; },
            [settings] { return retry_while_busy([]() -> Outcome { return std::unexpected(SessionError::busy()); }, settings); },
            settings);
      },
      {});
  // The loop is over while the worker still waits.
  EXPECT_EQ(pauses.load(), 1);
  // The worker now goes on: the second call is busy, a second pause passes at once, the third call
  // is busy too, and only then is the result posted.
  release.set_value();
  auto answer = post_answer.get_future();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  // The refused task must not run, since its target may be gone once the loop has ended.
  EXPECT_FALSE(delivered.load());
  EXPECT_EQ(pauses.load(), 2);
}

}  // namespace
}  // namespace veltrane::ui
