// Saving a shared file by reference on the loopback cluster (14 nodes in 14 domains): the owner
// uploads 1 GiB of random data in 8 MiB chunks (128 stripes, not timed), and the recipient's
// save_file re-stores those stripes for its account by shard hash and commits a record of its
// own. The counters show what moved: pulls beyond the metadata stores and blob gets must be 0.

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "store_client/client.h"
#include "store_client/share/share.h"
#include "store_client/data/transfer.h"
#include "store_client/state/epochs.h"
#include "store_core/log.h"
#include "store_core/record.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/data/stripes.h"

namespace share_bench {

using store_client::Client;
using store_core::Bytes;

// Times a recipient saving a file that another account has shared, with both clients talking to
// one in-process cluster. Setup starts the cluster, registers and connects the two accounts, then
// has the owner upload the file, store its record and build the share. The benchmark runs only if
// all of that succeeded. It reads the nodes' running totals before and after its loop and reports
// the differences per save, so what setup itself moved does not count.
constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
constexpr std::size_t kStripes = 128;

// The fixed seed gives the same bytes on every run. Only whole 8-byte words are filled, so for a
// size that is not a multiple of 8 the last n % 8 bytes keep their initial value; the size used
// here, 128 * 8 MiB, leaves no such tail.
Bytes random_data(std::size_t n) {
  Bytes out(n);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The user's identity is derived from the master key on each call of user(), while the device key
// is generated independently. Both are made anew for each Account, so the owner and the recipient
// share no keys.
struct Account {
  store_core::crypto::Key master = store_core::crypto::random_array<32>();
  store_core::crypto::SigningKey device = store_core::crypto::SigningKey::generate();
  store_proto::PublicKey user() const { return store_core::crypto::account_signing_key(master).public_key(); }
};

struct Setup {
  std::unique_ptr<cluster::Cluster> cl;
  std::shared_ptr<cluster::ControlPlaneComponent> cp;
  Account owner_account, recipient_account;
  std::shared_ptr<Client> owner, recipient;
  store_client::OpenedShare share;
  std::size_t stripes = 0;
  bool ready = false;

  template <class F>
  auto run(F f) {
    return cl->run(std::move(f), std::chrono::seconds(600));
  }

  // Returns null when the connection fails. The account must already be registered with the
  // control plane under the same device key, which the constructor sees to before calling this.
  std::shared_ptr<Client> connect(const Account& a) {
    auto& pl = cluster::control_plane_of(*cp);
    store_client::ClientConfig config;
    for (const auto& n : pl.control_nodes()) config.control_plane.push_back({n.id, n.addrs});
    config.cluster_key = pl.cluster_key().public_key();
    // Equal minimum, average and maximum make every full chunk exactly kChunk long, so 1 GiB cuts
    // into 1024 / 8 = 128 chunks whatever the content.
    config.min_chunk_size = config.avg_chunk_size = config.max_chunk_size = kChunk;
    store_client::AccountFile file;
    file.user = a.user();
    file.master = a.master;
    auto c = run([&]() { return Client::connect(cl->executor(), config, file, a.device); });
    return c ? *c : nullptr;
  }

  Setup() {
    if (const char* f = std::getenv("VELTRANE_LOG")) store_core::log::set_filter(f);
    cluster::ClusterOptions o;
    o.nodes = 14;
    o.threads = 4;
    // One domain per node, d0 to d13.
    for (std::size_t i = 0; i < o.nodes; ++i) o.domains.push_back("d" + std::to_string(i));
    cl = std::make_unique<cluster::Cluster>(o);
    cluster::ControlPlaneOptions cpo;
    cpo.followers = 0;
    cp = cluster::attach_control_plane(*cl, cpo);
    auto& pl = cluster::control_plane_of(*cp);
    for (const Account* a : {&owner_account, &recipient_account})
      pl.put_account(cluster::make_account(a->user(), 1, {store_proto::PeerId(a->device.public_key())}).account);
    owner = connect(owner_account);
    recipient = connect(recipient_account);
    // ready stays false if either client or any step of prepare() fails, and the benchmark then
    // reports an error instead of measuring.
    if (owner && recipient) ready = prepare();
  }

  ~Setup() {
    // The clients run on the cluster's executor, so they are closed while it still runs. Moving
    // each pointer out leaves the member null.
    for (auto* c : {&owner, &recipient}) {
      if (!*c) continue;
      auto client = std::move(*c);
      run([client]() mutable { return Client::close(std::move(client)); });
    }
    // The share holds its own reference to the recipient's client, which has to go before the
    // cluster does.
    share.client.reset();
    cl.reset();
  }

  // The owner's 1 GiB file and its record, and the share that names it as the recipient opens it.
  bool prepare() {
    auto self = owner;
    auto up = run([&]() {
      return self->stripes().upload_chunks(
          std::make_unique<store_client::transfer::OwnedSource>(random_data(kStripes * kChunk)), {});
    });
    if (!up) return false;
    // Read here because the manifest is moved into the record below.
    stripes = up->manifest.stripes.size();
    auto keys = run([&]() { return self->epochs().current_keys(); });
    if (!keys) return false;
    auto record = store_core::FileRecord::create(std::move(up->manifest), keys->epoch, keys->meta, "big.bin", 1,
                                                 std::nullopt, std::nullopt);
    store_core::FileId file_id;
    // The file id is the leading bytes of the record's manifest field; the file key in the share's
    // bundle is derived from this same id.
    std::copy_n(record.manifest.begin(), file_id.size(), file_id.begin());
    auto blob = run([&]() { return self->nodes().encode_meta(record); });
    if (!blob) return false;
    auto hash = run([&]() { return self->meta().put_meta(std::move(*blob)); });
    if (!hash) return false;
    share.owner = owner_account.user();
    share.id = store_core::crypto::random_array<32>();
    share.mode = store_proto::ShareMode::Snapshot;
    // The share names the record by the hash that storing it returned, so the record has to be
    // stored first.
    share.manifests = {hash->bytes};
    // The bundle carries a key derived for this one file, not the owner's epoch key it comes from.
    share.bundle = store_core::ShareBundle{"big", 1, {{"big.bin", 0, store_core::file::file_key(keys->meta, file_id)}}};
    share.client = recipient;
    // The shared record is read once, as the recipient opened the share before saving.
    auto opened = run([&]() { return store_client::share::open_manifest(share, "big.bin"); });
    return opened.has_value();
  }

  // Adds up one counter, chosen by member pointer, over all nodes. The counters keep running from
  // setup on, so a caller wants the difference of two sums.
  std::uint64_t sum(std::uint64_t (cluster::StorageNode::*f)() const) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < cl->size(); ++i) n += (cl->node(i).*f)();
    return n;
  }
};

void BM_SaveByReference(benchmark::State& state) {
  // Built on the first call, before the timed loop, and kept until the process exits.
  static Setup s;
  if (!s.ready) {
    state.SkipWithError("setup failed");
    return;
  }
  const auto pulls = s.sum(&cluster::StorageNode::pulls);
  const auto meta_stores = s.sum(&cluster::StorageNode::meta_stores);
  const auto gets = s.sum(&cluster::StorageNode::blob_gets);
  const auto held = s.sum(&cluster::StorageNode::held_stores);
  int n = 0;
  for (auto _ : state) {
    auto c = s.recipient;
    // A new destination for each iteration: big-0.bin, big-1.bin and so on.
    const std::string dest = "/saved/big-" + std::to_string(n++) + ".bin";
    auto r = s.run([&]() { return store_client::share::save_file(c, s.share, "big.bin", dest); });
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  // Example for the counters below: over 5 saves, 75 more pulls and 70 more metadata stores give
  // (75 - 70) / 5 = 1 extra pull per save. The two differences are converted to double before
  // subtracting, so fewer pulls than stores shows as a negative number rather than wrapping round.
  const double saves = static_cast<double>(state.iterations());
  state.counters["stripes"] = static_cast<double>(s.stripes);
  // A pull a save may make is a metadata blob's; anything above that would be shard bytes.
  state.counters["pulls_over_meta_per_save"] =
      (static_cast<double>(s.sum(&cluster::StorageNode::pulls) - pulls) -
       static_cast<double>(s.sum(&cluster::StorageNode::meta_stores) - meta_stores)) /
      saves;
  state.counters["blob_gets_per_save"] = static_cast<double>(s.sum(&cluster::StorageNode::blob_gets) - gets) / saves;
  state.counters["held_stores_per_save"] =
      static_cast<double>(s.sum(&cluster::StorageNode::held_stores) - held) / saves;
}
// Wall-clock time is used because the work happens on the cluster's threads, which the calling
// thread's CPU time would leave out.
BENCHMARK(BM_SaveByReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace share_bench
