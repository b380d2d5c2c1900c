// The remote item tree on the loopback cluster (14 nodes, 11 domains): the catalogue's changes
// after one file changed in a tree of 10,000 files in 100 folders, from a warm listing cache; a
// lookup through the path hint; a cold lookup of an item moved elsewhere; the records of a
// 1,000-file folder read cold; and one new file committed into a folder of 10 or 10,000.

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
#include "store_client/tree/item_tree.h"
#include "store_client/account/keys.h"
#include "tree_content.h"
#include "store_client/state/nodes.h"
#include "store_client/tree/listings.h"

namespace item_tree_bench {

using namespace std::chrono_literals;
using store_client::Client;
using store_core::Hash;
using store_core::ItemId;
namespace items = store_client::items;

using bench_tree::content;
using bench_tree::name_of;

// Times listing, lookup, record loading and file creation through real clients of a loopback
// cluster. Each benchmark builds its own Setup, which holds the cluster, one account and one
// device key, and commits a tree through a first client. Cold cases then take another client from
// fresh_client, while warm ones reuse a client or listing cache already filled. Client calls go
// through run, which drives them on the cluster and hands back the result. Where preparation
// happens inside the loop, manual timing leaves it out of the figure.
struct Setup {
  std::unique_ptr<cluster::Cluster> cl;
  std::shared_ptr<cluster::ControlPlaneComponent> cp;
  store_core::crypto::Key master = store_core::crypto::random_array<32>();
  store_proto::PublicKey user{};
  store_core::crypto::SigningKey device = store_core::crypto::SigningKey::generate();
  std::vector<std::shared_ptr<Client>> clients;

  template <class F>
  auto run(F f) {
    // The result comes back by value once the work is done, which is why callers can pass lambdas
    // that capture their locals by reference. The 600 s limit leaves room for the large seeding
    // commits.
    return cl->run(std::move(f), std::chrono::seconds(600));
  }

  // The account must be in the control plane before the first client connects. Its user key is
  // derived from the master key, and the device key listed here is the one fresh_client connects
  // with.
  Setup() {
    auto lc = bench_cluster::start(11);
    cl = std::move(lc.cluster);
    cp = std::move(lc.plane);
    user = store_core::crypto::account_signing_key(master).public_key();
    plane().put_account(cluster::make_account(user, 1, {store_proto::PeerId(device.public_key())}).account);
  }
  // Clients close while the cluster still exists, because closing runs through it. Only then are
  // the emptied pointers cleared and the cluster destroyed; resetting the cluster first would
  // leave run nothing to work on.
  ~Setup() {
    for (auto& c : clients) {
      auto client = std::move(c);
      run([client]() mutable { return Client::close(std::move(client)); });
    }
    clients.clear();
    cl.reset();
  }
  cluster::ControlPlane& plane() { return cluster::control_plane_of(*cp); }

  // A client with its registry and keys loaded and an empty metadata cache.
  std::shared_ptr<Client> fresh_client() {
    const store_client::ClientConfig c = bench_cluster::client_config(plane());
    store_client::AccountFile f;
    f.user = user;
    f.master = master;
    auto r = run([&]() { return Client::connect(cl->executor(), c, f, device); });
    auto client = *r;
    // Registry and epoch keys are fetched here so that their cost stays out of the timed calls.
    // The client is also kept in the list, so the clients made in a loop all live until the
    // destructor closes them.
    run([&]() { return client->nodes().load_registry(); });
    run([&]() { return client->epochs().current_keys(); });
    clients.push_back(client);
    return client;
  }

  // Reads the current root straight from the control plane, without a client, so taking it before
  // and after a commit fills no client cache. An account without a root gives nullopt.
  std::optional<Hash> root() {
    auto r = plane().root(user);
    if (!r) return std::nullopt;
    return r->dir;
  }

  // `folders` folders under the root with `files` files each, in one commit.
  void build(const std::shared_ptr<Client>& c, std::size_t folders, std::size_t files) {
    std::vector<store_client::TreeWrite> writes;
    for (std::size_t d = 0; d < folders; ++d) {
      for (std::size_t i = 0; i < files; ++i) {
        store_client::TreeWrite w;
        w.path = {name_of("d", d), name_of("f", i)};
        // The content number is unique across the tree: with 100 files a folder, d = 42 and i = 42
        // give 4242, and 100 folders span 0 to 9999. The benchmarks that add or change files start
        // at 1,000,000 or 2,000,000, so they never repeat a seed number.
        w.content = content(static_cast<std::uint32_t>(d * files + i));
        w.mtime = 1;
        writes.push_back(std::move(w));
      }
    }
    auto r = run([&]() { return c->commits().update_tree(writes); });
    if (!r) std::abort();
  }
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_ListOneFileChangedWarm(benchmark::State& state) {
  Setup s;
  auto writer = s.fresh_client();
  s.build(writer, 100, 100);
  auto reader = s.fresh_client();
  auto cache = std::make_shared<store_client::MemoryDirCache>();
  // Warm: every listing of the tree in the cache, as the catalogue keeps them.
  {
    // One root listing and 100 folder listings go into the cache. The last argument is true for
    // the root and false for a folder.
    auto top = s.run([&]() { return items::list_dir(reader, cache, s.root(), true); });
    for (auto& e : *top) s.run([&]() { return items::list_dir(reader, cache, e.blob, false); });
  }
  std::uint64_t misses = 0, records = 0, n = 0;
  for (auto _ : state) {
    // The roots on either side of the commit bound the change to be listed. The commit goes
    // through the writer, so the reader's cache still holds only the listings from before it, and
    // n gives each round new content and a new mtime.
    const auto before = s.root();
    store_client::TreeWrite w;
    w.path = {name_of("d", 42), name_of("f", 42)};
    w.content = content(static_cast<std::uint32_t>(1'000'000 + n));
    w.mtime = 2 + static_cast<store_core::int128>(n);
    std::vector<store_client::TreeWrite> one{w};
    s.run([&]() { return writer->commits().update_tree(one); });
    const auto after = s.root();
    // The cache counters run on from the warming and from earlier rounds, so only their growth
    // counts. If a round adds 4 gets and 2 hits, 2 listings were missing from the cache.
    const std::size_t gets = cache->gets(), hits = cache->hits();
    const auto t = Clock::now();
    auto r = s.run([&]() { return items::list(reader, cache, before, after); });
    state.SetIterationTime(seconds_since(t));
    // One changed file must give exactly one record; anything else means the timed call did
    // different work, so the run stops with an error.
    if (!r || r->records.size() != 1) {
      state.SkipWithError(r ? "wrong records" : r.error().display().c_str());
      break;
    }
    misses += (cache->gets() - gets) - (cache->hits() - hits);
    records += r->records.size();
    ++n;
  }
  // kAvgIterations divides the sum by the iteration count: 40 misses over 20 iterations show as 2.
  state.counters["listings_fetched"] = benchmark::Counter(static_cast<double>(misses), benchmark::Counter::kAvgIterations);
  state.counters["records"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ListOneFileChangedWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_LookupFastPath(benchmark::State& state) {
  Setup s;
  auto c = s.fresh_client();
  s.build(c, 100, 100);
  const items::Path path{name_of("d", 42), name_of("f", 42)};
  const auto dir = s.root();
  auto e = s.run([&]() { return c->listings().open_entry(dir, path); });
  const ItemId id = (*e)->id;
  for (auto _ : state) {
    // The tree does not change after dir was read, so the path still leads to the item and the
    // hint holds on every pass.
    auto r = s.run([&]() { return items::lookup(c, id, path, dir); });
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_LookupFastPath)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_LookupMovedElsewhereCold(benchmark::State& state) {
  Setup s;
  auto c = s.fresh_client();
  s.build(c, 100, 100);
  // Every folder's files are at the same names: d0000/f0000 moves to d0099/moved.
  const items::Path old_path{name_of("d", 0), name_of("f", 0)};
  const auto dir0 = s.root();
  auto e = s.run([&]() { return c->listings().open_entry(dir0, old_path); });
  const ItemId id = (*e)->id;
  auto target = s.run([&]() { return c->listings().open_entry(dir0, items::Path{name_of("d", 99)}); });
  auto rec = s.run([&]() { return items::open_file(c, old_path, id); });
  items::ChangeRequest rq;
  rq.id = id;
  rq.known_path = old_path;
  // The change states the versions it was based on, so they are read from the file just before the
  // request is made.
  rq.expected = {rec->content_version, rec->metadata_version};
  rq.new_name = "moved";
  rq.new_parent = items::NewParent{(*target)->id, {name_of("d", 99)}};
  if (!s.run([&]() { return items::change(c, rq); })) std::abort();
  // The root is read again after the move. Under it old_path no longer leads to the item, so the
  // lookup has to find it by its ID elsewhere; dir0 would still show it in its old place.
  const auto dir = s.root();
  std::uint64_t listed = 0;
  for (auto _ : state) {
    auto cold = s.fresh_client();
    // Sums the blob reads served by all nodes. The starting value is taken after fresh_client
    // returns, so the reads made while connecting are not charged to the lookup.
    const auto gets = [&] {
      std::uint64_t g = 0;
      for (std::size_t i = 0; i < s.cl->size(); ++i) g += s.cl->node(i).blob_gets();
      return g;
    };
    const std::uint64_t g0 = gets();
    const auto t = Clock::now();
    auto r = s.run([&]() { return items::lookup(cold, id, old_path, dir); });
    state.SetIterationTime(seconds_since(t));
    if (!r || r->path.back() != "moved") {
      state.SkipWithError(r ? "wrong path" : r.error().display().c_str());
      break;
    }
    listed += gets() - g0;
  }
  state.counters["blob_gets"] = benchmark::Counter(static_cast<double>(listed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LookupMovedElsewhereCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadEntries1000Cold(benchmark::State& state) {
  Setup s;
  auto c = s.fresh_client();
  s.build(c, 1, 1000);
  auto cache = std::make_shared<store_client::MemoryDirCache>();
  auto top = s.run([&]() { return items::list_dir(c, cache, s.root(), true); });
  const ItemId folder = (*top)[0].id;
  auto listed = s.run([&]() { return items::list_dir(c, cache, (*top)[0].blob, false); });
  std::vector<store_client::LocatedEntry> entries;
  // Each entry is paired with the ID of the folder that holds it. The listings are read once
  // through the first client, so the timed call loads only the records.
  for (auto& e : *listed) entries.push_back({e, folder});
  for (auto _ : state) {
    auto cold = s.fresh_client();
    const auto t = Clock::now();
    auto r = s.run([&]() { return items::load_entries(cold, entries); });
    state.SetIterationTime(seconds_since(t));
    if (!r || r->size() != 1000) {
      state.SkipWithError(r ? "wrong count" : r.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_LoadEntries1000Cold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Cold cache over connections already up: a session's client has dialled the nodes long before it
// lists a folder, so this is the figure a listing sees; the one above adds the handshakes.
void BM_LoadEntries1000ColdConnected(benchmark::State& state) {
  // Two folders of 1,000 files: folder 1 serves to open the connections, folder 0 is timed. Using
  // one folder for both would leave its records in the client's cache and turn the cold read into
  // a warm one.
  Setup s;
  auto c = s.fresh_client();
  s.build(c, 2, 1000);
  auto cache = std::make_shared<store_client::MemoryDirCache>();
  auto top = s.run([&]() { return items::list_dir(c, cache, s.root(), true); });
  std::vector<store_client::LocatedEntry> entries[2];
  for (int d = 0; d < 2; ++d) {
    const ItemId folder = (*top)[d].id;
    auto listed = s.run([&]() { return items::list_dir(c, cache, (*top)[d].blob, false); });
    for (auto& e : *listed) entries[d].push_back({e, folder});
  }
  for (auto _ : state) {
    auto cold = s.fresh_client();
    // The other folder's records lie on every node: reading them dials them all.
    auto warm = s.run([&]() { return items::load_entries(cold, entries[1]); });
    if (!warm) {
      state.SkipWithError(warm.error().display().c_str());
      break;
    }
    const auto t = Clock::now();
    auto r = s.run([&]() { return items::load_entries(cold, entries[0]); });
    state.SetIterationTime(seconds_since(t));
    if (!r || r->size() != 1000) {
      state.SkipWithError(r ? "wrong count" : r.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_LoadEntries1000ColdConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with the client's metadata cache holding every record: what is not the network.
void BM_LoadEntries1000Warm(benchmark::State& state) {
  Setup s;
  auto c = s.fresh_client();
  s.build(c, 1, 1000);
  auto cache = std::make_shared<store_client::MemoryDirCache>();
  auto top = s.run([&]() { return items::list_dir(c, cache, s.root(), true); });
  const ItemId folder = (*top)[0].id;
  auto listed = s.run([&]() { return items::list_dir(c, cache, (*top)[0].blob, false); });
  std::vector<store_client::LocatedEntry> entries;
  for (auto& e : *listed) entries.push_back({e, folder});
  // This untimed pass fills the cache of the same client that the loop uses.
  s.run([&]() { return items::load_entries(c, entries); });
  for (auto _ : state) {
    auto r = s.run([&]() { return items::load_entries(c, entries); });
    if (!r || r->size() != 1000) {
      state.SkipWithError(r ? "wrong count" : r.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_LoadEntries1000Warm)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One new file committed into a folder that holds `range(0)` files: the whole create (parent
// lookup, free-name check, file record, listing rewrite, upload of the new listings, root
// compare-and-swap). The folder's own listing is the one blob that grows with it.
void BM_CreateInFolder(benchmark::State& state) {
  Setup s;
  auto c = s.fresh_client();
  const auto seed = bench_tree::small_files("big", static_cast<std::size_t>(state.range(0)));
  if (!s.run([&]() { return c->commits().update_tree(seed); })) return state.SkipWithError("seed");
  const items::Path folder_path{"big"};
  auto folder = s.run([&]() { return c->listings().open_entry(s.root(), folder_path); });
  if (!folder || !*folder) return state.SkipWithError("no folder");
  const ItemId folder_id = (*folder)->id;
  std::vector<double> ms;
  // n numbers both the content and the name, so each create adds a new file. The folder therefore
  // grows during the run: seeded with 10 files, it holds 49 when the 40th create begins.
  std::uint32_t n = 0;
  for (auto _ : state) {
    items::Upload up{content(2'000'000 + n), std::nullopt};
    const std::string name = name_of("new", n++);
    const auto t = Clock::now();
    auto r = s.run([&]() { return items::create(c, folder_id, folder_path, store_client::keys::random_id(), name, 1, up); });
    ms.push_back(seconds_since(t) * 1e3);
    if (!r) return state.SkipWithError(r.error().display().c_str());
  }
  std::sort(ms.begin(), ms.end());
  // With 40 samples this is index 20, the upper of the two middle values. Unlike the mean that the
  // benchmark reports, it is hardly moved by a few slow commits.
  state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_CreateInFolder)->Arg(10)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace item_tree_bench
