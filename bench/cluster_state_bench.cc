// The store client's cluster state against the loopback control plane: a registry of 10,000
// entries read in 3 pages (one Ed25519 check per entry), a load answered from the cache, and
// a checked GetRoot on a cached connection.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <thread>

#include "cluster/control_plane.h"
#include "store_client/client.h"
#include "store_client/state/roots.h"
#include "store_client/state/nodes.h"

namespace cluster_state_bench {

using namespace std::chrono_literals;

// Runs a control plane and a client connected to it on one event loop with its own thread, while
// the benchmark's thread hands coroutines to that loop through run and waits for each result. The
// client takes its time from a fake clock that only the benchmark moves, which decides whether a
// registry load goes back to the control plane or is answered from the cache. Setup and teardown
// fall outside the timed loops.
struct Setup {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // Declared after io and work because members are initialised in that order: the thread enters
  // io.run() at once, and without the guard that call could return for lack of work.
  std::thread thread{[this] { io.run(); }};
  std::unique_ptr<cluster::ControlPlane> cp;
  std::shared_ptr<store_client::FakeMonotonicClock> clock = std::make_shared<store_client::FakeMonotonicClock>();
  std::shared_ptr<store_client::Client> client;
  store_core::crypto::Key master = store_core::crypto::random_array<32>();

  template <class A>
  auto run(A a) {
    // Blocks until the coroutine ends and rethrows what it threw. Called on the loop's own thread,
    // it would never return.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  explicit Setup(std::size_t entries, std::size_t page_cap) {
    cluster::ControlPlaneOptions o;
    o.followers = 0;
    for (std::size_t i = 0; i < entries; ++i) {
      store_proto::NodeEntry e;
      e.record.node_id = store_proto::PeerId(store_core::crypto::SigningKey::generate().public_key());
      e.record.domain = "d" + std::to_string(i % 40);
      e.addrs = {"127.0.0.1:" + std::to_string(1000 + i % 50000)};
      o.storage_nodes.push_back(std::move(e));
    }
    cp = std::move(*cluster::ControlPlane::start(io.get_executor(), std::move(o)));
    cp->set_page_cap(page_cap);
    store_client::ClientConfig c;
    for (const auto& n : cp->control_nodes()) c.control_plane.push_back({n.id, n.addrs});
    c.cluster_key = cp->cluster_key().public_key();
    c.clock = clock;
    store_client::AccountFile f;
    // The user id is the public key derived from master, so BM_GetRootChecked can sign a root for
    // this account from s.master.
    f.user = store_core::crypto::account_signing_key(master).public_key();
    f.master = master;
    auto device = store_core::crypto::SigningKey::generate();
    client = std::move(*run(store_client::Client::connect(io.get_executor(), c, f, device)));
  }
  ~Setup() {
    // Both closes need the running loop, so they finish before the guard is dropped and the thread
    // joined.
    run(store_client::Client::close(std::move(client)));
    asio::co_spawn(io, cp->stop(), asio::use_future).wait();
    work.reset();
    io.stop();
    thread.join();
  }
};

void BM_LoadRegistry10kIn3Pages(benchmark::State& state) {
  // A cap of 3,334 splits 10,000 entries into 3,334, 3,334 and 3,332; a cap of 3,333 would need a
  // fourth page.
  Setup s(10000, 3334);
  for (auto _ : state) {
    s.clock->advance(61s);
    auto r = s.run(s.client->nodes().load_registry());
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    if ((*r)->nodes.size() != 10000) state.SkipWithError("short registry");
  }
}
BENCHMARK(BM_LoadRegistry10kIn3Pages)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void BM_LoadRegistryCached(benchmark::State& state) {
  Setup s(10000, 3334);
  (void)s.run(s.client->nodes().load_registry());
  // Measured on the client's runtime, so the figure is the load and not a thread hop.
  auto client = s.client;
  constexpr std::uint64_t iterations = 10000;
  auto loop = [client]() -> asio::awaitable<std::chrono::nanoseconds> {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < iterations; ++i) {
      auto r = co_await client->nodes().load_registry();
      benchmark::DoNotOptimize(r);
    }
    co_return std::chrono::steady_clock::now() - start;
  };
  for (auto _ : state) {
    auto elapsed = s.run(loop());
    // One benchmark iteration covers 10,000 loads: 2 ms for the whole loop is reported as 200 ns.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count() / static_cast<double>(iterations));
  }
}
BENCHMARK(BM_LoadRegistryCached)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(20)->Repetitions(3);

void BM_GetRootChecked(benchmark::State& state) {
  Setup s(14, 0);
  auto signer = store_core::crypto::account_signing_key(s.master);
  s.cp->put_root(store_proto::Root::sign(signer, signer.public_key(), {}, 1, 0, false));
  (void)s.run(s.client->roots().get_root(true));
  for (auto _ : state) {
    // Waited for on the benchmark's thread, so the figure includes the hop to the loop and back.
    auto r = s.run(s.client->roots().get_root(true));
    if (!r || !*r) state.SkipWithError("get_root failed");
  }
}
BENCHMARK(BM_GetRootChecked)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace cluster_state_bench
