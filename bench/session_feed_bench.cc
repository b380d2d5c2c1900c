// The session's change feed on the loopback cluster (14 nodes, 11 domains): `changes` when the
// root has not moved (one root read and the catalogue's anchor), and `changes` after another
// device added 1,000 files in 10 new folders (the catalogue's sync and the walk).

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "loopback_cluster.h"
#include "store_client/account/keys.h"
#include "store_client/client.h"
#include "store_client/tree/commits.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"
#include "tree_content.h"

namespace session_feed_bench {

using store_client::Client;

using bench_tree::content;
using bench_tree::name_of;

// One account with two devices on a shared cluster: `writer` commits files, and `s` is the session
// whose feed is measured. Both get the same `master`, so what one commits the other can read.
struct Setup {
  std::unique_ptr<cluster::Cluster> cl;
  std::shared_ptr<cluster::ControlPlaneComponent> cp;
  store_core::crypto::Key master = store_core::crypto::random_array<32>();
  store_proto::PublicKey user{};
  store_core::crypto::SigningKey device = store_core::crypto::SigningKey::generate();
  std::shared_ptr<Client> writer;
  std::filesystem::path dir;
  store_ffi::Session s;
  std::size_t next_folder = 0;

  template <class F>
  auto run(F f) {
    return cl->run(std::move(f), std::chrono::seconds(600));
  }
  cluster::ControlPlane& plane() { return cluster::control_plane_of(*cp); }

  Setup() {
    auto lc = bench_cluster::start(11);
    cl = std::move(lc.cluster);
    cp = std::move(lc.plane);
    user = store_core::crypto::account_signing_key(master).public_key();
    char tmpl[] = "/tmp/feed-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The session has to be opened before the account is made, because its device key is read from
    // it and goes into the account beside the writer's.
    s = *store_ffi::Session::open(dir / "data", plane().join_text());
    auto dk = store_ffi::testing::device_key(s);
    plane().put_account(cluster::make_account(user, 1, {store_proto::PeerId(device.public_key()),
                                                        store_proto::PeerId(dk->public_key())})
                            .account);
    store_client::AccountFile f;
    f.user = user;
    f.master = master;
    // The session was opened with the join text alone, so the account reaches it through this
    // file. It must be written before `synced` makes the first call that needs the account.
    if (!store_client::keys::write_account_file(f, dir / "data" / store_ffi::data_files::kAccountKey)) std::abort();
    const store_client::ClientConfig c = bench_cluster::client_config(plane());
    writer = *run([&]() { return Client::connect(cl->executor(), c, f, device); });
  }
  ~Setup() {
    s.shutdown();
    s = store_ffi::Session();
    // The capture takes the last reference out of `writer`. The cluster is reset only afterwards,
    // because closing the client still runs on it.
    run([c = std::move(writer)]() mutable { return Client::close(std::move(c)); });
    cl.reset();
    std::filesystem::remove_all(dir);
  }

  // `folders` new folders under the root with `files` files each, in one commit.
  void add(std::size_t folders, std::size_t files) {
    std::vector<store_client::TreeWrite> writes;
    // `next_folder` carries on over calls, so a later `add` makes new folders and never rewrites
    // earlier ones.
    for (std::size_t d = 0; d < folders; ++d, ++next_folder) {
      for (std::size_t i = 0; i < files; ++i) {
        store_client::TreeWrite w;
        w.path = {name_of("d", next_folder), name_of("f", i)};
        // The number differs for each file while `files` stays the same between calls: folder 10,
        // file 5 of 100 gives 1,005.
        w.content = content(static_cast<std::uint32_t>(next_folder * files + i));
        w.mtime = 1;
        writes.push_back(std::move(w));
      }
    }
    if (!run([&]() { return writer->commits().update_tree(writes); })) std::abort();
  }

  // A tree of 1,000 files in 10 folders, and the session's catalogue synchronised to it.
  std::optional<store_ffi::Bytes> synced(benchmark::State& state) {
    add(10, 100);
    // Taken after the commit, so a feed read from this anchor leaves out the 1,000 files just
    // added.
    auto anchor = s.root_anchor();
    if (anchor) return *anchor;
    state.SkipWithError(anchor.error().display().c_str());
    return std::nullopt;
  }
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_ChangesNothingChanged(benchmark::State& state) {
  Setup s;
  auto anchor = s.synced(state);
  if (!anchor) return;
  for (auto _ : state) {
    auto r = s.s.changes(*anchor);
    if (!r || !r->items.empty()) {
      state.SkipWithError(r ? "changes where none were made" : r.error().display().c_str());
      break;
    }
  }
}
// Each repetition calls the function again and so builds its own cluster and tree.
BENCHMARK(BM_ChangesNothingChanged)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(500)->Repetitions(3);

void BM_ChangesAfterThousandFilesInTenFolders(benchmark::State& state) {
  Setup s;
  auto anchor = s.synced(state);
  if (!anchor) return;
  store_ffi::Bytes at = *anchor;
  for (auto _ : state) {
    s.add(10, 100);
    const auto t = Clock::now();
    auto r = s.s.changes(at);
    // The clock is read before the result is checked, and `add` ran before it started, so only
    // `changes` is counted.
    state.SetIterationTime(seconds_since(t));
    // 10 folders and 10 × 100 files make 1,010 items.
    if (!r || r->items.size() != 1'010) {
      state.SkipWithError(r ? "wrong items" : r.error().display().c_str());
      break;
    }
    // The next round starts where this one ended. From the old anchor it would also see this
    // round's items and fail the count.
    at = r->anchor;
  }
}
// The tree grows with each iteration, from 1,000 files at the start to 11,000 after the tenth.
BENCHMARK(BM_ChangesAfterThousandFilesInTenFolders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace session_feed_bench
