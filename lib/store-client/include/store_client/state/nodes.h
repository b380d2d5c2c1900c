#pragma once

// The client's view of the storage nodes: node-control requests, the verified node registry
// with the cluster parameters read with it, and the client-wide delete-only flag the nodes
// report. Held through a shared handle; every method may be called from any task of the
// client's runtime.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/net/net.h"
#include "store_client/state/node_registry.h"
#include "store_client/state/params.h"
#include "store_core/bytes.h"
#include "store_core/file.h"
#include "store_proto/api_client.h"
#include "store_proto/ctl.h"
#include "store_proto/types.h"

namespace store_client {

class Nodes : public std::enable_shared_from_this<Nodes> {
 public:
  Nodes(std::shared_ptr<Net> net, std::shared_ptr<store_proto::ApiClient> api,
        std::shared_ptr<const ClientConfig> config);

  // One request to one node under `limit` (dial included), keeping the failed-node table.
  asio::awaitable<NetResult<store_proto::CtlResponse>> ctl_request(PlacementNode node,
                                                                   store_proto::CtlRequest request, Duration limit);
  // The same request to every node at once; one outcome per node, in the nodes' order.
  asio::awaitable<std::vector<NetResult<store_proto::CtlResponse>>> ctl_request_many(
      std::vector<PlacementNode> nodes, store_proto::CtlRequest request, Duration limit);

  // Logs the delete-only warning, once per client, and sets the delete-only flag.
  void warn_delete_only(std::uint64_t meta_left);
  bool delete_only_warned() const { return warned_delete_only_.load(); }
  // While set, put_file refuses to write.
  void set_delete_only(bool on) { delete_only_.store(on); }
  bool delete_only() const { return delete_only_.load(); }

  // The snapshot: the cached one while younger than registry_max_age, else a fresh, verified
  // read (ListNodes page by page, then GetConfig). Failures leave the cache as it was.
  asio::awaitable<std::expected<NodeRegistryPtr, ClientError>> load_registry();
  // Drops the cached snapshot when a node reports a newer registry version than it has.
  void invalidate_registry(store_proto::VersionNo reported);
  // The version of the last read that passed its checks.
  std::optional<store_proto::RegistryVersion> accepted_registry_version() const;
  // The code of new stripes; NotEnoughNodes unless the active nodes cover k + t + 1 domains.
  asio::awaitable<std::expected<StoreParams, ClientError>> code_params();
  // The record's stored form, version byte first.
  asio::awaitable<std::expected<store_core::Bytes, ClientError>> encode_meta(store_core::FileRecord record);

 private:
  MonoTime now() const;

  std::shared_ptr<Net> net_;
  std::shared_ptr<store_proto::ApiClient> api_;
  std::shared_ptr<const ClientConfig> config_;
  std::vector<PeerId> control_ids_;
  std::atomic<bool> warned_delete_only_{false};
  std::atomic<bool> delete_only_{false};

  mutable std::shared_mutex registry_mu_;
  NodeRegistryPtr registry_;
  mutable std::mutex accepted_mu_;
  std::optional<store_proto::RegistryVersion> accepted_version_;
};

}  // namespace store_client
