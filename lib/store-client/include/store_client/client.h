#pragma once

// The store client as the network code sees it: it owns the Net, makes node-control requests
// (one node, or several at once) and stores shards on nodes. Held through a shared handle.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "store_client/client_config.h"
#include "store_client/error.h"
#include "store_client/net.h"
#include "store_core/crypto.h"
#include "store_proto/ctl.h"
#include "store_proto/types.h"

namespace store_client {

class Latch;

// What one shard-store task reports.
namespace shard_outcome {
struct Stored {
  std::string domain;
  friend bool operator==(const Stored&, const Stored&) = default;
};
struct NewerRegistry {
  store_proto::VersionNo version;
  friend bool operator==(const NewerRegistry&, const NewerRegistry&) = default;
};
struct QuotaExceeded {
  friend bool operator==(const QuotaExceeded&, const QuotaExceeded&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace shard_outcome

using ShardStoreOutcome =
    std::variant<shard_outcome::Stored, shard_outcome::NewerRegistry, shard_outcome::QuotaExceeded, shard_outcome::Failed>;

// The inputs of one shard-store task; the shard is staged in the Net before the task starts
// and stays staged until it ends.
struct ShardStore {
  std::vector<PlacementNode> candidates;
  store_proto::StoreKind::Shard key;
  Hash hash;
  std::uint64_t length = 0;
  store_proto::VersionNo placement_version;
  std::uint64_t shard_index = 0;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Brings the network up with a copy of the device key. A failure is ClientError Other with
  // the bring-up error's text.
  static asio::awaitable<std::expected<std::shared_ptr<Client>, ClientError>> connect(
      asio::any_io_executor ex, ClientConfig config, const store_core::crypto::SigningKey& device_key);
  // Waits for every pending background task (their outcomes are discarded), then takes the
  // network down when this is the last handle, else only closes the endpoint. Fails only when
  // the router's task had failed. The caller bounds it with a limit of its own.
  static asio::awaitable<std::expected<void, ClientError>> close(std::shared_ptr<Client> client);

  // Runs work the caller does not wait for (the tail of an upload, say); close waits for it.
  void spawn_background(asio::awaitable<void> work);

  Client(ClientConfig config, store_core::crypto::SigningKey device_key, std::shared_ptr<Net> net);

  const ClientConfig& config() const { return config_; }
  const std::shared_ptr<Net>& net() const { return net_; }

  // One request to one node under `limit` (dial included), keeping the failed-node table.
  asio::awaitable<NetResult<store_proto::CtlResponse>> ctl_request(PlacementNode node,
                                                                   store_proto::CtlRequest request, Duration limit);
  // The same request to every node at once; one outcome per node, in the nodes' order.
  asio::awaitable<std::vector<NetResult<store_proto::CtlResponse>>> ctl_request_many(
      std::vector<PlacementNode> nodes, store_proto::CtlRequest request, Duration limit);

  // Asks the candidates one after another to store the staged shard until one has.
  asio::awaitable<ShardStoreOutcome> store_shard(ShardStore task);

  // Logs the delete-only warning, once per client.
  void warn_delete_only(std::uint64_t meta_left);
  bool delete_only_warned() const { return warned_delete_only_.load(); }

 private:
  ClientConfig config_;
  store_core::crypto::SigningKey device_key_;
  std::shared_ptr<Net> net_;
  std::atomic<bool> warned_delete_only_{false};
  std::mutex tasks_mu_;
  std::vector<std::shared_ptr<Latch>> pending_;
};

}  // namespace store_client
