// Metadata on the loopback cluster (14 storage nodes in 11 domains, a control plane): a root
// commit of one new file at depth 3 (four listings and a file record), fetch_meta of a 64 KiB blob from the nodes and from the
// cache, one edit in a listing of 10 or 10,000 entries, and the first check of such a listing
// (every name and id opened, the kept entries chosen).

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "loopback_cluster.h"
#include "store_client/client.h"
#include "store_client/state/epochs.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/listing.h"
#include "store_core/blake3.h"
#include "store_client/state/meta_store.h"
#include "store_client/tree/listings.h"

namespace meta_bench {

using namespace std::chrono_literals;
using store_client::Client;
using store_client::Commits;
using store_core::Hash;

struct Setup {
  std::unique_ptr<cluster::Cluster> cluster;
  std::shared_ptr<cluster::ControlPlaneComponent> plane;
  std::shared_ptr<Client> client;
  store_core::crypto::Key master = store_core::crypto::random_array<32>();
  store_core::crypto::SigningKey device = store_core::crypto::SigningKey::generate();

  Setup() {
    auto lc = bench_cluster::start(11);
    cluster = std::move(lc.cluster);
    plane = std::move(lc.plane);
    auto& p = cluster::control_plane_of(*plane);
    const auto user = store_core::crypto::account_signing_key(master).public_key();
    p.put_account(cluster::make_account(user, 1, {store_proto::PeerId(device.public_key())}).account);
    client = connect();
  }
  ~Setup() {
    // The last reference goes inside close, while the runtime still runs.
    cluster->run([this]() { return Client::close(std::move(client)); });
    cluster.reset();
  }

  std::shared_ptr<Client> connect() {
    auto& p = cluster::control_plane_of(*plane);
    store_client::ClientConfig c = bench_cluster::client_config(p);
    store_client::AccountFile f;
    f.user = store_core::crypto::account_signing_key(master).public_key();
    f.master = master;
    auto r = cluster->run([&]() { return Client::connect(cluster->executor(), c, f, device); });
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  }

  template <class F>
  auto run(F f) {
    return cluster->run(std::move(f));
  }
};

store_client::TreeWrite write_at(std::vector<std::string> path) {
  store_client::TreeWrite w;
  w.path = std::move(path);
  return w;
}

// Each iteration's wall time; the median goes into a counter (the targets are medians).
void report_median(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_CommitNewFileAtDepth3(benchmark::State& state) {
  Setup s;
  auto first = s.run([&]() { return s.client->commits().update_tree({write_at({"a", "b", "c", "first"})}); });
  if (!first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  auto& plane = cluster::control_plane_of(*s.plane);
  auto stores = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < s.cluster->size(); ++i) n += s.cluster->node(i).meta_stores();
    return n;
  };
  const auto stores0 = stores();
  const auto cas0 = plane.request_count("CasRoot"), get0 = plane.request_count("GetRoot"),
             acc0 = plane.request_count("GetAccount");
  std::vector<double> ms;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.run([&]() { return s.client->commits().update_tree({write_at({"a", "b", "c", "f" + std::to_string(n++)})}); });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !(*r)[0].applied) {
      state.SkipWithError(r ? "not applied" : r.error().display().c_str());
      break;
    }
  }
  // What one commit sends: Store requests to the nodes, requests to the control plane.
  const auto per = [&](std::uint64_t d) { return static_cast<double>(d) / static_cast<double>(state.iterations()); };
  state.counters["stores"] = per(stores() - stores0);
  state.counters["GetRoot"] = per(plane.request_count("GetRoot") - get0);
  state.counters["GetAccount"] = per(plane.request_count("GetAccount") - acc0);
  state.counters["CasRoot"] = per(plane.request_count("CasRoot") - cas0);
  report_median(state, std::move(ms));
}
BENCHMARK(BM_CommitNewFileAtDepth3)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// Distinct blobs, each fetched once by a client that never saw them: every fetch goes to the nodes.
void BM_FetchMeta64KiBFromNodes(benchmark::State& state) {
  Setup s;
  constexpr std::size_t kBlobs = 300;
  std::vector<Hash> hashes;
  for (std::size_t i = 0; i < kBlobs; ++i) {
    store_core::Bytes b(64 << 10, static_cast<std::uint8_t>(i));
    b[0] = static_cast<std::uint8_t>(i >> 8);
    auto h = s.run([&]() { return s.client->meta().put_meta(b); });
    if (!h) {
      state.SkipWithError(h.error().display().c_str());
      return;
    }
    hashes.push_back(*h);
  }
  auto reader = s.connect();
  auto gets = [&] {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < s.cluster->size(); ++i) n += s.cluster->node(i).blob_gets();
    return n;
  };
  const auto gets0 = gets();
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const Hash h = hashes[i++ % kBlobs];
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.run([&]() { return reader->meta().fetch_meta(h); });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (64 << 10));
  // Requests per fetch: above 1 when a hedge went out.
  state.counters["gets"] = static_cast<double>(gets() - gets0) / static_cast<double>(state.iterations());
  report_median(state, std::move(ms));
  s.run([&reader]() { return Client::close(std::move(reader)); });
}
BENCHMARK(BM_FetchMeta64KiBFromNodes)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

// The cache hit itself, called on the runtime's thread as its callers do (no hop per call).
asio::awaitable<std::expected<std::size_t, store_client::ClientError>> fetch_cached(std::shared_ptr<Client> c, Hash h,
                                                                                    std::size_t times) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < times; ++i) {
    auto r = co_await c->meta().fetch_meta(h);
    if (!r) co_return std::unexpected(std::move(r).error());
    bytes += r->size();
  }
  co_return bytes;
}

void BM_FetchMeta64KiBFromCache(benchmark::State& state) {
  Setup s;
  const store_core::Bytes b(64 << 10, 7);
  auto h = s.run([&]() { return s.client->meta().put_meta(b); });
  if (!h || !s.run([&]() { return s.client->meta().fetch_meta(*h); })) {
    state.SkipWithError("setup");
    return;
  }
  constexpr std::size_t kBatch = 1000;
  auto c = s.client;
  const Hash hash = *h;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = s.run([&]() { return fetch_cached(c, hash, kBatch); });
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  state.counters["per_fetch_us"] = us / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_FetchMeta64KiBFromCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Put into a listing of `range(0)` entries, into a fresh batch each time: read (from the
// cache), insert, re-encode, hash.
asio::awaitable<std::expected<std::optional<Hash>, store_client::ClientError>> put_many(
    std::shared_ptr<Client> c, std::shared_ptr<const store_client::TreeEdit> edit, std::size_t count,
    std::optional<Hash> dir, store_client::EpochKeys keys, store_client::BatchRef batch) {
  std::vector<store_client::PathEdit> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back({{"big", "f" + std::to_string(i)}, edit.get()});
  auto r = co_await c->commits().edit_tree(dir, std::move(list), 0, std::move(keys), std::move(batch));
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::optional<Hash>(*r);
}

void BM_EditTreeInListing(benchmark::State& state) {
  Setup s;
  store_client::Value32 value{};
  value.fill(5);
  auto filler = std::make_shared<const store_client::TreeEdit>(
      store_client::tree_edit::Put{store_core::EntryKind::File, value, std::nullopt, std::nullopt});
  auto c = s.client;
  const auto entries = static_cast<std::size_t>(state.range(0));
  // The entries' values name no blob: an edit of the listing never reads below it.
  Commits::ChangeStep step = [c, filler, entries](std::optional<Hash> dir, store_client::EpochKeys keys,
                                         store_client::BatchRef batch) {
    return put_many(c, filler, entries, dir, std::move(keys), std::move(batch));
  };
  static const bool release = false;
  auto made = s.run([&]() { return s.client->commits().commit_root(step, &release); });
  auto root = cluster::control_plane_of(*s.plane).root(store_core::crypto::account_signing_key(s.master).public_key());
  auto keys = s.run([&]() { return s.client->epochs().current_keys(); });
  if (!made || !root || !keys) {
    state.SkipWithError("setup");
    return;
  }
  const store_client::TreeEdit edit =
      store_client::tree_edit::Put{store_core::EntryKind::File, value, std::nullopt, std::nullopt};
  std::vector<double> ms;
  std::size_t n = 0;
  const std::optional<Hash> dir = root->dir;
  for (auto _ : state) {
    auto batch = std::make_shared<store_client::MetaBatch>();
    std::vector<store_client::PathEdit> list{{{"big", "new" + std::to_string(n++)}, &edit}};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.run([&]() { return s.client->commits().edit_tree(dir, list, 0, *keys, batch); });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  auto big = s.run([&]() { return s.client->listings().open_entry(dir, {"big"}); });
  if (big && *big) {
    const Hash h{store_core::FixedBytes<32>((*big)->value)};
    if (auto b = s.run([&]() { return s.client->meta().fetch_meta(h); })) state.counters["listing_KiB"] = b->size() / 1024.0;
  }
  report_median(state, std::move(ms));
}
BENCHMARK(BM_EditTreeInListing)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();

// What a walk or an edit pays the first time it meets a listing of 10,000 entries; later ones
// take the client's cached choice.
void BM_CheckListing10k(benchmark::State& state) {
  store_client::EpochKeys::Key secret = store_core::crypto::random_array<32>();
  const auto keys = store_client::EpochKeys::from_secret(1, secret);
  store_client::Value32 value{};
  value.fill(5);
  std::vector<store_core::DirEntry> entries;
  for (int i = 0; i < 10000; ++i) {
    entries.push_back(store_client::keys::seal_entry(keys, "f" + std::to_string(i), store_core::EntryKind::File,
                                                     value, {}, store_client::keys::random_id()));
  }
  const auto dir = store_core::Dir::create(1, std::move(entries));
  for (auto _ : state) benchmark::DoNotOptimize(store_client::names::check_listing(keys, dir));
}
BENCHMARK(BM_CheckListing10k)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace meta_bench
