// The QUIC endpoint over loopback: bulk throughput of one stream on one connection, the
// handshake time (dial until the peer confirms), and two loads: a burst of dials at once against
// a router, and a flood of ClientHellos that are never continued. Every load goes to 127.0.0.1
// only and is bounded in count and time.
#include <benchmark/benchmark.h>

// The bench target sees the transport only once it links store_transport.
#if __has_include("store_transport/endpoint.h")

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>


#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "store_transport/endpoint.h"
#include "support/io_loop.h"
#include "support/loopback_endpoint.h"
#include "support/udp_flood.h"

namespace quic_bench {

using namespace store_transport;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "/bench/1";

using Loop = test_support::IoLoop;
using test_support::rss_mib;

using test_support::addr_of;
EndpointPtr bind(asio::any_io_executor ex) { return test_support::bind_loopback(ex); }

// Reads a stream to its end and answers with one byte.
asio::awaitable<void> sink(ConnectionPtr conn) {
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    std::vector<std::uint8_t> buf(256 << 10);
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      if (!n || *n == 0) break;
    }
    const std::uint8_t ack = 1;
    co_await (*s)->write_all(ByteSpan(&ack, 1));
    co_await (*s)->finish();
  }
}

asio::awaitable<bool> push(ConnectionPtr conn, const std::vector<std::uint8_t>* data, int rounds) {
  auto s = co_await conn->open_bi();
  if (!s) co_return false;
  for (int i = 0; i < rounds; ++i)
    if (!co_await (*s)->write_all(*data)) co_return false;
  if (!co_await (*s)->finish()) co_return false;
  std::uint8_t ack = 0;
  auto r = co_await (*s)->read_exact(std::span<std::uint8_t>(&ack, 1));
  co_return r.has_value();
}

asio::awaitable<std::pair<ConnectionPtr, ConnectionPtr>> connect(EndpointPtr client, EndpointPtr server) {
  auto [d, a] = co_await (client->dial(addr_of(*server), kAlpn) && server->accept());
  if (!d || !a) co_return std::pair<ConnectionPtr, ConnectionPtr>{};
  co_return std::pair{*d, *a};
}

asio::awaitable<bool> close_all(EndpointPtr a, EndpointPtr b) {
  co_await a->close();
  co_await b->close();
  co_return true;
}

void BM_QuicThroughput_1Stream(benchmark::State& state) {
  Loop loop;
  auto server = bind(loop.ex());
  auto client = bind(loop.ex());
  server->set_alpns({kAlpn});
  auto [dialled, accepted] = loop.run(connect(client, server));
  if (!dialled) {
    state.SkipWithError("dial failed");
    return;
  }
  asio::co_spawn(loop.ex(), sink(accepted), asio::detached);
  const std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  constexpr int kRounds = 256;  // 256 MiB a stream
  for (auto _ : state) {
    if (!loop.run(push(dialled, &chunk, kRounds))) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kRounds * static_cast<std::int64_t>(chunk.size()));
  dialled.reset();
  accepted.reset();
  loop.run(close_all(client, server));
}
BENCHMARK(BM_QuicThroughput_1Stream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

asio::awaitable<std::vector<double>> handshakes(EndpointPtr client, EndpointPtr server, int count) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto [d, a] = co_await (client->dial(addr_of(*server), kAlpn) && server->accept());
    const auto t1 = Clock::now();
    if (!d || !a) co_return std::vector<double>{};
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    (*d)->close(0, {});
  }
  co_return us;
}

void BM_QuicHandshake(benchmark::State& state) {
  Loop loop;
  auto server = bind(loop.ex());
  auto client = bind(loop.ex());
  server->set_alpns({kAlpn});
  std::vector<double> all;
  for (auto _ : state) {
    auto us = loop.run(handshakes(client, server, 100));
    if (us.empty()) {
      state.SkipWithError("dial failed");
      break;
    }
    all.insert(all.end(), us.begin(), us.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    state.counters["median_us"] = all[all.size() / 2];
    state.counters["p90_us"] = all[all.size() * 9 / 10];
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
  loop.run(close_all(client, server));
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps every connection until the peer or the router ends it.
struct HoldHandler final : ProtocolHandler {
  asio::awaitable<void> accept(ConnectionPtr conn) override { (void)co_await conn->closed(); }
};

asio::awaitable<bool> dial_one(EndpointPtr client, PeerAddr to, ConnectionPtr* out,
                               std::shared_ptr<std::promise<void>> all, std::shared_ptr<std::atomic<int>> left) {
  auto c = co_await client->dial(to, kAlpn, std::chrono::seconds(30));
  if (c) *out = *c;
  if (left->fetch_sub(1) == 1) all->set_value();
  co_return c.has_value();
}

// `range(0)` dials at once from four client endpoints against a router on a fresh endpoint.
void BM_QuicBurst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  int refused = 0;
  double ms = 0;
  for (auto _ : state) {
    Loop loop;
    auto server = bind(loop.ex());
    auto router = Router::Builder(server).accept(kAlpn, std::make_shared<HoldHandler>()).spawn();
    std::vector<EndpointPtr> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(bind(loop.ex()));
    std::vector<ConnectionPtr> conns(static_cast<std::size_t>(n));
    auto left = std::make_shared<std::atomic<int>>(n);
    auto all = std::make_shared<std::promise<void>>();
    auto done = all->get_future();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
      asio::co_spawn(loop.ex(), dial_one(clients[i % 4], addr_of(*server), &conns[i], all, left), asio::detached);
    done.wait();
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // A dial that succeeded must stay open: the refusals of old came as a close just after.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto& c : conns)
      if (!c || c->close_reason()) ++refused;
    conns.clear();
    for (auto& c : clients) loop.run(close_all(c, c));
    loop.run([](std::shared_ptr<Router> r) -> asio::awaitable<bool> {
      co_await r->shutdown();
      co_return true;
    }(router));
  }
  state.counters["failed"] = refused;
  state.counters["all_done_ms"] = ms;
}
BENCHMARK(BM_QuicBurst)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

asio::awaitable<double> timed_dial(EndpointPtr client, PeerAddr to) {
  const auto t0 = Clock::now();
  auto c = co_await client->dial(to, kAlpn, std::chrono::seconds(20));
  if (!c) co_return -1.0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  (*c)->close(0, {});
  co_return ms;
}

// 10,000 ClientHellos from one source, then a good client dials: the server's memory growth and
// the good client's handshake time, while the half-open connections are still held.
void BM_QuicHelloFlood(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  double grown = 0, worst = 0, median = 0;
  std::size_t sent = 0;
  for (auto _ : state) {
    Loop loop;
    auto server = bind(loop.ex());
    auto router = Router::Builder(server).accept(kAlpn, std::make_shared<HoldHandler>()).spawn();
    auto client = bind(loop.ex());
    // Warm both endpoints up so that their first handshake costs nothing extra below.
    (void)loop.run(timed_dial(client, addr_of(*server)));
    const double before = rss_mib();
    test_support::HelloFlood flood("127.0.0.1", kAlpn);
    const auto port = server->local_addrs().at(0).port();
    std::thread driver([&] {
      const auto end = Clock::now() + std::chrono::seconds(20);
      while (sent < count && Clock::now() < end && flood.hello(port)) ++sent;
    });
    std::vector<double> ms;
    // Good dials while the flood runs and right after it.
    for (int i = 0; i < 10; ++i) {
      ms.push_back(loop.run(timed_dial(client, addr_of(*server))));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    driver.join();
    for (int i = 0; i < 10; ++i) ms.push_back(loop.run(timed_dial(client, addr_of(*server))));
    grown = rss_mib() - before;
    std::sort(ms.begin(), ms.end());
    median = ms[ms.size() / 2];
    worst = ms.front() < 0 ? -1 : ms.back();
    loop.run(close_all(client, client));
    loop.run([](std::shared_ptr<Router> r) -> asio::awaitable<bool> {
      co_await r->shutdown();
      co_return true;
    }(router));
  }
  state.counters["hellos_sent"] = static_cast<double>(sent);
  state.counters["server_growth_MiB"] = grown;
  state.counters["good_dial_median_ms"] = median;
  state.counters["good_dial_worst_ms"] = worst;
}
BENCHMARK(BM_QuicHelloFlood)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace quic_bench

#endif
