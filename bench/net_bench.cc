// Cluster networking over loopback against the test storage nodes: fourteen 1 MiB shards staged
// and pulled by fourteen nodes at once, and 3 KiB range fetches on a cached connection.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "store_client/client.h"
#include "store_client/net/net.h"
#include "store_client/data/stripes.h"
#include "store_core/blake3.h"
#include "support/pseudo_random.h"

namespace net_bench {

using Clock = std::chrono::steady_clock;

// The nodes stand in for other machines: they run on the cluster's own threads, the client on a
// runtime of its own.
struct Setup {
  std::unique_ptr<cluster::Cluster> cluster;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<store_client::Client> client;

  // Runs a coroutine on the client's runtime and waits for it.
  template <class F>
  auto run(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }

  Setup(std::size_t nodes, std::size_t client_threads, std::size_t node_threads) {
    cluster::ClusterOptions o;
    o.nodes = nodes;
    o.threads = node_threads;
    cluster = std::make_unique<cluster::Cluster>(o);
    for (std::size_t i = 0; i < client_threads; ++i) threads.emplace_back([this] { io.run(); });
    auto key = store_core::crypto::SigningKey::generate();
    store_client::ClientConfig config;
    auto c = run([&]() { return store_client::Client::connect(io.get_executor(), config, store_client::AccountFile{}, key); });
    if (c) client = *c;
  }
  ~Setup() {
    if (client) {
      auto c = std::move(client);
      run([c]() mutable { return store_client::Client::close(std::move(c)); });
    }
    work.reset();
    for (auto& t : threads) t.join();
    cluster.reset();
  }
};

using test_support::pseudo_random;

asio::awaitable<bool> stage_and_store(std::shared_ptr<store_client::Client> client, store_core::Bytes data,
                                      store_proto::PlacementNode node, std::uint8_t index) {
  const auto size = data.size();
  auto hash = co_await client->net()->add_blob(std::move(data));
  if (!hash) co_return false;
  store_proto::StoreKind::Shard key;
  key.index = index;
  key.shards = 14;
  store_client::ShardStore task{{std::move(node)}, key, *hash, size, {1, 1}, index};
  auto outcome = co_await client->stripes().store_shard(std::move(task));
  client->net()->release_blob(*hash);
  co_return std::holds_alternative<store_client::shard_outcome::Stored>(outcome);
}

// Fourteen 1 MiB shards staged and each pulled by its own node, all at once; the time is from
// the first add to the last Stored.
void BM_StageAndPull14x1MiB(benchmark::State& state) {
  constexpr std::size_t kNodes = 14;
  Setup s(kNodes, 2, 4);
  if (!s.client) {
    state.SkipWithError("no client");
    return;
  }
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<store_core::Bytes> data;
    for (std::size_t i = 0; i < kNodes; ++i) data.push_back(pseudo_random(1 << 20, round * kNodes + i));
    ++round;
    const auto start = Clock::now();
    std::vector<std::future<bool>> done;
    for (std::size_t i = 0; i < kNodes; ++i)
      done.push_back(asio::co_spawn(s.io,
                                    stage_and_store(s.client, std::move(data[i]), s.cluster->node(i).placement(),
                                                    static_cast<std::uint8_t>(i)),
                                    asio::use_future));
    bool ok = true;
    for (auto& f : done) ok = f.get() && ok;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("a shard was not stored");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kNodes * (1 << 20)));
}
BENCHMARK(BM_StageAndPull14x1MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// 1,000 fetches of 3 KiB at spread offsets of a 1 MiB shard over one cached connection; the
// counters give the median and the 99th percentile of one fetch, as the caller sees it. The
// argument is the number of the client's runtime threads.
void BM_RangeFetch3KiBCached(benchmark::State& state) {
  constexpr int kFetches = 1000;
  constexpr std::uint64_t kLen = 3 * 1024;
  Setup s(1, static_cast<std::size_t>(state.range(0)), 1);
  if (!s.client) {
    state.SkipWithError("no client");
    return;
  }
  auto& node = s.cluster->node(0);
  const auto data = pseudo_random(1 << 20, 99);
  const auto hash = store_core::blake3::hash(data);
  node.put_blob(data);
  auto net = s.client->net();
  const auto holder = node.placement();
  auto fetch = [&](std::uint64_t offset) {
    return s.run([&]() { return net->fetch_range_from(holder, hash, offset, kLen, std::chrono::seconds(5)); });
  };
  if (!fetch(0)) {
    state.SkipWithError("warm-up fetch failed");
    return;
  }
  std::vector<double> took;
  took.reserve(kFetches);
  for (auto _ : state) {
    took.clear();
    for (int i = 0; i < kFetches; ++i) {
      const std::uint64_t offset = (static_cast<std::uint64_t>(i) * 7919 * 1024) % ((1 << 20) - kLen);
      const auto start = Clock::now();
      auto r = fetch(offset);
      took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
  }
  std::sort(took.begin(), took.end());
  state.counters["median_us"] = took[took.size() / 2];
  state.counters["p99_us"] = took[took.size() * 99 / 100];
  state.counters["dials"] = static_cast<double>(net->dials());
}
BENCHMARK(BM_RangeFetch3KiBCached)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(2)->Arg(4);

}  // namespace net_bench
