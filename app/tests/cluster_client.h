#pragma once

// A client of an account straight to the loopback cluster's control plane, for the steps a test
// takes as another device or as the account itself.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "store_client/account/keys.h"
#include "store_client/client.h"
#include "store_ffi/session.h"
#include "store_ffi/testing.h"
#include "veltrane/sync/remote.h"

namespace veltrane::app::testing {

// `nodes` storage nodes over the 11 failure domains the default coding's write quorum needs.
inline cluster::ClusterOptions quorum_cluster(std::size_t nodes) {
  cluster::ClusterOptions o;
  o.nodes = nodes;
  for (std::size_t i = 0; i < nodes; ++i) o.domains.push_back("d" + std::to_string(i % 11));
  return o;
}

inline std::shared_ptr<store_client::Client> connect_to_cluster(cluster::Cluster& cluster, cluster::ControlPlane& plane,
                                                               const store_proto::PublicKey& user,
                                                               const store_core::crypto::Key& master,
                                                               const store_core::crypto::SigningKey& device) {
  using namespace std::chrono_literals;
  store_client::AccountFile f;
  f.user = user;
  f.master = master;
  store_client::ClientConfig c;
  c.connect_timeout = 2s;
  c.node_timeout = 3s;
  for (const auto& n : plane.control_nodes()) c.control_plane.push_back({n.id, n.addrs});
  c.cluster_key = plane.cluster_key().public_key();
  auto r = cluster.run([&]() { return store_client::Client::connect(cluster.executor(), c, f, device); });
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : nullptr;
}

// After every session of a test is shut down: waits up to a minute for their runtimes and the
// engines' remote threads to end, so none outlives the cluster it talks to.
inline void expect_sessions_gone() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((store_ffi::testing::live_runtimes() > 0 || veltrane::sync::remote::running() > 0) && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  EXPECT_EQ(store_ffi::testing::live_runtimes(), 0u);
}

}  // namespace veltrane::app::testing
