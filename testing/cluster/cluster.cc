/*
 * Brings up one io_context on several threads, starts storage nodes on it that may share one disk
 * blob store, and takes it all down again. Teardown depends on its order: components and then
 * nodes stop while the threads still run, and the disk store closes only after the threads are
 * joined.
 */
#include "cluster/cluster.h"

#include <fmt/format.h>

namespace cluster {

Cluster::Cluster(ClusterOptions options) : work_(asio::make_work_guard(io_)) {
  if (options.blob_folder) {
    auto disk = DiskBlobs::open(*options.blob_folder);
    if (!disk) throw std::runtime_error("cluster: the blob store did not open: " + disk.error());
    disk_ = std::move(*disk);
  }
  // A thread count of 0 is raised to 1, since without a thread nothing on the io_context would
  // run.
  for (std::size_t i = 0; i < std::max<std::size_t>(options.threads, 1); ++i) threads_.emplace_back([this] { io_.run(); });
  for (std::size_t i = 0; i < options.nodes; ++i) {
    NodeOptions n;
    n.domain = i < options.domains.size() ? options.domains[i] : fmt::format("d{}", i);
    n.pull = options.pull;
    n.disk = disk_;
    auto node = StorageNode::start(io_.get_executor(), std::move(n));
    if (!node) throw std::runtime_error("cluster: a node did not bind");
    nodes_.push_back(std::move(node));
  }
}

Cluster::~Cluster() {
  for (auto& [name, c] : components_) c->stop();
  components_.clear();
  for (auto& n : nodes_) n->stop();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  if (disk_) disk_->close();
  nodes_.clear();
}

std::vector<store_proto::PlacementNode> Cluster::placement() const {
  std::vector<store_proto::PlacementNode> out;
  for (const auto& n : nodes_) out.push_back(n->placement());
  return out;
}

}  // namespace cluster
