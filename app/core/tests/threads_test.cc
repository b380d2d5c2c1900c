/*
 * Checks that an exception thrown by a thread body stays inside run and spawn: it ends that body
 * alone and leaves one Error event naming the thread, then one Debug event with the cause.
 * ScopedCapture collects these events for comparison.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "capture.h"
#include "veltrane/threads.h"

namespace veltrane::threads {
namespace {

using store_core::log::Level;
using veltrane::testing::eventually;
using veltrane::testing::ScopedCapture;

TEST(Threads, ThrowingBodyLogsBothLinesAndEndsOnlyItsThread) {
  ScopedCapture capture;
  std::atomic<bool> failed_seen{false}, steady_done{false};
  // The steady thread is running before the other fails and finishes only after it failed.
  auto steady = spawn("steady", [&] {
    EXPECT_TRUE(eventually([&] { return failed_seen.load(); }));
    steady_done = true;
  });
  auto failing = spawn("hydrate-0", [] { throw std::runtime_error("плохой ответ"); });
  // Returns once the throwing thread has ended, so failed_seen below cannot be set early.
  failing.join();
  failed_seen = true;
  steady.join();
  EXPECT_TRUE(steady_done);

  auto events = capture.sink->events();
  // ASSERT leaves the test here, before events[0] and events[1] could index past the end.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].target, "Veltrane");
  EXPECT_EQ(events[0].message, "сбой: hydrate-0");
  EXPECT_EQ(events[1].level, Level::Debug);
  EXPECT_EQ(events[1].target, "Veltrane");
  EXPECT_EQ(events[1].message, "сбой: плохой ответ");
}

TEST(Threads, RunReportsWhetherTheBodyThrew) {
  ScopedCapture capture;
  EXPECT_TRUE(run("main", [] {}));
  EXPECT_TRUE(capture.sink->events().empty());
  // An int has no what() text, so the Debug event carries a fixed message.
  EXPECT_FALSE(run("main", [] { throw 7; }));
  auto events = capture.sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "сбой: main");
  EXPECT_EQ(events[1].message, "сбой: исключение неизвестного типа");
}

TEST(Threads, SpawnedThreadCarriesItsName) {
  char name[32] = {};
  // The join makes the write to name finish before it is read.
  spawn("remote", [&] { ::pthread_getname_np(::pthread_self(), name, sizeof name); }).join();
  EXPECT_STREQ(name, "remote");
}

}  // namespace
}  // namespace veltrane::threads
