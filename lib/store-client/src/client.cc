#include "store_client/client.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "store_client/net/background.h"
#include "store_client/state/epochs.h"
#include "store_client/state/meta_store.h"
#include "store_client/state/nodes.h"
#include "store_client/state/roots.h"
#include "store_client/tree/commits.h"
#include "store_client/tree/listings.h"
#include "store_core/bytes.h"
#include "store_core/debug.h"
#include "store_core/log.h"
#include "store_proto/lib.h"
#include "log_target.h"

namespace store_client {

using store_proto::CtlRequest;
using store_proto::CtlResponse;

namespace {

using detail::kTarget;

// A node in texts and log fields: its first 5 bytes in hex.
std::string short_node(const PeerId& id) { return store_core::to_hex(store_core::ByteSpan(id.bytes).first(5)); }

std::string outcome_debug(const NetResult<CtlResponse>& r) {
  if (r) return fmt::format("Ok({})", store_core::debug_text(*r));
  return fmt::format("Err({})", r.error().debug());
}

}  // namespace

Client::Client(ClientConfig config, AccountFile account, store_core::crypto::SigningKey device_key,
               std::shared_ptr<Net> net)
    : config_(std::move(config)), net_(std::move(net)) {
  // The blob store holds it; the client must not keep it beyond the store.
  config_.store_token.reset();
  staging_ = std::make_shared<Semaphore>(net_->executor(), std::max<std::uint64_t>(config_.staging_permits, 1));
  std::vector<store_proto::ControlNode> nodes;
  for (const auto& n : config_.control_plane) nodes.push_back({n.node_id, n.addrs});
  api_ = std::make_shared<store_proto::ApiClient>(net_->endpoint(), std::move(nodes), config_.api);
  // The parts read the configuration as it stands now, the store token gone.
  const auto part_config = std::make_shared<const ClientConfig>(config_);
  nodes_ = std::make_shared<Nodes>(net_, api_, part_config);
  background_ = std::make_shared<Background>(net_->executor());
  meta_ = std::make_shared<MetaStore>(net_, part_config, nodes_);
  epochs_ = std::make_shared<Epochs>(part_config, api_, std::move(account), std::move(device_key));
  roots_ = std::make_shared<Roots>(part_config, api_, epochs_);
  listings_ = std::make_shared<Listings>(meta_, epochs_);
  commits_ = std::make_shared<Commits>(part_config, api_, nodes_, meta_, epochs_, roots_, listings_);
}

Client::~Client() = default;

const store_proto::PublicKey& Client::user() const { return epochs_->user(); }
const PeerId& Client::device_id() const { return epochs_->device_id(); }
const store_core::crypto::SigningKey& Client::device_key() const { return epochs_->device_key(); }

NetOptions net_options(const ClientConfig& config) {
  NetOptions options;
  options.relays = config.relays;
  options.blob_dir = config.blob_dir;
  options.connect_timeout = config.connect_timeout;
  options.mtu_upper_bound = config.mtu_upper_bound;
  options.idle_timeout = config.idle_timeout;
  options.clock = config.clock;
  options.pool = config.pool;
  options.held_limit = config.staging_memory;
  options.lanes = std::max<std::size_t>(config.endpoint_lanes, 1);
  options.store_token = config.store_token;
  return options;
}

asio::awaitable<std::expected<std::shared_ptr<Client>, ClientError>> Client::connect(
    asio::any_io_executor ex, ClientConfig config, AccountFile account,
    const store_core::crypto::SigningKey& device_key) {
  auto endpoint_key = store_proto::lib::copy_secret_key(device_key);
  auto options = net_options(config);
  auto net = co_await Net::bind(ex, std::move(endpoint_key), std::move(options));
  if (!net) {
    std::vector<std::string> causes;
    net.error().causes(causes);
    co_return std::unexpected(ClientError::other(net.error().display(), std::move(causes)));
  }
  co_return std::make_shared<Client>(std::move(config), std::move(account),
                                     store_proto::lib::copy_secret_key(device_key), std::move(*net));
}

asio::awaitable<std::expected<void, ClientError>> Client::close(std::shared_ptr<Client> client) {
  if (!client) co_return std::expected<void, ClientError>{};
  co_await client->background_->wait_all();
  client->api_->close_all();
  auto net = client->net_;
  // Work a part started may outlive the call (a cancelled flush's stores, say): it holds that
  // part, not the client. The network goes down only when neither the client nor any part of it
  // is held any more.
  const std::weak_ptr<Client> whole = client;
  const std::vector<std::weak_ptr<const void>> parts = {client->nodes_, client->background_, client->meta_,
                                                        client->epochs_, client->roots_, client->listings_,
                                                        client->commits_};
  client.reset();
  const bool last = whole.expired() && std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p.expired(); });
  if (last) {
    auto r = co_await net->close();
    if (!r) {
      std::vector<std::string> causes;
      r.error().causes(causes);
      co_return std::unexpected(ClientError::other(r.error().display(), std::move(causes)));
    }
    co_return std::expected<void, ClientError>{};
  }
  // Others still hold the client: close the endpoints, keep store and folder for them.
  co_await net->close_endpoints();
  co_return std::expected<void, ClientError>{};
}

asio::awaitable<ShardStoreOutcome> Client::store_shard(ShardStore task) {
  auto self = shared_from_this();
  std::optional<store_proto::VersionNo> newer;
  bool quota = false;
  const Duration pause = std::min(config_.retry_wait, kMaxStoreRetryPause);
  for (const auto& node : task.candidates) {
    const std::string who = short_node(node.node_id);
    for (int attempt = 0; attempt < 2; ++attempt) {
      store_proto::CtlRequest::Store store;
      store.hash = task.hash;
      store.size = task.length;
      store.kind = store_proto::StoreKind(task.key);
      store.providers = {net_->self_addr()};
      store_proto::CtlRequest request(std::move(store));
      auto r = co_await nodes_->ctl_request(node, std::move(request), config_.store_timeout);
      if (r && r->is<CtlResponse::Stored>()) co_return shard_outcome::Stored{node.domain};
      if (r) {
        if (const auto* d = r->get_if<CtlResponse::StoredDeleteOnly>()) {
          nodes_->warn_delete_only(d->meta_left);
          co_return shard_outcome::Stored{node.domain};
        }
        if (const auto* v = r->get_if<CtlResponse::DeniedVersion>()) {
          const auto& got = v->registry_version;
          if (got > task.placement_version) {
            if (!newer || got > *newer) newer = got;
            store_core::log::debug(kTarget, "Store: реестр узла новее",
                                   {{"node", who}, {"shard", task.shard_index}, {"version", got.to_string()}});
            break;
          }
          if (got < task.placement_version && attempt == 0) {
            store_core::log::debug(kTarget, "Store: реестр узла старше, повтор",
                                   {{"node", who}, {"shard", task.shard_index}, {"version", got.to_string()}});
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
          }
        }
        if (r->is<CtlResponse::QuotaExceeded>()) quota = true;
      }
      store_core::log::debug(kTarget, fmt::format("Store: {}", outcome_debug(r)),
                             {{"node", who}, {"shard", task.shard_index}});
      break;
    }
  }
  if (newer) co_return shard_outcome::NewerRegistry{*newer};
  if (quota) co_return shard_outcome::QuotaExceeded{};
  co_return shard_outcome::Failed{};
}

}  // namespace store_client
