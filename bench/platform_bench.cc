// The placeholder stand-in: content handed over in 1 MiB blocks, and placeholders created and
// read in folders of 10,000.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "veltrane/platform/sim.h"

namespace platform_bench {

namespace fs = std::filesystem;
using namespace veltrane::platform;

// Measures three costs of the simulated placeholder store: filling a file's content, creating
// placeholders and reading their info. Each benchmark builds its own Bench, which owns a scratch
// folder and registers a sync root in it. Only the fetch benchmark connects callbacks: hydrate
// leads to serve, which finds the Bench through the context value and passes slices of its content
// back through the same CloudFiles object. The content must therefore be filled before the first
// hydrate.
constexpr std::int64_t BLOCK = 1 << 20;

struct Bench {
  // The process id keeps parallel runs apart, but two Bench objects alive in one process would
  // share this folder and delete each other's files.
  fs::path base = fs::temp_directory_path() / ("veltrane-bench-" + std::to_string(::getpid()));
  fs::path root = base / "Veltrane";
  sim::SyncRoots roots{base / "state"};
  sim::CloudFiles cf{roots};
  std::vector<std::uint8_t> content;
  // Zero means not connected, so the destructor disconnects only for the benchmark that called
  // connect.
  std::int64_t key = 0;

  Bench() {
    fs::remove_all(base);
    fs::create_directories(root);
    SyncRootInfo info;
    info.id = "Veltrane!bench";
    info.path = root;
    (void)roots.register_root(info);
  }
  ~Bench() {
    if (key) (void)cf.disconnect(key);
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void serve(const CallbackInfo& i) {
  auto* b = reinterpret_cast<Bench*>(static_cast<std::uintptr_t>(i.context));
  Operation op;
  op.connection_key = i.connection_key;
  op.transfer_key = i.transfer_key;
  for (std::int64_t off = 0; off < i.file_size; off += BLOCK) {
    // The last block may be short: 2.5 MiB goes out as 1, 1 and 0.5 MiB, and the final progress
    // report then equals file_size.
    auto n = std::min<std::int64_t>(BLOCK, i.file_size - off);
    op.offset = off;
    op.buffer = std::span(b->content).subspan(static_cast<std::size_t>(off), static_cast<std::size_t>(n));
    (void)b->cf.execute(op);
    (void)b->cf.report_progress(i.connection_key, i.transfer_key, i.file_size, off + n);
  }
}

constexpr CallbackEntry TABLE[] = {{cf::CallbackType::FetchData, serve}, {cf::CallbackType::None, nullptr}};

void BM_PlaceholderFetch(benchmark::State& state) {
  Bench b;
  const auto size = state.range(0);
  b.content.assign(static_cast<std::size_t>(size), 0x5A);
  // The Bench address travels as the callback context, so b must stay in place while connected.
  b.key = *b.cf.connect(b.root, TABLE, reinterpret_cast<std::uintptr_t>(&b), 6);
  PlaceholderCreate e;
  e.name = "big";
  e.identity = {1, 2, 3};
  e.metadata.file_size = size;
  e.flags = cf::CREATE_FLAG_MARK_IN_SYNC;
  (void)b.cf.create(b.root, e);
  auto path = b.root / "big";
  for (auto _ : state) {
    if (!b.cf.hydrate(path)) state.SkipWithError("fetch failed");
    // Dropping the content again, off the clock, makes the next hydrate fetch all 64 MiB instead
    // of finding the file already filled.
    state.PauseTiming();
    (void)b.cf.dehydrate(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_PlaceholderFetch)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaceholderCreate(benchmark::State& state) {
  Bench b;
  const int n = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder for each iteration lets the names file-0 to file-9999 repeat without colliding.
    auto dir = b.root / ("d" + std::to_string(round++));
    fs::create_directory(dir);
    state.ResumeTiming();
    PlaceholderCreate e;
    e.identity.assign(80, 7);
    e.metadata.file_size = 12345;
    e.metadata.last_write_time = filetime_from_unix_ns(1'700'000'000'000'000'000);
    e.flags = cf::CREATE_FLAG_MARK_IN_SYNC;
    for (int i = 0; i < n; ++i) {
      e.name = "file-" + std::to_string(i);
      if (!b.cf.create(dir, e)) state.SkipWithError("create failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlaceholderCreate)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaceholderRead(benchmark::State& state) {
  Bench b;
  const int n = static_cast<int>(state.range(0));
  PlaceholderCreate e;
  e.identity.assign(80, 7);
  e.metadata.file_size = 12345;
  e.flags = cf::CREATE_FLAG_MARK_IN_SYNC;
  std::vector<fs::path> paths;
  for (int i = 0; i < n; ++i) {
    e.name = "file-" + std::to_string(i);
    (void)b.cf.create(b.root, e);
    // Paths are joined before timing starts, so the loop measures the reads and not string
    // building.
    paths.push_back(b.root / e.name);
  }
  for (auto _ : state)
    for (auto& p : paths) {
      auto info = b.cf.read(p);
      if (!info) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(info);
    }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlaceholderRead)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace platform_bench
