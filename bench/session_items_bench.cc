// Creating and listing items through the session over loopback: a 100 MiB file created fresh,
// the same file resumed from about half its journal (hash pass, content check and re-check up to
// its first new stripe), and a folder of 10,000 files seeded in one commit: its first listing,
// then a walk of its 20 pages from the catalogue; and a 4 KiB file created in a folder of 10 or
// 10,000 that the catalogue holds. Nodes, the seeding device and the session share this process.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "runtime/call.h"
#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "session_cluster.h"
#include "session_items.h"
#include "store_client/account/keys.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/tree.h"
#include "store_core/blake3.h"
#include "store_core/log.h"
#include "store_ffi/session.h"
#include "tree_content.h"

namespace session_items_bench {

namespace session = store_ffi::session;
using store_core::Bytes;
using store_core::ItemId;

using bench_session::random_data;

struct Setup : bench_session::SessionCluster {
  Setup() : SessionCluster("vitm-bench-") {}
  std::uint64_t requests() {
    auto& pl = cluster::control_plane_of(*plane);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < pl.size(); ++i) n += pl.stats(i).requests;
    for (std::size_t i = 0; i < cluster->size(); ++i) n += cluster->node(i).stores() + cluster->node(i).blob_gets();
    return n;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_CreateItemFresh(benchmark::State& state) {
  auto& s = setup();
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  std::uint64_t seed = 100;
  for (auto _ : state) {
    state.PauseTiming();
    // New bytes every time: no stripe is held by the nodes already.
    const auto path = s.write("fresh.bin", random_data(size, ++seed));
    state.ResumeTiming();
    auto r = s.s.create_item("root", "fresh-" + std::to_string(seed), path, 0);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_CreateItemFresh)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

store_ffi::Result<store_ffi::SessionItem> create_with(Setup& s, const std::filesystem::path& path,
                                                      store_ffi::UploadOptions upload) {
  store_ffi::CreateRequest request;
  request.parent = ItemId::root();
  request.name = "resumed";
  request.source = path;
  request.upload = std::move(upload);
  return store_ffi::detail::run_on_workers(s.s, nullptr, [request](store_ffi::StatePtr st) {
    return session::create_item(st, request);
  });
}

void BM_CreateItemResumedFromHalf(benchmark::State& state) {
  auto& s = setup();
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const Bytes data = random_data(size, 7);
  const auto path = s.write("resumed.bin", data);
  const auto journal = session::uploads_dir(*s.s.state()) / (store_core::blake3::hash(data).hex() + ".up");
  const auto saved = s.dir / "half.up";
  // A first upload stopped once half the bytes are reported stored.
  {
    auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
    store_ffi::UploadOptions o;
    o.progress = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
        [done](std::uint64_t d, std::uint64_t) { done->store(d); });
    o.after_record = [done, size](std::size_t) -> std::expected<void, store_core::IoError> {
      if (done->load() >= size / 2) return std::unexpected(store_core::IoError(store_core::IoError::Kind::Other, "half"));
      return {};
    };
    (void)create_with(s, path, o);
    std::filesystem::copy_file(journal, saved, std::filesystem::copy_options::overwrite_existing);
  }
  const auto stop = [](std::size_t) -> std::expected<void, store_core::IoError> {
    return std::unexpected(store_core::IoError(store_core::IoError::Kind::Other, "first new stripe"));
  };
  std::uint64_t resumed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(saved, journal, std::filesystem::copy_options::overwrite_existing);
    auto first = std::make_shared<std::atomic<std::uint64_t>>(0);
    store_ffi::UploadOptions o;
    o.progress = std::make_shared<const std::function<void(std::uint64_t, std::uint64_t)>>(
        [first](std::uint64_t d, std::uint64_t) {
          std::uint64_t none = 0;
          first->compare_exchange_strong(none, d);
        });
    o.after_record = stop;
    state.ResumeTiming();
    // Ends at the first new stripe's record: what is timed is the way back to the upload.
    (void)create_with(s, path, o);
    resumed = first->load();
  }
  state.counters["resumed_MiB"] = static_cast<double>(resumed) / (1 << 20);
  std::filesystem::remove(journal);
}
BENCHMARK(BM_CreateItemResumedFromHalf)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 10,000 files in one folder, seeded by the other device in one commit.
std::expected<ItemId, std::string> seed_folder(Setup& s, std::size_t n) {
  const auto writes = bench_tree::small_files("big", n);
  auto c = s.other;
  auto r = s.run([&]() { return c->commits().update_tree(writes); });
  if (!r) return std::unexpected(r.error().display());
  // Listings answer from the catalogue until it is synced; a new one learns the seeded folder.
  s.close();
  std::filesystem::remove(s.dir / "data" / store_ffi::catalog::kFileName);
  s.open();
  auto root = s.s.list_dir("root");
  if (!root) return std::unexpected(root.error().display());
  for (const auto& i : root->items)
    if (i.name == "big") return *ItemId::from_text(i.id);
  return std::unexpected(std::string("no folder"));
}

void BM_ListDirFirst(benchmark::State& state) {
  auto& s = setup();
  auto folder = seed_folder(s, static_cast<std::size_t>(state.range(0)));
  if (!folder) return state.SkipWithError(folder.error().c_str());
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new session on a catalogue that starts empty: the folder is fetched and stored.
    s.close();
    std::filesystem::remove(s.dir / "data" / store_ffi::catalog::kFileName);
    s.open();
    // The folder is known once its parent was listed, as the sync engine walks from the root.
    if (!s.s.list_dir("root")) return state.SkipWithError("root listing failed");
    state.ResumeTiming();
    auto page = s.s.list_dir(folder->to_string());
    if (!page) return state.SkipWithError(page.error().display().c_str());
    items = page->items.size();
  }
  state.counters["first_page"] = static_cast<double>(items);

  // The walk of every page from the catalogue.
  std::uint64_t pages = 0;
  const std::uint64_t before = s.requests();
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> after;
  do {
    auto page = s.s.list_dir(folder->to_string(), after);
    if (!page) return state.SkipWithError(page.error().display().c_str());
    after = page->next;
    ++pages;
  } while (after);
  const auto walk = std::chrono::steady_clock::now() - start;
  state.counters["walk_pages"] = static_cast<double>(pages);
  state.counters["walk_ms"] = std::chrono::duration<double, std::milli>(walk).count();
  state.counters["walk_requests"] = static_cast<double>(s.requests() - before);
}
BENCHMARK(BM_ListDirFirst)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A 4 KiB file created in a folder of `range(0)` files that the catalogue holds: upload, commit
// and the catalogue brought up to the new root, as the sync engine's create of a new file.
void BM_SessionCreateInFolder(benchmark::State& state) {
  auto& s = setup();
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string name = "in" + std::to_string(n);
  const auto writes = bench_tree::small_files(name, n);
  auto c = s.other;
  if (!s.run([&]() { return c->commits().update_tree(writes); })) return state.SkipWithError("seed");
  // Listings answer from the catalogue until it is synced; a new one learns the seeded folder.
  s.close();
  std::filesystem::remove(s.dir / "data" / store_ffi::catalog::kFileName);
  s.open();
  auto root = s.s.list_dir("root");
  if (!root) return state.SkipWithError(root.error().display().c_str());
  std::string folder;
  for (const auto& i : root->items)
    if (i.name == name) folder = i.id;
  if (folder.empty()) return state.SkipWithError("no folder");
  // Its listing in the catalogue, as a synced folder's is.
  if (!s.s.list_dir(folder)) return state.SkipWithError("folder listing failed");
  std::vector<double> ms;
  std::uint64_t seed = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = s.write("small.bin", random_data(4096, ++seed));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.s.create_item(folder, "new-" + std::to_string(seed), path, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_SessionCreateInFolder)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace session_items_bench
