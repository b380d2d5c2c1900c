// The stripe data path over loopback: uploading random data through the pipeline to 14 test
// nodes in 14 domains, reading it back whole, and the first byte of a 1 MiB range at a random
// offset. The nodes run on the cluster's own threads, the client on a runtime of its own.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "store_client/client.h"
#include "store_client/transfer.h"
#include "store_core/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using store_core::Bytes;

Bytes random_data(std::size_t n) {
  Bytes out(n);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct Setup {
  std::unique_ptr<cluster::Cluster> cluster;
  std::shared_ptr<cluster::ControlPlaneComponent> plane;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<store_client::Client> client;

  template <class F>
  auto run(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }

  Setup() {
    if (const char* f = std::getenv("VELTRANE_LOG")) store_core::log::set_filter(f);
    cluster::ClusterOptions o;
    o.nodes = 14;
    o.threads = 4;
    for (std::size_t i = 0; i < 14; ++i) o.domains.push_back("d" + std::to_string(i));
    cluster = std::make_unique<cluster::Cluster>(o);
    cluster::ControlPlaneOptions cp;
    cp.followers = 0;
    plane = cluster::attach_control_plane(*cluster, cp);
    auto& pl = cluster::control_plane_of(*plane);
    const auto master = store_core::crypto::random_array<32>();
    const auto user = store_core::crypto::account_signing_key(master).public_key();
    auto device = store_core::crypto::SigningKey::generate();
    pl.put_account(cluster::make_account(user, 1, {store_proto::PeerId(device.public_key())}).account);
    for (std::size_t i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    store_client::ClientConfig config;
    for (const auto& n : pl.control_nodes()) config.control_plane.push_back({n.id, n.addrs});
    config.cluster_key = pl.cluster_key().public_key();
    store_client::AccountFile file;
    file.user = user;
    file.master = master;
    auto c = run([&]() { return store_client::Client::connect(io.get_executor(), config, file, device); });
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

  std::optional<store_client::UploadState> upload(const Bytes& data) {
    auto self = client;
    auto r = run([&]() {
      return self->upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {}, {}, {});
    });
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Bytes delivered; `first_byte` gets the time until the writer saw the first one.
  std::uint64_t read(const store_client::UploadState& st, std::uint64_t offset, std::optional<std::uint64_t> len,
                     Clock::duration* first_byte = nullptr) {
    store_core::FileRecord record;
    record.stripes = st.manifest.stripes;
    store_core::Manifest manifest;
    manifest.keys = st.manifest.keys;
    manifest.lengths = st.manifest.lengths;
    const auto start = Clock::now();
    auto first = std::make_shared<std::optional<Clock::time_point>>();
    store_client::RangeWriter writer = [first](store_core::ByteSpan) -> std::expected<void, store_core::IoError> {
      if (!*first) *first = Clock::now();
      return {};
    };
    auto self = client;
    auto r = run([&]() { return self->read_file_range(record, manifest, offset, len, writer); });
    if (first_byte && *first) *first_byte = **first - start;
    return r ? *r : 0;
  }
};

// One cluster for every case: nodes keep what was stored, so each case cleans after itself.
Setup& setup() {
  static Setup s;
  return s;
}

void drop_everything() {
  auto& c = *setup().cluster;
  for (std::size_t i = 0; i < c.size(); ++i)
    for (const auto& h : c.node(i).held()) c.node(i).drop_blob(h);
}

void BM_Upload(benchmark::State& state) {
  const Bytes data = random_data(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto st = setup().upload(data);
    if (!st) state.SkipWithError("upload failed");
    state.PauseTiming();
    drop_everything();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Upload)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Download(benchmark::State& state) {
  const Bytes data = random_data(static_cast<std::size_t>(state.range(0)) << 20);
  auto st = setup().upload(data);
  if (!st) {
    state.SkipWithError("upload failed");
    return;
  }
  for (auto _ : state) {
    if (setup().read(*st, 0, std::nullopt) != data.size()) state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  drop_everything();
}
BENCHMARK(BM_Download)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RangeFirstByte(benchmark::State& state) {
  const Bytes data = random_data(std::size_t{64} << 20);
  auto st = setup().upload(data);
  if (!st) {
    state.SkipWithError("upload failed");
    return;
  }
  std::mt19937_64 rng(5);
  double worst = 0;
  for (auto _ : state) {
    const std::uint64_t off = rng() % (data.size() - (1u << 20));
    Clock::duration first{};
    if (setup().read(*st, off, 1u << 20, &first) != (1u << 20)) state.SkipWithError("read failed");
    worst = std::max(worst, std::chrono::duration<double, std::milli>(first).count());
    state.SetIterationTime(std::chrono::duration<double>(first).count());
  }
  state.counters["worst_first_byte_ms"] = worst;
  drop_everything();
}
BENCHMARK(BM_RangeFirstByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
