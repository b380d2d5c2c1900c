// Control-plane call latency over loopback against the test control plane: GetRoot on a cached
// connection, and a first call that dials.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "cluster/control_plane.h"
#include "store_proto/api_client.h"

namespace api_bench {

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  // The thread enters io.run() while later members are still being built, so io and work must stay
  // declared above it; work keeps run() from returning while nothing is queued.
  std::thread thread{[this] { io.run(); }};
  std::unique_ptr<cluster::ControlPlane> cp;
  store_transport::EndpointPtr endpoint;

  Loop() {
    cluster::ControlPlaneOptions o;
    o.followers = 0;
    cp = std::move(*cluster::ControlPlane::start(io.get_executor(), o));
    store_transport::EndpointBuilder b;
    b.clear_bind_addrs();
    (void)b.add_bind_addr("127.0.0.1:0");
    endpoint = *b.bind(io.get_executor());
  }
  ~Loop() {
    // Both shutdown coroutines need the loop thread, so they are waited for before work is
    // released and io stopped. The join must come last but before the members go, since destroying
    // a joinable thread terminates the process.
    asio::co_spawn(io, cp->stop(), asio::use_future).wait();
    asio::co_spawn(io, endpoint->close(), asio::use_future).wait();
    work.reset();
    io.stop();
    thread.join();
  }
  template <class A>
  auto run(A a) {
    // Blocks the caller until the coroutine ends and rethrows what it threw. Called on the loop
    // thread it would deadlock, as that one thread must run the coroutine.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

const store_proto::ApiRequest kGetRoot = store_proto::ApiRequest::GetRoot{{}, std::nullopt};

void BM_GetRootCached(benchmark::State& state) {
  Loop loop;
  store_proto::ApiClient client(loop.endpoint, loop.cp->control_nodes());
  (void)loop.run(client.call(kGetRoot));
  // The call above dials outside the timed loop.
  for (auto _ : state) {
    auto r = loop.run(client.call(kGetRoot));
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
}
// Wall time, because the calls run partly on the loop thread, which the benchmark thread's CPU
// time misses.
BENCHMARK(BM_GetRootCached)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_GetRootFirstCall(benchmark::State& state) {
  Loop loop;
  for (auto _ : state) {
    store_proto::ApiClient client(loop.endpoint, loop.cp->control_nodes());
    auto r = loop.run(client.call(kGetRoot));
    if (!r) state.SkipWithError(r.error().display().c_str());
    // Inside the timed loop, so closing counts too.
    client.close_all();
  }
}
BENCHMARK(BM_GetRootFirstCall)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace api_bench
