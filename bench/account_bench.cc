// Key-ring re-wrap against the loopback control plane: an account of 100 devices whose key
// ring already carries 1,000 earlier epochs moves to the next epoch (GetAccount, walking every
// link, ListDevices, 100 device wraps and the escrow wrap, PutKeyring checked by the plane).

// A standard header first: see endpoint.h.
#include <cstddef>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "cluster/control_plane.h"
#include "store_client/state/account.h"
#include "store_client/client.h"
#include "store_client/state/epochs.h"

namespace account_bench {

struct Setup {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  std::unique_ptr<cluster::ControlPlane> cp;
  std::shared_ptr<store_client::Client> client;
  store_core::crypto::Key master = store_core::crypto::random_array<32>();

  template <class A>
  auto run(A a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  Setup(std::size_t devices, std::uint64_t epochs) {
    cluster::ControlPlaneOptions o;
    o.followers = 0;
    cp = std::move(*cluster::ControlPlane::start(io.get_executor(), std::move(o)));
    const auto user = store_core::crypto::account_signing_key(master).public_key();
    auto device = store_core::crypto::SigningKey::generate();
    std::vector<store_proto::PeerId> ids{store_proto::PeerId(device.public_key())};
    while (ids.size() < devices) ids.emplace_back(store_core::crypto::SigningKey::generate().public_key());
    cp->put_account(cluster::make_account(user, epochs, ids, master).account);

    store_client::ClientConfig c;
    for (const auto& n : cp->control_nodes()) c.control_plane.push_back({n.id, n.addrs});
    c.cluster_key = cp->cluster_key().public_key();
    store_client::AccountFile f;
    f.user = user;
    f.master = master;
    f.device_pins.emplace();
    for (const auto& id : ids) f.device_pins->insert(id.bytes);
    client = std::move(*run(store_client::Client::connect(io.get_executor(), c, f, device)));
    // The cache holds every earlier epoch before the first measured change, as after unlock.
    (void)run(client->epochs().refresh_keys());
  }
  ~Setup() {
    run(store_client::Client::close(std::move(client)));
    asio::co_spawn(io, cp->stop(), asio::use_future).wait();
    work.reset();
    io.stop();
    thread.join();
  }
};

void BM_RefreshDevices100Devices1000Epochs(benchmark::State& state) {
  Setup s(100, 1000);
  for (auto _ : state) {
    auto r = s.run(store_client::account::refresh_devices(s.client, std::nullopt, false));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RefreshDevices100Devices1000Epochs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace account_bench
