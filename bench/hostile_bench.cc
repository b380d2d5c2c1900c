// The endpoint under hostile loads spread over many connections and sources. Each row runs one
// attack of the load driver (testing/load, a process of its own) against an endpoint that serves
// one held 64 MiB blob as the client's does, and prints the serving process's peak memory above
// its start, a good client's worst handshake while the attack stands, what is left once it has
// ended (in all, in heap still in use, and after handing free heap back), and for the reset flood
// what a genuine peer got. Traffic goes to 127.0.0.0/8 only; every attack is bounded.
#include <benchmark/benchmark.h>

#if defined(VELTRANE_LOAD_EXE) && __has_include("store_transport/endpoint.h")

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "cluster/child_process.h"
#include "store_transport/blob_store.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/endpoint.h"
#include "store_transport/quic.h"
#include "support/io_loop.h"
#include "support/loopback_endpoint.h"
#include "support/pseudo_random.h"
#include "support/udp_flood.h"

namespace {

using namespace store_transport;
using Clock = std::chrono::steady_clock;
using test_support::rss_mib;

constexpr std::size_t kBlobLen = 64 << 20;

struct Held {
  Held() : dir(std::move(*TempDir::create("hostile-bench-"))) {
    auto options = BlobStoreOptions::in_folder(dir.path());
    store.emplace(std::move(*BlobStore::open(std::move(options))));
    auto data = test_support::pseudo_random(kBlobLen);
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

asio::awaitable<bool> shut(std::shared_ptr<Router> r, EndpointPtr client) {
  co_await client->close();
  co_await r->shutdown();
  co_return true;
}

double heap_in_use_mib() { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); }

std::string hex(const std::array<std::uint8_t, 32>& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02x}", x);
  return s;
}

void run_attack(benchmark::State& state, const char* attack, int count, int sources) {
  auto& held = Held::get();
  for (auto _ : state) {
    test_support::IoLoop loop;
    auto server = test_support::bind_loopback(loop.ex());
    const auto lookup = [&held](const Hash& h) { return h == held.hash ? held.blob : nullptr; };
    auto router = Router::Builder(server)
                      .accept(std::string(kBlobsAlpn), std::make_shared<ServeBlobs>(BlobServer(
                                                           *held.store, held.pool.get_executor(), {}, lookup)))
                      .spawn();
    auto client = test_support::bind_loopback(loop.ex());
    const auto to = test_support::addr_of(*server);
    (void)loop.run(timed_dial(client, to));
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
                           std::to_string(count), std::to_string(sources), "3000"},
                          "");
    // While the attack is built and held: good dials every 50 ms, or the genuine peer's packets.
    std::vector<double> ms;
    int genuine_sent = 0, genuine_got = 0;
    std::string ready;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      auto l = driver.line(Clock::now() + std::chrono::seconds(90));
      if (l) ready = *l;
      (void)driver.line(Clock::now() + std::chrono::seconds(90));
      done = true;
    });
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (!done.load() && Clock::now() < end) {
      if (resets) {
        if (genuine->send_to(port, test_support::unknown_connection_packet(cid))) ++genuine_sent;
        genuine_got += genuine->receive_all(50);
      } else {
        ms.push_back(loop.run(timed_dial(client, to)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    reader.join();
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
    }
    if (resets) {
      state.counters["genuine_sent"] = genuine_sent;
      state.counters["genuine_resets"] = genuine_got;
    }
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
BENCHMARK(BM_HostileNone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileUnreadGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileFilledSlots)->Arg(250)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileRetryHellos)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileDials)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostileResets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

#endif
