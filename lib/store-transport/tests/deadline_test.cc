#include "store_transport/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include "endpoint_test_util.h"

namespace store_transport {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, TellsStrandsFromPlainExecutors) {
  asio::io_context io;
  EXPECT_FALSE(detail::is_strand(io.get_executor()));
  EXPECT_TRUE(detail::is_strand(asio::make_strand(io)));
  EXPECT_TRUE(detail::is_strand(asio::make_strand(asio::any_io_executor(io.get_executor()))));
}

// An operation of the transport's own kind (a waiter completed on another strand) that ends at
// `at`; counts how often it was cancelled. Built in a plain function: g++ 12 mishandles lambdas
// made inside a co_await expression.
asio::awaitable<Result<void>> wait_until(const detail::Strand& strand, std::chrono::steady_clock::time_point at,
                                         std::shared_ptr<std::atomic<int>> cancelled) {
  auto timer = std::make_shared<asio::steady_timer>(strand, at);
  auto start = [timer](detail::WaiterPtr<void> w) { timer->async_wait([w](std::error_code) { w->complete({}); }); };
  auto cancel = [timer, cancelled](detail::WaiterPtr<void> w) {
    cancelled->fetch_add(1);
    timer->cancel();
    w->complete(std::unexpected(TransportError(TransportError::Kind::Cancelled)));
  };
  return detail::suspend<void>(strand, std::move(start), std::move(cancel));
}

asio::awaitable<Result<int>> ends_at(asio::any_io_executor ex, std::chrono::steady_clock::time_point at,
                                     std::shared_ptr<std::atomic<int>> cancelled) {
  auto strand = asio::make_strand(ex);
  auto wait = wait_until(strand, at, std::move(cancelled));
  auto r = co_await std::move(wait);
  if (!r) co_return std::unexpected(r.error());
  co_return 7;
}

// The operation and its deadline end together, again and again, on a pool of threads: the
// winner's cancellation of the loser must never meet the loser finishing on another thread.
TEST(Deadline, OperationEndingWithItsDeadlineOnAPool) {
  constexpr int kRounds = 2000;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  auto cancelled = std::make_shared<std::atomic<int>>(0);
  int won = 0, timed_out = 0, failed = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRounds; ++i) {
      const auto at = std::chrono::steady_clock::now() + 50us;
      auto op = ends_at(ex, at, cancelled);
      auto r = co_await until(std::move(op), at);
      if (!r) {
        ++timed_out;
      } else if (*r) {
        ++won;
      } else {
        ++failed;
      }
    }
  };
  auto done = asio::co_spawn(io, body(), asio::use_future);
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  done.get();
  work.reset();
  for (auto& t : pool) t.join();

  EXPECT_EQ(won + timed_out, kRounds);
  EXPECT_EQ(failed, 0) << "a cancelled operation's result was handed out as its own";
  // An operation that had already ended when the deadline won is not cancelled.
  EXPECT_LE(cancelled->load(), timed_out);
  EXPECT_GT(cancelled->load(), 0);
}

TEST(Deadline, LimitsInThePastAndFarAway) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    std::chrono::nanoseconds op_takes;
    bool result;
  };
  const Case cases[] = {
      {"negative limit", -1s, 1ms, false},
      {"zero limit", 0s, 1ms, false},
      {"short operation", 10s, 0ns, true},
      {"no real limit", std::chrono::nanoseconds::max(), 1ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto cancelled = std::make_shared<std::atomic<int>>(0);
    std::optional<std::optional<Result<int>>> got;
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto op = ends_at(ex, std::chrono::steady_clock::now() + c.op_takes, cancelled);
      got.emplace(co_await within(std::move(op), c.limit));
    };
    asio::co_spawn(io, body(), asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.result);
  }
}

}  // namespace
}  // namespace store_transport
