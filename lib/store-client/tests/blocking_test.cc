#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <pthread.h>

#include "store_client/net/blocking.h"

namespace store_client {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  io.run();
  io.restart();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

TEST(BlockingPool, ResultsAndExceptionsReturnToTheCaller) {
  BlockingPool pool("test-pool", 4);
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  auto [value, name, resumed_on] = run_on(io, [&]() -> asio::awaitable<std::tuple<int, std::string, std::thread::id>> {
    auto [v, n] = co_await pool.run([] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      return std::pair<int, std::string>(42, buf);
    });
    co_return std::tuple{v, n, std::this_thread::get_id()};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(name.rfind("test-pool-", 0), 0u);
  EXPECT_EQ(resumed_on, caller);

  EXPECT_THROW(run_on(io, [&]() -> asio::awaitable<int> {
                 co_return co_await pool.run([]() -> int { throw std::runtime_error("x"); });
               }()),
               std::runtime_error);
}

TEST(BlockingPool, CancelledAwaitReturnsAtOnceAndTheJobFinishes) {
  BlockingPool pool("test-cancel", 2);
  asio::io_context io;
  std::latch release(1);
  std::atomic<bool> job_done{false};
  const bool timer_won = run_on(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (pool.run([&] {
                         release.wait();
                         job_done = true;
                         return 1;
                       }) ||
                       t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(job_done);
  release.count_down();
  // The pool's destructor waits for the job.
}

TEST(BlockingPool, GrowsOnDemandUpToItsLimit) {
  BlockingPool pool("test-grow", 3);
  std::latch started(3), release(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      if (ran.fetch_add(1) < 3) {
        started.count_down();
        release.wait();
      }
    });
  }
  started.wait();  // three jobs block at once: three threads
  EXPECT_EQ(pool.thread_count(), 3u);
  release.count_down();
}

TEST(BlockingPool, IdleThreadsExitAndNewOnesStart) {
  BlockingPool pool("test-idle", 2, 5ms);
  // The name of the thread that ran a job: the pool numbers the threads it starts.
  const auto thread_of_job = [&pool] {
    std::string name;
    std::latch done(1);
    pool.post([&] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      name = buf;
      done.count_down();
    });
    done.wait();
    return name;
  };
  EXPECT_EQ(thread_of_job(), "test-idle-0");
  for (int round = 1; round <= 3; ++round) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool.thread_count(), 0u) << "the idle thread did not exit";
    EXPECT_EQ(thread_of_job(), "test-idle-" + std::to_string(round));
  }
}

// A runtime stopping under a blocking call: the call's job starts late and posts its own pool
// job while the pool is going away.
TEST(BlockingPool, AJobPostedWhileThePoolGoesRunsAndItsThreadIsJoined) {
  std::atomic<bool> ran{false};
  {
    auto pool = std::make_unique<BlockingPool>("test-late", 4, 10s);
    BlockingPool* p = pool.get();
    pool->post([p, &ran] {
      std::this_thread::sleep_for(100ms);  // the destructor is waiting for this thread by now
      p->post([&ran] { ran = true; });  // no idle thread: it starts one
    });
    pool.reset();
  }
  EXPECT_TRUE(ran);
}

TEST(BlockingPool, PartsRunOnceEachOnSeveralThreadsAndTheFirstThrowReachesTheCaller) {
  BlockingPool pool("test-parts", 8);
  std::vector<std::atomic<int>> runs(64);
  std::mutex mu;
  std::set<std::thread::id> threads;
  pool.run_parts(runs.size(), 3, [&](std::size_t i) {
    ++runs[i];
    std::this_thread::sleep_for(1ms);
    std::lock_guard l(mu);
    threads.insert(std::this_thread::get_id());
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);

  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run_parts(8, 3,
                              [&](std::size_t i) {
                                ++ran;
                                if (i == 5) throw std::runtime_error("part");
                              }),
               std::runtime_error);
  // The others still ran: the caller's buffers are never left half-written by a part still going.
  EXPECT_EQ(ran.load(), 8);
}

TEST(BlockingPool, PartsCalledFromAJobOfAFullPoolRunOnItsThreadAlone) {
  // One thread, and it runs the caller: the helpers queue behind it and find nothing left.
  BlockingPool pool("test-parts", 1);
  asio::io_context io;
  const auto done = run_on(io, pool.run([&] {
    const auto self = std::this_thread::get_id();
    int here = 0;
    pool.run_parts(6, 3, [&](std::size_t) { here += std::this_thread::get_id() == self ? 1 : 0; });
    return here;
  }));
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace store_client
