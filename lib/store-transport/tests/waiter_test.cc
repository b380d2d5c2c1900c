#include "store_transport/waiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace store_transport {
namespace {

// What a connection or a latch is to the waiters it keeps.
struct Keeper {
  std::vector<detail::WaiterPtr<void>> waiters;
};

// Waits on a waiter the keeper keeps; the keeper is the coroutine's own, so the waiter (through
// its handler) and the coroutine hold each other.
asio::awaitable<void> wait_kept(std::shared_ptr<Keeper> keeper, detail::Strand strand, std::shared_ptr<int> token) {
  auto start = [keeper](detail::WaiterPtr<void> w) { keeper->waiters.push_back(std::move(w)); };
  auto cancel = [](detail::WaiterPtr<void> w) {
    w->complete(std::unexpected(TransportError(TransportError::Kind::Cancelled)));
  };
  (void)co_await detail::suspend<void>(strand, std::move(start), std::move(cancel));
  token.reset();
}

// A context that goes while a coroutine of it waits takes the coroutine along, on a strand or
// not, even when the waiter is kept by what the coroutine holds; a waiter that outlives its
// context completes as a no-op.
TEST(Waiters, AWaitStillPendingGoesWithItsContext) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "on a strand" : "on the context");
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> seen = token;
    std::weak_ptr<Keeper> kept;
    auto outliving = std::make_shared<Keeper>();
    {
      asio::io_context io;
      auto ex = on_strand ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
      const detail::Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
      auto keeper = std::make_shared<Keeper>();
      kept = keeper;
      asio::co_spawn(ex, wait_kept(std::move(keeper), strand, std::move(token)), asio::detached);
      asio::co_spawn(ex, wait_kept(outliving, strand, std::make_shared<int>(1)), asio::detached);
      io.poll();
      ASSERT_FALSE(seen.expired());
      ASSERT_EQ(outliving->waiters.size(), 1u);
    }
    EXPECT_TRUE(seen.expired());
    EXPECT_TRUE(kept.expired());
    EXPECT_TRUE(outliving->waiters.front()->done());
    EXPECT_FALSE(outliving->waiters.front()->complete({}));
  }
}

}  // namespace
}  // namespace store_transport
