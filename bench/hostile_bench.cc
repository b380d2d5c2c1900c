// The endpoint under hostile loads spread over many connections and sources. Each row runs one
// attack of the load driver (testing/load, a process of its own) against an endpoint that serves
// one 64 MiB blob as the client's does: held in memory, or for the stored rows read from the blob
// store, as a staged shard no longer held is. It prints the serving process's peak memory above
// its start, a good client's worst handshake while the attack stands, what is left once it has
// ended (in all, in heap still in use, and after handing free heap back), and for the reset flood
// what a genuine peer got. Traffic goes to 127.0.0.0/8 only; every attack is bounded.
// VELTRANE_LOAD_CPUS (e.g. "0-3") keeps the driver off the cores the bench is pinned to;
// HOSTILE_BENCH_SLOW=1 prints each good dial over 50 ms and when it began.
#include <benchmark/benchmark.h>

#if defined(VELTRANE_LOAD_EXE) && __has_include("store_transport/endpoint.h")

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "cluster/child_process.h"
#include "store_transport/blob_store.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/endpoint.h"
#include "endpoint_core.h"
#include "support/io_loop.h"
#include "support/loopback_endpoint.h"
#include "support/pseudo_random.h"
#include "support/udp_flood.h"

namespace hostile_bench {

using namespace store_transport;
using Clock = std::chrono::steady_clock;
using test_support::rss_mib;

constexpr std::size_t kBlobLen = 64 << 20;

struct Held {
  Held() : dir(std::move(*TempDir::create("hostile-bench-"))) {
    auto options = BlobStoreOptions::in_folder(dir.path());
    store.emplace(std::move(*BlobStore::open(std::move(options))));
    auto data = test_support::pseudo_random(kBlobLen);
    stored.emplace(std::move(*store->add_bytes(data)));
    auto tree = build_tree(data);
    hash = tree.root;
    blob = std::make_shared<HeldBlob>(HeldBlob{std::move(data), std::move(tree.outboard)});
  }
  static Held& get() {
    static Held h;
    return h;
  }
  TempDir dir;
  std::optional<BlobStore> store;
  std::optional<TempTag> stored;
  Hash hash;
  std::shared_ptr<const HeldBlob> blob;
  asio::thread_pool pool{2};
};

struct ServeBlobs final : ProtocolHandler {
  explicit ServeBlobs(BlobServer s) : server(std::move(s)) {}
  asio::awaitable<void> accept(ConnectionPtr conn) override {
    BlobServer::AcceptBi next = [conn]() { return conn->accept_bi(); };
    co_await server.serve(std::move(next));
  }
  BlobServer server;
};

EndpointPtr bind_at(asio::any_io_executor ex, const char* addr) {
  EndpointBuilder b;
  b.clear_bind_addrs();
  if (!b.add_bind_addr(addr)) std::abort();
  auto r = b.bind(ex);
  if (!r) std::abort();
  return *r;
}

asio::awaitable<double> timed_dial(EndpointPtr client, PeerAddr to) {
  const auto t0 = Clock::now();
  auto c = co_await client->dial(to, std::string(kBlobsAlpn), std::chrono::seconds(10));
  if (!c) co_return -1.0;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  (*c)->close(0, {});
  co_return ms;
}

asio::awaitable<std::array<std::uint8_t, 16>> issued_cid(EndpointPtr ep) {
  auto core = detail::EndpointProbe::core(*ep);
  auto make = [core] {
    ngtcp2_cid cid;
    core->fresh_cid(cid, detail::EndpointCore::kCidLen);
    std::array<std::uint8_t, 16> out{};
    std::copy(cid.data, cid.data + 16, out.begin());
    return Result<std::array<std::uint8_t, 16>>(out);
  };
  auto asking = detail::on_strand<std::array<std::uint8_t, 16>>(core->strand(), std::move(make));
  auto r = co_await std::move(asking);
  co_return r ? *r : std::array<std::uint8_t, 16>{};
}

asio::awaitable<detail::EndpointCore::Counters> counters_of(EndpointPtr ep) {
  auto core = detail::EndpointProbe::core(*ep);
  auto read = [core] { return Result<detail::EndpointCore::Counters>(core->counters()); };
  auto asking = detail::on_strand<detail::EndpointCore::Counters>(core->strand(), std::move(read));
  auto r = co_await std::move(asking);
  co_return r ? *r : detail::EndpointCore::Counters{};
}

// CPU time of this process so far, in seconds.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

asio::awaitable<bool> shut(std::shared_ptr<Router> r, EndpointPtr client) {
  co_await client->close();
  co_await r->shutdown();
  co_return true;
}

// Datagrams the kernel dropped for a full receive buffer of the UDP socket bound to `port`.
double socket_drops(unsigned short port) {
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);
  while (std::getline(udp, line)) {
    std::istringstream f(line);
    std::string slot, local, field;
    f >> slot >> local;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    // rem_address st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    for (int i = 0; i < 10 && f >> field; ++i) {
    }
    double drops = 0;
    f >> drops;
    return drops;
  }
  return 0;
}

double heap_in_use_mib() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

std::string hex(const std::array<std::uint8_t, 32>& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

// Where the server finds the blob it is asked for.
enum class Source { Held, Store };

void run_attack(benchmark::State& state, const char* attack, int count, int sources, Source source = Source::Held,
                int gets = 16) {
  auto& held = Held::get();
  for (auto _ : state) {
    test_support::IoLoop loop;
    auto server = test_support::bind_loopback(loop.ex());
    HeldLookup lookup;
    if (source == Source::Held) lookup = [&held](const Hash& h) { return h == held.hash ? held.blob : nullptr; };
    const BlobServer blobs(*held.store, held.pool.get_executor(), {}, lookup);
    auto router = Router::Builder(server).accept(std::string(kBlobsAlpn), std::make_shared<ServeBlobs>(blobs)).spawn();
    // The good client has an address of its own: one behind an attacker's address shares its
    // per-address limits. And threads of its own, as another machine's would be: on the serving
    // endpoint's its dials would wait behind the attack's handlers there.
    test_support::IoLoop client_loop;
    auto client = bind_at(client_loop.ex(), "127.0.0.7:0");
    const auto to = test_support::addr_of(*server);
    (void)client_loop.run(timed_dial(client, to));
    malloc_trim(0);
    const double before = rss_mib(), heap_before = heap_in_use_mib();
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
      while (sampling.load()) {
        peak.store(std::max(peak.load(), rss_mib()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto port = server->local_addrs().at(0).port();
    const bool resets = std::string(attack) == "resets";
    std::optional<test_support::LoopbackUdp> genuine;
    std::array<std::uint8_t, 16> cid{};
    if (resets) {
      genuine.emplace("127.0.0.1");
      cid = loop.run(issued_cid(server));
    }
    cluster::Child driver(VELTRANE_LOAD_EXE,
                          {attack, std::to_string(port), hex(server->id().bytes), hex(held.hash.bytes),
                           std::to_string(count), std::to_string(sources), "3000", std::to_string(gets)},
                          "");
    // While the attack is built and held: good dials every 50 ms, or the genuine peer's packets.
    std::vector<double> ms;
    const auto attack_start = Clock::now();
    const double drops_before = socket_drops(port), cpu_before = cpu_seconds();
    const auto counted_before = loop.run(counters_of(server));
    int genuine_sent = 0, genuine_got = 0;
    std::string ready;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      auto l = driver.line(Clock::now() + std::chrono::seconds(90));
      if (l) ready = *l;
      const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - attack_start).count(); };
      if (std::getenv("HOSTILE_BENCH_SLOW")) std::fprintf(stderr, "%s: built at %.0f ms\n", attack, since());
      (void)driver.line(Clock::now() + std::chrono::seconds(90));
      if (std::getenv("HOSTILE_BENCH_SLOW")) std::fprintf(stderr, "%s: ended at %.0f ms\n", attack, since());
      done = true;
    });
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (!done.load() && Clock::now() < end) {
      if (resets) {
        if (genuine->send_to(port, test_support::unknown_connection_packet(cid))) ++genuine_sent;
        genuine_got += genuine->receive_all(50);
      } else {
        const auto at = Clock::now();
        ms.push_back(client_loop.run(timed_dial(client, to)));
        if (std::getenv("HOSTILE_BENCH_SLOW") && (ms.back() < 0 || ms.back() > 50))
          std::fprintf(stderr, "%s: dial at %.0f ms took %.1f ms\n", attack,
                       std::chrono::duration<double, std::milli>(at - attack_start).count(), ms.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    reader.join();
    const double drops = socket_drops(port) - drops_before;
    const double busy = (cpu_seconds() - cpu_before) / std::chrono::duration<double>(Clock::now() - attack_start).count();
    const auto counted = loop.run(counters_of(server));
    // Settled: the driver closed its connections; the half-open ones time out after 5 s.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    sampling = false;
    sampler.join();
    const double after = rss_mib(), heap_after = heap_in_use_mib();
    malloc_trim(0);
    const double trimmed = rss_mib();
    std::sort(ms.begin(), ms.end());
    state.counters["peak_growth_MiB"] = peak.load() - before;
    state.counters["after_growth_MiB"] = after - before;
    state.counters["after_trim_growth_MiB"] = trimmed - before;
    state.counters["heap_in_use_growth_MiB"] = heap_after - heap_before;
    if (!ms.empty()) {
      state.counters["good_dials"] = static_cast<double>(ms.size());
      state.counters["good_dial_worst_ms"] = ms.front() < 0 ? -1 : ms.back();
      state.counters["good_dial_median_ms"] = ms[ms.size() / 2];
      state.counters["good_dials_over_50ms"] =
          static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double m) { return m < 0 || m > 50; }));
    }
    if (resets) {
      state.counters["genuine_sent"] = genuine_sent;
      state.counters["genuine_resets"] = genuine_got;
    }
    if (source == Source::Store) {
      const BlobServeStats read = blobs.stats();
      state.counters["store_read_MiB"] = static_cast<double>(read.store_bytes_read) / (1 << 20);
      state.counters["store_held_peak_MiB"] = static_cast<double>(read.store_bytes_held_peak) / (1 << 20);
    }
    state.counters["server_rx_drops"] = drops;
    state.counters["cpu_cores_busy"] = busy;
    state.counters["handshakes"] = static_cast<double>(counted.connections_started - counted_before.connections_started);
    state.counters["initials_dropped"] = static_cast<double>(counted.initials_dropped - counted_before.initials_dropped);
    state.counters["rx_set_aside"] = static_cast<double>(counted.rx_set_aside - counted_before.rx_set_aside);
    state.counters["rx_shed"] = static_cast<double>(counted.rx_shed - counted_before.rx_shed);
    state.SetLabel(ready);
    loop.run(shut(router, client));
  }
}

// No attack: the same measurements on a quiet endpoint, to compare with.
void BM_HostileNone(benchmark::State& state) { run_attack(state, "dials", 0, 1); }
void BM_HostileUnreadGets(benchmark::State& state) { run_attack(state, "unread-gets", 63, 1); }
void BM_HostileFilledSlots(benchmark::State& state) { run_attack(state, "filled-slots", static_cast<int>(state.range(0)), 1); }
void BM_HostileRetryHellos(benchmark::State& state) { run_attack(state, "retry-hellos", 10000, 100); }
void BM_HostileDials(benchmark::State& state) { run_attack(state, "dials", 10000, 1); }
void BM_HostileResets(benchmark::State& state) { run_attack(state, "resets", 6000, 60); }
// Unread gets of the blob read from the store: connections × gets on each.
void BM_HostileStoredUnreadGets(benchmark::State& state) {
  run_attack(state, "unread-gets", static_cast<int>(state.range(0)), 1, Source::Store, static_cast<int>(state.range(1)));
}
BENCHMARK(BM_HostileNone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileUnreadGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileFilledSlots)->Arg(250)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileRetryHellos)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileDials)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileResets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileStoredUnreadGets)
    ->Args({1, 1000})
    ->Args({10, 100})
    ->Args({63, 16})
    ->Args({250, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace hostile_bench

#endif
