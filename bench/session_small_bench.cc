// One small file through the session over loopback, as the sync engine sends them one at a time:
// a 4 KiB create (the content stored on the 14 nodes, the commit, the catalogue), a 4 KiB edit of
// that file's content, and a 4 KiB download of a file the session knows. Nodes, the control plane
// and the session share this process.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "store_ffi/session.h"
#include "session_cluster.h"

namespace session_small_bench {

using bench_session::random_data;
using store_core::Bytes;

struct SmallSetup : bench_session::SessionCluster {
  SmallSetup() : SessionCluster("vsmall-bench-") {}
};

SmallSetup& small_setup() {
  static SmallSetup s;
  return s;
}

// Each file new content, so no node holds its stripe already.
void BM_SmallCreate(benchmark::State& state) {
  auto& s = small_setup();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::uint64_t seed = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = s.write("small.bin", random_data(size, ++seed));
    state.ResumeTiming();
    auto r = s.s.create_item("root", "small-" + std::to_string(seed), path, 0);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallCreate)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// The same file edited again and again, each time with new content.
void BM_SmallUpdate(benchmark::State& state) {
  auto& s = small_setup();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::uint64_t seed = 500'000;
  auto item = s.s.create_item("root", "edited.bin", s.write("edit.bin", random_data(size, seed)), 0);
  if (!item) return state.SkipWithError(item.error().display().c_str());
  store_ffi::SessionItem current = *item;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = s.write("edit.bin", random_data(size, ++seed));
    state.ResumeTiming();
    auto r = s.s.update_content(current.id, current.content_version, current.metadata_version, path, 0);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    if (!r->item) return state.SkipWithError("no record after the edit");
    current = *r->item;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallUpdate)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// One file downloaded again and again into a fresh target.
void BM_SmallDownload(benchmark::State& state) {
  auto& s = small_setup();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto item = s.s.create_item("root", "read.bin", s.write("read.bin", random_data(size, 77)), 0);
  if (!item) return state.SkipWithError(item.error().display().c_str());
  const auto target = s.dir / "read-target.bin";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    auto r = s.s.download(item->id, std::nullopt, target);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
  if (std::filesystem::file_size(target) != size) state.SkipWithError("the download has another size");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallDownload)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace session_small_bench
