#pragma once

// A loopback cluster for tests and the cluster executable: one io_context run by a few
// threads, N storage nodes, and named components (a control plane, later accounts and the
// rest) that are stopped before the nodes. Test support only.

#include <cstddef>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/storage_node.h"

namespace cluster {

// Something else the cluster runs; stop() is called from the test thread before the nodes go.
class Component {
 public:
  virtual ~Component() = default;
  virtual void stop() {}
};

struct ClusterOptions {
  std::size_t nodes = 3;
  PullMode pull = PullMode::SameConnection;
  // Failure domain of node i; "d<i>" where missing.
  std::vector<std::string> domains;
  std::size_t threads = 4;
  // Set: the nodes keep the bytes of what they hold in one blob store in this folder (created
  // when missing, the caller's to remove), each blob once; absent: in memory, each node its own.
  std::optional<std::filesystem::path> blob_folder;
};

class Cluster {
 public:
  explicit Cluster(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t size() const { return nodes_.size(); }
  StorageNode& node(std::size_t i) { return *nodes_.at(i); }
  std::vector<store_proto::PlacementNode> placement() const;
  // The nodes' blob store on disk, or null when they keep blobs in memory.
  const DiskBlobs* disk_blobs() const { return disk_.get(); }

  void add_component(std::string name, std::shared_ptr<Component> c) { components_[std::move(name)] = std::move(c); }
  template <class C>
  std::shared_ptr<C> component(const std::string& name) const {
    auto it = components_.find(name);
    return it == components_.end() ? nullptr : std::dynamic_pointer_cast<C>(it->second);
  }

  // Runs a coroutine on the cluster's runtime and waits for its result from the calling
  // (test) thread; throws when `guard` passes first, which only catches a hang.
  template <class F>
  auto run(F f, std::chrono::seconds guard = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(io_, f(), asio::use_future);
    if (fut.wait_for(guard) != std::future_status::ready) throw std::runtime_error("cluster: the task hung");
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<DiskBlobs> disk_;
  std::vector<std::shared_ptr<StorageNode>> nodes_;
  std::map<std::string, std::shared_ptr<Component>> components_;
};

}  // namespace cluster
