#pragma once

// The loopback cluster most benchmarks run against in their own process: 14 test nodes and a
// control plane without followers, and a client configuration that points at it.

#include <memory>
#include <string>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"
#include "store_client/client_config.h"

namespace bench_cluster {

struct Loopback {
  std::unique_ptr<cluster::Cluster> cluster;
  std::shared_ptr<cluster::ControlPlaneComponent> plane;
};

// Node i is in domain "d<i % domains>": with 11, three domains hold two nodes each.
inline Loopback start(std::size_t domains) {
  cluster::ClusterOptions o;
  o.nodes = 14;
  for (std::size_t i = 0; i < o.nodes; ++i) o.domains.push_back("d" + std::to_string(i % domains));
  Loopback out;
  out.cluster = std::make_unique<cluster::Cluster>(o);
  cluster::ControlPlaneOptions cp;
  cp.followers = 0;
  out.plane = cluster::attach_control_plane(*out.cluster, cp);
  return out;
}

inline store_client::ClientConfig client_config(cluster::ControlPlane& plane) {
  store_client::ClientConfig c;
  for (const auto& n : plane.control_nodes()) c.control_plane.push_back({n.id, n.addrs});
  c.cluster_key = plane.cluster_key().public_key();
  return c;
}

}  // namespace bench_cluster
