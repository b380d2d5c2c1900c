// The stripe data path over loopback: uploading a file of random data through the pipeline to
// 14 test nodes in 14 domains, reading it back whole (with every shard at hand, and with
// shards out of reach so that stripes are decoded), and the first byte of a 1 MiB range at a
// random offset. The cluster runs as a process of its own (`veltrane-cluster --account`), so
// the CPU, the heap and the threads of this process are the client's alone. peak_heap_MiB is
// the most heap the client held at once during a transfer, over what was held before it;
// cpu_ms_per_MiB is the CPU time (user + system) of this process per MiB transferred, and
// cluster_cpu_ms_per_MiB that of the cluster process.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "cluster_process.h"
#include "heap_count.h"
#include "store_client/client.h"
#include "store_client/net/background.h"
#include "store_client/net/runtime_threads.h"
#include "store_client/data/transfer.h"
#include "store_client/data/stripes.h"
#include "store_core/log.h"
#include "store_core/memory.h"
#include "store_core/rs.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"
#include "store_proto/bundle.h"

namespace stripe_bench {

using Clock = std::chrono::steady_clock;
using store_core::Bytes;

// Files of random data in a folder of our own, made once per size and removed at exit.
class DataFiles {
 public:
  ~DataFiles() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path file(std::size_t mib) {
    // bench/peers.sh hands in the file the other tools read, of exactly `mib` MiB.
    if (const char* given = std::getenv("VELTRANE_BENCH_FILE"); given != nullptr && *given != '\0') {
      std::error_code ec;
      if (std::filesystem::file_size(given, ec) == (std::uintmax_t{mib} << 20)) return given;
    }
    if (dir_.empty()) {
      char tmpl[] = "/tmp/vstripeXXXXXX";
      if (::mkdtemp(tmpl) == nullptr) return {};
      dir_ = tmpl;
    }
    auto path = dir_ / ("data-" + std::to_string(mib));
    if (made_.insert(mib).second) {
      std::ofstream out(path, std::ios::binary);
      std::mt19937_64 rng(42 + mib);
      std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
      for (std::size_t i = 0; i < mib; ++i) {
        for (auto& v : block) v = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    return path;
  }

 private:
  std::filesystem::path dir_;
  std::set<std::size_t> made_;
};

DataFiles& files() {
  static DataFiles f;
  return f;
}

// The session's runtime: the threads after the first run the io_context only while a download
// wants them.
constexpr std::size_t kRuntimeThreads = store_ffi::testing::kWorkerThreads;

// A fresh cluster process and one client connected to it on a runtime of kRuntimeThreads.
struct Session {
  std::unique_ptr<cluster::Child> cluster_process;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::shared_ptr<store_client::Client> client;
  std::string error;

  template <class F>
  auto run(F f) {
    return asio::co_spawn(io, f(), asio::use_future).get();
  }

  Session() {
    // What the product's session does when it opens.
    store_core::memory::keep_freed_memory();
    if (const char* f = std::getenv("VELTRANE_LOG")) store_core::log::set_filter(f);
    // To come near a machine without AVX-512 or GFNI: VELTRANE_RS_KERNEL=avx2 (the coder's
    // kernel by name), with OPENSSL_ia32cap masking AVX-512 in the pieces' cipher.
    if (const char* k = std::getenv("VELTRANE_RS_KERNEL"); k != nullptr && *k != '\0') {
      bool set = false;
      for (const auto kernel : store_core::rs::available_kernels())
        if (store_core::rs::kernel_name(kernel) == k) set = store_core::rs::set_kernel(kernel);
      if (!set) std::fprintf(stderr, "VELTRANE_RS_KERNEL=%s: no such kernel on this processor\n", k);
    }
    const auto device = store_core::crypto::SigningKey::generate();
    auto started = bench_cluster::start_process(device.public_key());
    if (!started) {
      error = started.error();
      return;
    }
    cluster_process = std::move(started->child);
    auto bundle = store_proto::JoinBundle::parse(started->join);
    if (!bundle) {
      error = "bad join text";
      return;
    }
    store_client::ClientConfig config;
    for (const auto& n : bundle->nodes) config.control_plane.push_back({n.id, n.addrs});
    config.cluster_key = bundle->cluster_key;
    // For side-by-side runs: 0 stages every shard in the store on disk, as before memory staging.
    if (const char* m = std::getenv("VELTRANE_STAGING_MEMORY")) config.staging_memory = std::strtoull(m, nullptr, 10);
    const store_client::AccountFile file = started->account;
    threads.emplace_back([this] { io.run(); });
    for (std::size_t i = 1; i < kRuntimeThreads; ++i) threads.emplace_back([this] { store_client::run_when_wanted(io); });
    auto c = run([&]() { return store_client::Client::connect(io.get_executor(), config, file, device); });
    if (!c) {
      error = c.error().display();
      return;
    }
    client = *c;
  }
  ~Session() {
    if (client) {
      auto c = std::move(client);
      run([c]() mutable { return store_client::Client::close(std::move(c)); });
    }
    work.reset();
    store_client::release_extra_threads(io);
    for (auto& t : threads) t.join();
  }

  std::optional<store_client::UploadState> upload(const std::filesystem::path& path) {
    auto source = store_client::transfer::FileSource::open(path);
    if (!source) return std::nullopt;
    std::unique_ptr<store_core::ByteSource> src = std::move(*source);
    auto self = client;
    auto r = run([&]() { return self->stripes().upload_chunks(std::move(src), {}, {}, {}); });
    if (!r) {
      error = r.error().display();
      return std::nullopt;
    }
    return std::move(*r);
  }

  // Bytes delivered; `first_byte` gets the time until the writer saw the first one.
  // `stripes`, when given, stands in for the upload's own (a record that names some shards
  // otherwise).
  std::uint64_t read(const store_client::UploadState& st, std::uint64_t offset, std::optional<std::uint64_t> len,
                     Clock::duration* first_byte = nullptr, const std::vector<store_core::Stripe>* stripes = nullptr) {
    store_core::FileRecord record;
    record.stripes = stripes != nullptr ? *stripes : st.manifest.stripes;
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
    auto r = run([&]() { return self->stripes().read_file_range(record, manifest, offset, len, writer); });
    if (first_byte && *first) *first_byte = **first - start;
    if (!r) error = r.error().display();
    return r ? *r : 0;
  }
};

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// CPU time (user + system) of a process from /proc, in milliseconds.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) stime = std::stod(f);
  }
  return (utime + stime) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double timeval_ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// CPU time of this process, every thread, in milliseconds.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return timeval_ms(u.ru_utime) + timeval_ms(u.ru_stime);
}

// The kernel's part of it: on a virtual machine every system call and wake-up is dear.
double sys_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return timeval_ms(u.ru_stime);
}

void BM_Upload(benchmark::State& state) {
  const std::size_t size_mib = static_cast<std::size_t>(state.range(0));
  const auto path = files().file(size_mib);
  std::int64_t peak = 0;
  double cpu = 0, sys = 0, nodes_cpu = 0;
  long faults = 0, warm_faults = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh cluster each time: nodes that hold a shard already would answer without a pull.
    auto session = std::make_unique<Session>();
    if (!session->client) {
      state.SkipWithError(session->error.c_str());
      break;
    }
    const std::int64_t before = bench_heap::live();
    bench_heap::reset_peak();
    const double cpu_before = cpu_ms();
    const double sys_before = sys_ms();
    const double nodes_before = process_cpu_ms(session->cluster_process->pid());
    const long faults_before = minor_faults();
    state.ResumeTiming();
    auto st = session->upload(path);
    state.PauseTiming();
    cpu += cpu_ms() - cpu_before;
    sys += sys_ms() - sys_before;
    const long these = minor_faults() - faults_before;
    faults += these;
    if (runs++ > 0) warm_faults += these;
    nodes_cpu += process_cpu_ms(session->cluster_process->pid()) - nodes_before;
    peak = std::max(peak, bench_heap::peak() - before);
    if (!st) {
      state.SkipWithError(("upload failed: " + session->error).c_str());
      break;
    }
    session.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (size_mib << 20)));
  state.counters["peak_heap_MiB"] = mib(peak);
  state.counters["cpu_ms_per_MiB"] = cpu / static_cast<double>(state.iterations() * size_mib);
  state.counters["sys_ms_per_MiB"] = sys / static_cast<double>(state.iterations() * size_mib);
  state.counters["cluster_cpu_ms_per_MiB"] = nodes_cpu / static_cast<double>(state.iterations() * size_mib);
  state.counters["faults_per_MiB"] = static_cast<double>(faults) / static_cast<double>(state.iterations() * size_mib);
  // Once the process's heap has grown to the pipeline's size, in the runs after the first.
  if (runs > 1) state.counters["warm_faults_per_MiB"] = static_cast<double>(warm_faults) / static_cast<double>((runs - 1) * static_cast<std::int64_t>(size_mib));
}
BENCHMARK(BM_Upload)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Upload)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Reads the whole file once per iteration and reports the client's CPU and heap per MiB.
void measure_download(benchmark::State& state, Session& session, const store_client::UploadState& st,
                      std::size_t size_mib, const std::vector<store_core::Stripe>* stripes) {
  std::int64_t peak = 0;
  const double cpu_before = cpu_ms();
  const double sys_before = sys_ms();
  const double nodes_before = process_cpu_ms(session.cluster_process->pid());
  const long faults_before = minor_faults();
  for (auto _ : state) {
    const std::int64_t before = bench_heap::live();
    bench_heap::reset_peak();
    if (session.read(st, 0, std::nullopt, nullptr, stripes) != (size_mib << 20)) {
      state.SkipWithError(("read failed: " + session.error).c_str());
      break;
    }
    peak = std::max(peak, bench_heap::peak() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (size_mib << 20)));
  state.counters["peak_heap_MiB"] = mib(peak);
  state.counters["cpu_ms_per_MiB"] = (cpu_ms() - cpu_before) / static_cast<double>(state.iterations() * size_mib);
  state.counters["sys_ms_per_MiB"] = (sys_ms() - sys_before) / static_cast<double>(state.iterations() * size_mib);
  state.counters["cluster_cpu_ms_per_MiB"] =
      (process_cpu_ms(session.cluster_process->pid()) - nodes_before) / static_cast<double>(state.iterations() * size_mib);
  state.counters["faults_per_MiB"] =
      static_cast<double>(minor_faults() - faults_before) / static_cast<double>(state.iterations() * size_mib);
}

// A session with the file uploaded and the upload's tails ended, so that only reads are measured.
std::optional<store_client::UploadState> uploaded(benchmark::State& state, Session& session, std::size_t size_mib) {
  if (!session.client) {
    state.SkipWithError(session.error.c_str());
    return std::nullopt;
  }
  auto st = session.upload(files().file(size_mib));
  if (!st) {
    state.SkipWithError(("upload failed: " + session.error).c_str());
    return std::nullopt;
  }
  while (session.client->background().pending_tails() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return st;
}

void BM_Download(benchmark::State& state) {
  const std::size_t size_mib = static_cast<std::size_t>(state.range(0));
  Session session;
  auto st = uploaded(state, session, size_mib);
  if (!st) return;
  measure_download(state, session, *st, size_mib, nullptr);
}
BENCHMARK(BM_Download)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Download)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The download with data shards out of reach, each stripe read whole and decoded. Every stripe
// of the record names its data shards 0 and 1 by a hash that no node holds, so each piece's
// ranged read fails and its whole-stripe read restores exactly those two shards: two of the data
// shards' nodes stopped, for every stripe of the file (the stripes are spread over the 14 nodes
// each by its own hash, so two real nodes stopped would hit data shards of some stripes only).
void BM_DownloadDataLost(benchmark::State& state) {
  const std::size_t size_mib = static_cast<std::size_t>(state.range(0));
  Session session;
  auto st = uploaded(state, session, size_mib);
  if (!st) return;
  std::vector<store_core::Stripe> stripes = st->manifest.stripes;
  for (auto& s : stripes) {
    for (std::size_t i = 0; i < 2 && i < s.k; ++i) s.shard_hashes[i].bytes[0] ^= 0xFF;
  }
  measure_download(state, session, *st, size_mib, &stripes);
  state.counters["data_lost_per_stripe"] = 2;
}
BENCHMARK(BM_DownloadDataLost)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_RangeFirstByte(benchmark::State& state) {
  Session session;
  if (!session.client) {
    state.SkipWithError(session.error.c_str());
    return;
  }
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  auto st = session.upload(files().file(64));
  if (!st) {
    state.SkipWithError(("upload failed: " + session.error).c_str());
    return;
  }
  while (session.client->background().pending_tails() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::mt19937_64 rng(5);
  double worst = 0;
  for (auto _ : state) {
    const std::uint64_t off = rng() % (kSize - (1u << 20));
    Clock::duration first{};
    if (session.read(*st, off, 1u << 20, &first) != (1u << 20)) state.SkipWithError("read failed");
    worst = std::max(worst, std::chrono::duration<double, std::milli>(first).count());
    state.SetIterationTime(std::chrono::duration<double>(first).count());
  }
  state.counters["worst_first_byte_ms"] = worst;
}
BENCHMARK(BM_RangeFirstByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace stripe_bench
