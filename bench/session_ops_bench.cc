// Session item operations over loopback: downloading 100 MiB into a part file (throughput and
// how far the resident set grows meanwhile), a rename and a delete as the sync engine makes
// them, and a purge of 60 day folders of 20 items in one commit. The nodes, the second device
// that makes the items and the session share this process; BM_SessionDownloadApart runs the
// cluster as a process of its own, so the heap counted is the session's alone.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "runtime/call.h"
#include "cluster/child_process.h"
#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "cluster_process.h"
#include "heap_count.h"
#include "session_cluster.h"
#include "session_ops.h"
#include "runtime/session_state.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "store_client/data/transfer.h"
#include "store_client/tree/listings.h"
#include "store_client/tree/trash.h"
#include "store_core/log.h"
#include "store_ffi/session.h"
#include "store_client/state/meta_store.h"
#include "store_client/data/stripes.h"

namespace session_ops_bench {

namespace items = store_client::items;
namespace session = store_ffi::session;
using store_core::Bytes;
using store_core::ItemId;
using store_ffi::ItemRecord;
using Path = std::vector<std::string>;
using Step = std::expected<std::optional<store_core::Hash>, store_client::ClientError>;

// The seed is fixed, so equal sizes give equal bytes: the 1,000-byte files of the rename, delete
// and purge benchmarks all have the same content.
Bytes random_data(std::size_t n) { return bench_session::random_data(n, 7); }

// Resident set now and at its peak, in bytes; the peak can be reset.
std::uint64_t status_kib(const char* key) {
  // Returns the number as the kernel prints it, which is in KiB. Callers divide by 1024 to report
  // MiB.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  // An absent key reads as 0. For the peak that makes the reported growth 0, since callers
  // subtract only when the peak is larger.
  return 0;
}
// On Linux, writing 5 here sets VmHWM back to the current resident set. The temporary stream is
// closed at the end of the statement, so the reset has happened when the function returns.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Puts the same opened entry at every path on top of `root` and returns the hash of the resulting
// tree. The parameters are taken by value because a coroutine may resume after its caller's
// arguments are gone.
asio::awaitable<Step> plant_step(std::shared_ptr<store_client::Client> c, std::vector<Path> paths,
                                 store_client::OpenedEntry e, std::optional<store_core::Hash> root,
                                 store_client::EpochKeys keys, store_client::BatchRef batch) {
  // The edits below hold a pointer to `put`, so it has to stay in this coroutine's frame until
  // `edit_tree` has finished.
  const store_client::TreeEdit put = store_client::tree_edit::Put{e.kind, e.value, e.extra, std::nullopt};
  std::vector<store_client::PathEdit> list;
  // Moving the names out is fine: `paths` is this call's own copy, and the step that called it
  // keeps its own.
  for (auto& p : paths) list.push_back({std::move(p), &put});
  auto dir = co_await c->commits().edit_tree(root, std::move(list), 0, std::move(keys), std::move(batch));
  if (!dir) co_return std::unexpected(std::move(dir).error());
  co_return std::optional<store_core::Hash>(*dir);
}

struct Setup : bench_session::SessionCluster {
  Setup() : SessionCluster("vops-bench-") {}

  // Creates a file in the root from the second device, past the session: the chunks are uploaded
  // first, then an item is made from their manifest. Gives nothing if either step fails.
  std::optional<ItemRecord> file(const std::string& name, const Bytes& data) {
    auto c = other;
    auto up = run([&]() { return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(data), {}); });
    if (!up) return std::nullopt;
    items::Upload u{up->manifest, std::nullopt};
    const ItemId id = store_client::keys::random_id();
    auto r = run([&]() { return items::create(c, ItemId::root(), Path{}, id, name, 1000, u); });
    if (!r) return std::nullopt;
    return *r;
  }
  // `days` day folders in the trash with `per_day` entries each, in one commit.
  bool plant_trash(int days, int per_day, const ItemRecord& sample) {
    auto c = other;
    auto root = cluster::control_plane_of(*plane).root(c->user());
    // The sample's entry is opened once and reused for every planted path, so no content is
    // uploaded for the trash.
    auto e = run([&]() { return c->listings().open_entry(root->dir, Path{sample.name}); });
    // Two different misses: the read failed, or the root has no entry of that name.
    if (!e || !*e) return false;
    std::vector<Path> paths;
    // Days count up from day 0. The cast comes before the multiplication because day 25 and later
    // would overflow an `int`: 59 × 86,400,000 is 5,097,600,000. Entry names carry the day and the
    // index, so 60 days of 20 give 1,200 distinct paths.
    for (int d = 0; d < days; ++d)
      for (int i = 0; i < per_day; ++i)
        paths.push_back({".trash", store_client::format_day(std::uint64_t(d) * 86'400'000),
                         std::to_string(d) + "-0-item" + std::to_string(i)});
    const store_client::OpenedEntry entry = **e;
    // The step owns copies of all it needs and passes fresh ones to `plant_step`, so it can be
    // called again with another root and still plant the full list.
    store_client::Commits::ChangeStep step = [c, paths, entry](std::optional<store_core::Hash> r,
                                                               store_client::EpochKeys keys,
                                                               store_client::BatchRef batch) {
      return plant_step(c, paths, entry, r, std::move(keys), std::move(batch));
    };
    // Passed by address, so it must outlive the commit; `run` returns only with the result.
    const bool release = false;
    return run([&]() { return c->commits().commit_root(step, &release); }).has_value();
  }
};

// Built on the first call and kept until the program exits. Benchmarks that use it share one tree,
// so files made by an earlier one are still there for the next.
Setup& setup() {
  static Setup s;
  return s;
}

// The item's content version or its metadata version, as the session's calls take them.
Bytes bytes(const store_ffi::SessionItem& i, bool content) {
  return content ? i.content_version : i.metadata_version;
}

void BM_SessionDownload(benchmark::State& state) {
  auto& s = setup();
  // The argument is in MiB: 100 << 20 is 104,857,600 bytes.
  const Bytes data = random_data(static_cast<std::size_t>(state.range(0)) << 20);
  auto f = s.file("big-" + std::to_string(state.range(0)), data);
  if (!f) return state.SkipWithError("upload failed");
  const auto target = s.dir / "download.bin";
  // The first call brings the network up and syncs the catalogue.
  (void)s.s.lookup_item(f->id.to_string());
  std::uint64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    // The peak is reset before the baseline is read and outside the timing. Without it, VmHWM
    // would still hold the highest point of the upload or of an earlier iteration.
    reset_peak();
    const std::uint64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    auto r = s.s.download(f->id.to_string(), std::nullopt, target);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    const std::uint64_t peak = status_kib("VmHWM:");
    // The values are unsigned, so a peak at or below the baseline counts as 0 instead of wrapping
    // round. The largest growth of all iterations is kept.
    growth = std::max(growth, peak > before ? peak - before : 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  // Reads back the file of the last iteration only, since each earlier one was removed before the
  // next download.
  std::ifstream in(target, std::ios::binary);
  const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got != data) state.SkipWithError("the download differs from the content");
  if (!std::filesystem::is_empty(s.dir / "data" / "parts")) state.SkipWithError("files left in parts");
  // The folder is shared with later benchmarks, so the copy is not left behind in it.
  std::filesystem::remove(target);
}
BENCHMARK(BM_SessionDownload)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The plaintext lengths of a file's segments, read through the session's client.
asio::awaitable<store_ffi::Result<std::vector<std::uint32_t>>> segment_lengths(store_ffi::StatePtr st, ItemId id) {
  // Goes from the item to its record, to the stored blob, to the decoded file record, and through
  // the file key to the manifest that holds the lengths. Each step needs the one before, and the
  // first failure is returned as a session error.
  auto c = co_await session::network_up(st);
  if (!c) co_return std::unexpected(std::move(c).error());
  auto record = co_await items::open_file(*c, Path{}, id);
  if (!record) co_return std::unexpected(store_ffi::SessionError::from_client(record.error()));
  auto blob = co_await (*c)->meta().fetch_meta(record->blob);
  if (!blob) co_return std::unexpected(store_ffi::SessionError::from_client(blob.error()));
  auto file = store_core::format::decode_file_record(*blob);
  if (!file) co_return std::unexpected(store_ffi::SessionError::internal("record"));
  auto manifest = co_await (*c)->epochs().file_key(*file);
  if (!manifest) co_return std::unexpected(store_ffi::SessionError::from_client(manifest.error()));
  co_return manifest->lengths;
}

#ifdef VELTRANE_CLUSTER_EXE
// A session whose cluster (`veltrane-cluster --account`) is another process.
struct Apart : bench_session::ApartSession {
  Apart() : ApartSession("vops-apart-") {}
};

void BM_SessionDownloadApart(benchmark::State& state) {
  // Not shared like `setup()`: each run starts its own cluster process and session, and both end
  // with this scope.
  Apart a;
  // The constructor reports failure through `error` and leaves the session unopened, so nothing
  // below may run then.
  if (!a.error.empty()) return state.SkipWithError(a.error.c_str());
  const Bytes data = random_data(static_cast<std::size_t>(state.range(0)) << 20);
  const auto source = a.dir / "source.bin";
  // The temporary stream closes at the end of the statement, so the whole file is written before
  // `create_item` reads it.
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
  auto made = a.s.create_item("root", "big", source, 1000);
  if (!made) return state.SkipWithError(made.error().display().c_str());
  const auto target = a.dir / "download.bin";
  std::int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    // What is live already, `data` included, is in both this figure and the later peak, so the
    // subtraction leaves what the download added.
    const std::int64_t before = bench_heap::live();
    bench_heap::reset_peak();
    state.ResumeTiming();
    auto r = a.s.download(made->id, made->content_version, target);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    peak = std::max(peak, bench_heap::peak() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  auto id = ItemId::from_text(made->id);
  const ItemId item = *id;
  // Only feeds the two segment counters. If it fails they are left out and the timing still
  // stands.
  auto lengths = a.s.run_task(nullptr, [item](store_ffi::StatePtr st) { return segment_lengths(std::move(st), item); });
  // The check for an empty list also protects the dereference of `max_element` below.
  if (lengths && !lengths->empty()) {
    state.counters["segments"] = static_cast<double>(lengths->size());
    state.counters["largest_segment_MiB"] =
        static_cast<double>(*std::max_element(lengths->begin(), lengths->end())) / (1 << 20);
  }
  std::ifstream in(target, std::ios::binary);
  const Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got != data) state.SkipWithError("the download differs from the content");
}
BENCHMARK(BM_SessionDownloadApart)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
#endif

// The same content read by the client into a writer that keeps nothing: what the nodes and the
// read path cost without the part file.
void BM_ClientReadDiscarding(benchmark::State& state) {
  auto& s = setup();
  const Bytes data = random_data(static_cast<std::size_t>(state.range(0)) << 20);
  auto f = s.file("plain-" + std::to_string(state.range(0)), data);
  if (!f) return state.SkipWithError("upload failed");
  // Reads through the second device's client, so neither the session nor its data folder takes
  // part.
  auto c = s.other;
  auto blob = s.run([&]() { return c->meta().fetch_meta(f->blob); });
  auto record = store_core::format::decode_file_record(*blob);
  auto manifest = s.run([&]() { return c->epochs().file_key(*record); });
  if (!manifest) return state.SkipWithError("manifest");
  // Accepts each span and reports success without storing it, so the reader never stops early.
  store_client::RangeWriter writer = [](store_core::ByteSpan) -> std::expected<void, store_core::IoError> { return {}; };
  std::uint64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const std::uint64_t before = status_kib("VmRSS:");
    state.ResumeTiming();
    // Starts at offset 0 with no end given; the throughput below is reckoned on the whole content.
    auto r = s.run([&]() { return c->stripes().read_file_range(*record, *manifest, 0, std::nullopt, writer); });
    if (!r) return state.SkipWithError(r.error().display().c_str());
    const std::uint64_t peak = status_kib("VmHWM:");
    growth = std::max(growth, peak > before ? peak - before : 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_ClientReadDiscarding)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SessionRename(benchmark::State& state) {
  auto& s = setup();
  auto f = s.file("rename-me", random_data(1000));
  if (!f) return state.SkipWithError("create failed");
  auto item = s.s.lookup_item(f->id.to_string());
  if (!item) return state.SkipWithError(item.error().display().c_str());
  // Holds the item as last returned. Each rename passes the versions from here, so it has to be
  // replaced after every move.
  store_ffi::SessionItem now = *item;
  // Static, so names go on over repetitions. A second repetition starts at "renamed-31" while the
  // first one's file is still in the root as "renamed-30"; starting again at 1 would bring names
  // round a second time.
  static int n = 0;
  for (auto _ : state) {
    auto r = s.s.move_item(now.id, bytes(now, true), bytes(now, false), std::nullopt,
                                  "renamed-" + std::to_string(++n));
    if (!r) return state.SkipWithError(r.error().display().c_str());
    now = *r;
  }
}
BENCHMARK(BM_SessionRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SessionDelete(benchmark::State& state) {
  auto& s = setup();
  // Starts over in each repetition, unlike the rename counter: the files of the last repetition
  // have been deleted, so their names are free again.
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = s.file("delete-me-" + std::to_string(++n), random_data(1000));
    if (!f) return state.SkipWithError("create failed");
    state.ResumeTiming();
    // The versions come straight from the record the second device got when it made the file. No
    // session call is made in between, so the session first meets the item inside the timed call.
    auto r = s.s.delete_item(f->id.to_string(), Bytes(f->content_version.bytes.begin(), f->content_version.bytes.end()),
                                    Bytes(f->metadata_version.bytes.begin(), f->metadata_version.bytes.end()), false);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
}
BENCHMARK(BM_SessionDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SessionPurge(benchmark::State& state) {
  auto& s = setup();
  auto sample = s.file("sample", random_data(1000));
  if (!sample) return state.SkipWithError("create failed");
  const auto& pl = cluster::control_plane_of(*s.plane);
  std::uint64_t removed = 0;
  std::uint64_t commits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Planted anew for each iteration, because the purge before it took the entries away.
    if (!s.plant_trash(60, 20, *sample)) return state.SkipWithError("plant failed");
    // Read after the planting, whose own commit would otherwise be counted as the purge's.
    const std::uint64_t before = pl.request_count("CasRoot");
    state.ResumeTiming();
    auto r = s.s.purge_trash(30);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    state.PauseTiming();
    removed = *r;
    commits = pl.request_count("CasRoot") - before;
    state.ResumeTiming();
  }
  // Both counters show the last iteration, not a sum. If the purge takes just the planted entries,
  // `removed` is 60 × 20 = 1,200.
  state.counters["removed"] = static_cast<double>(removed);
  state.counters["commits"] = static_cast<double>(commits);
}
BENCHMARK(BM_SessionPurge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace session_ops_bench
