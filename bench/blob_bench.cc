// Blob store and blob transfer over the in-memory stream: a verified 64 MiB whole-blob get, 4 KiB
// range gets (with the bytes they move), staging a blob, and the tree alone.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <cstdlib>
#include <memory>
#include <optional>

#include "store_transport/blob_store.h"
#include "store_transport/blob_transfer.h"
#include "store_transport/memory_stream.h"
#include "support/pseudo_random.h"

namespace {

using namespace store_transport;

constexpr std::size_t kBlobLen = 64 << 20;

using test_support::pseudo_random;

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// One store holding one 64 MiB blob, shared by the transfer benchmarks.
struct Fixture {
  Fixture() : dir(std::move(*TempDir::create("store-bench-"))) {
    auto options = BlobStoreOptions::in_folder(dir.path());
    options.cache_bytes = 32 << 20;
    store.emplace(std::move(*BlobStore::open(std::move(options))));
    blob = pseudo_random(kBlobLen);
    hash = store->add_bytes(blob)->hash();
  }
  static Fixture& get() {
    static Fixture f;
    return f;
  }

  TempDir dir;
  std::optional<BlobStore> store;
  Bytes blob;
  Hash hash;
  asio::thread_pool pool{2};
};

void BM_WholeBlobGet64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  const BlobServer server(*f.store, f.pool.get_executor());
  std::uint64_t moved = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto pair = memory_stream_pair(io.get_executor(), static_cast<std::size_t>(state.range(0)));
    asio::co_spawn(io, server.serve_stream(std::move(pair.b)), asio::detached);
    std::optional<BlobResult<FetchedBlob>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await fetch_blob(std::move(pair.a), f.hash); },
                   asio::detached);
    io.run();
    if (!got || !*got || (*got)->data.size() != kBlobLen) {
      state.SkipWithError("get failed");
      break;
    }
    moved = (*got)->stats.total();
    benchmark::DoNotOptimize((*got)->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
  state.counters["bytes_moved"] = static_cast<double>(moved);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_WholeBlobGet64MiB)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 4 KiB range of the 64 MiB blob: inside one group (arg 0) or across a group boundary (arg 1).
void BM_RangeGet4KiB(benchmark::State& state) {
  auto& f = Fixture::get();
  const BlobServer server(*f.store, f.pool.get_executor());
  const std::uint64_t offset = state.range(0) == 0 ? 1000 * kGroupLen + 4096 : 1000 * kGroupLen - 2048;
  const ChunkRange range = ChunkRange::covering(offset, offset + 4096);
  std::uint64_t moved = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto pair = memory_stream_pair(io.get_executor());
    asio::co_spawn(io, server.serve_stream(std::move(pair.b)), asio::detached);
    bool ok = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto get = co_await BlobGet::start(std::move(pair.a), f.hash, range);
      if (!get || !co_await get->header()) co_return;
      for (;;) {
        auto step = co_await get->next();
        if (!step) co_return;
        if (std::holds_alternative<BlobEnd>(*step)) break;
      }
      auto stats = co_await get->close();
      if (!stats) co_return;
      moved = stats->total();
      ok = true;
    }, asio::detached);
    io.run();
    if (!ok) {
      state.SkipWithError("get failed");
      break;
    }
  }
  state.counters["bytes_moved"] = static_cast<double>(moved);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4096));
}
BENCHMARK(BM_RangeGet4KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AddBytes64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  auto dir = TempDir::create("store-bench-");
  auto options = BlobStoreOptions::in_folder(dir->path());
  options.cache_bytes = 32 << 20;
  auto store = BlobStore::open(std::move(options));
  Bytes blob = f.blob;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new blob each time, so every add writes.
    blob[0] = static_cast<std::uint8_t>(++n);
    blob[1] = static_cast<std::uint8_t>(n >> 8);
    auto tag = store->add_bytes(blob);
    if (!tag) {
      state.SkipWithError("add failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
}
BENCHMARK(BM_AddBytes64MiB)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_BuildTree64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    auto tree = build_tree(f.blob);
    benchmark::DoNotOptimize(tree.root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
}
BENCHMARK(BM_BuildTree64MiB)->Unit(benchmark::kMillisecond);

// The plain BLAKE3 hash of the same bytes: what the tree build is measured against.
void BM_PlainHash64MiB(benchmark::State& state) {
  auto& f = Fixture::get();
  for (auto _ : state) {
    auto h = store_core::blake3::hash(f.blob);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobLen));
}
BENCHMARK(BM_PlainHash64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
