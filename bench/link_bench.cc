// Saving a 100 MiB file from a share link through a session on a 14-node loopback cluster. The
// file is of whole stripes, so it goes by reference: the shared stripes are stored for this
// account by hash and a new record is sealed; no content is read or encoded again.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "cluster/link_share.h"
#include "loopback_cluster.h"
#include "store_client/account/keys.h"
#include "store_client/client.h"
#include "store_client/data/transfer.h"
#include "store_client/state/epochs.h"
#include "store_core/crypto.h"
#include "store_core/record.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"

namespace link_bench {

// Two accounts meet on one cluster. The fixture's constructor plays the owner, whose client
// uploads the data, stores a sealed record and publishes a share, then prepares the saver, a
// session with a data directory of its own. Only the link text passes from one to the other; the
// rest goes through the cluster. The benchmark saves once untimed, then times further saves of the
// same link.
constexpr std::size_t kFileBytes = std::size_t{100} << 20;

struct LinkFixture {
  std::unique_ptr<cluster::Cluster> cluster;
  std::shared_ptr<cluster::ControlPlaneComponent> plane;
  std::filesystem::path dir;
  store_ffi::Session session;
  std::string link;

  cluster::ControlPlane& cp() { return cluster::control_plane_of(*plane); }

  LinkFixture() {
    auto lc = bench_cluster::start(11);
    cluster = std::move(lc.cluster);
    plane = std::move(lc.plane);

    // The sharing account stores the file once.
    const auto owner_master = store_core::crypto::random_array<32>();
    const auto owner = store_core::crypto::account_signing_key(owner_master).public_key();
    const auto owner_device = store_core::crypto::SigningKey::generate();
    cp().put_account(cluster::make_account(owner, 1, {store_proto::PeerId(owner_device.public_key())}).account);
    store_client::ClientConfig config = bench_cluster::client_config(cp());
    store_client::AccountFile f;
    f.user = owner;
    f.master = owner_master;
    auto c = *cluster->run([&]() { return store_client::Client::connect(cluster->executor(), config, f, owner_device); });
    store_core::Bytes data(kFileBytes);
    std::mt19937_64 rng(7);
    // Each draw fills eight bytes, low byte first, so the size must be a multiple of 8;
    // 104,857,600 is. The fixed seed gives the same content on every run.
    for (std::size_t i = 0; i < data.size(); i += 8) {
      const auto v = rng();
      for (std::size_t j = 0; j < 8; ++j) data[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    auto up = *cluster->run([&]() {
      return c->stripes().upload_chunks(std::make_unique<store_client::transfer::OwnedSource>(std::move(data)), {});
    });
    auto keys = *cluster->run([&]() { return c->epochs().current_keys(); });
    auto record = store_core::FileRecord::create(std::move(up.manifest), keys.epoch, keys.meta, "big.bin", 1, std::nullopt,
                                                 std::nullopt);
    // The file id is the leading bytes of the record's manifest field. The share below needs it to
    // derive this file's key from the epoch's metadata key, so the link is given the derived key
    // and not the metadata key.
    store_core::FileId file_id;
    std::copy_n(record.manifest.begin(), file_id.size(), file_id.begin());
    auto blob = *cluster->run([&]() { return c->nodes().encode_meta(record); });
    auto hash = *cluster->run([&]() { return c->meta().put_meta(std::move(blob)); });
    auto share = cluster::make_link_share(owner, {hash.bytes}, {{"big.bin", 0, store_core::file::file_key(keys.meta, file_id)}},
                                          cp().control_nodes(), cp().cluster_key().public_key());
    cp().put_share(share.row);
    link = share.text;
    // Closing has to happen while the cluster still runs, because the client was connected on its
    // executor.
    cluster->run([c]() mutable { return store_client::Client::close(std::move(c)); });

    // The saving account, a session of its own.
    char tmpl[] = "/tmp/lnkb-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The session is opened before its account exists: opening yields the device key, and the
    // account registered below must list that key as its device.
    session = *store_ffi::Session::open(dir / "data", cp().join_text());
    auto dk = *store_ffi::testing::device_key(session);
    const auto master = store_core::crypto::random_array<32>();
    const auto user = store_core::crypto::account_signing_key(master).public_key();
    cp().put_account(cluster::make_account(user, 1, {store_proto::PeerId(dk.public_key())}).account);
    store_client::AccountFile mine;
    mine.user = user;
    mine.master = master;
    (void)store_client::keys::write_account_file(mine, dir / "data" / store_ffi::data_files::kAccountKey);
  }
  ~LinkFixture() {
    // The order matters: the session stops while its cluster is still up, the assignment drops it
    // before the cluster goes, and the directory holding its data is removed last. Left to member
    // destruction, the session would outlive both.
    session.shutdown();
    session = store_ffi::Session();
    cluster.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_SaveLinkByReference(benchmark::State& state) {
  LinkFixture f;
  // The first save brings the network up and the catalogue in; it is not what is measured.
  if (auto warm = f.session.save_link(f.link, "root"); !warm) {
    state.SkipWithError(warm.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = f.session.save_link(f.link, "root");
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  // This counts the file's logical size, not traffic: 10 iterations report 1,048,576,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
// Each repetition calls the function anew, so it builds a fresh cluster and uploads again, outside
// the timed loop.
BENCHMARK(BM_SaveLinkByReference)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->UseRealTime();

}  // namespace link_bench
