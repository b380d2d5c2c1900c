// The session's account calls against the loopback cluster (14 storage nodes in 11 domains and
// a control plane in this process): a password sign-in next to one bare escrow derivation,
// a trivial task on the session's workers while a sign-in derives, and the usage figures.
// Argon2id with the real costs (256 MiB, 3 passes).

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/call.h"
#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "loopback_cluster.h"
#include "session_account.h"
#include "store_client/state/account.h"
#include "store_client/account/escrow.h"
#include "store_client/account/keys.h"
#include "store_client/client.h"
#include "store_core/bytes.h"
#include "store_proto/util.h"

namespace session_account_bench {

using namespace std::chrono_literals;
namespace session = store_ffi::session;

constexpr std::string_view kPassword = "correct horse battery staple";

struct World {
  std::unique_ptr<cluster::Cluster> cluster;
  std::shared_ptr<cluster::ControlPlaneComponent> plane_component;
  store_core::crypto::Key master = store_core::crypto::random_array<32>();
  store_proto::PublicKey user{};
  std::filesystem::path dir;

  cluster::ControlPlane& plane() { return cluster::control_plane_of(*plane_component); }

  World() {
    auto lc = bench_cluster::start(11);
    cluster = std::move(lc.cluster);
    plane_component = std::move(lc.plane);
    user = store_core::crypto::account_signing_key(master).public_key();
    auto device = store_core::crypto::SigningKey::generate();
    plane().put_account(cluster::make_account(user, 0, {store_proto::PeerId(device.public_key())}, master).account);
    plane().set_escrow_attempts(UINT32_MAX);
    char tmpl[] = "/tmp/acct-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);

    // The escrow, stored through a client of the account.
    store_client::ClientConfig c = bench_cluster::client_config(plane());
    store_client::AccountFile f;
    f.user = user;
    f.master = master;
    auto client = cluster->run([&]() { return store_client::Client::connect(cluster->executor(), c, f, device); });
    const store_proto::UserOp op = store_proto::UserOp::SetEscrow{
        store_client::escrow::seal(master, store_core::as_bytes(kPassword), user, {}, store_proto::util::now_ms()).value()};
    auto sent = cluster->run([&]() {
      return store_client::account::submit(*client, store_core::crypto::account_signing_key(master), op);
    });
    if (!sent) throw std::runtime_error(sent.error().display());
    cluster->run([&]() { return store_client::Client::close(*client); });
  }
  ~World() {
    cluster.reset();
    std::filesystem::remove_all(dir);
  }

  store_ffi::Session open(const std::string& name) {
    auto s = store_ffi::Session::open(dir / name, plane().join_text());
    if (!s) throw std::runtime_error(s.error().display());
    return std::move(*s);
  }
};

World& world() {
  static World w;
  return w;
}

std::string fresh_name() {
  static std::atomic<int> n{0};
  return "s" + std::to_string(n++);
}

void BM_EscrowDerivation(benchmark::State& state) {
  const auto& w = world();
  for (auto _ : state)
    benchmark::DoNotOptimize(store_client::escrow::derive_keys(store_core::as_bytes(kPassword), w.user, {}));
}
BENCHMARK(BM_EscrowDerivation)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

// A new folder each time: device key, escrow fetch, one derivation, unlock, account file.
void BM_PasswordSignIn(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = w.open(fresh_name());
    state.ResumeTiming();
    auto r = s.sign_in(store_ffi::PasswordSignIn{std::string(kPassword), store_core::to_hex(w.user)});
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().display().c_str());
    s.shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PasswordSignIn)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

asio::awaitable<store_ffi::Result<int>> noop(store_ffi::StatePtr) { co_return 1; }

// The derivation as sign-in and creation run it: a task of the session that waits for it on the
// session's blocking pool.
asio::awaitable<store_ffi::Result<int>> derive_on_pool(store_ffi::StatePtr st) {
  const auto user = world().user;
  auto job = [user] {
    return store_client::escrow::derive_keys(store_core::as_bytes(kPassword), user, {}).value().auth.public_key()[0];
  };
  co_return static_cast<int>(co_await st->pool->run(std::move(job)));
}

// Trivial tasks on the session, one after another, while `busy` runs on another thread; the
// counters are their median, 99th percentile, slowest, and when the slowest began.
template <class Busy>
void tasks_while(benchmark::State& state, Busy busy) {
  auto& w = world();
  for (auto _ : state) {
    auto s = w.open(fresh_name());
    std::atomic<bool> done{false};
    std::thread other([&] {
      busy(s);
      done.store(true);
    });
    std::vector<double> us;
    const auto start = std::chrono::steady_clock::now();
    double max_at_ms = 0, slowest = 0;
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(s.run_task(nullptr, noop));
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (us.back() > slowest) {
        slowest = us.back();
        max_at_ms = std::chrono::duration<double, std::milli>(t0 - start).count();
      }
    }
    other.join();
    s.shutdown();
    std::sort(us.begin(), us.end());
    state.counters["tasks"] = static_cast<double>(us.size());
    state.counters["median_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
    state.counters["max_us"] = us.empty() ? 0 : us.back();
    state.counters["max_at_ms"] = max_at_ms;
  }
}

void BM_TaskDuringDerivation(benchmark::State& state) {
  tasks_while(state, [](store_ffi::Session& s) { (void)s.run_task(nullptr, derive_on_pool); });
}
BENCHMARK(BM_TaskDuringDerivation)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

// The baseline: the same derivation on a thread of its own, outside the session; what remains
// of the slowest task here is the machine's scheduling, not the session.
void BM_TaskBesideABareDerivation(benchmark::State& state) {
  tasks_while(state, [](store_ffi::Session&) {
    benchmark::DoNotOptimize(store_client::escrow::derive_keys(store_core::as_bytes(kPassword), world().user, {}));
  });
}
BENCHMARK(BM_TaskBesideABareDerivation)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

// The same during a whole password sign-in: its bring-up (device key, endpoint, blob store)
// runs on the workers before the derivation.
void BM_TaskDuringPasswordSignIn(benchmark::State& state) {
  auto& w = world();
  tasks_while(state, [&w](store_ffi::Session& s) {
    (void)s.sign_in(store_ffi::PasswordSignIn{std::string(kPassword), store_core::to_hex(w.user)});
  });
}
BENCHMARK(BM_TaskDuringPasswordSignIn)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

// One call of the usage figures: 14 nodes at once, the root, the code, the shares folder, the
// catalogue write.
void BM_Usage14Nodes(benchmark::State& state) {
  auto& w = world();
  auto s = w.open(fresh_name());
  auto r = s.sign_in(store_ffi::PasswordSignIn{std::string(kPassword), store_core::to_hex(w.user)});
  if (!r) {
    state.SkipWithError(r.error().display().c_str());
    return;
  }
  store_proto::UserUsage u;
  u.user = w.user;
  u.data = 1000;
  store_proto::NodeUsage n;
  n.users = {u};
  for (std::size_t i = 0; i < w.cluster->size(); ++i)
    w.cluster->node(i).set_usage_answer(store_proto::CtlResponse::Usage{n});
  for (auto _ : state) {
    auto figures = s.usage();
    if (!figures || figures->figures.nodes_answered != 14) state.SkipWithError("usage");
  }
  s.shutdown();
}
BENCHMARK(BM_Usage14Nodes)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace session_account_bench
