// Starts a loopback cluster and prints each storage node's id, domain and address; runs until
// it is interrupted. Usage: veltrane-cluster [nodes]
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <fmt/format.h>

#include "cluster/cluster.h"
#include "cluster/control_plane.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  cluster::ClusterOptions options;
  if (argc > 1) options.nodes = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
  cluster::Cluster c(options);
  for (std::size_t i = 0; i < c.size(); ++i) {
    fmt::print("node {} {} {} {}\n", i, c.node(i).id().to_string(), c.node(i).domain(), c.node(i).addr_text());
  }
  auto control = cluster::attach_control_plane(c);
  fmt::print("{}\n", cluster::control_plane_of(*control).join_text());
  std::fflush(stdout);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (g_stop == 0) pause();
  return 0;
}
