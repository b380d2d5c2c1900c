#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "endpoint_test_util.h"
#include "store_transport/blob_store.h"
#include "store_transport/blob_transfer.h"
#include "support/pseudo_random.h"

namespace store_transport {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// Serves the blob-transfer protocol on every connection from one server.
struct ServeStored final : ProtocolHandler {
  explicit ServeStored(BlobServer s) : server(std::move(s)) {}
  asio::awaitable<void> accept(ConnectionPtr conn) override {
    BlobServer::AcceptBi next = [conn]() { return conn->accept_bi(); };
    co_await server.serve(std::move(next));
  }
  BlobServer server;
};

// A store in a folder of its own holding one blob, and the pool its reads run on.
struct StoredBlob {
  explicit StoredBlob(std::size_t len) : blob(test_support::pseudo_random(len, 7)) {
    auto d = TempDir::create("blob-serving-");
    EXPECT_TRUE(d);
    dir.emplace(std::move(*d));
    auto s = BlobStore::open(BlobStoreOptions::in_folder(dir->path()));
    EXPECT_TRUE(s);
    store.emplace(std::move(*s));
    auto added = store->add_bytes(blob);
    EXPECT_TRUE(added);
    hash = added->hash();
    tag.emplace(std::move(*added));
  }
  Bytes blob;
  std::optional<TempDir> dir;
  std::optional<BlobStore> store;
  std::optional<TempTag> tag;
  Hash hash;
  asio::thread_pool pool{2};
};

// The endpoint's send budget in use: queued bytes and budget taken ahead.
asio::awaitable<std::size_t> send_budget_used(EndpointPtr ep) {
  auto core = detail::EndpointProbe::core(*ep);
  auto probe = [core] { return Result<std::size_t>(core->queued()); };
  auto asking = detail::on_strand<std::size_t>(core->strand(), std::move(probe));
  auto r = co_await std::move(asking);
  co_return r ? *r : ~std::size_t{0};
}

// Looks every few milliseconds until `done()` holds or `limit` passes; whether it holds.
template <class Done>
asio::awaitable<bool> serving_reaches(Done done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (co_await done()) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Peers that never read their whole-blob gets of a stored blob: what the server reads from the
// store for them stays within the endpoint's send budget (the peers' windows take some of the
// answers, the budget the rest), and it all goes back once the gets are dropped.
TEST(BlobServing, UnreadGetsOfAStoredBlobHoldNoMoreThanTheSendBudget) {
  StoredBlob stored(6 << 20);
  run_async([&stored](asio::any_io_executor ex) -> asio::awaitable<void> {
    TransportSettings settings;
    settings.send_budget = 4 << 20;
    // Nobody is closed for stalling while the test looks.
    settings.stall_limit = 60s;
    auto server = bind_loopback(ex, settings);
    auto client = bind_loopback(ex);
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    const BlobServer blobs(*stored.store, stored.pool.get_executor());
    auto router = Router::Builder(*server).accept(std::string(kBlobsAlpn), std::make_shared<ServeStored>(blobs)).spawn();
    std::vector<ConnectionPtr> conns;
    std::vector<BlobGet> gets;
    for (int c = 0; c < 2; ++c) {
      auto conn = co_await (*client)->dial(addr_of(**server), std::string(kBlobsAlpn), 5s);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      for (int i = 0; i < 16; ++i) {
        auto stream = co_await (*conn)->open_bi();
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        auto get = co_await BlobGet::start(std::move(*stream), stored.hash);
        EXPECT_TRUE(get);
        if (!get) co_return;
        gets.push_back(std::move(*get));
      }
      conns.push_back(std::move(*conn));
    }
    // Twice the budget read: the windows of both connections (4 MiB each) have taken their share.
    auto read_on = [&blobs]() -> asio::awaitable<bool> { co_return blobs.stats().store_bytes_read >= (8u << 20); };
    EXPECT_TRUE(co_await serving_reaches(read_on)) << blobs.stats().store_bytes_read;
    const BlobServeStats held = blobs.stats();
    EXPECT_LE(held.store_bytes_held_peak, settings.send_budget) << "read " << held.store_bytes_read;
    EXPECT_LE(held.store_bytes_held, settings.send_budget);
    EXPECT_LE(co_await send_budget_used(*server), settings.send_budget);

    // Dropped gets reset their streams; the connections stay.
    gets.clear();
    EndpointPtr serving = *server;
    auto all_back = [&blobs, serving]() -> asio::awaitable<bool> {
      const std::size_t used = co_await send_budget_used(serving);
      co_return used == 0 && blobs.stats().store_bytes_held == 0;
    };
    EXPECT_TRUE(co_await serving_reaches(all_back));
    conns.clear();
    co_await (*client)->close();
    co_await router->shutdown();
  });
}

// Readers get every stored blob intact and verified whatever the budget, also one too small for
// a whole batch, and the budget taken ahead is all back once the answers end.
TEST(BlobServing, ReadersGetStoredBlobsIntactWithinAnyBudget) {
  StoredBlob stored((3 << 20) + 12345);
  const std::size_t budgets[] = {48 << 10, 1 << 20, 64 << 20};
  for (const std::size_t budget : budgets) {
    SCOPED_TRACE(budget);
    run_async([&stored, budget](asio::any_io_executor ex) -> asio::awaitable<void> {
      TransportSettings settings;
      settings.send_budget = budget;
      auto server = bind_loopback(ex, settings);
      auto client = bind_loopback(ex);
      EXPECT_TRUE(server && client);
      if (!server || !client) co_return;
      const BlobServer blobs(*stored.store, stored.pool.get_executor());
      auto router =
          Router::Builder(*server).accept(std::string(kBlobsAlpn), std::make_shared<ServeStored>(blobs)).spawn();
      auto conn = co_await (*client)->dial(addr_of(**server), std::string(kBlobsAlpn), 5s);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      std::vector<StreamPtr> streams;
      for (int i = 0; i < 3; ++i) {
        auto stream = co_await (*conn)->open_bi();
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        streams.push_back(std::move(*stream));
      }
      // Three at once, so that they share the budget.
      auto a = fetch_blob(std::move(streams[0]), stored.hash);
      auto b = fetch_blob(std::move(streams[1]), stored.hash);
      auto c = fetch_blob(std::move(streams[2]), stored.hash);
      auto [x, y, z] = co_await (std::move(a) && std::move(b) && std::move(c));
      for (const auto* got : {&x, &y, &z}) {
        EXPECT_TRUE(*got) << (*got ? "" : got->error().display());
        if (*got) {
          EXPECT_TRUE((*got)->data == stored.blob);
        }
      }
      EXPECT_GE(blobs.stats().store_bytes_read, 3 * stored.blob.size());
      EXPECT_LE(blobs.stats().store_bytes_held_peak, budget);
      EndpointPtr serving = *server;
      auto all_back = [&blobs, serving]() -> asio::awaitable<bool> {
        const std::size_t used = co_await send_budget_used(serving);
        co_return used == 0 && blobs.stats().store_bytes_held == 0;
      };
      EXPECT_TRUE(co_await serving_reaches(all_back));
      (*conn)->close(0, {});
      co_await (*client)->close();
      co_await router->shutdown();
    });
  }
}

}  // namespace
}  // namespace store_transport
