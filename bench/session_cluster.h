#pragma once

// Shared by the session benchmarks: 14 loopback nodes in 14 domains and a control plane in this
// process, a session on a fresh data folder, and a second device of the same account (`other`)
// that makes items the session then works on.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#ifdef VELTRANE_CLUSTER_EXE
#include "cluster_process.h"
#endif
#include "store_client/account/keys.h"
#include "store_client/client.h"
#include "store_client/client_config.h"
#include "store_core/crypto.h"
#include "store_core/log.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"

namespace bench_session {

// `n` bytes no node has seen, the same for one seed.
inline store_core::Bytes random_data(std::size_t n, std::uint64_t seed) {
  store_core::Bytes out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

struct SessionCluster {
  std::unique_ptr<cluster::Cluster> cluster;
  std::shared_ptr<cluster::ControlPlaneComponent> plane;
  std::shared_ptr<store_client::Client> other;
  std::filesystem::path dir;
  store_ffi::Session s;

  template <class F>
  auto run(F f) {
    return cluster->run(std::move(f), std::chrono::seconds(600));
  }

  // `prefix`: the data folder's name under /tmp, followed by six random characters.
  explicit SessionCluster(const std::string& prefix) {
    if (const char* f = std::getenv("VELTRANE_LOG")) store_core::log::set_filter(f);
    cluster::ClusterOptions o;
    o.nodes = 14;
    o.threads = 4;
    for (std::size_t i = 0; i < 14; ++i) o.domains.push_back("d" + std::to_string(i));
    cluster = std::make_unique<cluster::Cluster>(o);
    cluster::ControlPlaneOptions cp;
    cp.followers = 0;
    plane = cluster::attach_control_plane(*cluster, cp);
    auto& pl = cluster::control_plane_of(*plane);
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    open();
    const auto master = store_core::crypto::random_array<32>();
    const auto user = store_core::crypto::account_signing_key(master).public_key();
    auto device = store_core::crypto::SigningKey::generate();
    auto mine = store_ffi::testing::device_key(s);
    pl.put_account(cluster::make_account(user, 1, {store_proto::PeerId(device.public_key()),
                                                   store_proto::PeerId(mine->public_key())})
                       .account);
    store_client::AccountFile file;
    file.user = user;
    file.master = master;
    (void)store_client::keys::write_account_file(file, dir / "data" / store_ffi::data_files::kAccountKey);
    store_client::ClientConfig config;
    for (const auto& n : pl.control_nodes()) config.control_plane.push_back({n.id, n.addrs});
    config.cluster_key = pl.cluster_key().public_key();
    auto c = run([&]() { return store_client::Client::connect(cluster->executor(), config, file, device); });
    if (c) other = *c;
  }
  ~SessionCluster() {
    close();
    if (other) {
      auto c = std::move(other);
      run([c]() mutable { return store_client::Client::close(std::move(c)); });
    }
    cluster.reset();
    std::filesystem::remove_all(dir);
  }
  SessionCluster(const SessionCluster&) = delete;
  SessionCluster& operator=(const SessionCluster&) = delete;

  void open() { s = *store_ffi::Session::open(dir / "data", cluster::control_plane_of(*plane).join_text()); }
  void close() {
    s.shutdown();
    s = store_ffi::Session();
  }
  // A file of `data` in the data folder's parent, for a call that takes a local source.
  std::filesystem::path write(const std::string& name, const store_core::Bytes& data) const {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
  }
};

#ifdef VELTRANE_CLUSTER_EXE
// A session on a fresh folder under /tmp (`prefix` and six random characters) whose cluster
// (`veltrane-cluster --account`) runs in a process of its own, with the account made for the
// device key the session makes when it first reads it. `error` says why it could not start.
struct ApartSession {
  std::unique_ptr<cluster::Child> cluster_process;
  std::filesystem::path dir;
  store_ffi::Session s;
  std::string error;

  // With `blobs_on_disk` the cluster's nodes keep their blobs in a store in `dir`, which goes
  // with it.
  explicit ApartSession(const std::string& prefix, bool blobs_on_disk = false) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / "data");
    auto key = store_ffi::testing::device_key(dir / "data");
    if (!key) {
      error = key.error().display();
      return;
    }
    std::optional<std::filesystem::path> blobs;
    if (blobs_on_disk) blobs = dir / "cluster-blobs";
    auto started = bench_cluster::start_process(key->public_key(), blobs);
    if (!started) {
      error = started.error();
      return;
    }
    cluster_process = std::move(started->child);
    (void)store_client::keys::write_account_file(started->account, dir / "data" / store_ffi::data_files::kAccountKey);
    auto opened = store_ffi::Session::open(dir / "data", started->join);
    if (!opened) {
      error = opened.error().display();
      return;
    }
    s = std::move(*opened);
  }
  ~ApartSession() {
    close();
    std::filesystem::remove_all(dir);
  }
  ApartSession(const ApartSession&) = delete;
  ApartSession& operator=(const ApartSession&) = delete;

  // The session, then its cluster.
  void close() {
    s.shutdown();
    s = store_ffi::Session();
    cluster_process.reset();
  }
};
#endif

}  // namespace bench_session
