#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "store_client/net/runtime_threads.h"

namespace store_client {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The session's two threads: the first runs the io_context always, the second while wanted.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread first{[this] { io.run(); }};
  std::thread extra{[this] { run_when_wanted(io); }};

  ~Runtime() {
    work.reset();
    io.stop();
    release_extra_threads(io);
    first.join();
    extra.join();
  }

  // Whether a handler gets run while another one holds a thread of the io_context.
  bool second_handler_runs_beside_a_held_one() {
    std::promise<void> held, go;
    auto hold = go.get_future().share();
    asio::post(io, [&held, hold] {
      held.set_value();
      hold.wait();
    });
    held.get_future().wait();
    std::atomic<bool> ran{false};
    asio::post(io, [&ran] { ran = true; });
    const bool beside = eventually_within(ran, 200ms);
    go.set_value();
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    return beside;
  }

  static bool eventually_within(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return flag;
  }
};

TEST(RuntimeThreads, TheSecondThreadRunsTheContextOnlyWhileSomeWorkWantsIt) {
  Runtime rt;
  EXPECT_FALSE(rt.second_handler_runs_beside_a_held_one());
  EXPECT_EQ(extra_threads_running(rt.io), 0u);

  std::optional<MoreThreads> more(std::in_place, rt.io.get_executor());
  ASSERT_TRUE(eventually([&] { return extra_threads_running(rt.io) == 1; }));
  EXPECT_TRUE(rt.second_handler_runs_beside_a_held_one());

  // Two wants, one let go: still wanted.
  MoreThreads other(rt.io.get_executor());
  more.reset();
  EXPECT_TRUE(rt.second_handler_runs_beside_a_held_one());
  EXPECT_EQ(extra_threads_running(rt.io), 1u);

  // The last let go: the thread leaves run(), and the context is the first thread's alone.
  other = MoreThreads();
  ASSERT_TRUE(eventually([&] { return extra_threads_running(rt.io) == 0; }));
  EXPECT_FALSE(rt.second_handler_runs_beside_a_held_one());

  // And it comes back when wanted again.
  more.emplace(rt.io.get_executor());
  ASSERT_TRUE(eventually([&] { return extra_threads_running(rt.io) == 1; }));
  EXPECT_TRUE(rt.second_handler_runs_beside_a_held_one());
}

TEST(RuntimeThreads, ShutdownEndsTheSecondThreadWhetherItRunsOrWaits) {
  {
    Runtime waiting;
  }
  {
    Runtime running;
    MoreThreads more(running.io.get_executor());
    ASSERT_TRUE(eventually([&] { return extra_threads_running(running.io) == 1; }));
  }
  // A want that outlives its threads and the io_context's run is let go without effect.
  std::optional<MoreThreads> late;
  {
    Runtime rt;
    late.emplace(rt.io.get_executor());
  }
  late.reset();
}

}  // namespace
}  // namespace store_client
