// Blob store and blob transfer over the in-memory stream: a verified 64 MiB whole-blob get, 4 KiB
// range gets (with the bytes they move), staging a blob, and the tree alone. Over QUIC on
// 127.0.0.1: gets whose asking side never reads, beside a get that does.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "store_transport/endpoint.h"

#include "store_transport/blob_store.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/memory_stream.h"
#include "support/io_loop.h"
#include "support/loopback_endpoint.h"
#include "support/pseudo_random.h"

namespace blob_bench {

using namespace store_transport;

constexpr std::size_t kBlobLen = 64 << 20;

using test_support::pseudo_random;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// One store holding one 64 MiB blob, shared by the transfer benchmarks.
struct Fixture {
  Fixture() : dir(std::move(*TempDir::create("store-bench-"))) {
    auto options = BlobStoreOptions::in_folder(dir.path());
    options.cache_bytes = 32 << 20;
    store.emplace(std::move(*BlobStore::open(std::move(options))));
    blob = pseudo_random(kBlobLen);
    hash = store->add_bytes(blob)->hash();
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  TempDir dir;
  std::optional<BlobStore> store;
  Bytes blob;
  Hash hash;
  asio::thread_pool pool{2};
};

void BM_WholeBlobGet64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  const BlobServer server(*f.store, f.pool.get_executor());
  std::uint64_t moved = 0;
  const long faults_before = minor_faults();
  for (auto _ : state) {
    asio::io_context io;
    auto pair = memory_stream_pair(io.get_executor(), static_cast<std::size_t>(state.range(0)));
    asio::co_spawn(io, server.serve_stream(std::move(pair.b)), asio::detached);
    std::optional<BlobResult<FetchedBlob>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await fetch_blob(std::move(pair.a), f.hash); },
                   asio::detached);
    io.run();
    if (!got || !*got || (*got)->data.size() != kBlobLen) {
      state.SkipWithError("get failed");
      break;
    }
    moved = (*got)->stats.total();
    benchmark::DoNotOptimize((*got)->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
  state.counters["bytes_moved"] = static_cast<double>(moved);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  // Both ends run in this process: the faults of the serving and of the receiving side.
  state.counters["faults_per_MiB"] = static_cast<double>(minor_faults() - faults_before) /
                                     static_cast<double>(state.iterations() * (kBlobLen >> 20));
}
BENCHMARK(BM_WholeBlobGet64MiB)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 4 KiB range of the 64 MiB blob: inside one group (arg 0) or across a group boundary (arg 1).
void BM_RangeGet4KiB(benchmark::State& state) {
  auto& f = Fixture::get();
  const BlobServer server(*f.store, f.pool.get_executor());
  const std::uint64_t offset = state.range(0) == 0 ? 1000 * kGroupLen + 4096 : 1000 * kGroupLen - 2048;
  const ChunkRange range = ChunkRange::covering(offset, offset + 4096);
  std::uint64_t moved = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto pair = memory_stream_pair(io.get_executor());
    asio::co_spawn(io, server.serve_stream(std::move(pair.b)), asio::detached);
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto get = co_await BlobGet::start(std::move(pair.a), f.hash, range);
      if (!get || !co_await get->header()) co_return;
      for (;;) {
        auto step = co_await get->next();
        if (!step) co_return;
        if (std::holds_alternative<BlobEnd>(*step)) break;
      }
      auto stats = co_await get->close();
      if (!stats) co_return;
      moved = stats->total();
      ok = true;
    }, asio::detached);
    io.run();
    if (!ok) {
      state.SkipWithError("get failed");
      break;
    }
  }
  state.counters["bytes_moved"] = static_cast<double>(moved);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4096));
}
BENCHMARK(BM_RangeGet4KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AddBytes64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  auto dir = TempDir::create("store-bench-");
  auto options = BlobStoreOptions::in_folder(dir->path());
  options.cache_bytes = 32 << 20;
  auto store = BlobStore::open(std::move(options));
  Bytes blob = f.blob;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new blob each time, so every add writes.
    blob[0] = static_cast<std::uint8_t>(++n);
    blob[1] = static_cast<std::uint8_t>(n >> 8);
    auto tag = store->add_bytes(blob);
    if (!tag) {
      state.SkipWithError("add failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
}
BENCHMARK(BM_AddBytes64MiB)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_BuildTree64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    auto tree = build_tree(f.blob);
    benchmark::DoNotOptimize(tree.root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
}
BENCHMARK(BM_BuildTree64MiB)->Unit(benchmark::kMillisecond);

// The plain BLAKE3 hash of the same bytes: what the tree build is measured against.
void BM_PlainHash64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    auto h = store_core::blake3::hash(f.blob);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
}
BENCHMARK(BM_PlainHash64MiB)->Unit(benchmark::kMillisecond);

// ---- Over QUIC ----

using Clock = std::chrono::steady_clock;

using Loop = test_support::IoLoop;
using test_support::rss_mib;

using test_support::addr_of;
using test_support::bind_loopback;

struct ServeBlobs final : ProtocolHandler {
  explicit ServeBlobs(BlobServer s) : server(std::move(s)) {}
  asio::awaitable<void> accept(ConnectionPtr conn) override {
    BlobServer::AcceptBi next = [conn]() { return conn->accept_bi(); };
    co_await server.serve(std::move(next));
  }
  BlobServer server;
};

// Requests `n` whole-blob gets on one connection and reads none of them.
asio::awaitable<bool> stall(ConnectionPtr conn, Hash hash, int n, std::vector<BlobGet>* gets) {
  for (int i = 0; i < n; ++i) {
    auto s = co_await conn->open_bi();
    if (!s) co_return false;
    auto get = co_await BlobGet::start(std::move(*s), hash);
    if (!get) co_return false;
    gets->push_back(std::move(*get));
  }
  co_return true;
}

asio::awaitable<bool> drop_gets(std::vector<BlobGet>* gets) {
  gets->clear();
  co_return true;
}

// MB/s of one whole-blob get on a connection of its own; 0 when it failed.
asio::awaitable<double> timed_fetch(EndpointPtr client, PeerAddr to, Hash hash) {
  auto conn = co_await client->dial(to, std::string(kBlobsAlpn));
  if (!conn) co_return 0.0;
  auto s = co_await (*conn)->open_bi();
  if (!s) co_return 0.0;
  const auto t0 = Clock::now();
  auto got = co_await fetch_blob(std::move(*s), hash);
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!got || got->data.size() != kBlobLen) co_return 0.0;
  co_return static_cast<double>(kBlobLen) / sec / 1e6;
}

asio::awaitable<ConnectionPtr> dial_blobs(EndpointPtr client, PeerAddr to) {
  auto conn = co_await client->dial(to, std::string(kBlobsAlpn));
  co_return conn ? *conn : nullptr;
}

asio::awaitable<bool> close_endpoint(EndpointPtr e) {
  co_await e->close();
  co_return true;
}

// `range(0)` unread gets on one connection: what the serving process grows by once it has
// settled, and the speed of a reading get on another connection before and beside them.
void BM_StalledReaders(benchmark::State& state) {
  auto& f = Fixture::get();
  const int n = static_cast<int>(state.range(0));
  double grown = 0, alone = 0, beside = 0;
  for (auto _ : state) {
    Loop loop;
    auto server = bind_loopback(loop.ex());
    auto router = Router::Builder(server)
                      .accept(std::string(kBlobsAlpn),
                              std::make_shared<ServeBlobs>(BlobServer(*f.store, f.pool.get_executor())))
                      .spawn();
    auto client = bind_loopback(loop.ex());
    alone = loop.run(timed_fetch(client, addr_of(*server), f.hash));
    const double before = rss_mib();
    auto conn = loop.run(dial_blobs(client, addr_of(*server)));
    std::vector<BlobGet> gets;
    if (!conn || !loop.run(stall(conn, f.hash, n, &gets))) {
      state.SkipWithError("stalled gets failed");
      break;
    }
    // Settled: less than 1 MiB more over half a second, or 20 seconds passed.
    const auto end = Clock::now() + std::chrono::seconds(20);
    double last = rss_mib();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = rss_mib();
      if (now - last < 1.0) break;
      last = now;
    }
    grown = rss_mib() - before;
    beside = loop.run(timed_fetch(client, addr_of(*server), f.hash));
    loop.run(drop_gets(&gets));
    conn.reset();
    loop.run(close_endpoint(client));
    loop.run([](std::shared_ptr<Router> r) -> asio::awaitable<bool> {
      co_await r->shutdown();
      co_return true;
    }(router));
  }
  state.counters["growth_MiB"] = grown;
  state.counters["reader_alone_MBps"] = alone;
  state.counters["reader_beside_MBps"] = beside;
}
BENCHMARK(BM_StalledReaders)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace blob_bench
