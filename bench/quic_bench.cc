// The QUIC endpoint over loopback: bulk throughput of one stream on one connection, and the
// handshake time (dial until the peer confirms).
#include <benchmark/benchmark.h>

// The bench target sees the transport only once it links store_transport.
#if __has_include("store_transport/endpoint.h")

#include <algorithm>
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

namespace {

using namespace store_transport;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "/bench/1";

// An io_context run by two threads (one for each endpoint's strand to use) for the life of a
// benchmark.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs a coroutine to its end and returns its value.
  template <class T>
  T run(asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io_, std::move(a), [&p](std::exception_ptr e, T v) {
      if (e)
        p.set_exception(e);
      else
        p.set_value(std::move(v));
    });
    return f.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

EndpointPtr bind(asio::any_io_executor ex) {
  EndpointBuilder b;
  b.clear_bind_addrs();
  (void)b.add_bind_addr("127.0.0.1:0");
  auto r = b.bind(ex);
  if (!r) std::abort();
  return *r;
}

PeerAddr addr_of(const Endpoint& ep) {
  return PeerAddr{ep.id(), {SocketAddr(asio::ip::make_address("127.0.0.1"), ep.local_addrs().at(0).port())}};
}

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

}  // namespace

#endif
