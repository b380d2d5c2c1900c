// The sync engine over loopback, on the platform stand-ins: a 256 MiB placeholder opened through
// the engine against Session::download of the same file in the same run, the placeholder map
// rebuilt from 100,000 placeholders, 1,000 new 4 KiB files turned into in-sync placeholders by
// the local thread, a change of 1,000 files on the other device brought in by the remote
// thread, 10,000 new files in one folder with the rate per thousand and the process's peak
// resident memory (the cluster in a process of its own, its nodes' blobs on disk), and the time
// until the engine is in step after a burst of 1,000 commits made one by one on the other device;
// a 1 GiB synced file touched, and edited in its last byte, with the bytes sent for each.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster_process.h"
#include "session_cluster.h"
#include "tree_content.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/data/transfer.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/tree.h"
#include "store_client/data/stripes.h"
#include "store_core/log.h"
#include "store_ffi/testing.h"
#include "veltrane/platform/sim.h"
#include "veltrane/platform/sim_machine.h"
#include "veltrane/platform/sim_seam.h"
#include "veltrane/sync/cf.h"
#include "veltrane/sync/engine.h"
#include "veltrane/sync/local.h"
#include "veltrane/sync/remote.h"
#include "veltrane/system.h"

namespace sync_bench {

namespace fs = std::filesystem;
namespace sim = veltrane::platform::sim;
namespace vsync = veltrane::sync;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The stand-ins of one machine, below `base`, as the engine's integration tests set them up.
struct Stage : sim::Machine {
  explicit Stage(const fs::path& base) : Machine(base) {}
  fs::path root() const { return veltrane::system::sync_root_dir(system); }

  veltrane::system::Host system{env, identity, registry, shell, files, clipboard};
  vsync::Host host{system, roots, vsync::local_disk()};
  vsync::Services services{host, cloud, {}, {}};
};

// Counts the log lines with one message.
struct Counter : store_core::log::Sink {
  explicit Counter(std::string m) : message(std::move(m)) {}
  std::string message;
  std::atomic<std::size_t> seen{0};
  void write(store_core::log::Level, std::string_view, std::string_view m,
             std::span<const store_core::log::Field>) override {
    if (m == message) seen.fetch_add(1);
  }
};

// The session cluster with the engine's stand-ins beside the session's data folder.
struct EngineCluster : bench_session::SessionCluster {
  EngineCluster() : SessionCluster("vsync-bench-"), stage(dir / "host") {}
  // The local and remote threads are detached; they hold the stage's back ends until they end.
  ~EngineCluster() {
    slot.engine.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while ((vsync::local::running() != 0 || vsync::remote::running() != 0) && Clock::now() < deadline)
      std::this_thread::yield();
  }

  // A file the other device makes in the top folder; its record as the session shows it.
  std::optional<vsync::Item> file(const std::string& name, const store_core::Bytes& data) {
    auto c = other;
    auto up = run([&]() { return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {}); });
    if (!up) return std::nullopt;
    store_client::items::Upload u{up->manifest, std::nullopt};
    const store_core::ItemId id = store_client::keys::random_id();
    auto r = run([&]() { return store_client::items::create(c, store_core::ItemId::root(), {}, id, name, 1000, u); });
    if (!r) return std::nullopt;
    auto item = s.lookup_item(r->id.to_string());
    if (!item) return std::nullopt;
    return *item;
  }
  bool start() {
    vsync::start(&s, stage.services, slot);
    return slot.engine != nullptr;
  }
  // Starts the engine with a remote thread that counts its passes and waits for its first pass;
  // none (and the benchmark skipped) when either fails.
  std::shared_ptr<vsync::remote::RemoteProbe> start_probed(benchmark::State& state) {
    auto probe = std::make_shared<vsync::remote::RemoteProbe>();
    vsync::remote::RemoteDeps deps;
    deps.files = &stage.files;
    deps.probe = probe;
    stage.services.remote = vsync::remote::spawner(deps);
    if (!start()) {
      state.SkipWithError("the engine did not start");
      return nullptr;
    }
    const auto first = Clock::now() + std::chrono::minutes(2);
    while (probe->passes.load() == 0) {
      if (Clock::now() > first) {
        state.SkipWithError("no first pass");
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return probe;
  }

  Stage stage;
  vsync::EngineSlot slot;
};

bool same_file(const fs::path& p, const store_core::Bytes& want) {
  std::ifstream in(p, std::ios::binary);
  const store_core::Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return got == want;
}

// Each iteration downloads the file with the session alone, then drops the placeholder's content
// and hydrates it through the engine (fetch callback, the session's download into a fetch file,
// 1 MiB transfers into the placeholder as they arrive). The engine's time is the benchmark's; both
// are counters, and so are the times from the start to the session's first bytes on disk and to
// the first block the system has, and the process's CPU time for each.
void BM_SyncHydrate(benchmark::State& state) {
  EngineCluster c;
  const store_core::Bytes data = bench_session::random_data(static_cast<std::size_t>(state.range(0)) << 20, 11);
  auto item = c.file("big.bin", data);
  if (!item) return state.SkipWithError("upload failed");
  if (!c.start()) return state.SkipWithError("the engine did not start");
  auto placeholder = vsync::cf::create_placeholder(c.stage.cloud, c.stage.root(), *item);
  if (!placeholder) return state.SkipWithError(placeholder.error().full_text().c_str());
  const auto target = c.dir / "download.bin";
  double session_s = 0, engine_s = 0, segment_s = 0, block_s = 0;
  // Set by the first report of bytes on disk, and by the first transfer, of each iteration.
  std::atomic<std::int64_t> first_segment_ns{0}, first_block_ns{0};
  // The process's CPU time: the nodes' and the session's threads, and the engine's.
  double session_cpu = 0, engine_cpu = 0;
  const auto cpu = [] {
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const auto mark = [](std::atomic<std::int64_t>& at) {
    std::int64_t none = 0;
    at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  };
  store_ffi::PartWatch watch = [&](const store_ffi::PartWritten& w) {
    if (w.written > 0) mark(first_segment_ns);
  };
  sim::set_transfer_seam([&](const fs::path&, std::int64_t offset) {
    if (offset == 0) mark(first_block_ns);
  });
  struct SeamOff {
    ~SeamOff() { sim::set_transfer_seam({}); }
  } seam_off;
  const auto since = [](Clock::time_point t, const std::atomic<std::int64_t>& at) {
    return std::chrono::duration<double>(Clock::time_point(Clock::duration(at.load())) - t).count();
  };
  for (auto _ : state) {
    fs::remove(target);
    first_segment_ns = 0;
    auto t = Clock::now();
    double used = cpu();
    auto r = c.s.download(item->id, std::nullopt, target, {}, nullptr, watch);
    session_cpu += cpu() - used;
    const double one_session = seconds_since(t);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    segment_s += since(t, first_segment_ns);

    if (auto freed = c.stage.cloud.dehydrate(*placeholder); !freed)
      return state.SkipWithError(freed.error().display().c_str());
    first_block_ns = 0;
    t = Clock::now();
    used = cpu();
    auto hydrated = c.stage.cloud.hydrate(*placeholder);
    engine_cpu += cpu() - used;
    const double one_engine = seconds_since(t);
    if (!hydrated) return state.SkipWithError(hydrated.error().display().c_str());
    block_s += since(t, first_block_ns);
    if (!same_file(*placeholder, data)) return state.SkipWithError("the hydrated content differs");
    session_s += one_session;
    engine_s += one_engine;
    state.SetIterationTime(one_engine);
  }
  if (!same_file(target, data)) state.SkipWithError("the download differs from the content");
  const double mib = static_cast<double>(data.size()) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["session_MiBps"] = mib / session_s;
  state.counters["engine_MiBps"] = mib / engine_s;
  state.counters["overhead_pct"] = (engine_s / session_s - 1.0) * 100.0;
  const double n = static_cast<double>(state.iterations());
  state.counters["first_segment_ms"] = segment_s / n * 1000.0;
  state.counters["first_block_ms"] = block_s / n * 1000.0;
  state.counters["session_cpu_s"] = session_cpu / n;
  state.counters["engine_cpu_s"] = engine_cpu / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_SyncHydrate)->Arg(256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// 100,000 file placeholders in 100 folder placeholders, mapped by the engine's start-up walk.
void BM_SyncRebuildMap(benchmark::State& state) {
  char tmpl[] = "/tmp/vsync-map-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  {
    const fs::path root = base / "Veltrane";
    fs::create_directories(root);
    sim::SyncRoots roots(base / "roots");
    sim::CloudFiles cloud(roots);
    sim::Files files;
    veltrane::platform::SyncRootInfo info;
    info.id = "Veltrane!S-1!bench";
    info.path = root;
    if (!roots.register_root(info)) return state.SkipWithError("root not registered");
    const int folders = 100, per_folder = static_cast<int>(state.range(0)) / folders;
    int n = 0;
    auto next_item = [&](std::string name, bool dir) {
      vsync::Item i;
      char id[33];
      std::snprintf(id, sizeof id, "%032x", ++n);
      i.id = id;
      i.name = std::move(name);
      i.is_dir = dir;
      i.size = dir ? 0 : 4096;
      i.mtime_ns = 1'700'000'000'000'000'000;
      i.content_version.assign(32, dir ? 0 : 1);
      i.metadata_version.assign(32, 2);
      return i;
    };
    for (int f = 0; f < folders; ++f) {
      auto folder = vsync::cf::create_placeholder(cloud, root, next_item("folder " + std::to_string(f), true));
      if (!folder) return state.SkipWithError(folder.error().full_text().c_str());
      for (int i = 0; i < per_folder; ++i)
        if (auto p = vsync::cf::create_placeholder(cloud, *folder, next_item("file " + std::to_string(i) + ".txt", false));
            !p)
          return state.SkipWithError(p.error().full_text().c_str());
    }
    std::size_t mapped = 0;
    for (auto _ : state) {
      auto map = vsync::rebuild_map(files, cloud, root);
      mapped = map.size();
      benchmark::DoNotOptimize(map);
    }
    if (mapped != static_cast<std::size_t>(n)) state.SkipWithError("the map misses placeholders");
    state.counters["placeholders"] = static_cast<double>(mapped);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(mapped));
  }
  fs::remove_all(base);
}
BENCHMARK(BM_SyncRebuildMap)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 1,000 new 4 KiB files in the sync folder, from the first Resume (its walk makes every one due
// at once) until the last has become an in-sync placeholder naming its new item.
void BM_SyncNewFiles(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<EngineCluster>();
    auto uploaded = std::make_shared<Counter>("файл загружен");
    store_core::log::set_sink(uploaded);
    vsync::local::LocalDeps deps;
    deps.watcher = &c->stage.watcher;
    deps.files = &c->stage.files;
    c->stage.services.local = vsync::local::starter(deps);
    if (!c->start()) return state.SkipWithError("the engine did not start");
    const auto root = c->stage.root();
    for (int i = 0; i < count; ++i) {
      const auto content = bench_session::random_data(4096, 100 + static_cast<std::uint64_t>(i));
      std::ofstream(root / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    state.ResumeTiming();

    const auto t = Clock::now();
    if (!c->slot.engine->local()->sender().send(vsync::local::msg::Resume{}))
      return state.SkipWithError("the local loop is gone");
    const auto deadline = t + std::chrono::minutes(20);
    while (uploaded->seen.load() < static_cast<std::size_t>(count)) {
      if (Clock::now() > deadline) return state.SkipWithError("not all files were uploaded");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = seconds_since(t);

    state.PauseTiming();
    int in_sync = 0;
    for (int i = 0; i < count; ++i) {
      auto facts = vsync::cf::read_placeholder(c->stage.cloud, root / ("f" + std::to_string(i) + ".bin"));
      in_sync += facts && facts->in_sync;
    }
    store_core::log::set_sink(nullptr);
    c.reset();
    if (in_sync != count) return state.SkipWithError("not every file became an in-sync placeholder");
    state.counters["files_per_s"] = count / took;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_SyncNewFiles)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 1,000 files written by the other device in one commit, into a new folder, timed from the
// commit until every one is a placeholder in the engine's folder: the long poll's wake-up, the
// delta and 1,001 placeholders made and mapped.
void BM_SyncRemoteChange(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<EngineCluster>();
    store_ffi::testing::set_root_poll(c->s, std::chrono::milliseconds(100));
    auto probe = c->start_probed(state);
    if (!probe) return;
    const auto writes = bench_tree::small_files("batch", count);
    const auto& ctx = *c->slot.engine->context();
    state.ResumeTiming();

    const auto t = Clock::now();
    auto other = c->other;
    auto written = c->run([&]() { return other->commits().update_tree(writes); });
    if (!written) return state.SkipWithError(written.error().display().c_str());
    const double commit = seconds_since(t);
    const auto deadline = t + std::chrono::minutes(10);
    while (ctx.entries().size() < count + 1) {
      if (Clock::now() > deadline) return state.SkipWithError("not every file arrived");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double took = seconds_since(t);

    state.PauseTiming();
    std::size_t placed = 0;
    for (std::size_t i = 0; i < count; ++i)
      placed += vsync::cf::read_placeholder(c->stage.cloud, c->stage.root() / "batch" / ("f" + std::to_string(100000 + i)))
                    .has_value();
    c.reset();
    if (placed != count) return state.SkipWithError("a placeholder is missing");
    state.counters["seconds"] = took;
    state.counters["commit_s"] = commit;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_SyncRemoteChange)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The clock time of every log line with one message, in order.
struct Times : store_core::log::Sink {
  explicit Times(std::string m) : message(std::move(m)) {}
  std::string message;
  std::mutex mu;
  std::vector<Clock::time_point> at;
  void write(store_core::log::Level, std::string_view, std::string_view m,
             std::span<const store_core::log::Field>) override {
    if (m != message) return;
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    at.push_back(now);
  }
  std::size_t seen() {
    std::lock_guard lock(mu);
    return at.size();
  }
};

// The resident set of this process now, in MiB.
double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// What the heap has handed out and not had back, in MiB.
double heap_in_use_mib() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

#ifdef VELTRANE_CLUSTER_EXE
// A session whose cluster is another process, with the engine's stand-ins: what this process
// holds is the session's and the engine's alone.
struct ApartEngine : bench_session::ApartSession {
  std::unique_ptr<Stage> stage;
  vsync::EngineSlot slot;

  // The nodes keep their blobs on disk: a big folder's listings outgrow memory.
  ApartEngine() : ApartSession("vsync-apart-", true) {
    if (error.empty()) stage = std::make_unique<Stage>(dir / "host");
  }
  ~ApartEngine() {
    slot.engine.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while ((vsync::local::running() != 0 || vsync::remote::running() != 0) && Clock::now() < deadline)
      std::this_thread::yield();
    close();
    stage.reset();
  }
};

// 10,000 new 4 KiB files written at once into one folder of the running engine, timed from the
// first write until the last is uploaded. The rate of the first and of the last thousand, and
// the peak resident memory of this process (the session and the engine; the nodes run apart),
// sampled every 20 ms while the files go in; each thousand's rate and peak on stderr; the size of
// the catalogue and of the nodes' blob store at the end.
void BM_SyncBigFolder(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<ApartEngine>();
    if (!c->error.empty()) return state.SkipWithError(c->error.c_str());
    auto uploaded = std::make_shared<Times>("файл загружен");
    auto made = std::make_shared<Counter>("каталог создан");
    struct Both : store_core::log::Sink {
      std::shared_ptr<Times> a;
      std::shared_ptr<Counter> b;
      void write(store_core::log::Level l, std::string_view t, std::string_view m,
                 std::span<const store_core::log::Field> f) override {
        a->write(l, t, m, f);
        b->write(l, t, m, f);
      }
    };
    auto sink = std::make_shared<Both>();
    sink->a = uploaded;
    sink->b = made;
    store_core::log::set_sink(sink);
    vsync::local::LocalDeps deps;
    deps.watcher = &c->stage->watcher;
    deps.files = &c->stage->files;
    c->stage->services.local = vsync::local::starter(deps);
    // The remote thread too: it takes up every commit of the local thread's as a change.
    vsync::remote::RemoteDeps remote;
    remote.files = &c->stage->files;
    c->stage->services.remote = vsync::remote::spawner(remote);
    vsync::start(&c->s, c->stage->services, c->slot);
    if (!c->slot.engine) return state.SkipWithError("the engine did not start");
    const auto folder = c->stage->root() / "big";
    fs::create_directories(folder);
    const auto ready = Clock::now() + std::chrono::minutes(2);
    while (made->seen.load() == 0) {
      if (Clock::now() > ready) return state.SkipWithError("the folder did not become a placeholder");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double rss_start = rss_mib();
    state.ResumeTiming();

    const auto t = Clock::now();
    double peak = rss_start;
    // The peak of each thousand uploaded, for the log of the run; beside it what the heap had in
    // use, the rest of the resident memory being freed memory the session's allocator keeps.
    std::vector<double> peak_by_k(static_cast<std::size_t>(count + 999) / 1000, 0.0);
    std::vector<double> used_by_k(peak_by_k.size(), 0.0);
    double peak_used = 0;
    auto sample = [&] {
      const double now = rss_mib();
      const double used = heap_in_use_mib();
      peak = std::max(peak, now);
      peak_used = std::max(peak_used, used);
      const std::size_t in = std::min(uploaded->seen() / 1000, peak_by_k.size() - 1);
      peak_by_k[in] = std::max(peak_by_k[in], now);
      used_by_k[in] = std::max(used_by_k[in], used);
    };
    for (int i = 0; i < count; ++i) {
      const auto content = bench_session::random_data(4096, 100 + static_cast<std::uint64_t>(i));
      std::ofstream(folder / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
      if (i % 100 == 0) sample();
    }
    const auto deadline = t + std::chrono::minutes(60);
    while (uploaded->seen() < static_cast<std::size_t>(count)) {
      if (Clock::now() > deadline) return state.SkipWithError("not all files were uploaded");
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double took = seconds_since(t);

    state.PauseTiming();
    store_core::log::set_sink(nullptr);
    std::vector<Clock::time_point> at;
    {
      std::lock_guard lock(uploaded->mu);
      at = uploaded->at;
    }
    const std::size_t k = std::min<std::size_t>(1000, at.size() / 2);
    auto span_s = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const double first = static_cast<double>(k) / span_s(t, at[k - 1]);
    const double last = static_cast<double>(k) / span_s(at[at.size() - k - 1], at.back());
    for (std::size_t i = 0; i < peak_by_k.size(); ++i) {
      const auto from = i == 0 ? t : at[i * 1000 - 1];
      const std::size_t end = std::min(at.size(), (i + 1) * 1000);
      std::fprintf(stderr, "BM_SyncBigFolder/%d: files %zu-%zu at %.1f/s, peak RSS %.0f MiB, heap in use %.0f MiB\n", count,
                   i * 1000 + 1, end, static_cast<double>(end - i * 1000) / span_s(from, at[end - 1]), peak_by_k[i],
                   used_by_k[i]);
    }
    // What the run left on disk: the catalogue (which keeps 1,024 replaced listings of the
    // folder) and the nodes' blobs, each once.
    const auto bytes_of = [](const fs::path& dir, std::string_view prefix) {
      std::uintmax_t n = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && it->path().filename().string().starts_with(prefix)) n += it->file_size(ec);
      return static_cast<double>(n) / (1 << 20);
    };
    state.counters["catalog_MiB"] = bytes_of(c->dir / "data", "catalog");
    state.counters["node_blobs_MiB"] = bytes_of(c->dir / "cluster-blobs", "");
    c.reset();
    state.counters["files_per_s"] = count / took;
    state.counters["first_k_per_s"] = first;
    state.counters["last_k_per_s"] = last;
    state.counters["last_to_first"] = last / first;
    state.counters["rss_start_MiB"] = rss_start;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["peak_heap_in_use_MiB"] = peak_used;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_SyncBigFolder)->Arg(2000)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
#endif

// The other device makes 1,000 small files one by one, each its own commit (content records
// only, no stripes stored), as fast as it commits (second argument 0) or one every that many
// milliseconds; timed from its last commit until the engine has a mapped placeholder of every one. The session's root poll keeps its default of 30 s, so
// up to one poll interval of the figure is the wait for the next root read.
void BM_SyncOtherDeviceBurst(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto c = std::make_unique<EngineCluster>();
    auto probe = c->start_probed(state);
    if (!probe) return;
    const auto& ctx = *c->slot.engine->context();
    state.ResumeTiming();

    const auto t = Clock::now();
    auto other = c->other;
    const auto pace = std::chrono::milliseconds(state.range(1));
    for (std::size_t i = 0; i < count; ++i) {
      std::this_thread::sleep_until(t + pace * static_cast<int>(i));
      store_client::items::Upload u{bench_tree::content(static_cast<std::uint32_t>(i)), std::nullopt};
      const store_core::ItemId id = store_client::keys::random_id();
      const std::string name = bench_tree::name_of("b", i);
      auto r = c->run([&]() { return store_client::items::create(other, store_core::ItemId::root(), {}, id, name, 1000, u); });
      if (!r) return state.SkipWithError(r.error().display().c_str());
    }
    const auto last = Clock::now();
    const auto deadline = last + std::chrono::minutes(10);
    while (ctx.entries().size() < count) {
      if (Clock::now() > deadline) return state.SkipWithError("not every file arrived");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double in_step = seconds_since(last);

    state.PauseTiming();
    std::size_t placed = 0;
    for (std::size_t i = 0; i < count; ++i)
      placed += vsync::cf::read_placeholder(c->stage.cloud, c->stage.root() / bench_tree::name_of("b", i)).has_value();
    const auto passes = probe->passes.load();
    c.reset();
    if (placed != count) return state.SkipWithError("a placeholder is missing");
    state.counters["burst_s"] = std::chrono::duration<double>(last - t).count();
    state.counters["in_step_after_last_s"] = in_step;
    state.counters["passes"] = static_cast<double>(passes);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_SyncOtherDeviceBurst)->Args({1000, 0})->Args({1000, 100})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);


// What the nodes hold and have been asked to store: the bytes of blobs not in `before` (a blob a
// node holds already is answered without being sent again), and the shard Store requests.
struct Held {
  std::set<store_core::Hash> hashes;
  std::uint64_t bytes = 0;
  std::uint64_t shard_stores = 0;
};
Held held_by(bench_session::SessionCluster& c, const Held* before) {
  Held out;
  for (std::size_t i = 0; i < 14; ++i) {
    auto& node = c.cluster->node(i);
    out.shard_stores += node.stores_of_kind(0);
    for (const auto& h : node.held()) {
      out.hashes.insert(h);
      if (before && before->hashes.contains(h)) continue;
      if (auto b = node.blob(h)) out.bytes += b->size();
    }
  }
  return out;
}

// A synced file of `range(0)` MiB whose modification time alone changes (second argument 0), or
// whose last byte changes too, its size staying (1): timed from the local thread being
// told of it until it has handled it, with the bytes the nodes took and the shard Store requests
// they were sent meanwhile (the same stripes again are asked for, not sent). The file is
// uploaded once by the engine before; the local loop's clock is moved past the debounce.
void BM_SyncTouch(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const bool edit = state.range(1) != 0;
  // The local loop's time moves only here, so a path is due as soon as it is told of it.
  vsync::local::ManualClock clock;
  EngineCluster c;
  auto uploaded = std::make_shared<Counter>("файл загружен");
  store_core::log::set_sink(uploaded);
  struct SinkOff {
    ~SinkOff() { store_core::log::set_sink(nullptr); }
  } sink_off;
  vsync::local::LocalDeps deps;
  deps.watcher = &c.stage.watcher;
  deps.files = &c.stage.files;
  deps.clock = &clock;
  c.stage.services.local = vsync::local::starter(deps);
  const auto path = c.stage.root() / "big.bin";
  {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::size_t piece = std::size_t{64} << 20;
    for (std::size_t at = 0; at < size; at += piece) {
      const auto part = bench_session::random_data(std::min(piece, size - at), 500 + at / piece);
      out.write(reinterpret_cast<const char*>(part.data()), static_cast<std::streamsize>(part.size()));
    }
  }
  if (!c.start()) return state.SkipWithError("the engine did not start");
  if (!c.slot.engine->local()->sender().send(vsync::local::msg::Resume{}))
    return state.SkipWithError("the local loop is gone");
  const auto ready = Clock::now() + std::chrono::minutes(10);
  while (uploaded->seen.load() == 0) {
    if (Clock::now() > ready) return state.SkipWithError("the file was not uploaded");
    clock.advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::int64_t mtime = 1'800'000'000'000'000'000;
  double took = 0, bytes = 0, stores = 0, read_s = 0, cpu_s = 0;
  const auto cpu = [] {
    struct rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  for (auto _ : state) {
    state.PauseTiming();
    mtime += 1'000'000'000;
    if (edit) {
      const int fd = ::open(path.c_str(), O_RDWR);
      std::uint8_t last = 0;
      (void)!::pread(fd, &last, 1, static_cast<off_t>(size - 1));
      last ^= 0xff;
      (void)!::pwrite(fd, &last, 1, static_cast<off_t>(size - 1));
      ::close(fd);
    }
    const timespec t2[2] = {{mtime / 1'000'000'000, mtime % 1'000'000'000}, {mtime / 1'000'000'000, mtime % 1'000'000'000}};
    ::utimensat(AT_FDCWD, path.c_str(), t2, 0);
    // What one plain read of the file costs here, for comparison.
    {
      const auto r = Clock::now();
      std::ifstream in(path, std::ios::binary);
      std::vector<char> buf(std::size_t{1} << 20);
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      }
      read_s += seconds_since(r);
    }
    const Held before = held_by(c, nullptr);
    state.ResumeTiming();

    const auto t = Clock::now();
    const double used = cpu();
    if (!c.slot.engine->local()->sender().send(vsync::local::msg::Path{path}))
      return state.SkipWithError("the local loop is gone");
    clock.advance(vsync::SyncTimings{}.debounce + std::chrono::milliseconds(1));
    // Handled once the placeholder is in sync again (a cheap read of its mark, every 1 ms).
    for (const auto until = Clock::now() + std::chrono::minutes(10);;) {
      if (auto now = vsync::cf::read_placeholder(c.stage.cloud, path); now && now->in_sync) break;
      if (Clock::now() > until) return state.SkipWithError("the path was not handled");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    took += seconds_since(t);
    cpu_s += cpu() - used;

    state.PauseTiming();
    const Held after = held_by(c, &before);
    bytes += static_cast<double>(after.bytes);
    stores += static_cast<double>(after.shard_stores - before.shard_stores);
    auto facts = vsync::cf::read_placeholder(c.stage.cloud, path);
    if (!facts || !facts->in_sync) return state.SkipWithError("the file is not in sync");
    auto item = c.s.lookup_item(facts->identity.id);
    if (!item || item->mtime_ns != mtime) return state.SkipWithError("the server item has not the new time");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["seconds"] = took / n;
  state.counters["MiB_sent"] = bytes / n / (1 << 20);
  state.counters["shard_stores"] = stores / n;
  state.counters["plain_read_s"] = read_s / n;
  // The process's: the engine's, the session's and the nodes' threads.
  state.counters["cpu_s"] = cpu_s / n;
}
BENCHMARK(BM_SyncTouch)->Args({1024, 0})->Args({1024, 1})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace sync_bench
